// The Python classes of the RL environments: RLEnvironment, MultiAssetRLEnvironment, RewardType.
#pragma once

#include "python/py_class.hpp"

#include "rl/multi_asset_environment.hpp"
#include "rl/rewards.hpp"
#include "rl/rl_environment.hpp"

#include <cstddef>
#include <vector>

namespace zentho::py {

// The float objects that successive observations of one environment share: the log volume of a
// bar, made once while the bar stays in the window (which slides by one bar a step) instead of once
// a step, and the position flags -1, 0 and 1. Floats are immutable, so a shared object reads
// exactly like a new one. The only Python-side state of an environment.
class SharedFloats {
public:
    SharedFloats(size_t series_count, size_t window);

    // New references, or nullptr with the Python error set: ln(volume + 1) of bar `bar` of series
    // `series` (`value`), and a flag (any other value gets a new float).
    PyObject* log_volume(size_t series, size_t bar, double value) noexcept;
    PyObject* flag(double value) noexcept;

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
    PyRef minus_one_;
    PyRef zero_;
    PyRef one_;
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
