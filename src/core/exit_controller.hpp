// Time and risk exit rules for an open position, the controller that applies them, and exit counts.
#pragma once

#include "core/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentho {

// Free-form named numbers kept with the rules; kept in the order given, read by no exit decision.
using CustomRules = std::vector<std::pair<std::string, double>>;

inline constexpr uint32_t default_night_start_hour = 22;
inline constexpr uint32_t default_night_end_hour = 6;

// Rule settings. An unset field disables its rule; unset night hours mean 22 and 6.
struct ExitRules {
    std::optional<uint64_t> hold_bars;
    std::optional<bool> exit_at_night;  // only true enables the night rule
    std::optional<int64_t> max_hold_minutes;
    std::optional<uint32_t> night_start_hour = default_night_start_hour;
    std::optional<uint32_t> night_end_hour = default_night_end_hour;
    std::optional<double> max_drawdown_percent;  // a positive number: 5.0 exits at a 5 % loss
    std::optional<double> min_profit_percent;
    std::optional<CustomRules> custom_rules;

    static ExitRules hold_bars_only(uint64_t bars);
    static ExitRules day_trading_rules(uint64_t hold_bars, int64_t max_hold_minutes);

    friend bool operator==(const ExitRules&, const ExitRules&) = default;
};

// One set of rules plus the two counters the rules need about the current position. The counters
// are kept by whoever drives the engine: bars_held grows on every bar with an open position (before
// the exit check) and both restart at every opening.
struct ExitController {
    ExitRules rules;
    uint64_t bars_held = 0;
    int64_t entry_time = 0;  // milliseconds since the Unix epoch for the time rules

    ExitController() = default;
    explicit ExitController(ExitRules r) : rules(std::move(r)) {}

    // A controller whose rules are all unset (night hours 22 and 6).
    static ExitController empty() { return ExitController{}; }

    const ExitRules& get_rules() const noexcept { return rules; }
    // Replaces the rules; the counters stay.
    void update_rules(ExitRules r) { rules = std::move(r); }

    // The first rule that fires for `position` on `bar`, valued at `price` with multiplier
    // `contract_size`: bars held, minutes held, night hours, loss, then profit. Never fails.
    std::optional<ExitReason> check_exit(const Position& position, const Bar& bar, double price,
                                         double contract_size) const noexcept;

    friend bool operator==(const ExitController&, const ExitController&) = default;
};

// Exit counts by reason. Take-profit, stop-loss, end-of-data, strategy and None exits count only in
// total_exits.
struct ExitStatistics {
    uint64_t total_exits = 0;
    uint64_t max_bars_exits = 0;
    uint64_t max_time_exits = 0;
    uint64_t night_exits = 0;
    uint64_t drawdown_exits = 0;
    uint64_t profit_exits = 0;
    uint64_t signal_exits = 0;

    void record_exit(ExitReason reason) noexcept;

    friend bool operator==(const ExitStatistics&, const ExitStatistics&) = default;
};

// The UTC hour of a millisecond timestamp, read as an unsigned count (negative values wrap).
uint32_t utc_hour_of_millis(int64_t timestamp) noexcept;

// Whole minutes from `entry_time` to `timestamp` (milliseconds), truncated toward zero; exact for
// every pair of 64-bit timestamps.
int64_t minutes_between(int64_t entry_time, int64_t timestamp) noexcept;

}  // namespace zentho
