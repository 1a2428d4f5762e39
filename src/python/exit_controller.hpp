// Python classes of the exit rules, the exit controller and the exit statistics.
#pragma once

#include "python/py_class.hpp"

#include "core/exit_controller.hpp"

namespace zentho::py {

// custom_rules: a dict from str to float, kept in the dict's order.
template <>
struct Convert<CustomRules> {
    static CustomRules from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(const CustomRules& rules);
};

template <>
struct PythonClass<ExitRules> {
    static constexpr const char* name = "ExitRules";
    static void define(ClassDef<ExitRules>& definition);
};

template <>
struct PythonClass<ExitController> {
    static constexpr const char* name = "ExitController";
    static void define(ClassDef<ExitController>& definition);
};

template <>
struct PythonClass<ExitStatistics> {
    static constexpr const char* name = "ExitStatistics";
    static void define(ClassDef<ExitStatistics>& definition);
};

}  // namespace zentho::py
