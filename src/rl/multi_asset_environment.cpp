// The several-instrument RL environment: one engine and one bar series per symbol, one continuous
// action per symbol and step, and one portfolio value for the reward.
#include "rl/multi_asset_environment.hpp"

#include "core/bar_step.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace zentho::rl {

namespace {

// The two values that follow the windows in the flat observation: the scaled initial capital and
// the constant 0 flag, as the header's observe puts them.
constexpr size_t constant_features = 2;

size_t checked_observation_size(uint64_t window_size, size_t symbols) {
    if (window_size == 0) refuse("window_size must be greater than 0");
    constexpr uint64_t largest =
        (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - constant_features) / features_per_bar;
    // The bound is divided by the symbol count so that the product with features_per_bar and the
    // symbol count cannot pass int64 max. An empty list divides by 1 and gives a size of 2. For
    // example, 20 bars and 3 symbols give 5·20·3 + 2 = 302.
    if (window_size > largest / std::max<size_t>(symbols, 1)) refuse("window_size is too large");
    return features_per_bar * window_size * symbols + constant_features;
}

}  // namespace

MultiAssetRLEnvironment::MultiAssetRLEnvironment(std::vector<std::string> symbols,
                                                 const EnvironmentSettings& settings, Interrupt& interrupt)
    : symbols_(std::move(symbols)),
      window_size_(settings.window_size),
      observation_size_(checked_observation_size(settings.window_size, symbols_.size())),
      reward_multiplier_(settings.reward_multiplier),
      risk_free_rate_(settings.risk_free_rate),
      initial_capital_(settings.initial_capital),
      reward_type_(settings.reward_type) {
    // A repeated symbol shares the engine of its first listing, found by hash: a scan of the engines
    // so far made a list of 100,000 symbols take seconds.
    std::unordered_map<std::string_view, size_t> engine_of;
    engine_of.reserve(symbols_.size());
    slots_.reserve(symbols_.size());
    for (const std::string& symbol : symbols_) {
        interrupt.tick(256);  // an engine made, a microsecond or two
        // try_emplace keeps the first index for a name. For A, B, A this gives engines 0 and 1,
        // and slots point to engines 0, 1 and 0.
        const auto [known, added] = engine_of.try_emplace(symbol, engines_.size());
        slots_.push_back({known->second});
        if (!added) continue;
        engine_symbols_.push_back(symbol);
        // Every engine starts with the full initial capital, so portfolio values add gains rather
        // than capitals.
        engines_.emplace_back(settings.initial_capital, settings.commission, settings.slippage, 1.0, false);
    }
}

void MultiAssetRLEnvironment::load_data(const std::string& symbol, std::vector<Bar> bars) {
    data_[symbol] = BarSeries(std::move(bars));
}

void MultiAssetRLEnvironment::reset() {
    // started_ is cleared first, so a reset that refuses leaves step and observe refusing. The
    // engines are already reset and the history cleared by then.
    started_ = false;
    for (BaseTradingEngine& engine : engines_) engine.reset();
    // The first window is bars [0, window_size). Actions act on bar window_size.
    current_step_ = window_size_;
    history_.clear();
    for (size_t i = 0; i < symbols_.size(); ++i) {
        const std::string& symbol = symbols_[i];
        const auto found = data_.find(symbol);
        if (found == data_.end()) refuse("Missing data for symbol: " + symbol);
        // At least window_size + 1 bars are needed so that the bar at current_step_ exists.
        if (window_size_ >= found->second.size()) refuse("Data for " + symbol + " is too short");
        slots_[i].series = &found->second;
    }
    started_ = true;
}

void MultiAssetRLEnvironment::require_steppable(const char* method) const {
    if (!started_) refuse(std::string("reset() must succeed before ") + method);
    if (symbols_.empty()) refuse(std::string(method) + " needs at least one symbol");
}

