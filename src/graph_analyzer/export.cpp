// Graph export, look-ups and the feature stores.
#include "graph_analyzer/export.hpp"

#include <charconv>
#include <cmath>
#include <new>
#include <type_traits>

#include "base/errors.hpp"
#include "base/memory.hpp"

namespace zentho::graph_analyzer {

namespace {

// Copies each name-value pair into a JSON object; an empty map gives {}.
json::Value feature_map_json(const FeatureMap& features) {
    json::Object out;
    for (const auto& [name, value] : features) out.emplace(name, value);
    return out;
}

json::Value text_map_json(const TextMap& texts) {
    json::Object out;
    for (const auto& [name, value] : texts) out.emplace(name, value);
    return out;
}

json::Value text_list_json(const std::vector<std::string>& texts) {
    json::Array out;
    out.reserve(texts.size());
    for (const std::string& text : texts) out.emplace_back(text);
    return out;
}

// {"<name>": fields}
json::Value tagged(std::string_view name, json::Object fields) {
    json::Object out;
    out.emplace(std::string(name), std::move(fields));
    return out;
}

// Each variant alternative becomes a one-key object named after its kind, with its fields given in
// key order. Any alternative not matched by the earlier tests is written as Signal.
json::Value node_type_json(const NodeType& type) {
    return std::visit(
        [](const auto& kind) -> json::Value {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, NodeType::Entry>) {
                return tagged("Entry", {{"features", feature_map_json(kind.features)},
                                        {"price", kind.price},
                                        {"signal_strength", kind.signal_strength},
                                        {"timestamp", kind.timestamp},
                                        {"volume", kind.volume}});
            } else if constexpr (std::is_same_v<Kind, NodeType::Exit>) {
                return tagged("Exit", {{"duration", kind.duration},
                                       {"exit_reason", kind.exit_reason},
                                       {"features", feature_map_json(kind.features)},
                                       {"pnl", kind.pnl},
                                       {"price", kind.price},
                                       {"timestamp", kind.timestamp}});
            } else if constexpr (std::is_same_v<Kind, NodeType::Feature>) {
                return tagged("Feature", {{"metadata", text_map_json(kind.metadata)},
                                          {"name", kind.name},
                                          {"timestamp", kind.timestamp},
                                          {"value", kind.value}});
            } else if constexpr (std::is_same_v<Kind, NodeType::Pattern>) {
                return tagged("Pattern", {{"components", text_list_json(kind.components)},
                                          {"confidence", kind.confidence},
                                          {"pattern_id", kind.pattern_id},
                                          {"success_rate", kind.success_rate}});
            } else {
                return tagged("Signal", {{"features", feature_map_json(kind.features)},
                                         {"signal_type", kind.signal_type},
                                         {"strength", kind.strength},
                                         {"timestamp", kind.timestamp}});
            }
        },
        type.value);
}

// Same scheme as node types; any edge alternative not matched by the earlier tests is written as
// Pattern.
json::Value edge_type_json(const EdgeType& type) {
    return std::visit(
        [](const auto& kind) -> json::Value {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, EdgeType::Temporal>) {
                return tagged("Temporal", {{"duration", kind.duration}, {"weight", kind.weight}});
            } else if constexpr (std::is_same_v<Kind, EdgeType::Causal>) {
                return tagged("Causal", {{"confidence", kind.confidence}, {"lag", kind.lag}, {"strength", kind.strength}});
            } else if constexpr (std::is_same_v<Kind, EdgeType::Correlation>) {
                return tagged("Correlation", {{"correlation", kind.correlation}, {"significance", kind.significance}});
            } else {
                return tagged("Pattern", {{"pattern_type", kind.pattern_type}, {"probability", kind.probability}});
            }
        },
        type.value);
}

// Edges written as text pieces: a pair family repeats one kind over many edges, which then differ
// only in their two ends. The text of an element is the writer's rendering of its value with marker
// ids, cut at the markers; the ids of each edge are put between the pieces. Only a change of kind
// renders a value again.
class EdgeTexts {
public:
    // `depth` is the depth at which the array's elements stand, so the rendered pieces carry the
    // same indentation as the writer's own elements.
    EdgeTexts(const GraphAnalyzer& graph, int depth) : graph_(graph), depth_(depth) {}

    // For an edge from exit_3 to exit_7, the output is pieces_[0], "exit_3", pieces_[1], "exit_7",
    // pieces_[2]; the cached pieces are rebuilt first when they belong to another kind.
    void append(std::string& out, const EdgeRef& edge) {
        if (!same_kind(edge)) cut(edge);
        out += pieces_[0];
        append_id(out, edge.from_node());
        out += pieces_[1];
        append_id(out, edge.to_node());
        out += pieces_[2];
    }

private:
    static constexpr std::string_view from_marker = "\x7f" "from";
    static constexpr std::string_view to_marker = "\x7f" "to";

