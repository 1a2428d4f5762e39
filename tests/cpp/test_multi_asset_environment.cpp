// The several-instrument RL environment: observation, actions per symbol, portfolio return, the
// end of an episode and refusals.
#include "rl/multi_asset_environment.hpp"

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

// Each close becomes a bar one minute after the previous one, starting at 1000, with open and
// close equal to it, high one above, low one below and 5.0 as the last field; the observation test
// reads that 5.0 back as log(6.0).
std::vector<Bar> closes(std::vector<double> values) {
    std::vector<Bar> bars;
    for (const double c : values) {
        bars.push_back(Bar{1000 + 60 * static_cast<int64_t>(bars.size()), c, c + 1.0, c - 1.0, c, 5.0});
    }
    return bars;
}

std::vector<Bar> flat_bars(size_t count, double close = 100.0) { return closes(std::vector<double>(count, close)); }

// The settings arrive by value and their window_size is always overwritten, so a window set by the
// caller in `settings` is ignored.
MultiAssetRLEnvironment environment(std::vector<std::string> symbols, uint64_t window,
                                    EnvironmentSettings settings = {}) {
    settings.window_size = window;
    return MultiAssetRLEnvironment(std::move(symbols), settings);
}

// Collects the values in the order the environment emits them through its callback, so indices in
// the tests are positions in that stream.
std::vector<double> observation(const MultiAssetRLEnvironment& env) {
    std::vector<double> values;
    env.observe([&](double v) { values.push_back(v); });
    return values;
}

void expect_refusal(const std::function<void()>& call, const std::string& text) {
    testing_support::expect_error(call, ErrorKind::Value, text);
}

}  // namespace

// 202 values are 2 symbols × a window of 20 × 5 features, plus two trailing constants; A's block
// fills 0..99 and B's starts at 100.
TEST(MultiAssetRLEnvironment, ObservationPerSymbolThenTwoConstants) {
    EnvironmentSettings settings;
    settings.initial_capital = 250000.0;
    MultiAssetRLEnvironment env = environment({"A", "B"}, 20, settings);
    env.load_data("A", flat_bars(30, 100.0));
    env.load_data("B", closes(std::vector<double>(30, 50.0)));
    env.reset();
    const std::vector<double> values = observation(env);
    ASSERT_EQ(values.size(), 202u);
    ASSERT_EQ(env.observation_size(), 202u);
    EXPECT_EQ(values[0], -0.0);  // open over the reference close of A, less 1
    EXPECT_EQ(values[1], 101.0 / 100.0 - 1.0);  // high over the reference close
    EXPECT_EQ(values[100 + 1], 51.0 / 50.0 - 1.0);  // B's block follows A's
    EXPECT_DOUBLE_EQ(values[4], std::log(6.0));
    // With a capital of 250000 this slot is 2.5, the same as 250000 / 100000; the environment with
    // no symbols, on default settings, shows 1.0 here.
    EXPECT_EQ(values[200], 2.5);
    EXPECT_EQ(values[201], 0.0);
}

TEST(MultiAssetRLEnvironment, ActionsPerSymbolAndThePortfolioReturn) {
    EnvironmentSettings settings;
    settings.initial_capital = 1000.0;
    MultiAssetRLEnvironment env = environment({"A", "B"}, 1, settings);
    env.load_data("A", closes({100, 100, 110, 120, 130}));
    env.load_data("B", closes({50, 50, 45, 40, 35}));
    env.reset();

    // With one unit each, A's move from 100 to 110 gains 10 and B's short from 50 to 45 gains 5,
    // so the return is 15 / 1000 = 0.015 and the reward is that return × 100.
    const double opening[] = {0.5, -0.5};
    const MultiStepOutcome first = *env.step(opening);
    EXPECT_EQ(env.engine("A")->position.side, Side::Long);
    EXPECT_EQ(env.engine("B")->position.side, Side::Short);
    EXPECT_EQ(first.portfolio_value, 1000.0 + 10.0 + 5.0);
    EXPECT_DOUBLE_EQ(first.step_return, 0.015);
    EXPECT_DOUBLE_EQ(first.reward, 1.5);

    // Closing B's short by this flat action records one trade with a Signal exit, yet exit_stats
    // stays at 0.
    const double keep_long[] = {0.5, 0.33};  // 0.33 is flat
    env.step(keep_long);
    EXPECT_TRUE(env.engine("A")->trades.empty());
    ASSERT_EQ(env.engine("B")->trades.size(), 1u);
    EXPECT_EQ(env.engine("B")->trades[0].exit_reason, ExitReason::Signal);
    EXPECT_EQ(env.engine("B")->exit_stats.total_exits, 0u);
    // One initial mark plus two marks for each of the two steps gives 5.
    EXPECT_EQ(env.engine("A")->equity_curve.size(), 5u);  // two marks a step
}

