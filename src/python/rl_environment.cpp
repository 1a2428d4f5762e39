// The Python classes of the RL environments: RLEnvironment, MultiAssetRLEnvironment, RewardType.
// Agents call step millions of times, so a step builds its observation straight into a new list
// and its info dict from interned keys.
#include "python/rl_environment.hpp"

#include "python/data_converter.hpp"
#include "python/exit_controller.hpp"
#include "python/py_build.hpp"
#include "python/py_interrupt.hpp"
#include "python/types.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace zentho::py {

// The ring is rounded up to a power of two so that a bar number can be reduced to its slot with a
// mask. For example, a window of 20 gives a ring of 32 slots per series. The three flag floats are
// made once here and then shared.
SharedFloats::SharedFloats(size_t series_count, size_t window)
    : series_count_(series_count),
      ring_(std::bit_ceil(window)),
      minus_one_(to_py(-1.0)),
      zero_(to_py(0.0)),
      one_(to_py(1.0)) {}

// Returns a new reference. The values 1.0, -1.0 and +0.0 share the floats made at construction.
inline PyObject* SharedFloats::flag(double value) noexcept {
    // -0.0 compares equal to 0.0, so the sign test keeps it from being answered with the shared
    // +0.0. NaN matches none of the tests and gets a float of its own.
    PyObject* shared = value == 1.0    ? one_.get()
                       : value == -1.0 ? minus_one_.get()
                       : value == 0.0 && !std::signbit(value) ? zero_.get()
                                                              : nullptr;
    if (shared == nullptr) return PyFloat_FromDouble(value);
    Py_INCREF(shared);
    return shared;
}

// Made on first use, when the data has shown that the window fits: one may be declared far larger.
bool SharedFloats::make_room() noexcept {
    // Any failure, whether OutOfMemory from build_within or bad_alloc, is turned into a set Python
    // error and reported as false, because this method is noexcept.
    try {
        // For example, 3 series with a window of 20 give 3 × 32 = 96 slots.
        const size_t slots = series_count_ * ring_;
        build_within(memory_need("the observation window's log volumes", slots, "slots", sizeof(Kept)),
                     [&] { kept_.resize(slots); });
        return true;
    } catch (...) {
        translate_current_exception();
        return false;
    }
}

inline PyObject* SharedFloats::log_volume(size_t series, size_t bar, double value) noexcept {
    // The cache is sized on the first call after construction or after forget.
    if (kept_.empty() && !make_room()) return nullptr;
    // Each series owns a run of `ring_` slots, and the bar is masked into that run. With a ring of
    // 32, bar 37 of series 2 lands in slot 2 × 32 + 5 = 69.
    Kept& kept = kept_[series * ring_ + (bar & (ring_ - 1))];
    // The slot remembers which bar filled it. A later bar that maps to the same slot replaces the
    // float, while the same bar seen again reuses it, so consecutive windows share their
    // log-volume objects.
    if (kept.bar != bar) {
        PyObject* made = PyFloat_FromDouble(value);
        if (made == nullptr) return nullptr;
        kept.value = PyRef::steal(made);
        kept.bar = bar;
    }
    // The caller gets its own new reference, and the cache keeps its reference as well.
    Py_INCREF(kept.value.get());
    return kept.value.get();
}

// Called after new data is loaded: bar numbers then refer to other bars, so cached floats must not
// be reused. The next log_volume sizes the cache again.
void SharedFloats::forget() noexcept { kept_.clear(); }

