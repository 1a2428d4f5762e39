// The proleptic Gregorian calendar in UTC.
#include "base/civil_date.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace zentho::civil {

namespace {

// Pads with zeros to at least `width` digits, and wider values keep all their digits. For example,
// 7 at width 2 gives "07" and 12345 at width 4 gives "12345".
char* write_padded(char* out, int64_t value, int width) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    for (auto n = end - digits; n < width; ++n) *out++ = '0';
    return std::copy(digits, end, out);
}

// Reads 1 to `max_digits` decimal digits at `pos`, and no digit may follow them.
bool read_number(std::string_view text, size_t& pos, size_t max_digits, int64_t& value) noexcept {
    const size_t start = pos;
    value = 0;
    // Stops after `max_digits` digits, so a further digit makes the read fail. For example, "123"
    // with a limit of 2 reads 12, sees '3' and returns false.
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return pos > start && (pos == text.size() || text[pos] < '0' || text[pos] > '9');
}

bool expect(std::string_view text, size_t& pos, char c) noexcept {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

// 1900 is not a leap year and 2000 is. The remainders of negative multiples are 0 as well, so -4
// is a leap year.
bool is_leap_year(int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int64_t year, int month) noexcept {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects month in 1..12, the range of the table's index.
    return month == 2 && is_leap_year(year) ? 29 : days[static_cast<size_t>(month - 1)];
}

Date date_of_day(int64_t day) noexcept {
    // Civil-from-days over 400-year eras of 146097 days; the era split first keeps every
    // intermediate value in range.
    constexpr int64_t era_days = 146'097;
    int64_t era = day / era_days;
    int64_t doe = day % era_days;
    // Division truncates toward zero, and this turns it into floor division. For example, day -1
    // gives era -1 and doe 146096.
    if (doe < 0) {
        doe += era_days;
        --era;
    }
    doe += 719'468;  // shift the epoch to 0000-03-01
    era += doe / era_days;
    doe %= era_days;
    // Removes the leap days of the era so that dividing by 365 gives the year of the era, 0..399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0, with 153 days in each five-month cycle.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 belong to the next civil year. Tracing day 0: doe 135080, era 4, yoe 369, doy
    // 306, mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<int>(m), static_cast<int>(d)};
}

int64_t day_of_date(int64_t year, int month, int day) noexcept {
    // January and February count as months 10 and 11 of the previous March-based year. year - 399
    // floors the era for negative years.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

std::string date_text(int64_t day) {
    const Date date = date_of_day(day);
    char buffer[40];
    char* out = buffer;
    // The sign is written apart from the zero-padded magnitude, so year -5 becomes "-0005".
    if (date.year < 0) *out++ = '-';
    out = write_padded(out, date.year < 0 ? -date.year : date.year, 4);
    *out++ = '-';
    out = write_padded(out, date.month, 2);
    *out++ = '-';
    out = write_padded(out, date.day, 2);
    return std::string(buffer, out);
}

std::optional<int64_t> parse_date_time(std::string_view text) noexcept {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_number(text, pos, 9, year) || !expect(text, pos, '-')) return std::nullopt;
    if (!read_number(text, pos, 2, month) || !expect(text, pos, '-')) return std::nullopt;
    // At least one space must follow the day, and any further spaces are skipped.
    if (!read_number(text, pos, 2, day) || !expect(text, pos, ' ')) return std::nullopt;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!read_number(text, pos, 2, hour) || !expect(text, pos, ':')) return std::nullopt;
    if (!read_number(text, pos, 2, minute) || !expect(text, pos, ':')) return std::nullopt;
    if (!read_number(text, pos, 2, second) || pos != text.size()) return std::nullopt;
    // The sign is applied before the range checks so that the leap-year test sees the real year.
    if (negative) year = -year;
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > days_in_month(year, static_cast<int>(month))) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // |days| < 4e11, so the seconds stay far inside 64 bits.
    return day_of_date(year, static_cast<int>(month), static_cast<int>(day)) * seconds_per_day + hour * 3600 +
           minute * 60 + second;
}

}  // namespace zentho::civil
