// The strategy-graph run: a JSON strategy over a CSV price file, recorded as an execution trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "graph_backtester/trace.hpp"

namespace zentho::graph_backtester {

enum class BacktestErrorKind : uint8_t { DataError, StrategyError, ExecutionError, ConfigurationError, IoError };

// Why a run returned no trace, shown as a RuntimeError with its display form: "Data Error: No data
// provided", "Strategy Error: Invalid syntax: Empty expression", ...
class BacktestError : public zentho::Error {
public:
    BacktestError(BacktestErrorKind kind, const std::string& detail);
    BacktestErrorKind backtest_kind() const noexcept { return kind_; }
    // The text after the kind's prefix.
    const std::string& detail() const noexcept { return text(); }
    // The whole display text, also when the detail holds a NUL byte (which cuts `what()`).
    const std::string& display() const noexcept { return message(); }

private:
    BacktestErrorKind kind_;
};

// The one position of a run; the closed position has every field 0.
struct GraphPosition {
    double entry_price = 0.0;
    int64_t entry_time = 0;
    double quantity = 0.0;
    uint64_t bars_held = 0;
    int32_t direction = 0;
    bool is_open = false;
};

// Account values of a run. Drawdowns are fractions of the peak; win rate, profit factor and Sharpe
// ratio are offered to conditions but never computed (always 0).
struct PortfolioState {
    double current_balance = 0.0;
    double initial_capital = 0.0;
    double total_pnl = 0.0;
    double realized_pnl = 0.0;
    double unrealized_pnl = 0.0;
    double current_drawdown = 0.0;
    double max_drawdown = 0.0;
    double peak_balance = 0.0;
    double current_position_pnl = 0.0;
    uint64_t total_trades = 0;
    double win_rate = 0.0;
    double profit_factor = 0.0;
    double sharpe_ratio = 0.0;

    static PortfolioState starting_with(double initial_capital) noexcept;
    // (balance - initial) / initial * 100; NaN or infinite for an initial capital of 0.
    double total_return_pct() const noexcept;
    // Marks to market at a bar's close: open profit, balance, peak and drawdowns.
    void update(double close, const GraphPosition& position) noexcept;
};

// Runs `strategy_json` over the price file at `csv_path`, starting with `initial_capital`; each
// trade pays `commission` once at its close and every fill moves by `slippage` against the trade.
// Conditions that fail to evaluate are reported on standard error (file descriptor 2) and count as
// not met. Throws BacktestError: DataError when the file fails to load or holds no bar (checked
// after the strategy), StrategyError when the strategy does not compile.
// Polls `interrupt` while loading and along the bars, by the work each bar takes.
GraphExecutionTrace run_graph_backtest(const std::string& csv_path, std::string_view strategy_json,
                                       double initial_capital, double commission, double slippage,
                                       Interrupt& interrupt = Interrupt::none());


}  // namespace zentho::graph_backtester
