// Monte Carlo resampling of closed trades: percentile equity curves, drawdown percentiles, ruin share.
#pragma once

#include "base/interrupt.hpp"
#include "core/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

namespace zentho::stability {

// The generator behind every draw. Callers seed it; the Python face seeds a new one from the
// operating system on every call.
using Generator = std::mt19937_64;

inline constexpr std::array<uint64_t, 5> equity_percentile_levels = {5, 25, 50, 75, 95};
inline constexpr std::array<uint64_t, 3> drawdown_percentile_levels = {5, 50, 95};

struct MonteCarloResult {
    uint64_t iterations = 0;
    // Per level, one equity value per step: the initial capital, then one per drawn trade.
    std::unordered_map<uint64_t, std::vector<double>> equity_percentiles;
    double risk_of_ruin = 0.0;
    // Per level, the maximum drawdown as a fraction of the running peak.
    std::unordered_map<uint64_t, double> max_drawdown_percentiles;
};

// Every simulated path, stored step-major so that the values of one step lie side by side for
// selection. Selection reorders a step's values in place: after it, a step holds the same values
// but no longer in path order.
struct MonteCarloPaths {
    uint64_t iterations = 0;            // n, at least 1
    size_t steps = 0;                   // m + 1
    std::unique_ptr<double[]> equity;   // path i after t draws at [t * n + i]
    std::vector<double> max_drawdowns;  // per path, in path order
    uint64_t ruined = 0;                // paths whose equity fell to 0 or below at least once

    std::span<double> step(size_t t) noexcept {
        return {equity.get() + t * static_cast<size_t>(iterations), static_cast<size_t>(iterations)};
    }
};

// Index of the p-th percentile among n ascending values: the lower rank, without interpolation,
// min(n - 1, floor(n * p / 100)). Exact for every n; n must be at least 1.
size_t percentile_index(uint64_t n, uint64_t p) noexcept;

// A uniform index in [0, bound) without modulo bias (multiply and reject); bound at least 1.
inline uint64_t draw_index(Generator& generator, uint64_t bound) {
    __extension__ typedef unsigned __int128 uint128;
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


// Order statistics of a set of values by rank, for many sets in turn: keeps its scratch buffers
// between calls.
class RankSelector {
public:
    // Writes to out[k] the value at ranks[k] of `values` sorted ascending, NaN after every number.
    // Ranks ascend and lie below values.size(); out holds one slot per rank. Reorders `values`.
    void select(std::span<double> values, std::span<const size_t> ranks, std::span<double> out);

private:
    // Ranks [rank_first, rank_last) among numbers whose bounds lo < hi are known, by counting them
    // into buckets of equal width and selecting only inside the buckets that hold the ranks.
    bool select_by_buckets(std::span<const double> numbers, double lo, double hi, const size_t* rank_first,
                           const size_t* rank_last, double* out);

    std::vector<uint32_t> counts_;
    std::vector<double> gathered_;
};

// Draws `iterations` paths of pnl.size() trades each, path by path and trade by trade. Throws Error
// (Value) for zero iterations and for a path set too large to address, OutOfMemory when the paths do
// not fit in memory, and whatever `interrupt` throws.
MonteCarloPaths simulate_paths(std::span<const double> pnl, double initial_capital, uint64_t iterations,
                               Generator& generator, Interrupt& interrupt);

// Percentiles and ruin share of a path set; reorders the steps of `paths`.
MonteCarloResult summarize_paths(MonteCarloPaths& paths, Interrupt& interrupt);

// Stateless: every run draws from the generator it is given.
class MonteCarloEngine {
public:
    // Resamples the trades' pnl with replacement; see simulate_paths for what may fail.
    MonteCarloResult run_simulation(std::span<const TradeResult> trades, double initial_capital,
                                    uint64_t iterations, Generator& generator,
                                    Interrupt& interrupt = Interrupt::none()) const;
};

}  // namespace zentho::stability
