// The strategy-graph run loop: features, exits, entries, mark-to-market and snapshots, bar by bar.
#include "graph_backtester/engine.hpp"


#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/number_format.hpp"
#include "graph_backtester/csv_loader.hpp"
#include "graph_backtester/strategy.hpp"
#include "json/writer.hpp"

namespace zentho::graph_backtester {

namespace {

// Maps each error kind to the prefix that BacktestError puts before the detail in its display
// text; a value outside the listed kinds falls through to an empty prefix.
std::string_view error_prefix(BacktestErrorKind kind) noexcept {
    switch (kind) {
        case BacktestErrorKind::DataError: return "Data Error: ";
        case BacktestErrorKind::StrategyError: return "Strategy Error: ";
        case BacktestErrorKind::ExecutionError: return "Execution Error: ";
        case BacktestErrorKind::ConfigurationError: return "Configuration Error: ";
        case BacktestErrorKind::IoError: return "IO Error: ";
    }
    return "";
}

// Non-finite values print as NaN, inf and -inf; returns nothing for finite ones.
void log_info(auto&& message) { log::event(log::graph_engine, log::Level::Info, message); }

// Wall-clock seconds since the Unix epoch, floored to whole seconds; this stamps the final metric
// nodes, which belong to no bar.
int64_t unix_seconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(now).count();
}

// "feat_17": the prefix and the counter, formed in place (short ids stay within the string's own buffer).
std::string make_id(std::string_view prefix, uint64_t counter) {
    // The buffer holds the prefix (at most seven characters in this file, "metric_") plus the up
    // to twenty decimal digits of a uint64_t. Example: prefix "feat_" and counter 17 give
    // "feat_17".
    char text[48];
    std::memcpy(text, prefix.data(), prefix.size());
    // to_chars writes the digits right after the prefix and returns their end, so the string is
    // cut there and needs no terminator.
    char* end = std::to_chars(text + prefix.size(), text + sizeof text, counter).ptr;
    return std::string(text, end);
}

// The names every evaluation offers besides the bar's features, and the two only exits add. The
// order is the index into `VariableValues`.
enum Variable : uint8_t {
    // The enumerator order is the index into VariableValues and must match variable_names. Entry
    // passes offer the first 19 (Open through CurrentPositionPnl); exit passes also offer
    // EntryPrice and BarsHeld, 21 in all.
    Open, High, Low, Close, Volume, CurrentBalance, InitialCapital, TotalReturnPct, CurrentDrawdown, MaxDrawdown,
    PeakBalance, TotalTrades, WinRate, ProfitFactor, SharpeRatio, TotalPnl, RealizedPnl, UnrealizedPnl,
    CurrentPositionPnl, EntryPrice, BarsHeld,
};
// CurrentPositionPnl is 18, so entry passes offer 19 names and exit passes offer 21.
constexpr std::size_t entry_variable_count = CurrentPositionPnl + 1;
constexpr std::size_t exit_variable_count = BarsHeld + 1;
// bind_variables matches strategy names against this array by position, so any new name must be
// added here and in the enum at the same index.
constexpr std::array<std::string_view, exit_variable_count> variable_names = {
    "open",           "high",          "low",          "close",          "volume",           "current_balance",
    "initial_capital", "total_return_pct", "current_drawdown", "max_drawdown", "peak_balance", "total_trades",
    "win_rate",       "profit_factor", "sharpe_ratio", "total_pnl",      "realized_pnl",     "unrealized_pnl",
    "current_position_pnl", "entry_price", "bars_held",
};
using VariableValues = std::array<double, exit_variable_count>;

// Where a strategy variable takes its value from in one kind of pass.
struct Source {
    // Nothing leaves the frame slot erased for that pass, so a rule reading it gets whatever the
    // evaluator does with a missing variable.
    enum class From : uint8_t { Nothing, Variable, Feature };
    From from = From::Nothing;
    uint32_t index = 0;  // a Variable, or a feature slot of the bar table
};

// A pending exit: the fill price before slippage and the reason reported on the Exit node.
struct ExitCandidate {
    double price;
    TraceExitReason reason;
};

// Runs one strategy over one bar table and builds the trace. bars_ is a reference, so the table
// must outlive the engine. The position, the portfolio and the id counter carry state from bar to
// bar.
class GraphBacktestEngine {
public:
    // frame_ is declared after strategy_, so it is built from the strategy that has already been
    // moved in.
    GraphBacktestEngine(CompiledStrategy strategy, const BarTable& bars, GraphExecutionTrace trace,
                        double initial_capital, double commission, double slippage)
        : strategy_(std::move(strategy)),
          bars_(bars),
          trace_(std::move(trace)),
          portfolio_(PortfolioState::starting_with(initial_capital)),
          commission_(commission),
          slippage_(slippage),
          frame_(strategy_.make_frame()) {
        // Resolves every strategy variable to its source once, so each bar only copies values into
        // the frame.
        bind_variables();
    }

