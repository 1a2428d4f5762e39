// Condition language: tokens, parse trees, syntax errors, and both evaluators over one table.
#include "graph_backtester/condition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.hpp"

using namespace zentho::graph_backtester;

namespace {

// Token texts are joined with " | " so each case spells its split as one string; no tokens give an
// empty string.
std::string token_list(std::string_view text) {
    std::string out;
    for (const Token& token : tokenize(text)) {
        if (!out.empty()) out += " | ";
        out += token.text;
    }
    return out;
}

// The display text of the error `parse_condition` throws, or "parsed" when it does not throw.
std::string parse_error(std::string_view text) {
    try {
        parse_condition(text);
    } catch (const ConditionError& error) {
        // Every syntax failure here must be of kind InvalidSyntax; any other exception escapes and
        // fails the test.
        EXPECT_EQ(error.condition_kind(), ConditionErrorKind::InvalidSyntax);
        return error.what();
    }
    return "parsed";
}

// For example, nested(2, "a") is "((a))" and nested(2, "") is "(())".
std::string nested(int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '(') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ')');
}

}  // namespace

TEST(Tokenizer, SplitsWordsOperatorsAndParentheses) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    // The two-character operators are taken whole, and space, tab and LF separate tokens. CR,
    // commas and U+00A0 stay inside words, and a leading sign stays with its word, as in "-rsi".
    const Case cases[] = {
        {"rsi>=30", "rsi | >= | 30"},
        {"a<b", "a | < | b"},
        {"a<=b>c", "a | <= | b | > | c"},
        {"a==b!=c", "a | == | b | != | c"},
        {"a&&b||c", "a | && | b | || | c"},
        {"(a)(b", "( | a | ) | ( | b"},
        {" \ta \n b  ", "a | b"},
        {"x,y\rz", "x,y\rz"},                      // CR and commas belong to words
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},        // so does other white space (U+00A0)
        {"-rsi<+1.5e3", "-rsi | < | +1.5e3"},
    };
    for (const Case& c : cases) EXPECT_EQ(token_list(c.text), c.tokens) << c.text;

    // For "(x!=1)" the kinds are (, word, operator, word, ), and the operator token also carries
    // its BinaryOp.
    const std::vector<Token> tokens = tokenize("(x!=1)");
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].kind, TokenKind::OpenParen);
    EXPECT_EQ(tokens[1].kind, TokenKind::Word);
    EXPECT_EQ(tokens[2].kind, TokenKind::Operator);
    EXPECT_EQ(tokens[2].op, BinaryOp::Ne);
    EXPECT_EQ(tokens[4].kind, TokenKind::CloseParen);
}

