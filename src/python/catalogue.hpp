// The ordered catalogue of the Python classes: module start-up registers them in this order.
#pragma once

#include "python/py_ref.hpp"

#include <span>

namespace zentho::py {

struct CatalogueEntry {
    const char* name;
    PyTypeObject* (*create)();  // the class's type object; throws PythonError when it cannot be made
};

// The classes of `zentho`, in registration order (the order of `__all__`).
std::span<const CatalogueEntry> zentho_classes();

// Fills a `graph_backtester` module: its class, then its functions.
void register_graph_backtester_module(PyObject* module);

// The type object of one catalogue entry, with import failures wrapped as the initialisation error.
PyTypeObject* initialise_class(const CatalogueEntry& entry);

}  // namespace zentho::py
