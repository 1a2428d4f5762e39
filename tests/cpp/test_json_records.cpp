// JSON form of the shared records: exact texts in both layouts, reading back, and reader errors.
#include "core/records_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "json/record_reader.hpp"

using namespace zentho;
using types::deserialize;
using types::serialize_compact;
using types::serialize_pretty;

namespace {

// A record with one winning trade. The fields left unset keep their defaults, and the expected
// text shows them as losing_trades 0, commission_amount 0.0, stop_loss null, an empty
// trade_analysis and total_commission 0.0.
BacktestResult sample_result() {
    BacktestResult r;
    r.initial_capital = 100000.0;
    r.final_capital = 100250.5;
    r.total_return = 0.002505;
    r.total_trades = 1;
    r.winning_trades = 1;
    r.equity_curve = {100000.0, 100250.5};
    r.equity_curve_timestamps = {1700000000, 1700086400};
    TradeResult t;
    t.entry_time = 1700000000;
    t.exit_time = 1700086400;
    t.entry_price = 100.0;
    t.exit_price = 102.5;
    t.side = "long";
    t.pnl = 250.5;
    t.returns = 0.025;
    t.exit_reason = ExitReason::TakeProfit;
    t.contract_size = 1.0;
    t.quantity = 100.0;
    t.take_profit = 102.5;
    r.trades = {t};
    // A NaN value is written as null, as the expected text shows under "metrics".
    r.metrics = {{"sharpe_ratio", std::numeric_limits<double>::quiet_NaN()}};
    // Brace order is timestamp, then drawdown, matching the member order in the text.
    r.drawdown_series = {{1700000000, 0.0}};
    r.daily_returns = {{"2023-11-14", 0.0}};
    return r;
}

// The exact indented form: two spaces per level and `"key": value` with one space. Whole doubles
// keep ".0" while integer fields are bare. The exit reason is written by name and an absent level
// as null. There is no trailing newline.
const std::string sample_indented = R"({
  "initial_capital": 100000.0,
  "final_capital": 100250.5,
  "total_return": 0.002505,
  "total_trades": 1,
  "winning_trades": 1,
  "losing_trades": 0,
  "equity_curve": [
    100000.0,
    100250.5
  ],
  "equity_curve_timestamps": [
    1700000000,
    1700086400
  ],
  "trades": [
    {
      "entry_time": 1700000000,
      "exit_time": 1700086400,
      "entry_price": 100.0,
      "exit_price": 102.5,
      "side": "long",
      "pnl": 250.5,
      "returns": 0.025,
      "exit_reason": "TakeProfit",
      "contract_size": 1.0,
      "quantity": 100.0,
      "commission_amount": 0.0,
      "take_profit": 102.5,
      "stop_loss": null
    }
  ],
  "metrics": {
    "sharpe_ratio": null
  },
  "trade_analysis": {},
  "total_commission": 0.0,
  "drawdown_series": [
    {
      "timestamp": 1700000000,
      "drawdown": 0.0
    }
  ],
  "daily_returns": [
    {
      "date": "2023-11-14",
      "return_pct": 0.0
    }
  ]
})";

// The indented text without its layout whitespace (the sample's texts hold no spaces).
std::string without_layout(const std::string& text) {
    // Dropping every space and newline turns the indented text into the compact one. This works
    // only because no string value in the sample contains a space.
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\n') out.push_back(c);
    }
    return out;
}

// Every line after the first indented by `prefix`.
std::string shifted(const std::string& text, const std::string& prefix) {
    // The first line is left as is because it continues on the line of the enclosing key; each
    // later line gains the prefix.
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == '\n') out += prefix;
    }
    return out;
}

