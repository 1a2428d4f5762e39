// Rewards of the RL environments: the reward types, the running statistics of step returns and the
// two reward tables (one instrument, several instruments).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zentho::rl {

enum class RewardType : uint8_t {
    PortfolioReturn = 0,
    LogReturn = 1,
    SharpeRatio = 2,
    CalmarRatio = 3,
    RiskAdjustedReturn = 4,
};
inline constexpr int reward_type_count = 5;

// Member names by value.
inline constexpr std::array<std::string_view, reward_type_count> reward_type_names = {
    "PortfolioReturn", "LogReturn", "SharpeRatio", "CalmarRatio", "RiskAdjustedReturn",
};

// The floor of a standard deviation used as a divisor: 2^-52.
inline constexpr double sd_floor = 2.220446049250313e-16;

// Count, mean and sum of squared deviations of every step return added so far (Welford's update),
// so that a reward costs O(1) however long the history. Equal to the two-pass mean and sample
// standard deviation of the whole history up to rounding.
class ReturnStats {
public:
    void add(double r) noexcept {
        ++count_;
        const double delta = r - mean_;
        mean_ += delta / static_cast<double>(count_);
        m2_ += delta * (r - mean_);
    }
    void clear() noexcept { *this = ReturnStats{}; }

    uint64_t count() const noexcept { return count_; }
    double mean() const noexcept { return mean_; }
    // sqrt(sum((r - mean)^2) / (count - 1)); meaningful from two returns on.
    double sample_sd() const noexcept;

private:
    uint64_t count_ = 0;
    double mean_ = 0.0;
    double m2_ = 0.0;
};

// The reward of step return `r` for one instrument, `history` already holding r when called from a
// step; `risk_free_rate` is annual (252 trading days). No multiplier.
double single_asset_reward(RewardType type, double r, const ReturnStats& history, double risk_free_rate) noexcept;

// The reward of step return `r` for several instruments: no risk-free term, no volatility penalty.
double multi_asset_reward(RewardType type, double r, const ReturnStats& history) noexcept;

}  // namespace zentho::rl
