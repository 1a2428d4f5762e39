// Several strategies backtested on shares of one engine's capital and combined into a portfolio.
#pragma once

#include "core/base_engine.hpp"
#include "core/types.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zentho {

// The name and capital weight of every strategy of a portfolio run, in strategy order.
struct PortfolioPlan {
    std::vector<std::string> names;
    std::vector<double> weights;  // used as given: neither normalised nor range-checked
};

// Names default to "Strategy_1" .. "Strategy_n", weights to 1/n each. Throws Error (Runtime) when
// the names or weights given do not number `strategy_count`.
PortfolioPlan plan_portfolio(size_t strategy_count, std::optional<std::vector<std::string>> names,
                             std::optional<std::vector<double>> weights);

// A new engine with the settings and exit controller (counters included) of `engine` and `weight`
// times its initial capital; none of the run state of `engine` is carried over.
BaseTradingEngine allocated_engine(const BaseTradingEngine& engine, double weight);

// Runs one strategy on the engine it is given and returns its result.
using StrategyRun = std::function<BacktestResult(size_t index, BaseTradingEngine& engine)>;

// Runs every strategy of `plan`, in order, on its own allocated engine and combines the results.
// An exception of `run` ends the whole run; `engine` is never changed.
MultiStrategyResult run_portfolio(const BaseTradingEngine& engine, const PortfolioPlan& plan, const StrategyRun& run);

// The portfolio of finished strategy runs: every trade with its pnl scaled by its strategy's weight,
// the curve initial_capital + sum over the strategies reaching element k of
// w × (curve[k] - w × initial_capital), the first strategy's timestamps, and final_capital as the
// flat account: initial_capital plus the scaled pnl of all trades.
BacktestResult combine_portfolio(std::span<const StrategyResult> runs, std::span<const double> weights,
                                 double initial_capital);

}  // namespace zentho
