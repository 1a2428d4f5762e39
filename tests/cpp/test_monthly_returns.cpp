// Monthly returns on the UTC calendar: month runs, the dropped last month, leap years, negative
// timestamps, trade counts, and timestamps without a date.
#include "dashboard/monthly_returns.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "base/civil_date.hpp"

using namespace zentho;
using namespace zentho::dashboard;

namespace {

int64_t at(int64_t year, int month, int day, int64_t seconds = 0) {
    return civil::day_of_date(year, month, day) * 86400 + seconds;
}

// Daily points from one date to another (inclusive), equity rising by one each day from `first`.
std::vector<EquityPoint> daily(int64_t from, int64_t to, double first = 100.0) {
    std::vector<EquityPoint> curve;
    for (int64_t t = from; t <= to; t += 86400) curve.push_back({t, first + static_cast<double>(curve.size()), 0, 0});
    return curve;
}

TradeResult closing_at(int64_t t) {
    TradeResult trade;
    trade.exit_time = t;
    return trade;
}

}  // namespace

TEST(MonthlyReturns, DropsAnUnfinishedLastMonth) {
    // 2024-01-30 .. 2024-02-15: January from 01-30 to 01-31; February is dropped (not its last day).
    const auto curve = daily(at(2024, 1, 30), at(2024, 2, 15));
    const auto months = compute_monthly_returns(curve, {});
    ASSERT_EQ(months.size(), 1u);
    EXPECT_EQ(months[0].year, 2024);
    EXPECT_EQ(months[0].month, 1);
    EXPECT_DOUBLE_EQ(months[0].return_pct, 1.0);  // 100 -> 101

    // Extended to 2024-02-29 (a leap year) February stays: 102 -> 130.
    const auto leap = compute_monthly_returns(daily(at(2024, 1, 30), at(2024, 2, 29)), {});
    ASSERT_EQ(leap.size(), 2u);
    EXPECT_EQ(leap[1].month, 2);
    EXPECT_DOUBLE_EQ(leap[1].return_pct, (130.0 - 102.0) / 102.0 * 100.0);

    // 2023-02-28 is February's last day; any time of that day counts.
    EXPECT_EQ(compute_monthly_returns(daily(at(2023, 2, 1, 3600), at(2023, 2, 28, 3600)), {}).size(), 1u);
    EXPECT_EQ(compute_monthly_returns(daily(at(2024, 2, 1), at(2024, 2, 28)), {}).size(), 0u);
}

TEST(MonthlyReturns, NegativeTimestampsFallOnEarlierDays) {
    // -1 is 1969-12-31 23:59:59: December 1969 ends there and is kept; January 1970 starts at 0.
    const std::vector<EquityPoint> curve = {{at(1969, 12, 1), 100, 0, 0}, {-1, 110, 0, 0}, {0, 50, 0, 0}, {86399, 60, 0, 0}};
    const auto months = compute_monthly_returns(curve, std::vector{closing_at(-86400), closing_at(-1), closing_at(0)});
    ASSERT_EQ(months.size(), 1u);  // January 1970 ends on its first day, so it is dropped
    EXPECT_EQ(months[0].year, 1969);
    EXPECT_EQ(months[0].month, 12);
    EXPECT_DOUBLE_EQ(months[0].return_pct, 10.0);
    EXPECT_EQ(months[0].trades_count, 2);

    const auto day = calendar_day(-1);
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(day->year, 1969);
    EXPECT_EQ(day->day, 31);
}

TEST(MonthlyReturns, EachMonthFromItsOwnFirstPoint) {
    // The move from January's last point to February's first belongs to neither month; a month
    // with no point gets no record even though a trade closed in it.
    const std::vector<EquityPoint> curve = {{at(2023, 1, 10), 100, 0, 0}, {at(2023, 1, 31), 120, 0, 0},
                                            {at(2023, 2, 1), 200, 0, 0},  {at(2023, 2, 28), 150, 0, 0},
                                            {at(2023, 4, 1), 0, 0, 0},    {at(2023, 4, 30), 10, 0, 0}};
    const std::vector<TradeResult> trades = {closing_at(at(2023, 1, 15)), closing_at(at(2023, 1, 20)),
                                             closing_at(at(2023, 3, 5)), closing_at(at(2023, 4, 2))};
    const auto months = compute_monthly_returns(curve, trades);
    ASSERT_EQ(months.size(), 3u);
    EXPECT_EQ(months[0].month, 1);
    EXPECT_DOUBLE_EQ(months[0].return_pct, 20.0);
    EXPECT_EQ(months[0].trades_count, 2);
    EXPECT_EQ(months[1].month, 2);
    EXPECT_DOUBLE_EQ(months[1].return_pct, -25.0);
    EXPECT_EQ(months[1].trades_count, 0);
    EXPECT_EQ(months[2].month, 4);
    EXPECT_EQ(months[2].return_pct, 0.0);  // a first equity of 0 gives 0
    EXPECT_EQ(months[2].trades_count, 1);
}

TEST(MonthlyReturns, TimestampsWithoutADateExtendTheCurrentMonth) {
    const int64_t far = std::numeric_limits<int64_t>::max();  // a year beyond 32 bits
    EXPECT_FALSE(calendar_day(far).has_value());
    EXPECT_FALSE(calendar_day(std::numeric_limits<int64_t>::min()).has_value());
    EXPECT_TRUE(calendar_day(at(9999, 12, 31)).has_value());
    EXPECT_TRUE(calendar_day(at(1, 1, 1)).has_value());

    // An undated point before any month is ignored; inside a month it is the month's last equity,
    // and as the curve's last point it keeps the last month.
    const std::vector<EquityPoint> curve = {{far, 1, 0, 0}, {at(2023, 5, 3), 100, 0, 0}, {far, 130, 0, 0}};
    const auto months = compute_monthly_returns(curve, std::vector{closing_at(far)});
    ASSERT_EQ(months.size(), 1u);
    EXPECT_DOUBLE_EQ(months[0].return_pct, 30.0);
    EXPECT_EQ(months[0].trades_count, 0);

    EXPECT_TRUE(compute_monthly_returns({}, std::vector{closing_at(0)}).empty());
}

TEST(MonthlyReturns, AcrossManyYearsInOrder) {
    // A point every 6 hours over 2019-2024: one record per month, the last one (December 2024
    // ends on its last day) kept; each month spans its own points.
    std::vector<EquityPoint> curve;
    for (int64_t t = at(2019, 1, 1); t <= at(2024, 12, 31, 18 * 3600); t += 6 * 3600) {
        curve.push_back({t, 1000.0 + static_cast<double>(curve.size()), 0, 0});
    }
    const auto months = compute_monthly_returns(curve, {});
    ASSERT_EQ(months.size(), 72u);
    for (size_t i = 0; i < months.size(); ++i) {
        EXPECT_EQ(months[i].year, 2019 + static_cast<int32_t>(i / 12));
        EXPECT_EQ(months[i].month, static_cast<int32_t>(i % 12) + 1);
    }
    // February 2020 has 29 days: 116 points, from its first to its last.
    const double first = 1000.0 + static_cast<double>((at(2020, 2, 1) - at(2019, 1, 1)) / (6 * 3600));
    EXPECT_DOUBLE_EQ(months[13].return_pct, 115.0 / first * 100.0);
}
