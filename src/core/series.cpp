#include "core/series.hpp"

#include <sys/mman.h>

#include <mutex>

namespace zentho {

namespace {

constexpr size_t huge_page = size_t{2} << 20;

// Blocks given back, newest last, kept while their bytes stay within the bound. The bound is
// malloc's largest trim threshold: a process keeps no more than it would with NumPy's arrays.
class KeptBlocks {
public:
    static constexpr size_t bound = size_t{64} << 20;

    // The smallest kept block of at least `length` bytes, cut to `length`; null when none is.
    void* take(size_t length) {
        const std::lock_guard lock(mutex_);
        size_t best = count_;
        for (size_t i = 0; i < count_; ++i) {
            if (blocks_[i].length >= length && (best == count_ || blocks_[i].length < blocks_[best].length)) best = i;
        }
        if (best == count_) return nullptr;
        const Block block = blocks_[best];
        for (size_t i = best + 1; i < count_; ++i) blocks_[i - 1] = blocks_[i];
        --count_;
        bytes_ -= block.length;
        if (block.length > length) ::munmap(static_cast<char*>(block.start) + length, block.length - length);
        return block.start;
    }

    // Keeps the block, giving back the oldest ones it displaces; a block beyond the bound is unmapped.
    void keep(void* start, size_t length) noexcept {
        if (length > bound) {
            ::munmap(start, length);
            return;
        }
        const std::lock_guard lock(mutex_);
        while (count_ == capacity || bytes_ + length > bound) {
            ::munmap(blocks_[0].start, blocks_[0].length);
            bytes_ -= blocks_[0].length;
            for (size_t i = 1; i < count_; ++i) blocks_[i - 1] = blocks_[i];
            --count_;
        }
        blocks_[count_++] = {start, length};
        bytes_ += length;
    }

private:
    struct Block {
        void* start;
        size_t length;
    };
    static constexpr size_t capacity = 16;

    std::mutex mutex_;
    Block blocks_[capacity] = {};
    size_t count_ = 0;
    size_t bytes_ = 0;
};

// Never destroyed: results freed while the process exits still give their blocks back.
KeptBlocks& kept_blocks() {
    static KeptBlocks& blocks = *new KeptBlocks;
    return blocks;
}

}  // namespace

void* map_series_block(size_t length) {
    if (void* kept = kept_blocks().take(length)) return kept;
    // Pages are committed when first written: a generous capacity costs address space only. The
    // block starts on a huge-page boundary (the slack around it is unmapped again), since only
    // aligned 2 MiB ranges can be backed by huge pages.
    if (length > SIZE_MAX - huge_page) throw std::bad_alloc();
    const size_t mapped = length + huge_page;
    void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t aligned = (start + huge_page - 1) & ~(uintptr_t{huge_page} - 1);
    if (aligned != start) ::munmap(area, aligned - start);
    const size_t tail = start + mapped - (aligned + length);
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, length, MADV_HUGEPAGE);  // only a hint: without huge pages the block still works
    return block;
}

void unmap_series_block(void* block, size_t length) noexcept { kept_blocks().keep(block, length); }

}  // namespace zentho
