// The dashboard's records and their JSON: written directly (keys in declaration order, either
// layout) or as generic JSON values (keys sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/types.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace zentho::dashboard {

// The prices of one main bar.
struct BarOHLC {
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
    double unrealized_pnl = 0.0;
    double price_change_from_entry = 0.0;
    double price_change_pct_from_entry = 0.0;
};

// One closed trade of a backtest with what the dashboard adds to it. The excursions are price
// distances per unit, not money.
struct ExtendedTradeInfo {
    int32_t trade_id = 0;
    int64_t open_time = 0;
    int64_t close_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    std::string side;
    double profit = 0.0;
    double returns = 0.0;
    std::string exit_reason;
    int64_t duration_bars = 0;
    double price_change = 0.0;
    double price_change_pct = 0.0;
    double contract_size = 0.0;
    double quantity = 0.0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;
    std::optional<std::vector<IntrabarPoint>> intrabar_data;
    double max_favorable_excursion = 0.0;
    double max_adverse_excursion = 0.0;
    double max_favorable_excursion_signed = 0.0;
    double max_adverse_excursion_signed = 0.0;
    std::optional<BarOHLC> entry_bar_ohlc;
    std::optional<BarOHLC> exit_bar_ohlc;
};

// Percentages are in percent (21.0 for 21 %); var_95, cvar_95, treynor_ratio and jensen_alpha are
// fractions; money fields are in the account's currency.
struct PerformanceMetrics {
    double total_return = 0.0;
    double total_return_percent = 0.0;
    double annual_return = 0.0;
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;
    double calmar_ratio = 0.0;
    double max_drawdown = 0.0;
    double volatility = 0.0;
    double downside_volatility = 0.0;
    double var_95 = 0.0;
    double cvar_95 = 0.0;
    double profit_factor = 0.0;
    double recovery_factor = 0.0;
    double ulcer_index = 0.0;
    double information_ratio = 0.0;
    double treynor_ratio = 0.0;
    double tracking_error = 0.0;
    double jensen_alpha = 0.0;
    double modified_sharpe_ratio = 0.0;
    double max_drawdown_duration_days = 0.0;
    double sterling_ratio = 0.0;
    double burke_ratio = 0.0;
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
    double returns = 0.0;             // against the previous point, a fraction
    double cumulative_returns = 0.0;  // against the initial capital, in percent
};

struct DrawdownPoint {
    int64_t timestamp = 0;
    double drawdown = 0.0;      // money, 0 or less
    double drawdown_pct = 0.0;  // percent of the peak, 0 or less
    double peak_equity = 0.0;
    double current_equity = 0.0;
};

struct MonthlyReturn {
    int32_t year = 0;
    int32_t month = 0;  // 1..12
    double return_pct = 0.0;
    int32_t trades_count = 0;
};

struct TradeStatistics {
    int32_t total_trades = 0;
    int32_t winning_trades = 0;
    int32_t losing_trades = 0;
    double win_rate = 0.0;  // percent
    double avg_win = 0.0;
    double avg_loss = 0.0;
    double avg_trade = 0.0;
    double largest_win = 0.0;
    double largest_loss = 0.0;
    int32_t max_consecutive_wins = 0;
    int32_t max_consecutive_losses = 0;
    double avg_trade_duration = 0.0;  // timestamp units (seconds)
    double avg_bars_in_trade = 0.0;
    double expectancy = 0.0;
    double kelly_criterion = 0.0;
};

struct DashboardResult {
    BacktestResult backtest_result;
    std::vector<ExtendedTradeInfo> extended_trades;  // in the order of backtest_result.trades
    PerformanceMetrics performance_metrics;
    std::vector<EquityPoint> equity_curve;      // one per main bar
    std::vector<DrawdownPoint> drawdown_curve;  // one per equity point
    std::vector<MonthlyReturn> monthly_returns;
    TradeStatistics trade_statistics;
};

