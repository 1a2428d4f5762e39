// The single-instrument RL environment: an agent moves one engine a bar per step by naming the
// position it wants, and sees a window of bars and its account in return.
#include "rl/rl_environment.hpp"

#include "base/errors.hpp"
#include "core/bar_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace zentho::rl {

namespace {

// Actions with a magnitude up to this value ask for flat.
constexpr double continuous_threshold = 0.33;
// These are capital and the two position flags that follow the window.
constexpr size_t portfolio_features = 3;

size_t checked_observation_size(uint64_t window_size) {
    if (window_size == 0) refuse("window_size must be greater than 0");
    constexpr uint64_t largest = (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - portfolio_features) /
                                 features_per_bar;
    if (window_size > largest) refuse("window_size is too large");
    // For example, a window of 20 gives 5·20 + 3 = 103.
    return features_per_bar * window_size + portfolio_features;
}

}  // namespace

void refuse(const std::string& text) { throw Error(ErrorKind::Value, text); }

Side discrete_target(int32_t action) noexcept {
    return action == 1 ? Side::Long : action == 2 ? Side::Short : Side::Flat;
}

Side continuous_target(double action) noexcept {
    return action > continuous_threshold ? Side::Long : action < -continuous_threshold ? Side::Short : Side::Flat;
}

// The size check runs in the initializer list, so a refused window throws before the constructor
// body runs.
RLEnvironment::RLEnvironment(const EnvironmentSettings& settings, std::optional<ExitController> exit_controller)
    : engine_(settings.initial_capital, settings.commission, settings.slippage, 1.0, false, std::move(exit_controller)),
      window_size_(settings.window_size),
      observation_size_(checked_observation_size(settings.window_size)),
      reward_multiplier_(settings.reward_multiplier),
      risk_free_rate_(settings.risk_free_rate),
      reward_type_(settings.reward_type) {}

void RLEnvironment::load_data(std::vector<Bar> bars) { series_ = BarSeries(std::move(bars)); }

void RLEnvironment::reset() {
    // The engine, step and started_ change before the length check. After a refusal, at_end holds
    // because window_size + 1 >= size, so step returns nullopt. step_returns_ is never cleared
    // here.
    engine_.reset();
    current_step_ = window_size_;
    started_ = true;
    if (window_size_ >= series_.size()) refuse("Data length must be greater than window size");
}

std::optional<StepOutcome> RLEnvironment::step(Side target) {
    require_started("step()");
    if (at_end()) return std::nullopt;

    const size_t s = current_step_;
    const Bar& bar = series_.bars[s];
    bar_step::count_held_bar(engine_);
    // The held-bar count and any due exit on bar s are applied before the value is taken. The
    // return then measures only the agent's trade and the move to bar s + 1.
    bar_step::exit_if_due(engine_, bar);
    engine_.mark_to_market(bar.timestamp, bar.close);
    const double value_before = engine_.capital;

    const Side side = engine_.position.side;
    if (side != target) {
        if (side != Side::Flat) {
            bar_step::close_for_signal(engine_, bar.timestamp, bar.close, SignalCloseCounting::Uncounted);
        }
        if (target != Side::Flat) {
            bar_step::open(engine_, EnhancedSignal::simple_signal(static_cast<int32_t>(target)), bar);
        }
    }

    current_step_ = s + 1;
    // Bar s + 1 exists because at_end was false.
    const Bar& next = series_.bars[s + 1];
    engine_.mark_to_market(next.timestamp, next.close);
    const double value_after = engine_.capital;

    // A value of 0 or below before the step gives a return of 0.
    const double r = value_before > 0.0 ? (value_after - value_before) / value_before : 0.0;
    step_returns_.add(r);

    StepOutcome outcome;
    outcome.reward = single_asset_reward(reward_type_, r, step_returns_, risk_free_rate_) * reward_multiplier_;
    outcome.step_return = r;
    outcome.portfolio_value = value_after;
    outcome.position_size = engine_.position.size;
    // With 30 bars, s = 28 is the last step. current_step_ becomes 29, and at_end then holds.
    outcome.done = s + 2 >= series_.size();
    // The open position is valued at this step's bar, not at the one stepped to.
    if (outcome.done) outcome.result = engine_.generate_result(true, FinalPoint{bar.timestamp, bar.close});
    return outcome;
}

double RLEnvironment::calculate_reward(double current_return) const noexcept {
    return single_asset_reward(reward_type_, current_return, step_returns_, risk_free_rate_);
}

void RLEnvironment::require_started(const char* method) const {
    if (!started_) refuse(std::string("reset() must be called before ") + method);
}

void RLEnvironment::require_observable(const char* method) const {
    require_started(method);
    // current_step_ equal to the size is allowed, because the window only reads bars up to
    // current_step_ − 1.
    if (current_step_ > series_.size()) {
        refuse("Current step " + std::to_string(current_step_) + " lies beyond the " +
               std::to_string(series_.size()) + " loaded bars; call reset()");
    }
}

GraphObservation RLEnvironment::graph_observation() const {
    require_observable("get_graph_observation()");
    const size_t w = window_size_;
    GraphObservation graph;
    graph.x.reserve(w + 1);
    graph.node_types.reserve(w + 1);
    // The window needs w − 1 chain edges and w portfolio edges, 2w − 1 in all. With w = 3 they are
    // 0-1, 1-2, 0-3, 1-3 and 2-3.
    graph.edge_index.reserve(2 * w - 1);
    add_window_nodes(graph, series_, current_step_, w);
    const Position& position = engine_.position;
    // The portfolio features are scaled capital, position size, direction, an open flag, and 0 as
    // padding to five.
    graph.add_node({engine_.capital / capital_scale, position.size, static_cast<double>(position.direction),
                    position.is_open() ? 1.0 : 0.0, 0.0},
                   NodeType::Portfolio);
    for (size_t j = 1; j < w; ++j) graph.add_edge(j - 1, j);
    for (size_t j = 0; j < w; ++j) graph.add_edge(j, w);
    return graph;
}

BacktestResult RLEnvironment::backtest_result() const {
    if (series_.size() == 0) return engine_.generate_result(true, std::nullopt);
    // Clamping keeps the index valid when load_data has replaced the bars with a series shorter
    // than the current step.
    const Bar& bar = series_.bars[std::min(current_step_, series_.size() - 1)];
    return engine_.generate_result(true, FinalPoint{bar.timestamp, bar.close});
}

}  // namespace zentho::rl