    // Correlation edges all share one type and weight, so any earlier Correlation rendering fits.
    // SameExitReason pieces fit only within one reason group, because the pattern type names the
    // exit reason. Temporal and Consecutive edges always render again, since duration or streak
    // kind can differ per edge.
    bool same_kind(const EdgeRef& edge) const noexcept {
        if (!cut_ || edge.family != last_.family) return false;
        if (edge.family == EdgeFamily::Correlation) return true;
        return edge.family == EdgeFamily::SameExitReason &&
               graph_.reason_groups().group_of(edge.from) == graph_.reason_groups().group_of(last_.from);
    }

    // Renders the edge with markers in place of both ids. The "from" key sorts before "to", so the
    // search for the to-marker starts at the from-marker. Each piece is the text outside the two
    // markers.
    void cut(const EdgeRef& edge) {
        GraphEdge marked = graph_.edge(edge);
        marked.from = from_marker;
        marked.to = to_marker;
        std::string text;
        json::Writer w(text, json::Writer::Layout::Indented, depth_);
        json::write(w, edge_json(marked));
        const size_t from = text.find(from_marker);
        const size_t to = text.find(to_marker, from);
        pieces_[0] = text.substr(0, from);
        pieces_[1] = text.substr(from + from_marker.size(), to - from - from_marker.size());
        pieces_[2] = text.substr(to + to_marker.size());
        last_ = edge;
        cut_ = true;
    }

    // Produces the same text as GraphAnalyzer::node_id: the prefix, then the decimal trade index.
    // 24 characters hold the 20 digits of any 64-bit value.
    static void append_id(std::string& out, NodeRef node) {
        out += node.exit ? "exit_" : "entry_";
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, node.trade).ptr);
    }

    const GraphAnalyzer& graph_;
    int depth_;
    std::string pieces_[3];
    EdgeRef last_;
    // False until the first rendering, so the first append always cuts.
    bool cut_ = false;
};

// What the writer puts between two elements of an array whose elements stand at `depth`.
std::string element_separator(int depth) {
    std::string text;
    json::Writer w(text, json::Writer::Layout::Indented, depth - 1);
    w.begin_array();
    w.null();
    const size_t first_end = text.size();
    w.null();
    return text.substr(first_end, text.size() - first_end - 4);
}

// The whole text at once, from a generous size per edge and node: a graph whose text cannot fit
// fails before writing, naming its size, rather than after gigabytes of writing.
MemoryNeed export_need(const GraphAnalyzer& graph) {
    const double edges = static_cast<double>(graph.edge_count());
    const double nodes = static_cast<double>(graph.node_count());
    // For example, 1,000 edges and 100 nodes give 300,000 + 45,000 + 200 = 345,200 bytes.
    const double bytes = 300.0 * edges + 450.0 * nodes + 200.0;
    // 2^64 and above saturate (the double is exact there, and the cast would be undefined).
    const uint64_t size = bytes >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
    return memory_need("the graph export", size, "bytes", 1);
}

// The calculator given to registered features; it is never needed while their stored series
// exists, since calculate_feature looks at stored series first.
std::vector<double> no_values(const std::vector<types::Bar>&) { return {}; }

}  // namespace

json::Value node_json(const GraphNode& node) {
    return json::Object{{"id", node.id},
                        {"metadata", text_map_json(node.metadata)},
                        {"node_type", node_type_json(node.node_type)},
                        {"timestamp", node.timestamp}};
}

json::Value edge_json(const GraphEdge& edge) {
    return json::Object{{"edge_type", edge_type_json(edge.edge_type)},
                        {"from", edge.from},
                        {"metadata", text_map_json(edge.metadata)},
                        {"to", edge.to},
                        {"weight", edge.weight}};
}

