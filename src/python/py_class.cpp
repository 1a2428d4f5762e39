// The untyped part of the class builder: documentation texts, tables and type creation.
#include "python/py_class.hpp"

#include <structmember.h>

namespace zentho::py {

namespace {

// "name(signature)\n--\n\n" followed by the docstring: the form from which CPython reads
// __text_signature__ and __doc__.
std::string documentation(const char* name, const char* text_signature, const char* doc) {
    // With name "f", signature "(x)" and doc "Adds." this yields "f(x)\n--\n\nAdds."; without a
    // signature only the doc is kept.
    std::string text;
    if (text_signature != nullptr) text.append(name).append(text_signature).append("\n--\n\n");
    if (doc != nullptr) text.append(doc);
    return text;
}

}  // namespace

// signatures_ is a deque, so the returned reference stays valid as later signatures are added.
const Signature& ClassDefBase::add_signature(const std::string& owner, const char* text_signature) {
    Signature& signature = signatures_.emplace_back(owner, text_signature);
    if (conversion_form_) signature.use_conversion_form();
    return signature;
}

// set_field casts the closure back to this name for its conversion messages.
void ClassDefBase::add_getset(const char* name, getter get, setter set, const char* doc) {
    // The attribute name is the setter's closure, for conversion messages.
    getsets_.push_back({name, get, set, doc, const_cast<char*>(name)});
}

void ClassDefBase::add_object_member(const char* name, Py_ssize_t offset) {
    // T_OBJECT_EX raises AttributeError when the stored pointer is null instead of returning None.
    members_.push_back({name, T_OBJECT_EX, offset, READONLY, nullptr});
}

void ClassDefBase::add_method(const char* name, void (*function)(), int flags, const char* text_signature,
                              const char* doc) {
    // The method table keeps a pointer into this string, which the deque never moves; a missing
    // doc becomes an empty one.
    const std::string& text = texts_.emplace_back(documentation(name, text_signature, doc ? doc : ""));
    methods_.push_back({name, reinterpret_cast<PyCFunction>(function), flags, text.c_str()});
}

PyTypeObject* ClassDefBase::create_type(int basic_size) {
    // Tables are closed once: the zero-filled end entries and the doc slot are appended only on
    // the first call.
    if (!tables_closed_) {
        tables_closed_ = true;
        if (constructor_signature_ != nullptr || doc_ != nullptr) {
            const std::string& text = texts_.emplace_back(documentation(name_, constructor_signature_, doc_));
            slots_.push_back({Py_tp_doc, const_cast<char*>(text.c_str())});
        }
        if (!getsets_.empty()) {
            getsets_.push_back({});
            slots_.push_back({Py_tp_getset, getsets_.data()});
        }
        if (!members_.empty()) {
            members_.push_back({});
            slots_.push_back({Py_tp_members, members_.data()});
        }
        if (!methods_.empty()) {
            methods_.push_back({});
            slots_.push_back({Py_tp_methods, methods_.data()});
        }
        // The zero slot ends the list that PyType_FromSpec reads.
        slots_.push_back({0, nullptr});
    }
    // A bare type name makes CPython warn about the missing __module__ at import, which fails under
    // `-W error`; so the type is made under a qualified name, then given the bare one back.
    const std::string& qualified = texts_.emplace_back(std::string("zentho.") + name_);
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed; Py_TPFLAGS_IMMUTABLETYPE stops
    // Python code from setting attributes on the class.
    PyType_Spec type_spec{qualified.c_str(), basic_size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     slots_.data()};
    PyRef type = PyRef::check(PyType_FromSpec(&type_spec));
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    type_object->tp_name = name_;
    check_status(PyDict_DelItemString(type_object->tp_dict, "__module__"));
    // The type's dict was changed directly, so its attribute cache must be invalidated.
    PyType_Modified(type_object);
    return reinterpret_cast<PyTypeObject*>(type.release());
}

void ClassDefBase::store_class_attribute(PyTypeObject* type, const char* attribute, PyObject* (*make)(const void*),
                                         const void* value) {
    // Any failure, C++ or Python, is translated and then rethrown as a RuntimeError chained to it,
    // naming the class and the attribute.
    try {
        PyRef object = PyRef::check(make(value));
        check_status(PyDict_SetItemString(type->tp_dict, attribute, object.get()));
        PyType_Modified(type);
    } catch (...) {
        translate_current_exception();
        throw_chained_error(PyExc_RuntimeError, std::string("An error occurred while initializing `") + name_ +
                                                    "." + attribute + "`");
    }
}

namespace detail {

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // tp_name is the bare name once create_type has run, so the message reads like "No constructor
    // defined for Bar".
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type->tp_name);
    return nullptr;
}

int refuse_deletion() noexcept {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

}  // namespace detail

// The static deques keep each text, signature and method entry at a fixed address; the signature
// is parsed only on a function's first call, while every call appends a new text and method entry.
PyRef make_module_function(PyObject* module, const FunctionDef& definition, detail::FastCall function,
                           const Signature*& signature) {
    // Function tables must outlive the function objects: they are made once per process.
    static std::deque<std::string> texts;
    static std::deque<Signature> signatures;
    static std::deque<PyMethodDef> methods;
    if (signature == nullptr) {
        signature = &signatures.emplace_back(std::string(definition.name) + "()", definition.text_signature);
    }
    const std::string& text =
        texts.emplace_back(documentation(definition.name, definition.text_signature, definition.doc ? definition.doc : ""));
    PyMethodDef& method = methods.emplace_back(PyMethodDef{definition.name, reinterpret_cast<PyCFunction>(detail::erase(function)),
                                                           METH_FASTCALL | METH_KEYWORDS, text.c_str()});
    PyRef module_name = PyRef::check(PyModule_GetNameObject(module));
    // The module is passed as the function's self, and its name becomes the function's __module__.
    return PyRef::check(PyCMethod_New(&method, module, module_name.get(), nullptr));
}

void add_to_module(PyObject* module, const char* name, PyObject* object) {
    PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");  // borrowed
    PyRef created;
    // __all__ is created on first use; an existing __all__ that is not a list is an
    // InvariantError.
    if (all == nullptr) {
        created = PyRef::check(PyList_New(0));
        check_status(PyModule_AddObjectRef(module, "__all__", created.get()));
        all = created.get();
    }
    PyRef text = PyRef::check(PyUnicode_FromString(name));
    if (!PyList_Check(all) || PyList_Append(all, text.get()) < 0) {
        throw InvariantError("could not append __name__ to __all__");
    }
    check_status(PyModule_AddObjectRef(module, name, object));
}

}  // namespace zentho::py
