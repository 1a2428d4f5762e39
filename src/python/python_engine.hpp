// The Python class `TradingEngine`: one backtest engine and its run methods.
#pragma once

#include "python/py_class.hpp"

#include "core/base_engine.hpp"

namespace zentho::py {

template <>
struct PythonClass<BaseTradingEngine> {
    static constexpr const char* name = "TradingEngine";
    static void define(ClassDef<BaseTradingEngine>& definition);
};

}  // namespace zentho::py
