// The proleptic Gregorian calendar in UTC: day numbers, civil dates, their texts and the parse of
// "YYYY-MM-DD HH:MM:SS". Exact for every 64-bit day number and timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentho::civil {

inline constexpr int64_t seconds_per_day = 86'400;

struct Date {
    int64_t year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31

    friend bool operator==(const Date&, const Date&) = default;
};

// Day number of a timestamp in seconds: floor(seconds / 86400), for every 64-bit value.
constexpr int64_t day_of_seconds(int64_t seconds) noexcept {
    const int64_t day = seconds / seconds_per_day;
    return (seconds % seconds_per_day < 0) ? day - 1 : day;
}

bool is_leap_year(int64_t year) noexcept;
int days_in_month(int64_t year, int month) noexcept;

// The date of day number `day` (days since 1970-01-01).
Date date_of_day(int64_t day) noexcept;

// Days since 1970-01-01 of a valid date; exact for any year of at most 15 digits.
int64_t day_of_date(int64_t year, int month, int day) noexcept;

// "%Y-%m-%d" of day number `day`: years outside 0..9999 are written with all their digits, negative
// ones with a leading '-'.
std::string date_text(int64_t day);

// "YYYY-MM-DD HH:MM:SS" (year with an optional sign and 1 to 9 digits; month, day, hour, minute and
// second with 1 or 2 digits; one or more spaces between date and time) naming a real calendar date
// and time, as Unix seconds; nothing otherwise.
std::optional<int64_t> parse_date_time(std::string_view text) noexcept;

}  // namespace zentho::civil
