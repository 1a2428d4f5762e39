// The data intake: DataFrame-like bar data and strategy answers turned into records.
#pragma once

#include "python/py_ref.hpp"

#include "core/types.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zentho::py {

// One bar per row of `data` (`len(data)` rows), from its "timestamp", "open", "high", "low",
// "close" and optional "volume" columns, read in place through `to_numpy()`.
std::vector<Bar> dataframe_to_bars(PyObject* data);

// Asks `strategy` for signals on a pandas DataFrame of `bars` (`generate_enhanced_signals`, else
// `generate_signals`). The count is what the strategy returns.
std::vector<EnhancedSignal> collect_strategy_signals(PyObject* strategy, const std::vector<Bar>& bars);

// The signals of column `column` of `data`: an int64 or int32 array, or a sequence of integers.
std::vector<int32_t> extract_signal_column(PyObject* data, const std::string& column);

}  // namespace zentho::py
