// Monte Carlo resampling: exact paths in the deterministic cases, and agreement with a plain
// path-major, full-sort reference driven by the same seeded generator.
#include "stability/monte_carlo.hpp"

#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <set>
#include <stdexcept>
#include <vector>

using namespace zentho;
using namespace zentho::stability;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// NaN matches NaN, and anything else compares with ==, so 0.0 and -0.0 count as the same.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Plain < is not a valid sort order once NaN is present. This order puts every NaN after every
// number and treats all NaNs as equivalent.
bool nan_last(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

std::vector<TradeResult> trades_of(const std::vector<double>& pnl) {
    std::vector<TradeResult> trades(pnl.size());
    // Only pnl is set; the other TradeResult fields keep their defaults.
    for (size_t k = 0; k < pnl.size(); ++k) trades[k].pnl = pnl[k];
    return trades;
}

// The algorithm as plainly as it can be written: whole paths, then a full sort per level and step.
MonteCarloResult reference_run(const std::vector<double>& pnl, double capital, uint64_t n, uint64_t seed) {
    // The reference draws one index per step, path after path, from a generator seeded alike. The
    // engine's results can only match bit for bit if it consumes the generator in that same order.
    Generator generator(seed);
    const size_t m = pnl.size();
    std::vector<std::vector<double>> paths;
    std::vector<double> drawdowns;
    uint64_t ruined = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // Each path begins with the capital, so it holds m + 1 values.
        std::vector<double> path{capital};
        double equity = capital, peak = capital, md = 0.0;
        bool is_ruined = false;
        for (size_t t = 0; t < m; ++t) {
            equity += pnl[draw_index(generator, m)];
            path.push_back(equity);
            if (equity > peak) peak = equity;
            // The drawdown is measured against the peak. A peak that is not positive gives 0
            // instead of dividing by zero or by a negative number.
            const double dd = peak > 0.0 ? (peak - equity) / peak : 0.0;
            if (dd > md) md = dd;
            // A path counts as ruined once, at the first step where equity is at or below zero;
            // the starting capital alone never counts.
            if (equity <= 0.0 && !is_ruined) {
                is_ruined = true;
                ++ruined;
            }
        }
        paths.push_back(path);
        drawdowns.push_back(md);
    }
    MonteCarloResult result;
    result.iterations = n;
    for (uint64_t p : equity_percentile_levels) {
        std::vector<double> curve;
        for (size_t t = 0; t <= m; ++t) {
            std::vector<double> column;
            for (const auto& path : paths) column.push_back(path[t]);
            // Each step's column is fully sorted with NaN last.
            std::sort(column.begin(), column.end(), nan_last);
            // The rank is n·p/100 rounded down and clamped to n − 1: with n = 10, level 95 gives 9
            // and level 75 gives 7.
            curve.push_back(column[std::min<uint64_t>(n - 1, n * p / 100)]);
        }
        result.equity_percentiles[p] = curve;
    }
    // The drawdowns are sorted once, since every drawdown level reads from the same list.
    std::sort(drawdowns.begin(), drawdowns.end(), nan_last);
    for (uint64_t p : drawdown_percentile_levels) {
        result.max_drawdown_percentiles[p] = drawdowns[std::min<uint64_t>(n - 1, n * p / 100)];
    }
    result.risk_of_ruin = static_cast<double>(ruined) / static_cast<double>(n);
    return result;
}

MonteCarloResult run(const std::vector<double>& pnl, double capital, uint64_t n, uint64_t seed = 7) {
    Generator generator(seed);
    return MonteCarloEngine{}.run_simulation(trades_of(pnl), capital, n, generator);
}

