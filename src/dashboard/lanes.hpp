// Four doubles worked on together: GCC vector types, which the code built for AVX2 runs in one
// register and the baseline build in two SSE2 halves, rounding every value alike (no fused
// multiply-add is enabled in either).
#pragma once

#include <cstdint>

// Vectors go into and out of the helpers by reference only and lanes are chosen with the vector
// `?:`: a call that passed a 32-byte vector by value between code built with AVX and code built
// without would pass it differently on each side (clang refuses such calls; GCC notes them).

namespace zentho::dashboard {

using Lanes = double __attribute__((vector_size(32)));
using LaneMask = int64_t __attribute__((vector_size(32)));
inline constexpr size_t lane_count = 4;

inline double lane_sum(const Lanes& v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

inline void load_lanes(Lanes& v, const double* from) noexcept { __builtin_memcpy(&v, from, sizeof v); }

inline void store_lanes(double* to, const Lanes& v) noexcept { __builtin_memcpy(to, &v, sizeof v); }

}  // namespace zentho::dashboard
