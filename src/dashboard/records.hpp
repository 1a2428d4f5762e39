// The dashboard's records and their JSON: written directly (keys in declaration order, either
// layout) or as generic JSON values (keys sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record_fields.hpp"
#include "core/types.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace zentho::dashboard {

// The prices of one main bar.
struct BarOHLC {
    // Same time units as the other records' timestamps, which the monthly returns read as Unix
    // seconds.
    int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// One finer bar inside a trade's lifetime; money in `unrealized_pnl`, price units otherwise.
struct IntrabarPoint {
    int64_t timestamp = 0;
    double price = 0.0;
    // Money at this point of the trade, while the two price_change fields below are measured
    // against the entry price.
    double unrealized_pnl = 0.0;
    double price_change_from_entry = 0.0;
    double price_change_pct_from_entry = 0.0;
};

// One closed trade of a backtest with what the dashboard adds to it. The excursions are price
// distances per unit, not money.
struct ExtendedTradeInfo {
    // Held as 32 bits in the record; in the generic JSON value it becomes a 64-bit integer like
    // every other integer field.
    int32_t trade_id = 0;
    int64_t open_time = 0;
    int64_t close_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    // Free text copied into the JSON as a string; nothing in these records restricts its values.
    std::string side;
    double profit = 0.0;
    double returns = 0.0;
    std::string exit_reason;
    int64_t duration_bars = 0;
    double price_change = 0.0;
    double price_change_pct = 0.0;
    double contract_size = 0.0;
    double quantity = 0.0;
    // Absent becomes null in both JSON forms, unlike 0.0, which is written as a number.
    std::optional<double> take_profit;
    std::optional<double> stop_loss;
    // Three JSON outcomes: absent gives null, present but empty gives [], and otherwise an array
    // of IntrabarPoint objects.
    std::optional<std::vector<IntrabarPoint>> intrabar_data;
    // The unsigned pair and the _signed pair below are separate fields; both pairs are price
    // distances per unit, as the struct comment says.
    double max_favorable_excursion = 0.0;
    double max_adverse_excursion = 0.0;
    double max_favorable_excursion_signed = 0.0;
    double max_adverse_excursion_signed = 0.0;
    // Nested record: when present it is written as a full BarOHLC object, and when absent as null.
    std::optional<BarOHLC> entry_bar_ohlc;
    std::optional<BarOHLC> exit_bar_ohlc;
};

// Percentages are in percent (21.0 for 21 %); var_95, cvar_95, treynor_ratio and jensen_alpha are
// fractions; money fields are in the account's currency.
struct PerformanceMetrics {
    // Field order here is not what fixes the JSON key order; the RecordFields table below does, so
    // the two orders must be kept in step by hand.
    double total_return = 0.0;
    double total_return_percent = 0.0;
    double annual_return = 0.0;
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;
    double calmar_ratio = 0.0;
    double max_drawdown = 0.0;
    double volatility = 0.0;
    double downside_volatility = 0.0;
    // A fraction: a loss of 2 % is stored as 0.02-scale, not 2.0, unlike the percent fields around
    // it.
    double var_95 = 0.0;
    double cvar_95 = 0.0;
    double profit_factor = 0.0;
    double recovery_factor = 0.0;
    // Root mean square of the percentage drawdowns below the running peak, as compute_ulcer_index
    // returns it; 0 for a curve that never falls below its peak.
    double ulcer_index = 0.0;
    double information_ratio = 0.0;
    double treynor_ratio = 0.0;
    double tracking_error = 0.0;
    double jensen_alpha = 0.0;
    double modified_sharpe_ratio = 0.0;
    double max_drawdown_duration_days = 0.0;
    double sterling_ratio = 0.0;
    double burke_ratio = 0.0;
    // Unguarded ratios may hold NaN or infinity; write_json puts non-finite values as null, so
    // readers of the JSON must accept null for these fields.
    double omega_ratio = 0.0;
    double kestner_ratio = 0.0;
    double total_commission = 0.0;
    double commission_pct_of_capital = 0.0;
    double avg_commission_per_trade = 0.0;
    double commission_impact_on_returns = 0.0;
};

struct EquityPoint {
    int64_t timestamp = 0;
    double equity = 0.0;
    // A fraction, while cumulative_returns is in percent: a 5 % rise over the previous point is
    // 0.05 here.
    double returns = 0.0;             // against the previous point, a fraction
    double cumulative_returns = 0.0;  // against the initial capital, in percent
};

struct DrawdownPoint {
    int64_t timestamp = 0;
    // Example: peak 1000 and current equity 900 give drawdown -100 and drawdown_pct -10, since
    // -100 / 1000 * 100 = -10.
    double drawdown = 0.0;      // money, 0 or less
    double drawdown_pct = 0.0;  // percent of the peak, 0 or less
    double peak_equity = 0.0;
    double current_equity = 0.0;
};

struct MonthlyReturn {
    int32_t year = 0;
    // year is 32 bits because calendar_day refuses dates whose year does not fit; points without a
    // date extend the current month instead of opening one.
    int32_t month = 0;  // 1..12
    double return_pct = 0.0;
    // compute_monthly_returns caps this count at the largest int32_t rather than letting it wrap.
    int32_t trades_count = 0;
};

struct TradeStatistics {
    int32_t total_trades = 0;
    int32_t winning_trades = 0;
    int32_t losing_trades = 0;
    // Percent, so 3 winners in 5 trades is 60.0, not 0.6.
    double win_rate = 0.0;  // percent
    double avg_win = 0.0;
    double avg_loss = 0.0;
    double avg_trade = 0.0;
    double largest_win = 0.0;
    double largest_loss = 0.0;
    int32_t max_consecutive_wins = 0;
    int32_t max_consecutive_losses = 0;
    // A mean of durations in timestamp units; avg_bars_in_trade below counts bars instead.
    double avg_trade_duration = 0.0;  // timestamp units (seconds)
    double avg_bars_in_trade = 0.0;
    double expectancy = 0.0;
    double kelly_criterion = 0.0;
};

struct DashboardResult {
    // Not a dashboard record; it is written in its own JSON form, not through the tables in this
    // header.
    BacktestResult backtest_result;
    std::vector<ExtendedTradeInfo> extended_trades;  // in the order of backtest_result.trades
    PerformanceMetrics performance_metrics;
    std::vector<EquityPoint> equity_curve;      // one per main bar
    std::vector<DrawdownPoint> drawdown_curve;  // one per equity point
    // The curve's final month appears only when the curve ends on that month's last calendar day.
    std::vector<MonthlyReturn> monthly_returns;
    TradeStatistics trade_statistics;
};

}  // namespace zentho::dashboard

