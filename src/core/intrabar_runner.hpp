// The intrabar backtest: main bars traded on their close, level exits resolved on finer bars.
#pragma once

#include "base/interrupt.hpp"
#include "core/bar_columns.hpp"
#include "core/base_engine.hpp"
#include "core/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zentho {

// A closed range of timestamps [first, last].
struct TimeWindow {
    int64_t first = 0;
    int64_t last = 0;

    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// The timestamps main bar `index` covers: from its own timestamp up to the next bar's, the last bar
// repeating the previous interval and a lone bar covering 3600. Computed exactly, so a window whose
// end lies past the 64-bit range reaches INT64_MAX. None when the window is empty (the next bar is
// not later) or `index` is out of range.
std::optional<TimeWindow> main_bar_window(std::span<const Bar> main_bars, size_t index) noexcept;

// One group per main bar: the intrabar bars inside its window, in data order. The intrabar bars
// need not be sorted; a bar may fall in several groups (overlapping windows) or in none. Sorted bars
// are copied once, each group a slice of the copy; others are gathered group after group.
// O((N + M) log M) plus the size of the groups.
IntrabarGroups group_intrabar_bars(std::span<const Bar> main_bars, const BarColumnsView& intrabar_bars,
                                   Interrupt& interrupt = Interrupt::none());
inline IntrabarGroups group_intrabar_bars(std::span<const Bar> main_bars, std::span<const Bar> intrabar_bars) {
    return group_intrabar_bars(main_bars, BarColumnsView::of(intrabar_bars));
}

// Runs main_bars[i] with signals[i] for i below min(main bars, signals) on an engine the caller has
// reset, with engine.intrabar_groups as the groups (empty: no intrabar data). Per bar: the close on
// a changed signal at the group's first open, the opening at the main close timed at the group's
// first bar, then the exit scan over the group (stop-loss before take-profit in each bar, the entry
// timestamp skipped) or, for a position without levels, the exit controller; one equity point. An
// open position is closed at the end (counted) and the capital becomes the flat account's value.
void run_intrabar_loop(BaseTradingEngine& engine, std::span<const Bar> main_bars,
                       std::span<const EnhancedSignal> signals, Interrupt& interrupt = Interrupt::none());

// Reset, `groups` into the engine (one per main bar, or none without intrabar data), the loop and
// the result (no open position).
BacktestResult run_intrabar_backtest(BaseTradingEngine& engine, std::span<const Bar> main_bars,
                                     std::span<const EnhancedSignal> signals,
                                     IntrabarGroups groups, Interrupt& interrupt = Interrupt::none());

}  // namespace zentho
