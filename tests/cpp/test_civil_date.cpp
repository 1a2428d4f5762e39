// The UTC calendar: day numbers, date texts and the date-time parse.
#include "base/civil_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

using namespace zentho::civil;

// Both sides of each day boundary are probed. 86,399 is the last second of day 0 and -1 is the
// last second of day -1, so day_of_seconds must floor rather than truncate toward zero. -86,401
// therefore lands two days back, on 1969-12-30.
TEST(CivilDate, DateTextCoversEverySecondsTimestamp) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01"},
        {86'399, "1970-01-01"},
        {-1, "1969-12-31"},
        {-86'400, "1969-12-31"},
        {-86'401, "1969-12-30"},
        {951'782'400, "2000-02-29"},
        {1'700'000'000, "2023-11-14"},
        {4'107'542'400, "2100-03-01"},
        {-62'167'219'200, "0000-01-01"},
        {-62'167'219'201, "-0001-12-31"},
        {hi, "292277026596-12-04"},
        {lo, "-292277022657-01-27"},
    };
    // Each case goes through day_of_seconds first, so the int64 extremes are checked as seconds;
    // the streamed seconds value names a failing case.
    for (const auto& [seconds, date] : cases) EXPECT_EQ(date_text(day_of_seconds(seconds)), date) << seconds;
    // Here the raw int64 extremes go to date_text as day numbers, far past the seconds range, and
    // only the sign character of the text is checked.
    EXPECT_EQ(date_text(hi).front(), '2');
    EXPECT_EQ(date_text(lo).front(), '-');
}

TEST(CivilDate, DateTimeParseKeepsFourHundredYearCycles) {
    // Every 400-year cycle has 146097 days, also at the ends of the widest years.
    const int64_t cycle = 146097LL * 86400;
    // The pairs cover a cycle starting at year 0, one ending at year 0 from negative years, and
    // cycles near the largest and smallest year magnitudes.
    const std::pair<const char*, const char*> cycles[] = {
        {"0-01-01 00:00:00", "400-01-01 00:00:00"},
        {"-400-03-01 00:00:00", "0-03-01 00:00:00"},
        {"999999200-12-31 23:59:59", "999999600-12-31 23:59:59"},
        {"-999999999-01-01 00:00:00", "-999999599-01-01 00:00:00"},
    };
    for (const auto& [from, to] : cycles) {
        const auto a = parse_date_time(from), b = parse_date_time(to);
        // ASSERT_TRUE leaves the test on a failed parse, so an empty optional is never
        // dereferenced below.
        ASSERT_TRUE(a && b) << from;
        EXPECT_EQ(*b - *a, cycle) << from;
    }
}
