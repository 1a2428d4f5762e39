// Time and risk exit rules for an open position, the controller that applies them, and exit counts.
#include "core/exit_controller.hpp"

namespace zentho {

namespace {
// Checks an open position against the time, night and risk exit rules and tallies the exits taken.
// ExitRules holds the settings, and ExitController pairs them with the held-bar count and entry
// time that its caller keeps. check_exit tries each rule in a fixed order and returns the first
// that fires; ExitStatistics then counts the chosen reason.
constexpr int64_t millis_per_minute = 60'000;
constexpr uint64_t millis_per_hour = 3'600'000;
}  // namespace

ExitRules ExitRules::hold_bars_only(uint64_t bars) {
    ExitRules rules;
    rules.hold_bars = bars;
    return rules;
}

ExitRules ExitRules::day_trading_rules(uint64_t hold_bars, int64_t max_hold_minutes) {
    ExitRules rules;
    rules.hold_bars = hold_bars;
    rules.max_hold_minutes = max_hold_minutes;
    rules.exit_at_night = true;
    rules.max_drawdown_percent = 5.0;
    return rules;
}

// Casting to unsigned before dividing makes a negative timestamp wrap instead of giving a negative
// hour. For example 90,000,000 ms is 25 hours, which gives hour 1.
uint32_t utc_hour_of_millis(int64_t timestamp) noexcept {
    return static_cast<uint32_t>(static_cast<uint64_t>(timestamp) / millis_per_hour % 24);
}

int64_t minutes_between(int64_t entry_time, int64_t timestamp) noexcept {
    // The difference itself may not fit in 64 bits; its quotient always does, so divide first
    // and carry the remainders.
    int64_t minutes = timestamp / millis_per_minute - entry_time / millis_per_minute;
    // The two remainders can have opposite signs, so the minute count is corrected toward zero.
    // Entry 59,999 and timestamp 60,000 give minutes 1 and rest -59,999, so the result is 0: one
    // millisecond is not a minute.
    int64_t rest = timestamp % millis_per_minute - entry_time % millis_per_minute;
    minutes += rest / millis_per_minute;
    rest %= millis_per_minute;
    if (minutes > 0 && rest < 0) return minutes - 1;
    if (minutes < 0 && rest > 0) return minutes + 1;
    return minutes;
}

std::optional<ExitReason> ExitController::check_exit(const Position& position, const Bar& bar, double price,
                                                     double contract_size) const noexcept {
    if (!position.is_open()) return std::nullopt;

    // A hold_bars of 0 fires on every bar that has an open position.
    if (rules.hold_bars && bars_held >= *rules.hold_bars) return ExitReason::MaxBarsReached;

    if (rules.max_hold_minutes && minutes_between(entry_time, bar.timestamp) >= *rules.max_hold_minutes) {
        return ExitReason::MaxTimeReached;
    }

    // Comparing the optional with true makes an unset value count as false.
    if (rules.exit_at_night == true) {
        const uint32_t hour = utc_hour_of_millis(bar.timestamp);
        const uint32_t start = rules.night_start_hour.value_or(default_night_start_hour);
        const uint32_t end = rules.night_end_hour.value_or(default_night_end_hour);
        // When start is after end, the night wraps midnight: with 22 and 6, hours 22 to 5 count
        // and hour 6 does not. When start equals end, the night is empty.
        const bool night = start > end ? (hour >= start || hour < end) : (start <= hour && hour < end);
        if (night) return ExitReason::NightExit;
    }

    // Without either risk rule, the profit and loss calculation is skipped.
    if (!rules.max_drawdown_percent && !rules.min_profit_percent) return std::nullopt;
    double pnl;
    if (position.side == Side::Long) {
        pnl = (price - position.entry_price) * position.size * contract_size;
    } else if (position.side == Side::Short) {
        pnl = (position.entry_price - price) * position.size * contract_size;
    } else {
        return std::nullopt;
    }
    // NaN (zero entry value) fires neither rule: both comparisons are false.
    const double pct = pnl / (position.entry_price * position.size * contract_size) * 100.0;
    // Entry 100, price 95, size 2, contract 1 give a pnl of -10 on a base of 200, so pct is -5,
    // which fires a max_drawdown_percent of 5.0.
    if (rules.max_drawdown_percent && pct <= -*rules.max_drawdown_percent) return ExitReason::MaxDrawdown;
    if (rules.min_profit_percent && pct >= *rules.min_profit_percent) return ExitReason::MinProfitReached;
    return std::nullopt;
}

// total_exits counts every reason, including those with no counter of their own.
void ExitStatistics::record_exit(ExitReason reason) noexcept {
    ++total_exits;
    switch (reason) {
        case ExitReason::Signal: ++signal_exits; break;
        case ExitReason::MaxBarsReached: ++max_bars_exits; break;
        case ExitReason::MaxTimeReached: ++max_time_exits; break;
        case ExitReason::NightExit: ++night_exits; break;
        case ExitReason::MaxDrawdown: ++drawdown_exits; break;
        case ExitReason::MinProfitReached: ++profit_exits; break;
        default: break;
    }
}

}  // namespace zentho
