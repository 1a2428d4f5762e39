// Trade graph: the four edge families against a literal all-pairs reference, price grouping, node
// ids, the time index, reading the result JSON, and Ctrl+C during construction.
#include "graph_analyzer/graph.hpp"

#include "graph_analyzer/export.hpp"
#include "graph_analyzer/query.hpp"
#include "core/records_json.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace zentho::graph_analyzer;
using zentho::ExitReason;
using zentho::TradeResult;

namespace {

// NaN and infinity feed the price-grouping cases, where every comparison involving them must fail
// the 5% test exactly as it does in the reference.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The exit price is entry plus pnl, so entry 50 with pnl 3.5 exits at 53.5. Quantity 2 becomes the
// entry node's volume, and the sign of pnl decides win or loss for the streak edges.
TradeResult trade(int64_t entry_time, int64_t exit_time, double entry_price, double pnl,
                  ExitReason reason = ExitReason::Signal) {
    TradeResult t;
    t.entry_time = entry_time;
    t.exit_time = exit_time;
    t.entry_price = entry_price;
    t.exit_price = entry_price + pnl;
    t.side = "long";
    t.pnl = pnl;
    t.exit_reason = reason;
    t.quantity = 2.0;
    return t;
}

// Compact JSON of one edge, the unit every edge comparison in this file uses.
std::string text(const GraphEdge& edge) { return zentho::json::to_compact(edge_json(edge)); }

// Each trade joins the first group whose first price is within 5%, testing every group.
std::vector<std::vector<size_t>> reference_price_groups(const std::vector<TradeResult>& trades) {
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < trades.size(); ++i) {
        const double p = trades[i].entry_price;
        bool joined = false;
        for (auto& group : groups) {
            const double p0 = trades[group[0]].entry_price;
            // Relative distance from the group's first price, inclusive at 5%. From 100, a price
            // of 104 gives 0.04 and joins, while 106 gives 0.06 and tries the next group. Any NaN
            // quotient fails the comparison, so that trade moves on as well.
            if (std::fabs(p - p0) / p0 <= 0.05) {
                group.push_back(i);
                joined = true;
                break;
            }
        }
        if (!joined) groups.push_back({i});
    }
    return groups;
}

// The edge list built the plain way, every pair stored, as the graph is defined.
std::vector<GraphEdge> reference_edges(const std::vector<TradeResult>& trades) {
    std::vector<GraphEdge> edges;
    const auto id = [](const char* prefix, size_t i) { return prefix + std::to_string(i); };
    const size_t n = trades.size();
    // First family: one temporal edge per trade, from entry to exit, in trade order.
    for (size_t i = 0; i < n; ++i) {
        // wrapping_sub keeps extreme entry and exit times from overflowing, and the graph must
        // produce the same wrapped value.
        const int64_t duration = wrapping_sub(trades[i].exit_time, trades[i].entry_time);
        edges.push_back({id("entry_", i), id("exit_", i), EdgeType::Temporal{duration, 1.0}, 1.0, {}});
    }
    // Second family: for each exit reason in enumeration order, one edge for every pair of its
    // trades, earlier trade first. So k trades sharing a reason give k(k - 1) / 2 edges.
    for (int reason = 0; reason < zentho::types::exit_reason_count; ++reason) {
        std::vector<size_t> group;
        for (size_t i = 0; i < n; ++i) {
            if (static_cast<int>(trades[i].exit_reason) == reason) group.push_back(i);
        }
        const std::string type = "SameExitReason_" + std::string(zentho::types::exit_reason_names[reason]);
        for (size_t a = 0; a < group.size(); ++a) {
            for (size_t b = a + 1; b < group.size(); ++b) {
                edges.push_back({id("exit_", group[a]), id("exit_", group[b]), EdgeType::Pattern{type, 0.8}, 0.6, {}});
            }
        }
    }
    // Third family: each trade's exit to the next trade's entry, typed by whether each of the two
    // trades was a win.
    for (size_t i = 0; i + 1 < n; ++i) {
        const StreakKind kind = streak_kind(trades[i].pnl > 0, trades[i + 1].pnl > 0);
        edges.push_back({id("exit_", i), id("entry_", i + 1),
                         EdgeType::Pattern{std::string(kind.pattern_type), kind.probability}, 0.5, {}});
    }
    // Fourth family: every pair inside each price group, entry to entry, with the fixed values
    // 0.75 and 0.9 and weight 0.4.
    const std::vector<std::vector<size_t>> groups = reference_price_groups(trades);
    for (const auto& group : groups) {
        for (size_t a = 0; a < group.size(); ++a) {
            for (size_t b = a + 1; b < group.size(); ++b) {
                edges.push_back({id("entry_", group[a]), id("entry_", group[b]), EdgeType::Correlation{0.75, 0.9}, 0.4, {}});
            }
        }
    }
    return edges;
}

