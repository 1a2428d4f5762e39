// The bar-by-bar backtest loops over bars and signals that are already in memory.
#pragma once

#include "core/bar_step.hpp"
#include "core/base_engine.hpp"
#include "core/types.hpp"

#include <cstdint>
#include <span>

namespace zentho {

// Runs bars[i] with signals[i] for i below min(bars, signals), on an engine the caller has reset:
// per bar the exit check, the close on a changed signal, the opening at the close, and one equity
// point. A position still open afterwards is closed at the LAST bar of `bars` (reason EndOfData) and
// the capital becomes the flat account's value. Leaves its state in the engine; never fails.
void run_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const EnhancedSignal> signals,
                  SignalCloseCounting counting);
// The same with bare signal values (no levels).
void run_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const int32_t> signals,
                  SignalCloseCounting counting);

// The loop alone, without the end-of-data close, so that a long run can be fed in consecutive
// chunks (the same result as one call over all bars); finish with close_at_end_of_data.
void feed_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const int32_t> signals,
                   SignalCloseCounting counting);
// Closes a position still open at `last`, the last bar of the data (reason EndOfData, never counted), and makes the
// capital the flat account's value.
void close_at_end_of_data(BaseTradingEngine& engine, const Bar& last);

// Strategy backtest: reset, the loop with signal closes counted, and the result (no open position).
BacktestResult execute_backtest(BaseTradingEngine& engine, std::span<const Bar> bars,
                                std::span<const EnhancedSignal> signals);

// Backtest of a pre-computed signal column: reset, the loop with signal closes not counted, and the
// result (no open position).
BacktestResult run_with_signals(BaseTradingEngine& engine, std::span<const Bar> bars,
                                std::span<const int32_t> signals);

}  // namespace zentho
