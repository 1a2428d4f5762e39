// The single-instrument RL environment: an agent moves one engine a bar per step by naming the
// position it wants, and sees a window of bars and its account in return.
#pragma once

#include "rl/rewards.hpp"
#include "rl/window_features.hpp"

#include "core/base_engine.hpp"
#include "core/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentho::rl {

// The position an action asks for. Discrete: 1 long, 2 short, any other value flat. Continuous:
// above 0.33 long, below -0.33 short, anything else (NaN included) flat.
Side discrete_target(int32_t action) noexcept;
Side continuous_target(double action) noexcept;

// Settings shared by both environments.
struct EnvironmentSettings {
    double initial_capital = 100000.0;
    double commission = 0.0;
    double slippage = 0.0;
    uint64_t window_size = 20;
    RewardType reward_type = RewardType::PortfolioReturn;
    double reward_multiplier = 1.0;
    double risk_free_rate = 0.0;  // annual
};

// What one step did. `result` is the episode's result, present when the step ends the episode.
struct StepOutcome {
    double reward = 0.0;  // multiplier applied
    double step_return = 0.0;
    double portfolio_value = 0.0;
    double position_size = 0.0;
    bool done = false;
    std::optional<BacktestResult> result;
};

// Errors are Value errors; a call that fails changes nothing unless its comment says otherwise.
// The step returns' statistics run over every step of every episode: reset does not clear them.
class RLEnvironment {
public:
    // Refuses a window size of 0, or one whose observation length does not fit in 64 bits.
    RLEnvironment(const EnvironmentSettings& settings, std::optional<ExitController> exit_controller);

    // Replaces the bars; the episode's position, step and engine stay as they are.
    void load_data(std::vector<Bar> bars);

    // Starts an episode at bar window_size. With no more bars than the window it resets all the
    // same and then refuses: "Data length must be greater than window size".
    void reset();

    // Refuses before the first reset; `method` names the call in the message ("step()").
    void require_started(const char* method) const;
    // No bar left to step to: step() would change nothing. Meaningful once started.
    bool at_end() const noexcept { return current_step_ + 1 >= series_.size(); }

    // One step towards `target`; nothing (and no change) at the end. Refuses before the first reset.
    std::optional<StepOutcome> step(Side target);

    // The reward for `current_return` against the current statistics, without the multiplier.
    double calculate_reward(double current_return) const noexcept;

    // Refuses before the first reset, and when the bars were replaced by a series too short for
    // the current step; `method` names the call in the message ("get_observation()").
    void require_observable(const char* method) const;
    // 5 x window_size + 3.
    size_t observation_size() const noexcept { return observation_size_; }
    // Calls put(value) for each observation value in order, except put_log_volume(0, bar index,
    // value) for the log volumes of the window (see put_window) and put_flag(value) for the two
    // position values, which are -1, 0 or 1 (a caller may keep one object for each).
    // require_observable must hold.
    template <class Put, class PutLogVolume, class PutFlag>
    void observe(Put&& put, PutLogVolume&& put_log_volume, PutFlag&& put_flag) const;
    template <class Put>
    void observe(Put&& put) const {
        observe(put, [&](size_t, size_t, double value) { put(value); }, put);
    }
    // The window's bar nodes, chained, each linked to the portfolio node.
    GraphObservation graph_observation() const;

    // The episode so far, with an open position valued at the current bar (the last one at most).
    BacktestResult backtest_result() const;

    const BaseTradingEngine& engine() const noexcept { return engine_; }
    size_t current_step() const noexcept { return current_step_; }
    size_t window_size() const noexcept { return window_size_; }
    const ReturnStats& step_returns() const noexcept { return step_returns_; }

private:
    BaseTradingEngine engine_;
    BarSeries series_;
    ReturnStats step_returns_;
    size_t current_step_ = 0;
    size_t window_size_;
    size_t observation_size_;
    double reward_multiplier_;
    double risk_free_rate_;
    RewardType reward_type_;
    bool started_ = false;
};

template <class Put, class PutLogVolume, class PutFlag>
void RLEnvironment::observe(Put&& put, PutLogVolume&& put_log_volume, PutFlag&& put_flag) const {
    put_window(series_, current_step_, window_size_, put,
               [&](size_t bar, double value) { put_log_volume(size_t{0}, bar, value); });
    const Position& position = engine_.position;
    put(engine_.capital / capital_scale);
    put_flag(static_cast<double>(position.direction) * position.size);  // the size is 1 when open
    put_flag(position.is_open() ? 1.0 : 0.0);
}

// A Value error with `text`, for the environments' refusals.
[[noreturn]] void refuse(const std::string& text);

}  // namespace zentho::rl
