// Python face of the strategy-graph backtester: the trace class and the submodule's functions.
#pragma once

#include "python/py_class.hpp"

#include "graph_backtester/trace.hpp"

namespace zentho::py {

template <>
struct PythonClass<graph_backtester::GraphExecutionTrace> {
    static constexpr const char* name = "PyGraphExecutionTrace";
    static void define(ClassDef<graph_backtester::GraphExecutionTrace>& definition);
};

// Adds `run_graph_backtest_py`, `load_csv_info` and `validate_strategy_json`, in this order, each
// bound to `module` and listed under its own name.
void add_graph_backtester_functions(PyObject* module);

}  // namespace zentho::py
