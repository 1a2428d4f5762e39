// Execution trace: the indented writer, the reader and its errors, trade pairing and metrics.
#include "graph_backtester/trace.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

using namespace zentho::graph_backtester;

namespace {

// The reader's message for `json`, or "read" when it reads.
std::string read_error(const std::string& json) {
    // Only zentho::json::ParseError is caught, so any other exception escapes and fails the test.
    // A trace that reads without error returns the text "read", which then fails the comparison
    // with the expected message.
    try {
        GraphExecutionTrace::from_json(json);
    } catch (const zentho::json::ParseError& error) {
        return error.what();
    }
    return "read";
}

// Wraps a node list in an otherwise complete trace, so the error cases below fail only inside the
// nodes. The prefix {"nodes": [ is 11 characters long, so the first node starts at column 12.
std::string with_nodes(const std::string& nodes) {
    return R"({"nodes": [)" + nodes + R"(], "edges": [], "metadata": {}, "created_at": 0})";
}

// One node of each kind, an edge of each shape, and metadata.
GraphExecutionTrace sample_trace() {
    GraphExecutionTrace trace;
    // A negative created_at checks that signed integers are written with their sign ("created_at":
    // -5).
    trace.created_at = -5;
    trace.metadata["commission"] = "0.001";
    trace.nodes.emplace_back(Node::Feature{"feat_1", "close", 100.0, 7});
    trace.nodes.emplace_back(Node::Signal{"sig_2", "buy", 1.0, 7, {{"rsi", 25.5}}});
    trace.nodes.emplace_back(Node::Entry{"entry_3", 7, 100.5, 2.0, -1, "sig_2"});
    // The float fields here check how numbers are written: 1e16 comes out as 1e+16 and -0.00001 in
    // fixed notation, while 100.0 and 2.0 above keep their ".0".
    trace.nodes.emplace_back(Node::Exit{"exit_4", 9, 1e16, -0.00001, TraceExitReason::MaxHoldTime, "entry_3"});
    // The tab in the label must be written back as the escape \t, as sample_json shows.
    trace.nodes.emplace_back(Node::Pattern{"p", "tab\there", 0.5, 1, {"a", "b"}});
    trace.nodes.emplace_back(Node::Metric{"m", "final_capital", 1e-6, 2, "capital"});
    // The two edges mirror each other: one has only a label and the other only a weight, and each
    // absent optional is written as null.
    trace.edges.push_back(Edge{"sig_2", "entry_3", "triggered", std::nullopt});
    trace.edges.push_back(Edge{"a", "b", std::nullopt, 2.5});
    return trace;
}

// The exact text that to_json must produce for sample_trace. It uses two-space indentation, puts
// each node's "type" tag first and then its fields in declaration order, and writes one field per
// line.
const char* const sample_json = R"({
  "nodes": [
    {
      "type": "Feature",
      "id": "feat_1",
      "name": "close",
      "value": 100.0,
      "time": 7
    },
    {
      "type": "Signal",
      "id": "sig_2",
      "name": "buy",
      "strength": 1.0,
      "time": 7,
      "features": {
        "rsi": 25.5
      }
    },
    {
      "type": "Entry",
      "id": "entry_3",
      "time": 7,
      "price": 100.5,
      "quantity": 2.0,
      "direction": -1,
      "signal_id": "sig_2"
    },
    {
      "type": "Exit",
      "id": "exit_4",
      "time": 9,
      "price": 1e+16,
      "pnl": -0.00001,
      "reason": "MaxHoldTime",
      "entry_id": "entry_3"
    },
    {
      "type": "Pattern",
      "id": "p",
      "label": "tab\there",
      "confidence": 0.5,
      "time": 1,
      "features": [
        "a",
        "b"
      ]
    },
    {
      "type": "Metric",
      "id": "m",
      "name": "final_capital",
      "value": 1e-6,
      "time": 2,
      "context": "capital"
    }
  ],
  "edges": [
    {
      "from": "sig_2",
      "to": "entry_3",
      "label": "triggered",
      "weight": null
    },
    {
      "from": "a",
      "to": "b",
      "label": null,
      "weight": 2.5
    }
  ],
  "metadata": {
    "commission": "0.001"
  },
  "created_at": -5
})";

