// The several-instrument RL environment: one engine and one bar series per symbol, one continuous
// action per symbol and step, and one portfolio value for the reward.
#pragma once

#include "rl/rewards.hpp"
#include "rl/rl_environment.hpp"
#include "rl/window_features.hpp"

#include "base/interrupt.hpp"
#include "core/base_engine.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zentho::rl {

struct MultiStepOutcome {
    double reward = 0.0;  // multiplier applied
    double step_return = 0.0;
    double portfolio_value = 0.0;
    bool done = false;
};

// Errors are Value errors, raised before anything changes unless a comment says otherwise. A
// symbol listed twice shares one engine and is counted twice in the portfolio value of a step.
// The return statistics start over at every reset.
class MultiAssetRLEnvironment {
public:
    // Refuses a window size of 0, or one whose observation length does not fit in 64 bits.
    // `interrupt` is polled along the symbols.
    MultiAssetRLEnvironment(std::vector<std::string> symbols, const EnvironmentSettings& settings,
                            Interrupt& interrupt = Interrupt::none());

    // Stores the bars of `symbol` (listed or not), replacing earlier ones.
    void load_data(const std::string& symbol, std::vector<Bar> bars);

    // Starts an episode at bar window_size: engines reset and statistics cleared, then each symbol
    // checked in order ("Missing data for symbol: X", "Data for X is too short"). The episode
    // runs only once every symbol passed.
    void reset();

    // Refuses before a successful reset and without symbols; `method` names the call.
    void require_steppable(const char* method) const;
    // No bar of the first symbol left to step to. Requires require_steppable.
    bool at_end() const noexcept { return current_step_ + 1 >= slots_.front().series->size(); }

    // One step with one action per symbol; nothing (and no change) at the end. Refuses a count
    // of actions other than the count of symbols, and a series shorter than the first symbol's.
    std::optional<MultiStepOutcome> step(std::span<const double> actions);

    // The reward for `current_return` against the current statistics, without the multiplier.
    double calculate_reward(double current_return) const noexcept;

    // Refuses before a successful reset, and when a series is too short for the current step.
    void require_observable(const char* method) const;
    // 5 x window_size x symbols + 2.
    size_t observation_size() const noexcept { return observation_size_; }
    // Calls put(value) for each observation value in order, except put_log_volume(symbol position,
    // bar index, value) for the log volumes of the windows (see put_window) and put_flag(value) for
    // the constant 0 at the end. require_observable must hold.
    template <class Put, class PutLogVolume, class PutFlag>
    void observe(Put&& put, PutLogVolume&& put_log_volume, PutFlag&& put_flag) const;
    template <class Put>
    void observe(Put&& put) const {
        observe(put, [&](size_t, size_t, double value) { put(value); }, put);
    }
    size_t symbol_count() const noexcept { return symbols_.size(); }
    size_t window_size() const noexcept { return window_size_; }
    GraphObservation graph_observation() const;

    // The engine of `symbol`; nullptr when it is not listed.
    const BaseTradingEngine* engine(const std::string& symbol) const noexcept;
    size_t current_step() const noexcept { return current_step_; }
    const ReturnStats& return_history() const noexcept { return history_; }

private:
    struct Slot {
        size_t engine;  // index into engines_
        const BarSeries* series = nullptr;  // into data_, set by a successful reset
    };

    // initial_capital plus each listed symbol's gain.
    double value_over_symbols() const noexcept;
    // initial_capital plus each engine's gain, a repeated symbol counted once.
    double value_over_engines() const noexcept;
    void mark_all(size_t bar_index);

    std::vector<std::string> symbols_;
    ReturnStats history_;
    std::vector<BaseTradingEngine> engines_;  // one per distinct symbol, in order of first listing
    std::vector<std::string> engine_symbols_;
    std::unordered_map<std::string, BarSeries> data_;  // nodes stay put, so slots may point into it
    std::vector<Slot> slots_;  // one per listed symbol
    size_t current_step_ = 0;
    size_t window_size_;
    size_t observation_size_;
    double reward_multiplier_;
    [[maybe_unused]] double risk_free_rate_;  // kept, read by no reward
    double initial_capital_;
    RewardType reward_type_;
    bool started_ = false;
};

template <class Put, class PutLogVolume, class PutFlag>
void MultiAssetRLEnvironment::observe(Put&& put, PutLogVolume&& put_log_volume, PutFlag&& put_flag) const {
    for (size_t k = 0; k < slots_.size(); ++k) {
        put_window(*slots_[k].series, current_step_, window_size_, put,
                   [&](size_t bar, double value) { put_log_volume(k, bar, value); });
    }
    put(initial_capital_ / capital_scale);
    put_flag(0.0);
}

}  // namespace zentho::rl