namespace {

using rl::MultiAssetRLEnvironment;
using rl::RewardType;
using rl::RLEnvironment;

// ---- building results --------------------------------------------------------------------------

// A new list of `size` items, each made straight into its slot as `fill(store)` stores it (a new
// reference, or nullptr after a failed allocation). A window of millions of bars polls for Ctrl+C;
// a list of the usual size is filled without polls, which would show in the steps.
template <class Fill>
PyRef new_list(size_t size, Fill&& fill) {
    // Unfinished keeps the list hidden from the collector while its slots are still null, because
    // a poll may run Python code.
    Unfinished list(PyList_New(static_cast<Py_ssize_t>(size)));
    PyObject* const target = list.get();
    size_t filled = 0;
    bool failed = false;
    // Items beyond `size` are released and not stored. A nullptr item is still placed in its slot
    // so the count stays aligned, and it marks the fill as failed.
    const auto store = [&](PyObject* item) {
        if (filled == size) {
            Py_XDECREF(item);
            return;
        }
        failed |= item == nullptr;
        PyList_SET_ITEM(target, static_cast<Py_ssize_t>(filled++), item);
    };
    // 16384 items. Below this size the fill makes no poll at all.
    constexpr size_t poll_every = size_t{1} << 14;
    if (size < poll_every) {
        fill(store);
    } else {
        Interrupt interrupt = python_interrupt();
        fill([&](PyObject* item) {
            store(item);
            // After the item is stored, and never over a pending error.
            if (filled % poll_every == 0 && !failed) interrupt.poll();
        });
    }
    // A failed allocation has already set its Python error. The partly filled list is freed when
    // `list` goes out of scope.
    if (failed) throw PythonError{};
    // A fill that stored fewer items than `size` would leave null slots in the list, so the list
    // is refused instead of returned.
    if (filled != size) throw InvariantError("observation shorter than its length");
    return std::move(list).finish();
}

// A list of `size` zeros sharing one float object.
PyRef zeros(size_t size) {
    // The zero float is made once, and each slot gets its own reference to it. The list is never
    // hidden from the collector because nothing in this loop can run Python code.
    const PyRef zero = to_py(0.0);
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(size)));
    for (size_t i = 0; i < size; ++i) {
        Py_INCREF(zero.get());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), zero.get());
    }
    return list;
}

template <class... Items>
PyRef tuple_of(Items&&... items) {
    // The comma fold runs left to right, so argument i goes to slot i. PyTuple_SET_ITEM steals the
    // reference that release hands over.
    PyRef tuple = PyRef::check(PyTuple_New(sizeof...(Items)));
    Py_ssize_t index = 0;
    (PyTuple_SET_ITEM(tuple.get(), index++, items.release()), ...);
    return tuple;
}

