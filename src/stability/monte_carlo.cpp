// Monte Carlo resampling of closed trades.
#include "stability/monte_carlo.hpp"

#include "base/errors.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zentho::stability {

namespace {

__extension__ typedef unsigned __int128 uint128;

// Paths generated together before they are spread over the step-major store: a block keeps the
// writes to each step's row a cache line long instead of one scattered value per page.
constexpr size_t block_paths = 16;

// Selects the ranks in [rank_first, rank_last) within [first, last) of `data`; ranks are absolute.
void select_within(double* data, size_t first, size_t last, const size_t* rank_first, const size_t* rank_last) {
    while (rank_first != rank_last && last - first > 1) {
        const size_t* middle = rank_first + (rank_last - rank_first) / 2;
        const size_t nth = *middle;
        std::nth_element(data + first, data + nth, data + last);
        // Recurse into the smaller side of the ranks, loop on the other.
        const size_t* left_end = std::lower_bound(rank_first, middle, nth);
        const size_t* right_begin = std::upper_bound(middle, rank_last, nth);
        select_within(data, first, nth, rank_first, left_end);
        first = nth + 1;
        rank_first = right_begin;
    }
}

}  // namespace

size_t percentile_index(uint64_t n, uint64_t p) noexcept {
    // floor(n * p / 100) without forming n * p, which can pass 2^64.
    const uint64_t index = n / 100 * p + n % 100 * p / 100;
    return static_cast<size_t>(std::min(n - 1, index));
}

uint64_t draw_index(Generator& generator, uint64_t bound) {
    uint128 product = static_cast<uint128>(generator()) * bound;
    uint64_t low = static_cast<uint64_t>(product);
    if (low < bound) [[unlikely]] {
        // 2^64 mod bound: the draws below it are the surplus that would favour the low indices.
        const uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<uint128>(generator()) * bound;
            low = static_cast<uint64_t>(product);
        }
    }
    return static_cast<uint64_t>(product >> 64);
}

void select_ranks(std::span<double> values, std::span<const size_t> ranks) {
    // NaN has no place in the < order: gather it at the end, where the NaN-last sort puts it, and
    // select among the numbers only. Ranks that fall among the NaN hold a NaN already.
    double* data = values.data();
    const size_t numbers =
        static_cast<size_t>(std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); }) -
                            values.begin());
    const size_t* rank_end = std::lower_bound(ranks.data(), ranks.data() + ranks.size(), numbers);
    select_within(data, 0, numbers, ranks.data(), rank_end);
}

MonteCarloPaths simulate_paths(std::span<const double> pnl, double initial_capital, uint64_t iterations,
                               Generator& generator, Interrupt& interrupt) {
    if (iterations == 0) throw Error(ErrorKind::Value, "iterations must be at least 1");
    const size_t m = pnl.size();
    const size_t steps = m + 1;
    size_t values = 0;
    constexpr size_t max_values = static_cast<size_t>(PTRDIFF_MAX) / sizeof(double);
    if (iterations > max_values || __builtin_mul_overflow(static_cast<size_t>(iterations), steps, &values) ||
        values > max_values) {
        throw Error(ErrorKind::Value, "cannot hold " + std::to_string(iterations) + " paths of " +
                                          std::to_string(steps) + " values in memory");
    }
    const size_t n = static_cast<size_t>(iterations);

    MonteCarloPaths paths;
    paths.iterations = iterations;
    paths.steps = steps;
    paths.max_drawdowns.resize(n);
    // Left uninitialised: every value is written below, and a large store is touched only as it fills.
    paths.equity.reset(new double[values]);

    std::vector<double> block(block_paths * steps);  // step-major too: path b at step t is [t * B + b]
    const double* trades = pnl.data();
    double* store = paths.equity.get();
    uint64_t ruined = 0;
    for (size_t first = 0; first < n; first += block_paths) {
        const size_t count = std::min(block_paths, n - first);
        for (size_t b = 0; b < count; ++b) {
            double* out = block.data() + b;
            double equity = initial_capital;
            double peak = initial_capital;
            double max_drawdown = 0.0;
            bool path_ruined = false;
            out[0] = equity;
            for (size_t t = 1; t < steps; ++t) {
                equity += trades[draw_index(generator, m)];
                out[t * block_paths] = equity;
                if (equity > peak) peak = equity;
                const double drawdown = peak > 0.0 ? (peak - equity) / peak : 0.0;
                if (drawdown > max_drawdown) max_drawdown = drawdown;
                if (equity <= 0.0) path_ruined = true;
            }
            paths.max_drawdowns[first + b] = max_drawdown;
            ruined += path_ruined ? 1 : 0;
            interrupt.tick(steps);
        }
        for (size_t t = 0; t < steps; ++t) {
            std::memcpy(store + t * n + first, block.data() + t * block_paths, count * sizeof(double));
        }
    }
    paths.ruined = ruined;
    return paths;
}

MonteCarloResult summarize_paths(MonteCarloPaths& paths, Interrupt& interrupt) {
    const uint64_t n = paths.iterations;
    std::array<size_t, equity_percentile_levels.size()> equity_ranks{};
    for (size_t k = 0; k < equity_ranks.size(); ++k) equity_ranks[k] = percentile_index(n, equity_percentile_levels[k]);
    std::array<size_t, drawdown_percentile_levels.size()> drawdown_ranks{};
    for (size_t k = 0; k < drawdown_ranks.size(); ++k) {
        drawdown_ranks[k] = percentile_index(n, drawdown_percentile_levels[k]);
    }

    std::array<std::vector<double>, equity_percentile_levels.size()> curves;
    for (std::vector<double>& curve : curves) curve.resize(paths.steps);
    for (size_t t = 0; t < paths.steps; ++t) {
        const std::span<double> step = paths.step(t);
        select_ranks(step, equity_ranks);
        for (size_t k = 0; k < curves.size(); ++k) curves[k][t] = step[equity_ranks[k]];
        interrupt.tick(n);
    }

    MonteCarloResult result;
    result.iterations = n;
    for (size_t k = 0; k < curves.size(); ++k) {
        result.equity_percentiles.emplace(equity_percentile_levels[k], std::move(curves[k]));
    }
    select_ranks(paths.max_drawdowns, drawdown_ranks);
    for (size_t k = 0; k < drawdown_ranks.size(); ++k) {
        result.max_drawdown_percentiles.emplace(drawdown_percentile_levels[k], paths.max_drawdowns[drawdown_ranks[k]]);
    }
    result.risk_of_ruin = static_cast<double>(paths.ruined) / static_cast<double>(n);
    return result;
}

MonteCarloResult MonteCarloEngine::run_simulation(std::span<const TradeResult> trades, double initial_capital,
                                                  uint64_t iterations, Generator& generator,
                                                  Interrupt& interrupt) const {
    std::vector<double> pnl(trades.size());
    for (size_t k = 0; k < trades.size(); ++k) pnl[k] = trades[k].pnl;
    MonteCarloPaths paths = simulate_paths(pnl, initial_capital, iterations, generator, interrupt);
    return summarize_paths(paths, interrupt);
}

}  // namespace zentho::stability
