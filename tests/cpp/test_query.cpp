// Pattern queries: the step grammar, numbers, the matcher's counts and confidences, ids and outcomes.
#include "base/number_format.hpp"
#include "graph_analyzer/query.hpp"

#include "graph_analyzer/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace zentho::graph_analyzer;
using zentho::ExitReason;
using zentho::TradeResult;

namespace {

TradeResult trade(int64_t entry_time, double pnl, ExitReason reason, double entry_price = 100.0) {
    TradeResult t;
    t.entry_time = entry_time;
    // wrapping_add keeps the exit time defined at the int64 limit used by EndTimeWraps; the exit
    // comes 10 after the entry.
    t.exit_time = wrapping_add(entry_time, 10);
    t.entry_price = entry_price;
    t.exit_price = entry_price + pnl;
    t.side = "short";
    t.pnl = pnl;
    t.exit_reason = reason;
    return t;
}

// Conditions as "name>0.7", "name<0.4", "Long", "Short", "=TakeProfit".
std::string render(const std::vector<QueryCondition>& conditions) {
    std::string out;
    for (const QueryCondition& condition : conditions) {
        if (!out.empty()) out += ", ";
        if (const auto* t = std::get_if<QueryCondition::FeatureThreshold>(&condition.value)) {
            // The threshold is printed through the compact JSON writer, so 70 shows as 70.0 and
            // NaN as null. Any operator other than Greater or Less shows as ?.
            out += t->name + (t->op == QueryOperator::Greater ? ">" : t->op == QueryOperator::Less ? "<" : "?") +
                   zentho::json::to_compact(t->threshold);
        } else if (const auto* d = std::get_if<QueryCondition::Direction>(&condition.value)) {
            // Directions are joined with no separator, so two in one condition would read as
            // LongShort.
            for (const std::string& direction : d->directions) out += direction;
        } else {
            // The remaining alternative is the outcome, printed after = so it stands apart from a
            // direction of the same word.
            out += "=" + std::get<QueryCondition::TradeOutcome>(condition.value).outcome;
        }
    }
    return out;
}

struct ParseCase {
    const char* query;
    const char* conditions;
};

TEST(Query, EveryStepForm) {
    // Steps are split on the arrow and empty steps are dropped. Confidence forms need High or Low
    // and the _Confidence_ infix, and regime forms need High or Low. TP Hit and SL Hit need the
    // space, matching is case-sensitive, and unknown steps such as WinningStreak add nothing.
    const ParseCase cases[] = {
        {"", ""},
        {"→ →→", ""},
        {"WinningStreak → LosingStreak", ""},
        {"High_Confidence_Long → TP Hit", "ML_Confidence>0.7, Long, =TakeProfit"},
        {"Low_Confidence_Short→SL Hit", "ML_Confidence<0.4, Short, =StopLoss"},
        {"High_Confidence_", "ML_Confidence>0.7"},
        {"Mid_Confidence_Long", ""},  // no level: not even the direction
        {"High_Confidence", ""},      // no "_Confidence_"
        {"High_Vol_Regime → Profitable_Trade", "Volatility_Regime>0.5, =Profitable"},
        {"Low_Vol_Regime_Profitable_Trade", "Volatility_Regime<0.5, =Profitable"},
        {"Mid_Vol_Regime_Profitable_Trade", "=Profitable"},
        {"WinningStreak → WinningStreak → Profitable_Trade", "=Profitable"},
        {"RSI > 70", "RSI>70.0"},
        {"\u00a0 RSI\t>\u2003-.5e1 ", "RSI>-5.0"},  // Unicode white space trimmed
        {">5", ">5.0"},
        {"a>b>c", ""},
        {"x > nan", "x>null"},
        {"Long → Short", "Long, Short"},
        {"Long!", ""},
        {"long", ""},
        {"TP Hit SL Hit", "=TakeProfit"},
        {"SL Hit Profitable_Trade", "=StopLoss"},
        {"TP_Hit", ""},
        {"High_Confidence_Long > 5", "ML_Confidence>0.7, Long"},  // the first test that applies decides
    };
    // Each query's conditions are rendered and compared as one string, and the query is streamed
    // with any failure to name the case.
    for (const ParseCase& c : cases) EXPECT_EQ(render(parse_query(c.query)), c.conditions) << c.query;
}

TEST(Query, InvalidNumbersFailTheWholeQuery) {
    // A bad number after > fails the whole parse, even with a valid step before it, as in Long → x
    // >. A missing operand before > is accepted, as in >5.
    for (const char* query : {"x > abc", "Long → x >", "x > 1e", "x > 0x10", "x > 1,5", "x > --1", "x > nan(1)", "x > ."}) {
        try {
            parse_query(query);
            ADD_FAILURE() << query;
        } catch (const zentho::Error& error) {
            // The message and the Value kind are the same for every case.
            EXPECT_EQ(error.message(), "Invalid numeric value") << query;
            EXPECT_EQ(error.kind(), zentho::ErrorKind::Value);
        }
    }
}

TEST(Query, NumberGrammar) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Accepted forms are an optional sign, digits with an optional fraction or a trailing point,
    // an optional exponent, and inf, infinity or nan in any case. Overflow gives ±inf, underflow
    // gives 0, and the 30-digit value rounds to the nearest double.
    const std::pair<const char*, double> valid[] = {
        {"1.5", 1.5},    {"+2", 2.0},      {"-.5", -0.5},     {"3e-2", 0.03},       {"1.", 1.0},
        {"007", 7.0},    {"1E+2", 100.0},  {"inf", inf},      {"-Infinity", -inf},  {"+INF", inf},
        {"1e400", inf},  {"-1e400", -inf}, {"1e-400", 0.0},   {"0.0000e99999", 0.0}, {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& [text, value] : valid) {
        const std::optional<double> parsed = zentho::number::parse_decimal(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
    EXPECT_TRUE(std::isnan(*zentho::number::parse_decimal("NaN")));
    EXPECT_TRUE(std::isnan(*zentho::number::parse_decimal("-nan")));
    EXPECT_TRUE(std::signbit(*zentho::number::parse_decimal("-0")));
    // Rejected: empty or sign-only text, a missing mantissa or exponent digits, a second point,
    // any surrounding space, partial words, and hex or underscore forms.
    for (const char* text : {"", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "infinit", "nanx", "0x1p3", "1_000"}) {
        EXPECT_FALSE(zentho::number::parse_decimal(text).has_value()) << '"' << text << '"';
    }
}

TEST(Query, Operators) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(operator_holds(QueryOperator::Greater, 2.0, 1.0));
    EXPECT_FALSE(operator_holds(QueryOperator::Greater, 1.0, 1.0));
    EXPECT_TRUE(operator_holds(QueryOperator::Less, 0.0, 1.0));
    // Equal and NotEqual use a tolerance that takes in a difference of 0.0005 and excludes 0.002.
    EXPECT_TRUE(operator_holds(QueryOperator::Equal, 1.0005, 1.0));
    EXPECT_FALSE(operator_holds(QueryOperator::Equal, 1.002, 1.0));
    EXPECT_TRUE(operator_holds(QueryOperator::GreaterEqual, 1.0, 1.0));
    EXPECT_TRUE(operator_holds(QueryOperator::LessEqual, 1.0, 1.0));
    EXPECT_TRUE(operator_holds(QueryOperator::NotEqual, 1.002, 1.0));
    // Casting 0 to 5 covers all six operators. A NaN on either side fails every one of them,
    // NotEqual included.
    for (int op = 0; op <= 5; ++op) {
        EXPECT_FALSE(operator_holds(static_cast<QueryOperator>(op), nan, 1.0)) << op;
        EXPECT_FALSE(operator_holds(static_cast<QueryOperator>(op), 1.0, nan)) << op;
    }
}

TEST(Query, PatternIdsKeepTheQueryUntrimmed) {
    // Every ASCII space becomes _ and the arrow becomes _to_, so the spaces around the arrow give
    // the double underscores. Nothing is trimmed, so a leading space keeps its _.
    EXPECT_EQ(query_key("LossToWin → Profitable_Trade"), "LossToWin__to__Profitable_Trade");
    EXPECT_EQ(query_key(" RSI > 70 "), "_RSI_>_70_");
    EXPECT_EQ(query_key("a\u00a0→\tb"), "a\u00a0_to_\tb");  // only U+0020 becomes "_"
}

// Trades: 0 take-profit win, 1 stop-loss loss, 2 take-profit with pnl 0, 3 signal win. Prices put
// trades 0, 2 and 3 in one group.
GraphAnalyzer sample_graph() {
    // Entry times 4, 3, -7 and 8 feed the timestamp-remainder lookups, and trade 2's pnl of 0
    // checks whether zero counts as profitable.
    return GraphAnalyzer({trade(4, 5.0, ExitReason::TakeProfit), trade(3, -5.0, ExitReason::StopLoss, 200.0),
                          trade(-7, 0.0, ExitReason::TakeProfit, 101.0), trade(8, 2.0, ExitReason::Signal, 99.0)});
}

std::vector<std::string> ids(const std::vector<PatternMatch>& matches) {
    std::vector<std::string> out;
    for (const PatternMatch& match : matches) out.push_back(match.pattern_id);
    return out;
}

TEST(Query, DirectionsAndOutcomes) {
    const GraphAnalyzer graph = sample_graph();
    // An id is pattern_entry_, then the trade's position in the list, then _ and the query key.
    // Every trade matches Long, each with confidence 0.8.
    const std::vector<PatternMatch> longs = find_patterns(graph, "Long");
    ASSERT_EQ(ids(longs), (std::vector<std::string>{"pattern_entry_0_Long", "pattern_entry_1_Long", "pattern_entry_2_Long",
                                                    "pattern_entry_3_Long"}));
    for (const PatternMatch& match : longs) EXPECT_EQ(match.confidence, 0.8);
    EXPECT_TRUE(find_patterns(graph, "Short").empty());
    EXPECT_TRUE(find_patterns(graph, "WinningStreak → LosingStreak").empty());

    const std::vector<PatternMatch> profitable = find_patterns(graph, "Profitable_Trade");
    ASSERT_EQ(ids(profitable), (std::vector<std::string>{"pattern_entry_0_Profitable_Trade", "pattern_entry_3_Profitable_Trade"}));
    // Only trades 0 and 3 are profitable, because trade 2's pnl of 0 is not. The outcome's
    // exit_reason is the Success label, not the trade's Signal reason.
    EXPECT_EQ(profitable[0].confidence, 0.9);
    ASSERT_TRUE(profitable[1].outcome.has_value());
    EXPECT_TRUE(profitable[1].outcome->success);
    EXPECT_EQ(profitable[1].outcome->pnl, 2.0);
    EXPECT_EQ(profitable[1].outcome->exit_reason, "Success");

    // Two of three conditions (no ML_Confidence series): the take-profit trades, pnl 0 included.
    const std::vector<PatternMatch> tp = find_patterns(graph, "High_Confidence_Long → TP Hit");
    ASSERT_EQ(ids(tp), (std::vector<std::string>{"pattern_entry_0_High_Confidence_Long__to__TP_Hit",
                                                  "pattern_entry_2_High_Confidence_Long__to__TP_Hit"}));
    // 0.85 lies midway between Long's 0.8 and Profitable_Trade's 0.9.
    EXPECT_DOUBLE_EQ(tp[0].confidence, 0.85);
    const PatternMatch& zero = tp[1];
    EXPECT_EQ(zero.start_time, -7);
    // The end time is the start plus 3 600 000, whatever the trade's own exit 10 later; the
    // outcome duration uses the same span.
    EXPECT_EQ(zero.end_time, -7 + 3'600'000);
    EXPECT_TRUE(zero.features.empty());
    // Its exit, then the later entries of its price group.
    EXPECT_EQ(zero.nodes.ids(), (std::vector<std::string>{"entry_2", "exit_2", "entry_3"}));
    ASSERT_TRUE(zero.outcome.has_value());
    EXPECT_FALSE(zero.outcome->success);
    EXPECT_EQ(zero.outcome->pnl, 0.0);
    EXPECT_EQ(zero.outcome->duration, 3'600'000);
    EXPECT_EQ(zero.outcome->exit_reason, "Failure");
    // Trade 0 lists entry_2 although that trade entered earlier, at -7, so "later" means later in
    // the list, not in time.
    EXPECT_EQ(tp[0].nodes.ids(), (std::vector<std::string>{"entry_0", "exit_0", "entry_2", "entry_3"}));

    EXPECT_EQ(ids(find_patterns(graph, "SL Hit")), std::vector<std::string>{"pattern_entry_1_SL_Hit"});
}

TEST(Query, FeatureThresholdsReadTheSeriesByTimestampRemainder) {
    GraphAnalyzer graph = sample_graph();  // entry times 4, 3, -7, 8
    register_feature(graph, "RSI", {1.0, 2.0, 3.0});
    // 4 % 3 = 1 -> 2.0 passes; 3 % 3 = 0 and -7 % 3 = -1 read index 0; 8 % 3 = 2 -> 3.0.
    const std::vector<PatternMatch> matches = find_patterns(graph, "RSI > 1.5");
    EXPECT_EQ(ids(matches), (std::vector<std::string>{"pattern_entry_0_RSI_>_1.5", "pattern_entry_3_RSI_>_1.5"}));
    EXPECT_EQ(matches[0].confidence, 1.0);  // |2.0| / 1, limited

    register_feature(graph, "small", {0.3});
    // A single-value series is read at index 0 for every time. Its confidence is the value itself,
    // 0.3, below the limit of 1.
    EXPECT_DOUBLE_EQ(find_patterns(graph, "small > 0.1")[0].confidence, 0.3);
    register_feature(graph, "huge", {50.0});
    EXPECT_EQ(find_patterns(graph, "huge > 1 → Long")[0].confidence, 1.0);  // (50 + 0.8) / 2, limited
    register_feature(graph, "ML_Confidence", {-1.0, 0.9});  // t % 2 == 1 only for trade 1 (t = 3)
    // The single match holds one of its two conditions, the 0.9 reading, while Short holds for
    // none of the trades.
    EXPECT_EQ(ids(find_patterns(graph, "High_Confidence_Short")), std::vector<std::string>{"pattern_entry_1_High_Confidence_Short"});

    // A series registered empty and a NaN threshold never hold; neither fails.
    register_feature(graph, "empty", {});
    // An empty series holds for no trade, and the query raises no error.
    EXPECT_TRUE(find_patterns(graph, "empty > -1").empty());
    EXPECT_TRUE(find_patterns(graph, "RSI > nan").empty());
    register_feature(graph, "gaps", {std::numeric_limits<double>::quiet_NaN()});
    // A NaN reading fails even against -inf, just as operator_holds fails on NaN.
    EXPECT_TRUE(find_patterns(graph, "gaps > -inf").empty());
}

TEST(Query, EndTimeWraps) {
    const GraphAnalyzer graph({trade(std::numeric_limits<int64_t>::max() - 5, 1.0, ExitReason::Signal)});
    const std::vector<PatternMatch> matches = find_patterns(graph, "Long");
    ASSERT_EQ(matches.size(), 1u);
    // (max - 5) + 3 600 000 wraps past the maximum: max + 3 599 995 becomes min + 3 599 994.
    EXPECT_EQ(matches[0].end_time, std::numeric_limits<int64_t>::min() + 3'600'000 - 6);
}

TEST(Query, EmptyGraphMatchesNothing) {
    const GraphAnalyzer graph({});
    EXPECT_TRUE(find_patterns(graph, "Long").empty());
    EXPECT_THROW(find_patterns(graph, "x > y"), zentho::Error);  // the query is read before any node
}

}  // namespace
