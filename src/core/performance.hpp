// Statistics of a backtest: drawdown, Sharpe ratio, average win and loss, daily returns.
#pragma once

#include "base/civil_date.hpp"
#include "core/types.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zentho {

struct PerformanceSummary {
    DrawdownSeries drawdown_series;
    types::Metrics metrics;         // "max_drawdown", "sharpe_ratio"
    types::Metrics trade_analysis;  // "avg_win", "avg_loss"; empty without trades
    std::vector<DailyReturn> daily_returns;

    // Moves the four statistics into their fields of `result`.
    void move_into(BacktestResult& result) && {
        result.metrics = std::move(metrics);
        result.trade_analysis = std::move(trade_analysis);
        result.drawdown_series = std::move(drawdown_series);
        result.daily_returns = std::move(daily_returns);
    }
};

// The last equity value of each UTC date of a curve, for the daily returns. Points arrive in curve
// order; only a point on another date than the one before reaches `enter`.
class DailyValues {
public:
    // Whether `timestamp` (seconds) falls on the date of the point before.
    bool same_day(int64_t timestamp) const noexcept { return timestamp >= day_first_ && timestamp <= day_last_; }
    // The point at `timestamp` starts another date; `previous_value` is the last value of the date
    // before, when there was one.
    void enter(int64_t timestamp, std::optional<double> previous_value);
    // One return per date, in ascending date text, from each date's last value; `last_value` is the
    // value of the last point.
    std::vector<DailyReturn> returns(double initial_capital, double last_value);

private:
    struct Day {
        int64_t day;
        double value;
    };

    // The current date as a closed range of seconds: a point inside it needs no division.
    int64_t day_first_ = std::numeric_limits<int64_t>::max();
    int64_t day_last_ = std::numeric_limits<int64_t>::min();
    std::vector<Day> days_;
    std::unordered_map<int64_t, size_t> day_index_;  // day -> position in days_, built only when needed
    size_t current_day_ = 0;
    int64_t latest_day_ = 0;  // the latest day seen: a later one is new without a lookup
};

// The statistics of an equity curve, fed one point at a time so that a run can compute them in the
// pass that makes the curve. The curve's element 0 is the starting value; every later element has a
// timestamp (seconds since the Unix epoch) until, possibly, an untimed tail. Drawdowns are fractions
// of the running peak, which starts at the initial capital; no drawdown is taken from a peak that is
// not positive, and a NaN value leaves the peak alone. All of it inline and the dates kept apart, so
// that in a run loop the running values stay in registers.
class CurveStatistics {
public:
    // `drawdowns` receives one value per timestamped point, in order.
    CurveStatistics(double initial_capital, double first_value, double* drawdowns, DailyValues& days) noexcept
        : peak_(initial_capital), series_peak_(initial_capital), drawdowns_(drawdowns), days_(&days) {
        add_to_maximum(first_value);
    }

    // The next timestamped point.
    void add(int64_t timestamp, double value) {
        // The maximum sees the untimed first value, the series does not, so the two peaks may differ
        // until the curve passes both. max_num spelled as rarely taken branches: a select would chain
        // every step to the division before it.
        if (value > peak_ || std::isnan(peak_)) [[unlikely]] peak_ = value;
        const double q = (peak_ - value) / peak_;
        if (q > max_drawdown_ && peak_ > 0.0) [[unlikely]] max_drawdown_ = q;
        if (value > series_peak_ || std::isnan(series_peak_)) [[unlikely]] series_peak_ = value;
        drawdowns_[count_++] =
            series_peak_ > 0.0 ? (series_peak_ == peak_ ? q : (series_peak_ - value) / series_peak_) : 0.0;
        if (!days_->same_day(timestamp)) [[unlikely]] {
            days_->enter(timestamp, count_ > 1 ? std::optional<double>(last_value_) : std::nullopt);
        }
        last_value_ = value;
    }

