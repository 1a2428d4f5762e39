// The Python classes of the RL environments: RLEnvironment, MultiAssetRLEnvironment, RewardType.
#pragma once

#include "python/py_class.hpp"

#include "rl/multi_asset_environment.hpp"
#include "rl/rewards.hpp"
#include "rl/rl_environment.hpp"

#include <cstddef>
#include <vector>

namespace zentho::py {

// The float objects of the log volumes that successive observations of one environment share:
// the window slides by one bar a step, so a bar's log volume is made once while it stays in the
// window instead of once a step. Floats are immutable, so a shared object reads exactly like a new
// one. The only Python-side state of an environment.
class SharedFloats {
public:
    SharedFloats(size_t series_count, size_t window);

    // A new reference to ln(volume + 1) of bar `bar` of series `series` (`value`), or nullptr with
    // the Python error set.
    PyObject* log_volume(size_t series, size_t bar, double value) noexcept;

    // Drops the kept log volumes: the bars they came from were replaced.
    void forget() noexcept;

private:
    struct Kept {
        size_t bar = static_cast<size_t>(-1);
        PyRef value;
    };
    bool make_room() noexcept;

    size_t series_count_;
    size_t ring_;  // a power of two no smaller than the window: bars of one window never share a slot
    std::vector<Kept> kept_;  // series_count x ring, by bar modulo ring; made on first use
};

// The Python objects: an environment with the floats its observations share. Reading methods
// hold the object shared and still update `floats`, which no Python code can see or re-enter.
struct PyRLEnvironment {
    rl::RLEnvironment env;
    mutable SharedFloats floats;
};

struct PyMultiAssetRLEnvironment {
    rl::MultiAssetRLEnvironment env;
    mutable SharedFloats floats;
};

template <>
struct PythonClass<PyRLEnvironment> {
    static constexpr const char* name = "RLEnvironment";
    static void define(ClassDef<PyRLEnvironment>& definition);
};

template <>
struct PythonClass<PyMultiAssetRLEnvironment> {
    static constexpr const char* name = "MultiAssetRLEnvironment";
    static void define(ClassDef<PyMultiAssetRLEnvironment>& definition);
};

template <>
struct PythonClass<rl::RewardType> {
    static constexpr const char* name = "RewardType";
    static void define(ClassDef<rl::RewardType>& definition);
};

}  // namespace zentho::py