    GraphExecutionTrace run(Interrupt& interrupt);

private:
    void bind_variables();
    void add_feature_nodes(std::size_t row);
    VariableValues variable_values(std::size_t row, bool exits) const;
    void fill_frame(std::size_t row, const VariableValues& values, bool exits);
    std::optional<ExitCandidate> check_exit_conditions(std::size_t row);
    std::optional<std::size_t> check_entry_conditions(std::size_t row);
    void open_position(std::size_t row, std::size_t rule, const VariableValues& values);
    void close_position(double price, int64_t time, TraceExitReason reason);
    void add_snapshot(int64_t time);
    void add_final_metrics();
    // Ids count up from 1 and are shared by every node kind, so each numeric suffix appears once
    // per run.
    uint64_t next_id() noexcept { return ++counter_; }

    CompiledStrategy strategy_;
    // Not owned; the caller keeps the table alive for the whole run.
    const BarTable& bars_;
    GraphExecutionTrace trace_;
    PortfolioState portfolio_;
    // A default GraphPosition counts as closed; close_position resets to it.
    GraphPosition position_;
    uint64_t counter_ = 0;
    double commission_;
    double slippage_;
    // Compared against current_drawdown * 100 in add_snapshot; it only triggers a warning log and
    // never stops the run.
    double max_drawdown_limit_ = 20.0;  // percent

