// Win and loss statistics of the closed trades.
#include "dashboard/trade_statistics.hpp"

#include <algorithm>
#include <cmath>

#include "dashboard/timestamps.hpp"

namespace zentho::dashboard {

TradeStatistics compute_trade_statistics(std::span<const TradeResult> trades, int64_t bar_interval) noexcept {
    TradeStatistics s;
    if (trades.empty()) return s;

    double win_sum = 0.0, loss_sum = 0.0, pnl_sum = 0.0, duration_sum = 0.0;
    int64_t wins = 0, losses = 0, win_run = 0, loss_run = 0, longest_win_run = 0, longest_loss_run = 0;
    for (const TradeResult& trade : trades) {
        const double pnl = trade.pnl;
        if (pnl > 0.0) {
            ++wins;
            win_sum += pnl;
            s.largest_win = std::max(s.largest_win, pnl);  // from 0.0, below every win
            longest_win_run = std::max(longest_win_run, ++win_run);
            loss_run = 0;
        } else if (pnl < 0.0) {
            ++losses;
            loss_sum += pnl;
            s.largest_loss = std::min(s.largest_loss, pnl);
            longest_loss_run = std::max(longest_loss_run, ++loss_run);
            win_run = 0;
        }
        pnl_sum += pnl;
        duration_sum += span_as_double(trade.entry_time, trade.exit_time);
    }

    const double total = static_cast<double>(trades.size());
    s.total_trades = static_cast<int32_t>(trades.size());
    s.winning_trades = static_cast<int32_t>(wins);
    s.losing_trades = static_cast<int32_t>(losses);
    s.win_rate = static_cast<double>(wins) / total * 100.0;
    s.avg_win = wins != 0 ? win_sum / static_cast<double>(wins) : 0.0;
    s.avg_loss = losses != 0 ? loss_sum / static_cast<double>(losses) : 0.0;
    s.avg_trade = pnl_sum / total;
    s.max_consecutive_wins = static_cast<int32_t>(longest_win_run);
    s.max_consecutive_losses = static_cast<int32_t>(longest_loss_run);
    s.avg_trade_duration = duration_sum / total;
    s.avg_bars_in_trade = s.avg_trade_duration / static_cast<double>(bar_interval);
    const double win_probability = s.win_rate / 100.0;
    s.expectancy = win_probability * s.avg_win + (1.0 - win_probability) * s.avg_loss;
    // Kelly fraction W - (1 - W) / R, R the win-to-loss ratio. It has no finite value without a loss, or
    // when R is 0 or so small that the quotient overflows (no win, or a win tiny beside the loss): 0 then.
    const double win_loss_ratio = s.avg_loss != 0.0 ? s.avg_win / std::fabs(s.avg_loss) : 0.0;
    const double kelly = win_probability - (1.0 - win_probability) / win_loss_ratio;
    s.kelly_criterion = std::isfinite(kelly) ? kelly : 0.0;
    return s;
}

}  // namespace zentho::dashboard