TEST(Parser, SyntaxErrorsCarryTheirExactTexts) {
    struct Case {
        std::string text;
        const char* error;
    };
    // A lone =, !, & or | is reported before any parse error, as the unclosed "( a && b = c"
    // shows. An operator or parenthesis in operand position becomes a name, so "> 5" fails on 5
    // and "()" lacks its closing parenthesis. Depth is checked before the inner text: one level
    // past max_condition_nesting fails even around nothing. The last two cases show that only
    // enclosing parentheses count.
    const Case cases[] = {
        {"", "Invalid syntax: Empty expression"},
        {" \t\n ", "Invalid syntax: Empty expression"},
        {"a = 1", "Invalid syntax: Single '=' not supported, use '=='"},
        {"a === 1", "Invalid syntax: Single '=' not supported, use '=='"},
        {"a =", "Invalid syntax: Single '=' not supported, use '=='"},
        {"a ! = 1", "Invalid syntax: Single '!' not supported"},
        {"!a", "Invalid syntax: Single '!' not supported"},
        {"a & b", "Invalid syntax: Single '&' not supported, use '&&'"},
        {"a | b", "Invalid syntax: Single '|' not supported, use '||'"},
        {"( a && b = c", "Invalid syntax: Single '=' not supported, use '=='"},  // tokenizing comes first
        {"a >", "Invalid syntax: Unexpected end of expression"},
        {"a > 1 &&", "Invalid syntax: Unexpected end of expression"},
        {"(", "Invalid syntax: Unexpected end of expression"},
        {"(a > 1", "Invalid syntax: Missing closing parenthesis"},
        {"()", "Invalid syntax: Missing closing parenthesis"},
        {"(a b)", "Invalid syntax: Missing closing parenthesis"},
        {"a < b < c", "Invalid syntax: Unexpected token: <"},
        {"rsi < 30 and close > 100", "Invalid syntax: Unexpected token: and"},
        {"a > 1)", "Invalid syntax: Unexpected token: )"},
        {"a (b)", "Invalid syntax: Unexpected token: ("},
        {"> 5", "Invalid syntax: Unexpected token: 5"},
        {nested(max_condition_nesting + 1, "a"), "Invalid syntax: Expression nested too deeply"},
        {nested(max_condition_nesting + 1, ""), "Invalid syntax: Expression nested too deeply"},
        {nested(max_condition_nesting, "a"), "parsed"},
        {"(a) || (" + nested(max_condition_nesting, "b") + ")",
         "Invalid syntax: Expression nested too deeply"},
        {"(a) || " + nested(max_condition_nesting, "b"), "parsed"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Parser, PrecedenceAndChains) {
    struct Case {
        const char* text;
        const char* tree;
    };
    // Each node prints in parentheses, and a run of one && or || operator flattens into one node.
    // && binds tighter than ||, and comparisons bind tighter than &&. Source parentheses print as
    // [...]. A comparison may join two groups, but "a < b < c" is rejected above.
    const Case cases[] = {
        {"a > 1 && b < 2 || c", "(((a > 1) && (b < 2)) || c)"},
        {"a || b && c", "(a || (b && c))"},
        {"a || b || c || d", "(a || b || c || d)"},
        {"a && b && c || d && e", "((a && b && c) || (d && e))"},
        {"(a || b) && c", "([(a || b)] && c)"},
        {"(a < b) == (c >= 2)", "([(a < b)] == [(c >= 2)])"},
        {"((x))", "[[x]]"},
        {"< < 3", "(< < 3)"},        // operators standing as operands are names
        {"a != ) ", "(a != ))"},
        {"&& && ||", "(&& && ||)"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_condition(c.text).to_string(), c.tree) << c.text;
}

TEST(Parser, NumberWordsAndNames) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* word;
        double value;
    };
    // Number words allow a sign, missing integer or fraction digits, an exponent, leading zeros
    // and any-case inf or infinity. Overflow gives ±inf, and underflow gives 0 except for the
    // smallest subnormal 4.9e-324. Exact equality with 0.3 requires correctly rounded conversion.
    const Case numbers[] = {
        {"30", 30.0},       {"-1.5", -1.5},     {"+2", 2.0},          {".5", 0.5},
        {"5.", 5.0},        {"1e3", 1000.0},    {"1E-3", 0.001},      {"+.5e+2", 50.0},
        {"007", 7.0},       {"inf", inf},       {"-Infinity", -inf},  {"+INF", inf},
        {"1e400", inf},     {"-1e400", -inf},   {"1e-400", 0.0},      {"1e99999999999999999999", inf},
        {"0.3", 0.3},       {"4.9e-324", 4.9e-324}, {"1.e5", 100000.0},
    };
    for (const Case& c : numbers) {
        const ConditionExpr expr = parse_condition(c.word);
        ASSERT_EQ(expr.kind(), ConditionExpr::Kind::Number) << c.word;
        EXPECT_EQ(expr.number(), c.value) << c.word;
    }
    // isnan is used because NaN never equals itself; nan is accepted in any letter case and with a
    // sign.
    for (const char* word : {"nan", "NaN", "-nAn"}) {
        const ConditionExpr expr = parse_condition(word);
        ASSERT_EQ(expr.kind(), ConditionExpr::Kind::Number) << word;
        EXPECT_TRUE(std::isnan(expr.number())) << word;
    }
    // A word that is not a number in full becomes a variable kept byte for byte, so partial
    // matches like "infinit" or "nana" are names.
    for (const char* word : {"1e", "e5", ".", "-", "0x10", "1_000", "1.2.3", "--1", "+-1", "-rsi", "infinit",
                             "nana", "1e5.0", "1\r", "RSI", "1,5"}) {
        const ConditionExpr expr = parse_condition(word);
        ASSERT_EQ(expr.kind(), ConditionExpr::Kind::Variable) << word;
        EXPECT_EQ(expr.name(), word);
    }
}

namespace {

struct EvalCase {
    const char* text;
    double number;      // eval_number's value; ignored when `missing` is set
    // eval_bool's value, also ignored when `missing` is set.
    bool truth;
    const char* missing;  // the UnknownFeature name, or nullptr
};

// The cases require a tiny absolute tolerance for ==. 0.3 and near, about 5.6e-17 apart, compare
// equal, while 1e6 and the next double, about 1.2e-10 apart, do not.
VariableMap eval_variables() {
    return {
        {"a", 1.0},           {"b", 2.0},
        {"zero", 0.0},        {"x_nan", std::numeric_limits<double>::quiet_NaN()},
        {"near", 0.30000000000000004},
        {"big", 1000000.0},   {"big_next", std::nextafter(1000000.0, 2000000.0)},
        {"rsi", 25.0},
    };
}

// Every comparison with NaN is false, != included, and so is inf == inf. As a logical operand, NaN
// counts as true. Comparisons yield 1 or 0, and a bare value is itself and true when nonzero. A
// missing name is reported even where && or || would short-circuit, and it is the first missing
// name from the left. Names keep letter case.
const EvalCase eval_cases[] = {
    {"a < b", 1.0, true, nullptr},
    {"a > b", 0.0, false, nullptr},
    {"a >= 1", 1.0, true, nullptr},
    {"a <= 0.5", 0.0, false, nullptr},
    {"near == 0.3", 1.0, true, nullptr},
    {"near != 0.3", 0.0, false, nullptr},
    {"big == big_next", 0.0, false, nullptr},
    {"big != big_next", 1.0, true, nullptr},
    {"x_nan == 1", 0.0, false, nullptr},
    {"x_nan != 1", 0.0, false, nullptr},
    {"x_nan > 0", 0.0, false, nullptr},
    {"x_nan <= 0", 0.0, false, nullptr},
    {"inf == inf", 0.0, false, nullptr},
    {"inf != inf", 0.0, false, nullptr},
    {"x_nan && a", 1.0, true, nullptr},
    {"x_nan || zero", 1.0, true, nullptr},
    {"a", 1.0, true, nullptr},
    {"-3", -3.0, true, nullptr},
    {"zero", 0.0, false, nullptr},
    {"a && zero", 0.0, false, nullptr},
    {"a || zero", 1.0, true, nullptr},
    {"zero || zero || b", 1.0, true, nullptr},
    {"a && b && zero", 0.0, false, nullptr},
    {"2 > 1 && 0.5", 1.0, true, nullptr},
    {"(a < b) == 1", 1.0, true, nullptr},
    {"(a < b) > (b < a)", 1.0, true, nullptr},
    {"rsi < 30 && (a > 0 || zero)", 1.0, true, nullptr},
    {"zero && missing", 0.0, false, "missing"},
    {"a || missing", 0.0, false, "missing"},
    {"first > second", 0.0, false, "first"},
    {"a > 1 && (b < 2 || m1) && m2", 0.0, false, "m1"},
    {"RSI > 0", 0.0, false, "RSI"},
    {"< < 3", 0.0, false, "<"},
    {"1\r > 0", 0.0, false, "1\r"},
};

}  // namespace

// Each condition is compiled against a fresh layout. Map values are copied into the frame by slot,
// and both evaluation paths must then agree on every case.
TEST(Evaluation, TreeOverMapAndCompiledOverFrameAgree) {
    const VariableMap variables = eval_variables();
    for (const EvalCase& c : eval_cases) {
        SCOPED_TRACE(c.text);
        const ConditionExpr expr = parse_condition(c.text);
        VariableLayout layout;
        const CompiledCondition compiled(expr, layout);
        VariableFrame frame(layout.size());
        for (uint32_t slot = 0; slot < layout.size(); ++slot) {
            // A name with no map entry leaves its slot unset, so the compiled path reports it
            // missing just as the map lookup does.
            if (auto found = variables.find(layout.name(slot)); found != variables.end()) {
                frame.set(slot, found->second);
            }
        }

        const Evaluated<double> numbers[] = {expr.eval_number(variables), compiled.eval_number(frame)};
        const Evaluated<bool> truths[] = {expr.eval_bool(variables), compiled.eval_bool(frame)};
        // Path 0 is the tree over the map, path 1 the compiled form over the frame.
        for (int path = 0; path < 2; ++path) {
            if (c.missing) {
                ASSERT_FALSE(numbers[path].ok());
                ASSERT_FALSE(truths[path].ok());
                EXPECT_EQ(*numbers[path].missing, c.missing);
                EXPECT_EQ(*truths[path].missing, c.missing);
                EXPECT_EQ(truths[path].error().condition_kind(), ConditionErrorKind::UnknownFeature);
                // The failure's error() carries the UnknownFeature kind and the display text with
                // the name.
                EXPECT_EQ(truths[path].error().what(), std::string("Unknown feature: ") + c.missing);
            } else {
                ASSERT_TRUE(numbers[path].ok());
                ASSERT_TRUE(truths[path].ok());
                EXPECT_EQ(numbers[path].value, c.number);
                EXPECT_EQ(truths[path].value, c.truth);
            }
        }
    }
}

TEST(ConditionErrorText, DisplayAndDebugForms) {
    struct Case {
        ConditionError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ConditionError::unknown_feature("rsi"), "Unknown feature: rsi", "UnknownFeature(\"rsi\")"},
        {ConditionError::unknown_feature("1\r"), "Unknown feature: 1\r", "UnknownFeature(\"1\\r\")"},
        {ConditionError::unknown_feature("a\"b\\c"), "Unknown feature: a\"b\\c", "UnknownFeature(\"a\\\"b\\\\c\")"},
        {ConditionError::unknown_feature(std::string("\t\n\x01\x7f\0", 5)), nullptr,
         "UnknownFeature(\"\\t\\n\\u{1}\\u{7f}\\0\")"},
        {ConditionError::unknown_feature("caf\xC3\xA9 \xC2\x85 \xFF"), nullptr,
         "UnknownFeature(\"caf\xC3\xA9 \\u{85} \\xff\")"},
        {ConditionError::invalid_syntax("Empty expression"), "Invalid syntax: Empty expression",
         "InvalidSyntax(\"Empty expression\")"},
        {ConditionError(ConditionErrorKind::InvalidOperator, "=>"), "Invalid operator: =>", "InvalidOperator(\"=>\")"},
        {ConditionError(ConditionErrorKind::InvalidNumber, "1x"), "Invalid number: 1x", "InvalidNumber(\"1x\")"},
    };
    for (const Case& c : cases) {
        // A null display means only the debug form is compared, for texts whose raw display is not
        // worth checking.
        if (c.display) {
            EXPECT_EQ(c.error.what(), std::string(c.display));
        }
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(Evaluation, LongChainsNeitherRecurseDeeplyNorFail) {
    // The chain a || zero && a || zero && a ... groups as a || (zero && a) || ..., so it is true.
    // Its 200,000 terms would overflow the stack if each term cost a recursion level.
    constexpr int terms = 200000;
    std::string text = "a";
    for (int i = 1; i < terms; ++i) text += i % 2 ? " || zero" : " && a";
    const ConditionExpr expr = parse_condition(text);
    VariableLayout layout;
    const CompiledCondition compiled(expr, layout);
    // Repeated names share one slot, so the whole chain needs only two.
    ASSERT_EQ(layout.size(), 2u);
    VariableFrame frame(layout.size());
    frame.set(*layout.find("a"), 1.0);
    frame.set(*layout.find("zero"), 0.0);
    const VariableMap variables = {{"a", 1.0}, {"zero", 0.0}};
    EXPECT_TRUE(expr.eval_bool(variables).value);
    EXPECT_TRUE(compiled.eval_bool(frame).value);

    // The deepest accepted nesting, each level holding pending operands, still fits the program stack.
    std::string deep = "a";
    // Each wrap leaves an || operand, an && operand and a comparison pending around the next
    // parentheses, repeated max_condition_nesting times.
    for (int i = 0; i < max_condition_nesting; ++i) deep = "a || a && a < (" + deep + ")";
    const ConditionExpr deep_expr = parse_condition(deep);
    // The deep form reuses the layout, where "a" already has its slot.
    const CompiledCondition deep_compiled(deep_expr, layout);
    // The two paths are compared with each other rather than with a fixed value.
    EXPECT_EQ(deep_compiled.eval_number(frame).value, deep_expr.eval_number(variables).value);
}

TEST(CompiledConditions, ShareSlotsAndTreatUnsetSlotsAsMissing) {
    VariableLayout layout;
    // Slots follow first appearance across every condition sharing the layout: close 0, sma 1, rsi
    // 2, bars_held 3. The exit condition reuses rsi's slot.
    const CompiledCondition entry(parse_condition("close > sma && rsi < 30"), layout);
    const CompiledCondition exit(parse_condition("rsi > 70 || bars_held >= 5"), layout);
    ASSERT_EQ(layout.size(), 4u);
    EXPECT_EQ(layout.find("close"), 0u);
    EXPECT_EQ(layout.find("rsi"), 2u);
    EXPECT_EQ(layout.find("bars_held"), 3u);
    EXPECT_FALSE(layout.find("volume").has_value());

    VariableFrame frame(layout.size());
    frame.set(0, 101.0);
    frame.set(1, 100.0);
    frame.set(2, 25.0);
    // 101 > 100 and 25 < 30 make entry true. For exit, rsi > 70 is false, and bars_held is unset,
    // so it reports missing.
    EXPECT_TRUE(entry.eval_bool(frame).value);
    const Evaluated<bool> unset = exit.eval_bool(frame);
    ASSERT_FALSE(unset.ok());
    EXPECT_EQ(*unset.missing, "bars_held");

    // erase unsets a single slot and clear unsets them all, so the first name read, close, is then
    // reported.
    frame.erase(1);
    EXPECT_EQ(*entry.eval_bool(frame).missing, "sma");
    frame.clear();
    EXPECT_EQ(*entry.eval_bool(frame).missing, "close");

    // A frame made for a smaller layout reads the later slots as absent; writing past it is a bug.
    VariableFrame short_frame(1);
    short_frame.set(0, 1.0);
    // Slot 1 lies past the one-slot frame, so sma reads as absent after close = 1.0.
    EXPECT_EQ(*entry.eval_bool(short_frame).missing, "sma");
    EXPECT_THROW(short_frame.set(1, 1.0), zentho::InvariantError);
}