// Checking the map sizes against the level lists makes an extra or missing level fail.
void expect_same_result(const MonteCarloResult& got, const MonteCarloResult& want) {
    EXPECT_EQ(got.iterations, want.iterations);
    EXPECT_TRUE(same(got.risk_of_ruin, want.risk_of_ruin)) << got.risk_of_ruin << " vs " << want.risk_of_ruin;
    ASSERT_EQ(got.equity_percentiles.size(), equity_percentile_levels.size());
    for (uint64_t p : equity_percentile_levels) {
        const std::vector<double>& g = got.equity_percentiles.at(p);
        const std::vector<double>& w = want.equity_percentiles.at(p);
        ASSERT_EQ(g.size(), w.size()) << "level " << p;
        for (size_t t = 0; t < g.size(); ++t) EXPECT_TRUE(same(g[t], w[t])) << "level " << p << " step " << t;
    }
    ASSERT_EQ(got.max_drawdown_percentiles.size(), drawdown_percentile_levels.size());
    for (uint64_t p : drawdown_percentile_levels) {
        EXPECT_TRUE(same(got.max_drawdown_percentiles.at(p), want.max_drawdown_percentiles.at(p))) << "level " << p;
    }
}

}  // namespace

TEST(MonteCarlo, PercentileIndexIsTheLowerRank) {
    struct Case {
        uint64_t n;
        std::vector<size_t> equity;  // levels 5, 25, 50, 75, 95
    };
    const Case cases[] = {
        {1000, {50, 250, 500, 750, 950}},
        {10, {0, 2, 5, 7, 9}},
        {1, {0, 0, 0, 0, 0}},
        {20, {1, 5, 10, 15, 19}},
        {std::numeric_limits<uint64_t>::max(),
         {922337203685477580u, 4611686018427387903u, 9223372036854775807u, 13835058055282163711u,
          17524406870024074034u}},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < equity_percentile_levels.size(); ++k) {
            EXPECT_EQ(percentile_index(c.n, equity_percentile_levels[k]), c.equity[k]) << c.n;
        }
    }
    // Level 100 would give rank 100, which is clamped to 99.
    EXPECT_EQ(percentile_index(100, 100), 99u);  // clamped to the last value
}

TEST(MonteCarlo, SelectedRanksMatchAFullSort) {
    // Sets that take each way through the selector: few distinct values with signed zeros,
    // infinities and NaN of either sign; a spread of values; a spread with an outlier that squeezes
    // the rest into one bucket; ranges too wide or too narrow to divide into buckets.
    Generator generator(11);
    std::normal_distribution<double> normal(100.0, 30.0);
    // The pool holds duplicates, both signed zeros, both infinities and NaN of each sign.
    const double pool[] = {1.0, -1.0, 0.0, -0.0, 2.5, inf_value, -inf_value, nan_value, -nan_value, 1.0, 3.0, -7.25};
    using Source = double (*)(Generator&, std::normal_distribution<double>&, const double*);
    // The lambdas capture nothing, so each converts to a plain function pointer.
    const std::pair<const char*, Source> sources[] = {
        {"pool", [](Generator& g, std::normal_distribution<double>&, const double* p) { return p[draw_index(g, 12)]; }},
        {"spread", [](Generator& g, std::normal_distribution<double>& d, const double*) { return d(g); }},
        {"spread and NaN",
         [](Generator& g, std::normal_distribution<double>& d, const double* p) {
             // About one value in 50 is NaN.
             return draw_index(g, 50) == 0 ? p[7] : d(g);
         }},
        {"outlier",
         [](Generator& g, std::normal_distribution<double>& d, const double*) {
             return draw_index(g, 1000) == 0 ? 1e12 : d(g);
         }},
        {"too wide",
         [](Generator& g, std::normal_distribution<double>& d, const double*) {
             // Values near -1e308 and +1e308 make the range's width overflow to infinity.
             return draw_index(g, 2) == 0 ? -1e308 : d(g) * 1e305;
         }},
        {"too narrow",
         [](Generator& g, std::normal_distribution<double>&, const double*) {
             // Only 0, denorm_min and twice denorm_min occur, a range far narrower than any bucket
             // division.
             return std::numeric_limits<double>::denorm_min() * static_cast<double>(draw_index(g, 3));
         }},
        {"equal", [](Generator&, std::normal_distribution<double>&, const double*) { return 4.5; }},
    };
    // One selector serves every call, so nothing it keeps between calls may change a later result.
    RankSelector selector;
    for (const auto& [name, source] : sources) {
        for (size_t size : {1u, 2u, 3u, 10u, 17u, 100u, 511u, 512u, 1001u, 4099u, 20000u}) {
            for (int round = 0; round < 4; ++round) {
                std::vector<double> values(size);
                for (double& v : values) v = source(generator, normal, pool);
                std::vector<double> sorted = values;
                std::sort(sorted.begin(), sorted.end(), nan_last);
                std::set<size_t> rank_set;
                // The set removes duplicates and orders the ranks ascending before they are handed
                // to select.
                for (uint64_t p : equity_percentile_levels) rank_set.insert(percentile_index(size, p));
                rank_set.insert(draw_index(generator, size));
                rank_set.insert(draw_index(generator, size));
                const std::vector<size_t> ranks(rank_set.begin(), rank_set.end());
                std::vector<double> out(ranks.size());
                selector.select(values, ranks, out);
                for (size_t k = 0; k < ranks.size(); ++k) {
                    // Each selected value must equal the value at that rank in a full sort.
                    EXPECT_TRUE(same(out[k], sorted[ranks[k]])) << name << " size " << size << " rank " << ranks[k];
                }
                // select may reorder values in place, but the values themselves must survive, so
                // sorting the result must give the same list.
                std::sort(values.begin(), values.end(), nan_last);  // still the same values
                for (size_t k = 0; k < size; ++k) EXPECT_TRUE(same(values[k], sorted[k])) << name;
            }
        }
    }
}

