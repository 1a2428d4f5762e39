// The shared records passed between the engine, the analysis tools, the dashboard and Python.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/record_fields.hpp"
#include "core/series.hpp"

namespace zentho::types {

// One price bar. No invariant is enforced: prices may be in any order, zero or non-finite.
struct Bar {
    int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// The position a strategy wants from one bar on, with optional exit levels for it.
struct EnhancedSignal {
    int32_t signal = 0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;

    bool has_tp_sl() const noexcept { return take_profit.has_value() || stop_loss.has_value(); }
    static EnhancedSignal simple_signal(int32_t signal) noexcept { return EnhancedSignal{signal, {}, {}}; }
};

// The side of a position; the value is the direction (1 long, -1 short, 0 flat).
enum class Side : int8_t { Flat = 0, Long = 1, Short = -1 };

// "none", "long" or "short": the side's text in trades and messages.
constexpr std::string_view side_text(Side side) noexcept {
    return side == Side::Long ? "long" : side == Side::Short ? "short" : "none";
}

// The one open position of an engine.
struct Position {
    Side side = Side::Flat;
    double entry_price = 0.0;
    int64_t entry_time = 0;
    double size = 0.0;
    int32_t direction = 0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;

    bool is_open() const noexcept { return side != Side::Flat; }
    // P&L of the position at `price`, scaled by `multiplier` (the contract size); 0 when flat.
    double unrealized_pnl(double price, double multiplier) const noexcept;
};

enum class ExitReason : uint8_t {
    None = 0,
    TakeProfit = 1,
    StopLoss = 2,
    Signal = 3,
    EndOfData = 4,
    StrategyExit = 5,
    MaxBarsReached = 6,
    MaxTimeReached = 7,
    NightExit = 8,
    MaxDrawdown = 9,
    MinProfitReached = 10,
};
inline constexpr int exit_reason_count = 11;

// Member names by value: the text form used in JSON, dashboard trades and graph nodes.
inline constexpr std::array<std::string_view, exit_reason_count> exit_reason_names = {
    "None",           "TakeProfit",     "StopLoss",  "Signal",      "EndOfData",       "StrategyExit",
    "MaxBarsReached", "MaxTimeReached", "NightExit", "MaxDrawdown", "MinProfitReached",
};

// The member name ("TakeProfit"); empty for a value outside the enumeration.
std::string_view exit_reason_name(ExitReason reason) noexcept;
std::optional<ExitReason> exit_reason_from_name(std::string_view name) noexcept;

// One closed trade.
struct TradeResult {
    int64_t entry_time = 0;
    int64_t exit_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    std::string side;
    double pnl = 0.0;
    double returns = 0.0;
    ExitReason exit_reason = ExitReason::None;
    double contract_size = 0.0;
    double quantity = 0.0;
    double commission_amount = 0.0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;

    // 1 for exactly "long", -1 for exactly "short", else 0.
    int32_t direction() const noexcept;
};

// Return of one UTC calendar day ("%Y-%m-%d"), as a fraction.
struct DailyReturn {
    std::string date;
    double return_pct = 0.0;
};

// Drawdown from the running peak at one equity point, as a fraction.
struct DrawdownPoint {
    int64_t timestamp = 0;
    double drawdown = 0.0;

    friend bool operator==(const DrawdownPoint&, const DrawdownPoint&) = default;
};

// The drawdown points of a curve, kept as two columns: the timestamps are usually the curve's own,
// shared rather than stored again.
struct DrawdownSeries {
    Series<int64_t> timestamps;
    Series<double> drawdowns;

    DrawdownSeries() = default;
    DrawdownSeries(Series<int64_t> times, Series<double> values)
        : timestamps(std::move(times)), drawdowns(std::move(values)) {}
    DrawdownSeries(std::initializer_list<DrawdownPoint> points);

    size_t size() const noexcept { return drawdowns.size() < timestamps.size() ? drawdowns.size() : timestamps.size(); }
    bool empty() const noexcept { return size() == 0; }
    DrawdownPoint operator[](size_t index) const noexcept { return {timestamps[index], drawdowns[index]}; }
    DrawdownPoint back() const noexcept { return (*this)[size() - 1]; }

    class Iterator {
    public:
        Iterator(const DrawdownSeries* series, size_t index) noexcept : series_(series), index_(index) {}
        DrawdownPoint operator*() const noexcept { return (*series_)[index_]; }
        Iterator& operator++() noexcept { return ++index_, *this; }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.index_ == b.index_; }

