// Differences of bar timestamps that stay exact (or saturate) where int64 subtraction would overflow:
// the data's timestamps are passed through unchecked, so any two may lie 2^64 - 1 apart.
#pragma once

#include <cstdint>
#include <limits>

namespace zentho::dashboard {

// later - earlier when positive, else 0.
inline uint64_t forward_span(int64_t earlier, int64_t later) noexcept {
    return later > earlier ? static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier) : 0;
}

// to - from as a float (the nearest float to the exact difference).
inline double span_as_double(int64_t from, int64_t to) noexcept {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(to, from, &difference)) return static_cast<double>(difference);
    return to > from ? static_cast<double>(forward_span(from, to)) : -static_cast<double>(forward_span(to, from));
}

// (to - from) / step truncated toward zero, for step >= 1; saturates at the int64 limits.
inline int64_t span_in_steps(int64_t from, int64_t to, int64_t step) noexcept {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(to, from, &difference)) return difference / step;
    constexpr uint64_t max = std::numeric_limits<int64_t>::max();
    if (to > from) {
        const uint64_t steps = forward_span(from, to) / static_cast<uint64_t>(step);
        return steps > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(steps);
    }
    const uint64_t steps = forward_span(to, from) / static_cast<uint64_t>(step);
    return steps > max ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(steps);
}

}  // namespace zentho::dashboard