TEST(MonteCarlo, DrawIndexStaysInRangeAndSpreadsEvenly) {
    Generator generator(3);
    // With n = 1, the only possible index is 0.
    EXPECT_EQ(draw_index(generator, 1), 0u);
    std::vector<int> counts(7);
    const int draws = 70'000;
    for (int k = 0; k < draws; ++k) ++counts.at(draw_index(generator, 7));
    // Each of the 7 counts expects 10000. The allowed 400 is more than four standard deviations,
    // about 93 here.
    for (int c : counts) EXPECT_NEAR(c, draws / 7, 400);
    const uint64_t huge = (uint64_t{1} << 63) + 1;  // rejection is likeliest here
    // Every draw must stay below n even at this size.
    for (int k = 0; k < 1000; ++k) EXPECT_LT(draw_index(generator, huge), huge);
}

TEST(MonteCarlo, DeterministicPaths) {
    struct Case {
        const char* name;
        std::vector<double> pnl;
        double capital;
        uint64_t iterations;
        std::vector<double> path;  // every path, so every percentile curve
        double drawdown;           // every path's, so every drawdown percentile
        double ruin;
    };
    // With at most one distinct trade, every draw picks the same one, so every path, and therefore
    // every percentile, is identical. Ruined twice: from the peak of 100 down to -100, the
    // drawdown is (100 + 100)/100 = 2. NaN trade: the drawdown is NaN, and NaN > 0 is false, so it
    // stays 0. Infinite capital: (inf − inf)/inf is NaN, which again leaves 0.
    const Case cases[] = {
        {"no trades", {}, 100.0, 25, {100.0}, 0.0, 0.0},
        {"no trades, no capital", {}, 0.0, 3, {0.0}, 0.0, 0.0},  // ruin only counts after a draw
        {"no trades, in debt", {}, -5.0, 3, {-5.0}, 0.0, 0.0},
        {"one loss", {-60.0}, 100.0, 40, {100.0, 40.0}, 0.6, 0.0},
        {"ruin", {-100.0}, 100.0, 40, {100.0, 0.0}, 1.0, 1.0},
        {"ruined twice counts once", {-100.0, -100.0}, 100.0, 30, {100.0, 0.0, -100.0}, 2.0, 1.0},
        {"one iteration", {-60.0}, 100.0, 1, {100.0, 40.0}, 0.6, 0.0},
        {"in debt, back above zero", {100.0}, -50.0, 5, {-50.0, 50.0}, 0.0, 0.0},
        {"in debt, still below", {30.0}, -50.0, 5, {-50.0, -20.0}, 0.0, 1.0},
        {"NaN trade", {nan_value}, 100.0, 10, {100.0, nan_value}, 0.0, 0.0},
        {"infinite capital", {-1.0}, inf_value, 4, {inf_value, inf_value}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonteCarloResult want;
        want.iterations = c.iterations;
        // A single expected path fills every percentile curve.
        for (uint64_t p : equity_percentile_levels) want.equity_percentiles[p] = c.path;
        for (uint64_t p : drawdown_percentile_levels) want.max_drawdown_percentiles[p] = c.drawdown;
        want.risk_of_ruin = c.ruin;
        expect_same_result(run(c.pnl, c.capital, c.iterations), want);
    }
}

TEST(MonteCarlo, AgreesWithThePlainReference) {
    struct Case {
        std::vector<double> pnl;
        double capital;
        uint64_t iterations;
    };
    const Case cases[] = {
        {{10.0, -5.0, 3.0, -20.0, 7.5}, 100.0, 1},
        {{10.0, -5.0, 3.0, -20.0, 7.5}, 100.0, 15},  // fewer paths than a block
        {{10.0, -5.0, 3.0, -20.0, 7.5}, 100.0, 16},
        {{10.0, -5.0, 3.0, -20.0, 7.5}, 100.0, 37},  // a partial last block
        {{25.0, -40.0, 5.0}, 50.0, 1000},
        {{-150.0, 150.0}, 100.0, 500},               // paths ruined, recovered and ruined again
        {{1.0, -1.0}, 0.0, 200},                     // a peak that is never positive
        {{5.0, nan_value, -3.0, 2.0}, 100.0, 101},         // NaN steps sort last
        {{inf_value, -inf_value, 1.0}, 10.0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iterations);
        // Two seeds per case make sure agreement does not hinge on one sequence of draws.
        for (uint64_t seed : {1u, 2u}) expect_same_result(run(c.pnl, c.capital, c.iterations, seed),
                                                          reference_run(c.pnl, c.capital, c.iterations, seed));
    }
    // Long paths, with more trades than a block holds steps.
    std::vector<double> pnl;
    // Steps cycle from -9.5 to 8.5 in threes, averaging -0.5 per trade.
    for (int k = 0; k < 300; ++k) pnl.push_back((k % 7) * 3.0 - 9.5);
    expect_same_result(run(pnl, 1000.0, 333, 5), reference_run(pnl, 1000.0, 333, 5));
}

TEST(MonteCarlo, RefusesWhatItCannotRun) {
    struct Case {
        size_t trades;
        uint64_t iterations;
        const char* message;
    };
    const Case cases[] = {
        {3, 0, "iterations must be at least 1"},
        {0, std::numeric_limits<uint64_t>::max(), "cannot hold 18446744073709551615 paths of 1 values in memory"},
        {999, uint64_t{1} << 60, "cannot hold 1152921504606846976 paths of 1000 values in memory"},
    };
    for (const Case& c : cases) {
        Generator generator(1);
        try {
            MonteCarloEngine{}.run_simulation(trades_of(std::vector<double>(c.trades, 1.0)), 100.0, c.iterations,
                                              generator);
            ADD_FAILURE() << "no error for " << c.iterations;
        } catch (const Error& e) {
            // Each refusal is reported as an Error of kind Value.
            EXPECT_EQ(e.kind(), ErrorKind::Value);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(MonteCarlo, InterruptStopsALongRun) {
    // A distinct exception type lets EXPECT_THROW show that the callback's own exception leaves
    // run_simulation unchanged.
    struct Stop : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    int polls = 0;
    // The context pointer carries the poll counter, and the third poll throws.
    auto check = [](void* context) {
        if (++*static_cast<int*>(context) == 3) throw Stop("stop");
    };
    Interrupt interrupt(check, &polls, 1000);
    Generator generator(1);
    const std::vector<TradeResult> trades = trades_of(std::vector<double>(100, 1.0));
    // A million paths of 100 steps would take far more than three polls, so this only passes if
    // the throw stops the run early.
    EXPECT_THROW(MonteCarloEngine{}.run_simulation(trades, 100.0, 1'000'000, generator, interrupt), Stop);
    // Exactly three polls means none happen after the throw.
    EXPECT_EQ(polls, 3);
}