// The compact text with the two hash maps in key order (their own iteration order is not fixed).
std::string canonical(BacktestResult r) {
    // The two maps are written first in sorted key order and then cleared, so the compact record
    // after them shows `{}` for both. Comparing these strings compares whole records without
    // depending on hash order. Because NaN and infinities are written as null, records that hold
    // them compare equal as text even though NaN != NaN.
    std::string out;
    // r is a copy, so clearing its maps leaves the caller's record untouched.
    for (auto* metrics : {&r.metrics, &r.trade_analysis}) {
        // A writer built without a layout writes the compact form; the interrupt test compares
        // such output to serialize_compact.
        json::Writer w(out);
        w.begin_object();
        // Copying into std::map sorts the keys, so the written order no longer depends on how the
        // hash map iterates.
        for (const auto& [key, value] : std::map<std::string, double>(metrics->begin(), metrics->end())) {
            w.member(key, value);
        }
        w.end_object();
        metrics->clear();
    }
    serialize_compact(r, out);
    return out;
}

// Reads the whole text as a T and returns the error message, or "" when it succeeds.
template <class T>
std::string failure(const std::string& text) {
    try {
        deserialize<T>(text);
    } catch (const json::ParseError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RecordsJson, BothLayoutsWriteTheExactText) {
    const BacktestResult r = sample_result();
    std::string indented, compact;
    serialize_pretty(r, indented);
    serialize_compact(r, compact);
    EXPECT_EQ(indented, sample_indented);
    EXPECT_EQ(compact, without_layout(sample_indented));

    // Nested under a key of an enclosing document: members at depth 2, a trade's members at depth 4.
    std::string dashboard;
    // write_json continues at the writer's current depth, so the record starts on the key's line
    // and its members sit one level deeper.
    json::Writer w(dashboard, json::Writer::Layout::Indented);
    w.begin_object();
    w.key("backtest_result");
    types::write_json(w, r);
    w.end_object();
    // Nesting one level deeper only adds two spaces after each newline.
    EXPECT_EQ(dashboard, "{\n  \"backtest_result\": " + shifted(sample_indented, "  ") + "\n}");
    // 8 spaces means depth 4: the outer object, the record, the trades list and the trade.
    EXPECT_NE(dashboard.find("\n        \"entry_time\": 1700000000,"), std::string::npos);

    // Appending at a caller's depth.
    std::string appended = "[";
    // Starting at depth 3 writes the opening brace inline, the members at depth 4 (8 spaces) and
    // the closing brace at depth 3 (6 spaces).
    serialize_pretty(r.drawdown_series[0], appended, 3);
    EXPECT_EQ(appended, "[{\n        \"timestamp\": 1700000000,\n        \"drawdown\": 0.0\n      }");
}

// The interrupt is ticked for list elements only.
TEST(RecordsJson, AWritersInterruptIsTickedOncePerListElement) {
    BacktestResult r = sample_result();
    r.equity_curve = {1.0, 2.0, 3.0};
    r.equity_curve_timestamps = {1, 2, 3};
    r.drawdown_series = {{1, 0.0}, {2, -0.5}, {3, -0.25}, {4, 0.0}};
    // Five default DailyReturn entries, enough to be counted.
    r.daily_returns.resize(5);
    int polls = 0;
    // A captureless lambda taking the counter through the void* context.
    Interrupt counting([](void* count) { ++*static_cast<int*>(count); }, &polls, 1);
    std::string text;
    json::Writer w(text);
    w.set_interrupt(&counting);
    types::write_json(w, r);
    // 16 ticks in all. The one metrics entry adds nothing, so map members do not tick.
    EXPECT_EQ(polls, 3 + 3 + 1 + 4 + 5);  // curve, timestamps, trades, drawdowns, days
    std::string unpolled;
    serialize_compact(r, unpolled);
    // Ticking does not change the text written.
    EXPECT_EQ(text, unpolled);
}

// An ExitReason is written as its quoted name. A string escapes its tab and quotes but keeps the
// UTF-8 bytes raw, and -0.0 keeps its sign.
TEST(RecordsJson, SmallRecordsAndEmptyContainers) {
    std::string out;
    serialize_compact(ExitReason::MinProfitReached, out);
    EXPECT_EQ(out, R"("MinProfitReached")");
    out.clear();
    DailyReturn day{"tab\there \"q\" \xc3\xa9", -0.0};
    serialize_compact(day, out);
    EXPECT_EQ(out, R"({"date":"tab\there \"q\" )" "\xc3\xa9" R"(","return_pct":-0.0})");
    for (const bool indented : {false, true}) {
        BacktestResult empty;
        out.clear();
        indented ? serialize_pretty(empty, out) : serialize_compact(empty, out);
        // Empty containers are written as [] and {} with nothing inside, in both layouts.
        EXPECT_NE(out.find(indented ? R"("trades": [],)" : R"("trades":[],)"), std::string::npos) << out;
        EXPECT_NE(out.find(indented ? R"("metrics": {},)" : R"("metrics":{},)"), std::string::npos) << out;
    }
}