// Walks the graph's own edge order with no interrupt, so the result can be matched element by
// element against the reference.
std::vector<std::string> graph_edge_texts(const GraphAnalyzer& graph) {
    std::vector<std::string> out;
    graph.for_each_edge(zentho::Interrupt::none(), [&](const EdgeRef& edge) { out.push_back(text(graph.edge(edge))); });
    return out;
}

// Prices between 95 and 115 sit close enough together to form groups of several trades, and
// reasons 0 to 3 repeat often. The times 10i to 10i + 5 keep the trades from overlapping.
std::vector<TradeResult> random_trades(std::mt19937_64& rng, size_t n) {
    std::uniform_int_distribution<int> reason(0, 3);
    std::uniform_real_distribution<double> price(95.0, 115.0);
    std::uniform_int_distribution<int> pnl(-2, 2);  // 0 included: not a win
    std::vector<TradeResult> trades;
    for (size_t i = 0; i < n; ++i) {
        trades.push_back(trade(static_cast<int64_t>(i) * 10, static_cast<int64_t>(i) * 10 + 5, price(rng), pnl(rng),
                               static_cast<ExitReason>(reason(rng))));
    }
    return trades;
}

TEST(TradeGraph, EdgesMatchTheAllPairsListInOrder) {
    std::mt19937_64 rng(7);
    // Sizes 0 and 1 check the empty and single cases. At 23 and 60 trades, repeated reasons and
    // nearby prices give large pair families.
    for (const size_t n : {0, 1, 2, 5, 23, 60}) {
        const std::vector<TradeResult> trades = random_trades(rng, n);
        const GraphAnalyzer graph(trades);
        const std::vector<GraphEdge> reference = reference_edges(trades);
        std::vector<std::string> expected;
        for (const GraphEdge& edge : reference) expected.push_back(text(edge));
        // Order matters: the graph's edges must come out in exactly the reference sequence, not
        // just as the same set.
        ASSERT_EQ(graph_edge_texts(graph), expected) << n << " trades";
        EXPECT_EQ(graph.edge_count(), reference.size());
        EXPECT_EQ(graph.node_count(), 2 * n);

        // Per node: the edges at it, and the targets of the edges leaving it, both in list order.
        for (size_t k = 0; k < graph.node_count(); ++k) {
            const NodeRef node = GraphAnalyzer::node_at(k);
            const std::string id = GraphAnalyzer::node_id(node);
            std::vector<std::string> at, targets;
            for (const GraphEdge& edge : reference) {
                if (edge.from == id || edge.to == id) at.push_back(text(edge));
                if (edge.from == id) targets.push_back(edge.to);
            }
            std::vector<std::string> graph_at, graph_targets;
            for (const EdgeRef& edge : graph.edges_of(node)) graph_at.push_back(text(graph.edge(edge)));
            graph.for_each_target(node, [&](NodeRef target) { graph_targets.push_back(GraphAnalyzer::node_id(target)); });
            EXPECT_EQ(graph_at, at) << id;
            EXPECT_EQ(graph_targets, targets) << id;
            if (!node.exit) {
                // A match's nodes: the entry, then the targets of its edges.
                targets.insert(targets.begin(), id);
                EXPECT_EQ(PatternNodes::of_trade(graph.shared_price_groups(), node.trade).ids(), targets) << id;
            }
        }
    }
}

// The duration 4000 - 1000 = 3000 appears on both the edge and the exit node, and the exit price
// is 50 + 3.5 = 53.5. NodeRef {0, false} is the entry and {0, true} is the exit.
TEST(TradeGraph, OneTradeHasItsTwoNodesAndOneTemporalEdge) {
    const GraphAnalyzer graph({trade(1000, 4000, 50.0, 3.5, ExitReason::EndOfData)});
    EXPECT_EQ(graph_edge_texts(graph),
              std::vector<std::string>{
                  R"({"edge_type":{"Temporal":{"duration":3000,"weight":1.0}},"from":"entry_0","metadata":{},"to":"exit_0","weight":1.0})"});
    EXPECT_EQ(zentho::json::to_compact(node_json(graph.node({0, false}))),
              R"({"id":"entry_0","metadata":{},"node_type":{"Entry":{"features":{},"price":50.0,"signal_strength":1.0,"timestamp":1000,"volume":2.0}},"timestamp":1000})");
    EXPECT_EQ(zentho::json::to_compact(node_json(graph.node({0, true}))),
              R"({"id":"exit_0","metadata":{},"node_type":{"Exit":{"duration":3000,"exit_reason":"EndOfData","features":{},"pnl":3.5,"price":53.5,"timestamp":4000}},"timestamp":4000})");
}