// Py_True and Py_False are singletons, so a new reference to one of them is taken.
PyRef boolean(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef empty_dict() { return PyRef::check(PyDict_New()); }

// The reset-and-step protocol's answers.
PyRef reset_answer(PyRef observation) { return tuple_of(std::move(observation), empty_dict()); }

// A five-item answer: observation, reward, done, a constant False in the fourth place, and the
// info dict.
PyRef step_answer(PyRef observation, PyRef reward, bool done, PyRef info) {
    return tuple_of(std::move(observation), std::move(reward), boolean(done), boolean(false), std::move(info));
}

// At the end of the data a step changes nothing and answers zeros.
PyRef end_answer(size_t observation_size) {
    // The zeros keep the observation's usual length.
    return step_answer(zeros(observation_size), to_py(0.0), true, empty_dict());
}

// The observation as a new list of floats, built straight from the bars.
template <class Wrapped>
PyRef observation_of(const Wrapped& self, const char* method) {
    // Checked before the list is allocated, so a refused call builds nothing.
    self.env.require_observable(method);
    SharedFloats& floats = self.floats;
    return new_list(self.env.observation_size(), [&](auto&& store) {
        // There are three kinds of values. Ordinary values become new floats; log volumes come
        // from the cache of (series, bar); flag values may share the constants. Each callback
        // hands `store` a new reference, or nullptr with a Python error set.
        self.env.observe([&](double value) { store(PyFloat_FromDouble(value)); },
                         [&](size_t series, size_t bar, double value) { store(floats.log_volume(series, bar, value)); },
                         [&](double value) { store(floats.flag(value)); });
    });
}

// A window of a million bars makes millions of small lists, polling for Ctrl+C between them.
PyRef graph_dict(const rl::GraphObservation& graph) {
    // Keys are interned once for all calls, and `values` below follows the same order.
    static const InternedKeys keys{"x", "edge_index", "node_types"};
    Interrupt interrupt = python_interrupt();
    // Each outer list stays hidden from the collector until it is finished, because the interrupt
    // can run signal handlers while slots are still empty.
    Unfinished x(PyList_New(static_cast<Py_ssize_t>(graph.x.size())));
    for (size_t i = 0; i < graph.x.size(); ++i) {
        interrupt.tick(16);
        PyList_SET_ITEM(x.get(), static_cast<Py_ssize_t>(i), list_of(std::span<const double>(graph.x[i])).release());
    }
    Unfinished edges(PyList_New(static_cast<Py_ssize_t>(graph.edge_index.size())));
    for (size_t i = 0; i < graph.edge_index.size(); ++i) {
        interrupt.tick(16);
        PyList_SET_ITEM(edges.get(), static_cast<Py_ssize_t>(i),
                        list_of(std::span<const int64_t>(graph.edge_index[i])).release());
    }
    // node_types is built last, after both outer lists are complete.
    const std::array<PyRef, 3> values = {std::move(x).finish(), std::move(edges).finish(),
                                         list_of(std::span(graph.node_types))};
    return make_dict(keys, values);
}

// ---- RewardType ----------------------------------------------------------------------------------

std::string reward_type_repr(const RewardType& type) {
    // The enumerator's integer value indexes reward_type_names, so the repr is "RewardType."
    // followed by that name.
    return "RewardType." + std::string(rl::reward_type_names[static_cast<size_t>(type)]);
}

int64_t reward_type_value(const RewardType& type) { return static_cast<int64_t>(type); }

// ---- actions -------------------------------------------------------------------------------------

[[noreturn]] void refuse_action() { raise_type_error("Action must be an integer (discrete) or float (continuous)"); }

// An integer within 32 bits is discrete; a wider one is read as a float (OverflowError beyond).
Side integer_target(PyObject* integer) {
    // An out-of-range value is reported through `overflow`, not as an error. A real -1 is told
    // apart from a failure by checking whether an error is set.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    // For example, 3 becomes discrete(3). 2^40 fits in a long long but not in 32 bits, so it
    // becomes continuous(1099511627776.0). 2^70 overflows a long long and is also read as a float.
    // An integer too large for a double leaves OverflowError from PyLong_AsDouble.
    if (overflow == 0 && value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
        return rl::discrete_target(static_cast<int32_t>(value));
    }
    const double wide = PyLong_AsDouble(integer);
    if (wide == -1.0 && PyErr_Occurred()) throw PythonError{};
    return rl::continuous_target(wide);
}

// Discrete for integers (int, bool and anything with __index__, such as NumPy integers),
// continuous for floats and anything with __float__. An object's own conversion error passes
// through, except the TypeError of an __index__ that does not apply (a NumPy float array, say).
Side action_target(PyObject* action) {
    // bool is a subclass of int, so True arrives here and is read as discrete 1.
    if (PyLong_Check(action)) return integer_target(action);
    if (PyFloat_Check(action)) return rl::continuous_target(PyFloat_AS_DOUBLE(action));
    // Text and bytes are refused by name before any conversion is tried.
    if (PyUnicode_Check(action) || PyBytes_Check(action)) refuse_action();
    if (PyIndex_Check(action)) {
        // PyNumber_Index returns a new reference, which is stolen so that it is released after the
        // integer has been read.
        if (PyObject* index = PyNumber_Index(action)) return integer_target(PyRef::steal(index).get());
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
        PyErr_Clear();
    }
    const PyNumberMethods* number = Py_TYPE(action)->tp_as_number;
    // Refuses objects that have no float conversion, with the same message used for text.
    if (number == nullptr || number->nb_float == nullptr) refuse_action();
    const double value = PyFloat_AsDouble(action);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return rl::continuous_target(value);
}

// ---- RLEnvironment -------------------------------------------------------------------------------

rl::EnvironmentSettings common_settings(const Args& args, size_t first) {
    // Reads the four settings at positions first to first+3. The single-asset constructor starts
    // at 0; the multi-asset one starts at 1, after its symbols.
    rl::EnvironmentSettings settings;
    settings.initial_capital = args.get<double>(first);
    settings.commission = args.get<double>(first + 1);
    settings.slippage = args.get<double>(first + 2);
    settings.window_size = args.get<uint64_t>(first + 3);
    return settings;
}

void read_reward_settings(rl::EnvironmentSettings& settings, const Args& args, size_t first) {
    // An omitted reward_type falls back to PortfolioReturn. Both constructors read the reward
    // settings from position 5 on.
    settings.reward_type = args.get_or<RewardType>(first, RewardType::PortfolioReturn);
    settings.reward_multiplier = args.get<double>(first + 1);
    settings.risk_free_rate = args.get<double>(first + 2);
}

PyRLEnvironment make_environment(const Args& args) {
    rl::EnvironmentSettings settings = common_settings(args, 0);
    std::optional<ExitController> controller = args.get<std::optional<ExitController>>(4);
    read_reward_settings(settings, args, 5);
    RLEnvironment env(settings, std::move(controller));
    // A single series, so the log-volume cache has one ring the size of the window.
    return PyRLEnvironment{std::move(env), SharedFloats(1, settings.window_size)};
}

void load_data(PyRLEnvironment& self, const Args& args) {
    // The cache is cleared only after the new data has loaded; if loading throws, the cached
    // floats still match the old data.
    self.env.load_data(dataframe_to_bars(args.object(0)));
    self.floats.forget();
}

BacktestResult get_backtest_result(const PyRLEnvironment& self, const Args&) { return self.env.backtest_result(); }

PyRef reset(PyRLEnvironment& self, const Args&) {
    // The environment is reset first, so the observation describes the start of the new episode.
    self.env.reset();
    return reset_answer(observation_of(self, "reset()"));
}

// The result's summary: its return and counts, then its metrics and trade analysis.
void add_episode_keys(PyObject* info, const BacktestResult& result) {
    // The counts are converted to double, so they reach Python as floats.
    static const InternedKeys keys{"total_return", "total_trades", "winning_trades", "losing_trades"};
    const double values[] = {result.total_return, static_cast<double>(result.total_trades),
                             static_cast<double>(result.winning_trades), static_cast<double>(result.losing_trades)};
    for (size_t i = 0; i < keys.size(); ++i) check_status(PyDict_SetItem(info, keys[i], to_py(values[i]).get()));
    // Metrics are written before the trade analysis. PyDict_SetItem replaces an existing key, so a
    // later entry with the same name wins, including over the four keys above.
    for (const types::Metrics* map : {&result.metrics, &result.trade_analysis}) {
        for (const auto& [key, value] : *map) {
            check_status(PyDict_SetItem(info, to_py(key).get(), to_py(value).get()));
        }
    }
}

PyRef step(PyRLEnvironment& self, const Args& args) {
    RLEnvironment& env = self.env;
    env.require_started("step()");
    // At the end of the data the action is not read at all, so even an invalid action gets the
    // zero answer.
    if (env.at_end()) return end_answer(env.observation_size());
    const Side target = action_target(args.object(0));
    std::optional<rl::StepOutcome> stepped = env.step(target);
    const rl::StepOutcome& outcome = *stepped;

    static const InternedKeys keys{"portfolio_value", "position_size", "pnl", "step_return"};
    // The same float object is both the returned reward and the info dict's "pnl"; the array holds
    // its own reference to it.
    PyRef reward = to_py(outcome.reward);
    const std::array<PyRef, 4> values = {to_py(outcome.portfolio_value),
                                         PyRef::check(self.floats.flag(outcome.position_size)), reward,
                                         to_py(outcome.step_return)};
    PyRef info = make_dict(keys, values);
    if (outcome.result) add_episode_keys(info.get(), *outcome.result);
    // The observation is built after the step, so it shows the state the action led to.
    return step_answer(observation_of(self, "step()"), std::move(reward), outcome.done, std::move(info));
}

double calculate_reward(const PyRLEnvironment& self, const Args& args) {
    return self.env.calculate_reward(args.get<double>(0));
}

PyRef get_observation(const PyRLEnvironment& self, const Args&) { return observation_of(self, "get_observation()"); }

PyRef get_graph_observation(const PyRLEnvironment& self, const Args&) {
    return graph_dict(self.env.graph_observation());
}

// ---- MultiAssetRLEnvironment ---------------------------------------------------------------------

PyMultiAssetRLEnvironment make_multi_environment(const Args& args) {
    // The symbols come at position 0; the shared settings follow at positions 1 to 4, and the
    // reward settings start at 5.
    std::vector<std::string> symbols = args.get<std::vector<std::string>>(0);
    rl::EnvironmentSettings settings = common_settings(args, 1);
    read_reward_settings(settings, args, 5);
    Interrupt interrupt = python_interrupt();
    MultiAssetRLEnvironment env(std::move(symbols), settings, interrupt);
    // Sized from the built environment, with one ring per symbol.
    SharedFloats floats(env.symbol_count(), env.window_size());
    return PyMultiAssetRLEnvironment{std::move(env), std::move(floats)};
}

void multi_load_data(PyMultiAssetRLEnvironment& self, const Args& args) {
    const std::string symbol = args.get<std::string>(0);
    // The symbol is read before the data is converted. The cache is cleared only once loading has
    // succeeded.
    self.env.load_data(symbol, dataframe_to_bars(args.object(1)));
    self.floats.forget();
}

PyRef multi_reset(PyMultiAssetRLEnvironment& self, const Args&) {
    self.env.reset();
    return reset_answer(observation_of(self, "reset()"));
}

PyRef multi_step(PyMultiAssetRLEnvironment& self, const Args& args) {
    MultiAssetRLEnvironment& env = self.env;
    env.require_steppable("step()");
    if (env.at_end()) return end_answer(env.observation_size());
    // Read only after the end check, so at the end of the data the actions are not converted.
    const std::vector<double> actions = args.get<std::vector<double>>(0);
    const rl::MultiStepOutcome outcome = *env.step(actions);

    static const InternedKeys keys{"portfolio_value"};
    const std::array<PyRef, 1> values = {to_py(outcome.portfolio_value)};
    // The info dict holds only the portfolio value; no episode summary is added here.
    return step_answer(observation_of(self, "step()"), to_py(outcome.reward), outcome.done, make_dict(keys, values));
}

double multi_calculate_reward(const PyMultiAssetRLEnvironment& self, const Args& args) {
    return self.env.calculate_reward(args.get<double>(0));
}

PyRef multi_get_observation(const PyMultiAssetRLEnvironment& self, const Args&) {
    return observation_of(self, "get_observation()");
}

PyRef multi_get_graph_observation(const PyMultiAssetRLEnvironment& self, const Args&) {
    return graph_dict(self.env.graph_observation());
}

}  // namespace

