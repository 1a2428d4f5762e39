// Graph export (layout, and the element-wise writer against the whole-document value), edge and node
// look-ups, trade bars and the feature stores.
#include "graph_analyzer/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace zentho::graph_analyzer;
using zentho::ExitReason;
using zentho::TradeResult;
namespace json = zentho::json;

namespace {

// A quiet NaN stands for a price that is not there. The exporter writes it as null, and trade_bar
// falls back to the other price.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Every trade gets quantity 0.5, which reappears as the entry node's volume and as the trade bar's
// volume.
TradeResult trade(int64_t entry_time, int64_t exit_time, double entry_price, double exit_price, double pnl,
                  ExitReason reason = ExitReason::Signal) {
    TradeResult t;
    t.entry_time = entry_time;
    t.exit_time = exit_time;
    t.entry_price = entry_price;
    t.exit_price = exit_price;
    t.pnl = pnl;
    t.exit_reason = reason;
    t.quantity = 0.5;
    return t;
}

// An empty graph still writes all three top-level keys and zero counts. Keys come out in
// alphabetical order with a two-space indent and no final newline.
TEST(Export, EmptyGraph) {
    EXPECT_EQ(export_graph(GraphAnalyzer({})),
              "{\n"
              "  \"edges\": [],\n"
              "  \"metadata\": {\n"
              "    \"edge_count\": 0,\n"
              "    \"feature_count\": 0,\n"
              "    \"node_count\": 0\n"
              "  },\n"
              "  \"nodes\": []\n"
              "}");
}

// One trade shows the exported shapes. The duration 160 - 100 = 60 appears on both the temporal
// edge and the exit node. The NaN exit price becomes null, -1e-7 is written in its shortest form,
// and whole doubles such as 10.0 keep their fraction.
TEST(Export, OneTrade) {
    const GraphAnalyzer graph({trade(100, 160, 10.0, nan, -1e-7, ExitReason::StopLoss)});
    EXPECT_EQ(export_graph(graph), R"({
  "edges": [
    {
      "edge_type": {
        "Temporal": {
          "duration": 60,
          "weight": 1.0
        }
      },
      "from": "entry_0",
      "metadata": {},
      "to": "exit_0",
      "weight": 1.0
    }
  ],
  "metadata": {
    "edge_count": 1,
    "feature_count": 0,
    "node_count": 2
  },
  "nodes": [
    {
      "id": "entry_0",
      "metadata": {},
      "node_type": {
        "Entry": {
          "features": {},
          "price": 10.0,
          "signal_strength": 1.0,
          "timestamp": 100,
          "volume": 0.5
        }
      },
      "timestamp": 100
    },
    {
      "id": "exit_0",
      "metadata": {},
      "node_type": {
        "Exit": {
          "duration": 60,
          "exit_reason": "StopLoss",
          "features": {},
          "pnl": -1e-7,
          "price": null,
          "timestamp": 160
        }
      },
      "timestamp": 160
    }
  ]
})");
}

// Builds the same document element by element from edge_json and node_json, and requires
// export_graph to equal its indented form byte for byte. 70 trades give 140 nodes, and one
// registered feature gives a feature_count of 1.
TEST(Export, ElementWiseWritingEqualsTheWholeDocument) {
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<int> reason(0, 4);
    std::uniform_real_distribution<double> price(50.0, 70.0);
    std::vector<TradeResult> trades;
    for (int i = 0; i < 70; ++i) {
        const double p = price(rng);
        trades.push_back(trade(i, i + 3, p, p + 1.0, i % 3 - 1.0, static_cast<ExitReason>(reason(rng))));
    }
    GraphAnalyzer graph(trades);
    register_feature(graph, "rsi", {1.0});

    json::Array edges, nodes;
    graph.for_each_edge(zentho::Interrupt::none(), [&](const EdgeRef& edge) { edges.push_back(edge_json(graph.edge(edge))); });
    // node_at(k) maps each position below node_count() to a node, so this loop covers every node
    // once.
    for (size_t k = 0; k < graph.node_count(); ++k) nodes.push_back(node_json(graph.node(GraphAnalyzer::node_at(k))));
    // Keys are inserted here as nodes, edges, metadata, while export_graph writes edges first.
    // Equality therefore needs the writer to emit object keys sorted.
    const json::Value document = json::Object{
        {"nodes", nodes},
        {"edges", edges},
        {"metadata", json::Object{{"node_count", uint64_t{140}}, {"edge_count", graph.edge_count()}, {"feature_count", uint64_t{1}}}}};
    EXPECT_EQ(export_graph(graph), json::to_indented(document));
}

