// The graph as one JSON document, copies of edges and nodes for Python, and the feature stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "core/types.hpp"
#include "graph_analyzer/graph.hpp"
#include "json/value.hpp"

namespace zentho::graph_analyzer {

// {"id", "metadata", "node_type": {"<Kind>": {fields}}, "timestamp"}, keys sorted.
json::Value node_json(const GraphNode& node);
// {"edge_type": {"<Kind>": {fields}}, "from", "metadata", "to", "weight"}, keys sorted.
json::Value edge_json(const GraphEdge& edge);

// {"edges": [...], "metadata": {"edge_count", "feature_count", "node_count"}, "nodes": [...]}, indented
// by two spaces, no final line feed. Edges in list order, nodes in walking order. Each element is
// built as a value and written at once, so memory follows the text, not a tree of the whole graph.
std::string export_graph(const GraphAnalyzer& graph, Interrupt& interrupt = Interrupt::none());

// Copies of the edges at node `id` in list order; empty for an id that names no node.
std::vector<GraphEdge> node_edges(const GraphAnalyzer& graph, std::string_view id, Interrupt& interrupt = Interrupt::none());

// Copies of the nodes with start <= timestamp <= end (see GraphAnalyzer::nodes_in_range).
std::vector<GraphNode> nodes_in_range(const GraphAnalyzer& graph, int64_t start, int64_t end,
                                      Interrupt& interrupt = Interrupt::none());

// The bar a feature calculator sees for a trade: open at the entry, close at the exit, high and low
// the larger and smaller price (both the other price when one is NaN), volume the quantity.
types::Bar trade_bar(const types::TradeResult& trade) noexcept;

// Stores `values` under `name`, with a calculator that yields nothing, replacing both.
void register_feature(GraphAnalyzer& graph, std::string name, std::vector<double> values);

// The stored series of `name`; else the series its calculator makes from one bar per trade, stored
// for later; else throws Error(Key, "Feature '<name>' not found") and changes nothing. The series is
// the stored one, not a copy (it may run to hundreds of megabytes), valid until `name` is registered
// again.
const std::vector<double>& calculate_feature(GraphAnalyzer& graph, std::string_view name);

}  // namespace zentho::graph_analyzer