    VariableFrame frame_;
    std::vector<Source> entry_sources_;  // per strategy slot
    std::vector<Source> exit_sources_;
    std::vector<uint32_t> signal_feature_slots_;  // features a Signal node lists (no offered name hides them)
    std::optional<std::size_t> last_entry_;        // index of the last Entry node appended
    // The P&L of each closed trade in closing order, which is the input to trade_metrics.
    std::vector<double> closed_pnls_;
    // Work units of a bar, and of evaluating every entry or exit rule once, for the polls.
    uint64_t bar_work_ = 0;
    uint64_t entry_work_ = 0;
    uint64_t exit_work_ = 0;
};

// For each strategy variable, an offered name takes priority, then a feature column of that name,
// else Nothing. This is decided separately for the 19 entry names and the 21 exit names. Example:
// a feature column "entry_price" feeds entry passes, but exit passes read the position's entry
// price.
void GraphBacktestEngine::bind_variables() {
    const auto& features = bars_.feature_names();
    const VariableLayout& layout = strategy_.variables();
    // Linear search over the first `count` offered names only; count is 19 or 21, so the search
    // stays short.
    const auto variable_of = [](std::string_view name, std::size_t count) -> std::optional<uint32_t> {
        for (std::size_t i = 0; i < count; ++i) {
            if (variable_names[i] == name) return static_cast<uint32_t>(i);
        }
        return std::nullopt;
    };
    // The feature slot of each strategy variable, found by the layout's hash in one pass over the
    // features (a rule may name tens of thousands); the first slot of a name wins, as before.
    std::vector<std::optional<uint32_t>> feature_of(layout.size());
    for (std::size_t slot = 0; slot < features.size(); ++slot) {
        const std::optional<uint32_t> variable = layout.find(features[slot]);
        // Keeps only the first slot, so a duplicated feature name always resolves to its leftmost
        // column.
        if (variable && !feature_of[*variable]) feature_of[*variable] = static_cast<uint32_t>(slot);
    }
    // Returns an offered variable index, a feature slot, or an empty Source (From::Nothing), in
    // that order of preference.
    const auto source = [&](uint32_t variable, std::size_t offered) {
        if (const auto offered_variable = variable_of(layout.name(variable), offered)) {
            return Source{Source::From::Variable, *offered_variable};
        }
        if (const auto slot = feature_of[variable]) return Source{Source::From::Feature, *slot};
        return Source{};
    };
    for (uint32_t variable = 0; variable < layout.size(); ++variable) {
        entry_sources_.push_back(source(variable, entry_variable_count));
        exit_sources_.push_back(source(variable, exit_variable_count));
    }
    // Lists only features whose names are not among the 19 entry names, since open_position
    // appends those names itself and a same-named feature would otherwise show up twice in the
    // Signal node.
    for (std::size_t slot = 0; slot < features.size(); ++slot) {
        if (!variable_of(features[slot], entry_variable_count)) signal_feature_slots_.push_back(static_cast<uint32_t>(slot));
    }

    // A feature slot costs a bar a node of the trace, tens of ns; a variable a frame write; an
    // instruction a few ns.
    bar_work_ = 16 + 8 * features.size() + layout.size();
    // Summed instruction counts stand in for the cost of one pass over all entry rules; the exit
    // total follows on the next line.
    for (const CompiledEntryRule& rule : strategy_.entry_rules()) entry_work_ += rule.program.instruction_count();
    for (const CompiledExitRule& rule : strategy_.exit_rules()) exit_work_ += rule.program.instruction_count();
}

// Appends five price nodes on every bar, even when a price is NaN, then one node for each feature
// the row holds. Every node carries the bar's timestamp and a fresh id.
void GraphBacktestEngine::add_feature_nodes(std::size_t row) {
    static constexpr std::array<std::string_view, 5> price_names = {"open", "high", "low", "close", "volume"};
    const BarPrices& p = bars_.prices(row);
    const int64_t t = bars_.timestamp(row);
    const std::array<double, 5> prices = {p.open, p.high, p.low, p.close, p.volume};
    for (std::size_t i = 0; i < prices.size(); ++i) {
        trace_.nodes.emplace_back(Node::Feature{make_id("feat_", next_id()), std::string(price_names[i]), prices[i], t});
    }
    const auto& names = bars_.feature_names();
    for (std::size_t slot = 0; slot < names.size(); ++slot) {
        // An absent cell produces no node, which is why the node reserve in run counts only the
        // present feature values.
        if (const std::optional<double> value = bars_.feature(row, slot)) {
            trace_.nodes.emplace_back(Node::Feature{make_id("feat_", next_id()), names[slot], *value, t});
        }
    }
}

// The portfolio values come from the last portfolio_.update, which is the previous bar's close, or
// from close_position if that ran earlier this bar. In exit passes UnrealizedPnl is recomputed at
// this bar's close. Example: long 2 units entered at 100 with a close of 103 gives 6.
VariableValues GraphBacktestEngine::variable_values(std::size_t row, bool exits) const {
    const BarPrices& p = bars_.prices(row);
    const PortfolioState& s = portfolio_;
    // Zero-initialised, so EntryPrice and BarsHeld stay 0 in entry passes; entry sources never
    // index them anyway.
    VariableValues v{};
    v[Open] = p.open, v[High] = p.high, v[Low] = p.low, v[Close] = p.close, v[Volume] = p.volume;
    v[CurrentBalance] = s.current_balance;
    v[InitialCapital] = s.initial_capital;
    v[TotalReturnPct] = s.total_return_pct();
    v[CurrentDrawdown] = s.current_drawdown;
    v[MaxDrawdown] = s.max_drawdown;
    v[PeakBalance] = s.peak_balance;
    v[TotalTrades] = static_cast<double>(s.total_trades);
    v[WinRate] = s.win_rate, v[ProfitFactor] = s.profit_factor, v[SharpeRatio] = s.sharpe_ratio;
    v[TotalPnl] = s.total_pnl, v[RealizedPnl] = s.realized_pnl, v[UnrealizedPnl] = s.unrealized_pnl;
    v[CurrentPositionPnl] = s.current_position_pnl;
    if (exits) {
        const GraphPosition& q = position_;
        v[EntryPrice] = q.entry_price;
        v[UnrealizedPnl] = q.direction * (p.close - q.entry_price) * q.quantity;
        v[BarsHeld] = static_cast<double>(q.bars_held);
    }
    return v;
}

// Writes or erases every slot, so a value from an earlier row or from the other pass can never
// leak into this evaluation.
void GraphBacktestEngine::fill_frame(std::size_t row, const VariableValues& values, bool exits) {
    const std::vector<Source>& sources = exits ? exit_sources_ : entry_sources_;
    for (uint32_t slot = 0; slot < sources.size(); ++slot) {
        const Source& source = sources[slot];
        if (source.from == Source::From::Variable) {
            frame_.set(slot, values[source.index]);
        } else if (source.from == Source::From::Feature) {
            if (const std::optional<double> value = bars_.feature(row, source.index)) {
                frame_.set(slot, *value);
            } else {
                frame_.erase(slot);
            }
        } else {
            frame_.erase(slot);
        }
    }
}

// Every exit rule is evaluated (each failure is reported), then the stop, the target and the
// holding time; the first reason found decides.
std::optional<ExitCandidate> GraphBacktestEngine::check_exit_conditions(std::size_t row) {
    // The exit-pass values include the open position's entry price, bars held and unrealized P&L.
    const VariableValues values = variable_values(row, true);
    fill_frame(row, values, true);
    std::optional<ExitCandidate> first;
    for (const CompiledExitRule& rule : strategy_.exit_rules()) {
        const Evaluated<bool> result = rule.program.eval_bool(frame_);
        // A failed evaluation is reported on standard error and counts as false. Later rules still
        // run, so every failure on the bar gets reported.
        if (!result.ok()) {
            write_standard_error("Error evaluating exit condition '" + rule.reason + "': " + result.error().debug() +
                                 "\n");
        } else if (result.value && !first) {
            // The first rule that holds wins, and a strategy exit fills at the bar's close.
            first = ExitCandidate{values[Close], TraceExitReason::StrategyExit};
        }
    }
    if (first) return first;

    const StrategyConfig& config = strategy_.config();
    const BarPrices& p = bars_.prices(row);
    // This is the entry price after slippage, so the stop and target levels are measured from the
    // actual fill.
    const double e = position_.entry_price;
    const bool long_side = position_.direction > 0;
    // A level the bar opened beyond decides at the bar's open, the first price the order could fill
    // at; otherwise the stop comes before the target, each filled at its level.
    std::optional<ExitCandidate> stop, target;
    if (config.stop_loss_pct) {
        const double sl = *config.stop_loss_pct;
        // Example: a long entered at 100 with stop_loss_pct 0.05 has level 95 and triggers when
        // low <= 95; a short gets level 105 and triggers on high >= 105.
        const double level = long_side ? (1 - sl) * e : (1 + sl) * e;
        if (long_side ? p.low <= level : p.high >= level) stop = ExitCandidate{level, TraceExitReason::StopLoss};
    }
    if (config.take_profit_pct) {
        const double tp = *config.take_profit_pct;
        // Example: a long at 100 with take_profit_pct 0.1 has target 110; a short gets 90.
        const double level = long_side ? (1 + tp) * e : (1 - tp) * e;
        if (long_side ? p.high >= level : p.low <= level) target = ExitCandidate{level, TraceExitReason::TakeProfit};
    }
    // A NaN open skips the gap check and falls back to the levels. Example: a long with stop 95
    // that opens at 93 exits at 93, not 95.
    if (std::isfinite(p.open)) {
        if (stop && (long_side ? p.open <= stop->price : p.open >= stop->price)) {
            return ExitCandidate{p.open, TraceExitReason::StopLoss};
        }
        if (target && (long_side ? p.open >= target->price : p.open <= target->price)) {
            return ExitCandidate{p.open, TraceExitReason::TakeProfit};
        }
    }
    // When a bar reaches both levels without a gap, the stop wins.
    if (stop) return stop;
    if (target) return target;
    // bars_held is raised before this check. With max_hold_bars 3, an entry on bar 10 exits at the
    // close of bar 13 unless an earlier reason fires.
    if (config.max_hold_bars && position_.bars_held >= *config.max_hold_bars) {
        return ExitCandidate{p.close, TraceExitReason::MaxHoldTime};
    }
    return std::nullopt;
}

// Every entry rule is evaluated; returns the first that holds.
std::optional<std::size_t> GraphBacktestEngine::check_entry_conditions(std::size_t row) {
    // Entry passes see the portfolio as it stands after any exit on this bar, since close_position
    // has already re-based the balance.
    const VariableValues values = variable_values(row, false);
    fill_frame(row, values, false);
    std::optional<std::size_t> first;
    const auto& rules = strategy_.entry_rules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Evaluated<bool> result = rules[i].program.eval_bool(frame_);
        // As with exits, a failed rule is reported and treated as false, and the remaining rules
        // are still evaluated.
        if (!result.ok()) {
            write_standard_error("Error evaluating entry condition '" + rules[i].signal +
                                 "': " + result.error().debug() + "\n");
        } else if (result.value && !first) {
            first = i;
        }
    }
    // Only the first rule that holds opens a position; the others are ignored on this bar.
    if (first) open_position(row, *first, values);
    return first;
}

