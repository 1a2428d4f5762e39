// Monte Carlo resampling of closed trades.
#include "stability/monte_carlo.hpp"

#include "base/errors.hpp"
#include "base/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zentho::stability {

namespace {

// Paths generated together before they are spread over the step-major store: a block keeps the
// writes to each step's row a cache line long instead of one scattered value per page.
constexpr size_t block_paths = 16;
// Paths longer than this run one at a time (a block of them would hold 16 MB or more).
constexpr size_t max_block_steps = size_t{1} << 17;

// Below this many numbers nested nth_element is as quick as counting them into buckets.
constexpr size_t bucket_threshold = 512;
// Enough buckets that a rank's bucket holds a handful of values, few enough to stay in cache.
constexpr size_t max_buckets = size_t{1} << 14;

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

// Draws and runs the paths B at a time and spreads each block over the step-major store. Returns
// the number of ruined paths.
template <size_t B>
uint64_t simulate_blocks(std::span<const double> pnl, double initial_capital, MonteCarloPaths& paths,
                         Generator& generator, Interrupt& interrupt) {
    const size_t m = pnl.size();
    const size_t steps = paths.steps;
    const size_t n = static_cast<size_t>(paths.iterations);
    const double* trades = pnl.data();
    double* store = paths.equity.get();
    // Step-major like the store: path b at step t is [t * B + b].
    std::vector<double> block(B * steps);
    double* rows = block.data();
    uint64_t ruined = 0;
    for (size_t first = 0; first < n; first += B) {
        const size_t count = std::min(B, n - first);
        if (count < B) {  // the last block: its idle lanes run on zeros and are never copied out
            for (size_t t = 1; t < steps; ++t) std::fill_n(rows + t * B + count, B - count, 0.0);
        }
        // The draws come first, path by path and trade by trade; the paths then run side by side,
        // B independent chains of additions instead of one.
        for (size_t b = 0; b < count; ++b) {
            for (size_t t = 1; t < steps; ++t) rows[t * B + b] = trades[draw_index(generator, m)];
            interrupt.tick(steps);
        }
        std::array<double, B> equity, peak, max_drawdown, fell;
        equity.fill(initial_capital);
        peak.fill(initial_capital);
        max_drawdown.fill(0.0);
        fell.fill(0.0);
        for (size_t b = 0; b < B; ++b) rows[b] = initial_capital;
        for (size_t t = 1; t < steps; ++t) {
            double* row = rows + t * B;
            for (size_t b = 0; b < B; ++b) {
                const double e = equity[b] + row[b];
                equity[b] = e;
                row[b] = e;
                const double p = e > peak[b] ? e : peak[b];
                peak[b] = p;
                const double drawdown = p > 0.0 ? (p - e) / p : 0.0;
                max_drawdown[b] = drawdown > max_drawdown[b] ? drawdown : max_drawdown[b];
                fell[b] = e <= 0.0 ? 1.0 : fell[b];
            }
        }
        for (size_t b = 0; b < count; ++b) {
            paths.max_drawdowns[first + b] = max_drawdown[b];
            ruined += fell[b] != 0.0 ? 1 : 0;
        }
        if (count == B) {  // a copy of constant size compiles to a few moves
            for (size_t t = 0; t < steps; ++t) std::memcpy(store + t * n + first, rows + t * B, B * sizeof(double));
        } else {
            for (size_t t = 0; t < steps; ++t) std::memcpy(store + t * n + first, rows + t * B, count * sizeof(double));
        }
    }
    return ruined;
}

}  // namespace

size_t percentile_index(uint64_t n, uint64_t p) noexcept {
    // floor(n * p / 100) without forming n * p, which can pass 2^64.
    const uint64_t index = n / 100 * p + n % 100 * p / 100;
    return static_cast<size_t>(std::min(n - 1, index));
}

void RankSelector::select(std::span<double> values, std::span<const size_t> ranks, std::span<double> out) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    bool has_nan = false;
    for (double v : values) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        has_nan |= v != v;
    }
    // NaN has no place in the < order: gather it at the end, where the NaN-last sort puts it, and
    // select among the numbers only.
    size_t numbers = values.size();
    if (has_nan) [[unlikely]] {
        numbers = static_cast<size_t>(
            std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); }) - values.begin());
    }
    const size_t* rank_first = ranks.data();
    const size_t* rank_end = std::lower_bound(rank_first, rank_first + ranks.size(), numbers);
    const size_t active = static_cast<size_t>(rank_end - rank_first);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(active), out.end(), std::numeric_limits<double>::quiet_NaN());
    if (active == 0) return;
    if (!(lo < hi)) {  // every number is the same
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(active), lo);
        return;
    }
    if (numbers >= bucket_threshold && select_by_buckets(values.first(numbers), lo, hi, rank_first, rank_end, out.data())) {
        return;
    }
    select_within(values.data(), 0, numbers, rank_first, rank_end);
    for (size_t k = 0; k < active; ++k) out[k] = values[rank_first[k]];
}

