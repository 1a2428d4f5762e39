// Exit rules, the controller's decision order and the exit counts.
#include "core/exit_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zentho;

namespace {

// Timestamps are in milliseconds, so 23 * hour + 30 * minute is 84,600,000 ms, which is 23:30 on
// the first UTC day. The night rule only looks at the hour within the UTC day.
constexpr int64_t minute = 60'000;
constexpr int64_t hour = 3'600'000;

// Builds a long position with direction 1. Only side, direction, entry price and size are set, so
// every other field keeps Position's defaults.
Position long_at(double entry, double size = 1.0) {
    Position p;
    p.side = Side::Long;
    p.direction = 1;
    p.entry_price = entry;
    p.size = size;
    return p;
}

// Builds a bar with only its timestamp and close set. check_exit takes the current price as a
// separate argument, and the profit and loss rules below follow that argument, not this close.
Bar bar_at(int64_t timestamp, double close = 100.0) {
    Bar b;
    b.timestamp = timestamp;
    b.close = close;
    return b;
}

}  // namespace

// Default rules leave every optional rule unset and keep a night window of 22 to 6.
// day_trading_rules(10, 240) turns on the bar limit, the minute limit, the night exit and a 5%
// drawdown. hold_bars_only(5) equals the defaults with only hold_bars set.
TEST(ExitRules, ConstructorsSetTheDocumentedFields) {
    const ExitRules plain;
    EXPECT_EQ(plain.night_start_hour, 22u);
    EXPECT_EQ(plain.night_end_hour, 6u);
    EXPECT_FALSE(plain.hold_bars || plain.exit_at_night || plain.max_hold_minutes || plain.max_drawdown_percent ||
                 plain.min_profit_percent || plain.custom_rules);

    const ExitRules day = ExitRules::day_trading_rules(10, 240);
    EXPECT_EQ(day.hold_bars, 10u);
    EXPECT_EQ(day.max_hold_minutes, 240);
    EXPECT_EQ(day.exit_at_night, true);
    EXPECT_EQ(day.max_drawdown_percent, 5.0);
    EXPECT_FALSE(day.min_profit_percent.has_value());
    EXPECT_FALSE(day.custom_rules.has_value());
    EXPECT_EQ(day.night_start_hour, 22u);

    ExitRules only_bars;
    only_bars.hold_bars = 5;
    EXPECT_EQ(ExitRules::hold_bars_only(5), only_bars);
    EXPECT_EQ(ExitController::empty().rules, ExitRules{});
}

// update_rules replaces only the rules. bars_held and entry_time, which the bar and time limits
// read, carry over unchanged.
TEST(ExitController, UpdateRulesKeepsTheCounters) {
    ExitController controller(ExitRules::hold_bars_only(3));
    controller.bars_held = 7;
    controller.entry_time = 1234;
    controller.update_rules(ExitRules::day_trading_rules(1, 2));
    EXPECT_EQ(controller.get_rules(), ExitRules::day_trading_rules(1, 2));
    EXPECT_EQ(controller.bars_held, 7u);
    EXPECT_EQ(controller.entry_time, 1234);
}

