// Declarative Python classes over C++ values: the builder gives every class the house conventions
// (closed, no instance dict, no weak references, deletion refused, holds, text signatures).
#pragma once

#include "python/py_args.hpp"
#include "python/py_convert.hpp"
#include "python/py_errors.hpp"
#include "python/py_hold.hpp"
#include "python/py_ref.hpp"

#include "base/errors.hpp"
#include "base/record_fields.hpp"

#include <structmember.h>

#include <concepts>
#include <deque>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentho::py {

template <class T>
class ClassDef;

// Specialise for every C++ type with a Python class:
//   static constexpr const char* name = "Bar";  static void define(ClassDef<T>&);
template <class T>
struct PythonClass;

template <class T>
concept BoundClass = requires(ClassDef<T>& definition) {
    { PythonClass<T>::name } -> std::convertible_to<const char*>;
    PythonClass<T>::define(definition);
};

// The memory layout of an object of a bound class.
template <class T>
struct Instance {
    PyObject base;
    HoldState hold;
    T value;
};

template <class T>
Instance<T>& instance_of(PyObject* object) noexcept {
    return *reinterpret_cast<Instance<T>*>(object);
}

// The untyped part of a class definition: texts, tables and slots that back the type object.
// A definition lives as long as the process, since the type refers to its tables.
class ClassDefBase {
public:
    const char* name() const noexcept { return name_; }

protected:
    explicit ClassDefBase(const char* name) : name_(name) {}

    void set_doc(const char* doc) { doc_ = doc; }
    void set_conversion_form() { conversion_form_ = true; }
    void set_constructor_signature(const char* text_signature) { constructor_signature_ = text_signature; }
    const Signature& add_signature(const std::string& owner, const char* text_signature);
    void add_getset(const char* name, getter get, setter set, const char* doc);
    void add_method(const char* name, void (*function)(), int flags, const char* text_signature, const char* doc);
    void add_slot(int slot, void* function) { slots_.push_back({slot, function}); }
    // A read-only attribute read straight from an object pointer at `offset` of the instance.
    void add_object_member(const char* name, Py_ssize_t offset);

    // Creates the type object: base `object`, bare name, no dict, no weak references, not subclassable.
    PyTypeObject* create_type(int basic_size);
    // Stores one class attribute in the type's dict; failures become the chained initialisation error.
    void store_class_attribute(PyTypeObject* type, const char* attribute, PyObject* (*make)(const void*),
                               const void* value);

private:
    const char* name_;
    bool tables_closed_ = false;
    bool conversion_form_ = false;  // given to every signature made after it is set
    const char* doc_ = nullptr;
    const char* constructor_signature_ = nullptr;
    std::deque<std::string> texts_;
    std::deque<Signature> signatures_;
    std::vector<PyGetSetDef> getsets_;
    std::vector<PyMethodDef> methods_;
    std::vector<PyMemberDef> members_;
    std::vector<PyType_Slot> slots_;
};

// A class with a hand-made instance layout, for the rare class whose speed needs one; it still
// gets its documentation, name and closedness from the builder.
class LayoutClassDef : public ClassDefBase {
public:
    explicit LayoutClassDef(const char* name) : ClassDefBase(name) {}
    using ClassDefBase::add_object_member;
    using ClassDefBase::add_signature;
    using ClassDefBase::add_slot;
    using ClassDefBase::create_type;
    using ClassDefBase::set_constructor_signature;
    using ClassDefBase::set_doc;
};

template <class T>
struct ClassRecord {
    static inline PyTypeObject* type = nullptr;
    static inline ClassDef<T>* definition = nullptr;
    static inline bool attributes_stored = false;
};

// The type object of T's class, created on first request. Throws PythonError when it cannot be made.
template <BoundClass T>
PyTypeObject* create_type();

// The type object for making an object: a failure here is a broken invariant.
template <BoundClass T>
PyTypeObject* type_object() {
    if (ClassRecord<T>::type != nullptr) [[likely]] return ClassRecord<T>::type;
    try {
        return create_type<T>();
    } catch (const PythonError&) {
        PyErr_Print();
        const char* name = ClassRecord<T>::definition ? ClassRecord<T>::definition->name() : "class";
        throw InvariantError(std::string("failed to create type object for ") + name);
    }
}

