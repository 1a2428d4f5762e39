// Win and loss statistics of the closed trades of a backtest.
#pragma once

#include <cstdint>
#include <span>

#include "core/types.hpp"
#include "dashboard/records.hpp"

namespace zentho::dashboard {

// Trades count as wins with P&L > 0 and losses with P&L < 0; a P&L of exactly 0 is neither and
// neither extends nor ends a run. `bar_interval` (seconds, at least 1) converts durations into bars.
// All zeros without trades; never fails.
TradeStatistics compute_trade_statistics(std::span<const TradeResult> trades, int64_t bar_interval) noexcept;

}  // namespace zentho::dashboard
