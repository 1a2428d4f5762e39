// Dashboard generation: extended trades, curves, and the summaries computed from them.
#include "dashboard/generator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>

#include "base/block_sort.hpp"
#include "base/console.hpp"
#include "dashboard/lanes.hpp"
#include "dashboard/metrics.hpp"
#include "dashboard/monthly_returns.hpp"
#include "dashboard/page_hint.hpp"
#include "dashboard/self_check.hpp"
#include "dashboard/timestamps.hpp"
#include "dashboard/trade_statistics.hpp"

namespace zentho::dashboard {

namespace {

constexpr std::string_view unsorted_warning =
    "⚠️ Основные бары не отсортированы по времени — результаты могут быть искажены\n";
constexpr std::string_view duplicates_warning =
    "⚠️ Обнаружены дубликаты timestamp в барах — поиск по времени может быть некорректен\n";

// How the main bars' timestamps run, and their typical spacing.
struct BarScan {
    bool descending = false;  // some timestamp is smaller than the one before it
    bool duplicates = false;  // some timestamp equals the one before it
    // The upper median of the positive differences of adjacent timestamps, in seconds; 1 without
    // any, or when that median is below 2.
    int64_t interval = 1;
};

// Bars are read a chunk at a time into a buffer of this many.
constexpr size_t chunk_size = 1024;

// Copies rows [begin, end) of `bars` into `out`.
void fill(const BarColumnsView& bars, size_t begin, size_t end, Bar* out) noexcept {
    for (size_t row = begin; row < end; ++row) *out++ = bars.bar(row);
}

// Calls `visit(first_row, bars, count)` for the bars in order, a chunk at a time.
template <class Visit>
void for_each_chunk(const BarColumnsView& bars, Visit&& visit) {
    Bar chunk[chunk_size];
    for (size_t begin = 0; begin < bars.size(); begin += chunk_size) {
        const size_t end = std::min(bars.size(), begin + chunk_size);
        fill(bars, begin, end, chunk);
        visit(begin, chunk, end - begin);
    }
}

// change / base in percent, 0 for a zero base.
double percent_of(double change, double base) noexcept { return base != 0.0 ? change / base * 100.0 : 0.0; }

BarOHLC snapshot(const Bar& bar) noexcept { return {bar.timestamp, bar.open, bar.high, bar.low, bar.close, bar.volume}; }

// The first row in [low, high) whose timestamp passes `after` (a binary search that stays in
// bounds on any order; meaningful for ascending timestamps).
template <class Timestamp, class After>
size_t first_row(size_t low, size_t high, Timestamp timestamp, After after) noexcept {
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (after(timestamp(mid))) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

// The main bar of each timestamp (the last one where several share it), for bars out of order:
// (timestamp, row) keys sorted once, so ties keep bar order, and searched.
class UnsortedLookup {
public:
    UnsortedLookup(const BarColumnsView& bars, Interrupt& interrupt) : bars_(bars), keys_(rows_by_time(bars, interrupt)) {}

    std::optional<BarOHLC> find(int64_t t) const noexcept {
        // The first key after every key of `t`; the one before it may match.
        const auto after = std::upper_bound(keys_.begin(), keys_.end(), Key{t, std::numeric_limits<size_t>::max()});
        if (after == keys_.begin() || std::prev(after)->first != t) return std::nullopt;
        return snapshot(bars_.bar(std::prev(after)->second));
    }

private:
    using Key = std::pair<int64_t, size_t>;
    const BarColumnsView& bars_;
    const std::vector<Key> keys_;
};

// Counts of the positive spacings of adjacent timestamps: few distinct values in real data (the bar
// size, gaps over nights and weekends), so a short list answers the median without sorting every
// spacing; past `max_distinct` values it gives up and the spacings are gathered instead.
class StepCounter {
public:
    static constexpr size_t max_distinct = 256;

    void add(uint64_t step) {
        if (step == 0 || overflow_) return;
        if (!counts_.empty() && counts_[last_].first == step) [[likely]] {
            ++counts_[last_].second;
            return;
        }
        for (size_t i = 0; i < counts_.size(); ++i) {
            if (counts_[i].first == step) {
                ++counts_[i].second;
                last_ = i;
                return;
            }
        }
        if (counts_.size() == max_distinct) {
            overflow_ = true;
            return;
        }
        last_ = counts_.size();
        counts_.emplace_back(step, 1);
    }

    bool overflowed() const noexcept { return overflow_; }

    // The upper median; 0 without any step.
    uint64_t median() {
        uint64_t total = 0;
        for (const auto& [step, count] : counts_) total += count;
        std::sort(counts_.begin(), counts_.end());
        uint64_t seen = 0;
        for (const auto& [step, count] : counts_) {
            seen += count;
            if (seen > total / 2) return step;
        }
        return 0;
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> counts_;
    size_t last_ = 0;
    bool overflow_ = false;
};

// The trade's path over the intrabar bars from its entry to its exit, and its excursions.
void add_intrabar_path(ExtendedTradeInfo& info, const TradeResult& trade, const BarColumnsView& intrabar,
                       double contract_size, Interrupt& interrupt) {
    const auto timestamp = [&](size_t row) { return intrabar.timestamp[row]; };
    const size_t begin = first_row(0, intrabar.size(), timestamp, [&](int64_t t) { return t >= trade.entry_time; });
    const size_t end = first_row(0, intrabar.size(), timestamp, [&](int64_t t) { return t > trade.exit_time; });
    const bool is_long = trade.side == "long";  // any other side text counts as short
    const double entry = trade.entry_price;
    double favourable = 0.0, adverse = 0.0;
    std::vector<IntrabarPoint> path;
    if (begin < end) {
        path.reserve(end - begin);
        advise_huge_pages(path.data(), (end - begin) * sizeof(IntrabarPoint));
    }
    Bar chunk[chunk_size];
    for (size_t from = begin; from < end; from += chunk_size) {
        const size_t to = std::min(end, from + chunk_size);
        fill(intrabar, from, to, chunk);
        for (size_t i = 0; i < to - from; ++i) {
            const Bar& bar = chunk[i];
            const double best = is_long ? bar.high - entry : entry - bar.low;
            const double worst = is_long ? bar.low - entry : entry - bar.high;
            if (best > favourable) favourable = best;  // a NaN candidate changes nothing
            if (worst < adverse) adverse = worst;
            const double change = bar.close - entry;
            const double open_profit = (is_long ? change : entry - bar.close) * trade.quantity * contract_size;
            path.push_back({bar.timestamp, bar.close, open_profit, change, percent_of(change, entry)});
        }
        interrupt.tick(to - from);
    }
    info.intrabar_data = std::move(path);
    info.max_favorable_excursion_signed = favourable;
    info.max_adverse_excursion_signed = adverse;
    info.max_favorable_excursion = std::fabs(favourable);
    info.max_adverse_excursion = std::fabs(adverse);
}

// Trades in ascending order of one of their times, equal times in stored order. A backtest records
// its trades in time order, so the order is usually there already and only checked.
std::vector<const TradeResult*> ordered_by(std::span<const TradeResult> trades, int64_t TradeResult::*time,
                                           Interrupt& interrupt) {
    std::vector<const TradeResult*> order(trades.size());
    for (size_t k = 0; k < trades.size(); ++k) order[k] = &trades[k];
    bool sorted = true;
    for (size_t k = 1; k < trades.size() && sorted; ++k) sorted = trades[k - 1].*time <= trades[k].*time;
    if (sorted) return order;
    // Sorting by keys held beside the positions keeps the comparisons in cache.
    std::vector<std::pair<int64_t, size_t>> keys(trades.size());
    for (size_t k = 0; k < trades.size(); ++k) keys[k] = {trades[k].*time, k};
    sort_in_blocks(keys, interrupt);  // the position breaks ties, so the order is stable
    for (size_t k = 0; k < keys.size(); ++k) order[k] = &trades[keys[k].second];
    return order;
}

struct OpenTrade {
    const TradeResult* trade;  // null from the trade's exit until the set is compacted
    double entry_price;
    double quantity;
    bool is_long;
};

// The ratios of a chunk of curve points, four at a time: the return against the previous point,
// the change against the initial capital and the drawdown from the peak, each 0 where its base is
// not positive. `previous[j]` is the equity before point j.
__attribute__((target_clones("avx2", "default"))) void curve_ratios(const double* equity, const double* previous,
                                                                      const double* peak, double initial, size_t count,
                                                                      double* returns, double* cumulative,
                                                                      double* drawdown_pct) {
    const Lanes zero{};
    const Lanes one = zero + 1.0;
    const Lanes base = zero + initial;
    const LaneMask has_base = base > 0.0;
    const Lanes safe_base = has_base ? base : one;
    size_t j = 0;
    for (; j + lane_count <= count; j += lane_count) {
        Lanes e, p, top;
        load_lanes(e, equity + j);
        load_lanes(p, previous + j);
        load_lanes(top, peak + j);
        const LaneMask p_ok = p > 0.0;
        const LaneMask top_ok = top > 0.0;
        // Lanes without a positive base divide by 1 and are then replaced by 0.
        store_lanes(returns + j, p_ok ? (e - p) / (p_ok ? p : one) : zero);
        store_lanes(cumulative + j, has_base ? (e - base) / safe_base * 100.0 : zero);
        store_lanes(drawdown_pct + j, top_ok ? (e - top) / (top_ok ? top : one) * 100.0 : zero);
    }
    for (; j < count; ++j) {
        returns[j] = previous[j] > 0.0 ? (equity[j] - previous[j]) / previous[j] : 0.0;
        cumulative[j] = initial > 0.0 ? (equity[j] - initial) / initial * 100.0 : 0.0;
        drawdown_pct[j] = peak[j] > 0.0 ? (equity[j] - peak[j]) / peak[j] * 100.0 : 0.0;
    }
}

// The one pass over the main bars: the equity and drawdown curves, the order and spacing of the
// timestamps, and (for bars in ascending order) the bars at each trade's entry and exit time.
class MainBarPass {
public:
    MainBarPass(const DashboardGenerator& generator, std::span<const TradeResult> trades, size_t bar_count,
                DashboardResult& result, Interrupt& interrupt)
        : generator_(generator), trades_(trades), by_entry_(ordered_by(trades, &TradeResult::entry_time, interrupt)),
          by_exit_(ordered_by(trades, &TradeResult::exit_time, interrupt)), entry_bars_(trades.size()), exit_bars_(trades.size()),
          open_slot_(trades.size(), slot_not_open), curve_(result.equity_curve), drawdowns_(result.drawdown_curve), realised_(generator.initial_capital),
          previous_(generator.initial_capital), peak_(generator.initial_capital) {
        curve_.reserve(bar_count);
        drawdowns_.reserve(bar_count);
        advise_huge_pages(curve_.data(), bar_count * sizeof(EquityPoint));
        advise_huge_pages(drawdowns_.data(), bar_count * sizeof(DrawdownPoint));
    }

    // Bars `first_row`, `first_row` + 1, ... in order, at most chunk_size of them.
    void add_chunk(size_t first_row, const Bar* bars, size_t count, Interrupt& interrupt) {
        double equity[chunk_size], previous[chunk_size], peak[chunk_size];
        double returns[chunk_size], cumulative[chunk_size], drawdown_pct[chunk_size];
        size_t open_work = 0;
        for (size_t j = 0; j < count; ++j) {
            const Bar& bar = bars[j];
            const int64_t t = bar.timestamp;
            if (first_row + j != 0) {
                scan_.descending |= t < last_timestamp_;
                scan_.duplicates |= t == last_timestamp_;
                steps_.add(forward_span(last_timestamp_, t));
                // The last bar of a run of one timestamp is the one its trades keep.
                if (t != last_timestamp_) match_run(j != 0 ? bars[j - 1] : last_bar_);
            }
            last_timestamp_ = t;
            previous[j] = previous_;
            equity[j] = previous_ = equity_at(bar);
            if (previous_ > peak_) peak_ = previous_;
            peak[j] = peak_;
            open_work += open_.size();
        }
        if (count != 0) last_bar_ = bars[count - 1];  // the buffer is refilled next
        curve_ratios(equity, previous, peak, generator_.initial_capital, count, returns, cumulative, drawdown_pct);
        for (size_t j = 0; j < count; ++j) {
            const int64_t t = bars[j].timestamp;
            curve_.push_back({t, equity[j], returns[j], cumulative[j]});
            drawdowns_.push_back({t, equity[j] - peak[j], drawdown_pct[j], peak[j], equity[j]});
        }
        interrupt.tick(count + open_work);
    }

    // Ends the pass: the interval from the spacing's counts; 0 when the spacings must be gathered
    // instead (too many distinct ones).
    BarScan finish(size_t bar_count) {
        if (bar_count != 0) match_run(last_bar_);
        BarScan scan = scan_;
        if (!steps_.overflowed()) {
            const uint64_t median = steps_.median();
            scan.interval = median < 2 ? 1 : static_cast<int64_t>(std::min<uint64_t>(median, std::numeric_limits<int64_t>::max()));
        } else {
            scan.interval = 0;
        }
        return scan;
    }

    // For bars out of order, the snapshots are looked up instead of matched along the pass.
    void look_up_snapshots(const BarColumnsView& bars, Interrupt& interrupt) {
        const UnsortedLookup lookup(bars, interrupt);
        for (size_t k = 0; k < trades_.size(); ++k) {
            entry_bars_[k] = lookup.find(trades_[k].entry_time);
            exit_bars_[k] = lookup.find(trades_[k].exit_time);
            interrupt.tick(64);
        }
    }

    // The main bar at trade k's entry and exit time.
    std::optional<BarOHLC>& entry_bar(size_t k) noexcept { return entry_bars_[k]; }
    std::optional<BarOHLC>& exit_bar(size_t k) noexcept { return exit_bars_[k]; }

private:
    // Gives the last bar of a run of equal timestamps to the trades of that time. Bars out of order
    // are looked up instead, so matching stops at the first one.
    void match_run(const Bar& bar) {
        if (scan_.descending) return;
        match(by_entry_, &TradeResult::entry_time, entry_matched_, entry_bars_, bar);
        match(by_exit_, &TradeResult::exit_time, exit_matched_, exit_bars_, bar);
    }

    void match(const std::vector<const TradeResult*>& order, int64_t TradeResult::*time, size_t& cursor,
               std::vector<std::optional<BarOHLC>>& bars, const Bar& bar) {
        while (cursor < order.size() && order[cursor]->*time < bar.timestamp) ++cursor;
        for (size_t k = cursor; k < order.size() && order[k]->*time == bar.timestamp; ++k) {
            bars[index_of(order[k])] = snapshot(bar);
        }
    }

    // Realised P&L of the trades exited by the bar's time plus the open profit, at its close, of
    // those entered and not yet exited, summed in the order they entered.
    double equity_at(const Bar& bar) {
        const int64_t t = bar.timestamp;
        if (entered_ < by_entry_.size() && by_entry_[entered_]->entry_time <= t) [[unlikely]] enter_until(t);
        if (exited_ < by_exit_.size() && by_exit_[exited_]->exit_time <= t) [[unlikely]] exit_until(t);
        double open_profit = 0.0;
        for (const OpenTrade& o : open_) {
            const double move = o.is_long ? bar.close - o.entry_price : o.entry_price - bar.close;
            open_profit += move * o.quantity * generator_.contract_size;
        }
        return realised_ + open_profit;
    }

    void enter_until(int64_t t) {
        for (; entered_ < by_entry_.size() && by_entry_[entered_]->entry_time <= t; ++entered_) {
            const TradeResult* trade = by_entry_[entered_];
            size_t& slot = open_slot_[index_of(trade)];
            // A trade exited before it entered (bars delivered newest first) is realised already.
            if (slot == slot_realised) continue;
            slot = open_.size();
            open_.push_back({trade, trade->entry_price, trade->quantity, trade->side == "long"});
        }
    }

    // Realises the trades exited by `t` and takes them out of the open set, keeping the order of the
    // rest: one pass over the set for all the exits of a bar, no more than its open profit costs.
    void exit_until(int64_t t) {
        bool any_open = false;
        for (; exited_ < by_exit_.size() && by_exit_[exited_]->exit_time <= t; ++exited_) {
            const TradeResult* trade = by_exit_[exited_];
            realised_ += trade->pnl;
            size_t& slot = open_slot_[index_of(trade)];
            if (slot != slot_not_open) {
                open_[slot].trade = nullptr;
                any_open = true;
            }
            slot = slot_realised;
        }
        if (!any_open) return;
        size_t kept = 0;
        for (const OpenTrade& o : open_) {
            if (o.trade == nullptr) continue;
            open_slot_[index_of(o.trade)] = kept;
            open_[kept++] = o;
        }
        open_.resize(kept);
    }

    size_t index_of(const TradeResult* trade) const noexcept { return static_cast<size_t>(trade - trades_.data()); }

    const DashboardGenerator& generator_;
    std::span<const TradeResult> trades_;
    const std::vector<const TradeResult*> by_entry_;
    const std::vector<const TradeResult*> by_exit_;
    std::vector<std::optional<BarOHLC>> entry_bars_;
    std::vector<std::optional<BarOHLC>> exit_bars_;
    size_t entry_matched_ = 0, exit_matched_ = 0;
    // Where each trade is in `open_`, or one of these two.
    static constexpr size_t slot_not_open = std::numeric_limits<size_t>::max();
    static constexpr size_t slot_realised = slot_not_open - 1;
    std::vector<size_t> open_slot_;
    std::vector<EquityPoint>& curve_;
    std::vector<DrawdownPoint>& drawdowns_;
    std::vector<OpenTrade> open_;  // in the order the trades entered
    size_t entered_ = 0, exited_ = 0;
    double realised_;
    double previous_;  // equity of the last point, the initial capital before the first
    double peak_;      // from the initial capital; the metrics start theirs at the first point
    BarScan scan_;
    StepCounter steps_;
    int64_t last_timestamp_ = 0;
    Bar last_bar_{};  // of the chunk before, whose buffer is gone
};

// The upper median of the positive spacings, gathered and selected.
int64_t gathered_interval(const BarColumnsView& bars) {
    std::vector<int64_t> steps;
    steps.reserve(bars.size());
    for (size_t row = 1; row < bars.size(); ++row) {
        if (const uint64_t step = forward_span(bars.timestamp[row - 1], bars.timestamp[row]); step != 0) {
            steps.push_back(static_cast<int64_t>(std::min<uint64_t>(step, std::numeric_limits<int64_t>::max())));
        }
    }
    const auto middle = steps.begin() + static_cast<ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle < 2 ? 1 : *middle;
}

ExtendedTradeInfo extend_trade(const TradeResult& t, size_t k, int64_t interval) {
    ExtendedTradeInfo x;
    x.trade_id = static_cast<int32_t>(k + 1);
    x.open_time = t.entry_time;
    x.close_time = t.exit_time;
    x.entry_price = t.entry_price;
    x.exit_price = t.exit_price;
    x.side = t.side;
    x.profit = t.pnl;
    x.returns = t.returns;
    x.exit_reason = types::exit_reason_name(t.exit_reason);
    x.duration_bars = span_in_steps(t.entry_time, t.exit_time, interval);
    x.price_change = t.exit_price - t.entry_price;
    x.price_change_pct = percent_of(x.price_change, t.entry_price);
    x.contract_size = t.contract_size;
    x.quantity = t.quantity;
    x.take_profit = t.take_profit;
    x.stop_loss = t.stop_loss;
    return x;
}

}  // namespace

DashboardResult generate_dashboard(const DashboardGenerator& generator, BacktestResult backtest,
                                   const BarColumnsView& main_bars, const IntrabarReader& read_intrabar,
                                   Interrupt& interrupt) {
    DashboardResult result;
    const std::span<const TradeResult> trades = backtest.trades;
    // Everything that reads the main bars comes before the intrabar data is read, which may run the
    // caller's code.
    MainBarPass pass(generator, trades, main_bars.size(), result, interrupt);
    for_each_chunk(main_bars, [&](size_t first_row, const Bar* bars, size_t count) {
        pass.add_chunk(first_row, bars, count, interrupt);
    });
    BarScan scan = pass.finish(main_bars.size());
    if (scan.interval == 0) scan.interval = gathered_interval(main_bars);
    if (scan.descending) pass.look_up_snapshots(main_bars, interrupt);
    if (scan.descending) write_console(unsorted_warning);
    if (scan.duplicates) write_console(duplicates_warning);
    const std::shared_ptr<const BarColumnsView> intrabar = read_intrabar ? read_intrabar() : nullptr;

    const bool with_paths = generator.use_intrabar_resolution && intrabar != nullptr;
    result.extended_trades.reserve(trades.size());
    advise_huge_pages(result.extended_trades.data(), trades.size() * sizeof(ExtendedTradeInfo));
    for (size_t k = 0; k < trades.size(); ++k) {
        ExtendedTradeInfo& x = result.extended_trades.emplace_back(extend_trade(trades[k], k, scan.interval));
        x.entry_bar_ohlc = std::move(pass.entry_bar(k));
        x.exit_bar_ohlc = std::move(pass.exit_bar(k));
        if (with_paths) add_intrabar_path(x, trades[k], *intrabar, generator.contract_size, interrupt);
        interrupt.tick();
    }

    result.performance_metrics = compute_performance_metrics(
        result.equity_curve, {scan.interval, trades, backtest.total_commission, backtest.total_trades}, interrupt);
    result.monthly_returns = compute_monthly_returns(result.equity_curve, trades, interrupt);
    result.trade_statistics = compute_trade_statistics(trades, scan.interval);
    result.backtest_result = std::move(backtest);
    check_dashboard_metrics(result);
    return result;
}

DashboardResult generate_dashboard(const DashboardGenerator& generator, BacktestResult backtest,
                                   std::span<const Bar> main_bars, const std::vector<Bar>* intrabar_bars,
                                   Interrupt& interrupt) {
    const IntrabarReader read = [&]() -> std::shared_ptr<const BarColumnsView> {
        if (intrabar_bars == nullptr) return nullptr;
        return std::make_shared<const BarColumnsView>(BarColumnsView::of(*intrabar_bars));
    };
    return generate_dashboard(generator, std::move(backtest), BarColumnsView::of(main_bars), read, interrupt);
}

}  // namespace zentho::dashboard
