// The dashboard's kernels alone: the 28 metrics per equity point, and generation without the data
// intake, on a seeded random walk.
#include "dashboard/generator.hpp"
#include "dashboard/metrics.hpp"
#include "dashboard/monthly_returns.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using zentho::dashboard::EquityPoint;

// Base timestamp in seconds; points are spaced 60 seconds apart from it.
constexpr int64_t kStart = 1'600'000'000;

// Minute points of a random-walk equity around 100,000 with its period returns.
const std::vector<EquityPoint>& curve_of(size_t n) {
    // Static per-process cache keyed by size, so a curve is generated once and shared by every
    // benchmark that asks for the same size; a linear search suffices for a few sizes.
    static std::vector<std::pair<size_t, std::vector<EquityPoint>>> cache;
    for (const auto& [size, curve] : cache) {
        if (size == n) return curve;
    }
    std::mt19937_64 random(11);
    std::normal_distribution<double> step(0.0, 0.0005);
    std::vector<EquityPoint> curve(n);
    double equity = 100'000.0, previous = 100'000.0;
    for (size_t i = 0; i < n; ++i) {
        // Multiplicative log-normal step with standard deviation 0.0005, so equity stays positive.
        equity *= std::exp(step(random));
        // Each point carries its timestamp, the equity and the return over the previous point (the
        // first is taken against 100,000). The last value is the gain over 100,000 divided by
        // 1,000, so equity 100,500 gives 0.5.
        curve[i] = {kStart + static_cast<int64_t>(i) * 60, equity, (equity - previous) / previous,
                    (equity - 100'000.0) / 1'000.0};
        previous = equity;
    }
    cache.emplace_back(n, std::move(curve));
    return cache.back().second;
}

void per_point(benchmark::State& state, size_t points) {
    // kIsRate divides points × iterations by the elapsed time, and kInvert flips that into time
    // per point.
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(points) * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Metrics(benchmark::State& state) {
    const auto& curve = curve_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zentho::dashboard::compute_performance_metrics(curve, {60, {}, 0.0, 0}));
    }
    per_point(state, curve.size());
}

void BM_MonthlyReturns(benchmark::State& state) {
    const auto& curve = curve_of(static_cast<size_t>(state.range(0)));
    // Passing .data() keeps the computed result alive, so the call is not optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(zentho::dashboard::compute_monthly_returns(curve, {}).data());
    per_point(state, curve.size());
}

// Minute bars and alternating long and short trades of `bars / trades` bars each.
void BM_Generate(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t trade_count = static_cast<size_t>(state.range(1));
    std::mt19937_64 random(3);
    std::normal_distribution<double> step(0.0, 0.0005);
    std::vector<zentho::Bar> bars(n);
    double price = 100.0;
    for (size_t i = 0; i < n; ++i) {
        price *= std::exp(step(random));
        // Open and close both equal the price. High and low are 0.03% above and below it, and
        // volume is 0.
        bars[i] = {kStart + static_cast<int64_t>(i) * 60, price, price * 1.0003, price * 0.9997, price, 0.0};
    }
    zentho::BacktestResult backtest;
    std::vector<zentho::TradeResult> trades;
    // Each trade spans n / trade_count bars: 1,000,000 bars and 10,000 trades give 100 bars each,
    // so trade k runs from bar k·100 to bar k·100+99. trade_count must be nonzero and at most n.
    // Bars after the last whole span get no trade.
    const size_t length = n / trade_count;
    for (size_t k = 0; k < trade_count; ++k) {
        const zentho::Bar& in = bars[k * length];
        const zentho::Bar& out = bars[(k + 1) * length - 1];
        const double direction = k % 2 == 0 ? 1.0 : -1.0;
        zentho::TradeResult t;
        t.entry_time = in.timestamp;
        t.exit_time = out.timestamp;
        t.entry_price = in.close;
        t.exit_price = out.close;
        t.side = direction > 0 ? "long" : "short";
        // The price move is signed by the direction and multiplied by a quantity of 100. A long
        // from 100.0 to 100.2 books +20, and a short over the same move books -20.
        t.pnl = (out.close - in.close) * direction * 100.0;
        t.quantity = 100.0;
        t.contract_size = 1.0;
        trades.push_back(t);
    }
    backtest.trades = zentho::Series<zentho::TradeResult>(trades);
    backtest.total_trades = trade_count;
    for (auto _ : state) {
        // Bars and trades are built once before the loop, so only generate_dashboard is timed.
        benchmark::DoNotOptimize(zentho::dashboard::generate_dashboard({}, backtest, bars).equity_curve.data());
    }
    per_point(state, n);
}

}  // namespace

// UseRealTime reports wall-clock time instead of CPU time of the main thread.
BENCHMARK(BM_Metrics)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MonthlyReturns)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Generate)->Args({1'000'000, 10'000})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