// A has 22 bars and reset puts the step at the window of 20, so one step reaches A's last bar; B's
// extra bars do not extend the episode.
TEST(MultiAssetRLEnvironment, FlatAccountEarnsNothingAndTheEpisodeEnds) {
    MultiAssetRLEnvironment env = environment({"A", "B"}, 20);
    env.load_data("A", flat_bars(22));
    env.load_data("B", flat_bars(25));
    env.reset();
    const double flat[] = {0.0, 0.0};
    const MultiStepOutcome outcome = *env.step(flat);
    EXPECT_EQ(outcome.reward, 0.0);
    EXPECT_EQ(outcome.portfolio_value, 100000.0);
    EXPECT_TRUE(outcome.done);  // the first symbol's length decides

    // After done: no change, actions not even counted.
    const double wrong_count[] = {0.9};
    EXPECT_FALSE(env.step(wrong_count).has_value());
    EXPECT_EQ(env.current_step(), 21u);
    EXPECT_EQ(env.engine("A")->equity_curve.size(), 3u);
}

// A capital of 10 holding one unit from 100 to 50 loses 50, a return of -5.0; the next step gains
// 10 from a value of -40, and that return is reported as 0 instead of 10 / -40.
TEST(MultiAssetRLEnvironment, BlownAccountGivesZeroReturnNotAHugeOne) {
    EnvironmentSettings settings;
    settings.initial_capital = 10.0;
    MultiAssetRLEnvironment env = environment({"A"}, 1, settings);
    env.load_data("A", closes({100, 100, 50, 60, 70}));
    env.reset();
    const double go_long[] = {1.0};
    EXPECT_DOUBLE_EQ(env.step(go_long)->step_return, -5.0);
    const MultiStepOutcome blown = *env.step(go_long);
    EXPECT_EQ(blown.step_return, 0.0);
    EXPECT_EQ(blown.reward, 0.0);
    EXPECT_EQ(blown.portfolio_value, -30.0);
}

// Both listings drive one engine, so each adds A's gain of 10 to the portfolio value and the
// engine is marked four times in one step.
TEST(MultiAssetRLEnvironment, RepeatedSymbolSharesAnEngineAndCountsTwice) {
    EnvironmentSettings settings;
    settings.initial_capital = 1000.0;
    MultiAssetRLEnvironment env = environment({"A", "A"}, 1, settings);
    env.load_data("A", closes({100, 100, 110, 120}));
    env.reset();
    const double both_long[] = {1.0, 1.0};
    const MultiStepOutcome outcome = *env.step(both_long);
    EXPECT_EQ(outcome.portfolio_value, 1000.0 + 2 * 10.0);
    EXPECT_EQ(env.engine("A")->equity_curve.size(), 5u);  // marked once per listing, twice a pass
    // The graph counts the engine once.
    EXPECT_DOUBLE_EQ(env.graph_observation().x.back()[0], 1010.0 / 1000.0);
}