TEST(RecordsJson, WrittenResultsReadBack) {
    BacktestResult r = sample_result();
    std::vector<TradeResult> trades = r.trades.to_vector();
    trades.push_back(trades[0]);
    // A quote, a tab, UTF-8 bytes and a raw control byte must all be escaped on writing and come
    // back unchanged.
    trades[1].side = "sh\"ort\t\xc3\xa9\x01";
    trades[1].take_profit.reset();
    // Infinity is written as null, which reads back as no level, as checked below.
    trades[1].stop_loss = std::numeric_limits<double>::infinity();  // written null: no level
    trades[1].exit_reason = ExitReason::None;
    r.trades = Series<TradeResult>(trades);
    r.metrics = {{"max_drawdown", -0.125}, {"sharpe_ratio", 1.25}, {"nan", std::nan("")}, {"x", 1e-7}};
    // -infinity is also written null and reads back as NaN; canonical still matches because NaN is
    // written null too.
    r.trade_analysis = {{"avg_win", 250.5}, {"avg_loss", -std::numeric_limits<double>::infinity()}};
    r.equity_curve = {100000.0, 100250.5, std::numeric_limits<double>::quiet_NaN()};
    // The extreme values of int64 and uint64 must survive the text form exactly.
    r.equity_curve_timestamps = {1700000000, 1700086400, std::numeric_limits<int64_t>::min()};
    r.losing_trades = std::numeric_limits<uint64_t>::max();
    for (const bool indented : {false, true}) {
        std::string text;
        indented ? serialize_pretty(r, text) : serialize_compact(r, text);
        const BacktestResult back = deserialize<BacktestResult>(text);
        // Compared as canonical text, since the NaN entries would fail a field-by-field equality
        // check.
        EXPECT_EQ(canonical(back), canonical(r));
        // null in a float field reads as NaN; a null level reads as no level.
        EXPECT_TRUE(std::isnan(back.metrics.at("nan")));
        EXPECT_TRUE(std::isnan(back.trade_analysis.at("avg_loss")));
        EXPECT_TRUE(std::isnan(back.equity_curve.back()));
        EXPECT_FALSE(back.trades[1].stop_loss.has_value());
        EXPECT_EQ(back.trades[1].side, r.trades[1].side);
    }
    // Every ExitReason from 0 up to exit_reason_count - 1 round-trips through its name.
    for (int i = 0; i < types::exit_reason_count; ++i) {
        std::string text;
        serialize_compact(static_cast<ExitReason>(i), text);
        EXPECT_EQ(deserialize<ExitReason>(text), static_cast<ExitReason>(i)) << text;
    }
}

