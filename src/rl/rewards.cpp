// Rewards of the RL environments: the reward types, the running statistics of step returns and the
// two reward tables (one instrument, several instruments).
#include "rl/rewards.hpp"

#include <cmath>

namespace zentho::rl {

namespace {

// max(sd, floor), a NaN deviation counting as a small one.
double divisor(double sd) noexcept { return sd > sd_floor ? sd : sd_floor; }

double percent(double r) noexcept { return r * 100.0; }

}  // namespace

double ReturnStats::sample_sd() const noexcept {
    return std::sqrt(m2_ / static_cast<double>(count_ - 1));
}

double single_asset_reward(RewardType type, double r, const ReturnStats& history, double risk_free_rate) noexcept {
    switch (type) {
        case RewardType::LogReturn: return std::log(1.0 + r);
        case RewardType::SharpeRatio:
            if (history.count() < 2) return 0.0;
            return (history.mean() - risk_free_rate / 252.0) / divisor(history.sample_sd());
        case RewardType::RiskAdjustedReturn:
            if (history.count() < 2) return percent(r);
            return percent(r) - 10.0 * divisor(history.sample_sd());
        case RewardType::PortfolioReturn:
        case RewardType::CalmarRatio: break;
    }
    return percent(r);
}

double multi_asset_reward(RewardType type, double r, const ReturnStats& history) noexcept {
    switch (type) {
        case RewardType::LogReturn: return std::log(1.0 + r);
        case RewardType::SharpeRatio:
            if (history.count() < 2) return 0.0;
            return history.mean() / divisor(history.sample_sd());
        case RewardType::PortfolioReturn:
        case RewardType::CalmarRatio:
        case RewardType::RiskAdjustedReturn: break;
    }
    return percent(r);
}

}  // namespace zentho::rl