// Pairs by the literal rule: for each exit, the first node of any kind carrying its entry id.
std::vector<std::pair<std::size_t, std::size_t>> reference_pairs(const GraphExecutionTrace& trace) {
    // The literal rule, kept quadratic on purpose, serves as the yardstick for trade_indices.
    // Pairs are emitted in exit order, as (entry index, exit index).
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t x = 0; x < trace.nodes.size(); ++x) {
        const auto* exit = trace.nodes[x].get_if<Node::Exit>();
        if (!exit) continue;
        for (std::size_t i = 0; i < trace.nodes.size(); ++i) {
            // The inner loop breaks at the first node whose id matches, whatever that node's kind.
            // A Feature, or the exit itself, that carries the id earlier therefore hides any later
            // Entry with the same id, and no pair is recorded.
            if (trace.nodes[i].id() != exit->entry_id) continue;
            if (trace.nodes[i].kind() == NodeKind::Entry) pairs.emplace_back(i, x);
            break;
        }
    }
    return pairs;
}

// Only id, entry_id and pnl matter to pairing and metrics. Time, price and reason are fixed
// filler.
Node exit_to(std::string id, std::string entry_id, double pnl = 0.0) {
    return Node::Exit{std::move(id), 0, 0.0, pnl, TraceExitReason::StopLoss, std::move(entry_id)};
}

}  // namespace

// new_trace stamps created_at with a value above 1600000000, so the test overwrites it before
// comparing exact text. Empty collections are written inline as [] and {}.
TEST(TraceJson, NewTraceIsSixLines) {
    GraphExecutionTrace trace = GraphExecutionTrace::new_trace();
    EXPECT_GT(trace.created_at, 1600000000);
    trace.created_at = 42;
    EXPECT_EQ(trace.to_json(), "{\n  \"nodes\": [],\n  \"edges\": [],\n  \"metadata\": {},\n  \"created_at\": 42\n}");
}

// Reading the written text and writing it again must give identical bytes, so the reader loses no
// field and the writer changes no formatting.
TEST(TraceJson, WritesEveryKindInFieldOrderAndReadsItBack) {
    const GraphExecutionTrace trace = sample_trace();
    const std::string text = trace.to_json();
    EXPECT_EQ(text, sample_json);
    EXPECT_EQ(GraphExecutionTrace::from_json(text).to_json(), text);
}

// The reader also accepts a trace as a four-element array (nodes, edges, metadata, created_at),
// and nodes and edges as positional arrays whose first node element is the tag. A "type" key may
// sit anywhere in an object, and unknown keys are skipped even when they hold nested values.
TEST(TraceJson, ReaderAcceptsArrayFormsTagAnywhereAndSkipsUnknownKeys) {
    const std::string text = R"([
        [
            {"id": "e", "time": 1, "price": 5, "quantity": 1, "direction": 1, "type": "Entry", "x": [1, {}]},
            ["Exit", "x", 2, 1e2, 0, {"TakeProfit": null}, "e"],
            {"type": "Signal", "id": "s", "name": "n", "strength": 1, "time": 1,
             "features": {"a": 1, "b": 2, "a": 3}, "junk": {"x": [1]}},
            ["Entry", "e2", 1, 1.5, 1, 1, null]
        ],
        [["f", "t", null, null], {"to": "u", "from": "v", "junk": true}],
        {"k": "1", "k": "2"},
        7
    ])";
    const GraphExecutionTrace trace = GraphExecutionTrace::from_json(text);
    ASSERT_EQ(trace.nodes.size(), 4u);
    // An integer 5 is accepted for an f64 field, and an absent signal_id reads as nullopt.
    const auto& entry = std::get<Node::Entry>(trace.nodes[0].value);
    EXPECT_EQ(entry.price, 5.0);
    EXPECT_FALSE(entry.signal_id.has_value());
    const auto& exit = std::get<Node::Exit>(trace.nodes[1].value);
    // 1e2 reads as 100.0. The reason is accepted in the externally tagged form {"TakeProfit":
    // null}.
    EXPECT_EQ(exit.price, 100.0);
    EXPECT_EQ(exit.reason, TraceExitReason::TakeProfit);
    const auto& signal = std::get<Node::Signal>(trace.nodes[2].value);
    // For the duplicate map key "a", the later value 3 replaces the earlier one and takes the
    // later position. The features become b=2, a=3, not a=3, b=2. Duplicate struct fields, by
    // contrast, are errors (see ReaderErrors).
    EXPECT_EQ(signal.features, (FeatureValues{{"b", 2.0}, {"a", 3.0}}));
    ASSERT_EQ(trace.edges.size(), 2u);
    // Object keys may come in any order, so "to" before "from" still fills both fields.
    EXPECT_EQ(trace.edges[1].from, "v");
    EXPECT_FALSE(trace.edges[1].label.has_value());
    // Duplicate metadata keys follow the same rule: the last value wins.
    EXPECT_EQ(trace.metadata.at("k"), "2");
    EXPECT_EQ(trace.created_at, 7);
    // Skipped keys are not stored, so they never reappear when the trace is written.
    EXPECT_EQ(trace.to_json().find("junk"), std::string::npos);
    // A price read as the integer 5 is written back as the float 5.0.
    EXPECT_NE(trace.to_json().find(R"("price": 5.0,)"), std::string::npos);
}