// Slippage always works against the trade. Example: a close of 50 with slippage 0.1 enters a long
// at 50.1 or a short at 49.9.
void GraphBacktestEngine::open_position(std::size_t row, std::size_t rule_index, const VariableValues& values) {
    const CompiledEntryRule& rule = strategy_.entry_rules()[rule_index];
    const double close = bars_.prices(row).close;
    const int64_t t = bars_.timestamp(row);
    const double quantity = strategy_.config().quantity();
    const int32_t direction = rule.position_direction;
    const double entry_price = direction > 0 ? close + slippage_ : close - slippage_;

    // The variable map the rule saw: the bar's features, with the offered names on top.
    FeatureValues features;
    // At most one value per listed feature plus the 19 offered names.
    features.reserve(signal_feature_slots_.size() + entry_variable_count);
    for (const uint32_t slot : signal_feature_slots_) {
        if (const std::optional<double> value = bars_.feature(row, slot)) {
            features.emplace_back(bars_.feature_names()[slot], *value);
        }
    }
    for (std::size_t i = 0; i < entry_variable_count; ++i) features.emplace_back(variable_names[i], values[i]);

    std::string signal_id = make_id("sig_", next_id());
    std::string entry_id = make_id("entry_", next_id());
    // The triggered edge links the signal to the entry by their ids, before either node is
    // appended.
    trace_.edges.push_back(Edge{signal_id, entry_id, std::string("triggered"), std::nullopt});
    trace_.nodes.emplace_back(Node::Signal{signal_id, rule.signal, 1.0, t, std::move(features)});
    // This is set before the Entry is appended, so the current size is the index of the Entry node
    // that follows.
    last_entry_ = trace_.nodes.size();
    trace_.nodes.emplace_back(Node::Entry{std::move(entry_id), t, entry_price, quantity, direction, std::move(signal_id)});

    // bars_held starts at 0 and only rises on a later bar, before exits are checked. A position is
    // therefore never closed on its entry bar.
    position_ = GraphPosition{entry_price, t, quantity, 0, direction, true};
    log_info([&] {
        return std::string("Opened ") + (direction > 0 ? "LONG" : "SHORT") + " position at $" +
               number::fixed_decimals(entry_price, 2) + " (Signal: " + rule.signal + ")";
    });
}

