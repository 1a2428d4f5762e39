// Walk-forward windows and efficiency.
#include "stability/walk_forward.hpp"

#include "base/errors.hpp"

#include <algorithm>
#include <string>

namespace zentho::stability {

std::vector<WfaWindow> WalkForwardAnalyzer::get_windows(uint64_t total_len, uint64_t train_size, uint64_t test_size,
                                                        uint64_t step_size, bool anchored,
                                                        Interrupt& interrupt) const {
    uint64_t span = 0;  // train_size + test_size; a sum past 2^64 exceeds every length
    if (__builtin_add_overflow(train_size, test_size, &span) || span > total_len) return {};
    if (step_size == 0) throw Error(ErrorKind::Value, "step_size must be at least 1");

    // Both modes move the end of the first test range, train_size + test_size, forward by the step
    // while it stays within total_len: one window more for each whole step in the room left.
    const uint64_t room = total_len - span;
    const uint64_t more = room / step_size;
    if (more >= max_windows) {
        throw Error(ErrorKind::Value, "get_windows would return more than " + std::to_string(max_windows) + " windows");
    }
    std::vector<WfaWindow> windows;
    windows.reserve(static_cast<size_t>(more) + 1);
    // Polled per chunk of windows, each a few ns of fresh memory, so that the loop itself stays bare.
    constexpr uint64_t chunk = 8192;
    for (uint64_t first = 0; first <= more; first += chunk) {
        const uint64_t last = std::min(more, first + chunk - 1);
        for (uint64_t k = first; k <= last; ++k) {
            const uint64_t shift = k * step_size;  // at most room
            if (anchored) {
                const uint64_t train_end = train_size + shift;
                windows.push_back({0, train_end, train_end, train_end + test_size});
            } else {
                windows.push_back({shift, shift + train_size, shift + train_size, shift + span});
            }
        }
        interrupt.tick(8 * chunk);
    }
    return windows;
}

double WalkForwardAnalyzer::calculate_wfe(double is_return, double oos_return) const noexcept {
    return is_return == 0.0 ? 0.0 : oos_return / is_return;
}

}  // namespace zentho::stability
