// Bar data read where it lies, and copies of it.
#include "core/bar_columns.hpp"

#include <algorithm>

#include "base/block_sort.hpp"

namespace zentho {

namespace {

// Rows copied between interrupt polls, 2^20 = 1,048,576. A column of 3,000,000 rows is copied in
// three blocks and polls three times.
constexpr size_t rows_per_poll = size_t{1} << 20;

// Copies `rows` elements of `source` to `out` and returns the dense column over them.
template <class T>
ColumnView<T> copy_column(const ColumnView<T>& source, size_t rows, std::byte* out, Interrupt& interrupt) {
    // With rows == 0 the loop never runs, nothing is copied, and the returned view still points at
    // `out`.
    for (size_t begin = 0; begin < rows; begin += rows_per_poll) {
        const size_t end = std::min(rows, begin + rows_per_poll);
        // When the source is already dense, the whole block is one memcpy. Otherwise each element
        // is read through ColumnView::operator[], which also handles unaligned bases.
        if (source.stride == sizeof(T)) {
            std::memcpy(out + begin * sizeof(T), source.base + begin * sizeof(T), (end - begin) * sizeof(T));
        } else {
            for (size_t i = begin; i < end; ++i) {
                const T value = source[i];
                std::memcpy(out + i * sizeof(T), &value, sizeof(T));
            }
        }
        interrupt.poll();
    }
    // The copy is always dense, so its stride is sizeof(T) whatever the source's stride was.
    return {out, sizeof(T)};
}

}  // namespace

std::vector<std::pair<int64_t, size_t>> rows_by_time(const BarColumnsView& columns, Interrupt& interrupt) {
    // The interrupt is ticked once per 65,536 keys rather than once per key.
    constexpr size_t fill_chunk = size_t{1} << 16;
    const size_t n = columns.size();
    std::vector<std::pair<int64_t, size_t>> keys;
    keys.reserve(n);
    for (size_t first = 0; first < n; first += fill_chunk) {  // polled: filling touches fresh memory
        const size_t end = std::min(first + fill_chunk, n);
        // Each key pairs a timestamp with its row, so sorting the pairs compares times first and
        // then rows.
        for (size_t row = first; row < end; ++row) keys.emplace_back(columns.timestamp[row], row);
        interrupt.tick(end - first);
    }
    sort_in_blocks(keys, interrupt);  // the row breaks ties, so equal times keep data order
    return keys;
}

BarColumnsCopy::BarColumnsCopy(const BarColumnsView& source, Interrupt& interrupt) {
    constexpr size_t column_bytes = sizeof(double);
    // Every column uses 8-byte slots, so the int64_t timestamps and the double prices can share
    // one offset step of rows * column_bytes.
    static_assert(sizeof(int64_t) == column_bytes);
    const size_t rows = source.rows;
    // Clamped so the volume copy never reads more than `rows` values. Rows at or beyond
    // volume_rows read as 0.0 through bar().
    const size_t volume_rows = source.volume_rows < rows ? source.volume_rows : rows;
    // Example: rows = 10 and volume_rows = 4 gives (50 + 4) * 8 + 1 = 433 bytes.
    storage_.resize((5 * rows + volume_rows) * column_bytes + 1);
    std::byte* out = storage_.data();
    view_.rows = rows;
    view_.volume_rows = volume_rows;
    view_.timestamp = copy_column(source.timestamp, rows, out, interrupt);
    // `out` moves one full column before each call, so the columns lie back to back: timestamp at
    // 0, open at rows * 8, and volume at 5 * rows * 8.
    view_.open = copy_column(source.open, rows, out += rows * column_bytes, interrupt);
    view_.high = copy_column(source.high, rows, out += rows * column_bytes, interrupt);
    view_.low = copy_column(source.low, rows, out += rows * column_bytes, interrupt);
    view_.close = copy_column(source.close, rows, out += rows * column_bytes, interrupt);
    view_.volume = copy_column(source.volume, volume_rows, out += rows * column_bytes, interrupt);
}

}  // namespace zentho