// A trace holding non-finite floats is written with null and reads back with NaN in those places.
TEST(TraceJson, NonFiniteFloatsRoundTripAsNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    GraphExecutionTrace trace;
    trace.nodes.emplace_back(Node::Metric{"m", "total_return_pct", inf, 1, "capital"});
    trace.nodes.emplace_back(Node::Signal{"s", "buy", std::nan(""), 1, {{"drawdown", -inf}}});
    trace.nodes.emplace_back(Node::Entry{"e", 1, std::nan(""), 1.0, 1, std::nullopt});
    trace.edges.push_back(Edge{"a", "b", std::nullopt, inf});
    const std::string text = trace.to_json();
    // Both +inf in the Metric value and -inf in a feature value are written as null.
    EXPECT_NE(text.find(R"("value": null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("drawdown": null)"), std::string::npos);

    // Null read into an f64 field becomes NaN. Null read into the optional edge weight becomes
    // nullopt instead, so the infinite weight does not come back as a number.
    const GraphExecutionTrace back = GraphExecutionTrace::from_json(text);
    EXPECT_TRUE(std::isnan(std::get<Node::Metric>(back.nodes[0].value).value));
    const auto& signal = std::get<Node::Signal>(back.nodes[1].value);
    EXPECT_TRUE(std::isnan(signal.strength));
    EXPECT_TRUE(std::isnan(signal.features.at(0).second));
    EXPECT_TRUE(std::isnan(std::get<Node::Entry>(back.nodes[2].value).price));
    EXPECT_FALSE(back.edges[0].weight.has_value());
    // NaN is written as null again, so the text round-trips byte for byte even though infinities
    // became NaN.
    EXPECT_EQ(back.to_json(), text);
}

