// Ctrl+C for long calls: an Interrupt whose poll runs the interpreter's signal handlers.
#pragma once

#include "python/py_ref.hpp"

#include "base/interrupt.hpp"

namespace zentho::py {

// Polls pending signals; when a handler raises (KeyboardInterrupt), the poll throws PythonError with
// that exception set, and the call unwinds like any failed call.
Interrupt python_interrupt(uint64_t stride = Interrupt::default_stride) noexcept;

}  // namespace zentho::py