// A new Python object of T's class holding `value`.
template <BoundClass T>
PyRef make_object(T value) {
    PyTypeObject* type = type_object<T>();
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) throw PythonError{};
    auto& instance = instance_of<T>(object);
    new (&instance.hold) HoldState{};
    try {
        new (&instance.value) T(std::move(value));
    } catch (...) {
        type->tp_free(object);
        Py_DECREF(type);
        throw;
    }
    return PyRef::steal(object);
}

// Class parameters take only an object of that class, and copy its value under a shared hold.
template <BoundClass T>
struct Convert<T> {
    static T from_py(PyObject* object, const ArgContext& context) {
        PyTypeObject* type = type_object<T>();
        if (Py_TYPE(object) != type) {
            if (context.conversion_form) raise_not_converted(context, ClassRecord<T>::definition->name(), object);
            raise_wrong_type(context, ClassRecord<T>::definition->name(), object);
        }
        auto& instance = instance_of<T>(object);
        SharedHold hold(instance.hold);
        return instance.value;
    }
    static PyRef to_py(const T& value) { return make_object<T>(value); }
};

namespace detail {

template <class Member>
struct member_traits;
template <class Owner, class Field>
struct member_traits<Field Owner::*> {
    using field = Field;
};

template <class Function>
struct method_traits;
template <class R, class Self>
struct method_traits<R (*)(Self&, const Args&)> {
    using self = std::remove_const_t<Self>;
    static constexpr bool reads_only = std::is_const_v<Self>;
};

template <class Body>
PyObject* result_to_py(Body&& body);

template <auto Function>
struct SignatureOf {
    static inline const Signature* signature = nullptr;
};

template <class T>
void deallocate(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    instance_of<T>(object).value.~T();
    type->tp_free(object);
    Py_DECREF(type);
}

template <class T>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) noexcept {
    return guarded(
        [&] {
            auto& instance = instance_of<T>(self);
            SharedHold hold(instance.hold);
            return to_py(instance.value.*Member).release();
        },
        static_cast<PyObject*>(nullptr));
}

int refuse_deletion() noexcept;

template <class T, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
    if (value == nullptr) return refuse_deletion();
    return guarded(
        [&] {
            using Field = typename member_traits<decltype(Member)>::field;
            const auto* name = static_cast<const char*>(closure);
            Field converted = from_py<Field>(value, {ClassRecord<T>::definition->name(), name, true});
            auto& instance = instance_of<T>(self);
            ExclusiveHold hold(instance.hold);
            instance.value.*Member = std::move(converted);
            return 0;
        },
        -1);
}

