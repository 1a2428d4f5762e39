// Strategy documents: record rules of both forms, reader and condition errors, compiled rules.
#include "graph_backtester/strategy.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zentho::graph_backtester;

namespace {

// The text of the StrategyError that compiling `json` throws, or "compiled".
std::string compile_error(const std::string& json) {
    // Only StrategyError is caught; any other exception escapes and fails the test.
    try {
        CompiledStrategy::from_json(json);
    } catch (const StrategyError& error) {
        return error.what();
    }
    return "compiled";
}

// A document whose entry rule list is `entry` and whose other members are `rest` (may be empty).
std::string document(const std::string& entry, const std::string& rest = "") {
    // Worked: document("[]", "\"max_hold_bars\": -1") gives {"entry_rules": [], "exit_rules": [],
    // "max_hold_bars": -1}. The columns in the error table depend on this exact spacing: the entry
    // text starts at column 17.
    return R"({"entry_rules": )" + entry + R"(, "exit_rules": [])" + (rest.empty() ? "" : ", " + rest) + "}";
}

}  // namespace

TEST(StrategyJson, ObjectFormReadsEverySettingAndSkipsUnknownKeys) {
    // Unknown members are skipped wherever they sit, including the entry_rules key nested inside
    // meta. The integer 1 given for stop_loss_pct is read as 1.0.
    const CompiledStrategy strategy = CompiledStrategy::from_json(R"({
        "name": "demo", "meta": {"tags": [1, {"x": null}], "entry_rules": 5},
        "entry_rules": [
            {"condition": "rsi < 30 && close > sma", "signal": "buy_dip", "note": [true]},
            {"condition": "rsi > 70", "signal": "Go_SHORTER", "direction": null},
            {"condition": "x", "signal": "short", "direction": 0},
            {"direction": 5, "signal": "fade", "condition": "y"}
        ],
        "exit_rules": [{"condition": "rsi > 70 || bars_held >= 3", "reason": "overbought", "extra": 1}],
        "stop_loss_pct": 1, "take_profit_pct": 0.05, "max_hold_bars": 10, "position_size": -2.5
    })");
    const StrategyConfig& config = strategy.config();
    EXPECT_EQ(config.stop_loss_pct, 1.0);
    EXPECT_EQ(config.take_profit_pct, 0.05);
    EXPECT_EQ(config.max_hold_bars, 10u);
    // A negative position_size is kept, and quantity() returns it as set.
    EXPECT_EQ(config.position_size, -2.5);
    EXPECT_EQ(config.quantity(), -2.5);
    ASSERT_EQ(config.entry_rules.size(), 4u);
    EXPECT_EQ(config.entry_rules[0].condition, "rsi < 30 && close > sma");

    const auto& entries = strategy.entry_rules();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].signal, "buy_dip");
    // to_string wraps every binary operation in parentheses, so the precedence the parser chose
    // can be seen.
    EXPECT_EQ(entries[0].condition.to_string(), "((rsi < 30) && (close > sma))");
    // A null direction reads as absent.
    EXPECT_FALSE(entries[1].direction.has_value());
    // An explicit direction is used as given, 0 and 5 even against a "short" or other signal.
    // Otherwise the direction comes from the signal text: buy_dip gives 1 and Go_SHORTER gives -1.
    const int32_t directions[] = {1, -1, 0, 5};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].position_direction, directions[i]) << i;
    EXPECT_EQ(entries[2].direction, 0);

    ASSERT_EQ(strategy.exit_rules().size(), 1u);
    EXPECT_EQ(strategy.exit_rules()[0].reason, "overbought");
    EXPECT_EQ(strategy.exit_rules()[0].condition.to_string(), "((rsi > 70) || (bars_held >= 3))");

    // One layout for all rules, entry variables first, each name once.
    const std::vector<std::string> names(strategy.variables().names().begin(), strategy.variables().names().end());
    // rsi appears in the exit rule too but is listed once, at the place where it first appears.
    EXPECT_EQ(names, (std::vector<std::string>{"rsi", "close", "sma", "x", "y", "bars_held"}));
}

