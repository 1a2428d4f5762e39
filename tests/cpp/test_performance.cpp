// Drawdown, Sharpe ratio, average win and loss, and daily returns of a run.
#include "core/performance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace zentho;

namespace {

std::vector<TradeResult> trades_with(std::initializer_list<double> pnl, std::initializer_list<double> returns) {
    std::vector<TradeResult> trades(std::max(pnl.size(), returns.size()));
    size_t i = 0;
    for (double p : pnl) trades[i++].pnl = p;
    i = 0;
    for (double r : returns) trades[i++].returns = r;
    return trades;
}

}  // namespace

TEST(Performance, DrawdownFromTheRunningPeak) {
    struct Case {
        std::vector<double> equity;
        double initial;
        double max_drawdown;
        std::vector<double> series;  // one point per value after the first
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{100, 110, 99, 120}, 100, 0.1, {0.0, 0.1, 0.0}},
        {{100, 90}, 100, 0.1, {0.1}},
        {{90, 80}, 100, 0.2, {0.2}},                 // counted from the initial capital
        {{200, 150, 180}, 100, 0.25, {0.0, 0.0}},    // only the maximum sees the untimed first value
        {{100, nan, 90}, 100, 0.1, {nan, 0.1}},      // NaN leaves the peak alone
        {{0, -5, 10}, 0, 0.0, {0.0, 0.0}},           // no drawdown from a peak that is not positive
        {{}, 100, 0.0, {}},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> timestamps(c.series.size());
        for (size_t k = 0; k < timestamps.size(); ++k) timestamps[k] = static_cast<int64_t>(k) * 86'400;
        const PerformanceSummary s = calculate_performance({}, c.equity, timestamps, c.initial);
        const double md = s.metrics.at("max_drawdown");
        EXPECT_EQ(md, max_drawdown(c.equity, c.initial));
        EXPECT_DOUBLE_EQ(md, c.max_drawdown);
        ASSERT_EQ(s.drawdown_series.size(), c.series.size());
        for (size_t k = 0; k < c.series.size(); ++k) {
            EXPECT_EQ(s.drawdown_series[k].timestamp, timestamps[k]);
            if (std::isnan(c.series[k])) {
                EXPECT_TRUE(std::isnan(s.drawdown_series[k].drawdown));
            } else {
                EXPECT_DOUBLE_EQ(s.drawdown_series[k].drawdown, c.series[k]) << k;
            }
        }
    }
}

TEST(Performance, SharpeAndTradeAnalysis) {
    struct Case {
        std::vector<TradeResult> trades;
        double sharpe;
    };
    const Case cases[] = {
        {{}, 0.0},
        {trades_with({}, {5}), 0.0},
        {trades_with({}, {2, 2}), 0.0},
        {trades_with({}, {1, 3}), 2.0},  // mean 2, population variance 1
        {trades_with({}, {-1, -3}), -2.0},
    };
    for (const Case& c : cases) {
        const PerformanceSummary s = calculate_performance(c.trades, std::vector<double>{100}, {}, 100);
        EXPECT_EQ(s.metrics.size(), 2u);
        EXPECT_DOUBLE_EQ(s.metrics.at("sharpe_ratio"), c.sharpe);
        EXPECT_EQ(s.trade_analysis.empty(), c.trades.empty());
    }

    const PerformanceSummary mixed = calculate_performance(trades_with({10, -4, 0, 6}, {}), {}, {}, 100);
    EXPECT_EQ(mixed.trade_analysis.at("avg_win"), 8.0);
    EXPECT_EQ(mixed.trade_analysis.at("avg_loss"), -4.0);
    const PerformanceSummary losers = calculate_performance(trades_with({-2}, {}), {}, {}, 100);
    EXPECT_EQ(losers.trade_analysis.at("avg_win"), 0.0);
    EXPECT_TRUE(std::signbit(losers.trade_analysis.at("avg_win")));
    EXPECT_EQ(losers.trade_analysis.at("avg_loss"), -2.0);
}

TEST(Performance, DailyReturnsKeepEachDatesLastValue) {
    struct Case {
        std::vector<double> equity;
        std::vector<int64_t> timestamps;
        double initial;
        std::vector<std::pair<std::string, double>> expected;
    };
    const Case cases[] = {
        {{1000, 1010, 1020, 990}, {0, 3600, 86'400}, 1000,
         {{"1970-01-01", 0.02}, {"1970-01-02", (990.0 - 1020.0) / 1020.0}}},
        // Fewer timestamps than values: the untimed tail is ignored.
        {{100, 110, 120, 130}, {86'400}, 100, {{"1970-01-02", 0.1}}},
        // A zero start: the first return is guarded.
        {{0, -5, 10}, {0, 86'400}, 0, {{"1970-01-01", 0.0}, {"1970-01-02", (10.0 + 5.0) / -5.0}}},
        // Time going back: dates are grouped wherever they recur and come out in date order.
        {{1000, 1100, 1200, 1300, 1400}, {2 * 86'400, 10, 2 * 86'400 + 5, 20}, 1000,
         {{"1970-01-01", 0.4}, {"1970-01-03", (1300.0 - 1400.0) / 1400.0}}},
        // Negative times fall before 1970.
        {{100, 50, 100}, {-1, 0}, 100, {{"1969-12-31", -0.5}, {"1970-01-01", 1.0}}},
        // Ascending text order, which is not the order of time outside four-digit years.
        {{100, 200, 300}, {253'402'300'800, 0}, 100, {{"10000-01-01", 1.0}, {"1970-01-01", 0.5}}},
        {{}, {0}, 100, {}},
    };
    for (const Case& c : cases) {
        const PerformanceSummary s = calculate_performance({}, c.equity, c.timestamps, c.initial);
        ASSERT_EQ(s.daily_returns.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(s.daily_returns[i].date, c.expected[i].first);
            EXPECT_DOUBLE_EQ(s.daily_returns[i].return_pct, c.expected[i].second) << c.expected[i].first;
        }
    }
}

TEST(Performance, CalendarCoversEverySecondsTimestamp) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();

    // The ends of the range must not disturb the rest of the statistics.
    const std::vector<double> equity{100, 90, 80, 70};
    const std::vector<int64_t> timestamps{hi, lo, 0};
    const PerformanceSummary s = calculate_performance({}, equity, timestamps, 100);
    ASSERT_EQ(s.daily_returns.size(), 3u);
    EXPECT_EQ(s.daily_returns[0].date, "-292277022657-01-27");
    EXPECT_EQ(s.daily_returns[1].date, "1970-01-01");
    EXPECT_EQ(s.daily_returns[2].date, "292277026596-12-04");
}
