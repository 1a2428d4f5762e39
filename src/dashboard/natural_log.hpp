// Natural logarithms of many values at once, four at a time, for the metrics' trend line.
#pragma once

#include <cstddef>

namespace zentho::dashboard {

// out[i] = ln(in[i]) for i < count, within one unit in the last place of the exact value, the same
// on every x86-64 machine. Values that are not positive normal numbers (zero, negatives, NaN,
// infinities, subnormals) get std::log's answer.
void natural_logs(const double* in, size_t count, double* out) noexcept;

}  // namespace zentho::dashboard