// Exit slippage also works against the trade, and a direction of 0 is treated as long. Commission
// is charged once per round trip. Example: long 2 units at 100.1, price 110, slippage 0.1 and
// commission 1 give an exit at 109.9 and P&L 2*9.8-1 = 18.6.
void GraphBacktestEngine::close_position(double price, int64_t time, TraceExitReason reason) {
    const GraphPosition& q = position_;
    const double exit_price = q.direction >= 0 ? price - slippage_ : price + slippage_;
    const double pnl = q.direction * (exit_price - q.entry_price) * q.quantity - commission_;
    // The run only appends, so the last Entry appended is the last one in the node list.
    const std::string entry_id = last_entry_ ? trace_.nodes[*last_entry_].id() : std::string("unknown");
    std::string exit_id = make_id("exit_", next_id());
    // The closed_by edge is added only when an Entry is known; otherwise the Exit names "unknown".
    if (last_entry_) trace_.edges.push_back(Edge{entry_id, exit_id, std::string("closed_by"), std::nullopt});
    trace_.nodes.emplace_back(Node::Exit{std::move(exit_id), time, exit_price, pnl, reason, entry_id});
    closed_pnls_.push_back(pnl);

    // The balance is re-based on realized P&L and open P&L is zeroed, so an entry pass later in
    // this bar sees a flat portfolio. The peak and drawdown wait for portfolio_.update.
    portfolio_.realized_pnl += pnl;
    portfolio_.total_trades += 1;
    portfolio_.unrealized_pnl = 0.0;
    portfolio_.current_position_pnl = 0.0;
    portfolio_.current_balance = portfolio_.initial_capital + portfolio_.realized_pnl;
    log_info([&] {
        return "Closed position at $" + number::fixed_decimals(exit_price, 2) + ", P&L: $" + number::fixed_decimals(pnl, 2) +
               " (Reason: " + std::string(trace_exit_reason_name(reason)) + ")";
    });
    // Resets the position to closed so run's entry check on this same bar can open a new one.
    position_ = GraphPosition{};
}

