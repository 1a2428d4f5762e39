// The bar-by-bar backtests over bar data and signals that are already in memory.
#include "core/backtest_runner.hpp"

#include <algorithm>

namespace zentho {

namespace {

// Bars between two polls for an interrupt: well under a millisecond of work.
constexpr size_t bars_per_poll = size_t{1} << 16;

struct EnhancedSignals {
    std::span<const EnhancedSignal> values;
    size_t size() const noexcept { return values.size(); }
    const EnhancedSignal& operator[](size_t i) const noexcept { return values[i]; }
};

template <class T>
struct PlainSignals {
    ColumnView<T> values;
    size_t count;
    size_t size() const noexcept { return count; }
    // The low 32 bits of a wider value are the signal.
    EnhancedSignal operator[](size_t i) const noexcept {
        return EnhancedSignal::simple_signal(static_cast<int32_t>(static_cast<uint32_t>(values[i])));
    }
};

template <class Bars, class Signals>
PerformanceSummary bar_loop(BaseTradingEngine& engine, const Bars& bars, const Signals& signals,
                            SignalCloseCounting counting, Interrupt& interrupt) {
    const size_t count = std::min(bars.size(), signals.size());
    // Room for a trade every fourth bar, reserved once: only written pages cost, and runs that trade
    // more grow the buffer as usual. The spare room is released when the run ends.
    engine.trades.reserve(engine.trades.size() + std::max<size_t>(count / 4, 4096));
    const size_t first_point = engine.equity_curve_timestamps.size();
    double* const curve = engine.equity_curve.extend(count);
    int64_t* const times = engine.equity_curve_timestamps.extend(count);
    engine.curve_drawdowns.clear();
    double* const drawdowns = engine.curve_drawdowns.extend(first_point + count);
    // A run that stops early (an interrupt) keeps only the points it wrote.
    size_t written = 0;
    struct KeepWritten {
        BaseTradingEngine& engine;
        const size_t& written;
        size_t first_point;
        ~KeepWritten() {
            if (written == SIZE_MAX) return;
            engine.equity_curve.truncate(first_point + 1 + written);
            engine.equity_curve_timestamps.truncate(first_point + written);
            engine.curve_drawdowns.truncate(first_point + written);
        }
    } keep_written{engine, written, first_point};
    // The curve's element 0 is always the initial capital.
    DailyValues days;
    CurveStatistics statistics(engine.initial_capital, engine.initial_capital, drawdowns, days);
    // A loop continuing an earlier curve (a caller that did not reset) takes its points into account.
    for (size_t k = 0; k < first_point; ++k) statistics.add(engine.equity_curve_timestamps[k], engine.equity_curve[k + 1]);

    for (size_t begin = 0; begin < count; begin += bars_per_poll) {
        const size_t end = std::min(count, begin + bars_per_poll);
        for (size_t i = begin; i < end; ++i) {
            const Bar bar = bars.bar(i);
            bar_step::trade_on_signal(engine, bar, signals[i], counting);
            const double equity = engine.mark(bar.close);
            curve[i] = equity;
            times[i] = bar.timestamp;
            statistics.add_after_initial(bar.timestamp, equity);
        }
        written = end;
        interrupt.poll();
    }
    written = SIZE_MAX;
    if (bars.size() != 0) {
        const Bar last = bars.bar(bars.size() - 1);
        bar_step::close_at_end(engine, last.timestamp, last.close, SignalCloseCounting::Uncounted);
    }

    engine.trades.release_spare();
    PerformanceSummary summary;
    summary.drawdown_series =
        DrawdownSeries(engine.equity_curve_timestamps.share(), engine.curve_drawdowns.share());
    summary.metrics.emplace("max_drawdown", statistics.max_drawdown());
    summary.daily_returns = days.returns(engine.initial_capital, statistics.last_value());
    return summary;
}

// The loop over dense columns when they are (the common case), else over the strided view.
template <class Signals>
PerformanceSummary any_bar_loop(BaseTradingEngine& engine, const BarColumnsView& bars, const Signals& signals,
                                SignalCloseCounting counting, Interrupt& interrupt) {
    if (bars.dense()) return bar_loop(engine, DenseBarColumns(bars), signals, counting, interrupt);
    return bar_loop(engine, bars, signals, counting, interrupt);
}

PerformanceSummary column_loop(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                               SignalCloseCounting counting, Interrupt& interrupt) {
    if (signals.width == SignalColumn::Width::Int64) {
        return any_bar_loop(engine, bars, PlainSignals<int64_t>{{signals.base, sizeof(int64_t)}, signals.size},
                            counting, interrupt);
    }
    return any_bar_loop(engine, bars, PlainSignals<int32_t>{{signals.base, sizeof(int32_t)}, signals.size}, counting,
                        interrupt);
}

BacktestResult column_backtest(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                               SignalCloseCounting counting, Interrupt& interrupt) {
    engine.reset();
    PerformanceSummary summary = column_loop(engine, bars, signals, counting, interrupt);
    return engine.result_from(std::move(summary));
}

}  // namespace

PerformanceSummary run_bar_loop(BaseTradingEngine& engine, const BarColumnsView& bars,
                                std::span<const EnhancedSignal> signals, SignalCloseCounting counting,
                                Interrupt& interrupt) {
    return any_bar_loop(engine, bars, EnhancedSignals{signals}, counting, interrupt);
}

PerformanceSummary run_bar_loop(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                                SignalCloseCounting counting, Interrupt& interrupt) {
    return column_loop(engine, bars, signals, counting, interrupt);
}

BacktestResult execute_backtest(BaseTradingEngine& engine, const BarColumnsView& bars,
                                std::span<const EnhancedSignal> signals, Interrupt& interrupt) {
    engine.reset();
    PerformanceSummary summary = run_bar_loop(engine, bars, signals, SignalCloseCounting::Counted, interrupt);
    return engine.result_from(std::move(summary));
}

BacktestResult execute_backtest(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                                Interrupt& interrupt) {
    return column_backtest(engine, bars, signals, SignalCloseCounting::Counted, interrupt);
}

BacktestResult run_with_signals(BaseTradingEngine& engine, const BarColumnsView& bars, const SignalColumn& signals,
                                Interrupt& interrupt) {
    return column_backtest(engine, bars, signals, SignalCloseCounting::Uncounted, interrupt);
}

}  // namespace zentho