TEST(TradeGraph, SameReasonAndConsecutiveEdges) {
    // Three take-profit trades far apart in price: pairs in order, then the streak edges.
    const GraphAnalyzer graph({trade(0, 1, 10.0, 10.0, ExitReason::TakeProfit), trade(2, 3, 20.0, 0.0, ExitReason::TakeProfit),
                               trade(4, 5, 40.0, -5.0, ExitReason::TakeProfit)});
    // Eight edges: three temporal, three same-reason pairs (0-1, 0-2, 1-2) and two streak edges.
    // Prices 10, 20 and 40 are too far apart for any correlation edge.
    const std::vector<std::string> edges = graph_edge_texts(graph);
    ASSERT_EQ(edges.size(), 3u + 3u + 2u);
    const char* pair = R"({"edge_type":{"Pattern":{"pattern_type":"SameExitReason_TakeProfit","probability":0.8}},"from":"%s","metadata":{},"to":"%s","weight":0.6})";
    char expected[400];
    const char* ends[][2] = {{"exit_0", "exit_1"}, {"exit_0", "exit_2"}, {"exit_1", "exit_2"}};
    for (size_t k = 0; k < 3; ++k) {
        std::snprintf(expected, sizeof expected, pair, ends[k][0], ends[k][1]);
        EXPECT_EQ(edges[3 + k], expected);
    }
    // pnl 10 is a win and 0 is not, so the first streak edge is WinToLoss. 0 then -5 are both
    // non-wins, giving LosingStreak with 0.7.
    EXPECT_EQ(edges[6], R"({"edge_type":{"Pattern":{"pattern_type":"WinToLoss","probability":0.5}},"from":"exit_0","metadata":{},"to":"entry_1","weight":0.5})");
    EXPECT_EQ(edges[7], R"({"edge_type":{"Pattern":{"pattern_type":"LosingStreak","probability":0.7}},"from":"exit_1","metadata":{},"to":"entry_2","weight":0.5})");
}

// Values 42 and 77 fall outside the enumeration and land in one group with an empty name. None
// forms a second group with one member, which therefore has no edge.
TEST(TradeGraph, ReasonsOutsideTheEnumerationShareOneEmptyName) {
    const GraphAnalyzer graph({trade(0, 1, 1.0, 0.0, static_cast<ExitReason>(42)), trade(2, 3, 5.0, 0.0, ExitReason::None),
                               trade(4, 5, 9.0, 0.0, static_cast<ExitReason>(77))});
    ASSERT_EQ(graph.reason_groups().group_count(), 2u);
    const GraphEdge edge = graph.edge({EdgeFamily::SameExitReason, 0, 2});
    EXPECT_EQ(std::get<EdgeType::Pattern>(edge.edge_type.value).pattern_type, "SameExitReason_");
    // That edge is the only same-reason edge, so it follows the three temporal edges at index 3.
    // Prices 1, 5 and 9 are far enough apart to rule out correlation edges.
    EXPECT_EQ(graph_edge_texts(graph)[3], text(edge));
}

// Win then win and loss then loss both carry 0.7, loss then win 0.6, and win then loss 0.5 as seen
// in the export tests.
TEST(TradeGraph, StreakKinds) {
    EXPECT_EQ(streak_kind(true, true).pattern_type, "WinningStreak");
    EXPECT_EQ(streak_kind(true, true).probability, 0.7);
    EXPECT_EQ(streak_kind(true, false).pattern_type, "WinToLoss");
    EXPECT_EQ(streak_kind(false, true).pattern_type, "LossToWin");
    EXPECT_EQ(streak_kind(false, true).probability, 0.6);
    EXPECT_EQ(streak_kind(false, false).pattern_type, "LosingStreak");
}

