// The single-instrument RL environment: observation layout, targets, step arithmetic, episode end,
// graph observation and refusals.
#include "rl/rl_environment.hpp"

#include "base/errors.hpp"

#include "expect_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace zentho;
using namespace zentho::rl;

namespace {

// Bar i is stamped 1000 + 60·i, so index 1 is 1060, 2 is 1120 and 4 is 1180. Open and close equal
// the given close, high and low lie 1 above and below it, and the last field is 0.
Bar bar_at(size_t index, double close) {
    return Bar{1000 + 60 * static_cast<int64_t>(index), close, close + 1.0, close - 1.0, close, 0.0};
}

// The bars follow one another at 60-second spacing in the order given.
std::vector<Bar> closes(std::initializer_list<double> values) {
    std::vector<Bar> bars;
    for (const double c : values) bars.push_back(bar_at(bars.size(), c));
    return bars;
}

// All bars share one close, so prices never move and positions neither gain nor lose.
std::vector<Bar> flat_bars(size_t count, double close = 100.0) {
    std::vector<Bar> bars;
    for (size_t i = 0; i < count; ++i) bars.push_back(bar_at(i, close));
    return bars;
}

// Only the window size is overridden and the bars are loaded; reset is not called here, so each
// test starts its own episode.
RLEnvironment environment(uint64_t window, std::vector<Bar> bars, EnvironmentSettings settings = {},
                          std::optional<ExitController> controller = std::nullopt) {
    settings.window_size = window;
    RLEnvironment env(settings, std::move(controller));
    env.load_data(std::move(bars));
    return env;
}

// Values are collected through the observe callback in the order it emits them.
std::vector<double> observation(const RLEnvironment& env) {
    std::vector<double> values;
    env.observe([&](double v) { values.push_back(v); });
    return values;
}

// The call must fail with a Value-kind error carrying the given text.
void expect_refusal(const std::function<void()>& call, const std::string& text) {
    testing_support::expect_error(call, ErrorKind::Value, text);
}

}  // namespace

// With window 2 over three bars, the observation covers bars 0 and 1, five values each, every
// price taken over the close of bar 1 minus 1. For example, 90 / 200 − 1 = −0.55. Three account
// values follow. Bar 1's last field, e − 1, shows as 1.0.
TEST(RLEnvironment, ObservationLayoutRelativeToTheLastWindowClose) {
    std::vector<Bar> bars = {
        Bar{1, 90, 110, 80, 100, 0.0},
        Bar{2, 100, 250, 50, 200, std::exp(1.0) - 1.0},
        Bar{3, 1, 1, 1, 1, 0.0},
    };
    RLEnvironment env = environment(2, bars);
    env.reset();
    // 13 = 2 bars × 5 values + 3 account values.
    ASSERT_EQ(env.observation_size(), 13u);
    const std::vector<double> expected = {
        -0.55, -0.45, -0.6, -0.5, 0.0,  // bar 0 over the close of bar 1
        -0.5, 0.25, -0.75, 0.0, 1.0,    // bar 1: its own close gives 0
        1.0, 0.0, 0.0,                  // capital / 100000, direction x size, open
    };
    const std::vector<double> values = observation(env);
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-15) << i;

    // A reference close of exactly 0 divides by 1 instead.
    bars[1].close = 0.0;
    RLEnvironment zero = environment(2, bars);
    zero.reset();
    const std::vector<double> raw = observation(zero);
    // With the divisor 1 each price becomes p − 1: open 90 gives 89, close 100 gives 99, and bar
    // 1's close of 0 at index 8 gives −1.
    EXPECT_EQ(raw[0], 89.0);
    EXPECT_EQ(raw[3], 99.0);
    EXPECT_EQ(raw[8], -1.0);

    RLEnvironment wide = environment(20, flat_bars(30));
    wide.reset();
    // 20 bars × 5 + 3 = 103.
    EXPECT_EQ(observation(wide).size(), 103u);
}

