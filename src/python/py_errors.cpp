// The one translator from C++ exceptions to Python exceptions.
#include "python/py_errors.hpp"

#include "base/errors.hpp"

#include <cstdio>
#include <exception>
#include <new>

namespace zentho::py {

namespace {

// Maps each listed ErrorKind to a CPython exception class; any value outside the listed
// enumerators falls through the switch and becomes RuntimeError.
PyObject* python_class_of(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Overflow: return PyExc_OverflowError;
    case ErrorKind::Key: return PyExc_KeyError;
    case ErrorKind::Io: return PyExc_IOError;
    case ErrorKind::FileNotFound: return PyExc_FileNotFoundError;
    }
    return PyExc_RuntimeError;
}

// Derived from BaseException: a broken invariant must not be caught by `except Exception`.
PyObject* broken_invariant_class() noexcept {
    // A function-local static, so the class is created on the first call and that same pointer is
    // returned for the life of the process; it is nullptr if the creation failed.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "zentho.PanicException", "An internal invariant of zentho was broken.", PyExc_BaseException, nullptr);
    return type;
}

}  // namespace

void throw_python_error(PyObject* type, std::string_view message) {
    // If the message text cannot be made, PyRef::check throws PythonError with CPython's own error
    // set, so the caller gets that error rather than `type`.
    PyErr_SetObject(type, PyRef::check(PyUnicode_FromStringAndSize(message.data(),
                                                                   static_cast<Py_ssize_t>(message.size())))
                              .get());
    throw PythonError{};
}

void throw_chained_error(PyObject* type, std::string_view message) {
    PyObject *cause_type, *cause, *cause_traceback;
    // Takes the current error off the indicator and normalizes it into an exception instance, so
    // it can be attached to the new exception as an object.
    PyErr_Fetch(&cause_type, &cause, &cause_traceback);
    PyErr_NormalizeException(&cause_type, &cause, &cause_traceback);
    // A fetched traceback is not yet on the instance; it is attached so that it stays reachable
    // through __cause__.
    if (cause_traceback != nullptr) PyException_SetTraceback(cause, cause_traceback);
    // Only the instance is kept as the cause; its type and traceback references are dropped here.
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_traceback);

    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    // If the text cannot be made, the cause is dropped and the MemoryError left by that failure is
    // the one reported.
    if (text == nullptr) {
        Py_XDECREF(cause);
        throw PythonError{};
    }
    // The new error is set and fetched back so that it, too, becomes a normalized instance whose
    // context and cause can be set.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    PyObject *error_type, *error, *error_traceback;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    // Each setter steals one reference, so the cause gets one extra reference to be stored both as
    // __context__ and as __cause__.
    if (cause != nullptr) {
        Py_INCREF(cause);
        PyException_SetContext(error, cause);  // steals the extra reference
        PyException_SetCause(error, cause);    // steals `cause`
    }
    PyErr_Restore(error_type, error, error_traceback);
    throw PythonError{};
}

void clear_probe_error() {
    if (PyErr_Occurred() == nullptr) return;
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they fail the first test;
    // MemoryError does derive from it and needs its own test.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
    PyErr_Clear();
}

void raise_broken_invariant(std::string_view message) noexcept {
    // Printed before anything else, so the message is seen even if the class cannot be made.
    // `%.*s` is used because a string_view need not end in a null character.
    std::fprintf(stderr, "zentho: internal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    PyObject* type = broken_invariant_class();
    if (type == nullptr) return;  // the error of creating the class stays set
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) return;  // its MemoryError stays set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void translate_current_exception() noexcept {
    try {
        // Rethrows the exception in flight so the handlers below can select it by type; they are
        // tried in order, so a handler for a base class placed earlier would take its derived
        // classes too.
        throw;
    } catch (const PythonError&) {
        // A PythonError with no error set would otherwise return a failure to CPython with no
        // exception to report.
        if (!PyErr_Occurred()) raise_broken_invariant("a Python error was reported but none is set");
    } catch (const Error& error) {
        const std::string& message = error.message();
        PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
        // Converts the core error's message and sets it on the Python class that its kind maps to.
        if (text == nullptr) return;  // its error stays set
        PyErr_SetObject(python_class_of(error.kind()), text);
        Py_DECREF(text);
    } catch (const OutOfMemory& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::bad_alloc&) {
        // An allocation no output check sized: the work of the call itself ran out.
        PyErr_SetString(PyExc_MemoryError, "not enough memory");
    } catch (const std::exception& error) {
        // Any other standard exception is not a typed core error, so it is reported as a broken
        // invariant with its what() text.
        raise_broken_invariant(error.what());
    } catch (...) {
        raise_broken_invariant("unknown C++ exception");
    }
}

}  // namespace zentho::py
