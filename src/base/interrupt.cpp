// The checker that never stops anything.
#include "base/interrupt.hpp"

namespace zentho {

Interrupt& Interrupt::none() noexcept {
    // Never polls anything, so sharing its counter between callers is harmless.
    thread_local Interrupt never;
    return never;
}

}  // namespace zentho