// Builds trades with the given prices at time 0 and returns the graph's groups as lists of member
// indices, in group order.
std::vector<std::vector<size_t>> price_groups_of(const std::vector<double>& prices) {
    std::vector<TradeResult> trades;
    for (const double p : prices) trades.push_back(trade(0, 0, p, 0.0));
    const GraphAnalyzer graph(trades);
    std::vector<std::vector<size_t>> out;
    for (size_t g = 0; g < graph.price_groups().group_count(); ++g) {
        const auto members = graph.price_groups().members(g);
        out.emplace_back(members.begin(), members.end());
    }
    return out;
}

using Groups = std::vector<std::vector<size_t>>;

TEST(TradeGraph, PriceGroupsTakeTheFirstGroupWithinFivePercentOfItsFirstPrice) {
    // 105.5 is 5.5% from 100 but within 0.5% of 106.
    EXPECT_EQ(price_groups_of({100.0, 104.0, 106.0, 105.5}), (Groups{{0, 1}, {2, 3}}));
    EXPECT_EQ(price_groups_of({100.0, 105.0, 95.0}), (Groups{{0, 1, 2}}));  // exactly 5% joins
    EXPECT_EQ(price_groups_of({0.0, 0.0, 1.0}), (Groups{{0}, {1}, {2}}));    // divided by 0: never
    EXPECT_EQ(price_groups_of({nan, nan, 100.0}), (Groups{{0}, {1}, {2}}));
    // With inf as the first price, inf - inf and |100 - inf| / inf are both NaN, so nothing joins.
    EXPECT_EQ(price_groups_of({inf, inf, 100.0}), (Groups{{0}, {1}, {2}}));
    // A negative first price gives a negative quotient: every price that is a number joins.
    EXPECT_EQ(price_groups_of({-1.0, 500.0, -inf, inf, 0.0, nan}), (Groups{{0, 1, 2, 3, 4}, {5}}));
    // -0 as first price: every non-zero price joins (quotient -inf), another zero does not (NaN).
    EXPECT_EQ(price_groups_of({-0.0, 7.0, 0.0, -0.0}), (Groups{{0, 1}, {2}, {3}}));
}

// Forty rounds of 300 log-uniform prices from 0.001 to 1000. In every fourth round, about 9 of
// every 41 draws are special values: signed zeros, NaN, infinities, subnormals, near-max numbers
// or a negative. The graph's grouping must equal testing every group in turn.
TEST(TradeGraph, PriceGroupLookUpAgreesWithTestingEveryGroup) {
    std::mt19937_64 rng(11);
    const double specials[] = {0.0, -0.0, nan, inf, -inf, 5e-324, 1e-310, 1.7e308, -3.0};
    std::uniform_real_distribution<double> log_price(-3.0, 3.0);
    std::uniform_int_distribution<int> pick(0, 40);
    for (int round = 0; round < 40; ++round) {
        std::vector<TradeResult> trades;
        for (int i = 0; i < 300; ++i) {
            const int k = pick(rng);
            const double p = k < 9 && round % 4 == 0 ? specials[k] : std::pow(10.0, log_price(rng));
            trades.push_back(trade(0, 0, p, 0.0));
        }
        const GraphAnalyzer graph(trades);
        Groups actual;
        for (size_t g = 0; g < graph.price_groups().group_count(); ++g) {
            const auto members = graph.price_groups().members(g);
            actual.emplace_back(members.begin(), members.end());
        }
        ASSERT_EQ(actual, reference_price_groups(trades)) << "round " << round;
    }
}

// node_id formats any index. find_node accepts only the lower-case prefix followed by a plain
// decimal index below the trade count. It refuses leading zeros, signs, padding, missing parts and
// numbers too large to read.
TEST(TradeGraph, NodeIdsAndLookUp) {
    const GraphAnalyzer graph({trade(0, 1, 1.0, 0.0), trade(0, 1, 1.0, 0.0), trade(0, 1, 1.0, 0.0)});
    EXPECT_EQ(GraphAnalyzer::node_id({12, true}), "exit_12");
    EXPECT_EQ(graph.find_node("entry_2"), (NodeRef{2, false}));
    EXPECT_EQ(graph.find_node("exit_0"), (NodeRef{0, true}));
    for (const char* id : {"entry_3", "entry_02", "entry_", "exit_-1", "exit_+1", "Entry_1", "entry_1 ", "", "exit",
                           "entry_99999999999999999999999"}) {
        EXPECT_FALSE(graph.find_node(id).has_value()) << id;
    }
}

