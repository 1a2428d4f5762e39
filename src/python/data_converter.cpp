// The data intake: DataFrame-like bar data and strategy answers turned into records.
#include "python/data_converter.hpp"

#include "python/py_build.hpp"
#include "python/py_convert.hpp"
#include "python/py_errors.hpp"
#include "python/py_interrupt.hpp"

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

// Names the intake looks up on every call, made once.
enum Name : size_t { Numpy, Ndarray, Pandas, DataFrame, Series, ItemCache, Columns, IsUnique, Manager, Block,
                     BlockValues, IndexData, ToNumpy };
const InternedKeys& names() {
    static const InternedKeys keys{"numpy",  "ndarray", "pandas", "DataFrame", "Series", "_item_cache", "columns",
                                   "is_unique", "_mgr", "_block", "values",    "_data",  "to_numpy"};
    return keys;
}

// An imported module, without going through the import machinery when it is loaded already.
PyRef loaded_module(Name name) {
    if (PyObject* module = PyImport_GetModule(names()[name])) return PyRef::steal(module);
    if (PyErr_Occurred()) throw PythonError{};
    return PyRef::check(PyImport_Import(names()[name]));
}

PyTypeObject* numpy_array_type() {
    PyRef numpy = loaded_module(Numpy);
    PyRef type = PyRef::check(PyObject_GetAttr(numpy.get(), names()[Ndarray]));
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
            clear_probe_error();  // an element type without a buffer form (datetime, object) is a mismatch
            return false;
        }
        held_ = true;
        return view_.ndim == 1 && has_element_type(view_, type);
    }

    bool contiguous() const noexcept { return view_.shape[0] <= 1 || view_.strides[0] == view_.itemsize; }
    size_t size() const noexcept { return static_cast<size_t>(view_.shape[0]); }
    const std::byte* data() const noexcept { return static_cast<const std::byte*>(view_.buf); }
    template <class T>
    ColumnView<T> column() const noexcept {
        return {data(), sizeof(T)};
    }
    // Element `index`, at the view's stride (negative for a reversed view).
    template <class T>
    T at(size_t index) const noexcept {
        T value;
        std::memcpy(&value, static_cast<const char*>(view_.buf) + static_cast<ptrdiff_t>(index) * view_.strides[0],
                    sizeof(T));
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

PyRef call_to_numpy(PyObject* column) { return PyRef::check(PyObject_CallMethodNoArgs(column, names()[ToNumpy])); }

PyRef item(PyObject* container, PyObject* key) { return PyRef::check(PyObject_GetItem(container, key)); }

// The bar column names, made once.
const InternedKeys& bar_keys() {
    static const InternedKeys keys{std::span<const char* const>(bar_field_names)};
    return keys;
}

// A pandas DataFrame answers `frame[name].to_numpy()` from its own cache of column Series: for a
// Series holding a NumPy array, that array (the values of the Series' single block). Reading it
// directly gives the same arrays without the Python calls, which cost more than a short run itself.
// Anything else (another type, a column not cached yet, an extension dtype) goes through the
// protocol.
class PandasFrame {
public:
    explicit PandasFrame(PyObject* data) {
        PyRef pandas = PyRef::steal(PyImport_GetModule(names()[Pandas]));
        if (!pandas) {
            clear_probe_error();
            return;
        }
        PyRef frame_type = PyRef::steal(PyObject_GetAttr(pandas.get(), names()[DataFrame]));
        series_type_ = PyRef::steal(PyObject_GetAttr(pandas.get(), names()[Series]));
        if (!frame_type || !series_type_ || reinterpret_cast<PyObject*>(Py_TYPE(data)) != frame_type.get()) {
            clear_probe_error();
            return;
        }
        // pandas itself answers from the cache only while the labels are unique: a duplicated label
        // may have joined the frame after its column was cached.
        PyRef columns = attribute(PyRef::borrow(data), Columns);
        if (attribute(columns, IsUnique).get() != Py_True) return;
        PyRef cache = attribute(PyRef::borrow(data), ItemCache);
        if (cache && PyDict_CheckExact(cache.get())) {
            cache_ = std::move(cache);
            columns_ = std::move(columns);
        }
    }

    // The array of column `name`, or empty when the protocol must be asked.
    PyRef cached_array(PyObject* name) const {
        if (!cache_) return {};
        PyObject* series = PyDict_GetItemWithError(cache_.get(), name);  // borrowed
        if (series == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(series)) != series_type_.get()) {
            clear_probe_error();
            return {};
        }
        PyRef values = attribute(attribute(attribute(PyRef::borrow(series), Manager), Block), BlockValues);
        if (!values || Py_TYPE(values.get())->tp_name != std::string_view("numpy.ndarray")) return {};
        return values;
    }

    // Whether `name` is certainly not a column, so that `frame[name]` would raise.
    bool lacks(PyObject* name) const {
        if (!columns_) return false;
        // The labels as an array, compared here: asking the index costs a Python call.
        PyRef labels = attribute(PyRef(columns_), IndexData);
        PyRef items = labels ? PyRef::steal(PySequence_Fast(labels.get(), "")) : PyRef{};
        if (!items) {
            clear_probe_error();
            return false;
        }
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            const int equal = PyObject_RichCompareBool(PySequence_Fast_GET_ITEM(items.get(), i), name, Py_EQ);
            if (equal != 0) {
                clear_probe_error();
                return false;
            }
        }
        return true;
    }

