// Monthly returns of an equity curve on the UTC calendar, with the trades that closed in each month.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/interrupt.hpp"
#include "core/types.hpp"
#include "dashboard/records.hpp"

namespace zentho::dashboard {

struct CalendarDay {
    int32_t year = 1970;
    int32_t month = 1;
    int32_t day = 1;
};

// The UTC date of Unix seconds (days rounded toward minus infinity); nothing when the year does not
// fit a MonthlyReturn's 32-bit year.
std::optional<CalendarDay> calendar_day(int64_t seconds) noexcept;

// One record per run of points in one calendar month, each measured from its own first point to its
// own last; points without a date extend the current month. The last month is dropped unless the
// curve ends on its last calendar day. `trades_count` counts the trades whose exit falls in that
// month. Never fails; `interrupt` is polled along the curve.
std::vector<MonthlyReturn> compute_monthly_returns(std::span<const EquityPoint> curve,
                                                   std::span<const TradeResult> trades,
                                                   Interrupt& interrupt = Interrupt::none());

}  // namespace zentho::dashboard
