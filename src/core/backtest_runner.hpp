// The bar-by-bar backtests over bar data and signals that are already in memory: one pass per run
// that trades, marks the curve and computes the curve statistics together.
#pragma once

#include "base/interrupt.hpp"
#include "core/bar_columns.hpp"
#include "core/bar_step.hpp"
#include "core/base_engine.hpp"
#include "core/types.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zentho {

// A pre-computed signal column read in place: int64 values (the low 32 bits are the signal) or int32.
struct SignalColumn {
    enum class Width : uint8_t { Int64, Int32 };
    const std::byte* base = nullptr;
    size_t size = 0;
    Width width = Width::Int32;

    static SignalColumn of(std::span<const int32_t> values) noexcept {
        return {reinterpret_cast<const std::byte*>(values.data()), values.size(), Width::Int32};
    }
    static SignalColumn of(std::span<const int64_t> values) noexcept {
        return {reinterpret_cast<const std::byte*>(values.data()), values.size(), Width::Int64};
    }
};

// Runs the first min(bars, signals) bars on an engine the caller has reset: per bar the exit check,
// the close on a changed signal, the opening at the close, and one equity point. A position still
// open afterwards is closed at the LAST bar of `bars` (reason EndOfData, never counted) and the
// capital becomes the flat account's value. Returns the statistics of the curve (not of the trades).
// Polls `interrupt` between chunks of bars; when it throws, the engine holds the bars run so far.
PerformanceSummary run_bar_loop(BaseTradingEngine& engine, const BarColumnsView& bars,
                                std::span<const EnhancedSignal> signals, SignalCloseCounting counting,
                                Interrupt& interrupt = Interrupt::none());
PerformanceSummary run_bar_loop(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                                SignalCloseCounting counting, Interrupt& interrupt = Interrupt::none());

// Strategy backtest: reset, the loop with signal closes counted, and the result (no open position).
BacktestResult execute_backtest(BaseTradingEngine& engine, const BarColumnsView& bars,
                                std::span<const EnhancedSignal> signals, Interrupt& interrupt = Interrupt::none());

// The same over a signal column.
BacktestResult execute_backtest(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                                Interrupt& interrupt = Interrupt::none());

// Backtest of a pre-computed signal column: reset, the loop with signal closes not counted, and the
// result (no open position).
BacktestResult run_with_signals(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                                Interrupt& interrupt = Interrupt::none());

// The same over arrays of Bar records.
inline PerformanceSummary run_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars,
                                       std::span<const int32_t> signals, SignalCloseCounting counting) {
    return run_bar_loop(engine, BarColumnsView::of(bars), SignalColumn::of(signals), counting);
}
inline PerformanceSummary run_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars,
                                       std::span<const EnhancedSignal> signals, SignalCloseCounting counting) {
    return run_bar_loop(engine, BarColumnsView::of(bars), signals, counting);
}
inline BacktestResult execute_backtest(BaseTradingEngine& engine, std::span<const Bar> bars,
                                       std::span<const EnhancedSignal> signals) {
    return execute_backtest(engine, BarColumnsView::of(bars), signals);
}
inline BacktestResult run_with_signals(BaseTradingEngine& engine, std::span<const Bar> bars,
                                       std::span<const int32_t> signals) {
    return run_with_signals(engine, BarColumnsView::of(bars), SignalColumn::of(signals));
}

}  // namespace zentho
