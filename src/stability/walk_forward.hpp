// Walk-forward analysis: training and test windows over a series, and walk-forward efficiency.
#pragma once

#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"

namespace zentho::stability {

// Index ranges [train_start, train_end) and [test_start, test_end) of one walk-forward step.
struct WfaWindow {
    uint64_t train_start = 0;
    uint64_t train_end = 0;
    uint64_t test_start = 0;
    uint64_t test_end = 0;

    friend bool operator==(const WfaWindow&, const WfaWindow&) = default;
};

// Stateless.
class WalkForwardAnalyzer {
public:
    // Beyond this many windows a call is refused rather than left to exhaust memory: each window
    // becomes an object for the caller.
    static constexpr uint64_t max_windows = 100'000'000;

    // Windows over a series of `total_len` values whose test ranges end at most at total_len: a fixed
    // training length moving by `step_size` (rolling), or a training range from 0 growing by
    // `step_size` (anchored). Empty when train_size + test_size exceeds total_len, whatever the
    // step. Otherwise throws Error (Value) for a zero step, which would never end, and for more than
    // max_windows windows. No sum wraps around. Polls `interrupt` as the windows are made.
    std::vector<WfaWindow> get_windows(uint64_t total_len, uint64_t train_size, uint64_t test_size,
                                       uint64_t step_size, bool anchored,
                                       Interrupt& interrupt = Interrupt::none()) const;

    // Out-of-sample over in-sample return, 0.0 when the in-sample return is zero.
    double calculate_wfe(double is_return, double oos_return) const noexcept;
};

}  // namespace zentho::stability
