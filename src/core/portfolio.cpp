// Several strategies backtested on shares of one engine's capital and combined into a portfolio.
#include "core/portfolio.hpp"

#include "base/errors.hpp"
#include "core/performance.hpp"

#include <algorithm>
#include <utility>

namespace zentho {

PortfolioPlan plan_portfolio(size_t strategy_count, std::optional<std::vector<std::string>> names,
                             std::optional<std::vector<double>> weights) {
    PortfolioPlan plan;
    if (names) {
        plan.names = std::move(*names);
    } else {
        plan.names.reserve(strategy_count);
        for (size_t i = 1; i <= strategy_count; ++i) plan.names.push_back("Strategy_" + std::to_string(i));
    }
    if (weights) {
        plan.weights = std::move(*weights);
    } else {
        plan.weights.assign(strategy_count, 1.0 / static_cast<double>(strategy_count));
    }
    if (plan.names.size() != strategy_count || plan.weights.size() != strategy_count) {
        throw Error(ErrorKind::Runtime, "Strategies, names, and weights must have the same length");
    }
    return plan;
}

BaseTradingEngine allocated_engine(const BaseTradingEngine& engine, double weight) {
    // Built anew rather than copied: a copy would drag along the last run's trades, curve and
    // intrabar groups, which the strategy run resets away at once.
    BaseTradingEngine allocated(weight * engine.initial_capital, engine.commission_rate, engine.slippage,
                                engine.contract_size, engine.enable_dynamic_tp_sl, engine.exit_controller);
    allocated.tp_sl_commission_rate = engine.tp_sl_commission_rate;
    return allocated;
}

MultiStrategyResult run_portfolio(const BaseTradingEngine& engine, const PortfolioPlan& plan, const StrategyRun& run) {
    const size_t count = std::min(plan.names.size(), plan.weights.size());
    MultiStrategyResult result;
    result.strategies.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        BaseTradingEngine allocated = allocated_engine(engine, plan.weights[i]);
        result.strategies.push_back(StrategyResult{plan.names[i], run(i, allocated)});
    }
    result.portfolio_result = combine_portfolio(result.strategies, plan.weights, engine.initial_capital);
    return result;
}

BacktestResult combine_portfolio(std::span<const StrategyResult> runs, std::span<const double> weights,
                                 double initial_capital) {
    BacktestResult portfolio;
    const size_t count = std::min(runs.size(), weights.size());

    size_t trade_count = 0;
    size_t curve_length = 0;
    for (size_t i = 0; i < count; ++i) {
        trade_count += runs[i].result.trades.size();
        curve_length = std::max(curve_length, runs[i].result.equity_curve.size());
    }

    SeriesVector<TradeResult> trades;
    trades.reserve(trade_count);
    SeriesVector<double> curve(curve_length, initial_capital);
    double scaled_pnl = 0.0;
    double total_commission = -0.0;
    for (size_t i = 0; i < count; ++i) {
        const BacktestResult& run = runs[i].result;
        const double w = weights[i];
        for (const TradeResult& trade : run.trades) {
            TradeResult& scaled = trades.emplace_back(trade);
            scaled.pnl *= w;
            scaled_pnl += scaled.pnl;
            total_commission += scaled.commission_amount;
            if (scaled.pnl > 0.0) ++portfolio.winning_trades;
            if (scaled.pnl < 0.0) ++portfolio.losing_trades;
        }
        // Each curve starts at the strategy's allocation and moves by its own unscaled P&L.
        const double allocation = w * initial_capital;
        for (size_t k = 0; k < run.equity_curve.size(); ++k) curve[k] += w * (run.equity_curve[k] - allocation);
    }
    portfolio.trades = Series<TradeResult>(std::move(trades));
    portfolio.equity_curve = Series<double>(std::move(curve));
    if (count != 0) portfolio.equity_curve_timestamps = runs[0].result.equity_curve_timestamps;

    PerformanceSummary summary =
        curve_performance(portfolio.equity_curve, portfolio.equity_curve_timestamps, initial_capital);
    add_trade_statistics(portfolio.trades, summary);

    // The curve is marked before the end-of-data closes, so its last point misses their costs and
    // the P&L of positions closed there; the account value comes from the trades instead.
    const double final_capital = initial_capital + scaled_pnl;
    portfolio.initial_capital = initial_capital;
    portfolio.final_capital = final_capital;
    portfolio.total_return = (final_capital - initial_capital) / initial_capital;
    portfolio.total_trades = portfolio.trades.size();
    portfolio.total_commission = total_commission;
    std::move(summary).move_into(portfolio);
    return portfolio;
}

}  // namespace zentho
