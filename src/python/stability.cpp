// Python classes of the robustness tools: Monte Carlo resampling, sensitivity, walk-forward analysis.
#include "python/stability.hpp"

#include "python/data_converter.hpp"
#include "python/py_interrupt.hpp"
#include "python/types.hpp"

#include <array>
#include <random>

namespace zentho::py {

using stability::MonteCarloEngine;
using stability::MonteCarloResult;
using stability::SensitivityEngine;
using stability::SensitivityResult;
using stability::WalkForwardAnalyzer;
using stability::WfaWindow;

namespace {

// A Python bool or a NumPy boolean; integers are refused.
bool boolean_flag(PyObject* object, const ArgContext& context) {
    // True and False are singletons, so identity gives the value; an int such as 1 fails this
    // check and goes on to the NumPy test and then to the type error.
    if (PyBool_Check(object)) return object == Py_True;
    // A NumPy boolean exists only once NumPy is imported, so it is looked up, never imported.
    const PyRef name = PyRef::check(PyUnicode_FromString("numpy"));
    // Only a NumPy already in sys.modules is consulted; without one the reference is empty and a
    // non-bool can only be refused.
    const PyRef numpy = PyRef::steal(PyImport_GetModule(name.get()));
    if (numpy) {
        const PyRef numpy_bool = PyRef::steal(PyObject_GetAttrString(numpy.get(), "bool_"));
        // The type must be numpy.bool_ itself: a subclass, or a look-up of bool_ that failed, ends
        // at the type error below.
        if (numpy_bool && Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(numpy_bool.get())) {
            const int truth = PyObject_IsTrue(object);
            // PyObject_IsTrue gives -1 with a Python error already set, so that error is raised as
            // it stands.
            if (truth < 0) throw PythonError{};
            return truth == 1;
        }
    }
    raise_wrong_type(context, "bool", object);  // clears a failed look-up's error
}

// Eight draws from std::random_device feed a seed_seq, so the generator starts from more than one
// draw's state; each call seeds afresh, so results differ between calls.
stability::Generator seeded_generator() {
    std::random_device device;
    std::array<std::random_device::result_type, 8> entropy{};
    for (auto& word : entropy) word = device();
    std::seed_seq sequence(entropy.begin(), entropy.end());
    return stability::Generator(sequence);
}

// All three arguments are converted before any entropy is drawn, so a bad argument fails early;
// the Interrupt lets the engine stop on Ctrl+C.
MonteCarloResult run_simulation(const MonteCarloEngine& engine, const Args& args) {
    const auto trades = args.get<std::vector<TradeResult>>(0);
    const auto initial_capital = args.get<double>(1);
    const auto iterations = args.get<uint64_t>(2);
    stability::Generator generator = seeded_generator();
    Interrupt interrupt = python_interrupt();
    return engine.run_simulation(trades, initial_capital, iterations, generator, interrupt);
}

SensitivityResult analyze_importance(const SensitivityEngine&, const Args& args) {
    const auto base_performance = args.get<double>(0);
    // variations: a dict from str to a sequence of floats, each read and tallied in turn (millions of
    // parameters take seconds, and would take as long again to free if all were kept).
    PyObject* variations = args.object(1);
    const ArgContext context = args.context(1);
    Interrupt interrupt = python_interrupt();
    // The dict's size is only a capacity hint for the tally; a non-dict gives 0 and is left to
    // for_each_text_item to judge.
    stability::ImportanceTally tally(base_performance,
                                     PyDict_Check(variations) ? static_cast<size_t>(PyDict_Size(variations)) : 0);
    // Each entry is converted and tallied before the next is read, so only one list of floats is
    // alive at a time.
    const auto add = [&](std::string key, PyObject* value) {
        const std::vector<double> figures = float_values(value, context);
        // Work is weighted by size: an entry of 40 floats counts 16 + 10 = 26 ticks, so the Ctrl+C
        // pace follows the work done, not the entry count.
        interrupt.tick(16 + figures.size() / 4);
        tally.add(std::move(key), figures);
    };
    for_each_text_item(variations, context, "a dict from str to a list of floats", add);
    // finish consumes the tally and takes the same Interrupt for its own pass.
    return std::move(tally).finish(interrupt);
}

PyRef get_windows(const WalkForwardAnalyzer& analyzer, const Args& args) {
    const auto total_len = args.get<uint64_t>(0);
    const auto train_size = args.get<uint64_t>(1);
    const auto test_size = args.get<uint64_t>(2);
    const auto step_size = args.get<uint64_t>(3);
    // Read with boolean_flag, so anchored=1 is refused while True, False and numpy.bool_ values
    // pass.
    const bool anchored = boolean_flag(args.object(4), args.context(4));
    // A long list of windows, then of objects, takes a while to build: let Ctrl+C stop it.
    Interrupt interrupt = python_interrupt();
    const std::vector<WfaWindow> windows =
        analyzer.get_windows(total_len, train_size, test_size, step_size, anchored, interrupt);
    // Each slot of the new list is filled once, in order; PyList_SET_ITEM takes over the reference
    // that release gives up, and finish yields the list only after the loop.
    Unfinished list(PyList_New(static_cast<Py_ssize_t>(windows.size())));
    for (size_t i = 0; i < windows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_object<WfaWindow>(windows[i]).release());
        // Each built object counts 16 ticks, the same weight analyze_importance gives an empty
        // entry.
        interrupt.tick(16);
    }
    return std::move(list).finish();
}

double calculate_wfe(const WalkForwardAnalyzer& analyzer, const Args& args) {
    // The order in which function arguments are evaluated is unspecified, so argument 0 is read
    // into a local first: it is always converted, and any error reported, before argument 1.
    const auto is_return = args.get<double>(0);
    return analyzer.calculate_wfe(is_return, args.get<double>(1));
}

}  // namespace

