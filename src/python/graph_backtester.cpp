// Python face of the strategy-graph backtester: PyGraphExecutionTrace and the three module functions.
#include "python/graph_backtester.hpp"

#include "python/py_build.hpp"
#include "python/py_interrupt.hpp"

#include "graph_backtester/csv_loader.hpp"
#include "graph_backtester/engine.hpp"
#include "graph_backtester/strategy.hpp"
#include "json/reader.hpp"

#include <array>
#include <string>

namespace zentho::py {

using graph_backtester::GraphExecutionTrace;
using graph_backtester::Node;

namespace {

// Copies exactly value.size() bytes, so embedded NUL bytes are kept. The bytes are decoded as
// UTF-8, and invalid bytes raise.
PyRef text(std::string_view value) {
    return PyRef::check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// PyDict_SetItem steals no reference, so the caller's PyRef still releases its own.
void set_item(PyObject* dict, PyObject* key, const PyRef& value) { check_status(PyDict_SetItem(dict, key, value.get())); }

void set_item(PyObject* dict, const char* key, const PyRef& value) {
    check_status(PyDict_SetItemString(dict, key, value.get()));
}

std::string to_json(const GraphExecutionTrace& trace, const Args&) {
    Interrupt interrupt = python_interrupt();
    return trace.to_json(interrupt);
}

// A str argument as a view of its UTF-8 form, valid during the call: a trace text can run to
// gigabytes, so it is read where it lies instead of being copied first.
std::string_view text_argument(const Args& args, std::size_t index) {
    PyObject* object = args.object(index);
    if (!PyUnicode_Check(object)) args.get<std::string>(index);  // raises the argument's TypeError
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}

// A ParseError becomes an Error of kind Value that carries the parser's message. Other exceptions
// pass through unchanged.
GraphExecutionTrace from_json(const Args& args) {
    const std::string_view json = text_argument(args, 0);
    try {
        Interrupt interrupt = python_interrupt();
        return GraphExecutionTrace::from_json(json, interrupt);
    } catch (const json::ParseError& error) {
        throw Error(ErrorKind::Value, "JSON deserialization error: " + error.message());
    }
}

PyRef get_trades(const GraphExecutionTrace& trace, const Args&) {
    // Built once and reused by every call. The nine keys must stay in the same order as the nine
    // values below.
    static const InternedKeys keys{"entry_time", "entry_price", "quantity", "direction", "exit_time",
                                   "exit_price", "pnl", "exit_reason", "duration"};

    Interrupt interrupt = python_interrupt();
    // Each pair holds a node index for a trade's entry and one for its exit.
    const auto pairs = trace.trade_indices(interrupt);
    Unfinished list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // std::get throws std::bad_variant_access if the node is not an Entry, so the indices must
        // point at nodes of the right kind.
        const auto& entry = std::get<Node::Entry>(trace.nodes[pairs[i].first].value);
        const auto& exit = std::get<Node::Exit>(trace.nodes[pairs[i].second].value);
        const std::array<PyRef, 9> values = {
            to_py(entry.time),
            to_py(entry.price),
            to_py(entry.quantity),
            to_py(entry.direction),
            to_py(exit.time),
            to_py(exit.price),
            to_py(exit.pnl),
            text(graph_backtester::trace_exit_reason_name(exit.reason)),
            // Wrapping subtraction: times read from JSON may lie far enough apart to overflow.
            to_py(static_cast<int64_t>(static_cast<uint64_t>(exit.time) - static_cast<uint64_t>(entry.time))),
        };
        // The dict built from keys and values goes into slot i. PyList_SET_ITEM steals the
        // reference from release().
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_dict(keys, values).release());
        // Polls for Ctrl+C after each trade's dict is placed.
        interrupt.tick(64);
    }
    return std::move(list).finish();
}

PyRef get_metrics(const GraphExecutionTrace& trace, const Args&) {
    PyRef dict = PyRef::check(PyDict_New());
    // A repeated metric name keeps its last value.
    for (const auto& [name, value] : trace.metrics()) set_item(dict.get(), text(name).get(), to_py(value));
    return dict;
}

PyRef get_node_counts(const GraphExecutionTrace& trace, const Args&) {
    PyRef dict = PyRef::check(PyDict_New());
    const graph_backtester::NodeCounts counts = trace.node_counts();
    // The index is the NodeKind value. Kinds with zero nodes are skipped, so a trace without exit
    // nodes has no key for that kind.
    for (std::size_t kind = 0; kind < counts.size(); ++kind) {
        if (counts[kind] == 0) continue;
        set_item(dict.get(), text(graph_backtester::node_kind_name(static_cast<graph_backtester::NodeKind>(kind))).get(),
                 to_py(counts[kind]));
    }
    return dict;
}

uint64_t get_trade_count(const GraphExecutionTrace& trace, const Args&) { return trace.trade_count(); }

// For example, a trace with 3 nodes, 2 edges and 1 trade gives "PyGraphExecutionTrace(nodes=3,
// edges=2, trades=1)".
std::string trace_repr(const GraphExecutionTrace& trace) {
    return "PyGraphExecutionTrace(nodes=" + std::to_string(trace.nodes.size()) +
           ", edges=" + std::to_string(trace.edges.size()) + ", trades=" + std::to_string(trace.trade_count()) + ")";
}

GraphExecutionTrace run_graph_backtest_py(const Args& args) {
    // All five arguments are converted before the run starts, so a bad argument raises before any
    // file is read.
    const std::string csv_file = args.get<std::string>(0);
    const std::string strategy_json = args.get<std::string>(1);
    const double initial_capital = args.get<double>(2);
    const double commission = args.get<double>(3);
    const double slippage = args.get<double>(4);
    try {
        Interrupt interrupt = python_interrupt();
        return graph_backtester::run_graph_backtest(csv_file, strategy_json, initial_capital, commission, slippage,
                                                    interrupt);
    } catch (const graph_backtester::BacktestError& error) {
        // A BacktestError becomes an Error of kind Runtime built from display().
        throw Error(ErrorKind::Runtime, "Backtest error: " + error.display());
    }
}

PyRef load_csv_info(const Args& args) {
    graph_backtester::CsvLoader loader(args.get<std::string>(0));
    // Declared outside the try so the table is still available after loading.
    graph_backtester::BarTable bars;
    try {
        Interrupt interrupt = python_interrupt();
        bars = loader.load(interrupt);
    } catch (const graph_backtester::CsvError& error) {
        // A CsvError becomes an Error of kind Io built from debug().
        throw Error(ErrorKind::Io, "CSV loading error: " + error.debug());
    }
    // The lists poll for Ctrl+C as they are made, and a poll runs handlers: made first, they are never
    // seen in a dict that lacks them.
    const PyRef headers = to_py(loader.headers());
    const PyRef features = to_py(loader.feature_columns());
    PyRef dict = PyRef::check(PyDict_New());
    // rows is always present, and is 0 for a file without bars.
    set_item(dict.get(), "rows", to_py(static_cast<uint64_t>(bars.size())));
    set_item(dict.get(), "headers", headers);
    set_item(dict.get(), "features", features);
    // start_time and end_time are set only when there is at least one bar. front() and back() must
    // not be called on an empty table.
    if (!bars.empty()) {
        set_item(dict.get(), "start_time", to_py(bars.timestamps().front()));
        set_item(dict.get(), "end_time", to_py(bars.timestamps().back()));
    }
    return dict;
}

// A StrategyError does not raise. It yields {"valid": False, "error": text} instead. Other
// exceptions propagate.
PyRef validate_strategy_json(const Args& args) {
    const std::string strategy_json = args.get<std::string>(0);
    PyRef dict = PyRef::check(PyDict_New());
    try {
        // The counts and flags below are read from the compiled strategy's config, not from the
        // raw JSON.
        const graph_backtester::CompiledStrategy strategy = graph_backtester::CompiledStrategy::from_json(strategy_json);
        const graph_backtester::StrategyConfig& config = strategy.config();
        set_item(dict.get(), "valid", to_py(true));
        set_item(dict.get(), "entry_rules_count", to_py(static_cast<uint64_t>(config.entry_rules.size())));
        set_item(dict.get(), "exit_rules_count", to_py(static_cast<uint64_t>(config.exit_rules.size())));
        set_item(dict.get(), "has_stop_loss", to_py(config.stop_loss_pct.has_value()));
        set_item(dict.get(), "has_take_profit", to_py(config.take_profit_pct.has_value()));
        set_item(dict.get(), "position_size", to_py(config.quantity()));
    } catch (const graph_backtester::StrategyError& error) {
        set_item(dict.get(), "valid", to_py(false));
        set_item(dict.get(), "error", to_py(error.text()));
    }
    return dict;
}

}  // namespace

