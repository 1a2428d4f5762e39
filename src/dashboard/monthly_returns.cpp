// Monthly returns on the UTC calendar.
#include "dashboard/monthly_returns.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/civil_date.hpp"

namespace zentho::dashboard {

namespace {

int64_t month_key(int64_t year, int month) noexcept { return year * 12 + (month - 1); }

// The calendar month of the current run, with the seconds it spans, so that the points inside it
// are told apart without a date conversion.
struct OpenMonth {
    int32_t year = 0;
    int32_t month = 0;
    int64_t begins = 0;  // first second of the month
    int64_t ends = 0;    // first second of the next month
    double first = 0.0;
    double last = 0.0;

    void start(const CalendarDay& day, double equity) noexcept {
        year = day.year;
        month = day.month;
        begins = civil::day_of_date(year, month, 1) * civil::seconds_per_day;
        ends = begins + int64_t{civil::days_in_month(year, month)} * civil::seconds_per_day;
        first = last = equity;
    }
    bool holds(int64_t seconds) const noexcept { return seconds >= begins && seconds < ends; }
};

}  // namespace

std::optional<CalendarDay> calendar_day(int64_t seconds) noexcept {
    const civil::Date date = civil::date_of_day(civil::day_of_seconds(seconds));
    if (date.year < std::numeric_limits<int32_t>::min() || date.year > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return CalendarDay{static_cast<int32_t>(date.year), date.month, date.day};
}

std::vector<MonthlyReturn> compute_monthly_returns(std::span<const EquityPoint> curve,
                                                   std::span<const TradeResult> trades, Interrupt& interrupt) {
    std::unordered_map<int64_t, int64_t> closed;  // month key -> trades that closed in it
    for (const TradeResult& trade : trades) {
        if (const auto day = calendar_day(trade.exit_time)) ++closed[month_key(day->year, day->month)];
    }

    std::vector<MonthlyReturn> months;
    OpenMonth open;
    bool started = false;
    const auto close_month = [&] {
        const auto count = closed.find(month_key(open.year, open.month));
        const int64_t trades_count = count == closed.end() ? 0 : count->second;
        const double change = open.first > 0.0 ? (open.last - open.first) / open.first * 100.0 : 0.0;
        months.push_back({open.year, open.month, change,
                          static_cast<int32_t>(std::min<int64_t>(trades_count, std::numeric_limits<int32_t>::max()))});
    };
    for (const EquityPoint& point : curve) {
        interrupt.tick();
        if (started && open.holds(point.timestamp)) {
            open.last = point.equity;
            continue;
        }
        const auto day = calendar_day(point.timestamp);
        if (!day) {
            if (started) open.last = point.equity;
            continue;
        }
        if (started) close_month();
        open.start(*day, point.equity);
        started = true;
    }
    if (started) close_month();

    // The curve's last month counts only when the curve reaches the end of it.
    if (!curve.empty()) {
        const auto last = calendar_day(curve.back().timestamp);
        if (last && last->day != civil::days_in_month(last->year, last->month) && !months.empty()) months.pop_back();
    }
    return months;
}

}  // namespace zentho::dashboard
