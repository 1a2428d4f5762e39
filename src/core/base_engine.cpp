// The bar-by-bar trading state machine: one position, exit levels, costs, trades and equity.
#include "core/base_engine.hpp"

#include "base/log.hpp"
#include "base/number_format.hpp"

#include <limits>
#include <string>

namespace zentho {

namespace {

// On overflow, a positive `b` can only have pushed the sum above the range, giving the maximum.
// Otherwise the sum went below it, giving the minimum. For example, max + 1 stays max.
int64_t saturating_add(int64_t a, int64_t b) noexcept {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Subtracting a negative `b` overflows upward and gives the maximum. Any other overflow gives the
// minimum.
int64_t saturating_sub(int64_t a, int64_t b) noexcept {
    int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Level exits pay tp_sl_commission_rate on their exit side and take no slippage (see exit_terms).
bool is_level_exit(ExitReason reason) noexcept {
    return reason == ExitReason::TakeProfit || reason == ExitReason::StopLoss;
}

// The code below reads a positive value as long, a negative one as short and zero as flat.
int side_sign(const Position& position) noexcept { return static_cast<int>(position.side); }

// A trade's return: pnl in percent of the notional of `quantity` units entered at `entry`; 0.0 for
// an entry at 0.0.
double percent_return(double pnl, double entry, double quantity) noexcept {
    // Example: pnl 5 on 2 units entered at 100 gives 5 / 200 * 100 = 2.5.
    return entry == 0.0 ? 0.0 : pnl / (quantity * entry) * 100.0;
}

void warn_dropped_level(const char* what, double level, const char* relation, double close, const char* tail) {
    // The message text is built only inside the callback handed to log::event.
    log::event(log::base_engine, log::Level::Warn, [&] {
        return std::string(what) + " (" + number::shortest_text(level) + ") " + relation + " Entry Price (" +
               number::shortest_text(close) + "). " + tail;
    });
}

}  // namespace

BaseTradingEngine::BaseTradingEngine(double initial_capital_, double commission, double slippage_,
                                     double contract_size_, bool enable_dynamic_tp_sl_,
                                     std::optional<ExitController> exit_controller_)
    : exit_controller(std::move(exit_controller_)),
      initial_capital(initial_capital_),
      commission_rate(commission),
      tp_sl_commission_rate(commission),
      slippage(slippage_),
      contract_size(contract_size_),
      enable_dynamic_tp_sl(enable_dynamic_tp_sl_),
      capital(initial_capital_) {
    // The curve starts with one untimestamped point, which is why equity_curve_timestamps[k]
    // belongs to equity_curve[k + 1].
    equity_curve.push_back(initial_capital);
    log::event(log::base_engine, log::Level::Info, [&] {
        return "Initializing BaseTradingEngine with capital: " + number::shortest_text(initial_capital) +
               ", commission: " + number::shortest_text(commission) + ", slippage: " + number::shortest_text(slippage);
    });
}

void BaseTradingEngine::reset() {
    log::event(log::base_engine, log::Level::Debug, [] { return std::string("Resetting engine state"); });
    capital = initial_capital;
    realized_pnl = 0.0;
    trades.clear();
    trade_totals = TradeTotals{};
    equity_curve.clear();
    // Pushed again after the clear, so element 0 is still initial_capital.
    equity_curve.push_back(initial_capital);
    equity_curve_timestamps.clear();
    curve_drawdowns.clear();
    intrabar_groups.clear();
    position = Position{};
    exit_stats = ExitStatistics{};
}

void BaseTradingEngine::open_position(const EnhancedSignal& signal, const Bar& bar) {
    const bool is_long = signal.signal == 1;
    // Any signal other than 1 or -1 returns here, before the position is touched.
    if (!is_long && signal.signal != -1) return;

    // Levels are written straight into the position: a local optional copied in as a whole costs a
    // store-forwarding stall on every opening.
    const double c = bar.close;
    position.stop_loss = signal.stop_loss;
    position.take_profit = signal.take_profit;
    auto& stop_loss = position.stop_loss;
    auto& take_profit = position.take_profit;
    if (is_long) {
        // Written as a negated comparison so that a NaN level also fails the test and is dropped.
        // Example: for a long closing at 100, a stop at 100 is dropped and a stop at 99 is kept.
        if (stop_loss && !(*stop_loss < c)) {
            warn_dropped_level("Long Stop Loss", *stop_loss, ">=", c,
                               "Ignoring provided SL to prevent immediate profit artifact.");
            stop_loss.reset();
        }
        if (take_profit && !(*take_profit > c)) {
            warn_dropped_level("Long Take Profit", *take_profit, "<=", c, "Ignoring provided TP.");
            take_profit.reset();
        }
    } else {
        if (stop_loss && !(*stop_loss > c)) {
            warn_dropped_level("Short Stop Loss", *stop_loss, "<=", c,
                               "Ignoring provided SL to prevent immediate profit artifact.");
            stop_loss.reset();
        }
        if (take_profit && !(*take_profit < c)) {
            warn_dropped_level("Short Take Profit", *take_profit, ">=", c, "Ignoring provided TP.");
            take_profit.reset();
        }
    }

    // Dynamic levels are set only when neither level survives. Example: a long with close 100,
    // high 102 and low 98 has range 4, giving TP 108 and SL 96. A short on the same bar gets TP 92
    // and SL 104.
    if (!stop_loss && !take_profit && enable_dynamic_tp_sl) {
        const double range = bar.high - bar.low;
        take_profit = is_long ? c + 2.0 * range : c - 2.0 * range;
        stop_loss = is_long ? c - range : c + range;
    }

    position.side = is_long ? Side::Long : Side::Short;
    position.direction = is_long ? 1 : -1;
    position.entry_price = c;
    position.entry_time = bar.timestamp;
    // The position holds contract_size units, so the trade's quantity q equals contract_size.
    position.size = contract_size;
}

std::optional<ExitDecision> BaseTradingEngine::controller_exit(const Bar& bar) const noexcept {
    // Called only when exit_controller holds a value (see check_exit). A controller exit always
    // fills at the bar's close.
    const auto reason = exit_controller->check_exit(position, bar, bar.close, contract_size);
    if (!reason) return std::nullopt;
    return ExitDecision{*reason, bar.close};
}

BaseTradingEngine::ExitTerms BaseTradingEngine::exit_terms(ExitReason reason, double price) const {
    const bool level_exit = is_level_exit(reason);
    // The entry side always pays commission_rate. Only the exit side of a take-profit or stop-loss
    // uses tp_sl_commission_rate.
    ExitTerms terms{price, commission_rate, level_exit ? tp_sl_commission_rate : commission_rate};
    if (!level_exit) {
        const int sign = side_sign(position);
        // Slippage always worsens the fill. Example: a long closing at 100 with slippage 0.5 sells
        // at 99.5, while a short buys back at 100.5.
        if (sign > 0) terms.price -= slippage;
        if (sign < 0) terms.price += slippage;
    }
    log::event(log::base_engine, log::Level::Debug, [&] {
        return "Closing position: price=" + number::shortest_text(terms.price) + ", reason=" +
               std::string(types::exit_reason_name(reason)) + ", entry_fee=" + number::shortest_text(terms.entry_rate) +
               ", exit_fee=" + number::shortest_text(terms.exit_rate);
    });
    return terms;
}

void BaseTradingEngine::fill_closed_trade(TradeResult& trade, int64_t exit_time, ExitReason reason, double x,
                                          double entry_rate, double exit_rate) {
    const double e = position.entry_price;
    const double q = position.size;
    // Worked example for a long with e = 100, x = 110, q = 2 and both rates 0.1: entry fee 0.2,
    // exit fee 0.22, gross 20, pnl 19.58, return 9.79.
    const double entry_fee = e * q * entry_rate / 100.0;
    const double exit_fee = x * q * exit_rate / 100.0;
    const int sign = side_sign(position);
    const double gross = sign > 0 ? (x - e) * q : sign < 0 ? (e - x) * q : 0.0;
    const double pnl = gross - entry_fee - exit_fee;

    trade.entry_time = position.entry_time;
    trade.exit_time = exit_time;
    trade.entry_price = e;
    trade.exit_price = x;
    trade.side = side_text(position.side);
    trade.pnl = pnl;
    trade.returns = percent_return(pnl, e, q);
    trade.exit_reason = reason;
    // A closed trade records 1.0 here because its units are already in `quantity`.
    trade.contract_size = 1.0;
    trade.quantity = q;
    trade.commission_amount = entry_fee + exit_fee;
    trade.take_profit = position.take_profit;
    trade.stop_loss = position.stop_loss;
    // The position is reset only after every field above has been read from it.
    position = Position{};
}

std::optional<TradeResult> BaseTradingEngine::close_position(int64_t exit_time, ExitReason reason, double price) {
    if (position.side == Side::Flat) return std::nullopt;
    const ExitTerms terms = exit_terms(reason, price);
    // The trade is only returned, not booked. capital, realized_pnl and `trades` change only if
    // the caller passes it to record_trade.
    return build_closed_trade(exit_time, reason, terms.price, terms.entry_rate, terms.exit_rate);
}

std::optional<TradeResult> BaseTradingEngine::build_closed_trade(int64_t exit_time, ExitReason reason,
                                                                 double exit_price, double entry_rate,
                                                                 double exit_rate) {
    if (position.side == Side::Flat) return std::nullopt;
    TradeResult trade;
    fill_closed_trade(trade, exit_time, reason, exit_price, entry_rate, exit_rate);
    return trade;
}

bool BaseTradingEngine::close_and_record(int64_t exit_time, ExitReason reason, double price) {
    if (position.side == Side::Flat) return false;
    const ExitTerms terms = exit_terms(reason, price);
    // The trade is built directly in the list's storage, and the bookkeeping matches record_trade.
    TradeResult& trade = trades.emplace_back();
    fill_closed_trade(trade, exit_time, reason, terms.price, terms.entry_rate, terms.exit_rate);
    capital += trade.pnl;
    realized_pnl += trade.pnl;
    trade_totals.add(trade);
    return true;
}

void BaseTradingEngine::record_trade(TradeResult trade) {
    capital += trade.pnl;
    realized_pnl += trade.pnl;
    trade_totals.add(trade);
    // Moved in only after its pnl has been booked and added to the totals.
    trades.push_back(std::move(trade));
}

BacktestResult BaseTradingEngine::generate_result(bool include_open, std::optional<FinalPoint> final_point) const {
    // Starts as the engine's own trades. It is replaced only when an open position is added.
    Series<TradeResult> result_trades = trades.share();
    TradeTotals totals = trade_totals;
    // The open position is added only when all three hold; otherwise the engine's own trades and
    // totals are used as they are.
    if (include_open && final_point && position.side != Side::Flat) {
        const double e = position.entry_price;
        const double q = position.size;
        const double p = final_point->price;
        // Valued like the trade a close at p would book: q units, commission in percent per side.
        const double gross = position.unrealized_pnl(p, 1.0);
        const double notional = e * q;
        // Both sides are charged at commission_rate. Example: e = 100, p = 105, q = 2 and rate 0.1
        // gives (210 + 200) * 0.1 / 100 = 0.41.
        const double fee = (p * q + notional) * commission_rate / 100.0;

        // A new list, so the engine's trades and trade_totals are left without the open trade.
        SeriesVector<TradeResult> with_open;
        with_open.reserve(trades.size() + 1);
        with_open.assign(trades.begin(), trades.end());
        TradeResult& trade = with_open.emplace_back();
        trade.entry_time = position.entry_time;
        trade.exit_time = final_point->timestamp;
        trade.entry_price = e;
        trade.exit_price = p;
        trade.side = side_text(position.side);
        trade.pnl = gross - fee;
        trade.returns = percent_return(trade.pnl, e, q);
        trade.exit_reason = ExitReason::Signal;
        trade.contract_size = contract_size;
        trade.quantity = q;
        trade.commission_amount = fee;
        trade.take_profit = position.take_profit;
        trade.stop_loss = position.stop_loss;
        totals.add(trade);
        result_trades = Series<TradeResult>(std::move(with_open));
    }
    const Series<int64_t> timestamps = equity_curve_timestamps.share();
    // The performance summary is computed from the full equity curve and its timestamps.
    return result_from(std::move(result_trades), totals,
                       curve_performance(equity_curve.span(), timestamps, initial_capital));
}

BacktestResult BaseTradingEngine::result_from(Series<TradeResult> result_trades, const TradeTotals& totals,
                                              PerformanceSummary summary) const {
    BacktestResult result;
    result.total_trades = result_trades.size();
    result.winning_trades = totals.winning;
    result.losing_trades = totals.losing;
    result.total_commission = totals.commission;
    add_trade_statistics(result_trades, totals, summary);

    result.initial_capital = initial_capital;
    result.final_capital = capital;
    // A fraction, not a percent: 10,000 growing to 11,000 gives 0.1. An initial_capital of 0
    // yields infinity or NaN, which is passed on.
    result.total_return = (capital - initial_capital) / initial_capital;
    result.equity_curve = equity_curve.share();
    result.equity_curve_timestamps = equity_curve_timestamps.share();
    result.trades = std::move(result_trades);
    std::move(summary).move_into(result);
    return result;
}

BacktestResult BaseTradingEngine::result_from(PerformanceSummary summary) const {
    return result_from(trades.share(), trade_totals, std::move(summary));
}

std::optional<int64_t> BaseTradingEngine::end_of_data_exit_time(std::span<const Bar> bars) const noexcept {
    if (position.side == Side::Flat || bars.empty()) return std::nullopt;
    const int64_t last = bars.back().timestamp;
    // The bar spacing is taken from the first two bars. A single bar assumes 3600.
    const int64_t interval = bars.size() == 1 ? 3600 : saturating_sub(bars[1].timestamp, bars[0].timestamp);
    if (!intrabar_groups.empty()) {
        const auto& group = intrabar_groups.back();
        // In an intrabar run the exit takes the last sub-bar's time. If the last group is empty,
        // it takes one interval past the last bar.
        return group.empty() ? saturating_add(last, interval) : group.back().timestamp;
    }
    // A position entered on the last bar exits interval / 60 later, so its exit comes after its
    // entry. Example: an interval of 3600 gives last + 60.
    return position.entry_time == last ? saturating_add(last, interval / 60) : last;
}

}  // namespace zentho