template <class T, auto Getter>
PyObject* get_property(PyObject* self, void*) noexcept {
    return guarded(
        [&] {
            auto& instance = instance_of<T>(self);
            SharedHold hold(instance.hold);
            return to_py(Getter(instance.value)).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <class T, auto Function>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded(
        [&]() -> PyObject* {
            const Args arguments(*SignatureOf<Function>::signature, args, nargs, kwnames);
            auto& instance = instance_of<T>(self);
            if constexpr (method_traits<decltype(Function)>::reads_only) {
                SharedHold hold(instance.hold);
                return result_to_py([&] { return Function(instance.value, arguments); });
            } else {
                ExclusiveHold hold(instance.hold);
                return result_to_py([&] { return Function(instance.value, arguments); });
            }
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Function>
PyObject* call_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded(
        [&]() -> PyObject* {
            const Args arguments(*SignatureOf<Function>::signature, args, nargs, kwnames);
            return result_to_py([&] { return Function(arguments); });
        },
        static_cast<PyObject*>(nullptr));
}

template <class T, auto Function>
PyObject* repr_slot(PyObject* self) noexcept {
    return guarded(
        [&] {
            auto& instance = instance_of<T>(self);
            SharedHold hold(instance.hold);
            return to_py(std::string(Function(instance.value))).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <class T, auto Function>
PyObject* int_slot(PyObject* self) noexcept {
    return guarded(
        [&] {
            auto& instance = instance_of<T>(self);
            SharedHold hold(instance.hold);
            return to_py(static_cast<int64_t>(Function(instance.value))).release();
        },
        static_cast<PyObject*>(nullptr));
}

// == and != between two objects of the class; everything else is NotImplemented.
template <class T, auto Function>
PyObject* equality_slot(PyObject* self, PyObject* other, int op) noexcept {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    return guarded(
        [&] {
            auto& left = instance_of<T>(self);
            auto& right = instance_of<T>(other);
            SharedHold left_hold(left.hold);
            SharedHold right_hold(right.hold);
            const bool equal = Function(left.value, right.value);
            return PyBool_FromLong((op == Py_EQ) == equal);
        },
        static_cast<PyObject*>(nullptr));
}

// == and != by integer value, between two objects of the class or an object and a Python int.
template <class T, auto Value>
PyObject* value_equality_slot(PyObject* self, PyObject* other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return guarded(
        [&]() -> PyObject* {
            auto& left = instance_of<T>(self);
            SharedHold left_hold(left.hold);
            const int64_t mine = Value(left.value);
            bool equal = false;
            if (Py_TYPE(other) == Py_TYPE(self)) {
                auto& right = instance_of<T>(other);
                SharedHold right_hold(right.hold);
                equal = mine == Value(right.value);
            } else if (PyLong_Check(other)) {
                int overflow = 0;
                const long long theirs = PyLong_AsLongLongAndOverflow(other, &overflow);
                if (theirs == -1 && PyErr_Occurred()) throw PythonError{};
                equal = overflow == 0 && theirs == mine;
            } else {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return PyBool_FromLong((op == Py_EQ) == equal);
        },
        static_cast<PyObject*>(nullptr));
}

template <class T>
PyObject* make_class_attribute(const void* value) {
    return make_object<T>(*static_cast<const T*>(value)).release();
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline void (*erase(FastCall function))() { return reinterpret_cast<void (*)()>(function); }

}  // namespace detail

enum class Access { ReadOnly, ReadWrite };

template <class T>
class ClassDef : public ClassDefBase {
public:
    explicit ClassDef(const char* name) : ClassDefBase(name) {}

    ClassDef& doc(const char* text) {
        set_doc(text);
        return *this;
    }

    // Record and float arguments of the callables declared after this report conversion failures
    // in the conversion form (see ArgContext).
    ClassDef& conversion_form_errors() {
        set_conversion_form();
        return *this;
    }

    // `make` builds the value from the parsed arguments of `text_signature`.
    ClassDef& constructor(const char* text_signature, T (*make)(const Args&)) {
        set_constructor_signature(text_signature);
        constructor_ = &add_signature(std::string(name()) + "()", text_signature);
        make_ = make;
        return *this;
    }

    template <auto Member, Access access = Access::ReadOnly>
    ClassDef& field(const char* attribute, const char* doc = nullptr) {
        if constexpr (access == Access::ReadWrite) {
            add_getset(attribute, &detail::get_field<T, Member>, &detail::set_field<T, Member>, doc);
        } else {
            add_getset(attribute, &detail::get_field<T, Member>, nullptr, doc);
        }
        return *this;
    }

    // One attribute per field of T's field table, named as the table names it.
    template <Access access = Access::ReadOnly>
    ClassDef& table_fields() {
        add_table_fields<access>(std::make_index_sequence<field_count<T>>{});
        return *this;
    }

    // A read-only attribute computed by `Getter(const T&)`.
    template <auto Getter>
    ClassDef& property(const char* attribute, const char* doc = nullptr) {
        add_getset(attribute, &detail::get_property<T, Getter>, nullptr, doc);
        return *this;
    }

    // `Function(const T&, const Args&)` holds the object shared, `Function(T&, const Args&)` exclusively.
    template <auto Function>
    ClassDef& method(const char* method_name, const char* text_signature, const char* doc = nullptr) {
        detail::SignatureOf<Function>::signature =
            &add_signature(std::string(name()) + "." + method_name + "()", text_signature);
        add_method(method_name, detail::erase(&detail::call_method<T, Function>), METH_FASTCALL | METH_KEYWORDS,
                   text_signature, doc);
        return *this;
    }

    // `Function(const Args&)`, called on the class.
    template <auto Function>
    ClassDef& static_method(const char* method_name, const char* text_signature, const char* doc = nullptr) {
        detail::SignatureOf<Function>::signature =
            &add_signature(std::string(name()) + "." + method_name + "()", text_signature);
        add_method(method_name, detail::erase(&detail::call_function<Function>),
                   METH_FASTCALL | METH_KEYWORDS | METH_STATIC, text_signature, doc);
        return *this;
    }

    template <auto Function>
    ClassDef& repr() {
        add_slot(Py_tp_repr, reinterpret_cast<void*>(&detail::repr_slot<T, Function>));
        return *this;
    }

    template <auto Function>
    ClassDef& int_value() {
        add_slot(Py_nb_int, reinterpret_cast<void*>(&detail::int_slot<T, Function>));
        return *this;
    }

    // Equality between members of the class; such a class is unhashable.
    template <auto Function>
    ClassDef& equality() {
        add_slot(Py_tp_richcompare, reinterpret_cast<void*>(&detail::equality_slot<T, Function>));
        add_slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
        return *this;
    }

    // == and != with members of the class and with Python ints, by `Value(const T&)`; unhashable.
    template <auto Value>
    ClassDef& value_equality() {
        add_slot(Py_tp_richcompare, reinterpret_cast<void*>(&detail::value_equality_slot<T, Value>));
        add_slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
        return *this;
    }

    // An object of the class itself stored in the class, made once the type exists.
    ClassDef& class_attribute(const char* attribute, T value) {
        class_attributes_.emplace_back(attribute, std::move(value));
        return *this;
    }

    const Signature* constructor_signature() const noexcept { return constructor_; }
    T (*maker() const noexcept)(const Args&) { return make_; }

private:
    template <BoundClass U>
    friend PyTypeObject* create_type();

    PyTypeObject* build() {
        add_slot(Py_tp_dealloc, reinterpret_cast<void*>(&detail::deallocate<T>));
        add_slot(Py_tp_new, make_ ? reinterpret_cast<void*>(&detail::construct<T>)
                                  : reinterpret_cast<void*>(&detail::refuse_construction));
        return create_type(static_cast<int>(sizeof(Instance<T>)));
    }

    void store_class_attributes(PyTypeObject* type) {
        for (const auto& [attribute, value] : class_attributes_) {
            store_class_attribute(type, attribute, &detail::make_class_attribute<T>, &value);
        }
    }

    template <Access access, size_t... I>
    void add_table_fields(std::index_sequence<I...>) {
        (field<std::get<I>(RecordFields<T>::fields).member, access>(std::get<I>(RecordFields<T>::fields).name), ...);
    }

    const Signature* constructor_ = nullptr;
    T (*make_)(const Args&) = nullptr;
    std::vector<std::pair<const char*, T>> class_attributes_;
};

namespace detail {

// A record returned by value moves into its new object instead of being copied again.
template <class Body>
PyObject* result_to_py(Body&& body) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        body();
        Py_RETURN_NONE;
    } else if constexpr (BoundClass<Result>) {
        return make_object<Result>(body()).release();
    } else {
        return to_py(body()).release();
    }
}

}  // namespace detail

template <BoundClass T>
PyTypeObject* create_type() {
    using Record = ClassRecord<T>;
    if (Record::definition == nullptr) {
        auto* definition = new ClassDef<T>(PythonClass<T>::name);
        PythonClass<T>::define(*definition);
        Record::definition = definition;
    }
    if (Record::type == nullptr) Record::type = Record::definition->build();
    if (!Record::attributes_stored) {
        // A request for this class while its attributes are made sees the type without them.
        Record::attributes_stored = true;
        try {
            Record::definition->store_class_attributes(Record::type);
        } catch (...) {
            Record::attributes_stored = false;
            throw;
        }
    }
    return Record::type;
}

namespace detail {

template <class T>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded(
        [&] {
            const ClassDef<T>& definition = *ClassRecord<T>::definition;
            const Args arguments(*definition.constructor_signature(), args, kwargs);
            return make_object<T>(definition.maker()(arguments)).release();
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace detail

// A module function `Function(const Args&)` bound to `module`.
struct FunctionDef {
    const char* name;
    const char* text_signature;
    const char* doc;
};

PyRef make_module_function(PyObject* module, const FunctionDef& definition, detail::FastCall function,
                           const Signature*& signature);

template <auto Function>
PyRef make_function(PyObject* module, const FunctionDef& definition) {
    return make_module_function(module, definition, &detail::call_function<Function>,
                                detail::SignatureOf<Function>::signature);
}

// Adds `object` to `module` under `name`, appending the name to the module's `__all__`.
void add_to_module(PyObject* module, const char* name, PyObject* object);

// Makes the module function `Function` and adds it to `module` under its own name.
template <auto Function>
void add_function(PyObject* module, const FunctionDef& definition) {
    add_to_module(module, definition.name, make_function<Function>(module, definition).get());
}

}  // namespace zentho::py
