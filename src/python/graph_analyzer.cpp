// Python face of the trade graph: every long call polls for Ctrl+C; results move into new objects.
#include "python/graph_analyzer.hpp"

#include "python/data_converter.hpp"
#include "python/py_interrupt.hpp"

#include "graph_analyzer/export.hpp"
#include "graph_analyzer/patterns.hpp"
#include "graph_analyzer/report.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::py {

using graph_analyzer::GraphAnalyzer;
using graph_analyzer::GraphEdge;
using graph_analyzer::GraphNode;
using graph_analyzer::NodeRef;
using graph_analyzer::PatternMatch;
using graph_analyzer::PatternNodes;
using graph_analyzer::PatternOutcome;

// PatternMatch.nodes: a new list of str on each read, its size checked before it is built.
template <>
struct Convert<PatternNodes> {
    // A list slot and a str of up to 15 ASCII characters (its object takes one 64-byte block).
    static constexpr uint64_t id_bytes = sizeof(PyObject*) + 64;

    // The count is taken before anything is built, so build_python_within can check the estimated
    // need first. For example, on a build with 8-byte pointers, id_bytes is 8 + 64 = 72, so
    // 1,000,000 nodes need 72,000,000 bytes.
    static PyRef to_py(const PatternNodes& nodes) {
        const size_t count = nodes.size();
        return build_python_within(memory_need("PatternMatch.nodes", count, "node ids", id_bytes), [&] {
            // The list is held as Unfinished until every slot is set. Only then does finish() hand
            // it over.
            Unfinished list(PyList_New(static_cast<Py_ssize_t>(count)));
            Interrupt interrupt = python_interrupt();
            Py_ssize_t next = 0;
            nodes.for_each([&](NodeRef node) {
                // Polls once per node, so a long node list still answers Ctrl+C.
                interrupt.tick();
                // PyList_SET_ITEM steals the reference, so release() passes ownership to the list.
                // next stays in range only if for_each visits exactly count nodes.
                PyList_SET_ITEM(list.get(), next++, Convert<std::string>::to_py(GraphAnalyzer::node_id(node)).release());
            });
            return std::move(list).finish();
        });
    }
};

namespace {

// A str argument as a view of its UTF-8 form, valid during the call: a result text of many trades is
// read where it lies instead of being copied first.
std::string_view text_argument(const Args& args, size_t index) {
    PyObject* object = args.object(index);
    // For a non-str argument, the ordinary conversion runs only so that it raises the TypeError
    // worded for this argument. Its result is discarded.
    if (!PyUnicode_Check(object)) args.get<std::string>(index);  // raises the argument's TypeError
    Py_ssize_t size = 0;
    // The UTF-8 form is cached inside the str object, so the view lives as long as the argument
    // does. The call returns null when the text cannot be encoded, for example with a lone
    // surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw PythonError{};
    return {data, static_cast<size_t>(size)};
}

// A new list of new objects, each value moved into its object.
template <class T>
PyRef objects(std::vector<T> values) {
    // The class name appears in the text that the memory check reports when a list is too large.
    const std::string what = std::string("a list of ") + PythonClass<T>::name + " objects";
    // Each object costs one Instance<T> plus one list slot.
    const MemoryNeed need = memory_need(what, values.size(), "objects", sizeof(Instance<T>) + sizeof(PyObject*));
    return build_python_within(need, [&] {
        PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
        for (size_t i = 0; i < values.size(); ++i) {
            // values is this function's own vector, so each element can be moved out. The list
            // steals the reference from release().
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_object<T>(std::move(values[i])).release());
        }
        return list;
    });
}

// The export as a str. It runs to gigabytes of ASCII, which is copied straight into a one-byte str
// instead of going through the UTF-8 decoder (about twice as fast); other text is decoded.
PyRef export_text_object(const std::string& text) {
    // One byte is needed per character of the text.
    return build_python_within(memory_need("the graph export", text.size(), "bytes", 1), [&] {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const size_t size = text.size();
        // ORs every byte together, eight at a time. memcpy reads each word without alignment
        // demands. Afterwards, a set top bit in any byte shows the text is not ASCII.
        uint64_t high_bits = 0;
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            high_bits |= word;
        }
        // Handles the tail bytes left over when the size is not a multiple of 8.
        for (; i < size; ++i) high_bits |= bytes[i];
        // For non-ASCII text, the fallback decodes it as UTF-8. For example, "é" is the bytes 0xC3
        // 0xA9, whose high bits are set.
        if ((high_bits & 0x8080808080808080ull) != 0) return to_py(text);
        // A maximum character of 127 makes a one-byte-per-character str, so its data can be filled
        // by a plain copy. This holds only because every byte was found to be below 0x80.
        PyRef object = PyRef::check(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
        std::memcpy(PyUnicode_DATA(object.get()), text.data(), size);
        return object;
    });
}

