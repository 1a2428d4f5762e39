// CSV loader throughput: `csv_bench FILE [REPEATS]` times loads of one file; without a file it runs a
// Google Benchmark over a generated in-memory price file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "graph_backtester/csv_loader.hpp"

namespace {

using zentho::graph_backtester::BarTable;
using zentho::graph_backtester::CsvError;
using zentho::graph_backtester::CsvLoader;

// A price file of `rows` bars with `features` feature columns, the same for every seed.
std::string make_file(std::size_t rows, std::size_t features, unsigned seed) {
    // The generator and distribution are created fresh on each call, so two calls with the same
    // seed draw the same sequence and build the same text on one standard library.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::string text = "timestamp,open,high,low,close,volume";
    for (std::size_t f = 0; f < features; ++f) text += ",f" + std::to_string(f);
    text += '\n';
    double price = 100.0;
    // snprintf never writes past these 64 bytes; a longer formatted row prefix would be cut short
    // rather than overflow.
    char cell[64];
    for (std::size_t r = 0; r < rows; ++r) {
        // Random walk of the price with normal steps of standard deviation 0.1, starting from 100.
        price += noise(random) * 0.1;
        // Timestamps are 60 seconds apart from 1,600,000,000. High and low sit 0.5 above and below
        // the price, and close sits 0.1 above it. Volume is 1000 + 100·|noise|, so a draw of -1.3
        // gives 1130.
        std::snprintf(cell, sizeof cell, "%zu,%.2f,%.2f,%.2f,%.2f,%.0f", 1'600'000'000 + r * 60, price, price + 0.5,
                      price - 0.5, price + 0.1, 1000 + 100 * std::abs(noise(random)));
        text += cell;
        for (std::size_t f = 0; f < features; ++f) {
            std::snprintf(cell, sizeof cell, ",%.4f", noise(random));
            text += cell;
        }
        text += '\n';
    }
    return text;
}

void BM_LoadBytes(benchmark::State& state) {
    // The text is built once, outside the timed loop: 10 feature columns, seed 7, and
    // state.range(0) rows (100,000 as registered).
    const std::string text = make_file(static_cast<std::size_t>(state.range(0)), 10, 7);
    // One loader is built and reused by every iteration, so only load_bytes is timed.
    CsvLoader loader("memory.csv");
    for (auto _ : state) {
        BarTable table = loader.load_bytes(text);
        benchmark::DoNotOptimize(table);
    }
    // Bytes processed is iterations × text length, so the reported rate is CSV bytes parsed per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadBytes)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Loads `path` `repeats` times and prints the best time as one line of key=value pairs.
int time_file(const char* path, int repeats) {
    // The file size is read before any load; the non-noexcept file_size throws if the path cannot
    // be examined.
    const auto bytes = std::filesystem::file_size(path);
    double best = 0.0;
    std::size_t rows = 0;
    for (int i = 0; i < repeats; ++i) {
        // A new loader for each repeat, so every timed load starts from the path alone.
        CsvLoader loader(path);
        const auto start = std::chrono::steady_clock::now();
        try {
            // The row count printed is the one from the last repeat.
            rows = loader.load().size();
        } catch (const CsvError& error) {
            std::fprintf(stderr, "csv_bench: %s\n", error.display().c_str());
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The first repeat seeds the best time; later repeats replace it only when faster.
        if (i == 0 || seconds < best) best = seconds;
    }
    // Throughput uses decimal megabytes: 50,000,000 bytes in a best time of 0.25 s prints
    // mb_per_s=200.0.
    std::printf("rows=%zu bytes=%ju seconds=%.4f mb_per_s=%.1f\n", rows, static_cast<uintmax_t>(bytes), best,
                static_cast<double>(bytes) / 1e6 / best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A first argument that does not start with '-' selects file mode, so flags such as
    // --benchmark_filter still reach Google Benchmark. The repeat count from atoi is clamped to at
    // least 1: "abc" gives 0, which becomes 1.
    if (argc >= 2 && argv[1][0] != '-') return time_file(argv[1], argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1);
    // Initialize consumes the benchmark flags from argc/argv before the registered benchmarks run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
