// Asking the kernel for huge pages behind a large buffer about to be filled, as NumPy does for its
// arrays: first touches then cost a fault per 2 MiB instead of per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace zentho::dashboard {

// A hint only: nothing changes when the kernel declines. Small buffers are left alone.
inline void advise_huge_pages(const void* data, size_t bytes) noexcept {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (bytes < 2 * huge) return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zentho::dashboard
