// Python classes of the shared records.
#pragma once

#include "python/py_class.hpp"

#include "core/types.hpp"

namespace zentho::py {

// `Bar` keeps a hand-made layout (see types.cpp); no call of the system takes or returns one.
PyTypeObject* bar_type();

// Each specialization names a Python class; its define in types.cpp lists the constructor, fields
// and methods.
template <>
struct PythonClass<types::EnhancedSignal> {
    static constexpr const char* name = "EnhancedSignal";
    static void define(ClassDef<types::EnhancedSignal>& definition);
};

template <>
struct PythonClass<types::Position> {
    static constexpr const char* name = "Position";
    static void define(ClassDef<types::Position>& definition);
};

// Exposed with a repr, an int value, equality and one class attribute per reason.
template <>
struct PythonClass<types::ExitReason> {
    static constexpr const char* name = "ExitReason";
    static void define(ClassDef<types::ExitReason>& definition);
};

template <>
struct PythonClass<types::TradeResult> {
    static constexpr const char* name = "TradeResult";
    static void define(ClassDef<types::TradeResult>& definition);
};

// BacktestResult, DailyReturn, DrawdownPoint, StrategyResult and MultiStrategyResult are each
// defined by table_fields alone.
template <>
struct PythonClass<types::BacktestResult> {
    static constexpr const char* name = "BacktestResult";
    static void define(ClassDef<types::BacktestResult>& definition);
};

template <>
struct PythonClass<types::DailyReturn> {
    static constexpr const char* name = "DailyReturn";
    static void define(ClassDef<types::DailyReturn>& definition);
};

template <>
struct PythonClass<types::DrawdownPoint> {
    static constexpr const char* name = "DrawdownPoint";
    static void define(ClassDef<types::DrawdownPoint>& definition);
};

// A drawdown series reads as a list of two-field DrawdownPoint objects.
template <>
struct Convert<types::DrawdownSeries> {
    // Builds a list of exactly series.size() slots and fills each in order with a new
    // DrawdownPoint; PyList_SET_ITEM takes the reference that release hands over. An empty series
    // gives an empty list.
    static PyRef to_py(const types::DrawdownSeries& series) {
        PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(series.size())));
        for (size_t i = 0; i < series.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_object(series[i]).release());
        }
        return list;
    }
};

template <>
struct PythonClass<types::StrategyResult> {
    static constexpr const char* name = "StrategyResult";
    static void define(ClassDef<types::StrategyResult>& definition);
};

template <>
struct PythonClass<types::MultiStrategyResult> {
    static constexpr const char* name = "MultiStrategyResult";
    static void define(ClassDef<types::MultiStrategyResult>& definition);
};

}  // namespace zentho::py