TEST(RLEnvironment, ActionTargets) {
    EXPECT_EQ(discrete_target(1), Side::Long);
    EXPECT_EQ(discrete_target(2), Side::Short);
    // Only 1 and 2 name a side; every other integer, negative ones included, means flat.
    for (const int32_t flat : {0, 3, -1, -2}) EXPECT_EQ(discrete_target(flat), Side::Flat) << flat;

    struct Case {
        double action;
        Side target;
    };
    // The cut between flat and a side lies between 0.33 and 0.34 in magnitude. NaN is flat, and
    // huge or infinite values follow their sign.
    const Case cases[] = {{0.33, Side::Flat}, {-0.33, Side::Flat}, {0.34, Side::Long}, {-0.34, Side::Short},
                          {NAN, Side::Flat},  {1e300, Side::Long}, {-INFINITY, Side::Short}};
    for (const Case& c : cases) EXPECT_EQ(continuous_target(c.action), c.target) << c.action;
}

TEST(RLEnvironment, StepArithmeticTradesAndEquityPoints) {
    EnvironmentSettings settings;
    settings.initial_capital = 1000.0;
    settings.commission = 0.1;
    settings.slippage = 0.5;
    settings.reward_multiplier = 2.0;
    // With window 1 the first step acts at bar 1 (close 100) and is valued at bar 2 (close 110).
    RLEnvironment env = environment(1, closes({100, 100, 110, 105, 120}), settings);
    env.reset();

    // Long at 100, valued at 110 after the step.
    StepOutcome first = *env.step(Side::Long);
    // One unit long from 100 valued at 110 gives 1000 + 10. No commission or slippage shows before
    // the position closes.
    EXPECT_EQ(first.portfolio_value, 1010.0);
    // (1010 − 1000) / 1000 = 0.01, which becomes a reward of 2.0 with multiplier 2.
    EXPECT_DOUBLE_EQ(first.step_return, 0.01);
    EXPECT_DOUBLE_EQ(first.reward, 2.0);
    EXPECT_EQ(first.position_size, 1.0);
    EXPECT_FALSE(first.done);
    // The starting point 1000 carries no timestamp, so the timestamps run one shorter than the
    // curve. The step adds points at bar 1 (1060) and bar 2 (1120).
    EXPECT_EQ(env.engine().equity_curve, (std::vector<double>{1000, 1000, 1010}));
    EXPECT_EQ(env.engine().equity_curve_timestamps, (std::vector<int64_t>{1060, 1120}));

    // Long to short at 110: the long closes at 109.5 (slippage), fees 0.1 + 0.1095; short from 110.
    StepOutcome second = *env.step(Side::Short);
    // Exit 109.5 minus entry 100 gives 9.5. The fees are 0.1 percent of each price: 0.1 on 100 and
    // 0.1095 on 109.5.
    const double pnl = 9.5 - 0.1 - 0.1095;
    ASSERT_EQ(env.engine().trades.size(), 1u);
    EXPECT_EQ(env.engine().trades[0].exit_reason, ExitReason::Signal);
    EXPECT_DOUBLE_EQ(env.engine().trades[0].pnl, pnl);
    EXPECT_EQ(env.engine().exit_stats.total_exits, 0u);  // closes for a changed action are not counted
    // Capital after the close is 1000 + pnl, and the new short from 110, valued at 105, adds 5.
    EXPECT_DOUBLE_EQ(second.portfolio_value, 1000.0 + pnl + 5.0);
    EXPECT_DOUBLE_EQ(second.step_return, (1000.0 + pnl + 5.0 - 1010.0) / 1010.0);
    EXPECT_EQ(env.engine().position.side, Side::Short);

    // Holding the short trades nothing; 120 ends the episode, the short valued at 105.
    StepOutcome third = *env.step(Side::Short);
    EXPECT_EQ(env.engine().trades.size(), 1u);
    // The same short valued at 120 loses 10.
    EXPECT_DOUBLE_EQ(third.portfolio_value, 1000.0 + pnl - 10.0);
    EXPECT_TRUE(third.done);
    ASSERT_TRUE(third.result.has_value());
    // The count includes the still-open short, closed for the result at the last bar (105, time
    // 1180).
    EXPECT_EQ(third.result->total_trades, 2u);
    EXPECT_EQ(third.result->trades.back().exit_price, 105.0);
    EXPECT_EQ(third.result->trades.back().exit_time, 1180);
    EXPECT_EQ(third.result->final_capital, third.portfolio_value);
    // 7 = the starting point + 2 points × 3 steps.
    EXPECT_EQ(third.result->equity_curve.size(), 7u);  // two points a step
    EXPECT_TRUE(env.engine().position.is_open());  // valuing the position does not close it

    // At the end a step changes nothing.
    EXPECT_TRUE(env.at_end());
    EXPECT_FALSE(env.step(Side::Long).has_value());
    EXPECT_EQ(env.engine().equity_curve.size(), 7u);
    // The step counter rests on the last bar index and is not advanced by the refused step.
    EXPECT_EQ(env.current_step(), 4u);
    // Only the three steps that ran added a return.
    EXPECT_EQ(env.step_returns().count(), 3u);
}