// One field of a record: its name (JSON key and Python attribute) and its member.
template <class Record, class T>
struct Field {
    using Type = T;
    const char* name;
    T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(const char* name, T Record::*member) {
    return {name, member};
}

// The fields of each record in declaration order: the one description behind its JSON writers, its
// generic JSON value and its Python class.
template <class Record>
struct RecordFields;

template <>
struct RecordFields<BarOHLC> {
    static constexpr std::tuple fields = {
        field("timestamp", &BarOHLC::timestamp), field("open", &BarOHLC::open), field("high", &BarOHLC::high),
        field("low", &BarOHLC::low),             field("close", &BarOHLC::close), field("volume", &BarOHLC::volume),
    };
};

template <>
struct RecordFields<IntrabarPoint> {
    static constexpr std::tuple fields = {
        field("timestamp", &IntrabarPoint::timestamp),
        field("price", &IntrabarPoint::price),
        field("unrealized_pnl", &IntrabarPoint::unrealized_pnl),
        field("price_change_from_entry", &IntrabarPoint::price_change_from_entry),
        field("price_change_pct_from_entry", &IntrabarPoint::price_change_pct_from_entry),
    };
};

template <>
struct RecordFields<ExtendedTradeInfo> {
    using T = ExtendedTradeInfo;
    static constexpr std::tuple fields = {
        field("trade_id", &T::trade_id),
        field("open_time", &T::open_time),
        field("close_time", &T::close_time),
        field("entry_price", &T::entry_price),
        field("exit_price", &T::exit_price),
        field("side", &T::side),
        field("profit", &T::profit),
        field("returns", &T::returns),
        field("exit_reason", &T::exit_reason),
        field("duration_bars", &T::duration_bars),
        field("price_change", &T::price_change),
        field("price_change_pct", &T::price_change_pct),
        field("contract_size", &T::contract_size),
        field("quantity", &T::quantity),
        field("take_profit", &T::take_profit),
        field("stop_loss", &T::stop_loss),
        field("intrabar_data", &T::intrabar_data),
        field("max_favorable_excursion", &T::max_favorable_excursion),
        field("max_adverse_excursion", &T::max_adverse_excursion),
        field("max_favorable_excursion_signed", &T::max_favorable_excursion_signed),
        field("max_adverse_excursion_signed", &T::max_adverse_excursion_signed),
        field("entry_bar_ohlc", &T::entry_bar_ohlc),
        field("exit_bar_ohlc", &T::exit_bar_ohlc),
    };
};

template <>
struct RecordFields<PerformanceMetrics> {
    using T = PerformanceMetrics;
    static constexpr std::tuple fields = {
        field("total_return", &T::total_return),
        field("total_return_percent", &T::total_return_percent),
        field("annual_return", &T::annual_return),
        field("sharpe_ratio", &T::sharpe_ratio),
        field("sortino_ratio", &T::sortino_ratio),
        field("calmar_ratio", &T::calmar_ratio),
        field("max_drawdown", &T::max_drawdown),
        field("volatility", &T::volatility),
        field("downside_volatility", &T::downside_volatility),
        field("var_95", &T::var_95),
        field("cvar_95", &T::cvar_95),
        field("profit_factor", &T::profit_factor),
        field("recovery_factor", &T::recovery_factor),
        field("ulcer_index", &T::ulcer_index),
        field("information_ratio", &T::information_ratio),
        field("treynor_ratio", &T::treynor_ratio),
        field("tracking_error", &T::tracking_error),
        field("jensen_alpha", &T::jensen_alpha),
        field("modified_sharpe_ratio", &T::modified_sharpe_ratio),
        field("max_drawdown_duration_days", &T::max_drawdown_duration_days),
        field("sterling_ratio", &T::sterling_ratio),
        field("burke_ratio", &T::burke_ratio),
        field("omega_ratio", &T::omega_ratio),
        field("kestner_ratio", &T::kestner_ratio),
        field("total_commission", &T::total_commission),
        field("commission_pct_of_capital", &T::commission_pct_of_capital),
        field("avg_commission_per_trade", &T::avg_commission_per_trade),
        field("commission_impact_on_returns", &T::commission_impact_on_returns),
    };
};

template <>
struct RecordFields<EquityPoint> {
    static constexpr std::tuple fields = {
        field("timestamp", &EquityPoint::timestamp),
        field("equity", &EquityPoint::equity),
        field("returns", &EquityPoint::returns),
        field("cumulative_returns", &EquityPoint::cumulative_returns),
    };
};

template <>
struct RecordFields<DrawdownPoint> {
    static constexpr std::tuple fields = {
        field("timestamp", &DrawdownPoint::timestamp),
        field("drawdown", &DrawdownPoint::drawdown),
        field("drawdown_pct", &DrawdownPoint::drawdown_pct),
        field("peak_equity", &DrawdownPoint::peak_equity),
        field("current_equity", &DrawdownPoint::current_equity),
    };
};

template <>
struct RecordFields<MonthlyReturn> {
    static constexpr std::tuple fields = {
        field("year", &MonthlyReturn::year),
        field("month", &MonthlyReturn::month),
        field("return_pct", &MonthlyReturn::return_pct),
        field("trades_count", &MonthlyReturn::trades_count),
    };
};

template <>
struct RecordFields<TradeStatistics> {
    using T = TradeStatistics;
    static constexpr std::tuple fields = {
        field("total_trades", &T::total_trades),
        field("winning_trades", &T::winning_trades),
        field("losing_trades", &T::losing_trades),
        field("win_rate", &T::win_rate),
        field("avg_win", &T::avg_win),
        field("avg_loss", &T::avg_loss),
        field("avg_trade", &T::avg_trade),
        field("largest_win", &T::largest_win),
        field("largest_loss", &T::largest_loss),
        field("max_consecutive_wins", &T::max_consecutive_wins),
        field("max_consecutive_losses", &T::max_consecutive_losses),
        field("avg_trade_duration", &T::avg_trade_duration),
        field("avg_bars_in_trade", &T::avg_bars_in_trade),
        field("expectancy", &T::expectancy),
        field("kelly_criterion", &T::kelly_criterion),
    };
};

template <>
struct RecordFields<DashboardResult> {
    using T = DashboardResult;
    static constexpr std::tuple fields = {
        field("backtest_result", &T::backtest_result),
        field("extended_trades", &T::extended_trades),
        field("performance_metrics", &T::performance_metrics),
        field("equity_curve", &T::equity_curve),
        field("drawdown_curve", &T::drawdown_curve),
        field("monthly_returns", &T::monthly_returns),
        field("trade_statistics", &T::trade_statistics),
    };
};

// Calls `visit(field)` for every field of `Record` in declaration order.
template <class Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, RecordFields<Record>::fields);
}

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