void PythonClass<PyRLEnvironment>::define(ClassDef<PyRLEnvironment>& definition) {
    definition
        .constructor("(initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, exit_controller=None, "
                     "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)",
                     &make_environment)
        .method<&load_data>("load_data", "($self, data)")
        .method<&get_backtest_result>("get_backtest_result", "($self)")
        .method<&reset>("reset", "($self)")
        .method<&step>("step", "($self, action)")
        .method<&calculate_reward>("calculate_reward", "($self, current_return)")
        .method<&get_observation>("get_observation", "($self)")
        .method<&get_graph_observation>("get_graph_observation", "($self)",
                                        "Get current market state as a graph observation (for GNN agents)\n"
                                        "Returns (node_features, edge_index, node_types)");
}

void PythonClass<PyMultiAssetRLEnvironment>::define(ClassDef<PyMultiAssetRLEnvironment>& definition) {
    definition
        .constructor("(symbols, initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, "
                     "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)",
                     &make_multi_environment)
        .method<&multi_load_data>("load_data", "($self, symbol, data)")
        .method<&multi_reset>("reset", "($self)")
        .method<&multi_step>("step", "($self, actions)")
        .method<&multi_calculate_reward>("calculate_reward", "($self, current_return)")
        .method<&multi_get_observation>("get_observation", "($self)")
        .method<&multi_get_graph_observation>("get_graph_observation", "($self)");
}

void PythonClass<RewardType>::define(ClassDef<RewardType>& definition) {
    definition.repr<&reward_type_repr>().int_value<&reward_type_value>().value_equality<&reward_type_value>();
    // Each reward type from 0 to reward_type_count - 1 becomes a class attribute under its own
    // name. Reprs, int() and equality all use the same integer value.
    for (int value = 0; value < rl::reward_type_count; ++value) {
        definition.class_attribute(rl::reward_type_names[static_cast<size_t>(value)].data(),
                                   static_cast<RewardType>(value));
    }
}

}  // namespace zentho::py