TEST(RecordsJson, ReaderAcceptsTheOtherFormsOfARecord) {
    // Array forms, unknown keys at every level (repeated, any valid value), integers as floats,
    // absent levels, the one-key exit reason, and a repeated map key keeping the later value.
    const std::string text = R"({"zz":{"a":[1,{"b":"\u00e9"}],"c":-0.5e3},
      "initial_capital": 100000, "final_capital":1, "total_return":-1e-2, "total_trades":2,
      "winning_trades":1, "losing_trades":1, "equity_curve":[1,null], "equity_curve_timestamps":[-5],
      "trades":[[1,2,3,4,"long",5,6,"Signal",7,8,9,null,10.5],
                {"exit_reason":{"NightExit":null},"entry_time":1,"exit_time":2,"entry_price":3,"zz":null,
                 "exit_price":4,"side":"","pnl":5,"returns":6,"contract_size":7,"quantity":8,"zz":[],
                 "commission_amount":9}],
      "metrics":{"a":1,"a":2.5}, "trade_analysis":{}, "total_commission":0,
      "drawdown_series":[[7,-0.5]], "daily_returns":[["2024-01-02",0.5]], "zz":"again"})";
    // The array form of a trade lists its 13 fields in written order, so the 12th, null, is
    // take_profit and the 13th is stop_loss. The object form may leave out both levels. Unknown
    // "zz" keys may repeat and hold any valid value, while a known field may appear only once.
    const BacktestResult r = deserialize<BacktestResult>(text);
    EXPECT_EQ(r.initial_capital, 100000.0);
    // "-1e-2" and the literal -0.01 parse to the same nearest double, so they compare exactly.
    EXPECT_EQ(r.total_return, -0.01);
    EXPECT_EQ(r.total_trades, 2u);
    ASSERT_EQ(r.equity_curve.size(), 2u);
    // A null in a float list reads as NaN.
    EXPECT_TRUE(std::isnan(r.equity_curve[1]));
    EXPECT_EQ(r.equity_curve_timestamps, std::vector<int64_t>{-5});
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::Signal);
    EXPECT_FALSE(r.trades[0].take_profit.has_value());
    EXPECT_EQ(r.trades[0].stop_loss, 10.5);
    EXPECT_EQ(r.trades[0].commission_amount, 9.0);
    EXPECT_EQ(r.trades[1].exit_reason, ExitReason::NightExit);
    EXPECT_FALSE(r.trades[1].take_profit.has_value());
    EXPECT_FALSE(r.trades[1].stop_loss.has_value());
    // The later of the two "a" values wins.
    EXPECT_EQ(r.metrics, (types::Metrics{{"a", 2.5}}));
    EXPECT_EQ(r.drawdown_series[0].timestamp, 7);
    EXPECT_EQ(r.drawdown_series[0].drawdown, -0.5);
    EXPECT_EQ(r.daily_returns[0].date, "2024-01-02");
}

