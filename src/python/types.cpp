// Python classes of the shared records.
#include "python/types.hpp"

#include <array>
#include <cstddef>

namespace zentho::py {

using types::EnhancedSignal;
using types::Position;

// A Bar keeps its six fields as Python numbers, so attribute reads take CPython's fast path for
// slots; every write goes through the same conversion as the constructor, so the stored values
// are always an int within 64 bits and five floats.
namespace {

// The field names as C text. Index i names slot i, member descriptor i and constructor argument i,
// and index 0 is the only integer field.
constexpr auto bar_fields = bar_field_names;

// The object layout: the Python header, then one owned reference per field, none of them null once
// new_bar returns.
struct BarObject {
    PyObject base;
    std::array<PyObject*, bar_fields.size()> fields;
};

// Valid only for objects of the type bar_type makes, whose basic size is sizeof(BarObject).
BarObject& bar_of(PyObject* object) noexcept { return *reinterpret_cast<BarObject*>(object); }

// Field 0 goes through the int64 conversion, so an int beyond 64 bits raises. An exact float is
// stored as given, with a new reference. Anything else, including an int or a float subclass, goes
// through the double conversion and comes back as a new object.
PyRef convert_bar_field(size_t index, PyObject* value, const ArgContext& context) {
    if (index == 0) return to_py(from_py<int64_t>(value, context));
    if (PyFloat_CheckExact(value)) return PyRef::borrow(value);
    return to_py(from_py<double>(value, context));
}

const Signature* bar_signature = nullptr;
std::array<PyObject*, bar_fields.size()> bar_field_names{};  // interned, kept for the process

// Attribute names are usually interned, so the identity pass finds them without comparing text. An
// equal str that is a different object takes the second pass, and a non-str or unknown name gives
// size(), meaning no field.
size_t bar_field_index(PyObject* name) noexcept {
    for (size_t i = 0; i < bar_field_names.size(); ++i) {
        if (bar_field_names[i] == name) return i;
    }
    if (!PyUnicode_Check(name)) return bar_field_names.size();
    for (size_t i = 0; i < bar_field_names.size(); ++i) {
        if (PyUnicode_Compare(bar_field_names[i], name) == 0) return i;
    }
    return bar_field_names.size();
}

// All six values are converted before tp_alloc, so a bad argument raises with no half-built object
// to undo. The release loop runs only once allocation has succeeded; if it fails, the PyRefs drop
// the values.
PyObject* new_bar(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded(
        [&] {
            const Args arguments(*bar_signature, args, kwargs);
            std::array<PyRef, bar_fields.size()> fields;
            for (size_t i = 0; i < fields.size(); ++i) {
                fields[i] = convert_bar_field(i, arguments.object(i), arguments.context(i));
            }
            PyObject* object = type->tp_alloc(type, 0);
            if (object == nullptr) throw PythonError{};
            for (size_t i = 0; i < fields.size(); ++i) bar_of(object).fields[i] = fields[i].release();
            return object;
        },
        static_cast<PyObject*>(nullptr));
}

// Names that are not fields take the generic path; deleting a field is refused, since every slot
// must keep a value.
int set_bar_attribute(PyObject* self, PyObject* name, PyObject* value) noexcept {
    const size_t index = bar_field_index(name);
    if (index == bar_fields.size()) return PyObject_GenericSetAttr(self, name, value);
    if (value == nullptr) return detail::refuse_deletion();
    return guarded(
        [&] {
            // Conversion comes first, so a refused value leaves the old one in place.
            PyRef converted = convert_bar_field(index, value, {"Bar", bar_fields[index], true});
            // The swap stores the new value, and converted, now holding the old one, drops it on
            // return, when the slot already holds a valid value.
            std::swap(bar_of(self).fields[index], *reinterpret_cast<PyObject**>(&converted));
            return 0;
        },
        -1);
}

// The type is read before tp_free releases the memory holding it; each instance owns a reference
// to its type, which is dropped last.
void free_bar(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    for (PyObject* field : bar_of(self).fields) Py_XDECREF(field);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

// The type is made once and cached; described keeps the signature, names and slots from being
// added twice if create_type fails and a later call tries again.
PyTypeObject* bar_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    static LayoutClassDef definition("Bar");
    static bool described = false;
    if (!described) {
        described = true;
        const char* text_signature = "(timestamp, open, high, low, close, volume)";
        definition.set_constructor_signature(text_signature);
        // The pointer stays valid because definition is a function-local static; new_bar can only
        // run once the type exists, after this is set.
        bar_signature = &definition.add_signature("Bar()", text_signature);
        for (size_t i = 0; i < bar_fields.size(); ++i) {
            bar_field_names[i] = PyRef::check(PyUnicode_InternFromString(bar_fields[i])).release();
            // Member i sits i pointers past fields: on a 64-bit build, slot 5 lies at
            // offsetof(BarObject, fields) + 40.
            definition.add_object_member(bar_fields[i], static_cast<Py_ssize_t>(offsetof(BarObject, fields) +
                                                                                 i * sizeof(PyObject*)));
        }
        definition.add_slot(Py_tp_new, reinterpret_cast<void*>(&new_bar));
        definition.add_slot(Py_tp_setattro, reinterpret_cast<void*>(&set_bar_attribute));
        definition.add_slot(Py_tp_dealloc, reinterpret_cast<void*>(&free_bar));
    }
    // The basic size covers the six slots, which tp_alloc zero-fills before new_bar stores into
    // them.
    type = definition.create_type(static_cast<int>(sizeof(BarObject)));
    return type;
}

namespace {

// These adapters give the member functions the (object, Args) form that method binding takes; the
// Args are unused.
bool has_tp_sl(const EnhancedSignal& signal, const Args&) { return signal.has_tp_sl(); }

EnhancedSignal simple_signal(const Args& args) { return EnhancedSignal::simple_signal(args.get<int32_t>(0)); }

bool is_open(const Position& position, const Args&) { return position.is_open(); }

}  // namespace

// take_profit and stop_loss are read as std::optional, so None leaves them unset; all three fields
// can be rebound from Python.
void PythonClass<EnhancedSignal>::define(ClassDef<EnhancedSignal>& definition) {
    definition.doc("Расширенный торговый сигнал с уровнями TP/SL")
        .constructor("(signal, take_profit=None, stop_loss=None)",
                     [](const Args& args) {
                         // Braced initialization evaluates left to right, so the arguments are
                         // converted, and any error reported, in order.
                         return EnhancedSignal{args.get<int32_t>(0), args.get<std::optional<double>>(1),
                                               args.get<std::optional<double>>(2)};
                     })
        .field<&EnhancedSignal::signal, Access::ReadWrite>("signal")
        .field<&EnhancedSignal::take_profit, Access::ReadWrite>("take_profit")
        .field<&EnhancedSignal::stop_loss, Access::ReadWrite>("stop_loss")
        .method<&has_tp_sl>("has_tp_sl", "($self)", "Проверяет, есть ли TP/SL уровни")
        .static_method<&simple_signal>("simple_signal", "(signal)",
                                       "Создает простой сигнал без TP/SL (для обратной совместимости)");
}

void PythonClass<Position>::define(ClassDef<Position>& definition) {
    definition.constructor("()", [](const Args&) { return Position{}; }).method<&is_open>("is_open", "($self)");
}

namespace {

using types::BacktestResult;
using types::DailyReturn;
using types::ExitReason;
using types::MultiStrategyResult;
using types::StrategyResult;
using types::TradeResult;

// Gives text such as ExitReason.<name>, with the name that exit_reason_name returns.
std::string exit_reason_repr(const ExitReason& reason) {
    return "ExitReason." + std::string(types::exit_reason_name(reason));
}

int64_t exit_reason_value(const ExitReason& reason) { return static_cast<int64_t>(reason); }

bool same_exit_reason(const ExitReason& left, const ExitReason& right) { return left == right; }

int32_t trade_direction(const TradeResult& trade) { return trade.direction(); }
double trade_profit(const TradeResult& trade) { return trade.pnl; }
double trade_commission(const TradeResult& trade) { return trade.commission_amount; }

}  // namespace

void PythonClass<ExitReason>::define(ClassDef<ExitReason>& definition) {
    definition.repr<&exit_reason_repr>().int_value<&exit_reason_value>().equality<&same_exit_reason>();
    // Every value from 0 to exit_reason_count - 1 becomes a class attribute named by
    // exit_reason_name, so each reason is reachable as ExitReason.<name>.
    for (int value = 0; value < types::exit_reason_count; ++value) {
        const auto reason = static_cast<ExitReason>(value);
        definition.class_attribute(types::exit_reason_name(reason).data(), reason);
    }
}

void PythonClass<TradeResult>::define(ClassDef<TradeResult>& definition) {
    definition
        .constructor("(entry_time, exit_time, entry_price, exit_price, side, pnl, returns, exit_reason, "
                     "contract_size, quantity, commission_amount, take_profit=None, stop_loss=None)",
                     [](const Args& args) {
                         // Thirteen arguments in the listed order; the braces guarantee
                         // left-to-right conversion, and the last two accept None.
                         return TradeResult{args.get<int64_t>(0),     args.get<int64_t>(1),
                                            args.get<double>(2),      args.get<double>(3),
                                            args.get<std::string>(4), args.get<double>(5),
                                            args.get<double>(6),      args.get<ExitReason>(7),
                                            args.get<double>(8),      args.get<double>(9),
                                            args.get<double>(10),     args.get<std::optional<double>>(11),
                                            args.get<std::optional<double>>(12)};
                     })
        .table_fields()
        .property<&trade_direction>("direction", "Поле для совместимости с тестами (возвращает direction как i32)")
        .property<&trade_profit>("profit", "Поле для совместимости с тестами (возвращает pnl как profit)")
        .property<&trade_commission>("commission",
                                     "Поле для совместимости с тестами (возвращает сохраненную комиссию)");
}

// No constructor is declared here; table_fields supplies the members.
void PythonClass<BacktestResult>::define(ClassDef<BacktestResult>& definition) {
    definition.table_fields();
}

void PythonClass<DailyReturn>::define(ClassDef<DailyReturn>& definition) {
    definition.table_fields();
}

void PythonClass<types::DrawdownPoint>::define(ClassDef<types::DrawdownPoint>& definition) {
    definition.table_fields();
}

void PythonClass<StrategyResult>::define(ClassDef<StrategyResult>& definition) {
    definition.table_fields();
}

void PythonClass<MultiStrategyResult>::define(ClassDef<MultiStrategyResult>& definition) {
    definition.table_fields();
}

}  // namespace zentho::py
