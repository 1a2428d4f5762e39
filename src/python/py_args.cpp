// Argument parsing by position and keyword against a callable's text signature.
#include "python/py_args.hpp"

#include "base/errors.hpp"

namespace zentho::py {

namespace {

// Removes only ' ' characters from both ends, not tabs or other whitespace; a view of nothing but
// spaces comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The object of a default's literal text.
PyRef default_object(const std::string& owner, std::string_view literal) {
    // Singletons are borrowed, so each stored default owns its own reference; these words are
    // matched before the number path, so they never reach the numeric parse.
    if (literal == "None") return PyRef::borrow(Py_None);
    if (literal == "True") return PyRef::borrow(Py_True);
    if (literal == "False") return PyRef::borrow(Py_False);
    if (literal == "...") return PyRef::borrow(Py_Ellipsis);
    // A literal with the same quote mark at both ends becomes its inner text unchanged: escapes
    // are not interpreted, so a backslash and the letter after it stay two characters.
    if (literal.size() >= 2 && (literal.front() == '"' || literal.front() == '\'') && literal.back() == literal.front()) {
        const std::string_view text = literal.substr(1, literal.size() - 2);
        return PyRef::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    const std::string number(literal);
    // Any '.', 'e' or 'E' selects float parsing, so "1e3" gives 1000.0 while "5" gives the int 5;
    // text neither parser accepts has its Python error cleared and is reported as an
    // InvariantError instead.
    const bool is_float = number.find_first_of(".eE") != std::string::npos;
    PyRef text = PyRef::check(PyUnicode_FromString(number.c_str()));
    PyObject* value = is_float ? PyFloat_FromString(text.get()) : PyLong_FromUnicodeObject(text.get(), 10);
    if (value == nullptr) {
        PyErr_Clear();
        throw InvariantError("unsupported default " + number + " in the signature of " + owner);
    }
    return PyRef::steal(value);
}

}  // namespace

Signature::Signature(std::string owner, std::string_view text_signature) : owner_(std::move(owner)) {
    if (text_signature.size() < 2 || text_signature.front() != '(' || text_signature.back() != ')') {
        throw InvariantError("malformed text signature for " + owner_);
    }
    std::string_view rest = text_signature.substr(1, text_signature.size() - 2);
    bool optional_seen = false;
    // For "(signal, take_profit=None)" this gives names [signal, take_profit], defaults [nullptr,
    // None] and required_ 1; a trailing comma leaves only spaces, which ends the loop.
    while (!trim(rest).empty()) {
        // Defaults in these signatures are literals or "...", never holding a comma.
        const size_t comma = rest.find(',');
        const std::string_view parameter = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // "$self" is dropped wherever it stands and counts toward neither names nor required
        // parameters.
        if (parameter == "$self") continue;
        const size_t equals = parameter.find('=');
        // Once any default is seen the flag stays set, so required_ counts only the leading run of
        // parameters without defaults.
        optional_seen = optional_seen || equals != std::string_view::npos;
        names_.emplace_back(trim(parameter.substr(0, equals)));
        if (equals != std::string_view::npos) {
            defaults_.push_back(default_object(owner_, trim(parameter.substr(equals + 1))));
        } else {
            if (optional_seen) throw InvariantError("parameter without default after a default in " + owner_);
            // An empty reference marks a required parameter; default_value() returns nullptr for
            // it.
            defaults_.emplace_back();
        }
        if (!optional_seen) ++required_;
    }
    // Args stores its values in a fixed array of max_parameters slots, so a longer list must be
    // refused here.
    if (names_.size() > max_parameters) throw InvariantError("too many parameters for " + owner_);
    // Interned names let find() match keyword keys by pointer before comparing text.
    for (const std::string& name : names_) {
        PyObject* interned = PyUnicode_InternFromString(name.c_str());
        interned_.push_back(PyRef::check(interned));
    }
}

size_t Signature::find(PyObject* key) const {
    for (size_t i = 0; i < interned_.size(); ++i) {
        if (interned_[i].get() == key) return i;
    }
    // A key that is not a str can match no parameter, so it is reported as unknown rather than
    // compared.
    if (!PyUnicode_Check(key)) return names_.size();
    for (size_t i = 0; i < interned_.size(); ++i) {
        if (PyUnicode_Compare(interned_[i].get(), key) == 0) return i;
    }
    return names_.size();
}

// Positionals are bound before keywords, so a keyword naming a filled position raises "got
// multiple values".
Args::Args(const Signature& signature, PyObject* args, PyObject* kwargs) : signature_(&signature) {
    bind_positional(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &position, &key, &value)) bind_keyword(key, value);
    }
    require_all();
}

Args::Args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : signature_(&signature) {
    // PyVectorcall_NARGS removes the offset flag bit from nargs; keyword values follow the
    // positionals in `args`, at nargs + i.
    nargs = PyVectorcall_NARGS(nargs);
    bind_positional(args, nargs);
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) bind_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    }
    require_all();
}

void Args::bind_positional(PyObject* const* args, Py_ssize_t nargs) {
    // Checked before any slot is written, so values_ is never written past the signature; two
    // parameters and three arguments give "takes 2 positional arguments but 3 were given".
    if (static_cast<size_t>(nargs) > signature_->size()) {
        const size_t count = signature_->size();
        throw_python_error(PyExc_TypeError, signature_->owner() + " takes " + std::to_string(count) +
                                                " positional argument" + (count == 1 ? "" : "s") + " but " +
                                                std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<size_t>(i)] = args[i];
}

void Args::bind_keyword(PyObject* key, PyObject* value) {
    const size_t index = signature_->find(key);
    if (index == signature_->size()) {
        // The key is named by its str(); if that text cannot be encoded, the pending Python error
        // propagates as PythonError.
        PyRef text = PyRef::check(PyObject_Str(key));
        const char* name = PyUnicode_AsUTF8(text.get());
        if (name == nullptr) throw PythonError{};
        throw_python_error(PyExc_TypeError,
                           signature_->owner() + " got an unexpected keyword argument '" + name + "'");
    }
    if (values_[index] != nullptr) {
        throw_python_error(PyExc_TypeError, signature_->owner() + " got multiple values for argument '" +
                                                signature_->name(index) + "'");
    }
    values_[index] = value;
}

// The returned object is borrowed, from the call or from the signature; a "..." default has no
// object to hand out, so reaching it here is a binding's fault.
PyObject* Args::value_or_default(size_t index) const {
    if (PyObject* value = object(index)) return value;
    PyObject* fallback = signature_->default_value(index);
    if (fallback == nullptr || fallback == Py_Ellipsis) {
        throw InvariantError("no default for parameter '" + signature_->name(index) + "' of " + signature_->owner());
    }
    return fallback;
}

void Args::throw_index_beyond(size_t index) const {
    throw InvariantError("no parameter at index " + std::to_string(index) + " of " + signature_->owner() +
                         " (it has " + std::to_string(signature_->size()) + ")");
}

// Only the leading required slots are checked; optional slots may stay nullptr and are filled
// later from defaults.
void Args::require_all() {
    for (size_t i = 0; i < signature_->required(); ++i) {
        if (values_[i] == nullptr) {
            throw_python_error(PyExc_TypeError, signature_->owner() + " missing required argument '" +
                                                    signature_->name(i) + "'");
        }
    }
}

}  // namespace zentho::py
