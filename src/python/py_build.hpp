// Dicts whose text keys are interned once per process, for dicts that calls return many times over
// (lists of numbers are built by `list_of` in py_convert.hpp).
#pragma once

#include "python/py_convert.hpp"
#include "python/py_ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace zentho::py {

// Keys made once and kept for the life of the process: they are never released, so a table may be a
// function-local static without outliving the interpreter's objects at exit.
class InternedKeys {
public:
    InternedKeys(std::initializer_list<const char*> names) : InternedKeys(std::span(names.begin(), names.size())) {}
    explicit InternedKeys(std::span<const char* const> names);
    PyObject* operator[](size_t index) const noexcept { return keys_[index]; }
    size_t size() const noexcept { return keys_.size(); }

private:
    std::vector<PyObject*> keys_;
};

// A new dict holding values[i] under keys[i]; `values` holds keys.size() references.
PyRef make_dict(const InternedKeys& keys, std::span<const PyRef> values);

}  // namespace zentho::py
