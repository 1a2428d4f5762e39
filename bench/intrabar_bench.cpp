// Grouping of intrabar bars into main-bar windows, against the every-bar-against-every-window way.
#include "core/intrabar_runner.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Minute bars per hourly main bar: 60 × 60 s = 3600 s, exactly one window.
constexpr size_t kPerMain = 60;

// A 128-bit integer, so window ends such as 2·start − previous cannot overflow int64 arithmetic.
__extension__ typedef __int128 Wide;

struct Data {
    std::vector<zentho::Bar> main;
    std::vector<zentho::Bar> intrabar;  // sorted by time
    // The same intrabar bars in random order, to measure grouping on unsorted input.
    std::vector<zentho::Bar> shuffled;  // the same bars in random order
};

// Hourly main bars with 60 minute bars each (timestamps in seconds).
const Data& data_of(size_t main_count) {
    static std::vector<std::pair<size_t, Data>> cache;
    for (const auto& [n, d] : cache) {
        if (n == main_count) return d;
    }
    Data d;
    d.main.reserve(main_count);
    d.intrabar.reserve(main_count * kPerMain);
    for (size_t i = 0; i < main_count; ++i) {
        // Main bars start one hour apart from 1,600,000,000 seconds.
        const int64_t t = 1'600'000'000 + static_cast<int64_t>(i) * 3600;
        d.main.push_back({t, 100.0, 101.0, 99.0, 100.0, 0.0});
        for (size_t k = 0; k < kPerMain; ++k) {
            // Minute bars from t to t+3540, all inside the half-open window [t, t+3600).
            d.intrabar.push_back({t + static_cast<int64_t>(k) * 60, 100.0, 100.5, 99.5, 100.0, 0.0});
        }
    }
    d.shuffled = d.intrabar;
    // Fixed shuffle seed, so the unsorted order is the same on every run.
    std::shuffle(d.shuffled.begin(), d.shuffled.end(), std::mt19937_64(5));
    cache.emplace_back(main_count, std::move(d));
    return cache.back().second;
}

// Every intrabar bar tested against every window.
std::vector<std::vector<zentho::Bar>> naive_groups(const std::vector<zentho::Bar>& main,
                                                   const std::vector<zentho::Bar>& intrabar) {
    // One group per main bar, including windows that catch no bars.
    std::vector<std::vector<zentho::Bar>> groups(main.size());
    const size_t n = main.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t start = main[i].timestamp;
        // A window ends at the next main bar. A lone main bar gets one hour. The last of several
        // repeats the width before it: starts 0 and 3600 give a last window of [3600, 7200).
        const Wide end = i + 1 < n ? Wide{main[i + 1].timestamp}
                         : n == 1  ? Wide{start} + 3600
                                   : 2 * Wide{start} - main[i - 1].timestamp;
        for (const zentho::Bar& b : intrabar) {
            // The window is half-open, so a bar on a boundary joins the later window.
            if (start <= b.timestamp && Wide{b.timestamp} < end) groups[i].push_back(b);
        }
    }
    return groups;
}

void report(benchmark::State& state, size_t intrabar_count) {
    // Time per intrabar bar, from bars × iterations over the elapsed time, inverted.
    state.counters["ns_per_intrabar_bar"] = benchmark::Counter(
        static_cast<double>(intrabar_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GroupSorted(benchmark::State& state) {
    const Data& d = data_of(static_cast<size_t>(state.range(0)));
    // The group count is kept, so the call is not discarded.
    for (auto _ : state) benchmark::DoNotOptimize(zentho::group_intrabar_bars(d.main, d.intrabar).size());
    report(state, d.intrabar.size());
}

void BM_GroupShuffled(benchmark::State& state) {
    const Data& d = data_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zentho::group_intrabar_bars(d.main, d.shuffled).size());
    report(state, d.intrabar.size());
}

void BM_GroupNaive(benchmark::State& state) {
    const Data& d = data_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(naive_groups(d.main, d.intrabar).data());
    report(state, d.intrabar.size());
}

}  // namespace

BENCHMARK(BM_GroupSorted)->Arg(2'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupShuffled)->Arg(2'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The naive way is registered only at 2,000 main bars; that is already 2,000 × 120,000 = 240
// million window tests per pass.
BENCHMARK(BM_GroupNaive)->Arg(2'000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