// Map fields come out with sorted keys: b, a becomes a, b and z, m becomes m, z. The pattern's
// components keep their list order. 1e20 is written as 1e+20, and a negative lag or timestamp
// keeps its sign.
TEST(Export, OtherKindsKeepTheirFieldsSorted) {
    const GraphNode feature{"f", NodeType::Feature{"rsi", 0.5, -3, {{"b", "2"}, {"a", "1"}}}, 7, {{"k", "v"}}};
    EXPECT_EQ(json::to_compact(node_json(feature)),
              R"({"id":"f","metadata":{"k":"v"},"node_type":{"Feature":{"metadata":{"a":"1","b":"2"},"name":"rsi","timestamp":-3,"value":0.5}},"timestamp":7})");
    const GraphNode pattern{"p", NodeType::Pattern{"id", 0.25, {"x", "y"}, 1.0}, 0, {}};
    EXPECT_EQ(json::to_compact(node_json(pattern)),
              R"({"id":"p","metadata":{},"node_type":{"Pattern":{"components":["x","y"],"confidence":0.25,"pattern_id":"id","success_rate":1.0}},"timestamp":0})");
    const GraphNode signal{"s", NodeType::Signal{"buy", 2.0, 5, {{"z", 1.0}, {"m", 2.0}}}, 5, {}};
    EXPECT_EQ(json::to_compact(node_json(signal)),
              R"({"id":"s","metadata":{},"node_type":{"Signal":{"features":{"m":2.0,"z":1.0},"signal_type":"buy","strength":2.0,"timestamp":5}},"timestamp":5})");
    const GraphEdge causal{"a", "b", EdgeType::Causal{0.5, -2, 1e20}, 0.1, {}};
    EXPECT_EQ(json::to_compact(edge_json(causal)),
              R"({"edge_type":{"Causal":{"confidence":0.5,"lag":-2,"strength":1e+20}},"from":"a","metadata":{},"to":"b","weight":0.1})");
}

// Registering a again replaces its series without adding a name, and b counts even though its
// series is empty. So three calls give 2.
TEST(Export, FeatureCountCountsRegisteredNames) {
    GraphAnalyzer graph({});
    register_feature(graph, "a", {1.0});
    register_feature(graph, "b", {});
    register_feature(graph, "a", {2.0, 3.0});
    EXPECT_NE(export_graph(graph).find("\"feature_count\": 2,"), std::string::npos);
}

// Turning each edge into compact JSON text lets whole edge lists be compared and printed as
// strings.
std::vector<std::string> edge_texts(const std::vector<GraphEdge>& edges) {
    std::vector<std::string> out;
    for (const GraphEdge& edge : edges) out.push_back(json::to_compact(edge_json(edge)));
    return out;
}

// Prices 100 and 200 are more than 5% apart and the reasons differ, so only a temporal edge and a
// streak edge exist. The first trade wins (pnl 1) and the second loses, giving WinToLoss with
// weight 0.5.
TEST(LookUp, EdgesAtANode) {
    const GraphAnalyzer graph({trade(0, 1, 100.0, 101.0, 1.0, ExitReason::TakeProfit), trade(2, 3, 200.0, 199.0, -1.0)});
    EXPECT_EQ(edge_texts(node_edges(graph, "entry_0")),
              std::vector<std::string>{
                  R"({"edge_type":{"Temporal":{"duration":1,"weight":1.0}},"from":"entry_0","metadata":{},"to":"exit_0","weight":1.0})"});
    // An exit node has both the temporal edge that ends at it and the streak edge it starts,
    // listed in edge-list order.
    EXPECT_EQ(edge_texts(node_edges(graph, "exit_0")),
              (std::vector<std::string>{
                  R"({"edge_type":{"Temporal":{"duration":1,"weight":1.0}},"from":"entry_0","metadata":{},"to":"exit_0","weight":1.0})",
                  R"({"edge_type":{"Pattern":{"pattern_type":"WinToLoss","probability":0.5}},"from":"exit_0","metadata":{},"to":"entry_1","weight":0.5})"}));
    // entry_2 is past the two trades and node_0 has an unknown prefix. Both give an empty list
    // rather than an error.
    EXPECT_TRUE(node_edges(graph, "entry_2").empty());
    EXPECT_TRUE(node_edges(graph, "node_0").empty());
}

