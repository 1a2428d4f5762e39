// The ordered catalogue of the Python classes and the filling of the two modules.
#include "python/catalogue.hpp"

#include "python/py_class.hpp"
#include "python/dashboard.hpp"
#include "python/exit_controller.hpp"
#include "python/graph_analyzer.hpp"
#include "python/graph_backtester.hpp"
#include "python/python_engine.hpp"
#include "python/rl_environment.hpp"
#include "python/stability.hpp"
#include "python/types.hpp"

#include <array>
#include <string>

namespace zentho::py {

namespace {

// Wraps create_type<T> in a plain function so that each row can store its address in the
// PyTypeObject* (*)() pointer of CatalogueEntry; the Bar row points at bar_type directly instead.
template <class T>
PyTypeObject* create() {
    return create_type<T>();
}

// Classes of `zentho` in catalogue order; each component adds its rows where they stand.
constexpr std::array zentho_catalogue = {
    CatalogueEntry{"TradingEngine", &create<BaseTradingEngine>},
    CatalogueEntry{"RLEnvironment", &create<PyRLEnvironment>},
    CatalogueEntry{"MultiAssetRLEnvironment", &create<PyMultiAssetRLEnvironment>},
    CatalogueEntry{"RewardType", &create<rl::RewardType>},
    CatalogueEntry{"BacktestResult", &create<types::BacktestResult>},
    CatalogueEntry{"TradeResult", &create<types::TradeResult>},
    CatalogueEntry{"MultiStrategyResult", &create<types::MultiStrategyResult>},
    CatalogueEntry{"StrategyResult", &create<types::StrategyResult>},
    CatalogueEntry{"Bar", &bar_type},
    CatalogueEntry{"ExitReason", &create<types::ExitReason>},
    CatalogueEntry{"Position", &create<types::Position>},
    CatalogueEntry{"EnhancedSignal", &create<types::EnhancedSignal>},
    CatalogueEntry{"MonteCarloEngine", &create<stability::MonteCarloEngine>},
    CatalogueEntry{"MonteCarloResult", &create<stability::MonteCarloResult>},
    CatalogueEntry{"WalkForwardAnalyzer", &create<stability::WalkForwardAnalyzer>},
    CatalogueEntry{"WfaWindow", &create<stability::WfaWindow>},
    CatalogueEntry{"SensitivityEngine", &create<stability::SensitivityEngine>},
    CatalogueEntry{"SensitivityResult", &create<stability::SensitivityResult>},
    CatalogueEntry{"ExitController", &create<ExitController>},
    CatalogueEntry{"ExitRules", &create<ExitRules>},
    CatalogueEntry{"ExitStatistics", &create<ExitStatistics>},
    CatalogueEntry{"DashboardGenerator", &create<dashboard::DashboardGenerator>},
    CatalogueEntry{"DashboardResult", &create<dashboard::DashboardResult>},
    CatalogueEntry{"ExtendedTradeInfo", &create<dashboard::ExtendedTradeInfo>},
    CatalogueEntry{"IntrabarPoint", &create<dashboard::IntrabarPoint>},
    CatalogueEntry{"BarOHLC", &create<dashboard::BarOHLC>},
    CatalogueEntry{"PerformanceMetrics", &create<dashboard::PerformanceMetrics>},
    CatalogueEntry{"EquityPoint", &create<dashboard::EquityPoint>},
    CatalogueEntry{"DrawdownPoint", &create<dashboard::DrawdownPoint>},
    CatalogueEntry{"MonthlyReturn", &create<dashboard::MonthlyReturn>},
    CatalogueEntry{"TradeStatistics", &create<dashboard::TradeStatistics>},
    CatalogueEntry{"GraphAnalyzer", &create<graph_analyzer::GraphAnalyzer>},
    CatalogueEntry{"PatternMatch", &create<graph_analyzer::PatternMatch>},
    CatalogueEntry{"GraphNode", &create<graph_analyzer::GraphNode>},
    CatalogueEntry{"GraphEdge", &create<graph_analyzer::GraphEdge>},
};

}  // namespace

// The span views the namespace-scope constexpr array, so it stays valid for the whole program and
// keeps the rows in the order they are listed there, which is the order module start-up registers
// them in.
std::span<const CatalogueEntry> zentho_classes() { return zentho_catalogue; }

// Every exception from the entry's create function is caught here and first handed to
// translate_current_exception, then throw_chained_error raises a RuntimeError naming the class;
// for example, a failing WfaWindow row gives "An error occurred while initializing class
// WfaWindow".
PyTypeObject* initialise_class(const CatalogueEntry& entry) {
    try {
        return entry.create();
    } catch (...) {
        translate_current_exception();
        throw_chained_error(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + entry.name);
    }
}

void register_graph_backtester_module(PyObject* module) {
    // This entry is kept out of zentho_catalogue, so the class is registered only in a
    // graph_backtester module and under the name written here, PyGraphExecutionTrace.
    static constexpr CatalogueEntry trace_class{"PyGraphExecutionTrace", &create<graph_backtester::GraphExecutionTrace>};
    // A type object is a PyObject, hence the cast; if initialise_class throws, the functions below
    // are never added, so a module never ends up with the functions but without its class.
    add_to_module(module, trace_class.name, reinterpret_cast<PyObject*>(initialise_class(trace_class)));
    add_graph_backtester_functions(module);
}

}  // namespace zentho::py