// The hold limit is one bar. After the first step, bars_held is 0 and entry is at bar 1 (1060).
// The second step exits with MaxBarsReached, counted in exit_stats unlike signal closes, and
// reopens at bar 2 (1120).
TEST(RLEnvironment, ExitCheckCountsAndTheSameStepMayReopen) {
    RLEnvironment env = environment(1, flat_bars(6), {}, ExitController(ExitRules::hold_bars_only(1)));
    env.reset();
    env.step(Side::Long);
    EXPECT_EQ(env.engine().exit_controller->bars_held, 0u);
    EXPECT_EQ(env.engine().exit_controller->entry_time, 1060);

    env.step(Side::Long);  // held one bar: exits, then opens again on the same bar
    ASSERT_EQ(env.engine().trades.size(), 1u);
    EXPECT_EQ(env.engine().trades[0].exit_reason, ExitReason::MaxBarsReached);
    EXPECT_EQ(env.engine().exit_stats.total_exits, 1u);
    EXPECT_EQ(env.engine().exit_stats.max_bars_exits, 1u);
    EXPECT_TRUE(env.engine().position.is_open());
    EXPECT_EQ(env.engine().exit_controller->entry_time, 1120);
}

TEST(RLEnvironment, BlownAccountReturnsZeroAndStatisticsSpanEpisodes) {
    EnvironmentSettings settings;
    settings.initial_capital = 10.0;
    RLEnvironment env = environment(1, closes({100, 100, 50, 60, 70}), settings);
    env.reset();
    // One unit long from 100 valued at 50 takes capital from 10 to −40, so the return is (−40 −
    // 10) / 10 = −5.
    EXPECT_DOUBLE_EQ(env.step(Side::Long)->step_return, -5.0);  // 10 -> -40
    const StepOutcome blown = *env.step(Side::Long);
    // Once the prior value is not positive, the return is 0 rather than (−30 + 40) / −40 = −0.25.
    EXPECT_EQ(blown.step_return, 0.0);
    EXPECT_EQ(blown.portfolio_value, -30.0);

    env.reset();
    EXPECT_EQ(env.step_returns().count(), 2u);  // reset keeps the history
    env.step(Side::Flat);
    EXPECT_EQ(env.step_returns().count(), 3u);
    // 0.01 maps to 1.0, and calling calculate_reward directly does not add to the statistics.
    EXPECT_EQ(env.calculate_reward(0.01), 1.0);
    EXPECT_EQ(env.step_returns().count(), 3u);
}

TEST(RLEnvironment, DoneOnTheFirstStepWithOneBarToGo) {
    // With window 20 over 22 bars, the first step acts at bar 20 and is valued at bar 21, the
    // last, so it ends the episode.
    RLEnvironment env = environment(20, flat_bars(22));
    env.reset();
    const StepOutcome outcome = *env.step(Side::Flat);
    EXPECT_TRUE(outcome.done);
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->total_trades, 0u);
    EXPECT_FALSE(env.step(Side::Long).has_value());
}

