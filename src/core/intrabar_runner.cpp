// The intrabar backtest: main bars traded on their close, level exits resolved on finer bars.
#include "core/intrabar_runner.hpp"

#include "core/bar_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zentho {

namespace {

// Window ends are formed exactly and clamped only afterwards: 2t - t_prev and t + 3600 leave the
// 64-bit range at its ends.
__extension__ typedef __int128 WideTime;

constexpr int64_t lone_bar_span = 3600;

// The bars of a timestamp-sorted span that fall in `window`: a contiguous run, already in data order.
std::span<const Bar> sorted_slice(std::span<const Bar> sorted, const TimeWindow& window) noexcept {
    const auto begin = std::partition_point(sorted.begin(), sorted.end(),
                                            [&](const Bar& b) { return b.timestamp < window.first; });
    const auto end =
        std::partition_point(begin, sorted.end(), [&](const Bar& b) { return b.timestamp <= window.last; });
    return {begin, end};
}

using Range = IntrabarGroups::Range;

// Sorted data: each window is a slice of the bars themselves.
std::vector<Range> slices(std::span<const Bar> main_bars, std::span<const Bar> sorted, Interrupt& interrupt) {
    std::vector<Range> ranges(main_bars.size());
    for (size_t i = 0; i < main_bars.size(); ++i) {
        if (const auto window = main_bar_window(main_bars, i)) {
            const auto slice = sorted_slice(sorted, *window);
            ranges[i] = {static_cast<size_t>(slice.data() - sorted.data()), slice.size()};
        }
        interrupt.tick(1 + ranges[i].count / 64);
    }
    return ranges;
}

// Unsorted data: (timestamp, position) keys sorted once; each window is a run of keys whose bars are
// gathered, in data order, group after group.
IntrabarGroups gather(std::span<const Bar> main_bars, const BarColumnsView& intrabar_bars, Interrupt& interrupt) {
    using Key = std::pair<int64_t, size_t>;
    const std::vector<Key> keys = rows_by_time(intrabar_bars, interrupt);

    std::vector<Range> ranges(main_bars.size());
    SeriesVector<Bar> bars;
    bars.reserve(intrabar_bars.size());
    std::vector<size_t> positions;
    for (size_t i = 0; i < main_bars.size(); ++i) {
        const auto window = main_bar_window(main_bars, i);
        if (!window) continue;
        const auto begin = std::partition_point(keys.begin(), keys.end(),
                                                [&](const Key& k) { return k.first < window->first; });
        const auto end = std::partition_point(begin, keys.end(), [&](const Key& k) { return k.first <= window->last; });
        positions.clear();
        for (auto k = begin; k != end; ++k) positions.push_back(k->second);
        std::sort(positions.begin(), positions.end());
        interrupt.tick(1 + positions.size());
        ranges[i] = {bars.size(), positions.size()};
        for (size_t j : positions) bars.push_back(intrabar_bars.bar(j));
    }
    return IntrabarGroups(std::move(bars), std::move(ranges));
}

bool sorted_by_timestamp(const ColumnView<int64_t>& timestamps, size_t count) noexcept {
    for (size_t row = 1; row < count; ++row) {
        if (timestamps[row] < timestamps[row - 1]) return false;
    }
    return true;
}

// The first level the bars of `group` touch after the entry bar, timed at the touching bar: within a
// bar a level the bar opened beyond first (filled at the bar's open, the first price the order could
// fill at), then the stop-loss, then the take-profit, filled at the level.
struct LevelHit {
    ExitReason reason;
    double price;
    int64_t timestamp;
};

std::optional<LevelHit> scan_levels(const Position& position, bool is_long, std::span<const Bar> group) noexcept {
    const auto& tp = position.take_profit;
    const auto& sl = position.stop_loss;
    for (const Bar& bar : group) {
        if (bar.timestamp == position.entry_time) continue;
        const bool sl_hit = sl && (is_long ? bar.low <= *sl : bar.high >= *sl);
        const bool tp_hit = tp && (is_long ? bar.high >= *tp : bar.low <= *tp);
        if (!sl_hit && !tp_hit) continue;
        const double o = bar.open;
        const bool open_known = std::isfinite(o);
        if (sl_hit && open_known && (is_long ? o <= *sl : o >= *sl)) return LevelHit{ExitReason::StopLoss, o, bar.timestamp};
        if (tp_hit && open_known && (is_long ? o >= *tp : o <= *tp)) {
            return LevelHit{ExitReason::TakeProfit, o, bar.timestamp};
        }
        if (sl_hit) return LevelHit{ExitReason::StopLoss, *sl, bar.timestamp};
        return LevelHit{ExitReason::TakeProfit, *tp, bar.timestamp};
    }
    return std::nullopt;
}

// Exits of an open position within main bar `bar` whose group is the non-empty `group`.
void exit_within_bar(BaseTradingEngine& engine, const Bar& bar, std::span<const Bar> group) {
    const Position& position = engine.position;
    if (!position.take_profit && !position.stop_loss) {
        // Only the exit controller can decide here; never on the bar the position was opened at.
        const auto decision = engine.check_exit(bar);
        if (decision && bar.timestamp != position.entry_time) {
            engine.exit_stats.record_exit(decision->reason);
            engine.close_and_record(bar.timestamp, decision->reason, decision->price);
        }
        return;
    }
    if (const auto hit = scan_levels(position, position.side == Side::Long, group)) {
        engine.exit_stats.record_exit(hit->reason);
        engine.close_and_record(hit->timestamp, hit->reason, hit->price);
    }
}

}  // namespace

