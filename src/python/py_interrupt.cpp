// Ctrl+C for long calls.
#include "python/py_interrupt.hpp"

namespace zentho::py {

namespace {

void check_signals(void*) {
    if (PyErr_CheckSignals() < 0) throw PythonError{};
}

}  // namespace

Interrupt python_interrupt(uint64_t stride) noexcept { return Interrupt(&check_signals, nullptr, stride); }

}  // namespace zentho::py