namespace zentho {

// The fields of each dashboard record in declaration order: its JSON keys and Python attributes.
template <>
struct RecordFields<dashboard::BarOHLC> {
    using R = dashboard::BarOHLC;
    // The record's type name, kept in the table next to its fields.
    static constexpr const char* name = "BarOHLC";
    // Each field pairs a JSON key with a member pointer. Tuple order is the key order of
    // write_json, and a member left out of this list is missing from both JSON forms.
    static constexpr auto fields = std::make_tuple(
        field("timestamp", &R::timestamp),
        field("open", &R::open),
        field("high", &R::high),
        field("low", &R::low),
        field("close", &R::close),
        field("volume", &R::volume));
};

template <>
struct RecordFields<dashboard::IntrabarPoint> {
    using R = dashboard::IntrabarPoint;
    static constexpr const char* name = "IntrabarPoint";
    static constexpr auto fields = std::make_tuple(
        field("timestamp", &R::timestamp),
        field("price", &R::price),
        field("unrealized_pnl", &R::unrealized_pnl),
        field("price_change_from_entry", &R::price_change_from_entry),
        field("price_change_pct_from_entry", &R::price_change_pct_from_entry));
};

template <>
struct RecordFields<dashboard::ExtendedTradeInfo> {
    using R = dashboard::ExtendedTradeInfo;
    static constexpr const char* name = "ExtendedTradeInfo";
    // 23 entries, one per member of ExtendedTradeInfo, in declaration order; the optional members
    // rely on the null handling of the writers.
    static constexpr auto fields = std::make_tuple(
        field("trade_id", &R::trade_id),
        field("open_time", &R::open_time),
        field("close_time", &R::close_time),
        field("entry_price", &R::entry_price),
        field("exit_price", &R::exit_price),
        field("side", &R::side),
        field("profit", &R::profit),
        field("returns", &R::returns),
        field("exit_reason", &R::exit_reason),
        field("duration_bars", &R::duration_bars),
        field("price_change", &R::price_change),
        field("price_change_pct", &R::price_change_pct),
        field("contract_size", &R::contract_size),
        field("quantity", &R::quantity),
        field("take_profit", &R::take_profit),
        field("stop_loss", &R::stop_loss),
        field("intrabar_data", &R::intrabar_data),
        field("max_favorable_excursion", &R::max_favorable_excursion),
        field("max_adverse_excursion", &R::max_adverse_excursion),
        field("max_favorable_excursion_signed", &R::max_favorable_excursion_signed),
        field("max_adverse_excursion_signed", &R::max_adverse_excursion_signed),
        field("entry_bar_ohlc", &R::entry_bar_ohlc),
        field("exit_bar_ohlc", &R::exit_bar_ohlc));
};

template <>
struct RecordFields<dashboard::PerformanceMetrics> {
    using R = dashboard::PerformanceMetrics;
    static constexpr const char* name = "PerformanceMetrics";
    // All 28 metrics, matching compute_performance_metrics's output field for field.
    static constexpr auto fields = std::make_tuple(
        field("total_return", &R::total_return),
        field("total_return_percent", &R::total_return_percent),
        field("annual_return", &R::annual_return),
        field("sharpe_ratio", &R::sharpe_ratio),
        field("sortino_ratio", &R::sortino_ratio),
        field("calmar_ratio", &R::calmar_ratio),
        field("max_drawdown", &R::max_drawdown),
        field("volatility", &R::volatility),
        field("downside_volatility", &R::downside_volatility),
        field("var_95", &R::var_95),
        field("cvar_95", &R::cvar_95),
        field("profit_factor", &R::profit_factor),
        field("recovery_factor", &R::recovery_factor),
        field("ulcer_index", &R::ulcer_index),
        field("information_ratio", &R::information_ratio),
        field("treynor_ratio", &R::treynor_ratio),
        field("tracking_error", &R::tracking_error),
        field("jensen_alpha", &R::jensen_alpha),
        field("modified_sharpe_ratio", &R::modified_sharpe_ratio),
        field("max_drawdown_duration_days", &R::max_drawdown_duration_days),
        field("sterling_ratio", &R::sterling_ratio),
        field("burke_ratio", &R::burke_ratio),
        field("omega_ratio", &R::omega_ratio),
        field("kestner_ratio", &R::kestner_ratio),
        field("total_commission", &R::total_commission),
        field("commission_pct_of_capital", &R::commission_pct_of_capital),
        field("avg_commission_per_trade", &R::avg_commission_per_trade),
        field("commission_impact_on_returns", &R::commission_impact_on_returns));
};

template <>
struct RecordFields<dashboard::EquityPoint> {
    using R = dashboard::EquityPoint;
    static constexpr const char* name = "EquityPoint";
    static constexpr auto fields = std::make_tuple(
        field("timestamp", &R::timestamp),
        field("equity", &R::equity),
        field("returns", &R::returns),
        field("cumulative_returns", &R::cumulative_returns));
};

template <>
struct RecordFields<dashboard::DrawdownPoint> {
    using R = dashboard::DrawdownPoint;
    static constexpr const char* name = "DrawdownPoint";
    static constexpr auto fields = std::make_tuple(
        field("timestamp", &R::timestamp),
        field("drawdown", &R::drawdown),
        field("drawdown_pct", &R::drawdown_pct),
        field("peak_equity", &R::peak_equity),
        field("current_equity", &R::current_equity));
};

template <>
struct RecordFields<dashboard::MonthlyReturn> {
    using R = dashboard::MonthlyReturn;
    static constexpr const char* name = "MonthlyReturn";
    static constexpr auto fields = std::make_tuple(
        field("year", &R::year),
        field("month", &R::month),
        field("return_pct", &R::return_pct),
        field("trades_count", &R::trades_count));
};

template <>
struct RecordFields<dashboard::TradeStatistics> {
    using R = dashboard::TradeStatistics;
    static constexpr const char* name = "TradeStatistics";
    static constexpr auto fields = std::make_tuple(
        field("total_trades", &R::total_trades),
        field("winning_trades", &R::winning_trades),
        field("losing_trades", &R::losing_trades),
        field("win_rate", &R::win_rate),
        field("avg_win", &R::avg_win),
        field("avg_loss", &R::avg_loss),
        field("avg_trade", &R::avg_trade),
        field("largest_win", &R::largest_win),
        field("largest_loss", &R::largest_loss),
        field("max_consecutive_wins", &R::max_consecutive_wins),
        field("max_consecutive_losses", &R::max_consecutive_losses),
        field("avg_trade_duration", &R::avg_trade_duration),
        field("avg_bars_in_trade", &R::avg_bars_in_trade),
        field("expectancy", &R::expectancy),
        field("kelly_criterion", &R::kelly_criterion));
};

template <>
struct RecordFields<dashboard::DashboardResult> {
    using R = dashboard::DashboardResult;
    static constexpr const char* name = "DashboardResult";
    // The nested records and lists are written through their own tables; backtest_result goes
    // through its own JSON form.
    static constexpr auto fields = std::make_tuple(
        field("backtest_result", &R::backtest_result),
        field("extended_trades", &R::extended_trades),
        field("performance_metrics", &R::performance_metrics),
        field("equity_curve", &R::equity_curve),
        field("drawdown_curve", &R::drawdown_curve),
        field("monthly_returns", &R::monthly_returns),
        field("trade_statistics", &R::trade_statistics));
};

}  // namespace zentho