TEST(RLEnvironment, GraphObservation) {
    // With window 3 and one step taken, the window covers bars 1 to 3 (closes 11, 12, 13).
    RLEnvironment env = environment(3, closes({10, 11, 12, 13, 14}));
    env.reset();
    env.step(Side::Short);
    const GraphObservation graph = env.graph_observation();
    // Three bar nodes of type 0 are chained in time, and one account node of type 1 is linked from
    // every bar node.
    EXPECT_EQ(graph.node_types, (std::vector<int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(graph.edge_index, (std::vector<std::array<int64_t, 2>>{{0, 1}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}));
    ASSERT_EQ(graph.x.size(), 4u);
    EXPECT_DOUBLE_EQ(graph.x[2][3], 0.0);  // the last window bar's close over itself
    // Node 0 is bar 1, close 11, taken over the window's last close 13 minus 1.
    EXPECT_DOUBLE_EQ(graph.x[0][3], 11.0 / 13.0 - 1.0);
    EXPECT_EQ(graph.x[3], (std::array<double, 5>{env.engine().capital / 100000.0, 1.0, -1.0, 1.0, 0.0}));
}

TEST(RLEnvironment, BacktestResultValuesAnOpenPositionAtTheCurrentBar) {
    RLEnvironment env = environment(1, closes({100, 100, 104, 108}));
    // Before reset nothing has traded.
    EXPECT_EQ(env.backtest_result().total_trades, 0u);
    env.reset();
    env.step(Side::Long);
    const BacktestResult result = env.backtest_result();
    ASSERT_EQ(result.total_trades, 1u);
    // The open long is closed only inside the result, at bar 2 (104, time 1120); the engine's own
    // trade list stays empty.
    EXPECT_EQ(result.trades[0].exit_price, 104.0);
    EXPECT_EQ(result.trades[0].exit_time, 1120);
    EXPECT_TRUE(env.engine().trades.empty());

    env.load_data(closes({100, 101}));  // shorter than the current step: the last bar values it
    // The current step is 2 but only bars 0 and 1 remain, so bar 1's close of 101 values the
    // position.
    EXPECT_EQ(env.backtest_result().trades[0].exit_price, 101.0);
}

TEST(RLEnvironment, Refusals) {
    EnvironmentSettings zero;
    zero.window_size = 0;
    expect_refusal([&] { RLEnvironment(zero, std::nullopt); }, "window_size must be greater than 0");
    EnvironmentSettings huge;
    huge.window_size = uint64_t{1} << 62;
    // 2^62 is refused at construction, as is 0.
    expect_refusal([&] { RLEnvironment(huge, std::nullopt); }, "window_size is too large");

    RLEnvironment env = environment(20, flat_bars(20));
    expect_refusal([&] { env.step(Side::Long); }, "reset() must be called before step()");
    expect_refusal([&] { env.require_observable("get_observation()"); },
                   "reset() must be called before get_observation()");
    expect_refusal([&] { env.graph_observation(); }, "reset() must be called before get_graph_observation()");
    // 20 bars with window 20 leave no bar to step into, so reset refuses.
    expect_refusal([&] { env.reset(); }, "Data length must be greater than window size");
    // The failed reset still started the episode: at its end, a step changes nothing.
    EXPECT_EQ(env.current_step(), 20u);
    EXPECT_FALSE(env.step(Side::Long).has_value());
    // The curve holds only the starting capital.
    EXPECT_EQ(env.engine().equity_curve.size(), 1u);

    env.load_data(flat_bars(30));
    env.reset();
    env.step(Side::Long);
    env.load_data(flat_bars(5));  // mid-episode, shorter than the current step
    expect_refusal([&] { env.require_observable("get_observation()"); },
                   "Current step 21 lies beyond the 5 loaded bars; call reset()");
    expect_refusal([&] { env.graph_observation(); }, "Current step 21 lies beyond the 5 loaded bars; call reset()");
    // The out-of-range step returns no outcome rather than failing.
    EXPECT_FALSE(env.step(Side::Short).has_value());
}