// Each message names the problem, then the line and column where the reader stopped. A missing
// field is reported at the closing brace: column 2 for {}, and column 22 for the node {"id": "x"},
// which spans columns 12 to 22 inside with_nodes.
TEST(TraceJson, ReaderErrors) {
    // The Entry fields without "type". One case cuts off the final "1" of "direction": 1 and
    // appends 3000000000, which is too large for the i32 field.
    const std::string entry_fields = R"("id": "e", "time": 1, "price": 1, "quantity": 1, "direction": 1)";
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {"{}", "missing field `nodes` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"nodes": [], "edges": [], "metadata": {}, "created_at": 1} x)", "trailing characters at line 1 column 61"},
        {R"({"nodes": [], "nodes": []})", "duplicate field `nodes` at line 1 column 21"},
        {R"([[], [], {}])", "invalid length 3, expected struct GraphExecutionTrace with 4 elements at line 1 column 12"},
        {R"({"nodes": [], "edges": [], "metadata": {"a": 1}, "created_at": 1})",
         "invalid type: integer `1`, expected a string at line 1 column 46"},
        {R"({"nodes": [], "edges": [], "metadata": {}, "created_at": 1.5})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 60"},
        {with_nodes(R"({"id": "x"})"), "missing field `type` at line 1 column 22"},
        {with_nodes(R"({"type": "entry"})"),
         "unknown variant `entry`, expected one of `Entry`, `Exit`, `Signal`, `Feature`, `Pattern`, `Metric` at line 1 "
         "column 27"},
        {with_nodes(R"({"type": 5})"), "invalid type: integer `5`, expected variant identifier at line 1 column 21"},
        {with_nodes(R"({"type": "Exit", "type": "Exit"})"), "duplicate field `type` at line 1 column 34"},
        {with_nodes("5"), "invalid type: integer `5`, expected internally tagged enum Node at line 1 column 12"},
        {with_nodes("[]"), "invalid length 0, expected internally tagged enum Node at line 1 column 13"},
        {with_nodes(R"(["Feature", "f", "n", 1])"),
         "invalid length 3, expected struct variant Node::Feature with 4 elements at line 1 column 35"},
        {with_nodes(R"(["Feature", "f", "n", 1, 2, 3])"),
         "invalid length 5, expected struct variant Node::Feature with 4 elements at line 1 column 41"},
        {with_nodes(R"({"type": "Entry", "id": "e"})"), "missing field `time` at line 1 column 39"},
        {with_nodes(R"({"type": "Entry", "id": "e", "id": "f"})"), "duplicate field `id` at line 1 column 44"},
        {with_nodes(R"({"type": "Entry", "id": "e", "time": 1.0})"),
         "invalid type: floating point `1.0`, expected i64 at line 1 column 51"},
        {with_nodes(R"({"type": "Metric", "id": "m", "name": "x", "value": 1, "time": 1e3, "context": ""})"),
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 77"},
        {with_nodes(R"({"type": "Entry", )" + entry_fields.substr(0, entry_fields.size() - 1) + "3000000000}"),
         "invalid value: integer `3000000000`, expected i32 at line 1 column 101"},
        {with_nodes(R"({"type": "Feature", "id": "f", "name": "n", "value": "1", "time": 1})"),
         "invalid type: string \"1\", expected f64 at line 1 column 67"},
        {with_nodes(R"(["Exit", "x", 1, 1, 1, "takeprofit", "e"])"),
         "unknown variant `takeprofit`, expected one of `TakeProfit`, `StopLoss`, `StrategyExit`, `EndOfData`, "
         "`MaxHoldTime` at line 1 column 46"},
        {with_nodes(R"(["Pattern", "p", "l", 1, 1, [1]])"), "invalid type: integer `1`, expected a string at line 1 column 41"},
        {with_nodes(R"(["Signal", "s", "n", 1, 1, []])"), "invalid type: sequence, expected a map at line 1 column 38"},
        {R"({"nodes": [], "edges": [{"from": "a"}], "metadata": {}, "created_at": 1})",
         "missing field `to` at line 1 column 37"},
        {R"({"nodes": [], "edges": [["a", "b", null]], "metadata": {}, "created_at": 1})",
         "invalid length 3, expected struct Edge with 4 elements at line 1 column 40"},
        {R"({"nodes": {}, "edges": [], "metadata": {}, "created_at": 1})",
         "invalid type: map, expected a sequence at line 1 column 10"},
    };
    // Each mismatch prints the input that produced it.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

// 200 nested arrays sit under a key the reader would skip. The prefix {"x": is 6 characters, so
// the first bracket is at column 7 and column 133 is the 127th bracket. Nesting is therefore
// refused there, inside the outer object, even for ignored values.
TEST(TraceJson, NestingBeyondTheLimitIsRefused) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string text = R"({"x": )" + deep + R"(, "nodes": [], "edges": [], "metadata": {}, "created_at": 0})";
    EXPECT_EQ(read_error(text), "recursion limit exceeded at line 1 column 133");
}

// Tracing the expected pairs: x1 at index 3 finds e1 at 0. x2 first meets the Feature "dup" at 1,
// so it gets no pair. x3 finds nothing. x4 pairs with e1 again, so an entry can close twice.
// "self" finds itself first. x5 pairs with the later Entry at 9, because order does not matter.
// x6's empty id matches the empty-id Entry at 11.
TEST(TraceAnalysis, PairingFollowsTheFirstNodeOfEachId) {
    GraphExecutionTrace trace;
    trace.nodes.emplace_back(Node::Entry{"e1", 10, 1.0, 2.0, 1, std::nullopt});
    trace.nodes.emplace_back(Node::Feature{"dup", "x", 0.0, 0});
    trace.nodes.emplace_back(Node::Entry{"dup", 11, 1.0, 1.0, 1, std::nullopt});
    trace.nodes.emplace_back(exit_to("x1", "e1", 10.0));
    trace.nodes.emplace_back(exit_to("x2", "dup"));           // first carried by a Feature: no pair
    trace.nodes.emplace_back(exit_to("x3", "nowhere"));       // names no node
    trace.nodes.emplace_back(exit_to("x4", "e1", -5.0));      // the same entry again
    trace.nodes.emplace_back(exit_to("self", "self"));        // finds itself first
    trace.nodes.emplace_back(exit_to("x5", "late", 0.0));
    trace.nodes.emplace_back(Node::Entry{"late", 3, 1.0, 1.0, -1, std::nullopt});  // after its exit
    trace.nodes.emplace_back(exit_to("x6", ""));
    trace.nodes.emplace_back(Node::Entry{"", 3, 1.0, 1.0, -1, std::nullopt});

    const auto expected = std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {0, 6}, {9, 8}, {11, 10}};
    EXPECT_EQ(trace.trade_indices(), expected);
    EXPECT_EQ(reference_pairs(trace), expected);
    const auto pairs = trace.trade_pairs();
    ASSERT_EQ(pairs.size(), 4u);
    // trade_pairs returns the node values in trade_indices order. The second pair is therefore the
    // repeated e1 with x4.
    EXPECT_EQ(pairs[1].first.id, "e1");
    EXPECT_EQ(pairs[1].second.id, "x4");
    EXPECT_EQ(trace.trade_count(), 4u);
    // The counts include every node, paired or not: 4 Entries, 7 Exits and 1 Feature. The Feature
    // sits in the fourth slot, after Entry, Exit and Signal, following the variant order in the
    // reader's messages.
    EXPECT_EQ(trace.node_counts(), (NodeCounts{4, 7, 0, 1, 0, 0}));
}