std::optional<TimeWindow> main_bar_window(std::span<const Bar> main_bars, size_t index) noexcept {
    const size_t n = main_bars.size();
    if (index >= n) return std::nullopt;
    const int64_t first = main_bars[index].timestamp;
    WideTime end;
    if (index + 1 < n) {
        end = main_bars[index + 1].timestamp;
    } else if (n == 1) {
        end = WideTime{first} + lone_bar_span;
    } else {
        end = 2 * WideTime{first} - main_bars[index - 1].timestamp;
    }
    if (end <= first) return std::nullopt;
    const WideTime last = end - 1;
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    return TimeWindow{first, last > top ? top : static_cast<int64_t>(last)};
}

IntrabarGroups group_intrabar_bars(std::span<const Bar> main_bars, const BarColumnsView& intrabar_bars,
                                   Interrupt& interrupt) {
    if (intrabar_bars.size() == 0) return IntrabarGroups({}, std::vector<Range>(main_bars.size()));
    // Intrabar data usually comes sorted; then each window is a slice of the bars found without keys.
    if (sorted_by_timestamp(intrabar_bars.timestamp, intrabar_bars.size())) {
        SeriesVector<Bar> bars = bar_records<SeriesVector<Bar>>(intrabar_bars, interrupt);
        std::vector<Range> ranges = slices(main_bars, bars, interrupt);
        return IntrabarGroups(std::move(bars), std::move(ranges));
    }
    return gather(main_bars, intrabar_bars, interrupt);
}

void run_intrabar_loop(BaseTradingEngine& engine, std::span<const Bar> main_bars,
                       std::span<const EnhancedSignal> signals, Interrupt& interrupt) {
    const size_t count = std::min(main_bars.size(), signals.size());
    engine.equity_curve.reserve(engine.equity_curve.size() + count);
    engine.equity_curve_timestamps.reserve(engine.equity_curve_timestamps.size() + count);

    for (size_t i = 0; i < count; ++i) {
        const Bar& bar = main_bars[i];
        std::span<const Bar> group;
        if (i < engine.intrabar_groups.size()) group = engine.intrabar_groups[i];
        const EnhancedSignal& signal = signals[i];
        interrupt.tick(1 + group.size());

        bar_step::count_held_bar(engine);
        const Side side = engine.position.side;
        const bool leaves = bar_step::signal_leaves(side, signal.signal);
        if (leaves) {
            bar_step::close_for_signal(engine, bar.timestamp, group.empty() ? bar.close : group[0].open,
                                       SignalCloseCounting::Counted);
        }
        if ((side == Side::Flat || leaves) && signal.signal != 0) {
            Bar opening = bar;
            if (!group.empty()) opening.timestamp = group[0].timestamp;
            bar_step::open(engine, signal, opening);
        }

        if (!group.empty() && engine.position.side != Side::Flat) exit_within_bar(engine, bar, group);

        engine.mark_to_market(bar.timestamp, bar.close);
    }

    if (engine.position.side != Side::Flat && !main_bars.empty()) {
        const Bar& last = main_bars.back();
        const int64_t exit_time = engine.end_of_data_exit_time(main_bars).value_or(last.timestamp);
        bar_step::close_at_end(engine, exit_time, last.close, SignalCloseCounting::Counted);
    }
}

BacktestResult run_intrabar_backtest(BaseTradingEngine& engine, std::span<const Bar> main_bars,
                                     std::span<const EnhancedSignal> signals,
                                     IntrabarGroups groups, Interrupt& interrupt) {
    engine.reset();
    engine.intrabar_groups = std::move(groups);
    run_intrabar_loop(engine, main_bars, signals, interrupt);
    return engine.generate_result();
}

}  // namespace zentho
