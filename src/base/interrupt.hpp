// How a long computation learns that its caller wants it to stop (Ctrl+C in Python) without the
// core knowing who asks: the caller hands in a checker, the loop polls it every so much work.
#pragma once

#include <cstdint>

namespace zentho {

// A checker that throws to stop the work (the binding raises the pending KeyboardInterrupt); a
// default-constructed Interrupt never stops anything. Not thread-safe: one per running call.
class Interrupt {
public:
    using Check = void (*)(void* context);

    // Units of work between two polls; a unit is about one bar's worth of work (a few ns), so a
    // poll costs nothing measurable and still comes within a millisecond or so.
    static constexpr uint64_t default_stride = uint64_t{1} << 16;

    Interrupt() noexcept = default;
    Interrupt(Check check, void* context, uint64_t stride = default_stride) noexcept
        : check_(check), context_(context), stride_(stride) {}

    // Counts `work` units and polls when a stride is complete. May throw what the checker throws.
    void tick(uint64_t work = 1) {
        budget_ += work;
        if (budget_ >= stride_) [[unlikely]] poll();
    }

    // Polls now (for loops that already work in chunks). May throw what the checker throws.
    void poll() {
        budget_ = 0;
        if (check_ != nullptr) check_(context_);
    }

    static Interrupt& none() noexcept;

private:
    Check check_ = nullptr;
    void* context_ = nullptr;
    uint64_t stride_ = default_stride;
    uint64_t budget_ = 0;
};

}  // namespace zentho