// The table covers a window that wraps past midnight (22 to 6, where hours on both sides of
// midnight count), a plain window (1 to 5), and a start equal to the end, which gives no night
// hour. The start hour is inside the window and the end hour is not.
TEST(ExitController, NightPeriodByUtcHour) {
    struct Case {
        std::optional<uint32_t> start, end;
        int64_t timestamp;
        bool night;
    };
    const Case cases[] = {
        {22, 6, 23 * hour + 30 * minute, true},
        {22, 6, 5 * hour + 59 * minute, true},
        {22, 6, 6 * hour, false},
        {22, 6, 21 * hour + 59 * minute, false},
        {1, 5, 1 * hour, true},
        {1, 5, 4 * hour + 59 * minute, true},
        {1, 5, 5 * hour, false},
        {1, 5, 0, false},
        {5, 5, 5 * hour, false},
        {std::nullopt, std::nullopt, 23 * hour, true},  // unset hours mean 22 and 6
        {std::nullopt, std::nullopt, 12 * hour, false},
        {22, 6, 1'700'000'000'000, true},  // 2023-11-14 22:13 UTC
        {16, 17, 1'700'000'000, true},     // seconds read as milliseconds: hour 16
        {14, 15, -1, true},                // a negative time is read unsigned: 2^64 - 1 ms is hour 14
    };
    // Each case turns on only the night rule and passes a price equal to the entry, so NightExit
    // is the only reason that can come back.
    for (const Case& c : cases) {
        ExitRules rules;
        rules.exit_at_night = true;
        rules.night_start_hour = c.start;
        rules.night_end_hour = c.end;
        const ExitController controller(rules);
        const auto reason = controller.check_exit(long_at(100.0), bar_at(c.timestamp), 100.0, 1.0);
        EXPECT_EQ(reason == ExitReason::NightExit, c.night) << c.timestamp;
    }
    // Checks the hour helper on its own: -1 maps to hour 14 without going through check_exit.
    EXPECT_EQ(utc_hour_of_millis(-1), 14u);

    // Setting exit_at_night to false, not just leaving it unset, also switches the rule off, so at
    // 23:00 check_exit returns an empty optional.
    ExitRules off;
    off.exit_at_night = false;
    EXPECT_FALSE(ExitController(off).check_exit(long_at(100.0), bar_at(23 * hour), 100.0, 1.0));
}

// With entry at 1,000,000 ms, 3,599,999 ms later is 59 whole minutes and does not reach 60.
// Exactly 3,600,000 ms later is 60 minutes, so the limit fires once the minutes reach
// max_hold_minutes.
TEST(ExitController, HoldTimeTruncatesToWholeMinutes) {
    ExitRules rules;
    rules.max_hold_minutes = 60;
    ExitController controller(rules);
    controller.entry_time = 1'000'000;
    EXPECT_FALSE(controller.check_exit(long_at(100.0), bar_at(1'000'000 + 60 * minute - 1), 100.0, 1.0));
    EXPECT_EQ(controller.check_exit(long_at(100.0), bar_at(1'000'000 + 60 * minute), 100.0, 1.0),
              ExitReason::MaxTimeReached);
}

// minutes_between truncates toward zero in both directions: -59,999 ms is 0 minutes and -60,000 ms
// is -1. It must stay exact even where to minus from does not fit in int64, as in the min-to-max
// case.
TEST(ExitController, MinutesBetweenIsExactAcrossTheWholeRange) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t from, to, minutes;
    };
    const Case cases[] = {
        {0, 59'999, 0},
        {0, -59'999, 0},
        {0, -60'000, -1},
        {59'999, 60'000, 0},
        {-1, 59'999, 1},
        {1, -59'999, -1},
        {lo, hi, 307'445'734'561'825},  // (2^64 - 1) / 60000, truncated
        {hi, lo, -307'445'734'561'825},
        {lo, lo, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(minutes_between(c.from, c.to), c.minutes) << c.from << " " << c.to;
}

// Entry 100, size 2, contract size 3: the thresholds still fall on plain price percentages. A long
// at 95 is a 5% loss and at 102 a 2% gain. Both limits fire on equality, while 95.01 (a 4.99%
// loss) and 101.99 stay open.
TEST(ExitController, ProfitAndLossThresholdsInPercent) {
    struct Case {
        Side side;
        double close;
        std::optional<ExitReason> reason;
    };
    const Case cases[] = {
        {Side::Long, 95.0, ExitReason::MaxDrawdown},
        {Side::Long, 95.01, std::nullopt},
        {Side::Long, 102.0, ExitReason::MinProfitReached},
        {Side::Long, 101.99, std::nullopt},
        {Side::Short, 105.0, ExitReason::MaxDrawdown},
        {Side::Short, 98.0, ExitReason::MinProfitReached},
    };
    ExitRules rules;
    rules.max_drawdown_percent = 5.0;
    rules.min_profit_percent = 2.0;
    const ExitController controller(rules);
    for (const Case& c : cases) {
        Position p = long_at(100.0, 2.0);
        // Only side changes here; direction stays 1 from long_at. So the short rows show that loss
        // and gain follow side: a short at 105 loses 5% and at 98 gains 2%.
        p.side = c.side;
        EXPECT_EQ(controller.check_exit(p, bar_at(0), c.close, 3.0), c.reason) << types::side_text(c.side) << " " << c.close;
    }
    // Zero size or contract size gives 0 / 0, which fires neither rule; a zero entry price gives an
    // infinite gain.
    EXPECT_FALSE(controller.check_exit(long_at(100.0, 0.0), bar_at(0), 50.0, 1.0));
    EXPECT_FALSE(controller.check_exit(long_at(100.0), bar_at(0), 50.0, 0.0));
    EXPECT_EQ(controller.check_exit(long_at(0.0), bar_at(0), 50.0, 1.0), ExitReason::MinProfitReached);
}

// Rules are tried in the order bars, hold time, night, drawdown, profit. Each step below disarms
// the rule that fired before, and the next one takes over, all on the same 23:00 bar.
TEST(ExitController, EarlierRulesWinAndFlatNeverExits) {
    ExitRules rules;
    rules.hold_bars = 3;
    rules.max_hold_minutes = 1;
    rules.exit_at_night = true;
    rules.max_drawdown_percent = 1.0;
    rules.min_profit_percent = 1.0;
    ExitController controller(rules);
    const Bar night = bar_at(23 * hour);

    controller.bars_held = 3;
    // bars_held of 3 reaches hold_bars of 3, so the bar limit wins even though every other armed
    // rule would also fire.
    EXPECT_EQ(controller.check_exit(long_at(100.0), night, 50.0, 1.0), ExitReason::MaxBarsReached);
    controller.bars_held = 2;
    // Below the bar limit, the one-minute hold limit fires, because entry_time still has the value
    // the controller was built with and not the bar's time.
    EXPECT_EQ(controller.check_exit(long_at(100.0), night, 50.0, 1.0), ExitReason::MaxTimeReached);
    controller.entry_time = 23 * hour;
    // An entry at the bar's own time gives a hold of zero minutes, so night becomes the first rule
    // that fires.
    EXPECT_EQ(controller.check_exit(long_at(100.0), night, 50.0, 1.0), ExitReason::NightExit);
    controller.rules.exit_at_night.reset();
    // With the night rule unset, a price of 50 against an entry of 100 is a 50% loss, past the 1%
    // drawdown limit. A price of 150 is a 50% gain, past the 1% profit limit.
    EXPECT_EQ(controller.check_exit(long_at(100.0), night, 50.0, 1.0), ExitReason::MaxDrawdown);
    EXPECT_EQ(controller.check_exit(long_at(100.0), night, 150.0, 1.0), ExitReason::MinProfitReached);
    // A default-built Position gets no reason at all, even with drawdown and profit armed and a
    // 50% move.
    EXPECT_FALSE(controller.check_exit(Position{}, night, 50.0, 1.0));

    controller.rules.hold_bars = 0;  // fires on every check
    controller.bars_held = 0;
    EXPECT_EQ(controller.check_exit(long_at(100.0), night, 100.0, 1.0), ExitReason::MaxBarsReached);
}

TEST(ExitStatistics, RecordExitCountsTotalAndTheReasonsOwnCounter) {
    ExitStatistics stats;
    // Records each reason once by its enumeration value, plus a second Signal. A total of 12 means
    // exit_reason_count is 11, and each named counter moves only for its own reason.
    for (int i = 0; i < types::exit_reason_count; ++i) stats.record_exit(static_cast<ExitReason>(i));
    stats.record_exit(ExitReason::Signal);
    EXPECT_EQ(stats.total_exits, 12u);
    EXPECT_EQ(stats.signal_exits, 2u);
    EXPECT_EQ(stats.max_bars_exits, 1u);
    EXPECT_EQ(stats.max_time_exits, 1u);
    EXPECT_EQ(stats.night_exits, 1u);
    EXPECT_EQ(stats.drawdown_exits, 1u);
    EXPECT_EQ(stats.profit_exits, 1u);

    ExitStatistics level_only;
    // StopLoss has no counter of its own, so only total_exits, the first member, moves.
    level_only.record_exit(ExitReason::StopLoss);
    EXPECT_EQ(level_only, (ExitStatistics{1, 0, 0, 0, 0, 0, 0}));
}
