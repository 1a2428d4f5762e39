// The bar-by-bar trading state machine: one position, exit levels, costs, trades and equity.
#pragma once

#include "core/exit_controller.hpp"
#include "core/intrabar_groups.hpp"
#include "core/performance.hpp"
#include "core/series.hpp"
#include "core/types.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zentho {

// An exit decided by the exit check: why, and the price to close at.
struct ExitDecision {
    ExitReason reason = ExitReason::None;
    double price = 0.0;

    friend bool operator==(const ExitDecision&, const ExitDecision&) = default;
};

// A bar's time and price at which a still-open position is valued as a trade.
struct FinalPoint {
    int64_t timestamp = 0;
    double price = 0.0;
};

// A plain value: copying an engine copies everything, the exit controller and its counters
// included. The engine never decides when to trade; whoever drives it feeds it bars and signals in
// order and keeps `exit_stats` and the controller's counters. No operation fails: odd inputs give
// no trade, or infinities and NaN that are passed on.
//
// Units: prices in price units, amounts in account currency, commission in percent of notional per
// side, slippage an absolute price amount; timestamps are passed through unchanged.
//
// The trades and the curve are shared with the results the engine hands out: a result keeps what it
// was given while the engine goes on (see SeriesBuffer).
struct BaseTradingEngine {
    Position position;
    std::optional<ExitController> exit_controller;
    SeriesBuffer<TradeResult> trades;  // in closing order; append only through record_trade/close_and_record
    TradeTotals trade_totals;          // sums over `trades`
    SeriesBuffer<double> equity_curve;  // element 0 is always initial_capital
    SeriesBuffer<int64_t> equity_curve_timestamps;  // [k] belongs to equity_curve[k + 1]
    // The drawdown at each timestamped point, filled by the run loops that compute it in their pass;
    // kept so that the next run can reuse its memory.
    SeriesBuffer<double> curve_drawdowns;
    IntrabarGroups intrabar_groups;  // filled only by an intrabar run
    double initial_capital = 0.0;
    double commission_rate = 0.0;  // entries and exits other than take-profit and stop-loss
    double tp_sl_commission_rate = 0.0;  // take-profit and stop-loss exits
    double slippage = 0.0;
    double contract_size = 1.0;  // size of every position and multiplier of the valuation
    bool enable_dynamic_tp_sl = true;
    double capital = 0.0;  // the last mark-to-market value
    double realized_pnl = 0.0;  // sum of the recorded trades' pnl
    ExitStatistics exit_stats;

    // Stores every argument unchanged (nothing is validated); both commission rates take `commission`.
    BaseTradingEngine(double initial_capital, double commission, double slippage, double contract_size,
                      bool enable_dynamic_tp_sl, std::optional<ExitController> exit_controller = std::nullopt);

    // Back to the state after construction, except that the exit controller keeps its rules and
    // counters. Keeps the lists' storage for the next run.
    void reset();

    // Opens at bar.close on signal 1 (long) or -1 (short); any other value changes nothing. Overwrites
    // the position: call only when flat. Levels on the wrong side of the entry price (or equal to it)
    // are dropped; with none left and dynamic levels on, the bar's range sets them.
    void open_position(const EnhancedSignal& signal, const Bar& bar);

    // The exit for `bar`, if any: the exit controller's rules first (at the close), then the
    // take-profit and stop-loss levels against the bar's high and low; when both levels are hit the
    // nearer one wins, a tie going to the take-profit. A level fills at the level, or at the bar's
    // open when the bar opened beyond it (a gap: the open is the first price the order could fill
    // at, and such a level decides the exit). Changes nothing.
    std::optional<ExitDecision> check_exit(const Bar& bar) const noexcept;

    // Closes the position at `price` (less slippage against the trader unless the reason is a level)
    // and returns the trade, which the caller records. No trade when flat.
    std::optional<TradeResult> close_position(int64_t exit_time, ExitReason reason, double price);

    // The closed trade at exact `exit_price` with the two commission rates; the position becomes
    // flat. No trade when flat.
    std::optional<TradeResult> build_closed_trade(int64_t exit_time, ExitReason reason, double exit_price,
                                                  double entry_rate, double exit_rate);

    // Books the trade's pnl into capital and realized_pnl and appends it.
    void record_trade(TradeResult trade);