// min to max wraps to -1 and max to min wraps to 1 instead of overflowing. This holds both on the
// exit node and on the temporal edge.
TEST(TradeGraph, DurationsWrapInsteadOfOverflowing) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    const GraphAnalyzer graph({trade(lo, hi, 1.0, 0.0), trade(hi, lo, 1.0, 0.0)});
    const GraphNode exit = graph.node({0, true});
    EXPECT_EQ(std::get<NodeType::Exit>(exit.node_type.value).duration, -1);
    EXPECT_EQ(std::get<EdgeType::Temporal>(graph.edge({EdgeFamily::Temporal, 1, 1}).edge_type.value).duration, 1);
}

TEST(TradeGraph, TimeIndexOrdersByTimestampThenInsertion) {
    // Trade 1 opens and closes at 5, trade 0 closes at 5: exit_0 first, then entry_1 before exit_1.
    const GraphAnalyzer graph({trade(1, 5, 1.0, 0.0), trade(5, 5, 1.0, 0.0), trade(-3, 9, 1.0, 0.0)});
    const auto ids = [&](int64_t start, int64_t end) {
        std::vector<std::string> out;
        for (const NodeRef node : graph.nodes_in_range(start, end)) out.push_back(GraphAnalyzer::node_id(node));
        return out;
    };
    EXPECT_EQ(ids(5, 5), (std::vector<std::string>{"exit_0", "entry_1", "exit_1"}));
    // Over the whole range, nodes sort by time: entry_2 at -3, entry_0 at 1, the three nodes at 5,
    // then exit_2 at 9.
    EXPECT_EQ(ids(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
              (std::vector<std::string>{"entry_2", "entry_0", "exit_0", "entry_1", "exit_1", "exit_2"}));
    EXPECT_EQ(ids(2, 4), std::vector<std::string>{});
    EXPECT_EQ(ids(9, 1), std::vector<std::string>{});  // start after end
}

// Only the trades are kept from a full result. A null exit price reads back as NaN, and the reason
// name becomes its enumeration value.
TEST(TradeGraph, ReadsTheResultJson) {
    const std::string json = R"({"initial_capital": 1000, "final_capital": 1010, "total_return": 0.01,
        "total_trades": 1, "winning_trades": 1, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [],
        "trades": [{"entry_time": 10, "exit_time": 20, "entry_price": 5.0, "exit_price": null, "side": "short",
                    "pnl": 10.0, "returns": 0.1, "exit_reason": "StopLoss", "contract_size": 1.0, "quantity": 3.0,
                    "commission_amount": 0.0}],
        "metrics": {}, "trade_analysis": {}, "total_commission": 0.0, "drawdown_series": [], "daily_returns": []})";
    const GraphAnalyzer graph = GraphAnalyzer::from_json(json);
    ASSERT_EQ(graph.trade_count(), 1u);
    EXPECT_EQ(graph.trades()[0].exit_reason, ExitReason::StopLoss);
    EXPECT_TRUE(std::isnan(graph.trades()[0].exit_price));

    // Returns the message of the expected Value error, or "read" when parsing succeeds, so each
    // refusal is checked by its full text.
    const auto error = [](std::string_view text) {
        try {
            GraphAnalyzer::from_json(text);
        } catch (const zentho::Error& e) {
            EXPECT_EQ(e.kind(), zentho::ErrorKind::Value);
            return e.message();
        }
        return std::string("read");
    };
    // Messages carry the Invalid JSON prefix, then the parser's reason with line and column.
    // Reason names must match in case, as the lower-case stoploss shows.
    EXPECT_EQ(error("{}"), "Invalid JSON: missing field `initial_capital` at line 1 column 2");
    EXPECT_EQ(error(""), "Invalid JSON: EOF while parsing a value at line 1 column 0");
    std::string lower = json;
    lower.replace(lower.find("StopLoss"), 8, "stoploss");
    EXPECT_EQ(error(lower).substr(0, 50), "Invalid JSON: unknown variant `stoploss`, expected");
}

