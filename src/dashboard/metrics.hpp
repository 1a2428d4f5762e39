// The 28 performance metrics of a dashboard, from its equity curve, the bar interval and the trades.
#pragma once

#include <cstdint>
#include <span>

#include "base/interrupt.hpp"
#include "core/types.hpp"
#include "dashboard/records.hpp"

namespace zentho::dashboard {

// Inputs of the metrics besides the curve. `bar_interval` is in seconds and at least 1.
struct MetricsInputs {
    int64_t bar_interval = 1;
    std::span<const TradeResult> trades;
    double total_commission = 0.0;
    uint64_t total_trades = 0;
};

// Every field with its documented rounding; guarded ratios are 0 where their guard fails, unguarded
// ones carry NaN or infinity on. The tail of the returns ranks NaN above every number. Never fails
// on any input; `interrupt` is polled along the curve (it may throw, leaving nothing behind).
// One pass over the curve; scratch memory holds the lowest few percent of the returns.
PerformanceMetrics compute_performance_metrics(std::span<const EquityPoint> curve, const MetricsInputs& inputs,
                                               Interrupt& interrupt = Interrupt::none());

// Root mean square of the percentage drawdowns from the running peak (which starts at the first
// point), over the points strictly below their peak; 0 when there are none.
double compute_ulcer_index(std::span<const EquityPoint> curve) noexcept;

}  // namespace zentho::dashboard
