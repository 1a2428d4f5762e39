// Bar data read where it lies, and copies of it.
#include "core/bar_columns.hpp"

namespace zentho {

namespace {

// Copies `rows` elements of `source` to `out` and returns the dense column over them.
template <class T>
ColumnView<T> copy_column(const ColumnView<T>& source, size_t rows, std::byte* out) {
    if (rows == 0) return {out, sizeof(T)};
    if (source.stride == sizeof(T)) {
        std::memcpy(out, source.base, rows * sizeof(T));
    } else {
        for (size_t i = 0; i < rows; ++i) {
            const T value = source[i];
            std::memcpy(out + i * sizeof(T), &value, sizeof(T));
        }
    }
    return {out, sizeof(T)};
}

}  // namespace

BarColumnsCopy::BarColumnsCopy(const BarColumnsView& source) {
    constexpr size_t column_bytes = sizeof(double);
    static_assert(sizeof(int64_t) == column_bytes);
    const size_t rows = source.rows;
    const size_t volume_rows = source.volume_rows < rows ? source.volume_rows : rows;
    storage_ = std::make_unique_for_overwrite<std::byte[]>((5 * rows + volume_rows) * column_bytes + 1);
    std::byte* out = storage_.get();
    view_.rows = rows;
    view_.volume_rows = volume_rows;
    view_.timestamp = copy_column(source.timestamp, rows, out);
    view_.open = copy_column(source.open, rows, out += rows * column_bytes);
    view_.high = copy_column(source.high, rows, out += rows * column_bytes);
    view_.low = copy_column(source.low, rows, out += rows * column_bytes);
    view_.close = copy_column(source.close, rows, out += rows * column_bytes);
    view_.volume = copy_column(source.volume, volume_rows, out += rows * column_bytes);
}

}  // namespace zentho