// Adds one PortfolioSnapshot node per bar. Example: a drawdown of 0.25 prints "drawdown=25.00%"
// and, being over 20, also logs a warning.
void GraphBacktestEngine::add_snapshot(int64_t time) {
    const double drawdown_pct = portfolio_.current_drawdown * 100;
    std::string context = "balance=" + number::fixed_decimals(portfolio_.current_balance, 2) + ", drawdown=" +
                          number::fixed_decimals(drawdown_pct, 2) + "%";
    trace_.nodes.emplace_back(Node::Metric{make_id("n", next_id()), std::string("PortfolioSnapshot"),
                                           portfolio_.current_balance, time, std::move(context)});
    if (drawdown_pct > max_drawdown_limit_) {
        log::event(log::graph_engine, log::Level::Warn,
                   [&] { return "Maximum drawdown limit exceeded: " + number::fixed_decimals(drawdown_pct, 2) + "%"; });
    }
}

void GraphBacktestEngine::add_final_metrics() {
    // Every Exit of a run names the Entry appended just before it under an id no other node carries,
    // so the trace's trade pairs are exactly the closed trades in order.
    const TradeMetrics performance = trade_metrics(closed_pnls_);
    // One timestamp is shared by every final metric node.
    const int64_t now = unix_seconds_now();
    for (const auto& [name, value] : performance) {
        trace_.nodes.emplace_back(Node::Metric{make_id("metric_", next_id()), name, value, now, "final_performance"});
    }
    // max_drawdown is stored as a fraction and converted here to a percent, like the snapshot
    // context.
    const std::array<std::pair<std::string_view, double>, 5> capital = {{
        {"initial_capital", portfolio_.initial_capital},
        {"final_capital", portfolio_.current_balance},
        {"total_return_pct", portfolio_.total_return_pct()},
        {"max_drawdown", portfolio_.max_drawdown * 100},
        {"sharpe_ratio", portfolio_.sharpe_ratio},
    }};
    for (const auto& [name, value] : capital) {
        trace_.nodes.emplace_back(
            Node::Metric{make_id("metric_", next_id()), std::string(name), value, now, std::string("capital")});
    }
}

// Each bar: feature nodes, then exits if a position is open, then entries if flat (so a bar can
// close and reopen), then mark-to-market at the close, a snapshot, and an interrupt tick. A
// position still open after the last bar closes at that bar's close.
GraphExecutionTrace GraphBacktestEngine::run(Interrupt& interrupt) {
    const std::size_t count = bars_.size();
    log_info([&] { return "Starting backtest with " + std::to_string(count) + " bars..."; });
    // At most five prices, the features the bar holds, a signal, an entry, an exit and a snapshot per
    // bar, and the final metrics: the array never moves. Pages beyond the nodes written are never touched.
    trace_.nodes.reserve(count * 9 + bars_.present_feature_values() + 16);

    for (std::size_t row = 0; row < count; ++row) {
        const int64_t t = bars_.timestamp(row);
        // Entry and exit costs are added only for the passes this bar actually runs.
        uint64_t work = bar_work_;
        add_feature_nodes(row);
        if (position_.is_open) {
            position_.bars_held += 1;
            work += exit_work_;
            if (const std::optional<ExitCandidate> exit = check_exit_conditions(row)) {
                close_position(exit->price, t, exit->reason);
            }
        }
        if (!position_.is_open) {
            work += entry_work_;
            check_entry_conditions(row);
        }
        // Runs after exits and entries, so a position opened this bar is marked at the same close
        // it entered from.
        portfolio_.update(bars_.prices(row).close, position_);
        add_snapshot(t);
        // Reports this bar's work units to the interrupt once per bar.
        interrupt.tick(work);
    }
    if (position_.is_open) {
        // This only runs when a position is open, which needs at least one bar, so count - 1 is a
        // valid row.
        close_position(bars_.prices(count - 1).close, bars_.timestamp(count - 1), TraceExitReason::EndOfData);
    }
    add_final_metrics();

    log_info([&] { return "Backtest completed. Total trades: " + std::to_string(closed_pnls_.size()); });
    log_info([&] { return "Final balance: $" + number::fixed_decimals(portfolio_.current_balance, 2); });
    log_info([&] { return "Total return: " + number::fixed_decimals(portfolio_.total_return_pct(), 2) + "%"; });
    log_info([&] { return "Max drawdown: " + number::fixed_decimals(portfolio_.max_drawdown * 100, 2) + "%"; });
    log_info([&] { return "Sharpe ratio: " + number::fixed_decimals(portfolio_.sharpe_ratio, 2); });
    // Moves the trace out, leaving the engine's copy moved-from.
    return std::move(trace_);
}

}  // namespace

