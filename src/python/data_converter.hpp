// The data intake: DataFrame-like bar data and strategy answers turned into records.
#pragma once

#include "python/py_ref.hpp"

#include "base/interrupt.hpp"
#include "core/backtest_runner.hpp"
#include "core/bar_columns.hpp"
#include "core/types.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentho::py {

struct ArgContext;

// The bar columns of `data` ("timestamp", "open", "high", "low", "close" and optional "volume"),
// checked and held as read-only views of their arrays for `len(data)` rows: a run reads them where
// they lie. The arrays stay alive and cannot be resized while this object lives.
class BarColumns {
public:
    explicit BarColumns(PyObject* data);
    ~BarColumns();
    BarColumns(const BarColumns&) = delete;
    BarColumns& operator=(const BarColumns&) = delete;

    size_t size() const noexcept { return view_.rows; }
    const BarColumnsView& view() const noexcept { return view_; }
    Bar bar(size_t row) const noexcept { return view_.bar(row); }
    // A copy of every bar, for runs that call Python code between reading the data and using it.
    std::vector<Bar> to_bars(Interrupt& interrupt = Interrupt::none()) const;
    // The pandas DataFrame a strategy receives: the six bar columns of the first size() rows, copied.
    PyRef strategy_frame() const;

private:
    struct Views;
    std::unique_ptr<Views> views_;
    BarColumnsView view_;
};

// One bar per row of `data` (`len(data)` rows), from its bar columns.
std::vector<Bar> dataframe_to_bars(PyObject* data);

// What a strategy answered: signals with levels, or a plain signal column read where it lies (the
// answer's int64 array, held here).
struct StrategySignals {
    std::vector<EnhancedSignal> enhanced;
    std::optional<SignalColumn> plain;
    PyRef plain_array;

    // The signals as records, for runs that take only those.
    std::vector<EnhancedSignal> take_records(Interrupt& interrupt) &&;
};

// Asks `strategy` for signals on the DataFrame of `bars` (`generate_enhanced_signals`, else
// `generate_signals`). The count is what the strategy returns.
StrategySignals collect_strategy_signals(PyObject* strategy, const BarColumns& bars,
                                         Interrupt& interrupt = Interrupt::none());

// The signals of column `column` of `data`: an int64 or int32 array read in place, or a sequence of
// integers converted once.
class SignalValues {
public:
    SignalValues(PyObject* data, const std::string& column, Interrupt& interrupt = Interrupt::none());
    ~SignalValues();
    SignalValues(const SignalValues&) = delete;
    SignalValues& operator=(const SignalValues&) = delete;

    const SignalColumn& column() const noexcept { return column_; }

private:
    struct View;
    std::unique_ptr<View> view_;
    std::vector<int32_t> converted_;
    SignalColumn column_;
};

// A sequence-of-floats argument: a one-dimensional float64 NumPy array is copied once from its
// buffer, whatever its stride; anything else converts item by item like any list argument. Both
// answer Ctrl+C.
std::vector<double> float_values(PyObject* object, const ArgContext& context);

}  // namespace zentho::py