bool RankSelector::select_by_buckets(std::span<const double> numbers, double lo, double hi, const size_t* rank_first,
                                     const size_t* rank_last, double* out) {
    const double width = hi - lo;
    const size_t buckets = std::min(max_buckets, numbers.size() / 4);
    const double scale = static_cast<double>(buckets) / width;
    if (!std::isfinite(width) || !std::isfinite(scale) || numbers.size() > UINT32_MAX) return false;
    const size_t last_bucket = buckets - 1;
    // (v - lo) * scale never decreases as v grows, so the buckets are ordered as their values.
    const auto bucket_of = [lo, scale, last_bucket](double v) {
        return std::min(last_bucket, static_cast<size_t>((v - lo) * scale));
    };
    counts_.assign(buckets, 0);
    uint32_t* counts = counts_.data();
    for (double v : numbers) ++counts[bucket_of(v)];

    // The bucket of each rank and the count of numbers before it; ranks in one bucket share a slot.
    struct Slot {
        size_t bucket;
        size_t before;  // numbers in the buckets below
        size_t start;   // where its numbers go in gathered_
        size_t next;
        const size_t* rank_first;
        const size_t* rank_last;
    };
    std::vector<Slot> slots;
    size_t bucket = 0;
    size_t before = 0;
    size_t gathered = 0;
    for (const size_t* rank = rank_first; rank != rank_last; ++rank) {
        while (before + counts[bucket] <= *rank) before += counts[bucket++];
        if (slots.empty() || slots.back().bucket != bucket) {
            slots.push_back({bucket, before, gathered, gathered, rank, rank});
            gathered += counts[bucket];
        }
        slots.back().rank_last = rank + 1;
    }

    // Copy out only the numbers of those buckets; counts now marks each of them with its slot + 1.
    std::fill(counts, counts + buckets, 0u);
    for (size_t s = 0; s < slots.size(); ++s) counts[slots[s].bucket] = static_cast<uint32_t>(s + 1);
    gathered_.resize(gathered);
    double* target = gathered_.data();
    for (double v : numbers) {
        const uint32_t mark = counts[bucket_of(v)];
        if (mark != 0) [[unlikely]] target[slots[mark - 1].next++] = v;
    }

    std::vector<size_t> local;
    for (const Slot& slot : slots) {
        local.assign(slot.rank_first, slot.rank_last);
        for (size_t& rank : local) rank -= slot.before;
        double* data = target + slot.start;
        select_within(data, 0, slot.next - slot.start, local.data(), local.data() + local.size());
        double* slot_out = out + (slot.rank_first - rank_first);
        for (size_t k = 0; k < local.size(); ++k) slot_out[k] = data[local[k]];
    }
    return true;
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
    build_within(memory_need("the Monte Carlo paths", values + n, "values", sizeof(double)), [&] {
        paths.max_drawdowns.resize(n);
        // Left uninitialised: every value is written below, and a large store is touched only as it fills.
        paths.equity.reset(new double[values]);
    });

    // Very long paths go one at a time, so that a block never holds much more than the store.
    if (steps <= max_block_steps) {
        paths.ruined = simulate_blocks<block_paths>(pnl, initial_capital, paths, generator, interrupt);
    } else {
        paths.ruined = simulate_blocks<1>(pnl, initial_capital, paths, generator, interrupt);
    }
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

    RankSelector selector;
    std::array<std::vector<double>, equity_percentile_levels.size()> curves;
    for (std::vector<double>& curve : curves) curve.resize(paths.steps);
    std::array<double, equity_percentile_levels.size()> selected{};
    for (size_t t = 0; t < paths.steps; ++t) {
        selector.select(paths.step(t), equity_ranks, selected);
        for (size_t k = 0; k < curves.size(); ++k) curves[k][t] = selected[k];
        interrupt.tick(n);
    }

    MonteCarloResult result;
    result.iterations = n;
    for (size_t k = 0; k < curves.size(); ++k) {
        result.equity_percentiles.emplace(equity_percentile_levels[k], std::move(curves[k]));
    }
    std::array<double, drawdown_percentile_levels.size()> drawdowns{};
    selector.select(paths.max_drawdowns, drawdown_ranks, drawdowns);
    for (size_t k = 0; k < drawdown_ranks.size(); ++k) {
        result.max_drawdown_percentiles.emplace(drawdown_percentile_levels[k], drawdowns[k]);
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