// new_trace() gives a fresh trace. from_json is static, so it is called on the class and not on an
// instance.
void PythonClass<GraphExecutionTrace>::define(ClassDef<GraphExecutionTrace>& definition) {
    definition.doc("Python wrapper for GraphExecutionTrace")
        .constructor("()", [](const Args&) { return GraphExecutionTrace::new_trace(); })
        .method<&to_json>("to_json", "($self)", "Export to JSON string")
        .static_method<&from_json>("from_json", "(json)", "Import from JSON string")
        .method<&get_trades>("get_trades", "($self)", "Get all trades as list of dictionaries")
        .method<&get_metrics>("get_metrics", "($self)", "Get performance metrics")
        .method<&get_node_counts>("get_node_counts", "($self)", "Get nodes count by type")
        .method<&get_trade_count>("get_trade_count", "($self)", "Get number of trades")
        .repr<&trace_repr>();
}

// Adds the three functions to the module that is passed in. Their signature texts list the
// positions that Args indexes from 0.
void add_graph_backtester_functions(PyObject* module) {
    add_function<&run_graph_backtest_py>(
        module, {"run_graph_backtest_py", "(csv_file, strategy_json, initial_capital, commission, slippage)",
                 "Python function to run graph backtest"});
    add_function<&load_csv_info>(module, {"load_csv_info", "(csv_file)", "Python function to load CSV data info"});
    add_function<&validate_strategy_json>(
        module, {"validate_strategy_json", "(strategy_json)", "Python function to validate strategy JSON"});
}

}  // namespace zentho::py
