// Fuzzes the condition parser (the tree and the compiled program must evaluate alike) and, with the
// same input, the strategy document reader.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "graph_backtester/condition.hpp"
#include "graph_backtester/strategy.hpp"

using namespace zentho::graph_backtester;

namespace {

// Values written into variable slots: zero, both signs, a very large finite number, infinity and
// NaN, so evaluation meets overflow, infinite and NaN arithmetic.
constexpr double palette[] = {0.0, 1.0, -1.0, 0.3, 0.30000000000000004, 1e300,
                              std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};

// NaN never equals itself, so two NaNs count as the same; otherwise plain ==, which also treats
// 0.0 and -0.0 as equal.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void check(bool condition) {
    // Traps instead of throwing, so the fuzzer records a crash at the failed check.
    if (!condition) __builtin_trap();
}

void read_strategy(std::string_view text) {
    try {
        const CompiledStrategy strategy = CompiledStrategy::from_json(text);
        VariableFrame frame = strategy.make_frame();
        // Only even slots are set; odd slots keep whatever make_frame gave them. With 5 slots,
        // slots 0, 2 and 4 get palette[0], palette[2] and palette[4] (0.0, -1.0, 0.3).
        for (uint32_t slot = 0; slot < frame.size(); slot += 2) frame.set(slot, palette[slot % std::size(palette)]);
        // Results are discarded; these loops only have to run without crashing.
        for (const CompiledEntryRule& rule : strategy.entry_rules()) (void)rule.program.eval_bool(frame);
        for (const CompiledExitRule& rule : strategy.exit_rules()) (void)rule.program.eval_bool(frame);
        // Each configured entry rule must yield exactly one compiled entry rule.
        check(strategy.entry_rules().size() == strategy.config().entry_rules.size());
    } catch (const StrategyError& error) {
        // Any StrategyError must carry a non-empty message.
        check(std::strlen(error.what()) > 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zentho::utf8::debug_quoted(text);
    // Runs before condition parsing on the same bytes; exceptions other than StrategyError leave
    // this function uncaught.
    read_strategy(text);

    ConditionExpr expr;
    try {
        for (const Token& token : tokenize(text)) {
            // Each token's text must be a view into the input buffer: its start and end lie within
            // [data, data + size].
            check(token.text.data() >= text.data() && token.text.data() + token.text.size() <= text.data() + size);
        }
        expr = parse_condition(text);
    } catch (const ConditionError& error) {
        // Tokenizing or parsing arbitrary text may fail only with InvalidSyntax.
        check(error.condition_kind() == ConditionErrorKind::InvalidSyntax);
        (void)error.debug();
        return 0;
    }

    VariableLayout layout;
    // The layout is read after compilation for its slot count and slot names.
    const CompiledCondition compiled(expr, layout);
    (void)expr.to_string();

    // Some variables are left out so that UnknownFeature paths run too; the choice follows the input.
    VariableMap variables;
    VariableFrame frame(layout.size());
    for (uint32_t slot = 0; slot < layout.size(); ++slot) {
        // The palette has 8 entries, so the modulus is 9 and pick 8 means no value. With size 10,
        // slot 0 gives 10 % 9 = 1 (value 1.0), and slot 1 gives 17 % 9 = 8 (left out).
        const std::size_t pick = (slot * 7 + size) % (std::size(palette) + 1);
        if (pick == std::size(palette)) continue;
        variables[layout.name(slot)] = palette[pick];
        frame.set(slot, palette[pick]);
    }

    // Evaluating a copy checks that copying keeps the tree's meaning.
    const ConditionExpr copy = expr;
    const Evaluated<double> tree = copy.eval_number(variables);
    const Evaluated<double> flat = compiled.eval_number(frame);
    const Evaluated<bool> tree_truth = expr.eval_bool(variables);
    const Evaluated<bool> flat_truth = compiled.eval_bool(frame);
    // Success or failure must match across the tree and compiled forms, for both number and bool
    // evaluation.
    check(tree.ok() == flat.ok() && tree_truth.ok() == tree.ok() && flat_truth.ok() == flat.ok());
    if (tree.ok()) {
        check(same(tree.value, flat.value));
        // The bool result must equal value != 0.0; NaN != 0.0 holds, so a NaN result counts as
        // true.
        check(tree_truth.value == flat_truth.value && tree_truth.value == (tree.value != 0.0));
    } else {
        // On failure, every form must report the same missing entry.
        check(*tree.missing == *flat.missing && *tree_truth.missing == *tree.missing);
        (void)flat_truth.error().debug();
    }
    return 0;
}
