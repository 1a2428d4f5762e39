// Reading the strategy document and compiling its rules' conditions.
#include "graph_backtester/strategy.hpp"

#include <array>

#include "json/record_reader.hpp"

namespace zentho::graph_backtester {

namespace {

// The second member marks a field that may be absent, so only the two rule lists are required.
// Each entry's index is the case number read_config dispatches on, and the table order is also the
// element order of the array form. Reordering the table therefore needs the switch reordered with
// it.
constexpr std::array<json::RecordField, 6> config_fields = {{
    {"entry_rules", false},
    {"exit_rules", false},
    {"stop_loss_pct", true},
    {"take_profit_pct", true},
    {"max_hold_bars", true},
    {"position_size", true},
}};
// Only "direction" may be absent. When it is, compile derives the direction from the signal text.
constexpr std::array<json::RecordField, 3> entry_fields = {{{"condition", false}, {"signal", false}, {"direction", true}}};
constexpr std::array<json::RecordField, 2> exit_fields = {{{"condition", false}, {"reason", false}}};

EntryRule read_entry_rule(json::Reader& r) {
    EntryRule rule;
    // The lambda receives the index of the field found in entry_fields, so case 2 is handled by
    // the default branch.
    json::read_record(r, "struct EntryRule", entry_fields, [&](std::size_t field) {
        switch (field) {
            case 0: rule.condition = json::read_string(r); break;
            case 1: rule.signal = json::read_string(r); break;
            default: rule.direction = json::read_optional_i32(r); break;
        }
    });
    return rule;
}

// Both fields are required strings. An exit rule carries no direction of its own.
ExitRule read_exit_rule(json::Reader& r) {
    ExitRule rule;
    json::read_record(r, "struct ExitRule", exit_fields, [&](std::size_t field) {
        if (field == 0) {
            rule.condition = json::read_string(r);
        } else {
            rule.reason = json::read_string(r);
        }
    });
    return rule;
}

StrategyConfig read_config(json::Reader& r) {
    StrategyConfig config;
    json::read_record(r, "struct StrategyConfig", config_fields, [&](std::size_t field) {
        switch (field) {
            // Rules are appended in document order. That order later decides the order in which
            // the shared variable layout gives out its slots.
            case 0: json::read_list(r, [&] { config.entry_rules.push_back(read_entry_rule(r)); }); break;
            case 1: json::read_list(r, [&] { config.exit_rules.push_back(read_exit_rule(r)); }); break;
            case 2: config.stop_loss_pct = json::read_optional_f64(r); break;
            case 3: config.take_profit_pct = json::read_optional_f64(r); break;
            case 4: config.max_hold_bars = json::read_optional_u64(r); break;
            default: config.position_size = json::read_optional_f64(r); break;
        }
    });
    return config;
}

// A parse failure becomes StrategyError with Source::Condition and the condition's own display
// text. That text does not say which rule failed.
ConditionExpr parse_rule_condition(const std::string& text) {
    try {
        return parse_condition(text);
    } catch (const ConditionError& error) {
        throw StrategyError(StrategyError::Source::Condition, error.display());
    }
}

// Binding adds the condition's names to the strategy's shared layout. A failure is converted in
// the same way as a parse failure.
CompiledCondition bind_rule_condition(const ConditionExpr& condition, VariableLayout& layout) {
    try {
        return CompiledCondition(condition, layout);
    } catch (const ConditionError& error) {
        throw StrategyError(StrategyError::Source::Condition, error.display());
    }
}

}  // namespace

StrategyConfig StrategyConfig::from_json(std::string_view text) { return json::read_document(text, read_config); }

int32_t direction_from_signal(std::string_view signal) noexcept {
    // No character outside ASCII lower-cases to an ASCII letter of "short", so ASCII folding suffices.
    constexpr std::string_view needle = "short";
    // Tries every start where five characters remain, which also avoids unsigned underflow. For
    // example, "GoShort" matches at start 2 and gives -1, while a signal shorter than five
    // characters skips the loop and gives 1.
    for (std::size_t start = 0; start + needle.size() <= signal.size(); ++start) {
        std::size_t k = 0;
        while (k < needle.size()) {
            char c = signal[start + k];
            // Only ASCII upper case is folded, which the comment above justifies.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[k]) break;
            ++k;
        }
        if (k == needle.size()) return -1;
    }
    return 1;
}

// A JSON failure becomes Source::Json and carries the reader's message with its position.
CompiledStrategy CompiledStrategy::from_json(std::string_view text) {
    StrategyConfig config;
    try {
        config = StrategyConfig::from_json(text);
    } catch (const json::ParseError& error) {
        throw StrategyError(StrategyError::Source::Json, error.message());
    }
    return compile(std::move(config));
}

// Entry rules compile before exit rules, so entry rules' names take the first slots. A throw
// part-way discards the partly built strategy, which is what makes compilation all or nothing.
CompiledStrategy CompiledStrategy::compile(StrategyConfig config) {
    CompiledStrategy strategy;
    strategy.entry_rules_.reserve(config.entry_rules.size());
    for (const EntryRule& rule : config.entry_rules) {
        CompiledEntryRule compiled;
        compiled.signal = rule.signal;
        compiled.condition = parse_rule_condition(rule.condition);
        compiled.direction = rule.direction;
        // A given direction is used exactly as given. The signal text is consulted only when the
        // field is absent.
        compiled.position_direction = rule.direction ? *rule.direction : direction_from_signal(rule.signal);
        // Binds the condition already stored in `compiled`, adding any new names to
        // `strategy.variables_`.
        compiled.program = bind_rule_condition(compiled.condition, strategy.variables_);
        strategy.entry_rules_.push_back(std::move(compiled));
    }
    strategy.exit_rules_.reserve(config.exit_rules.size());
    for (const ExitRule& rule : config.exit_rules) {
        CompiledExitRule compiled;
        compiled.condition = parse_rule_condition(rule.condition);
        compiled.reason = rule.reason;
        compiled.program = bind_rule_condition(compiled.condition, strategy.variables_);
        strategy.exit_rules_.push_back(std::move(compiled));
    }
    // Moved only after both loops, because the loops iterate `config` by reference and an earlier
    // move would leave them reading emptied vectors.
    strategy.config_ = std::move(config);
    return strategy;
}

}  // namespace zentho::graph_backtester