std::string export_graph(const GraphAnalyzer& graph, Interrupt& interrupt) {
    const MemoryNeed need = export_need(graph);
    return build_within(need, [&] {
        // A size the string type cannot hold is turned into bad_alloc, the same failure as an
        // allocation that does not fit, before any reserving.
        if (need.bytes > std::string().max_size()) throw std::bad_alloc();
        std::string out;
        out.reserve(static_cast<size_t>(need.bytes));
        json::Writer w(out, json::Writer::Layout::Indented);
        w.begin_object();
        w.key("edges");
        w.begin_array();
        // Read right after begin_array, so the separator and the edge pieces match the nesting of
        // the writer's own array elements.
        const int element_depth = w.depth();
        const std::string separator = element_separator(element_depth);
        EdgeTexts edges(graph, element_depth);
        bool first = true;
        // Edges after the first are appended straight into `out`, bypassing the writer. The
        // writer's state still says the array has members, so end_array closes it correctly.
        graph.for_each_edge(interrupt, [&](const EdgeRef& edge) {
            if (first) {
                json::write(w, edge_json(graph.edge(edge)));  // the writer then knows the array has members
                first = false;
            } else {
                out += separator;
                edges.append(out, edge);
            }
        });
        w.end_array();
        w.key("metadata");
        // feature_count counts calculators, so features added by register_feature are included.
        json::write(w, json::Object{{"edge_count", graph.edge_count()},
                                    {"feature_count", static_cast<uint64_t>(graph.feature_calculators().size())},
                                    {"node_count", static_cast<uint64_t>(graph.node_count())}});
        w.key("nodes");
        w.begin_array();
        // Nodes follow node_at order, not time order; the interrupt is ticked once per node.
        for (size_t k = 0; k < graph.node_count(); ++k) {
            interrupt.tick();
            json::write(w, node_json(graph.node(GraphAnalyzer::node_at(k))));
        }
        w.end_array();
        w.end_object();
        return out;
    });
}

std::vector<GraphEdge> node_edges(const GraphAnalyzer& graph, std::string_view id, Interrupt& interrupt) {
    std::vector<GraphEdge> out;
    const std::optional<NodeRef> node = graph.find_node(id);
    // An id that names no node returns before the interrupt is ever ticked.
    if (!node) return out;
    const std::vector<EdgeRef> edges = graph.edges_of(*node, interrupt);
    out.reserve(edges.size());
    for (const EdgeRef& edge : edges) {
        interrupt.tick();
        out.push_back(graph.edge(edge));
    }
    return out;
}

std::vector<GraphNode> nodes_in_range(const GraphAnalyzer& graph, int64_t start, int64_t end, Interrupt& interrupt) {
    // start > end yields an empty list from the time index, so no copies are made.
    const std::vector<NodeRef> nodes = graph.nodes_in_range(start, end);
    std::vector<GraphNode> out;
    out.reserve(nodes.size());
    for (const NodeRef node : nodes) {
        interrupt.tick();
        out.push_back(graph.node(node));
    }
    return out;
}

types::Bar trade_bar(const types::TradeResult& trade) noexcept {
    const double entry = trade.entry_price;
    const double exit = trade.exit_price;
    // Comparisons with NaN are false: a NaN entry already leaves high and low at the exit, but a
    // NaN exit would make high NaN, hence the overrides below. Both NaN give an all-NaN bar.
    double high = entry > exit ? entry : exit;
    double low = entry < exit ? entry : exit;
    if (std::isnan(entry)) high = low = exit;
    else if (std::isnan(exit)) high = low = entry;
    return types::Bar{trade.entry_time, entry, high, low, exit, trade.quantity};
}

void register_feature(GraphAnalyzer& graph, std::string name, std::vector<double> values) {
    // `name` is copied here because it is moved into the second map on the next line, so this
    // order is required.
    graph.feature_calculators().insert_or_assign(name, FeatureCalculator(&no_values));
    graph.feature_values().insert_or_assign(std::move(name), std::move(values));
}

const std::vector<double>& calculate_feature(GraphAnalyzer& graph, std::string_view name) {
    // A stored series wins over the calculator, so each feature is calculated at most once until
    // registered again.
    if (const auto found = graph.feature_values().find(name); found != graph.feature_values().end()) {
        return found->second;
    }
    const auto calculator = graph.feature_calculators().find(name);
    if (calculator == graph.feature_calculators().end()) {
        // Thrown before any map changes, so a failed look-up leaves the graph as it was.
        throw Error(ErrorKind::Key, "Feature '" + std::string(name) + "' not found");
    }
    std::vector<types::Bar> bars;
    bars.reserve(graph.trade_count());
    // One bar per trade, in trade order; the calculator's series is expected to line up with the
    // trades.
    for (const types::TradeResult& trade : graph.trades()) bars.push_back(trade_bar(trade));
    std::vector<double> values = calculator->second(bars);
    // insert_or_assign yields the element now held in the map, so the reference returned points at
    // the stored series.
    return graph.feature_values().insert_or_assign(std::string(name), std::move(values)).first->second;
}

}  // namespace zentho::graph_analyzer
