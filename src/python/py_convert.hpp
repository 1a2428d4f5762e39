// Conversions between Python objects and C++ values, with the argument errors of the binding.
#pragma once

#include "python/py_errors.hpp"
#include "python/py_interrupt.hpp"
#include "python/py_ref.hpp"

#include "core/series.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentho::py {

// Where a value comes from, for error messages: an argument of a callable or an attribute.
struct ArgContext {
    const char* owner;  // "Bar()" for an argument, "Bar" for an attribute
    const char* name;   // the parameter or attribute name
    bool attribute = false;
    // The conversion form of a few callables: "argument 'x': 'str' object cannot be converted to
    // 'BacktestResult'" for a record, "argument 'x': must be real number, not str" for a float.
    bool conversion_form = false;
};

// The cold error paths; every argument error of the binding is built here.
[[noreturn]] void raise_wrong_type(const ArgContext& context, const char* expected, PyObject* actual);
[[noreturn]] void raise_out_of_range(const ArgContext& context, const char* type_name);
// A record or float argument of a callable that reports conversions in their own form (see ArgContext).
[[noreturn]] void raise_not_converted(const ArgContext& context, const char* expected, PyObject* actual);
// "'{type_name}' object cannot be converted to '{expected}'": a value the data intake cannot read.
[[noreturn]] void raise_not_convertible(std::string_view type_name, std::string_view expected);
// A TypeError with a fixed text, for the intake's rules that name no type.
[[noreturn]] void raise_type_error(std::string_view message);
// The qualified name of an object's type, as the messages above show it.
std::string type_name_of(PyObject* object);

// Convert<T>::from_py reads a T or throws PythonError; Convert<T>::to_py builds a new object.
template <class T, class = void>
struct Convert;

template <class T>
T from_py(PyObject* object, const ArgContext& context) {
    return Convert<T>::from_py(object, context);
}

template <class T>
PyRef to_py(const T& value) {
    return Convert<T>::to_py(value);
}

template <>
struct Convert<double> {
    static double from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(double value) { return PyRef::check(PyFloat_FromDouble(value)); }
};

template <>
struct Convert<int64_t> {
    static int64_t from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(int64_t value) { return PyRef::check(PyLong_FromLongLong(value)); }
};

template <>
struct Convert<int32_t> {
    static int32_t from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(int32_t value) { return PyRef::check(PyLong_FromLong(value)); }
};

template <>
struct Convert<uint64_t> {
    static uint64_t from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(uint64_t value) { return PyRef::check(PyLong_FromUnsignedLongLong(value)); }
};

template <>
struct Convert<uint32_t> {
    static uint32_t from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(uint32_t value) { return PyRef::check(PyLong_FromUnsignedLong(value)); }
};

template <>
struct Convert<uint16_t> {
    static uint16_t from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(uint16_t value) { return PyRef::check(PyLong_FromUnsignedLong(value)); }
};

template <>
struct Convert<bool> {
    static bool from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
};

template <>
struct Convert<std::string> {
    static std::string from_py(PyObject* object, const ArgContext& context);
    static PyRef to_py(const std::string& value) {
        return PyRef::check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    }
};

// None means absent.
template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from_py(PyObject* object, const ArgContext& context) {
        if (object == Py_None) return std::nullopt;
        return Convert<T>::from_py(object, context);
    }
    static PyRef to_py(const std::optional<T>& value) {
        return value ? Convert<T>::to_py(*value) : PyRef::borrow(Py_None);
    }
};

// The items of any sequence but a str, in order, polling for Ctrl+C as it goes: a list or a tuple
// is read where it lies, any other sequence through its iterator, one item at a time, so a long
// array is never turned into a list of objects first.
class SequenceItems {
public:
    SequenceItems(PyObject* object, const ArgContext& context);
    // How many items to expect: exact for a list or a tuple, the object's own claim (bounded)
    // otherwise.
    size_t size_hint() const noexcept { return size_hint_; }
    // The next item, or an empty reference after the last one. A list that shrinks while its items
    // are converted ends early.
    PyRef next();

private:
    PyRef fast_;  // a list or a tuple
    PyRef iterator_;
    Py_ssize_t index_ = 0;
    size_t size_hint_ = 0;
    Interrupt interrupt_;
};

// A new list of the converted values, filled in place (one allocation for the list). Tens of
// millions of values take seconds: it polls for Ctrl+C as it goes.
template <class T>
PyRef list_of(std::span<const T> values) {
    Unfinished list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    Interrupt interrupt = python_interrupt();
    for (size_t i = 0; i < values.size(); ++i) {
        interrupt.tick(4);  // a new object each
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Convert<T>::to_py(values[i]).release());
    }
    return std::move(list).finish();
}

template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from_py(PyObject* object, const ArgContext& context) {
        SequenceItems items(object, context);
        std::vector<T> values;
        values.reserve(items.size_hint());
        while (const PyRef item = items.next()) values.push_back(Convert<T>::from_py(item.get(), context));
        return values;
    }
    static PyRef to_py(const std::vector<T>& values) { return list_of(std::span<const T>(values)); }
};

// Calls `entry(key text, value)` for each item of a dict whose keys must be str; `expected` names the
// whole argument in the error for anything else ("a dict from str to float"). Items are held while
// `entry` runs, since a value's own conversion may change the dict.
template <class Entry>
void for_each_text_item(PyObject* dict, const ArgContext& context, const char* expected, Entry&& entry) {
    if (!PyDict_Check(dict)) raise_wrong_type(context, "dict", dict);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        const PyRef held_key = PyRef::borrow(key);
        const PyRef held_value = PyRef::borrow(value);
        if (!PyUnicode_Check(key)) raise_wrong_type(context, expected, key);
        entry(Convert<std::string>::from_py(key, context), value);
    }
}

// A new dict of the converted items; like list_of, it polls for Ctrl+C as it goes.
template <class Map>
PyRef map_to_py(const Map& map) {
    Unfinished dict(PyDict_New());
    Interrupt interrupt = python_interrupt();
    for (const auto& [key, value] : map) {
        interrupt.tick(16);  // two new objects and an entry
        dict.set_item(to_py(key).get(), to_py(value).get());
    }
    return std::move(dict).finish();
}

template <class T>
struct Convert<Series<T>> {
    static PyRef to_py(const Series<T>& values) { return list_of(values.span()); }
};

template <class K, class V>
struct Convert<std::unordered_map<K, V>> {
    static PyRef to_py(const std::unordered_map<K, V>& map) { return map_to_py(map); }
};

template <class K, class V>
struct Convert<std::map<K, V>> {
    static PyRef to_py(const std::map<K, V>& map) { return map_to_py(map); }
};

template <>
struct Convert<PyRef> {
    static PyRef to_py(const PyRef& value) { return value; }
};

}  // namespace zentho::py