    // The next timestamped point of a curve whose element 0 was the initial capital itself: the two
    // peaks then never differ, so one suffices (the same values as add).
    void add_after_initial(int64_t timestamp, double value) {
        if (value > peak_ || std::isnan(peak_)) [[unlikely]] peak_ = value;
        const double q = (peak_ - value) / peak_;
        const bool positive = peak_ > 0.0;
        if (q > max_drawdown_ && positive) [[unlikely]] max_drawdown_ = q;
        drawdowns_[count_++] = positive ? q : 0.0;
        if (!days_->same_day(timestamp)) [[unlikely]] {
            days_->enter(timestamp, count_ > 1 ? std::optional<double>(last_value_) : std::nullopt);
        }
        last_value_ = value;
    }

    // A value past the timestamps: it counts for the maximum only.
    void add_untimed(double value) noexcept { add_to_maximum(value); }

    size_t count() const noexcept { return count_; }
    double max_drawdown() const noexcept { return max_drawdown_; }
    // The value of the last timestamped point (0 before any).
    double last_value() const noexcept { return last_value_; }

private:
    void add_to_maximum(double value) noexcept {
        if (value > peak_ || std::isnan(peak_)) peak_ = value;
        if (peak_ > 0.0) {
            const double q = (peak_ - value) / peak_;
            if (q > max_drawdown_) max_drawdown_ = q;
        }
    }

    double peak_;
    double max_drawdown_ = 0.0;
    double series_peak_;
    double* drawdowns_;
    DailyValues* days_;
    size_t count_ = 0;
    double last_value_ = 0.0;
};

// Statistics of a run. `equity[0]` is the starting value; `timestamps[k]` belongs to `equity[k + 1]`,
// and values without a timestamp give no drawdown point and no daily return. Pure and never fails.
// The drawdown series holds a copy of the timestamps it uses.
PerformanceSummary calculate_performance(std::span<const TradeResult> trades, std::span<const double> equity,
                                         std::span<const int64_t> timestamps, double initial_capital);

// The curve statistics alone (drawdown series, "max_drawdown", daily returns) of a curve whose
// timestamps are a Series: the drawdown series shares them.
PerformanceSummary curve_performance(std::span<const double> equity, const Series<int64_t>& timestamps,
                                     double initial_capital);

// Sums over trades in closing order, kept while trades are recorded so that a result needs only one
// pass over them (for the spread of their returns). Same order of additions as a pass, so the same
// values.
struct TradeTotals {
    uint64_t count = 0;
    uint64_t winning = 0;  // pnl > 0
    uint64_t losing = 0;   // pnl < 0
    double commission = -0.0;
    double win_sum = -0.0;
    double loss_sum = -0.0;
    double returns_sum = 0.0;

    void add(const TradeResult& trade) noexcept {
        ++count;
        if (trade.pnl > 0.0) {
            ++winning;
            win_sum += trade.pnl;
        } else if (trade.pnl < 0.0) {
            ++losing;
            loss_sum += trade.pnl;
        }
        commission += trade.commission_amount;
        returns_sum += trade.returns;
    }
};

TradeTotals totals_of(std::span<const TradeResult> trades) noexcept;

// The trade statistics of a summary: "sharpe_ratio" and, with trades, "avg_win" and "avg_loss".
void add_trade_statistics(std::span<const TradeResult> trades, PerformanceSummary& summary);
void add_trade_statistics(std::span<const TradeResult> trades, const TradeTotals& totals, PerformanceSummary& summary);

// Largest fall from the running peak (which starts at `initial_capital`), as a fraction of the peak.
double max_drawdown(std::span<const double> equity, double initial_capital) noexcept;

// Mean over population standard deviation of the trades' returns; 0 without spread or trades.
double sharpe_ratio(std::span<const TradeResult> trades) noexcept;
double sharpe_ratio(std::span<const TradeResult> trades, const TradeTotals& totals) noexcept;

}  // namespace zentho
