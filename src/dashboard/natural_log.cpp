// Natural logarithms four at a time: x = 2^k * (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)), then
// ln(1 + f) from s = f / (2 + f) and a degree-14 polynomial in s (the classic fdlibm reduction and
// coefficients). Written once with vector types; the loader picks an AVX2 or an SSE2 build of it.
// Neither build fuses a multiply into an add, so both round every value alike.
#include "dashboard/natural_log.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "dashboard/lanes.hpp"

namespace zentho::dashboard {

namespace {

using Bits = uint64_t __attribute__((vector_size(32)));
constexpr size_t lanes = lane_count;

constexpr double ln2_hi = 0x1.62e42feep-1;  // trailing zeros: k * ln2_hi is exact
constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
constexpr double lg1 = 0x1.5555555555593p-1;
constexpr double lg2 = 0x1.999999997fa04p-2;
constexpr double lg3 = 0x1.2492494229359p-2;
constexpr double lg4 = 0x1.c71c51d8e78afp-3;
constexpr double lg5 = 0x1.7466496cb03dep-3;
constexpr double lg6 = 0x1.39a09d078c69fp-3;
constexpr double lg7 = 0x1.2f112df3e5244p-3;
// Mantissas (as 1.xxx) in [near_low, near_high) take the half-square form, the accurate one there.
constexpr double near_low = 0x1.6147ap+0;
constexpr double near_high = 0x1.6b852p+0;

// ln of four positive normal numbers, in place.
[[gnu::always_inline]] inline void log_lanes(Lanes& x) {
    const Bits bits = reinterpret_cast<Bits>(x);
    const Bits mantissa = bits & 0x000f'ffff'ffff'ffffull;
    // Mantissas from sqrt(2) on are halved, with the exponent one higher.
    const Bits halve = (mantissa + (0x95f64ull << 32)) & (0x100000ull << 32);
    const Lanes m = reinterpret_cast<Lanes>(mantissa | (halve ^ (0x3ff00000ull << 32)));
    const Bits biased_k = (bits >> 52) + (halve >> 52);
    const Lanes k = reinterpret_cast<Lanes>(biased_k | 0x4330'0000'0000'0000ull) - (0x1p52 + 1023.0);

    const Lanes f = m - 1.0;
    const Lanes s = f / (2.0 + f);
    const Lanes z = s * s;
    const Lanes w = z * z;
    const Lanes t1 = w * (lg2 + w * (lg4 + w * lg6));
    const Lanes t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const Lanes r = t2 + t1;
    const Lanes k_hi = k * ln2_hi;
    const Lanes k_lo = k * ln2_lo;
    const Lanes hfsq = 0.5 * f * f;
    const Lanes near = k_hi - ((hfsq - (s * (hfsq + r) + k_lo)) - f);
    const Lanes far = k_hi - ((s * (f - r) - k_lo) - f);

    const Lanes unit = reinterpret_cast<Lanes>(mantissa | 0x3ff0'0000'0000'0000ull);
    const LaneMask use_near = (unit >= near_low) & (unit < near_high);
    x = use_near ? near : far;
}

bool ordinary(double x) noexcept { return x >= DBL_MIN && x <= DBL_MAX; }

}  // namespace

__attribute__((target_clones("avx2", "default"))) void natural_logs(const double* in, size_t count,
                                                                       double* out) noexcept {
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        Lanes x;
        load_lanes(x, in + i);
        log_lanes(x);
        store_lanes(out + i, x);
    }
    if (i < count) {
        Lanes x = {1.0, 1.0, 1.0, 1.0};
        for (size_t j = i; j < count; ++j) x[j - i] = in[j];
        log_lanes(x);
        for (size_t j = i; j < count; ++j) out[j] = x[j - i];
    }
    // The lanes assume positive normal numbers; the rare others are redone one by one.
    for (size_t j = 0; j < count; ++j) {
        if (!ordinary(in[j])) [[unlikely]] out[j] = std::log(in[j]);
    }
}

}  // namespace zentho::dashboard
