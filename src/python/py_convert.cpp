// Conversions between Python objects and C++ values, with the argument errors of the binding.
#include "python/py_convert.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace zentho::py {

namespace {

// Converts Python arguments to C++ floats, integers, bools and strings, raising TypeError or
// OverflowError with messages that name the argument or attribute described by an ArgContext.
// Signed integers are read through read_integer and unsigned ones through read_unsigned, and the
// narrower widths are range-checked after the 64-bit read. The argument raise_ helpers call
// clear_probe_error before building their message. SequenceItems reads an exact list or tuple in
// place by index and any other sequence through its iterator, one item per next() call.
std::string describe(const ArgContext& context) {
    // Owner "Bar" and name "x" give "attribute 'x' of 'Bar'" for an attribute, or "Bar argument
    // 'x'" otherwise.
    if (context.attribute) return std::string("attribute '") + context.name + "' of '" + context.owner + "'";
    return std::string(context.owner) + " argument '" + context.name + "'";
}

// Subclasses of str and bytes count too, so they are refused as floats and as sequences even if
// they define __float__ or __iter__.
bool is_text(PyObject* object) { return PyUnicode_Check(object) || PyBytes_Check(object); }

// Reads an integer (or an object with __index__, floats excluded) as a C long long, or
// reports overflow through `overflow`.
long long read_integer(PyObject* object, const ArgContext& context, int& overflow) {
    PyRef integer;
    if (!PyLong_Check(object)) {
        // A float, or a float subclass that defines __index__, is refused rather than truncated.
        if (PyFloat_Check(object) || !PyIndex_Check(object)) raise_wrong_type(context, "int", object);
        // The new int returned by PyNumber_Index is held in `integer`, so `object` stays alive
        // until the value is read.
        integer = PyRef::check(PyNumber_Index(object));
        object = integer.get();
    }
    // Outside the long long range this returns -1 with `overflow` set to +1 or -1 and no error, so
    // callers must check `overflow`.
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    return value;
}

}  // namespace

void raise_wrong_type(const ArgContext& context, const char* expected, PyObject* actual) {
    clear_probe_error();
    std::string message = describe(context) + " must be " + expected + ", not " + Py_TYPE(actual)->tp_name;
    throw_python_error(PyExc_TypeError, message);
}

void raise_out_of_range(const ArgContext& context, const char* type_name) {
    clear_probe_error();
    throw_python_error(PyExc_OverflowError, describe(context) + " is out of range for " + type_name);
}

void raise_not_converted(const ArgContext& context, const char* expected, PyObject* actual) {
    clear_probe_error();
    std::string message = std::string("argument '") + context.name + "': ";
    // Floats get their own wording; every other type uses the "cannot be converted" form with the
    // qualified type name.
    if (std::string_view(expected) == "float") {
        message += std::string("must be real number, not ") + Py_TYPE(actual)->tp_name;
    } else {
        message += std::string("'") + type_name_of(actual) + "' object cannot be converted to '" + expected + "'";
    }
    throw_python_error(PyExc_TypeError, message);
}

void raise_not_convertible(std::string_view type_name, std::string_view expected) {
    clear_probe_error();
    std::string message = "'";
    message += type_name;
    message += "' object cannot be converted to '";
    message += expected;
    message += "'";
    throw_python_error(PyExc_TypeError, message);
}

void raise_type_error(std::string_view message) { throw_python_error(PyExc_TypeError, message); }

std::string type_name_of(PyObject* object) {
    // The qualified name includes enclosing classes, such as "Outer.Inner", where tp_name may not.
    PyRef qualified = PyRef::check(PyType_GetQualName(Py_TYPE(object)));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(qualified.get(), &size);
    if (text == nullptr) throw PythonError{};
    return std::string(text, static_cast<size_t>(size));
}

double Convert<double>::from_py(PyObject* object, const ArgContext& context) {
    // Only an exact float takes this path, so a float subclass's __float__ still runs below.
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    // Any object with __float__ or __index__ is accepted, such as an int or a numpy scalar.
    if (is_text(object) || number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
        if (context.conversion_form) raise_not_converted(context, "float", object);
        raise_wrong_type(context, "float", object);
    }
    const double value = PyFloat_AsDouble(object);
    // -1.0 is also a valid result, so only a pending error marks failure.
    if (value == -1.0 && PyErr_Occurred()) {
        // An int such as 10**400 raises OverflowError here and is reported as out of range for
        // f64.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) raise_out_of_range(context, "f64");
        throw PythonError{};  // raised by the object's own __float__ or __index__: passes through
    }
    return value;
}