TEST(StrategyJson, ArrayFormsAndEmptyStrategies) {
    // The array form gives the six members by position: entry rules, exit rules, stop_loss_pct,
    // take_profit_pct, max_hold_bars, position_size. Entry records are [condition, signal,
    // direction] and exit records are [condition, reason].
    const CompiledStrategy arrays = CompiledStrategy::from_json(
        R"([[["a > 1", "long_a", null], ["b > 1", "b", -1]], [["a < 0", "stop"]], null, 0.1, 0, null])");
    EXPECT_FALSE(arrays.config().stop_loss_pct.has_value());
    EXPECT_EQ(arrays.config().take_profit_pct, 0.1);
    EXPECT_EQ(arrays.config().max_hold_bars, 0u);
    // With no position_size, quantity() falls back to 1.0.
    EXPECT_EQ(arrays.config().quantity(), 1.0);
    ASSERT_EQ(arrays.entry_rules().size(), 2u);
    EXPECT_EQ(arrays.entry_rules()[0].position_direction, 1);
    EXPECT_EQ(arrays.entry_rules()[1].position_direction, -1);
    EXPECT_EQ(arrays.exit_rules()[0].reason, "stop");

    // Rules in object form inside an array document, and the reverse, are both records.
    const CompiledStrategy mixed = CompiledStrategy::from_json(
        R"({"entry_rules": [["a > 1", "x", 2]], "exit_rules": [{"reason": "r", "condition": "a < 1"}]})");
    // An explicit 2 in the third place of an array record is kept as the direction.
    EXPECT_EQ(mixed.entry_rules()[0].position_direction, 2);
    EXPECT_EQ(mixed.exit_rules()[0].reason, "r");

    const CompiledStrategy empty = CompiledStrategy::from_json(
        R"({"entry_rules": [], "exit_rules": [], "stop_loss_pct": null, "max_hold_bars": null})");
    EXPECT_TRUE(empty.entry_rules().empty());
    EXPECT_TRUE(empty.exit_rules().empty());
    // Explicit nulls leave the optional settings unset, the same as leaving them out.
    EXPECT_FALSE(empty.config().stop_loss_pct || empty.config().take_profit_pct || empty.config().max_hold_bars ||
                 empty.config().position_size);
    EXPECT_EQ(empty.variables().size(), 0u);
    // Without conditions there are no variables, so the frame has no slots.
    EXPECT_EQ(empty.make_frame().size(), 0u);
}

TEST(StrategyJson, DirectionFromSignalText) {
    struct Case {
        const char* signal;
        int32_t direction;
    };
    // Any case-insensitive occurrence of "short" gives -1, "shorts" and "go_ShOrT_now" included.
    // Text without it gives 1, whether it is split by a space, empty, or holds non-ASCII bytes.
    const Case cases[] = {{"short", -1}, {"SHORT", -1}, {"go_ShOrT_now", -1}, {"shorts", -1}, {"long", 1},
                          {"shor t", 1}, {"", 1},        {"sh\xC3\xB6rt", 1}, {"buy", 1}};
    for (const Case& c : cases) EXPECT_EQ(direction_from_signal(c.signal), c.direction) << c.signal;
}