private:
    static PyRef attribute(const PyRef& object, Name name) {
        if (!object) return {};
        PyRef value = PyRef::steal(PyObject_GetAttr(object.get(), names()[name]));
        if (!value) clear_probe_error();
        return value;
    }

    PyRef series_type_;
    PyRef cache_;
    PyRef columns_;
};

// `to_numpy()` of `container[key]`, type-tested; contiguity is the caller's to test, after the types
// of all columns.
PyRef typed_column(PyObject* container, PyObject* key, ElementType type, ArrayView& view,
                   const PandasFrame* frame = nullptr) {
    PyRef array = frame ? frame->cached_array(key) : PyRef{};
    if (!array) array = call_to_numpy(item(container, key).get());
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
    const auto rows = static_cast<size_t>(row_count);

    Views& v = *views_;
    const PandasFrame frame(data);
    for (size_t i = 0; i < Views::required.size(); ++i) {
        const auto type = i == 0 ? ElementType::Int64 : ElementType::Float64;
        v.arrays[i] = typed_column(data, bar_keys()[i], type, v.columns[i], &frame);
    }
    for (size_t i = 0; i < Views::required.size(); ++i) {
        if (!v.columns[i].contiguous()) refuse_non_contiguous();
    }
    for (size_t i = 0; i < Views::required.size(); ++i) {
        if (v.columns[i].size() < rows) {
            throw Error(ErrorKind::Value, std::string("column '") + Views::required[i] + "' holds " +
                                              std::to_string(v.columns[i].size()) + " values but the data has " +
                                              std::to_string(rows) + " rows");
        }
    }

    // Any failure of the volume probe only means that there is no volume; a DataFrame is asked whether
    // it has the column rather than made to raise.
    PyObject* volume_name = bar_keys()[bar_field_names.size() - 1];
    v.volume_array = frame.cached_array(volume_name);
    if (!v.volume_array && !frame.lacks(volume_name)) {
        if (PyRef column = PyRef::steal(PyObject_GetItem(data, volume_name))) {
            v.volume_array = PyRef::steal(PyObject_CallMethodNoArgs(column.get(), names()[ToNumpy]));
        }
    }
    if (v.volume_array && v.volume.open(v.volume_array.get(), ElementType::Float64) && v.volume.contiguous()) {
        v.volume_length = v.volume.size();
    }
    clear_probe_error();

    view_ = BarColumnsView{v.columns[0].column<int64_t>(), v.columns[1].column<double>(),
                           v.columns[2].column<double>(),  v.columns[3].column<double>(),
                           v.columns[4].column<double>(),  v.volume.column<double>(),
                           rows,                           std::min(v.volume_length, rows)};
}

BarColumns::~BarColumns() = default;

std::vector<Bar> BarColumns::to_bars(Interrupt& interrupt) const { return bar_records(view_, interrupt); }

