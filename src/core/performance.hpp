// Statistics of a backtest: drawdown, Sharpe ratio, average win and loss, daily returns.
#pragma once

#include "core/types.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zentho {

struct PerformanceSummary {
    std::vector<types::DrawdownPoint> drawdown_series;
    types::Metrics metrics;         // "max_drawdown", "sharpe_ratio"
    types::Metrics trade_analysis;  // "avg_win", "avg_loss"; empty without trades
    std::vector<DailyReturn> daily_returns;

    // Moves the four statistics into their fields of `result`.
    void move_into(BacktestResult& result) && {
        result.metrics = std::move(metrics);
        result.trade_analysis = std::move(trade_analysis);
        result.drawdown_series = std::move(drawdown_series);
        result.daily_returns = std::move(daily_returns);
    }
};

// Statistics of a run. `equity[0]` is the starting value; `timestamps[k]` (seconds since the Unix
// epoch) belongs to `equity[k + 1]`, and values without a timestamp give no drawdown point and no
// daily return. Drawdowns and returns are fractions. Pure and never fails.
PerformanceSummary calculate_performance(std::span<const TradeResult> trades, std::span<const double> equity,
                                         std::span<const int64_t> timestamps, double initial_capital);

// Largest fall from the running peak (which starts at `initial_capital`), as a fraction of the peak.
double max_drawdown(std::span<const double> equity, double initial_capital) noexcept;

// Mean over population standard deviation of the trades' returns; 0 without spread or trades.
double sharpe_ratio(std::span<const TradeResult> trades) noexcept;

}  // namespace zentho
