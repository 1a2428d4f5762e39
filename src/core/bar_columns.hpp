// Bar data read where it lies: one strided column per field, so a run reads the caller's arrays
// (or an array of Bar records) without building a Bar per row in memory.
#pragma once

#include "base/interrupt.hpp"
#include "core/series.hpp"
#include "core/types.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zentho {

// `stride` bytes between elements; elements need no alignment.
template <class T>
struct ColumnView {
    const std::byte* base = nullptr;
    size_t stride = sizeof(T);

    T operator[](size_t index) const noexcept {
        T value;
        std::memcpy(&value, base + index * stride, sizeof(T));
        return value;
    }
};

// `rows` bars; the volume column may hold fewer values (`volume_rows`), the rest reading as 0.
struct BarColumnsView {
    ColumnView<int64_t> timestamp;
    ColumnView<double> open, high, low, close, volume;
    size_t rows = 0;
    size_t volume_rows = 0;

    Bar bar(size_t row) const noexcept {
        return Bar{timestamp[row], open[row],  high[row],
                   low[row],       close[row], row < volume_rows ? volume[row] : 0.0};
    }
    size_t size() const noexcept { return rows; }
    // Whether every column is dense (NumPy arrays are), so that a run can index them directly.
    bool dense() const noexcept {
        return timestamp.stride == sizeof(int64_t) && open.stride == sizeof(double) && high.stride == sizeof(double) &&
               low.stride == sizeof(double) && close.stride == sizeof(double) && volume.stride == sizeof(double);
    }

    // The columns of an array of Bar records.
    static BarColumnsView of(std::span<const Bar> bars) noexcept {
        if (bars.empty()) return {};
        const auto* base = reinterpret_cast<const std::byte*>(bars.data());
        const auto column = [&]<class T>(T Bar::*member) {
            const Bar probe{};
            const auto offset = static_cast<size_t>(reinterpret_cast<const std::byte*>(&(probe.*member)) -
                                                    reinterpret_cast<const std::byte*>(&probe));
            return ColumnView<T>{base + offset, sizeof(Bar)};
        };
        return {column(&Bar::timestamp), column(&Bar::open), column(&Bar::high), column(&Bar::low),
                column(&Bar::close), column(&Bar::volume), bars.size(), bars.size()};
    }
};

// The bars of `columns` as records, in data order.
template <class Bars = std::vector<Bar>>
Bars bar_records(const BarColumnsView& columns, Interrupt& interrupt = Interrupt::none()) {
    Bars bars(columns.size());
    for (size_t row = 0; row < bars.size(); ++row) {
        bars[row] = columns.bar(row);
        interrupt.tick();
    }
    return bars;
}

// The rows of `columns` in time order, equal times in data order, as (timestamp, row) keys sorted
// ascending; polls `interrupt` as it fills and sorts them.
std::vector<std::pair<int64_t, size_t>> rows_by_time(const BarColumnsView& columns, Interrupt& interrupt);

// Bar columns known to be dense: the same bars as the view, indexed without a stride multiply.
struct DenseBarColumns {
    explicit DenseBarColumns(const BarColumnsView& view) noexcept
        : timestamp(view.timestamp.base), open(view.open.base), high(view.high.base), low(view.low.base),
          close(view.close.base), volume(view.volume.base), rows(view.rows), volume_rows(view.volume_rows) {}

    Bar bar(size_t row) const noexcept {
        return Bar{load<int64_t>(timestamp, row), load<double>(open, row),  load<double>(high, row),
                   load<double>(low, row),        load<double>(close, row), row < volume_rows ? load<double>(volume, row) : 0.0};
    }
    size_t size() const noexcept { return rows; }

    const std::byte *timestamp, *open, *high, *low, *close, *volume;
    size_t rows, volume_rows;

private:
    template <class T>
    static T load(const std::byte* base, size_t row) noexcept {
        T value;
        std::memcpy(&value, base + row * sizeof(T), sizeof(T));
        return value;
    }
};

// A copy of bar columns, laid out column by column, for a run that must not see later changes to
// the caller's arrays.
class BarColumnsCopy {
public:
    // Polls `interrupt` between blocks of rows.
    explicit BarColumnsCopy(const BarColumnsView& source, Interrupt& interrupt = Interrupt::none());
    BarColumnsCopy(const BarColumnsCopy&) = delete;
    BarColumnsCopy& operator=(const BarColumnsCopy&) = delete;

    const BarColumnsView& view() const noexcept { return view_; }

private:
    SeriesVector<std::byte> storage_;  // mapped when large, like the run's outputs
    BarColumnsView view_;
};

}  // namespace zentho