// The graph reads the result with its own walk (to poll for Ctrl+C per list element); it must accept
// and refuse exactly what the record reader does, with the same texts.
TEST(TradeGraph, ReadsResultsAsTheRecordReaderDoes) {
    // One trade is written as an object with extra unknown fields, and another as a 13-element
    // positional array with the reason in object form.
    const std::string trade_object = R"({"entry_time": 1, "exit_time": 2, "entry_price": 3, "exit_price": null, "side": "s",
        "pnl": -1.5, "returns": 0, "exit_reason": "MaxDrawdown", "contract_size": 1, "quantity": 2, "commission_amount": 0,
        "take_profit": 4.5, "extra": [1, {"a": null}]})";
    const std::string trade_array = R"([5, 6, 1e3, 2, "long", 0.5, 0.1, {"Signal": null}, 1, 1, 0, null, 7])";
    // Wraps a trade list in a full result; the tail can repeat a top-level field. The valid
    // document shows that a repeated key inside metrics is still read.
    const auto document = [](const std::string& trades, const std::string& tail = R"("daily_returns": [{"date": "d", "return_pct": null}])") {
        return R"({"initial_capital": 1, "final_capital": 2, "total_return": null, "total_trades": 2, "winning_trades": 0,
            "losing_trades": 18446744073709551615, "equity_curve": [1, null, 2.5], "equity_curve_timestamps": [-1, 5],
            "trades": )" + trades + R"(, "metrics": {"a": 1, "a": null}, "trade_analysis": {}, "total_commission": 0,
            "drawdown_series": [[3, 0.5], {"timestamp": 4, "drawdown": 0.25}], )" + tail + "}";
    };
    const std::string valid = document("[" + trade_object + ", " + trade_array + "]");
    // Each text goes through both readers. The record reader's message sets the expected refusal,
    // and the graph must either refuse with the same text or accept and yield the same trades.
    const std::string documents[] = {
        valid,
        "[1, 2, 3, 4, 5, 6, [], [], [" + trade_array + "], {}, {}, 7, [], []]",
        "[1, 2, 3, 4, 5, 6, [], [], [], {}, {}, 7, []]",
        document("[" + trade_array + "]", R"("daily_returns": [], "trades": [])"),
        document("[" + trade_array + ",]"),
        document("[[5, 6, 1, 2, \"long\", 0.5, 0.1, \"Signal\", 1, 1, 0, null]]"),
        document(R"([{"entry_time": 1.5}])"),
        document(R"([{"exit_reason": "signal"}])"),
        document("[]", R"("daily_returns": [], "equity_curve": [])"),
        document("[]", R"("daily_returns": [null])"),
        document("[]", R"("daily_returns": [])") + " x",
        document("[]", R"("daily_returns": [], "total_trades": -1)"),
        document("[]", R"("daily_returns": 5)"),
        R"({"equity_curve_timestamps": [1, 2.5]})",
        "{}",
        "",
        "[[[[[[",
        std::string(200, '[') + std::string(200, ']'),
    };
    int refused = 0;
    for (const std::string& text : documents) {
        std::string expected;
        zentho::BacktestResult result;
        try {
            // The record reader reports problems as json::ParseError. Its message, with the
            // Invalid JSON prefix added, is what the graph must throw.
            result = zentho::types::deserialize<zentho::BacktestResult>(text);
        } catch (const zentho::json::ParseError& error) {
            expected = "Invalid JSON: " + error.message();
        }
        try {
            const GraphAnalyzer graph = GraphAnalyzer::from_json(text);
            EXPECT_EQ(expected, "") << text;
            std::string read, reference;
            // Trades are compared through their compact serialization, so a NaN exit price matches
            // as text where a plain equality check would not.
            for (const TradeResult& t : graph.trades()) zentho::types::serialize_compact(t, read);
            for (const TradeResult& t : result.trades) zentho::types::serialize_compact(t, reference);
            EXPECT_EQ(read, reference) << text;
        } catch (const zentho::Error& error) {
            EXPECT_EQ(error.message(), expected) << text;
            ++refused;
        }
    }
    EXPECT_EQ(refused, 16);  // all but the first two
    EXPECT_EQ(GraphAnalyzer::from_json(valid).trade_count(), 2u);
}

TEST(TradeGraph, ConstructionPollsForInterrupts) {
    struct Stop {};
    int polls = 0;
    // The callback counts polls through its context pointer and throws on the third. The Stop must
    // come out of the constructor as it is, and the final count shows no poll ran after the throw.
    zentho::Interrupt interrupt(
        [](void* context) {
            if (++*static_cast<int*>(context) == 3) throw Stop{};
        },
        &polls, 1000);
    std::mt19937_64 rng(3);
    EXPECT_THROW(GraphAnalyzer(random_trades(rng, 5000), interrupt), Stop);
    EXPECT_EQ(polls, 3);
}

}  // namespace