namespace {

// A new NumPy array of `count` elements of `type_name`, filled by `fill(destination)`.
template <class Fill>
PyRef new_array(PyObject* numpy, size_t count, const char* type_name, Fill&& fill) {
    PyRef array = PyRef::check(
        PyObject_CallMethod(numpy, "zeros", "(ns)", static_cast<Py_ssize_t>(count), type_name));
    Py_buffer buffer;
    if (PyObject_GetBuffer(array.get(), &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw PythonError{};
    fill(static_cast<std::byte*>(buffer.buf));
    PyBuffer_Release(&buffer);
    return array;
}

// The first `rows` elements of a column array (the array itself when it has no more).
PyRef first_rows(PyObject* array, size_t length, size_t rows) {
    if (length == rows) return PyRef::borrow(array);
    return PyRef::check(PySequence_GetSlice(array, 0, static_cast<Py_ssize_t>(rows)));
}

}  // namespace

PyRef BarColumns::strategy_frame() const {
    PyRef pandas = loaded_module(Pandas);
    // The frame equals the one built from one dict per bar; without rows that has no columns.
    if (size() == 0) {
        PyRef empty = PyRef::check(PyList_New(0));
        return PyRef::check(PyObject_CallMethod(pandas.get(), "DataFrame", "O", empty.get()));
    }
    const Views& v = *views_;
    PyRef columns = PyRef::check(_PyDict_NewPresized(static_cast<Py_ssize_t>(bar_field_names.size())));
    for (size_t i = 0; i < Views::required.size(); ++i) {
        PyRef values = first_rows(v.arrays[i].get(), v.columns[i].size(), size());
        check_status(PyDict_SetItemString(columns.get(), Views::required[i], values.get()));
    }
    PyRef volume;
    if (view_.volume_rows == size()) {
        volume = first_rows(v.volume_array.get(), v.volume_length, size());
    } else {
        // Rows past a short or missing volume column read 0.
        PyRef numpy = loaded_module(Numpy);
        volume = new_array(numpy.get(), size(), "float64", [&](std::byte* out) {
            if (view_.volume_rows != 0) std::memcpy(out, v.volume.data(), view_.volume_rows * sizeof(double));
        });
    }
    check_status(PyDict_SetItemString(columns.get(), bar_field_names.back(), volume.get()));
    return PyRef::check(PyObject_CallMethod(pandas.get(), "DataFrame", "O", columns.get()));
}

std::vector<Bar> dataframe_to_bars(PyObject* data) { return BarColumns(data).to_bars(); }

std::vector<EnhancedSignal> StrategySignals::take_records(Interrupt& interrupt) && {
    if (!plain) return std::move(enhanced);
    std::vector<EnhancedSignal> records(plain->size);
    const ColumnView<int64_t> values{plain->base, sizeof(int64_t)};
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].signal = low_32_bits(values[i]);
        interrupt.tick();
    }
    return records;
}

StrategySignals collect_strategy_signals(PyObject* strategy, const BarColumns& bars, Interrupt& interrupt) {
    PyRef frame = bars.strategy_frame();

    // Only an AttributeError of the look-up means the method is absent.
    bool enhanced = true;
    if (PyRef method = PyRef::steal(PyObject_GetAttrString(strategy, "generate_enhanced_signals")); !method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        enhanced = false;
    }

    StrategySignals signals;
    if (enhanced) {
        PyRef answer = PyRef::check(PyObject_CallMethod(strategy, "generate_enhanced_signals", "O", frame.get()));
        ArrayView signal_view, take_profit_view, stop_loss_view;
        const std::array<std::pair<const char*, ArrayView*>, 3> columns = {{
            {"signal", &signal_view}, {"take_profit", &take_profit_view}, {"stop_loss", &stop_loss_view}}};
        std::array<PyRef, 3> arrays;
        for (size_t c = 0; c < columns.size(); ++c) {
            const auto type = c == 0 ? ElementType::Int64 : ElementType::Float64;
            arrays[c] = typed_column(answer.get(), PyRef::check(PyUnicode_FromString(columns[c].first)).get(), type,
                                     *columns[c].second);
            if (!columns[c].second->contiguous()) refuse_non_contiguous();
        }
        const size_t count = std::min({signal_view.size(), take_profit_view.size(), stop_loss_view.size()});
        signals.enhanced.resize(count);
        for (size_t i = 0; i < count; ++i) {
            signals.enhanced[i] = EnhancedSignal{low_32_bits(signal_view.at<int64_t>(i)),
                                                 level(take_profit_view.at<double>(i)),
                                                 level(stop_loss_view.at<double>(i))};
            interrupt.tick();
        }
        return signals;
    }

    // No Python code runs between here and the end of the run but the signal handlers of a Ctrl+C
    // poll, so the answer's array is read where it lies.
    PyRef answer = PyRef::check(PyObject_CallMethod(strategy, "generate_signals", "O", frame.get()));
    signals.plain_array = call_to_numpy(answer.get());
    ArrayView view;
    if (!view.open(signals.plain_array.get(), ElementType::Int64)) refuse_array(signals.plain_array.get(), ElementType::Int64);
    if (!view.contiguous()) refuse_non_contiguous();
    signals.plain = SignalColumn{view.data(), view.size(), SignalColumn::Width::Int64};
    return signals;
}