// With 10,000 symbols the constructor must call the interrupt's callback while walking them, so
// the callback's exception escapes from construction.
TEST(MultiAssetRLEnvironment, ConstructionPollsAlongTheSymbols) {
    struct Stop {};
    Interrupt stop([](void*) { throw Stop{}; }, nullptr, 100'000);
    std::vector<std::string> symbols;
    for (int i = 0; i < 10'000; ++i) symbols.push_back("S" + std::to_string(i));
    EnvironmentSettings settings;
    settings.window_size = 1;
    EXPECT_THROW(MultiAssetRLEnvironment(symbols, settings, stop), Stop);
}

// A risk_free_rate of 0.5 would change the reward if it were subtracted; the check against mean /
// sd over the raw returns shows it is not.
TEST(MultiAssetRLEnvironment, SharpeRewardHasNoRiskFreeTermAndResetClearsTheHistory) {
    EnvironmentSettings settings;
    settings.reward_type = RewardType::SharpeRatio;
    settings.risk_free_rate = 0.5;
    settings.initial_capital = 1000.0;
    MultiAssetRLEnvironment env = environment({"A"}, 1, settings);
    env.load_data("A", closes({100, 100, 110, 99, 120}));
    env.reset();
    const double go_long[] = {1.0};
    EXPECT_EQ(env.step(go_long)->reward, 0.0);  // one return: no deviation yet
    // The first step takes 100 to 110 with one unit on 1000, a return of 0.01.
    const double r1 = 0.01;
    const MultiStepOutcome second = *env.step(go_long);
    const double mean = (r1 + second.step_return) / 2.0;
    // |a - b| / √2 is the sample standard deviation of two values, so the Sharpe reward divides by
    // n - 1.
    const double sd = std::fabs(second.step_return - r1) / std::sqrt(2.0);
    EXPECT_NEAR(second.reward, mean / sd, 1e-12 * std::fabs(mean / sd));
    EXPECT_EQ(env.return_history().count(), 2u);
    env.reset();
    EXPECT_EQ(env.return_history().count(), 0u);
}

TEST(MultiAssetRLEnvironment, GraphObservation) {
    MultiAssetRLEnvironment env = environment({"A", "B"}, 2);
    env.load_data("A", flat_bars(5));
    env.load_data("B", flat_bars(5));
    env.reset();
    const GraphObservation graph = env.graph_observation();
    // Two symbols with a window of 2 give four bar nodes of type 0 and one node of type 1; edges
    // join consecutive bars of one symbol and every bar to node 4.
    EXPECT_EQ(graph.node_types, (std::vector<int64_t>{0, 0, 0, 0, 1}));
    EXPECT_EQ(graph.edge_index,
              (std::vector<std::array<int64_t, 2>>{{0, 1}, {2, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4}}));
    EXPECT_EQ(graph.x.back(), (std::array<double, 5>{1.0, 0.0, 0.0, 0.0, 0.0}));
}

TEST(MultiAssetRLEnvironment, Refusals) {
    expect_refusal([] { environment({"A"}, 0); }, "window_size must be greater than 0");
    // 4 × 2^61 overflows 64 bits, while 2^63 is refused even with no symbols, so the window is
    // checked alone as well as against the symbol count.
    expect_refusal([] { environment({"A", "B", "C", "D"}, uint64_t{1} << 61); }, "window_size is too large");
    expect_refusal([] { environment({}, uint64_t{1} << 63); }, "window_size is too large");

    MultiAssetRLEnvironment env = environment({"A", "B"}, 20);
    const double two[] = {0.0, 0.0};
    expect_refusal([&] { env.step(two); }, "reset() must succeed before step()");
    expect_refusal([&] { env.require_observable("get_observation()"); },
                   "reset() must succeed before get_observation()");
    env.load_data("A", flat_bars(30));
    expect_refusal([&] { env.reset(); }, "Missing data for symbol: B");
    // A failed reset leaves the environment as unusable as one never reset.
    expect_refusal([&] { env.step(two); }, "reset() must succeed before step()");
    env.load_data("B", flat_bars(20));
    // 20 bars with a window of 20 are refused here, while 22 and 25 bars pass elsewhere.
    expect_refusal([&] { env.reset(); }, "Data for B is too short");

    env.load_data("B", flat_bars(25));
    env.reset();
    const double one[] = {0.5};
    expect_refusal([&] { env.step(one); }, "Number of actions must match number of symbols");
    // This refusal comes after reset succeeded: B's 25 bars are fewer than A's 30, and the refused
    // steps leave the step at 20 and A's curve at its single initial mark.
    expect_refusal([&] { env.step(two); }, "Data for B is shorter than data for A");
    EXPECT_EQ(env.current_step(), 20u);
    EXPECT_EQ(env.engine("A")->equity_curve.size(), 1u);

    // Reloading after reset is allowed, but the graph then checks B's 10 bars against the current
    // step of 20.
    env.load_data("B", flat_bars(10));
    expect_refusal([&] { env.graph_observation(); }, "Data for B is too short for the current step 20");

    // With no symbols reset succeeds and the observation holds only the two constants, but step
    // refuses.
    MultiAssetRLEnvironment none = environment({}, 3);
    none.reset();
    EXPECT_EQ(observation(none), (std::vector<double>{1.0, 0.0}));
    expect_refusal([&] { none.step({}); }, "step() needs at least one symbol");
}
