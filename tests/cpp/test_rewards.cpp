// Reward formulas of both environments and the running statistics of step returns.
#include "rl/rewards.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace zentho::rl;

namespace {

ReturnStats stats_of(const std::vector<double>& returns) {
    ReturnStats stats;
    for (const double r : returns) stats.add(r);
    return stats;
}

double two_pass_mean(const std::vector<double>& h) {
    double sum = 0.0;
    for (const double r : h) sum += r;
    return sum / static_cast<double>(h.size());
}

double two_pass_sd(const std::vector<double>& h) {
    const double mean = two_pass_mean(h);
    double squares = 0.0;
    for (const double r : h) squares += (r - mean) * (r - mean);
    return std::sqrt(squares / static_cast<double>(h.size() - 1));
}

}  // namespace

// Checks at 2, 1000 and 200000 values whether the running sums match a direct recomputation over
// the whole history. The mean tolerance is relative, plus a 1e-18 absolute floor so that a mean
// near zero is not held to zero tolerance.
TEST(ReturnStats, RunningSumsAgreeWithTwoPassStatistics) {
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0.0002, 0.01);
    std::vector<double> history;
    ReturnStats stats;
    for (int i = 0; i < 200000; ++i) {
        history.push_back(noise(random));
        stats.add(history.back());
        // i == 1 is the first index with two values, the fewest a sample deviation with an n − 1
        // denominator can use.
        if (i == 1 || i == 999 || i == 199999) {
            EXPECT_EQ(stats.count(), history.size());
            EXPECT_NEAR(stats.mean(), two_pass_mean(history), 1e-12 * std::fabs(two_pass_mean(history)) + 1e-18);
            EXPECT_NEAR(stats.sample_sd(), two_pass_sd(history), 1e-11 * two_pass_sd(history));
        }
    }
    // After clear the count is back to zero, and the mean of empty statistics reads 0.0 rather
    // than 0/0.
    stats.clear();
    EXPECT_EQ(stats.count(), 0u);
    EXPECT_EQ(stats.mean(), 0.0);
}

// Each row holds the reward type, the earlier returns, the current return r, the risk-free rate
// and the expected single- and multi-asset rewards. A return of 0.01 maps to 1.0 and 0.025 to 2.5.
// With fewer than two earlier returns, Sharpe gives 0.
TEST(Rewards, SingleAndMultiAssetTables) {
    // A zero deviation is raised to this floor. So with history {0.01, 0.01} Sharpe is 0.01 / eps,
    // and the risk-adjusted reward loses only 10 × eps.
    const double eps = std::numeric_limits<double>::epsilon();
    // This is the sample deviation of {0.01, 0.03}: the mean is 0.02, the squared gaps 0.0001 +
    // 0.0001 = 0.0002, and n − 1 = 1.
    const double sd = std::sqrt(0.0002);
    struct Case {
        RewardType type;
        std::vector<double> history;
        double r, risk_free_rate, single, multi;
    };
    // In the Sharpe row with risk-free rate 0.0252, the single-asset mean is lowered by 0.0001
    // (0.0252 / 252) and the multi-asset one is not. In the risk-adjusted rows, only the
    // single-asset reward subtracts 10 × the deviation.
    const Case cases[] = {
        {RewardType::PortfolioReturn, {}, 0.01, 0.0, 1.0, 1.0},
        {RewardType::PortfolioReturn, {0.01, 0.03}, -0.02, 0.5, -2.0, -2.0},
        {RewardType::CalmarRatio, {0.01, 0.03}, 0.025, 0.0, 2.5, 2.5},
        {RewardType::LogReturn, {}, 0.5, 0.0, std::log(1.5), std::log(1.5)},
        {RewardType::SharpeRatio, {}, 0.5, 0.0, 0.0, 0.0},
        {RewardType::SharpeRatio, {0.01}, 0.01, 0.0, 0.0, 0.0},
        {RewardType::SharpeRatio, {0.01, 0.01}, 7.0, 0.0, 0.01 / eps, 0.01 / eps},  // r itself unused
        {RewardType::SharpeRatio, {0.01, 0.03}, 0.03, 0.0252, (0.02 - 0.0001) / sd, 0.02 / sd},
        {RewardType::RiskAdjustedReturn, {0.01}, 0.03, 0.0, 3.0, 3.0},
        {RewardType::RiskAdjustedReturn, {0.01, 0.03}, 0.03, 0.0, 3.0 - 10.0 * sd, 3.0},
        {RewardType::RiskAdjustedReturn, {0.01, 0.01}, 0.01, 0.0, 1.0 - 10.0 * eps, 1.0},
    };
    for (const Case& c : cases) {
        // The statistics are built from the earlier returns only, so r does not enter the mean or
        // deviation the reward reads.
        const ReturnStats history = stats_of(c.history);
        const double single = single_asset_reward(c.type, c.r, history, c.risk_free_rate);
        const double multi = multi_asset_reward(c.type, c.r, history);
        // The tolerance is relative to the expected value, so rows expecting 0.0 must match
        // exactly.
        EXPECT_NEAR(single, c.single, 1e-12 * std::fabs(c.single)) << static_cast<int>(c.type) << " " << c.r;
        EXPECT_NEAR(multi, c.multi, 1e-12 * std::fabs(c.multi)) << static_cast<int>(c.type) << " " << c.r;
    }
}

// The log reward of r = −1 is log(0) = −inf, and below −1 the logarithm of a negative number gives
// NaN.
TEST(Rewards, LogOfTotalLossAndBeyondAndNaNDeviation) {
    const ReturnStats none;
    EXPECT_EQ(single_asset_reward(RewardType::LogReturn, -1.0, none, 0.0), -INFINITY);
    EXPECT_TRUE(std::isnan(single_asset_reward(RewardType::LogReturn, -1.5, none, 0.0)));
    EXPECT_EQ(multi_asset_reward(RewardType::LogReturn, -1.0, none), -INFINITY);

    // A NaN return poisons the statistics; the deviation then counts as the floor, not NaN.
    const ReturnStats poisoned = stats_of({0.01, NAN});
    EXPECT_TRUE(std::isnan(poisoned.sample_sd()));
    // Here 0.01 scales to 1.0 and the floored deviation costs 10 × eps.
    EXPECT_EQ(single_asset_reward(RewardType::RiskAdjustedReturn, 0.01, poisoned, 0.0),
              1.0 - 10.0 * std::numeric_limits<double>::epsilon());
}
