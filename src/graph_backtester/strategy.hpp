// Strategy JSON (entry and exit rules with optional settings) and its compiled, ready-to-run form.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "graph_backtester/condition.hpp"

#include "base/errors.hpp"

namespace zentho::graph_backtester {

struct EntryRule {
    std::string condition;
    std::string signal;
    std::optional<int32_t> direction;
};

struct ExitRule {
    std::string condition;
    std::string reason;
};

// The strategy document as read, fields in document (and array-form) order.
struct StrategyConfig {
    std::vector<EntryRule> entry_rules;
    std::vector<ExitRule> exit_rules;
    std::optional<double> stop_loss_pct;    // fraction of the entry price
    std::optional<double> take_profit_pct;  // fraction of the entry price
    std::optional<uint64_t> max_hold_bars;
    std::optional<double> position_size;

    // The quantity of every trade: `position_size`, 1.0 when unset.
    double quantity() const noexcept { return position_size.value_or(1.0); }

    // Reads a whole strategy document (object or array form). Throws json::ParseError, whose text
    // ends with the position.
    static StrategyConfig from_json(std::string_view text);
};

// -1 when the signal text contains "short" in any letter case, else 1.
int32_t direction_from_signal(std::string_view signal) noexcept;

struct CompiledEntryRule {
    std::string signal;
    ConditionExpr condition;
    std::optional<int32_t> direction;
    // The direction of the positions this rule opens: `direction` when given, else by the signal text.
    int32_t position_direction = 1;
    CompiledCondition program;  // `condition` bound to the strategy's variable layout
};

struct CompiledExitRule {
    ConditionExpr condition;
    std::string reason;
    CompiledCondition program;  // `condition` bound to the strategy's variable layout
};

// Why a strategy did not compile. `what()` is the text callers show: the JSON reader's message with
// its position, or a condition's "Invalid syntax: ..." (which does not name the rule).
class StrategyError : public zentho::Error {
public:
    enum class Source : uint8_t { Json, Condition };
    StrategyError(Source source, const std::string& text) : Error(ErrorKind::Value, text), source_(source) {}
    Source source() const noexcept { return source_; }

private:
    Source source_;
};

// A strategy whose every condition parsed; compilation is all or nothing.
//
// The rules' variables share one layout: a run fills one VariableFrame per evaluation pass (the slots
// it has values for; the others stay absent and evaluate as UnknownFeature) and evaluates each rule's
// `program` against it, with no map and no allocation.
class CompiledStrategy {
public:
    // Reads the document, then parses the entry rules' conditions in order, then the exit rules'.
    // Throws StrategyError with the first failure.
    static CompiledStrategy from_json(std::string_view text);
    // Parses the conditions of an already read document. Throws StrategyError (Source::Condition).
    static CompiledStrategy compile(StrategyConfig config);

    const StrategyConfig& config() const noexcept { return config_; }
    const std::vector<CompiledEntryRule>& entry_rules() const noexcept { return entry_rules_; }
    const std::vector<CompiledExitRule>& exit_rules() const noexcept { return exit_rules_; }
    // Every name the conditions read, one slot each, in order of first use (entry rules first).
    const VariableLayout& variables() const noexcept { return variables_; }
    // A frame sized for `variables()`, every slot absent.
    VariableFrame make_frame() const { return VariableFrame(variables_.size()); }

private:
    StrategyConfig config_;
    std::vector<CompiledEntryRule> entry_rules_;
    std::vector<CompiledExitRule> exit_rules_;
    VariableLayout variables_;
};

}  // namespace zentho::graph_backtester
