// Python classes of the robustness tools: Monte Carlo resampling, sensitivity, walk-forward analysis.
#pragma once

#include "python/py_class.hpp"

#include "stability/monte_carlo.hpp"
#include "stability/sensitivity.hpp"
#include "stability/walk_forward.hpp"

namespace zentho::py {

// Each specialization gives the Python name of a stability type and declares define, which
// stability.cpp fills with the class's constructor, methods and fields.
template <>
struct PythonClass<stability::MonteCarloEngine> {
    static constexpr const char* name = "MonteCarloEngine";
    static void define(ClassDef<stability::MonteCarloEngine>& definition);
};

// Has no Python constructor: its objects come from MonteCarloEngine.run_simulation.
template <>
struct PythonClass<stability::MonteCarloResult> {
    static constexpr const char* name = "MonteCarloResult";
    static void define(ClassDef<stability::MonteCarloResult>& definition);
};

// Bound methods: get_windows and calculate_wfe.
template <>
struct PythonClass<stability::WalkForwardAnalyzer> {
    static constexpr const char* name = "WalkForwardAnalyzer";
    static void define(ClassDef<stability::WalkForwardAnalyzer>& definition);
};

// The element type of the list that WalkForwardAnalyzer.get_windows returns.
template <>
struct PythonClass<stability::WfaWindow> {
    static constexpr const char* name = "WfaWindow";
    static void define(ClassDef<stability::WfaWindow>& definition);
};

template <>
struct PythonClass<stability::SensitivityEngine> {
    static constexpr const char* name = "SensitivityEngine";
    static void define(ClassDef<stability::SensitivityEngine>& definition);
};

// Returned by SensitivityEngine.analyze_importance; only its two fields are exposed.
template <>
struct PythonClass<stability::SensitivityResult> {
    static constexpr const char* name = "SensitivityResult";
    static void define(ClassDef<stability::SensitivityResult>& definition);
};

}  // namespace zentho::py
