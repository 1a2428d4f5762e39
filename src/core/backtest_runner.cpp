// The bar-by-bar backtest loops over bars and signals that are already in memory.
#include "core/backtest_runner.hpp"

#include <algorithm>

namespace zentho {

namespace {

const EnhancedSignal& as_enhanced(const EnhancedSignal& signal) noexcept { return signal; }
EnhancedSignal as_enhanced(int32_t signal) noexcept { return EnhancedSignal::simple_signal(signal); }

// Room for `extra` more elements, growing geometrically so that many short runs stay linear.
template <class T>
void reserve_more(std::vector<T>& list, size_t extra) {
    const size_t needed = list.size() + extra;
    if (needed > list.capacity()) list.reserve(std::max(needed, 2 * list.capacity()));
}

template <class Signal>
void feed_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const Signal> signals,
               SignalCloseCounting counting) {
    const size_t count = std::min(bars.size(), signals.size());
    reserve_more(engine.equity_curve, count);
    reserve_more(engine.equity_curve_timestamps, count);
    for (size_t i = 0; i < count; ++i) bar_step::follow_signal(engine, bars[i], as_enhanced(signals[i]), counting);
}

template <class Signal>
void bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const Signal> signals,
              SignalCloseCounting counting) {
    feed_bars(engine, bars, signals, counting);
    if (!bars.empty()) close_at_end_of_data(engine, bars.back());
}

}  // namespace

void feed_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const int32_t> signals,
                   SignalCloseCounting counting) {
    feed_bars(engine, bars, signals, counting);
}

void close_at_end_of_data(BaseTradingEngine& engine, const Bar& last) {
    bar_step::close_at_end(engine, last.timestamp, last.close, SignalCloseCounting::Uncounted);
}

void run_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const EnhancedSignal> signals,
                  SignalCloseCounting counting) {
    bar_loop(engine, bars, signals, counting);
}

void run_bar_loop(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const int32_t> signals,
                  SignalCloseCounting counting) {
    bar_loop(engine, bars, signals, counting);
}

BacktestResult execute_backtest(BaseTradingEngine& engine, std::span<const Bar> bars,
                                std::span<const EnhancedSignal> signals) {
    engine.reset();
    bar_loop(engine, bars, signals, SignalCloseCounting::Counted);
    return engine.generate_result();
}

BacktestResult run_with_signals(BaseTradingEngine& engine, std::span<const Bar> bars,
                                std::span<const int32_t> signals) {
    engine.reset();
    bar_loop(engine, bars, signals, SignalCloseCounting::Uncounted);
    return engine.generate_result();
}

}  // namespace zentho
