// Ctrl+C for long calls: an Interrupt whose poll runs the interpreter's signal handlers, and the
// containers filled across its polls.
#pragma once

#include "python/py_ref.hpp"

#include "base/interrupt.hpp"

#include <utility>

namespace zentho::py {

// Polls pending signals; when a handler raises (KeyboardInterrupt), the poll throws PythonError with
// that exception set, and the call unwinds like any failed call.
Interrupt python_interrupt(uint64_t stride = Interrupt::default_stride) noexcept;

// A new list or dict filled across polls. A poll runs signal handlers, which are Python code and may
// walk gc.get_objects(); a list from PyList_New must not be seen before every slot is set. So the
// container is kept from the collector until `finish`: untracked, it is a root to the collector,
// which keeps its items alive, and a failed fill frees it with its empty slots.
class Unfinished {
public:
    // Takes the new reference a C API constructor returned (nullptr: the call failed).
    explicit Unfinished(PyObject* container) : container_(PyRef::check(container)) {
        // A new dict is untracked until a container goes into it (see gc.is_tracked).
        if (!PyDict_CheckExact(container)) hide();
    }
    PyObject* get() const noexcept { return container_.get(); }
    // A dict is tracked when a container goes into it, and is then hidden again; the types' flags are
    // read inline, since most dicts built here hold only numbers and text.
    void set_item(PyObject* key, PyObject* value) {
        check_status(PyDict_SetItem(container_.get(), key, value));
        if (PyType_IS_GC(Py_TYPE(key)) || PyType_IS_GC(Py_TYPE(value))) hide();
    }
    // The complete container, tracked again if CPython had tracked it.
    PyRef finish() && noexcept {
        if (tracked_) PyObject_GC_Track(container_.get());
        return std::move(container_);
    }

private:
    void hide() noexcept {
        if (!PyObject_GC_IsTracked(container_.get())) return;
        PyObject_GC_UnTrack(container_.get());
        tracked_ = true;
    }

    PyRef container_;
    bool tracked_ = false;
};

}  // namespace zentho::py