GraphAnalyzer make_analyzer(const Args& args) {
    // The view is valid only during this call, so from_json must copy whatever it keeps.
    const std::string_view json = text_argument(args, 0);
    Interrupt interrupt = python_interrupt();
    return GraphAnalyzer::from_json(json, interrupt);
}

PyRef find_patterns(const GraphAnalyzer& graph, const Args& args) {
    const std::string query = args.get<std::string>(0);
    Interrupt interrupt = python_interrupt();
    // Each match is moved into a new PatternMatch object in the returned list.
    return objects(graph_analyzer::find_patterns(graph, query, interrupt));
}

PyRef find_hedge_fund_patterns(const GraphAnalyzer& graph, const Args&) {
    Interrupt interrupt = python_interrupt();
    return objects(graph_analyzer::find_hedge_fund_patterns(graph, interrupt));
}

PyRef find_correlation_clusters(const GraphAnalyzer& graph, const Args&) {
    Interrupt interrupt = python_interrupt();
    return objects(graph_analyzer::find_correlation_clusters(graph, interrupt));
}

PyRef get_pattern_statistics(const GraphAnalyzer&, const Args& args) {
    // The graph is not used here. The statistics come only from the PatternMatch objects passed
    // in, which are converted to C++ values first.
    const std::vector<PatternMatch> matches = args.get<std::vector<PatternMatch>>(0);
    PyRef dict = PyRef::check(PyDict_New());
    // Names are set in the order pattern_statistics yields them. A repeated name keeps its last
    // value.
    for (const auto& [name, value] : graph_analyzer::pattern_statistics(matches)) {
        check_status(PyDict_SetItemString(dict.get(), name.c_str(), to_py(value).get()));
    }
    return dict;
}

std::string generate_pattern_report(const GraphAnalyzer& graph, const Args&) {
    Interrupt interrupt = python_interrupt();
    return graph_analyzer::generate_pattern_report(graph, interrupt);
}

// Neither the graph nor Ctrl+C polling is involved. The text depends only on the pattern id.
std::string explain_pattern(const GraphAnalyzer&, const Args& args) {
    return graph_analyzer::explain_pattern(args.get<std::string>(0));
}

PyRef export_graph(const GraphAnalyzer& graph, const Args&) {
    Interrupt interrupt = python_interrupt();
    // The export exists as a std::string before the str is built, so the text is held twice while
    // it is copied.
    return export_text_object(graph_analyzer::export_graph(graph, interrupt));
}

PyRef get_node_edges(const GraphAnalyzer& graph, const Args& args) {
    const std::string node_id = args.get<std::string>(0);
    Interrupt interrupt = python_interrupt();
    return objects(graph_analyzer::node_edges(graph, node_id, interrupt));
}

PyRef get_nodes_in_range(const GraphAnalyzer& graph, const Args& args) {
    const int64_t start_time = args.get<int64_t>(0);
    // Both bounds are converted before polling starts, so a bad argument raises before any work is
    // done.
    const int64_t end_time = args.get<int64_t>(1);
    Interrupt interrupt = python_interrupt();
    return objects(graph_analyzer::nodes_in_range(graph, start_time, end_time, interrupt));
}

void register_feature(GraphAnalyzer& graph, const Args& args) {
    std::string name = args.get<std::string>(0);
    // args.context(1) makes a conversion error name the values argument.
    std::vector<double> values = float_values(args.object(1), args.context(1));
    // The name and values are moved into the graph rather than copied.
    graph_analyzer::register_feature(graph, std::move(name), std::move(values));
}

// Converted from where the series is stored, without a copy first: the list polls for Ctrl+C as it
// is made, a copy of a hundred million values would not.
PyRef calculate_feature(GraphAnalyzer& graph, const Args& args) {
    return to_py(graph_analyzer::calculate_feature(graph, args.get<std::string>(0)));
}

}  // namespace