namespace zentho::dashboard {

// Writes the record as one JSON object with the writer's layout and depth: keys in declaration
// order, absent optionals and non-finite floats as null, the backtest result in its own JSON form.
// Cannot fail except by std::bad_alloc.
void write_json(json::Writer& w, const BarOHLC& value);
void write_json(json::Writer& w, const IntrabarPoint& value);
void write_json(json::Writer& w, const ExtendedTradeInfo& value);
void write_json(json::Writer& w, const PerformanceMetrics& value);
void write_json(json::Writer& w, const EquityPoint& value);
void write_json(json::Writer& w, const DrawdownPoint& value);
void write_json(json::Writer& w, const MonthlyReturn& value);
void write_json(json::Writer& w, const TradeStatistics& value);
void write_json(json::Writer& w, const DashboardResult& value);

// The record as a generic JSON value: the same values, object keys in ascending byte order.
json::Value to_value(const BarOHLC& value);
json::Value to_value(const IntrabarPoint& value);
json::Value to_value(const ExtendedTradeInfo& value);
json::Value to_value(const PerformanceMetrics& value);
json::Value to_value(const EquityPoint& value);
json::Value to_value(const DrawdownPoint& value);
json::Value to_value(const MonthlyReturn& value);
json::Value to_value(const TradeStatistics& value);

// A list of records as a generic JSON array, element by element.
template <class Record>
json::Value to_value(const std::vector<Record>& values) {
    json::Array array;
    array.reserve(values.size());
    for (const Record& value : values) array.push_back(to_value(value));
    return array;
}

}  // namespace zentho::dashboard
