// The data intake: DataFrame-like bar data and strategy answers turned into records.
#pragma once

#include "python/py_ref.hpp"

#include "core/types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zentho::py {

// The bar columns of `data` ("timestamp", "open", "high", "low", "close" and optional "volume"),
// checked and held as read-only views of their arrays for `len(data)` rows, so a long run can turn
// them into bars a chunk at a time instead of holding every bar at once.
class BarColumns {
public:
    explicit BarColumns(PyObject* data);
    ~BarColumns();
    BarColumns(const BarColumns&) = delete;
    BarColumns& operator=(const BarColumns&) = delete;

    size_t size() const noexcept { return rows_; }
    // Bars of rows [begin, end) into `out`; end <= size().
    void fill(size_t begin, size_t end, Bar* out) const noexcept;
    Bar bar(size_t row) const noexcept;

private:
    struct Views;
    std::unique_ptr<Views> views_;
    size_t rows_ = 0;
};

// One bar per row of `data` (`len(data)` rows), from its bar columns.
std::vector<Bar> dataframe_to_bars(PyObject* data);

// Asks `strategy` for signals on a pandas DataFrame of `bars` (`generate_enhanced_signals`, else
// `generate_signals`). The count is what the strategy returns.
std::vector<EnhancedSignal> collect_strategy_signals(PyObject* strategy, const std::vector<Bar>& bars);

// The signals of column `column` of `data`: an int64 or int32 array, or a sequence of integers.
std::vector<int32_t> extract_signal_column(PyObject* data, const std::string& column);

}  // namespace zentho::py