// Python sees a no-argument constructor and run_simulation, whose text signature lists the three
// arguments that run_simulation above reads.
void PythonClass<MonteCarloEngine>::define(ClassDef<MonteCarloEngine>& definition) {
    definition.doc("")
        .constructor("()", [](const Args&) { return MonteCarloEngine{}; })
        .method<&run_simulation>("run_simulation", "($self, trades, initial_capital, iterations)",
                                 "Run Monte Carlo simulation by shuffling trades with replacement");
}

// No constructor is defined, so these objects come only from run_simulation; the four fields are
// not marked Access::ReadWrite, unlike EnhancedSignal's.
void PythonClass<MonteCarloResult>::define(ClassDef<MonteCarloResult>& definition) {
    definition.doc("")
        .field<&MonteCarloResult::iterations>("iterations")
        .field<&MonteCarloResult::equity_percentiles>("equity_percentiles")
        .field<&MonteCarloResult::risk_of_ruin>("risk_of_ruin")
        .field<&MonteCarloResult::max_drawdown_percentiles>("max_drawdown_percentiles");
}

void PythonClass<WalkForwardAnalyzer>::define(ClassDef<WalkForwardAnalyzer>& definition) {
    definition.doc("")
        .constructor("()", [](const Args&) { return WalkForwardAnalyzer{}; })
        .method<&get_windows>("get_windows", "($self, total_len, train_size, test_size, step_size, anchored)",
                              "Generate indices for walk-forward analysis windows")
        .method<&calculate_wfe>("calculate_wfe", "($self, is_return, oos_return)",
                                "Calculate Walk-Forward Efficiency (WFE)\n"
                                "WFE = (Annualized Return Out-of-Sample) / (Annualized Return In-Sample)");
}

// Built only by get_windows; the four bounds are exposed without Access::ReadWrite.
void PythonClass<WfaWindow>::define(ClassDef<WfaWindow>& definition) {
    definition.doc("")
        .field<&WfaWindow::train_start>("train_start")
        .field<&WfaWindow::train_end>("train_end")
        .field<&WfaWindow::test_start>("test_start")
        .field<&WfaWindow::test_end>("test_end");
}

// variations must map str keys to sequences of floats, as analyze_importance reads them.
void PythonClass<SensitivityEngine>::define(ClassDef<SensitivityEngine>& definition) {
    definition.doc("")
        .constructor("()", [](const Args&) { return SensitivityEngine{}; })
        .method<&analyze_importance>(
            "analyze_importance", "($self, base_performance, variations)",
            "Calculate parameter importance base on performance variance\n"
            "variations: Map of ParamName -> List of Sharpe Ratios/Returns for that param's variations");
}

void PythonClass<SensitivityResult>::define(ClassDef<SensitivityResult>& definition) {
    definition.doc("")
        .field<&SensitivityResult::importance_scores>("importance_scores")
        .field<&SensitivityResult::performance_variance>("performance_variance");
}

}  // namespace zentho::py
