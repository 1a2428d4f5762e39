// Module start-up: the two entry points, `zentho` and `graph_backtester`, of one library.
#include "python/catalogue.hpp"
#include "python/py_class.hpp"
#include "python/py_errors.hpp"

#include <atomic>

namespace zentho::py {

namespace {

// One per entry point; changed only by start-up.
struct ModuleDefinition {
    PyModuleDef definition;
    void (*fill)(PyObject* module);
    std::atomic<int64_t> interpreter{-1};
    PyObject* module = nullptr;  // kept for the life of the process once initialisation succeeded
};

void register_zentho_module(PyObject* module) {
    for (const CatalogueEntry& entry : zentho_classes()) {
        PyTypeObject* type = initialise_class(entry);
        add_to_module(module, entry.name, reinterpret_cast<PyObject*>(type));
    }
    PyRef graph_backtester = PyRef::check(PyModule_New("graph_backtester"));
    register_graph_backtester_module(graph_backtester.get());
    add_to_module(module, "graph_backtester", graph_backtester.get());
}

// m_size 0: a repeated initialisation calls the entry point again instead of copying the module's
// dict, so it can hand back the module built first.
ModuleDefinition zentho_definition{
    {PyModuleDef_HEAD_INIT, "zentho", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    &register_zentho_module,
};

ModuleDefinition graph_backtester_definition{
    {PyModuleDef_HEAD_INIT, "graph_backtester", "Register Python module", 0, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    &register_graph_backtester_module,
};

PyObject* initialise(ModuleDefinition& definition) noexcept {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    int64_t expected = -1;
    if (!definition.interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
        PyErr_Format(PyExc_ImportError,
                     "module %s does not support sub-interpreters: it was already initialised in another interpreter",
                     definition.definition.m_name);
        return nullptr;
    }
    if (definition.module != nullptr) return Py_NewRef(definition.module);
    return guarded(
        [&] {
            PyRef module = PyRef::check(PyModule_Create(&definition.definition));
            definition.fill(module.get());
            definition.module = Py_NewRef(module.get());
            return module.release();
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace

}  // namespace zentho::py

PyMODINIT_FUNC PyInit_zentho() { return zentho::py::initialise(zentho::py::zentho_definition); }

PyMODINIT_FUNC PyInit_graph_backtester() {
    return zentho::py::initialise(zentho::py::graph_backtester_definition);
}