std::optional<MultiStepOutcome> MultiAssetRLEnvironment::step(std::span<const double> actions) {
    require_steppable("step()");
    if (at_end()) return std::nullopt;
    if (actions.size() != symbols_.size()) refuse("Number of actions must match number of symbols");
    // The first symbol's length decides at_end and done. Every other series must be at least as
    // long so that bars s and s + 1 exist in each.
    const size_t first_length = slots_.front().series->size();
    for (size_t i = 1; i < slots_.size(); ++i) {
        if (slots_[i].series->size() < first_length) {
            refuse("Data for " + symbols_[i] + " is shorter than data for " + symbols_.front());
        }
    }

    const size_t s = current_step_;
    // Positions are valued at bar s before trading, so value_before includes the last step's move.
    mark_all(s);
    const double value_before = value_over_symbols();

    for (size_t i = 0; i < slots_.size(); ++i) {
        BaseTradingEngine& engine = engines_[slots_[i].engine];
        const Bar& bar = slots_[i].series->bars[s];
        const Side target = continuous_target(actions[i]);
        const Side side = engine.position.side;
        // An unchanged target keeps the position, with no trade and no cost.
        if (side == target) continue;
        if (side != Side::Flat) {
            // A reversal, long to short or the reverse, closes at bar s's close and then opens on
            // the same bar.
            bar_step::close_for_signal(engine, bar.timestamp, bar.close, SignalCloseCounting::Uncounted);
        }
        if (target != Side::Flat) {
            bar_step::open(engine, EnhancedSignal::simple_signal(static_cast<int32_t>(target)), bar);
        }
    }

    current_step_ = s + 1;
    // Bar s + 1 exists because at_end was false. The return therefore covers the trade and the
    // move to the next close.
    mark_all(s + 1);
    const double value_after = value_over_symbols();

    // A blown account (value 0 or below) has no meaningful return; dividing by a tiny floor
    // instead would hand the agent returns of the order of 10^15.
    const double r = value_before > 0.0 ? (value_after - value_before) / value_before : 0.0;
    // The return is added before the reward, so SharpeRatio already sees it.
    history_.add(r);

    MultiStepOutcome outcome;
    outcome.reward = multi_asset_reward(reward_type_, r, history_) * reward_multiplier_;
    outcome.step_return = r;
    outcome.portfolio_value = value_after;
    // The episode is done when s + 1 is the first series' last bar. With 25 bars, s = 23 gives
    // done, and the next step returns nullopt.
    outcome.done = s + 2 >= first_length;
    return outcome;
}

double MultiAssetRLEnvironment::calculate_reward(double current_return) const noexcept {
    // This reads the statistics as they stand, which include the last step's return.
    return multi_asset_reward(reward_type_, current_return, history_);
}

void MultiAssetRLEnvironment::require_observable(const char* method) const {
    if (!started_) refuse(std::string("reset() must succeed before ") + method);
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].series->size() < current_step_) {
            refuse("Data for " + symbols_[i] + " is too short for the current step " + std::to_string(current_step_));
        }
    }
}

GraphObservation MultiAssetRLEnvironment::graph_observation() const {
    require_observable("get_graph_observation()");
    const size_t w = window_size_;
    // Symbol k's bars are nodes k·w to k·w + w − 1, and the portfolio node is bar_nodes. With w =
    // 3 and 2 symbols, the chains are 0-1, 1-2, 3-4 and 4-5, and nodes 0 to 5 each link to node 6.
    const size_t bar_nodes = w * slots_.size();
    GraphObservation graph;
    graph.x.reserve(bar_nodes + 1);
    graph.node_types.reserve(bar_nodes + 1);
    graph.edge_index.reserve(2 * bar_nodes);
    for (size_t k = 0; k < slots_.size(); ++k) {
        add_window_nodes(graph, *slots_[k].series, current_step_, w);
        for (size_t j = 1; j < w; ++j) graph.add_edge(k * w + j - 1, k * w + j);
    }
    // Unlike the reward, this value counts a repeated symbol once, relative to initial capital.
    graph.add_node({value_over_engines() / initial_capital_, 0.0, 0.0, 0.0, 0.0}, NodeType::Portfolio);
    for (size_t j = 0; j < bar_nodes; ++j) graph.add_edge(j, bar_nodes);
    return graph;
}

const BaseTradingEngine* MultiAssetRLEnvironment::engine(const std::string& symbol) const noexcept {
    // engine_symbols_ and engines_ grow together in the constructor, so the found position indexes
    // the engine.
    const auto known = std::find(engine_symbols_.begin(), engine_symbols_.end(), symbol);
    return known == engine_symbols_.end() ? nullptr : &engines_[static_cast<size_t>(known - engine_symbols_.begin())];
}

double MultiAssetRLEnvironment::value_over_symbols() const noexcept {
    double gain = 0.0;
    for (const Slot& slot : slots_) {
        const BaseTradingEngine& engine = engines_[slot.engine];
        // A symbol listed twice adds its engine's gain twice.
        gain += engine.capital - engine.initial_capital;
    }
    return initial_capital_ + gain;
}

double MultiAssetRLEnvironment::value_over_engines() const noexcept {
    double gain = 0.0;
    for (const BaseTradingEngine& engine : engines_) gain += engine.capital - engine.initial_capital;
    return initial_capital_ + gain;
}

void MultiAssetRLEnvironment::mark_all(size_t bar_index) {
    for (const Slot& slot : slots_) {
        const Bar& bar = slot.series->bars[bar_index];
        // A repeated symbol marks its engine again with the same bar, because its slot points to
        // the same series.
        engines_[slot.engine].mark_to_market(bar.timestamp, bar.close);
    }
}

}  // namespace zentho::rl