// The one-pass index agrees with the literal quadratic search on traces full of colliding ids.
TEST(TraceAnalysis, IndexedPairingMatchesTheLiteralSearch) {
    // A fixed seed of 7 makes all 200 rounds reproducible. The id pool includes the empty string
    // and a 300-character id. Each exit draws its entry id from the same pool, so ids often
    // collide with Metrics, other exits and the exit itself.
    std::mt19937 random(7);
    const std::vector<std::string> ids = {"", "a", "e1", "e2", "f1", "entry_1", "exit_1", "b", std::string(300, 'e')};
    for (int round = 0; round < 200; ++round) {
        GraphExecutionTrace trace;
        const int count = static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) {
            const std::string& id = ids[random() % ids.size()];
            switch (random() % 3) {
                case 0: trace.nodes.emplace_back(Node::Entry{id, 0, 0.0, 0.0, 1, std::nullopt}); break;
                case 1: trace.nodes.emplace_back(exit_to(id, ids[random() % ids.size()])); break;
                default: trace.nodes.emplace_back(Node::Metric{id, "m", 0.0, 0, ""}); break;
            }
        }
        // The message names the round, which replays exactly under the fixed seed.
        ASSERT_EQ(trace.trade_indices(), reference_pairs(trace)) << "round " << round;
    }
}

TEST(TraceAnalysis, Metrics) {
    // trade_metrics yields name/value pairs. Folding them into a map makes the comparison ignore
    // their order.
    const auto metrics_of = [](std::vector<double> pnls) {
        std::map<std::string, double> out;
        for (const auto& [name, value] : trade_metrics(pnls)) out[name] = value;
        return out;
    };
    using M = std::map<std::string, double>;
    // An empty list yields no metrics at all, not a set of zeros.
    EXPECT_EQ(metrics_of({}), M{});
    // For {10, -5, 0}, the zero counts as neither a win nor a loss but still counts as a trade, so
    // win_rate is 1/3. profit_factor is 10 / |-5| = 2.
    EXPECT_EQ(metrics_of({10, -5, 0}), (M{{"total_trades", 3}, {"winning_trades", 1}, {"losing_trades", 1},
                                         {"win_rate", 1.0 / 3}, {"total_pnl", 5}, {"avg_win", 10},
                                         {"avg_loss", -5}, {"profit_factor", 2}}));
    // With no wins, avg_win and profit_factor are 0.
    EXPECT_EQ(metrics_of({-1, -3}), (M{{"total_trades", 2}, {"winning_trades", 0}, {"losing_trades", 2},
                                      {"win_rate", 0}, {"total_pnl", -4}, {"avg_win", 0}, {"avg_loss", -2},
                                      {"profit_factor", 0}}));
    // With no losses, profit_factor is left out rather than given as an infinite or zero value.
    // The same holds for {0} below.
    EXPECT_EQ(metrics_of({4, 2}), (M{{"total_trades", 2}, {"winning_trades", 2}, {"losing_trades", 0},
                                    {"win_rate", 1}, {"total_pnl", 6}, {"avg_win", 3}, {"avg_loss", 0}}));
    EXPECT_EQ(metrics_of({0}), (M{{"total_trades", 1}, {"winning_trades", 0}, {"losing_trades", 0},
                                 {"win_rate", 0}, {"total_pnl", 0}, {"avg_win", 0}, {"avg_loss", 0}}));

    // metrics uses the pnl of paired exits only, so the unpaired -50 does not count and the result
    // equals trade_metrics({10}).
    GraphExecutionTrace trace;
    trace.nodes.emplace_back(Node::Entry{"e", 0, 0.0, 0.0, 1, std::nullopt});
    trace.nodes.emplace_back(exit_to("x", "e", 10.0));
    trace.nodes.emplace_back(exit_to("y", "nowhere", -50.0));  // unpaired: not counted
    EXPECT_EQ(trace.metrics(), trade_metrics({10.0}));
}
