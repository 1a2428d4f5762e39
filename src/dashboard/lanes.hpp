// Four doubles worked on together: GCC vector types, which the code built for AVX2 runs in one
// register and the baseline build in two SSE2 halves, rounding every value alike (no fused
// multiply-add is enabled in either).
#pragma once

#include <cstdint>

// The four-lane vectors never cross a real call (they live inside the kernels that use them), so
// the note that 32-byte vector arguments pass differently with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zentho::dashboard {

using Lanes = double __attribute__((vector_size(32)));
using LaneMask = int64_t __attribute__((vector_size(32)));
inline constexpr size_t lane_count = 4;

// mask ? yes : no, lane by lane.
inline Lanes select(LaneMask mask, Lanes yes, Lanes no) noexcept {
    return reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(yes) & mask) | (reinterpret_cast<LaneMask>(no) & ~mask));
}

inline double lane_sum(Lanes v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

inline Lanes load_lanes(const double* from) noexcept {
    Lanes v;
    __builtin_memcpy(&v, from, sizeof v);
    return v;
}

inline void store_lanes(double* to, Lanes v) noexcept { __builtin_memcpy(to, &v, sizeof v); }

}  // namespace zentho::dashboard
