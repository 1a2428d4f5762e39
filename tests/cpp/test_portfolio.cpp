// The multi-strategy portfolio: names and weights, the allocated engines and the combined result.
#include "core/portfolio.hpp"

#include "core/backtest_runner.hpp"
#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace zentho;

namespace {

// Daily bars (timestamps in seconds) closing at 100, 102, 104, 103, 105.
std::vector<Bar> daily_bars() {
    std::vector<Bar> bars;
    int64_t t = 1'700'000'000;
    // The timestamp is advanced before each bar is built, so the first bar sits at 1'700'086'400
    // and each later one exactly one day after it.
    for (double c : {100.0, 102.0, 104.0, 103.0, 105.0}) bars.push_back(Bar{t += 86'400, c, c + 1, c - 1, c, 0.0});
    return bars;
}

// Builds one simple signal per value, in the given order. A list shorter than the bars, like B's
// two values, stops giving signals before the data ends.
std::vector<EnhancedSignal> plain(std::initializer_list<int32_t> values) {
    std::vector<EnhancedSignal> signals;
    for (int32_t v : values) signals.push_back(EnhancedSignal::simple_signal(v));
    return signals;
}

// Strategy A: long 100 -> 104 by signal. Strategy B gives two signals only, so its long from 102 is
// closed at the end of the data at 105, after the last point of its curve.
const std::vector<std::vector<EnhancedSignal>> kSignals = {plain({1, 1, 0, 0, 0}), plain({0, 1})};

// Commission 0.1 % and slippage 0.5: A books 3.5 - 0.2035, B books 2.5 - 0.2065.
constexpr double kPnlA = 3.2965;
// Each value is a per-trade pnl at contract size 1 and does not depend on the capital a strategy
// gets. The portfolio tests expect each strategy's own trade to equal it and the combined trade to
// be it times the weight.
constexpr double kPnlB = 2.2935;

BaseTradingEngine costly_engine() {
    ExitController controller(ExitRules::hold_bars_only(50));
    controller.bars_held = 7;
    controller.entry_time = 9;
    // The arguments are those the allocation test reads back: 1000 initial capital, commission
    // rate 0.1, slippage 0.5, contract size 1.0 and no dynamic take-profit/stop-loss. The
    // controller counters are set to 7 and 9, so a copy that reset or dropped them would no longer
    // compare equal.
    return BaseTradingEngine(1000.0, 0.1, 0.5, 1.0, false, controller);
}

StrategyRun run_on(const std::vector<Bar>& bars) {
    // The callable keeps a reference to bars, so the vector must outlive run_portfolio, as each
    // test's local does. The index picks the signal list from kSignals, so plans here hold at most
    // two strategies.
    return [&bars](size_t index, BaseTradingEngine& engine) { return execute_backtest(engine, bars, kSignals[index]); };
}

// What Python can see of an engine.
struct Snapshot {
    std::vector<double> curve;
    size_t trades;
    double capital;
    ExitStatistics stats;
    std::optional<ExitController> controller;

    // Copies everything a run changes, so a snapshot taken before run_portfolio differs from one
    // taken after if anything writes to the engine. The defaulted == compares each field, and
    // compares the curve element by element as exact doubles.
    explicit Snapshot(const BaseTradingEngine& e)
        : curve(e.equity_curve.begin(), e.equity_curve.end()), trades(e.trades.size()), capital(e.capital), stats(e.exit_stats),
          controller(e.exit_controller) {}
    bool operator==(const Snapshot&) const = default;
};

}  // namespace

TEST(PortfolioPlan, DefaultsAndLengthCheck) {
    // Without names or weights, the plan numbers the strategies from 1 and splits the weight
    // evenly, 1/3 each for three.
    const PortfolioPlan defaults = plan_portfolio(3, std::nullopt, std::nullopt);
    EXPECT_EQ(defaults.names, (std::vector<std::string>{"Strategy_1", "Strategy_2", "Strategy_3"}));
    EXPECT_EQ(defaults.weights, (std::vector<double>(3, 1.0 / 3.0)));

    // Given lists are kept as they are: the duplicate name stays, and the weights, which sum to
    // -1, are left unchanged.
    const PortfolioPlan given = plan_portfolio(2, std::vector<std::string>{"a", "a"}, std::vector<double>{2.0, -3.0});
    EXPECT_EQ(given.names, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(given.weights, (std::vector<double>{2.0, -3.0}));  // neither normalised nor checked

    // A count of zero is accepted and yields no names.
    EXPECT_TRUE(plan_portfolio(0, std::nullopt, std::nullopt).names.empty());

    struct Mismatch {
        size_t count;
        std::optional<std::vector<std::string>> names;
        std::optional<std::vector<double>> weights;
    };
    // Each case gives one list whose length differs from the count. An omitted list is not
    // checked, and a count of zero with one name still fails.
    const Mismatch mismatches[] = {
        {2, std::vector<std::string>{"a"}, std::nullopt},
        {2, std::nullopt, std::vector<double>{0.5, 0.25, 0.25}},
        {0, std::vector<std::string>{"a"}, std::nullopt},
    };
    for (const Mismatch& m : mismatches) {
        try {
            plan_portfolio(m.count, m.names, m.weights);
            ADD_FAILURE() << "no error for " << m.count;
        } catch (const Error& error) {
            // The length check raises the library's own Error with the Runtime kind, not a
            // standard exception.
            EXPECT_EQ(error.kind(), ErrorKind::Runtime);
            EXPECT_STREQ(error.what(), "Strategies, names, and weights must have the same length");
        }
    }
}

TEST(Portfolio, CombinesScaledTradesAndCurvesAndEndsFlat) {
    const std::vector<Bar> bars = daily_bars();
    const BaseTradingEngine engine = costly_engine();
    // Each strategy runs on an engine allocated with weight times the initial capital, here 250
    // and 750.
    const MultiStrategyResult r = run_portfolio(engine, {{"A", "B"}, {0.25, 0.75}}, run_on(bars));

    ASSERT_EQ(r.strategies.size(), 2u);
    EXPECT_EQ(r.strategies[0].name, "A");
    EXPECT_EQ(r.strategies[0].result.initial_capital, 250.0);
    EXPECT_EQ(r.strategies[1].result.initial_capital, 750.0);
    // B's curve holds the starting point plus one point per signal it gave, 1 + 2 = 3, while A's
    // reaches six.
    EXPECT_EQ(r.strategies[1].result.equity_curve.size(), 3u);

    const BacktestResult& p = r.portfolio_result;
    ASSERT_EQ(p.trades.size(), 2u);
    const double weights[] = {0.25, 0.75};
    const double pnls[] = {kPnlA, kPnlB};
    // Each portfolio trade is the strategy's first trade with only pnl scaled by its weight.
    // Returns, commission, exit reason and exit time are copied unchanged.
    for (size_t i = 0; i < 2; ++i) {
        const TradeResult& own = r.strategies[i].result.trades.at(0);
        const TradeResult& scaled = p.trades[i];
        EXPECT_NEAR(own.pnl, pnls[i], 1e-9);
        // For A, 3.2965 * 0.25 = 0.824125.
        EXPECT_DOUBLE_EQ(scaled.pnl, own.pnl * weights[i]);
        EXPECT_EQ(scaled.returns, own.returns);
        EXPECT_EQ(scaled.commission_amount, own.commission_amount);
        EXPECT_EQ(scaled.exit_reason, own.exit_reason);
        EXPECT_EQ(scaled.exit_time, own.exit_time);
    }
    EXPECT_EQ(p.trades[1].exit_reason, ExitReason::EndOfData);

    // initial + 0.25 (A's curve - 250) + 0.75 (B's curve - 750) where each curve reaches.
    const std::vector<double> curve = {1000.0, 1000.0, 1000.5, 1000 + 0.25 * kPnlA, 1000 + 0.25 * kPnlA,
                                       1000 + 0.25 * kPnlA};
    // B's curve stops after three points, so B's trade, closed at end of data, never reaches the
    // combined curve. From index 3 on, only A's closed pnl times 0.25 remains.
    ASSERT_EQ(p.equity_curve.size(), curve.size());
    for (size_t k = 0; k < curve.size(); ++k) EXPECT_NEAR(p.equity_curve[k], curve[k], 1e-9) << k;
    EXPECT_EQ(p.equity_curve_timestamps, r.strategies[0].result.equity_curve_timestamps);

    // The flat account: B's end-of-data close is not on the curve but is in the final capital.
    const double final_capital = 1000.0 + 0.25 * kPnlA + 0.75 * kPnlB;
    // 0.25 * 3.2965 + 0.75 * 2.2935 = 0.824125 + 1.720125, which gives 1002.54425 and a total
    // return of 0.00254425.
    EXPECT_NEAR(p.final_capital, final_capital, 1e-9);
    EXPECT_NEAR(p.total_return, (final_capital - 1000.0) / 1000.0, 1e-12);
    EXPECT_EQ(p.initial_capital, 1000.0);
    // Commissions are summed as each strategy booked them, 0.2035 + 0.2065 = 0.41, and are not
    // weighted the way pnl is.
    EXPECT_NEAR(p.total_commission, 0.2035 + 0.2065, 1e-12);  // not scaled
    EXPECT_EQ(p.total_trades, 2u);
    // Both scaled pnls are positive, so both trades count as wins.
    EXPECT_EQ(p.winning_trades, 2u);
    EXPECT_EQ(p.metrics.size(), 2u);
    EXPECT_EQ(p.trade_analysis.size(), 2u);
    // The drawdown series follows the combined curve, with one value per timestamp.
    EXPECT_EQ(p.drawdown_series.size(), p.equity_curve_timestamps.size());
}

TEST(Portfolio, WinnersAndLosersCountByTheScaledPnl) {
    const std::vector<Bar> bars = daily_bars();
    struct Case {
        std::vector<double> weights;
        uint64_t winning, losing;
    };
    // Allocated capital is weight times 1000 for any weight, and a trade counts as a win or a loss
    // by the sign of its scaled pnl. With weight -1, B's gain becomes a loss; with weight 0, A's
    // scaled pnl of 0 counts as neither.
    const Case cases[] = {{{2.0, 3.0}, 2, 0}, {{1.0, -1.0}, 1, 1}, {{0.0, 1.0}, 1, 0}};
    for (const Case& c : cases) {
        const MultiStrategyResult r = run_portfolio(costly_engine(), {{"A", "B"}, c.weights}, run_on(bars));
        EXPECT_EQ(r.strategies[0].result.initial_capital, c.weights[0] * 1000.0);
        EXPECT_EQ(r.strategies[1].result.initial_capital, c.weights[1] * 1000.0);
        EXPECT_EQ(r.portfolio_result.winning_trades, c.winning);
        EXPECT_EQ(r.portfolio_result.losing_trades, c.losing);
        // The combined curve starts at the engine's 1000 whatever the weights sum to, which is 5
        // in the first case.
        EXPECT_EQ(r.portfolio_result.equity_curve.front(), 1000.0);
    }
}

TEST(Portfolio, NoStrategiesGiveAnEmptyPortfolio) {
    // With zero strategies the runner must never be called; it throws if it is, and that would
    // fail the test.
    const MultiStrategyResult r = run_portfolio(costly_engine(), plan_portfolio(0, std::nullopt, std::nullopt),
                                                [](size_t, BaseTradingEngine&) -> BacktestResult {
                                                    throw std::logic_error("no strategy to run");
                                                });
    const BacktestResult& p = r.portfolio_result;
    EXPECT_TRUE(r.strategies.empty());
    EXPECT_TRUE(p.equity_curve.empty());
    EXPECT_TRUE(p.trades.empty());
    // The empty portfolio keeps the engine's initial capital and a zero return, and it still has
    // drawdown and Sharpe entries set to zero.
    EXPECT_EQ(p.final_capital, 1000.0);
    EXPECT_EQ(p.total_return, 0.0);
    EXPECT_EQ(p.metrics.at("max_drawdown"), 0.0);
    EXPECT_EQ(p.metrics.at("sharpe_ratio"), 0.0);
    EXPECT_TRUE(p.trade_analysis.empty());
}

TEST(Portfolio, TheEngineIsLeftAsItWasAlsoWhenAStrategyFails) {
    const std::vector<Bar> bars = daily_bars();
    BaseTradingEngine engine = costly_engine();
    // A prior run gives the engine a curve, trades, stats and moved capital, so any unwanted reset
    // would show in the comparison.
    execute_backtest(engine, bars, plain({1, 0, -1, 0, 1}));
    const Snapshot before(engine);

    // The result is dropped; only the engine passed by reference is checked.
    run_portfolio(engine, {{"A", "B"}, {0.5, 0.5}}, run_on(bars));
    EXPECT_EQ(Snapshot(engine), before);

    size_t ran = 0;
    // Throws for the second strategy after the first has run. The run count shows that strategies
    // are called in index order and stop at the first failure.
    const auto failing = [&](size_t index, BaseTradingEngine& allocated) {
        if (index == 1) throw std::runtime_error("strategy failed");
        ++ran;
        return execute_backtest(allocated, bars, kSignals[index]);
    };
    // The runner's exception propagates with its own type and is not converted to the library's
    // Error.
    EXPECT_THROW(run_portfolio(engine, {{"A", "B"}, {0.5, 0.5}}, failing), std::runtime_error);
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(Snapshot(engine), before);
}

TEST(Portfolio, AllocatedEngineKeepsTheSettingsAndNoRunState) {
    // Contract size 2.0 differs from costly_engine's 1.0, so carrying it over is visible.
    BaseTradingEngine engine(1000.0, 0.1, 0.5, 2.0, false, costly_engine().exit_controller);
    // Three groups of two default bars give the engine intrabar data that the allocated copy must
    // drop.
    engine.intrabar_groups = IntrabarGroups(std::vector<std::vector<Bar>>(3, std::vector<Bar>(2)));
    execute_backtest(engine, daily_bars(), plain({1, 0}));

    // Capital and the curve restart from 0.5 * 1000 = 500, and trades, intrabar groups and exit
    // stats are cleared. The controller and every cost setting are copied without scaling.
    const BaseTradingEngine allocated = allocated_engine(engine, 0.5);
    EXPECT_EQ(allocated.initial_capital, 500.0);
    EXPECT_EQ(allocated.capital, 500.0);
    EXPECT_EQ(allocated.equity_curve, std::vector<double>{500.0});
    EXPECT_TRUE(allocated.trades.empty());
    EXPECT_TRUE(allocated.intrabar_groups.empty());
    EXPECT_EQ(allocated.exit_stats, ExitStatistics{});
    EXPECT_EQ(allocated.exit_controller, engine.exit_controller);  // rules and both counters
    EXPECT_EQ(allocated.commission_rate, 0.1);
    EXPECT_EQ(allocated.tp_sl_commission_rate, 0.1);
    EXPECT_EQ(allocated.slippage, 0.5);
    EXPECT_EQ(allocated.contract_size, 2.0);
    EXPECT_FALSE(allocated.enable_dynamic_tp_sl);
}
