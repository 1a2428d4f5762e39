// The data intake: DataFrame-like bar data and strategy answers turned into records.
#include "python/data_converter.hpp"

#include "python/py_convert.hpp"
#include "python/py_errors.hpp"

#include "base/errors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace zentho::py {

namespace {

enum class ElementType { Int64, Int32, Float64 };

const char* expected_array_name(ElementType type) {
    switch (type) {
    case ElementType::Int64: return "1-D int64 array";
    case ElementType::Int32: return "1-D int32 array";
    case ElementType::Float64: return "1-D float64 array";
    }
    return "1-D array";
}

PyTypeObject* numpy_array_type() {
    PyRef numpy = PyRef::check(PyImport_ImportModule("numpy"));
    PyRef type = PyRef::check(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (!PyType_Check(type.get())) raise_type_error("numpy.ndarray is not a type");
    // numpy stays imported for the life of the process, so its type outlives this reference.
    return reinterpret_cast<PyTypeObject*>(type.get());
}

bool is_numpy_array(PyObject* object) {
    if (PyUnicode_Check(object) || PyList_Check(object) || PyTuple_Check(object)) return false;
    return PyObject_TypeCheck(object, numpy_array_type());
}

// The buffer format of a native-order element of `type` (as NumPy reports it on this platform).
bool has_element_type(const Py_buffer& view, ElementType type) {
    std::string_view format = view.format ? view.format : "B";
    if (!format.empty() && (format.front() == '@' || format.front() == '=' || format.front() == '<')) {
        format.remove_prefix(1);
    }
    if (format.size() != 1) return false;
    switch (type) {
    case ElementType::Int64: return view.itemsize == 8 && (format[0] == 'l' || format[0] == 'q');
    case ElementType::Int32: return view.itemsize == 4 && (format[0] == 'i' || format[0] == 'l');
    case ElementType::Float64: return view.itemsize == 8 && format[0] == 'd';
    }
    return false;
}

// A read-only view of a one-dimensional NumPy array, released when the view goes away.
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Takes a view of `array` when it is a one-dimensional NumPy array of `type`; false otherwise.
    bool open(PyObject* array, ElementType type) {
        if (!is_numpy_array(array)) return false;
        if (PyObject_GetBuffer(array, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();  // an element type without a buffer form (datetime, object) is a mismatch
            return false;
        }
        held_ = true;
        return view_.ndim == 1 && has_element_type(view_, type);
    }

    bool contiguous() const noexcept { return view_.shape[0] <= 1 || view_.strides[0] == view_.itemsize; }
    size_t size() const noexcept { return static_cast<size_t>(view_.shape[0]); }
    template <class T>
    T at(size_t index) const noexcept {
        T value;
        std::memcpy(&value, static_cast<const char*>(view_.buf) + index * sizeof(T), sizeof(T));
        return value;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Every NumPy array, subclasses included, is named "ndarray"; other objects by their own type.
[[noreturn]] void refuse_array(PyObject* object, ElementType type) {
    raise_not_convertible(is_numpy_array(object) ? "ndarray" : type_name_of(object), expected_array_name(type));
}

[[noreturn]] void refuse_non_contiguous() { raise_type_error("The given array is not contiguous"); }

PyRef call_to_numpy(PyObject* column) { return PyRef::check(PyObject_CallMethod(column, "to_numpy", nullptr)); }

PyRef item(PyObject* container, const char* key) {
    PyRef name = PyRef::check(PyUnicode_FromString(key));
    return PyRef::check(PyObject_GetItem(container, name.get()));
}

// `to_numpy()` of `container[key]`, type-tested; the caller tests contiguity when the Part's order
// wants it.
PyRef typed_column(PyObject* container, const char* key, ElementType type, ArrayView& view) {
    PyRef array = call_to_numpy(item(container, key).get());
    if (!view.open(array.get(), type)) refuse_array(array.get(), type);
    return array;
}

int32_t low_32_bits(int64_t value) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

std::optional<double> level(double value) noexcept {
    if (std::isnan(value)) return std::nullopt;
    return value;
}

}  // namespace

// The five required columns and the optional volume of one data object, read in place.
struct BarColumns::Views {
    // Every bar field but the last, the optional volume.
    static constexpr auto required = [] {
        std::array<const char*, bar_field_names.size() - 1> names{};
        std::copy_n(bar_field_names.begin(), names.size(), names.begin());
        return names;
    }();
    std::array<ArrayView, required.size()> columns;
    std::array<PyRef, required.size()> arrays;
    ArrayView volume;
    PyRef volume_array;
    size_t volume_length = 0;
};

BarColumns::BarColumns(PyObject* data) : views_(std::make_unique<Views>()) {
    // len() itself would turn a negative answer into ValueError; the row count is an unsigned conversion.
    PyRef length = PyRef::check(PyNumber_Index(PyRef::check(PyObject_CallMethod(data, "__len__", nullptr)).get()));
    const unsigned long long row_count = PyLong_AsUnsignedLongLong(length.get());
    if (row_count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    rows_ = static_cast<size_t>(row_count);

    Views& v = *views_;
    for (size_t i = 0; i < Views::required.size(); ++i) {
        const auto type = i == 0 ? ElementType::Int64 : ElementType::Float64;
        v.arrays[i] = typed_column(data, Views::required[i], type, v.columns[i]);
    }
    for (size_t i = 0; i < Views::required.size(); ++i) {
        if (!v.columns[i].contiguous()) refuse_non_contiguous();
    }
    for (size_t i = 0; i < Views::required.size(); ++i) {
        if (v.columns[i].size() < rows_) {
            throw Error(ErrorKind::Value, std::string("column '") + Views::required[i] + "' holds " +
                                                     std::to_string(v.columns[i].size()) +
                                                     " values but the data has " + std::to_string(rows_) + " rows");
        }
    }

    // Any failure of the volume probe only means that there is no volume.
    const char* volume_name = bar_field_names.back();
    if (PyRef column = PyRef::steal(PyObject_GetItem(data, PyRef::check(PyUnicode_FromString(volume_name)).get()))) {
        v.volume_array = PyRef::steal(PyObject_CallMethod(column.get(), "to_numpy", nullptr));
        if (v.volume_array && v.volume.open(v.volume_array.get(), ElementType::Float64) && v.volume.contiguous()) {
            v.volume_length = v.volume.size();
        }
    }
    if (PyErr_Occurred()) PyErr_Clear();
}

BarColumns::~BarColumns() = default;

void BarColumns::fill(size_t begin, size_t end, Bar* out) const noexcept {
    const Views& v = *views_;
    for (size_t i = begin; i < end; ++i) {
        *out++ = Bar{v.columns[0].at<int64_t>(i), v.columns[1].at<double>(i),
                     v.columns[2].at<double>(i),  v.columns[3].at<double>(i),
                     v.columns[4].at<double>(i),  i < v.volume_length ? v.volume.at<double>(i) : 0.0};
    }
}

Bar BarColumns::bar(size_t row) const noexcept {
    Bar bar;
    fill(row, row + 1, &bar);
    return bar;
}

std::vector<Bar> dataframe_to_bars(PyObject* data) {
    const BarColumns columns(data);
    std::vector<Bar> bars;
    bars.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) bars.push_back(columns.bar(i));
    return bars;
}

namespace {

PyRef bars_to_frame(const std::vector<Bar>& bars) {
    PyRef pandas = PyRef::check(PyImport_ImportModule("pandas"));
    static constexpr auto keys_text = bar_field_names;
    std::array<PyRef, keys_text.size()> keys;
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = PyRef::check(PyUnicode_InternFromString(keys_text[i]));

    PyRef rows = PyRef::check(PyList_New(static_cast<Py_ssize_t>(bars.size())));
    for (size_t i = 0; i < bars.size(); ++i) {
        const Bar& bar = bars[i];
        PyRef row = PyRef::check(PyDict_New());
        const std::array<PyRef, 6> values = {
            PyRef::check(PyLong_FromLongLong(bar.timestamp)), PyRef::check(PyFloat_FromDouble(bar.open)),
            PyRef::check(PyFloat_FromDouble(bar.high)),       PyRef::check(PyFloat_FromDouble(bar.low)),
            PyRef::check(PyFloat_FromDouble(bar.close)),      PyRef::check(PyFloat_FromDouble(bar.volume)),
        };
        for (size_t k = 0; k < keys.size(); ++k) check_status(PyDict_SetItem(row.get(), keys[k].get(), values[k].get()));
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row.release());
    }
    return PyRef::check(PyObject_CallMethod(pandas.get(), "DataFrame", "O", rows.get()));
}

}  // namespace

std::vector<EnhancedSignal> collect_strategy_signals(PyObject* strategy, const std::vector<Bar>& bars) {
    PyRef frame = bars_to_frame(bars);

    // Only an AttributeError of the look-up means the method is absent.
    bool enhanced = true;
    if (PyRef method = PyRef::steal(PyObject_GetAttrString(strategy, "generate_enhanced_signals")); !method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        enhanced = false;
    }

    std::vector<EnhancedSignal> signals;
    if (enhanced) {
        PyRef answer = PyRef::check(PyObject_CallMethod(strategy, "generate_enhanced_signals", "O", frame.get()));
        ArrayView signal_view, take_profit_view, stop_loss_view;
        const std::array<std::pair<const char*, ArrayView*>, 3> columns = {{
            {"signal", &signal_view}, {"take_profit", &take_profit_view}, {"stop_loss", &stop_loss_view}}};
        std::array<PyRef, 3> arrays;
        for (size_t c = 0; c < columns.size(); ++c) {
            const auto type = c == 0 ? ElementType::Int64 : ElementType::Float64;
            arrays[c] = typed_column(answer.get(), columns[c].first, type, *columns[c].second);
            if (!columns[c].second->contiguous()) refuse_non_contiguous();
        }
        const size_t count = std::min({signal_view.size(), take_profit_view.size(), stop_loss_view.size()});
        signals.resize(count);
        for (size_t i = 0; i < count; ++i) {
            signals[i] = EnhancedSignal{low_32_bits(signal_view.at<int64_t>(i)), level(take_profit_view.at<double>(i)),
                                        level(stop_loss_view.at<double>(i))};
        }
        return signals;
    }

    PyRef answer = PyRef::check(PyObject_CallMethod(strategy, "generate_signals", "O", frame.get()));
    PyRef array = call_to_numpy(answer.get());
    ArrayView view;
    if (!view.open(array.get(), ElementType::Int64)) refuse_array(array.get(), ElementType::Int64);
    if (!view.contiguous()) refuse_non_contiguous();
    signals.resize(view.size());
    for (size_t i = 0; i < signals.size(); ++i) signals[i].signal = low_32_bits(view.at<int64_t>(i));
    return signals;
}

std::vector<int32_t> extract_signal_column(PyObject* data, const std::string& column) {
    PyRef array = call_to_numpy(item(data, column.c_str()).get());
    std::vector<int32_t> signals;
    {
        ArrayView view;
        if (view.open(array.get(), ElementType::Int64)) {
            if (!view.contiguous()) refuse_non_contiguous();
            signals.resize(view.size());
            for (size_t i = 0; i < signals.size(); ++i) signals[i] = low_32_bits(view.at<int64_t>(i));
            return signals;
        }
    }
    {
        ArrayView view;
        if (view.open(array.get(), ElementType::Int32)) {
            if (!view.contiguous()) refuse_non_contiguous();
            signals.resize(view.size());
            for (size_t i = 0; i < signals.size(); ++i) signals[i] = view.at<int32_t>(i);
            return signals;
        }
    }
    if (PyUnicode_Check(array.get())) raise_type_error("Can't extract `str` to a list");
    if (!PySequence_Check(array.get())) raise_not_convertible(type_name_of(array.get()), "Sequence");
    const Py_ssize_t length = PySequence_Size(array.get());
    if (length < 0) throw PythonError{};
    // __len__ is only a claim; the items decide how many there are.
    signals.reserve(static_cast<size_t>(std::min<Py_ssize_t>(length, Py_ssize_t{1} << 20)));
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyRef value = PyRef::check(PySequence_GetItem(array.get(), i));
        PyRef integer = PyRef::check(PyNumber_Index(value.get()));
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
        if (number == -1 && PyErr_Occurred()) throw PythonError{};
        if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
            throw Error(ErrorKind::Overflow, "out of range integral type conversion attempted");
        }
        signals.push_back(static_cast<int32_t>(number));
    }
    return signals;
}

}  // namespace zentho::py