TEST(StrategyJson, ReaderErrorsCarryTextAndPosition) {
    struct Case {
        std::string json;
        const char* error;
    };
    // Each message ends with a line and column, and the empty document gives column 0. Length
    // errors point at the end of the offending array ("[[], []]" at column 8), and missing fields
    // at the end of their object ("{}" at column 2). Duplicates point at the end of the repeated
    // key. Numbers must fit the target type: 2147483648 and -2147483649 lie just outside i32, -1
    // is refused for u64, and 1.0, 1.5 and 10.0 are refused where an integer is expected.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"entry_rules\": [], \"exit_rules\": []} x", "trailing characters at line 1 column 39"},
        {"{\"entry_rules\": [], ", "EOF while parsing a value at line 1 column 20"},
        {"\"text\"", "invalid type: string \"text\", expected struct StrategyConfig at line 1 column 6"},
        {"{\"exit_rules\": []}", "missing field `entry_rules` at line 1 column 18"},
        {"{}", "missing field `entry_rules` at line 1 column 2"},
        {"{\"entry_rules\": []}", "missing field `exit_rules` at line 1 column 19"},
        {"{\"entry_rules\": [], \"entry_rules\": [], \"exit_rules\": []}",
         "duplicate field `entry_rules` at line 1 column 33"},
        {"[[], []]", "invalid length 2, expected struct StrategyConfig with 6 elements at line 1 column 8"},
        {"[[], [], null, null, null, null, 1]",
         "invalid length 7, expected struct StrategyConfig with 6 elements at line 1 column 35"},
        {document("{}"), "invalid type: map, expected a sequence at line 1 column 16"},
        {document("[1]"), "invalid type: integer `1`, expected struct EntryRule at line 1 column 18"},
        {document("[{\"condition\": \"a\"}]"), "missing field `signal` at line 1 column 35"},
        {document("[{\"signal\": \"s\"}]"), "missing field `condition` at line 1 column 32"},
        {document("[{\"condition\": \"a\", \"signal\": \"s\", \"signal\": \"t\"}]"),
         "duplicate field `signal` at line 1 column 59"},
        {document("[[\"a\", \"s\"]]"), "invalid length 2, expected struct EntryRule with 3 elements at line 1 column 27"},
        {document("[{\"condition\": 5, \"signal\": \"s\"}]"),
         "invalid type: integer `5`, expected a string at line 1 column 32"},
        {document("[{\"condition\": \"a\", \"signal\": \"s\", \"direction\": 1.0}]"),
         "invalid type: floating point `1.0`, expected i32 at line 1 column 67"},
        {document("[{\"condition\": \"a\", \"signal\": \"s\", \"direction\": 2147483648}]"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 74"},
        {document("[{\"condition\": \"a\", \"signal\": \"s\", \"direction\": -2147483649}]"),
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 75"},
        {"{\"entry_rules\": [], \"exit_rules\": [true]}",
         "invalid type: boolean `true`, expected struct ExitRule at line 1 column 39"},
        {"{\"entry_rules\": [], \"exit_rules\": [[\"a\"]]}",
         "invalid length 1, expected struct ExitRule with 2 elements at line 1 column 40"},
        {"{\"entry_rules\": [], \"exit_rules\": [{\"condition\": \"a\"}]}",
         "missing field `reason` at line 1 column 53"},
        {document("[]", "\"stop_loss_pct\": \"0.1\""),
         "invalid type: string \"0.1\", expected f64 at line 1 column 60"},
        {document("[]", "\"position_size\": true"), "invalid type: boolean `true`, expected f64 at line 1 column 59"},
        {document("[]", "\"max_hold_bars\": 1.5"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 58"},
        {document("[]", "\"max_hold_bars\": -1"), "invalid value: integer `-1`, expected u64 at line 1 column 57"},
        {"{\n  \"entry_rules\": [],\n  \"exit_rules\": [],\n  \"max_hold_bars\": 10.0\n}",
         "invalid type: floating point `10.0`, expected u64 at line 4 column 23"},
        // Reading comes before compiling: a later reader fault beats an earlier bad condition.
        {document("[{\"condition\": \"\", \"signal\": \"s\"}]", "\"max_hold_bars\": -1"),
         "invalid value: integer `-1`, expected u64 at line 1 column 89"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.json), c.error) << c.json;

    try {
        // An unclosed array is a reader fault, so the error is tagged Json rather than Condition.
        CompiledStrategy::from_json("[");
        FAIL() << "no error";
    } catch (const StrategyError& error) {
        EXPECT_EQ(error.source(), StrategyError::Source::Json);
    }
}

TEST(StrategyJson, FirstBadConditionRefusesTheWholeStrategy) {
    struct Case {
        std::string json;
        const char* error;
    };
    // Compiling stops at the first condition that fails, and its message becomes the error, so one
    // bad rule refuses the whole strategy. A condition naming a feature that nothing offers still
    // compiles; the fault only shows when the rule is evaluated.
    const Case cases[] = {
        {document(R"([{"condition": "", "signal": "s"}])"), "Invalid syntax: Empty expression"},
        {document(R"([{"condition": "a > 1", "signal": "s"}, {"condition": "a = 1", "signal": "t"}])"),
         "Invalid syntax: Single '=' not supported, use '=='"},
        {R"({"entry_rules": [], "exit_rules": [["a > 1", "x"], ["b >", "y"]]})",
         "Invalid syntax: Unexpected end of expression"},
        // Entry rules are compiled before exit rules, whatever their place in the text.
        {R"({"exit_rules": [["(a", "x"]], "entry_rules": [["a b", "s", null]]})", "Invalid syntax: Unexpected token: b"},
        {document(R"j([{"condition": "never_offered > 1 && (x || y)", "signal": "s"}])j"), "compiled"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.json), c.error) << c.json;

    try {
        // The same kind of fault inside an array record is tagged Condition.
        CompiledStrategy::from_json(document(R"([["a >", "s", null]])"));
        FAIL() << "no error";
    } catch (const StrategyError& error) {
        EXPECT_EQ(error.source(), StrategyError::Source::Condition);
    }
}

TEST(CompiledStrategyRun, RulesEvaluateAgainstOneSharedFrame) {
    const CompiledStrategy strategy = CompiledStrategy::from_json(R"({
        "entry_rules": [["close > sma && rsi < 30", "dip", null], ["missing_feature > 0", "never", null]],
        "exit_rules": [["bars_held >= 2 || rsi > 70", "done"]]})");
    const VariableLayout& layout = strategy.variables();
    // make_frame gives one frame sized to the layout. Slots are set through the index layout.find
    // returns, and entry and exit rules all read that frame.
    VariableFrame frame = strategy.make_frame();
    frame.set(*layout.find("close"), 101.0);
    frame.set(*layout.find("sma"), 100.0);
    frame.set(*layout.find("rsi"), 25.0);

    // 101 > 100 and 25 < 30, so the first entry rule holds.
    EXPECT_TRUE(strategy.entry_rules()[0].program.eval_bool(frame).value);
    // missing_feature was never set, so evaluation yields an error naming it instead of a value.
    const Evaluated<bool> never = strategy.entry_rules()[1].program.eval_bool(frame);
    ASSERT_FALSE(never.ok());
    EXPECT_EQ(never.error().debug(), "UnknownFeature(\"missing_feature\")");

    // The exit pass adds the position's variables to the same frame.
    EXPECT_EQ(*strategy.exit_rules()[0].program.eval_bool(frame).missing, "bars_held");
    frame.set(*layout.find("bars_held"), 2.0);
    // 2 >= 2, so the exit rule now holds.
    EXPECT_TRUE(strategy.exit_rules()[0].program.eval_bool(frame).value);
}
