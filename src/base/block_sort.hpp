// A sort of millions of keys that answers Ctrl+C: blocks are sorted whole, then merged pairwise in
// chunks, with a poll between pieces rather than in every comparison.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/interrupt.hpp"

namespace zentho {

namespace block_sort_detail {

// Keys move and merge this many at a time between two polls.
inline constexpr size_t merge_chunk = size_t{1} << 16;

// Merges the sorted runs keys[first, middle) and keys[middle, last), the first moved aside into
// `buffer` and merged back ahead of the second, in chunks with a poll after each: the last merge
// of millions of keys stalls when memory is short.
template <class Key>
void merge_runs(std::vector<Key>& keys, size_t first, size_t middle, size_t last, std::vector<Key>& buffer,
                Interrupt& interrupt) {
    buffer.clear();
    buffer.reserve(middle - first);
    for (size_t from = first; from < middle; from += merge_chunk) {
        buffer.insert(buffer.end(), keys.begin() + static_cast<ptrdiff_t>(from),
                      keys.begin() + static_cast<ptrdiff_t>(std::min(from + merge_chunk, middle)));
        interrupt.tick(merge_chunk);
    }
    size_t a = 0;
    size_t b = middle;
    size_t out = first;
    while (a < buffer.size()) {
        const size_t stop = std::min(out + merge_chunk, last);
        // Writes stay behind b: out - first = a + (b - middle) <= b - first.
        while (out < stop && a < buffer.size() && b < last) {
            keys[out++] = keys[b] < buffer[a] ? keys[b++] : buffer[a++];
        }
        if (b == last) {
            while (out < stop && a < buffer.size()) keys[out++] = buffer[a++];
        }
        interrupt.tick(2 * merge_chunk);
    }
}

}  // namespace block_sort_detail

// Sorts `keys` by operator<. Equal keys come out in an unspecified order, so keys that must keep
// their order carry their position.
template <class Key>
void sort_in_blocks(std::vector<Key>& keys, Interrupt& interrupt) {
    constexpr size_t block = size_t{1} << 18;
    const size_t n = keys.size();
    const auto at = [&](size_t index) { return keys.begin() + static_cast<ptrdiff_t>(std::min(index, n)); };
    for (size_t first = 0; first < n; first += block) {
        std::sort(at(first), at(first + block));
        interrupt.tick(16 * block);
    }
    std::vector<Key> buffer;
    for (size_t width = block; width < n; width *= 2) {
        for (size_t first = 0; first + width < n; first += 2 * width) {
            block_sort_detail::merge_runs(keys, first, first + width, std::min(first + 2 * width, n), buffer, interrupt);
        }
    }
}

}  // namespace zentho