// A record reads as an object with named fields or as an array of exactly its field count. A
// length error is reported after the closing bracket ("[1]" at column 3). A missing field is
// reported at the closing brace. A duplicate field is reported once the repeated key and any
// whitespace after it are read, before its colon: 15 + 11 = 26, or 27 with one space. Names are
// case-sensitive, so "Timestamp" is skipped as unknown and only the missing field is named.
// Unknown values are still checked in full, so a syntax or UTF-8 fault inside "x" fails the read.
TEST(RecordsJson, ReaderErrorsAndTheirPositions) {
    // Texts of a record reader, each with where reading stopped.
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string names =
        "expected one of `None`, `TakeProfit`, `StopLoss`, `Signal`, `EndOfData`, `StrategyExit`, "
        "`MaxBarsReached`, `MaxTimeReached`, `NightExit`, `MaxDrawdown`, `MinProfitReached`";
    const Case drawdown_cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"timestamp":1,"drawdown":0.5} x)", "trailing characters at line 1 column 32"},
        {"3", "invalid type: integer `3`, expected struct DrawdownPoint at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct DrawdownPoint at line 1 column 3"},
        {"[1]", "invalid length 1, expected struct DrawdownPoint with 2 elements at line 1 column 3"},
        {"[]", "invalid length 0, expected struct DrawdownPoint with 2 elements at line 1 column 2"},
        {"[1,0.5,3,[]]", "invalid length 4, expected struct DrawdownPoint with 2 elements at line 1 column 12"},
        {"[1,0.5,]", "trailing comma at line 1 column 8"},
        {"[1,0.5", "EOF while parsing a list at line 1 column 6"},
        {"{}", "missing field `timestamp` at line 1 column 2"},
        {R"({"timestamp":1})", "missing field `drawdown` at line 1 column 15"},
        {R"({"timestamp":1,"timestamp":2,"drawdown":0})", "duplicate field `timestamp` at line 1 column 26"},
        {R"({"timestamp":1,"timestamp" :2})", "duplicate field `timestamp` at line 1 column 27"},
        {R"({"timestamp":1.5,"drawdown":0})", "invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
        {R"({"timestamp":null,"drawdown":0})", "invalid type: null, expected i64 at line 1 column 17"},
        {R"({"timestamp":1,"drawdown":"0"})", "invalid type: string \"0\", expected f64 at line 1 column 29"},
        {R"({"timestamp":1,"drawdown":0,"x":[1,}]})", "expected value at line 1 column 36"},
        {"{\"timestamp\":1,\"drawdown\":0,\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 35"},
        {R"({"Timestamp":1,"drawdown":0})", "missing field `timestamp` at line 1 column 28"},
        {"{\"timestamp\":1,\n\"drawdown\":0,\n\"drawdown\":1}", "duplicate field `drawdown` at line 3 column 10"},
    };
    // Each DrawdownPoint case compared by its complete message.
    for (const auto& c : drawdown_cases) EXPECT_EQ(failure<types::DrawdownPoint>(c.text), c.message) << c.text;

    // Variant names are case-sensitive and a number is never accepted as an exit reason.
    const Case trade_cases[] = {
        {R"("takeprofit")", "unknown variant `takeprofit`, " + names + " at line 1 column 12"},
        {"3", "expected value at line 1 column 1"},
    };
    for (const auto& c : trade_cases) EXPECT_EQ(failure<ExitReason>(c.text), c.message) << c.text;

    // The first seven trade fields in written order, used as a shared prefix for the trade cases.
    const std::string trade_fields =
        R"("entry_time":1,"exit_time":2,"entry_price":3,"exit_price":4,"side":"long","pnl":5,"returns":6,)";
    // The array form of a result needs 14 elements, and its length is checked at the end ("[1,2]"
    // at column 5). As the top-level value, 127 nested arrays fail on type at once: the first
    // element is a sequence where an f64 is expected. Under the unknown key "x" the same text is
    // skipped, and with the enclosing object it reaches 128 levels, giving column 5 + 127 = 132. A
    // number out of range fails only when it is read as a field.
    const Case result_cases[] = {
        {"[1,2]", "invalid length 2, expected struct BacktestResult with 14 elements at line 1 column 5"},
        {R"({"total_trades":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"total_trades":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
        {R"({"equity_curve":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
        {R"({"metrics":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
        {R"({"metrics":{"a":true}})", "invalid type: boolean `true`, expected f64 at line 1 column 20"},
        {R"({"equity_curve_timestamps":[1,null]})", "invalid type: null, expected i64 at line 1 column 34"},
        {R"({"trades":[{}]})", "missing field `entry_time` at line 1 column 13"},
        {R"({"trades":[[1,2,3,4,"s",5,6,"Signal",7,8,9,null]]})",
         "invalid length 12, expected struct TradeResult with 13 elements at line 1 column 48"},
        {R"({"trades":[{)" + trade_fields + R"("exit_reason":"stoploss"}]})",
         "unknown variant `stoploss`, " + names + " at line 1 column 130"},
        {R"({"trades":[{)" + trade_fields + R"("exit_reason":3}]})", "expected value at line 1 column 121"},
        {R"({"trades":[{)" + trade_fields + R"("exit_reason":"None","take_profit":null}]})",
         "missing field `contract_size` at line 1 column 146"},
        {R"({"trades":[{)" + trade_fields + R"("exit_reason":"None","stop_loss":"1"}]})",
         "invalid type: string \"1\", expected f64 at line 1 column 142"},
        {R"({"initial_capital":1,"final_capital":1,"total_return":0,"total_trades":0,"winning_trades":0,)"
         R"("losing_trades":0,"equity_curve":[],"equity_curve_timestamps":[],"metrics":{},"trade_analysis":{},)"
         R"("total_commission":0,"drawdown_series":[],"daily_returns":[]})",
         "missing field `trades` at line 1 column 251"},
        {std::string(127, '[') + std::string(127, ']'), "invalid type: sequence, expected f64 at line 1 column 1"},
        {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 132"},
        {R"({"metrics":{"a":1e999}})", "number out of range at line 1 column 21"},
    };
    // Each BacktestResult case compared by its complete message.
    for (const auto& c : result_cases) EXPECT_EQ(failure<BacktestResult>(c.text), c.message) << c.text;
}
