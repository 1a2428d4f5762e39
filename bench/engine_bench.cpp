// Cost per bar of the in-memory backtest loop with its statistics, on seeded synthetic data.
#include "core/backtest_runner.hpp"
#include "core/performance.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Bars with the same signal in two forms: EnhancedSignal for run_bar_loop and execute_backtest,
// and raw int32 values for run_with_signals.
struct Data {
    std::vector<zentho::Bar> bars;
    std::vector<zentho::EnhancedSignal> signals;
    std::vector<int32_t> signal_values;
};

// Minute bars (timestamps in seconds) of a random walk; the wanted position changes every 10 to 30
// bars among long, short and flat.
const Data& data_of(size_t count) {
    // Static cache keyed by bar count, so all three benchmarks at one size run on identical data
    // generated once.
    static std::vector<std::pair<size_t, Data>> cache;
    for (const auto& [n, d] : cache) {
        if (n == count) return d;
    }
    // Fixed seed, so every run sees the same bars and the same signal sequence.
    std::mt19937_64 random(20240611);
    std::normal_distribution<double> step(0.0, 0.2);
    std::uniform_real_distribution<double> wick(0.0, 0.3);
    std::uniform_int_distribution<int> run_length(10, 30);
    std::uniform_int_distribution<int> side(-1, 1);

    Data d;
    d.bars.reserve(count);
    d.signals.reserve(count);
    d.signal_values.reserve(count);
    double price = 100.0;
    // The wanted position starts long, and the first run length is drawn from 10 to 30 bars.
    int32_t signal = 1;
    int remaining = run_length(random);
    for (size_t i = 0; i < count; ++i) {
        const double open = price;
        // The price is clamped at 1.0, so it never falls below 1 however the steps go.
        price = std::max(1.0, price + step(random));
        // Wicks of up to 0.3 beyond the body keep high ≥ max(open, close) and low ≤ min(open,
        // close).
        const double high = std::max(open, price) + wick(random);
        const double low = std::min(open, price) - wick(random);
        d.bars.push_back({1'600'000'000 + static_cast<int64_t>(i) * 60, open, high, low, price, 1000.0});
        // When a run ends, the next side is redrawn until it differs from the current one, so each
        // boundary changes the position. From long (1), the next value is short (-1) or flat (0).
        if (--remaining == 0) {
            int32_t next = side(random);
            while (next == signal) next = side(random);
            signal = next;
            remaining = run_length(random);
        }
        d.signals.push_back(zentho::EnhancedSignal::simple_signal(signal));
        d.signal_values.push_back(signal);
    }
    cache.emplace_back(count, std::move(d));
    return cache.back().second;
}

void report_per_bar(benchmark::State& state, size_t bars, uint64_t trades) {
    // Time per bar, from bars × iterations divided by the elapsed time and then inverted.
    state.counters["ns_per_bar"] = benchmark::Counter(static_cast<double>(bars) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The trade count is reported alongside the timing so runs on the same data can be checked for
    // equal results.
    state.counters["trades"] = static_cast<double>(trades);
}

// A single engine configuration shared by the three benchmarks, so they compare the same setup.
zentho::BaseTradingEngine bench_engine() { return zentho::BaseTradingEngine(100000.0, 0.1, 0.01, 1.0, true); }

// The loop on the engine and the statistics of its curve and trades: no result record is built.
void BM_LoopAndStatistics(benchmark::State& state) {
    const Data& d = data_of(static_cast<size_t>(state.range(0)));
    zentho::BaseTradingEngine engine = bench_engine();
    for (auto _ : state) {
        // The engine is reset before each pass, so trades and positions do not pile up across
        // iterations. engine.trades after the loop therefore holds only the last pass.
        engine.reset();
        const zentho::PerformanceSummary summary =
            zentho::run_bar_loop(engine, d.bars, d.signals, zentho::SignalCloseCounting::Counted);
        // The drawdown buffer is kept visible, so the statistics are not optimised away.
        benchmark::DoNotOptimize(summary.drawdown_series.drawdowns.data());
    }
    // The trade count is the engine's after the last timed pass.
    report_per_bar(state, d.bars.size(), engine.trades.size());
}

// The whole strategy backtest, with the result record and its copies of the curve and trades.
void BM_ExecuteBacktest(benchmark::State& state) {
    const Data& d = data_of(static_cast<size_t>(state.range(0)));
    zentho::BaseTradingEngine engine = bench_engine();
    uint64_t trades = 0;
    for (auto _ : state) {
        const zentho::BacktestResult result = zentho::execute_backtest(engine, d.bars, d.signals);
        // The count from the last iteration is the one reported.
        trades = result.total_trades;
        benchmark::DoNotOptimize(result.final_capital);
    }
    report_per_bar(state, d.bars.size(), trades);
}

void BM_RunWithSignals(benchmark::State& state) {
    const Data& d = data_of(static_cast<size_t>(state.range(0)));
    zentho::BaseTradingEngine engine = bench_engine();
    uint64_t trades = 0;
    for (auto _ : state) {
        const zentho::BacktestResult result = zentho::run_with_signals(engine, d.bars, d.signal_values);
        trades = result.total_trades;
        benchmark::DoNotOptimize(result.final_capital);
    }
    report_per_bar(state, d.bars.size(), trades);
}

}  // namespace

// Two sizes, 1 and 10 million bars, to show how the cost per bar scales.
BENCHMARK(BM_LoopAndStatistics)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteBacktest)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunWithSignals)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
