// Builders for lists and dicts with interned keys.
#include "python/py_build.hpp"

#include "base/errors.hpp"

namespace zentho::py {

// Each interned key's reference is released into keys_ and never dropped, so the table outlives
// the interpreter's shutdown.
InternedKeys::InternedKeys(std::span<const char* const> names) {
    keys_.reserve(names.size());
    for (const char* name : names) keys_.push_back(PyRef::check(PyUnicode_InternFromString(name)).release());
}

// Keys and values pair by index; PyDict_SetItem takes its own references, so `values` keeps its
// own.
PyRef make_dict(const InternedKeys& keys, std::span<const PyRef> values) {
    if (values.size() != keys.size()) throw InvariantError("make_dict: one value per key");
    PyRef dict = PyRef::check(_PyDict_NewPresized(static_cast<Py_ssize_t>(keys.size())));
    for (size_t i = 0; i < keys.size(); ++i) check_status(PyDict_SetItem(dict.get(), keys[i], values[i].get()));
    return dict;
}

}  // namespace zentho::py
