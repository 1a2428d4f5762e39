// Writing and reading a large BacktestResult as JSON (1,000,000 equity points, 100,000 trades).
//
// With ZENTHO_JSON_BENCH_DUMP=<path> set, the compact document is also written to that file so that
// bench/json_bench.py can time Python's json module on the same data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/records_json.hpp"

namespace {

using zentho::BacktestResult;
using zentho::ExitReason;
using zentho::TradeResult;

// Builds the same data on every run from the fixed seed 7. The equity curve is a random walk that
// starts at 100000 and moves by normally distributed steps of about 0.1%, one point per 60 seconds
// from 1,700,000,000. A trade opens every 600 seconds and lasts 300. Even i gives a long trade and
// odd i a short one, and pnl is on 10 units, so a short gains when the price falls.
BacktestResult make_result() {
    constexpr size_t points = 1'000'000;
    constexpr size_t trades = 100'000;
    std::mt19937_64 random(7);
    std::normal_distribution<double> step(0.0, 0.001);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    BacktestResult r;
    r.initial_capital = 100000.0;
    double equity = r.initial_capital;
    zentho::SeriesVector<double> curve;
    zentho::SeriesVector<int64_t> timestamps;
    zentho::SeriesVector<TradeResult> trade_list;
    curve.reserve(points);
    timestamps.reserve(points);
    for (size_t i = 0; i < points; ++i) {
        equity *= 1.0 + step(random);
        curve.push_back(equity);
        timestamps.push_back(1'700'000'000 + static_cast<int64_t>(i) * 60);
    }
    trade_list.reserve(trades);
    for (size_t i = 0; i < trades; ++i) {
        TradeResult t;
        t.entry_time = 1'700'000'000 + static_cast<int64_t>(i) * 600;
        t.exit_time = t.entry_time + 300;
        t.entry_price = 100.0 + 50.0 * unit(random);
        t.exit_price = t.entry_price * (1.0 + step(random) * 10.0);
        t.side = i % 2 ? "short" : "long";
        t.pnl = (t.exit_price - t.entry_price) * (i % 2 ? -10.0 : 10.0);
        t.returns = t.pnl / (t.entry_price * 10.0);
        // i % 11 cycles the exit reason through the integer values 0 to 10 in turn.
        t.exit_reason = static_cast<ExitReason>(i % 11);
        t.contract_size = 1.0;
        t.quantity = 10.0;
        t.commission_amount = t.entry_price * 0.001;
        // Every third trade sets a take profit and every fourth a stop loss, and the other trades
        // leave these fields at their defaults. A multiple of 12 such as i = 0 sets both, so the
        // output mixes set and unset fields.
        if (i % 3 == 0) t.take_profit = t.entry_price * 1.02;
        if (i % 4 == 0) t.stop_loss = t.entry_price * 0.99;
        trade_list.push_back(std::move(t));
    }
    r.equity_curve = zentho::Series<double>(std::move(curve));
    r.equity_curve_timestamps = zentho::Series<int64_t>(std::move(timestamps));
    r.trades = zentho::Series<TradeResult>(std::move(trade_list));
    r.final_capital = equity;
    r.total_return = equity / r.initial_capital - 1.0;
    // The win and loss counts are fixed halves (50,000 each) rather than counted from pnl.
    r.total_trades = trades;
    r.winning_trades = trades / 2;
    r.losing_trades = trades - trades / 2;
    r.metrics = {{"max_drawdown", -0.1234}, {"sharpe_ratio", 1.234567}};
    r.trade_analysis = {{"avg_win", 12.5}, {"avg_loss", -11.25}};
    r.total_commission = 1234.5678;
    return r;
}

// The function-local static builds the result once, on the first call. The timed loops never pay
// for building it, and all four benchmarks and the dump share it.
const BacktestResult& result() {
    static const BacktestResult r = make_result();
    return r;
}

std::string text(bool indented) {
    std::string out;
    indented ? zentho::types::serialize_pretty(result(), out) : zentho::types::serialize_compact(result(), out);
    return out;
}

void write_json(benchmark::State& state, bool indented) {
    // The size comes from one serialization outside the timed loop, so the byte throughput is
    // iterations × bytes.
    const size_t bytes = text(indented).size();
    std::string out;
    for (auto _ : state) {
        out.clear();  // keeps the capacity, as a caller reusing its buffer would
        indented ? zentho::types::serialize_pretty(result(), out) : zentho::types::serialize_compact(result(), out);
        // Keeps the compiler from discarding the serialization as unused.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void read_json(benchmark::State& state, bool indented) {
    const std::string input = text(indented);
    for (auto _ : state) {
        // Each iteration builds a whole new result and destroys it at the end of the scope, so
        // both are timed.
        BacktestResult r = zentho::types::deserialize<BacktestResult>(input);
        benchmark::DoNotOptimize(r.equity_curve.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["bytes"] = static_cast<double>(input.size());
}

void BM_WriteCompact(benchmark::State& state) { write_json(state, false); }
void BM_WriteIndented(benchmark::State& state) { write_json(state, true); }
void BM_ReadCompact(benchmark::State& state) { read_json(state, false); }
void BM_ReadIndented(benchmark::State& state) { read_json(state, true); }

// Each benchmark runs for at least one second and reports in milliseconds.
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteIndented)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadCompact)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadIndented)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library does not recognise end the program with 1 before any data is
    // built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The dump is only the compact form and is written before any benchmark runs.
    if (const char* path = std::getenv("ZENTHO_JSON_BENCH_DUMP")) {
        const std::string compact = text(false);
        std::FILE* file = std::fopen(path, "wb");
        // A failed open or a short write names the path and exits with 1.
        if (file == nullptr || std::fwrite(compact.data(), 1, compact.size(), file) != compact.size()) {
            std::fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
        std::fclose(file);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