    // close_position followed by record_trade, building the trade in place; false when flat.
    bool close_and_record(int64_t exit_time, ExitReason reason, double price);

    // Values the account at `price` (the open position at its size, i.e. contract_size units) and makes
    // that the capital, which it returns.
    double mark(double price) noexcept;

    // mark() at `price`, appending the value to the equity curve with `timestamp`.
    void mark_to_market(int64_t timestamp, double price);

    // A new result from the current state. With `include_open` and a final point, an open position
    // is added as a `Signal` trade valued at that point (the engine keeps it open).
    BacktestResult generate_result(bool include_open = false,
                                   std::optional<FinalPoint> final_point = std::nullopt) const;

    // The result of the current state with `result_trades` (summed in `totals`) and the statistics
    // of the current curve already computed; the trade statistics are added here.
    BacktestResult result_from(Series<TradeResult> result_trades, const TradeTotals& totals,
                               PerformanceSummary summary) const;
    // The same with the engine's own trades.
    BacktestResult result_from(PerformanceSummary summary) const;

    // Exit time of the end-of-data close of an intrabar run over `bars` (the main bars); none when
    // flat or when `bars` is empty. Saturates instead of overflowing at the ends of the 64-bit range.
    std::optional<int64_t> end_of_data_exit_time(std::span<const Bar> bars) const noexcept;

private:
    struct ExitTerms {
        double price;
        double entry_rate;
        double exit_rate;
    };
    // The fill price after slippage and the two commission rates of an exit for `reason`.
    ExitTerms exit_terms(ExitReason reason, double price) const;
    // Writes the closed trade of the open position into `trade` and makes the position flat.
    void fill_closed_trade(TradeResult& trade, int64_t exit_time, ExitReason reason, double exit_price,
                           double entry_rate, double exit_rate);
    std::optional<ExitDecision> controller_exit(const Bar& bar) const noexcept;
};

// The hot per-bar operations are inline so that a run loop in another file pays no call for them.

inline std::optional<ExitDecision> BaseTradingEngine::check_exit(const Bar& bar) const noexcept {
    const Side side = position.side;
    if (side == Side::Flat) return std::nullopt;
    if (exit_controller) {
        if (auto decision = controller_exit(bar)) return decision;
    }

    const bool is_long = side == Side::Long;
    const auto& tp = position.take_profit;
    const auto& sl = position.stop_loss;
    const bool tp_hit = tp && (is_long ? bar.high >= *tp : bar.low <= *tp);
    const bool sl_hit = sl && (is_long ? bar.low <= *sl : bar.high >= *sl);
    if (!tp_hit && !sl_hit) [[likely]] return std::nullopt;
    const double o = bar.open;
    const bool open_known = std::isfinite(o);
    const bool tp_gap = tp_hit && open_known && (is_long ? o >= *tp : o <= *tp);
    const bool sl_gap = sl_hit && open_known && (is_long ? o <= *sl : o >= *sl);
    const bool both = tp_gap == sl_gap ? tp_hit && sl_hit : false;
    bool take_profit = tp_gap || (!sl_gap && tp_hit);
    if (both) {
        const double e = position.entry_price;
        take_profit = std::fabs(*tp - e) <= std::fabs(e - *sl);
    }
    if (take_profit) return ExitDecision{ExitReason::TakeProfit, tp_gap ? o : *tp};
    return ExitDecision{ExitReason::StopLoss, sl_gap ? o : *sl};
}

inline double BaseTradingEngine::mark(double price) noexcept {
    // Position::unrealized_pnl with multiplier 1. The size already holds contract_size units, so the
    // open position is valued exactly as its closed trade will book it; scaling by contract_size
    // again would count it twice.
    double unrealized = 0.0;
    switch (position.side) {
        case Side::Long: unrealized = (price - position.entry_price) * position.size; break;
        case Side::Short: unrealized = (position.entry_price - price) * position.size; break;
        case Side::Flat: break;
    }
    const double equity = initial_capital + realized_pnl + unrealized;
    capital = equity;
    return equity;
}

inline void BaseTradingEngine::mark_to_market(int64_t timestamp, double price) {
    equity_curve.push_back(mark(price));
    equity_curve_timestamps.push_back(timestamp);
}

}  // namespace zentho
