// Python classes of the shared records.
#pragma once

#include "python/py_class.hpp"

#include "core/types.hpp"

namespace zentho::py {

template <>
struct PythonClass<types::Bar> {
    static constexpr const char* name = "Bar";
    static void define(ClassDef<types::Bar>& definition);
};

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

}  // namespace zentho::py
