// The one translator from C++ exceptions to Python exceptions, and the raising helpers.
#pragma once

#include "python/py_ref.hpp"

#include "base/memory.hpp"

#include <string>
#include <string_view>

namespace zentho::py {

// Sets a Python exception of `type` with `message` and throws PythonError.
[[noreturn]] void throw_python_error(PyObject* type, std::string_view message);

// Turns the exception in flight into the Python error indicator. Call only from a catch block.
// Typed core errors map to their Python classes; anything unexpected is a broken invariant.
void translate_current_exception() noexcept;

// Reports a broken internal invariant on standard error and raises it as an exception derived
// from BaseException, so that `except Exception` does not swallow it and the interpreter lives on.
void raise_broken_invariant(std::string_view message) noexcept;

// Clears the error of a failed probe, which only means "not this way". An error outside Exception
// (KeyboardInterrupt from a Ctrl+C handled by the probe's Python code, SystemExit) is the user's, and a
// MemoryError means the probe failed rather than found nothing: these stay set and PythonError is
// thrown, so the caller gets them.
void clear_probe_error();

// Runs `body` for CPython: returns its result, or `on_error` with the Python error set.
template <class Body, class Result>
Result guarded(Body&& body, Result on_error) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return on_error;
    }
}

// `build()` as build_within, for a build that makes Python objects: a MemoryError of CPython's own on
// the way becomes OutOfMemory(need) as well.
template <class Build>
decltype(auto) build_python_within(const MemoryNeed& need, Build&& build) {
    return build_within(need, [&]() -> decltype(auto) {
        try {
            return build();
        } catch (const PythonError&) {
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
            PyErr_Clear();
            throw OutOfMemory(need);
        }
    });
}

// Sets `cause` (a new exception built from the current error) as __cause__ of a new exception
// of `type` with `message`, and throws PythonError.
[[noreturn]] void throw_chained_error(PyObject* type, std::string_view message);

}  // namespace zentho::py