int64_t Convert<int64_t>::from_py(PyObject* object, const ArgContext& context) {
    int overflow = 0;
    const long long value = read_integer(object, context, overflow);
    if (overflow != 0) raise_out_of_range(context, "i64");
    return value;
}

int32_t Convert<int32_t>::from_py(PyObject* object, const ArgContext& context) {
    int overflow = 0;
    const long long value = read_integer(object, context, overflow);
    // 2**31 = 2147483648 fits a long long without overflow but exceeds 2147483647, so it is out of
    // range for i32.
    if (overflow != 0 || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        raise_out_of_range(context, "i32");
    }
    return static_cast<int32_t>(value);
}

namespace {

uint64_t read_unsigned(PyObject* object, const ArgContext& context, const char* type_name) {
    PyRef integer;
    if (!PyLong_Check(object)) {
        if (PyFloat_Check(object) || !PyIndex_Check(object)) raise_wrong_type(context, "int", object);
        integer = PyRef::check(PyNumber_Index(object));
        object = integer.get();
    }
    // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError, so -1 is reported as out
    // of range rather than wrapping.
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) raise_out_of_range(context, type_name);
        throw PythonError{};
    }
    return value;
}

}  // namespace

uint64_t Convert<uint64_t>::from_py(PyObject* object, const ArgContext& context) {
    return read_unsigned(object, context, "u64");
}

uint16_t Convert<uint16_t>::from_py(PyObject* object, const ArgContext& context) {
    const uint64_t value = read_unsigned(object, context, "u16");
    // 70000 passes read_unsigned but exceeds 65535 and is refused here.
    if (value > std::numeric_limits<uint16_t>::max()) raise_out_of_range(context, "u16");
    return static_cast<uint16_t>(value);
}

uint32_t Convert<uint32_t>::from_py(PyObject* object, const ArgContext& context) {
    const uint64_t value = read_unsigned(object, context, "u32");
    if (value > std::numeric_limits<uint32_t>::max()) raise_out_of_range(context, "u32");
    return static_cast<uint32_t>(value);
}

bool Convert<bool>::from_py(PyObject* object, const ArgContext& context) {
    // bool cannot be subclassed, so only True and False pass; 0 and 1 are refused.
    if (!PyBool_Check(object)) raise_wrong_type(context, "bool", object);
    return object == Py_True;
}

std::string Convert<std::string>::from_py(PyObject* object, const ArgContext& context) {
    if (!PyUnicode_Check(object)) raise_wrong_type(context, "str", object);
    Py_ssize_t size = 0;
    // A str that cannot be encoded as UTF-8 yields null here, and its error passes through.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw PythonError{};
    return std::string(data, static_cast<size_t>(size));
}

SequenceItems::SequenceItems(PyObject* object, const ArgContext& context) : interrupt_(python_interrupt()) {
    // Text is refused before PySequence_Check, since str and bytes are sequences.
    if (is_text(object)) raise_wrong_type(context, "a sequence", object);
    const auto refuse = [&] {
        if (context.conversion_form) raise_not_converted(context, "Sequence", object);
        raise_wrong_type(context, "a sequence", object);
    };
    if (!PySequence_Check(object)) refuse();
    // Only exact types are read in place; subclasses go through their iterator, so an overridden
    // __iter__ is honoured.
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        fast_ = PyRef::borrow(object);
        size_hint_ = static_cast<size_t>(PySequence_Fast_GET_SIZE(object));
        return;
    }
    iterator_ = PyRef::steal(PyObject_GetIter(object));
    if (!iterator_) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
        refuse();  // a sequence that cannot be iterated, such as a 0-d array
    }
    // PyObject_LengthHint returns the default 0 when no hint exists and -1 on error.
    const Py_ssize_t claimed = PyObject_LengthHint(object, 0);
    if (claimed < 0) throw PythonError{};
    // The claim is capped at 2**20 = 1048576, so a false length cannot make reserve allocate a
    // huge vector.
    size_hint_ = static_cast<size_t>(std::min<Py_ssize_t>(claimed, Py_ssize_t{1} << 20));
}

PyRef SequenceItems::next() {
    interrupt_.tick(16);
    if (fast_) {
        // Converting an item may run Python code that changes the list: the item is held meanwhile.
        if (index_ >= PySequence_Fast_GET_SIZE(fast_.get())) return {};
        return PyRef::borrow(PySequence_Fast_GET_ITEM(fast_.get(), index_++));
    }
    PyRef item = PyRef::steal(PyIter_Next(iterator_.get()));
    // PyIter_Next returns null both at the end and on error; only a pending error is thrown.
    if (!item && PyErr_Occurred()) throw PythonError{};
    return item;
}

}  // namespace zentho::py