// Range ends are inclusive. Trade 0 opens and closes at 7, so [7, 7] holds its entry then its
// exit, while trade 1 (3 to 9) has no node at 7. A start after the end gives nothing.
TEST(LookUp, NodesInRange) {
    const GraphAnalyzer graph({trade(7, 7, 1.0, 2.0, 1.0), trade(3, 9, 1.0, 2.0, 1.0)});
    const std::vector<GraphNode> at_seven = nodes_in_range(graph, 7, 7);
    ASSERT_EQ(at_seven.size(), 2u);
    EXPECT_EQ(at_seven[0].id, "entry_0");
    EXPECT_TRUE(std::holds_alternative<NodeType::Entry>(at_seven[0].node_type.value));
    EXPECT_EQ(at_seven[1].id, "exit_0");
    EXPECT_EQ(at_seven[1].timestamp, 7);
    EXPECT_EQ(nodes_in_range(graph, 0, 100).size(), 4u);
    EXPECT_TRUE(nodes_in_range(graph, 100, 0).empty());
}

// A trade bar takes the entry time as its timestamp, opens at the entry price and closes at the
// exit price. Its high and low span both prices, and its volume is the quantity. A NaN on one side
// makes the other price both high and low.
TEST(Features, TradeBars) {
    const zentho::types::Bar bar = trade_bar(trade(5, 6, 10.0, 8.0, -2.0));
    EXPECT_EQ(bar.timestamp, 5);
    EXPECT_EQ(bar.open, 10.0);
    EXPECT_EQ(bar.high, 10.0);
    EXPECT_EQ(bar.low, 8.0);
    EXPECT_EQ(bar.close, 8.0);
    EXPECT_EQ(bar.volume, 0.5);
    const zentho::types::Bar no_entry = trade_bar(trade(5, 6, nan, 8.0, 0.0));
    EXPECT_EQ(no_entry.high, 8.0);
    EXPECT_EQ(no_entry.low, 8.0);
    const zentho::types::Bar no_exit = trade_bar(trade(5, 6, 10.0, nan, 0.0));
    EXPECT_EQ(no_exit.high, 10.0);
    EXPECT_EQ(no_exit.low, 10.0);
}

TEST(Features, RegisterAndCalculate) {
    GraphAnalyzer graph({trade(1, 2, 10.0, 12.0, 2.0), trade(3, 4, 20.0, 18.0, -2.0)});
    // An unknown name raises a Key error that quotes the name. The failed look-up must not create
    // an entry in feature_values.
    try {
        calculate_feature(graph, "rsi");
        ADD_FAILURE();
    } catch (const zentho::Error& error) {
        EXPECT_EQ(error.kind(), zentho::ErrorKind::Key);
        EXPECT_EQ(error.message(), "Feature 'rsi' not found");
    }
    EXPECT_TRUE(graph.feature_values().empty());
    register_feature(graph, "rsi", {1.0, 2.0});
    EXPECT_EQ(calculate_feature(graph, "rsi"), (std::vector<double>{1.0, 2.0}));
    // Registering again replaces the stored series rather than appending to it.
    register_feature(graph, "rsi", {3.0});
    EXPECT_EQ(calculate_feature(graph, "rsi"), std::vector<double>{3.0});

    // A calculator without a stored series runs over one bar per trade; its result is kept.
    int runs = 0;
    // The calculator gets one bar per trade, so the ranges are 12 - 10 and 20 - 18, both 2. The
    // runs counter shows the second call reuses the kept result instead of running again.
    graph.feature_calculators().emplace("range", [&runs](const std::vector<zentho::types::Bar>& bars) {
        ++runs;
        std::vector<double> out;
        for (const auto& bar : bars) out.push_back(bar.high - bar.low);
        return out;
    });
    EXPECT_EQ(calculate_feature(graph, "range"), (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(calculate_feature(graph, "range"), (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(runs, 1);
}

}  // namespace