// The display text is the prefix plus the detail, while the detail alone stays as the text.
// Example: DataError with "No data provided" displays "Data Error: No data provided".
BacktestError::BacktestError(BacktestErrorKind kind, const std::string& detail)
    : Error(ErrorKind::Runtime, detail, std::string(error_prefix(kind)) + detail), kind_(kind) {}

// The peak starts at the capital, so drawdown is measured from the starting balance.
PortfolioState PortfolioState::starting_with(double initial_capital) noexcept {
    PortfolioState state;
    state.current_balance = initial_capital;
    state.initial_capital = initial_capital;
    state.peak_balance = initial_capital;
    return state;
}

// Example: capital 10000 and balance 10500 give 5.0.
double PortfolioState::total_return_pct() const noexcept {
    return (current_balance - initial_capital) / initial_capital * 100;
}

// Marks an open position to the close, then tracks the peak. A new high resets the drawdown to 0;
// otherwise drawdown is a fraction of the peak, e.g. peak 12000 and balance 10800 give 0.1.
// max_drawdown only ever rises.
void PortfolioState::update(double close, const GraphPosition& position) noexcept {
    const double open_pnl =
        position.is_open ? position.direction * (close - position.entry_price) * position.quantity : 0.0;
    current_position_pnl = open_pnl;
    unrealized_pnl = open_pnl;
    current_balance = initial_capital + realized_pnl + open_pnl;
    if (current_balance > peak_balance) {
        peak_balance = current_balance;
        current_drawdown = 0.0;
    } else {
        current_drawdown = (peak_balance - current_balance) / peak_balance;
        if (current_drawdown > max_drawdown) max_drawdown = current_drawdown;
    }
    total_pnl = realized_pnl + unrealized_pnl;
}

// Loads the bars, compiles the strategy, and turns each stage's error into a BacktestError of the
// matching kind, then runs the engine.
GraphExecutionTrace run_graph_backtest(const std::string& csv_path, std::string_view strategy_json,
                                       double initial_capital, double commission, double slippage,
                                       Interrupt& interrupt) {
    CsvLoader loader(csv_path);
    BarTable bars;
    try {
        bars = loader.load(interrupt);
    } catch (const CsvError& error) {
        throw BacktestError(BacktestErrorKind::DataError, error.display());
    }
    log_info([&] { return "Loaded " + std::to_string(bars.size()) + " bars from CSV"; });

    // Held in an optional so it can be assigned inside the try block and moved into the engine
    // afterwards.
    std::optional<CompiledStrategy> strategy;
    try {
        strategy = CompiledStrategy::from_json(strategy_json);
    } catch (const StrategyError& error) {
        throw BacktestError(BacktestErrorKind::StrategyError, error.text());
    }
    log_info([&] {
        return "Loaded strategy with " + std::to_string(strategy->entry_rules().size()) + " entry rules and " +
               std::to_string(strategy->exit_rules().size()) + " exit rules";
    });

    GraphExecutionTrace trace = GraphExecutionTrace::new_trace();
    // The run parameters are recorded in the trace metadata as plain decimal text.
    trace.metadata["initial_capital"] = number::plain_decimal(initial_capital);
    trace.metadata["commission"] = number::plain_decimal(commission);
    trace.metadata["slippage"] = number::plain_decimal(slippage);
    GraphBacktestEngine engine(std::move(*strategy), bars, std::move(trace), initial_capital, commission, slippage);
    // Empty data is rejected after the engine is built and before any bar is read.
    if (bars.empty()) throw BacktestError(BacktestErrorKind::DataError, "No data provided");
    return engine.run(interrupt);
}

}  // namespace zentho::graph_backtester
