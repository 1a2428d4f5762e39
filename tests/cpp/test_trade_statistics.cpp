// Win and loss statistics of closed trades.
#include "dashboard/trade_statistics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace zentho;
using namespace zentho::dashboard;

namespace {

std::vector<TradeResult> trades_with(const std::vector<double>& pnl, int64_t duration = 0) {
    std::vector<TradeResult> trades;
    for (double p : pnl) {
        TradeResult t;
        t.pnl = p;
        t.entry_time = 1000;
        t.exit_time = 1000 + duration;
        trades.push_back(t);
    }
    return trades;
}

}  // namespace

TEST(TradeStatistics, RunsWinsAndLosses) {
    // +5, 0, +3, -2, -1, 0, -4: a zero P&L neither extends nor ends a run.
    const TradeStatistics s = compute_trade_statistics(trades_with({5, 0, 3, -2, -1, 0, -4}), 60);
    EXPECT_EQ(s.total_trades, 7);
    EXPECT_EQ(s.winning_trades, 2);
    EXPECT_EQ(s.losing_trades, 3);
    EXPECT_EQ(s.max_consecutive_wins, 2);
    EXPECT_EQ(s.max_consecutive_losses, 3);
    EXPECT_DOUBLE_EQ(s.win_rate, 2.0 / 7.0 * 100.0);
    EXPECT_DOUBLE_EQ(s.avg_win, 4.0);
    EXPECT_DOUBLE_EQ(s.avg_loss, -7.0 / 3.0);
    EXPECT_DOUBLE_EQ(s.avg_trade, 1.0 / 7.0);
    EXPECT_EQ(s.largest_win, 5.0);
    EXPECT_EQ(s.largest_loss, -4.0);
}

TEST(TradeStatistics, ExpectancyAndKelly) {
    // Kelly is W - (1 - W) / R, W the win probability and R the average win over the absolute average loss.
    struct Case {
        std::vector<double> pnl;
        double expectancy;
        double kelly;
    };
    const Case cases[] = {
        {{200, -100}, 50.0, 0.25},
        {{5, 0, 3, -2, -1, 0, -4}, -11.0 / 21.0, -11.0 / 84.0},  // zero trades count with the losses
        {{100, -100, -100}, -100.0 / 3.0, -1.0 / 3.0},  // a losing system: negative fraction
        {{10, 30}, 20.0, 0.0},                            // only winners: no finite fraction
        {{-10, -30}, -20.0, 0.0},                         // only losers
        {{1e-300, -1e300}, 0.5e-300 - 0.5e300, 0.0},      // the ratio underflows to 0
        {{1e-310, -1.0}, 0.5e-310 - 0.5, 0.0},            // a subnormal ratio: the quotient overflows
        {{1e-300, -1e10}, 0.5e-300 - 0.5e10, 0.0},
    };
    for (const Case& c : cases) {
        const TradeStatistics s = compute_trade_statistics(trades_with(c.pnl), 1);
        EXPECT_DOUBLE_EQ(s.expectancy, c.expectancy) << testing::PrintToString(c.pnl);
        EXPECT_DOUBLE_EQ(s.kelly_criterion, c.kelly) << testing::PrintToString(c.pnl);
    }
}

TEST(TradeStatistics, DurationsInSecondsAndBars) {
    std::vector<TradeResult> trades = trades_with({1, -1}, 3600);
    trades[1].exit_time = trades[1].entry_time + 7200;
    const TradeStatistics s = compute_trade_statistics(trades, 3600);
    EXPECT_EQ(s.avg_trade_duration, 5400.0);
    EXPECT_EQ(s.avg_bars_in_trade, 1.5);

    // A duration beyond 64 bits is still taken whole, not wrapped.
    std::vector<TradeResult> wide = trades_with({1});
    wide[0].entry_time = std::numeric_limits<int64_t>::min();
    wide[0].exit_time = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(compute_trade_statistics(wide, 1).avg_trade_duration, 18446744073709551615.0);
}

TEST(TradeStatistics, NoTradesAreAllZeros) {
    const TradeStatistics s = compute_trade_statistics({}, 60);
    for_each_field<TradeStatistics>([&](const auto& f) { EXPECT_EQ(s.*f.member, 0) << f.name; });
}