// In the signatures, $self comes before the arguments that Args indexes from 0. For example,
// find_patterns reads query as index 0.
void PythonClass<GraphAnalyzer>::define(ClassDef<GraphAnalyzer>& definition) {
    definition.doc("Main GraphAnalyzer class")
        .constructor("(backtest_results_json)", &make_analyzer)
        .method<&find_patterns>("find_patterns", "($self, query)", "Find patterns matching the given query string")
        .method<&find_hedge_fund_patterns>("find_hedge_fund_patterns", "($self)",
                                           "Analyze and find hedge fund patterns automatically")
        .method<&find_correlation_clusters>("find_correlation_clusters", "($self)",
                                            "Find correlation-based clustering patterns")
        .method<&get_pattern_statistics>("get_pattern_statistics", "($self, pattern_matches)",
                                         "Calculate pattern statistics")
        .method<&generate_pattern_report>("generate_pattern_report", "($self)",
                                          "Generate comprehensive pattern analysis report")
        .method<&explain_pattern>("explain_pattern", "($self, pattern_id)", "Explain a trading pattern in human language")
        .method<&export_graph>("export_graph", "($self)", "Export graph to JSON")
        .method<&get_node_edges>("get_node_edges", "($self, node_id)", "Get all edges connected to a node")
        .method<&get_nodes_in_range>("get_nodes_in_range", "($self, start_time, end_time)", "Get nodes within a time range")
        .method<&register_feature>("register_feature", "($self, name, values)", "Register feature values calculated in Python")
        .method<&calculate_feature>("calculate_feature", "($self, feature_name)", "Calculate feature values for all bars");
}

// nodes, features and outcome are registered without Access::ReadWrite. Reading nodes builds a new
// list through Convert<PatternNodes> each time.
void PythonClass<PatternMatch>::define(ClassDef<PatternMatch>& definition) {
    definition.doc("Pattern match result")
        .constructor("(pattern_id, confidence, start_time, end_time)",
                     [](const Args& args) {
                         // Only four fields come from the constructor. nodes and features start
                         // empty, and outcome starts as nullopt.
                         return PatternMatch{args.get<std::string>(0), args.get<double>(1), args.get<int64_t>(2),
                                             args.get<int64_t>(3), {}, {}, std::nullopt};
                     })
        .field<&PatternMatch::pattern_id, Access::ReadWrite>("pattern_id")
        .field<&PatternMatch::confidence, Access::ReadWrite>("confidence")
        .field<&PatternMatch::start_time, Access::ReadWrite>("start_time")
        .field<&PatternMatch::end_time, Access::ReadWrite>("end_time")
        .field<&PatternMatch::nodes>("nodes")
        .field<&PatternMatch::features>("features")
        .field<&PatternMatch::outcome>("outcome");
}

// No doc string is given for this class.
void PythonClass<PatternOutcome>::define(ClassDef<PatternOutcome>& definition) {
    definition
        .constructor("(success, pnl, duration, exit_reason)",
                     [](const Args& args) {
                         return PatternOutcome{args.get<bool>(0), args.get<double>(1), args.get<int64_t>(2),
                                               args.get<std::string>(3)};
                     })
        .field<&PatternOutcome::success, Access::ReadWrite>("success")
        .field<&PatternOutcome::pnl, Access::ReadWrite>("pnl")
        .field<&PatternOutcome::duration, Access::ReadWrite>("duration")
        .field<&PatternOutcome::exit_reason, Access::ReadWrite>("exit_reason");
}

// No constructor is registered here.
void PythonClass<GraphNode>::define(ClassDef<GraphNode>& definition) {
    definition.doc("Graph node with unique ID")
        .field<&GraphNode::id, Access::ReadWrite>("id")
        .field<&GraphNode::timestamp, Access::ReadWrite>("timestamp")
        .field<&GraphNode::metadata>("metadata");
}

// from is a Python keyword, so edge.from is a syntax error. Python code reads this field with
// getattr(edge, "from").
void PythonClass<GraphEdge>::define(ClassDef<GraphEdge>& definition) {
    definition.doc("Graph edge connecting two nodes")
        .field<&GraphEdge::from, Access::ReadWrite>("from")
        .field<&GraphEdge::to, Access::ReadWrite>("to")
        .field<&GraphEdge::weight, Access::ReadWrite>("weight")
        .field<&GraphEdge::metadata>("metadata");
}

}  // namespace zentho::py