    private:
        const DrawdownSeries* series_;
        size_t index_;
    };
    Iterator begin() const noexcept { return {this, 0}; }
    Iterator end() const noexcept { return {this, size()}; }
};

using Metrics = std::unordered_map<std::string, double>;

// A run's result. The curve, its timestamps, the trades and the drawdowns are shared with the engine
// that made them (and with copies of the result) and never change.
struct BacktestResult {
    double initial_capital = 0.0;
    double final_capital = 0.0;
    double total_return = 0.0;
    uint64_t total_trades = 0;
    uint64_t winning_trades = 0;
    uint64_t losing_trades = 0;
    Series<double> equity_curve;
    Series<int64_t> equity_curve_timestamps;
    Series<TradeResult> trades;
    Metrics metrics;
    Metrics trade_analysis;
    double total_commission = 0.0;
    DrawdownSeries drawdown_series;
    std::vector<DailyReturn> daily_returns;
};

struct StrategyResult {
    std::string name;
    BacktestResult result;
};

struct MultiStrategyResult {
    std::vector<StrategyResult> strategies;
    BacktestResult portfolio_result;
};

}  // namespace zentho::types

namespace zentho {

using types::DrawdownSeries;
using types::Side;

template <>
struct RecordFields<types::Bar> {
    using R = types::Bar;
    static constexpr const char* name = "Bar";
    static constexpr auto fields = std::make_tuple(field("timestamp", &R::timestamp), field("open", &R::open),
                                                   field("high", &R::high), field("low", &R::low),
                                                   field("close", &R::close), field("volume", &R::volume));
};
// The column names of bar data, in field order; the volume comes last and is optional.
inline constexpr auto bar_field_names = field_names<types::Bar>();

template <>
struct RecordFields<types::TradeResult> {
    using R = types::TradeResult;
    static constexpr const char* name = "TradeResult";
    static constexpr auto fields = std::make_tuple(
        field("entry_time", &R::entry_time), field("exit_time", &R::exit_time),
        field("entry_price", &R::entry_price), field("exit_price", &R::exit_price), field("side", &R::side),
        field("pnl", &R::pnl), field("returns", &R::returns), field("exit_reason", &R::exit_reason),
        field("contract_size", &R::contract_size), field("quantity", &R::quantity),
        field("commission_amount", &R::commission_amount), field("take_profit", &R::take_profit),
        field("stop_loss", &R::stop_loss));
};

template <>
struct RecordFields<types::DailyReturn> {
    using R = types::DailyReturn;
    static constexpr const char* name = "DailyReturn";
    static constexpr auto fields = std::make_tuple(field("date", &R::date), field("return_pct", &R::return_pct));
};

template <>
struct RecordFields<types::DrawdownPoint> {
    using R = types::DrawdownPoint;
    static constexpr const char* name = "DrawdownPoint";
    static constexpr auto fields = std::make_tuple(field("timestamp", &R::timestamp), field("drawdown", &R::drawdown));
};

template <>
struct RecordFields<types::BacktestResult> {
    using R = types::BacktestResult;
    static constexpr const char* name = "BacktestResult";
    static constexpr auto fields = std::make_tuple(
        field("initial_capital", &R::initial_capital), field("final_capital", &R::final_capital),
        field("total_return", &R::total_return), field("total_trades", &R::total_trades),
        field("winning_trades", &R::winning_trades), field("losing_trades", &R::losing_trades),
        field("equity_curve", &R::equity_curve), field("equity_curve_timestamps", &R::equity_curve_timestamps),
        field("trades", &R::trades), field("metrics", &R::metrics), field("trade_analysis", &R::trade_analysis),
        field("total_commission", &R::total_commission), field("drawdown_series", &R::drawdown_series),
        field("daily_returns", &R::daily_returns));
};

template <>
struct RecordFields<types::StrategyResult> {
    using R = types::StrategyResult;
    static constexpr const char* name = "StrategyResult";
    static constexpr auto fields = std::make_tuple(field("name", &R::name), field("result", &R::result));
};

template <>
struct RecordFields<types::MultiStrategyResult> {
    using R = types::MultiStrategyResult;
    static constexpr const char* name = "MultiStrategyResult";
    static constexpr auto fields =
        std::make_tuple(field("strategies", &R::strategies), field("portfolio_result", &R::portfolio_result));
};

// The records are used everywhere; the two-field drawdown point keeps its qualified name because
// the dashboard has a record of the same name.
using types::BacktestResult;
using types::Bar;
using types::DailyReturn;
using types::EnhancedSignal;
using types::ExitReason;
using types::MultiStrategyResult;
using types::Position;
using types::StrategyResult;
using types::TradeResult;
}  // namespace zentho
