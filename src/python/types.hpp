// Python classes of the shared records.
#pragma once

#include "python/py_class.hpp"

#include "core/types.hpp"

namespace zentho::py {

// `Bar` keeps a hand-made layout (see types.cpp); no call of the system takes or returns one.
PyTypeObject* bar_type();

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