namespace {

// A sequence of Python integers as signals (a list or any other non-text sequence).
std::vector<int32_t> integer_sequence(PyObject* array, Interrupt& interrupt) {
    std::vector<int32_t> signals;
    if (PyUnicode_Check(array)) raise_type_error("Can't extract `str` to a list");
    if (!PySequence_Check(array)) raise_not_convertible(type_name_of(array), "Sequence");
    const Py_ssize_t length = PySequence_Size(array);
    if (length < 0) throw PythonError{};
    // __len__ is only a claim; the items decide how many there are.
    signals.reserve(static_cast<size_t>(std::min<Py_ssize_t>(length, Py_ssize_t{1} << 20)));
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyRef value = PyRef::check(PySequence_GetItem(array, i));
        PyRef integer = PyRef::check(PyNumber_Index(value.get()));
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
        if (number == -1 && PyErr_Occurred()) throw PythonError{};
        if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
            throw Error(ErrorKind::Overflow, "out of range integral type conversion attempted");
        }
        signals.push_back(static_cast<int32_t>(number));
        interrupt.tick(16);
    }
    return signals;
}

}  // namespace

struct SignalValues::View {
    ArrayView array_view;
};

SignalValues::~SignalValues() = default;

SignalValues::SignalValues(PyObject* data, const std::string& column, Interrupt& interrupt)
    : view_(std::make_unique<View>()) {
    PyRef name = PyRef::check(PyUnicode_FromStringAndSize(column.data(), static_cast<Py_ssize_t>(column.size())));
    PyRef array = PandasFrame(data).cached_array(name.get());
    if (!array) array = call_to_numpy(item(data, name.get()).get());
    constexpr std::pair<ElementType, SignalColumn::Width> read_in_place[] = {
        {ElementType::Int64, SignalColumn::Width::Int64}, {ElementType::Int32, SignalColumn::Width::Int32}};
    for (const auto& [type, width] : read_in_place) {
        ArrayView& view = view_->array_view;
        if (view.open(array.get(), type)) {
            if (!view.contiguous()) refuse_non_contiguous();
            column_ = {view.data(), view.size(), width};
            return;
        }
        view_ = std::make_unique<View>();  // a view that did not open is released before the next try
    }
    converted_ = integer_sequence(array.get(), interrupt);
    column_ = SignalColumn::of(converted_);
}

namespace {

// The values of a float64 array view, copied in chunks between Ctrl+C polls.
std::vector<double> copied_values(const ArrayView& view) {
    std::vector<double> values(view.size());
    Interrupt interrupt = python_interrupt();
    constexpr size_t chunk = size_t{1} << 16;
    for (size_t begin = 0; begin < values.size(); begin += chunk) {
        const size_t end = std::min(values.size(), begin + chunk);
        if (view.contiguous()) {
            std::memcpy(values.data() + begin, view.data() + begin * sizeof(double), (end - begin) * sizeof(double));
        } else {
            for (size_t i = begin; i < end; ++i) values[i] = view.at<double>(i);
        }
        interrupt.tick(end - begin);
    }
    return values;
}

}  // namespace

std::vector<double> float_values(PyObject* object, const ArgContext& context) {
    // Without NumPy loaded nothing is an array; looking is no reason to import it.
    PyRef numpy = PyRef::steal(PyImport_GetModule(names()[Numpy]));
    if (!numpy && PyErr_Occurred()) throw PythonError{};
    if (numpy) {
        ArrayView view;
        if (view.open(object, ElementType::Float64)) return copied_values(view);
    }  // a view that did not open is released before the items run any code
    return Convert<std::vector<double>>::from_py(object, context);
}

}  // namespace zentho::py
