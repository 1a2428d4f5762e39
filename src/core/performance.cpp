// Statistics of a backtest: drawdown, Sharpe ratio, average win and loss, daily returns.
#include "core/performance.hpp"

#include <algorithm>

namespace zentho {

namespace {

// The larger of two values where a NaN operand yields the other one.
inline double max_num(double a, double b) noexcept { return (b > a || std::isnan(a)) ? b : a; }

// Turns an equity curve and a list of trades into the summary statistics of a backtest.
// summarise_curve feeds each timestamped curve point to CurveStatistics in one pass, which fills
// the drawdown series and the maximum drawdown and hands each new UTC date to DailyValues. Untimed
// tail values count only toward the maximum. The trade statistics come from TradeTotals sums, and
// only the Sharpe ratio needs a second pass over the trades, for the variance.
__extension__ typedef __int128 WideTime;

// Element 0 has no timestamp. Five equity values with ten timestamps give 4 points; five values
// with two timestamps give 2 points and leave two untimed values.
size_t timestamped_points(std::span<const double> equity, size_t timestamps) noexcept {
    return equity.empty() ? 0 : std::min(equity.size() - 1, timestamps);
}

// When shared_timestamps is given, the drawdown series takes a prefix of it instead of copying the
// span.
PerformanceSummary summarise_curve(std::span<const double> equity, std::span<const int64_t> timestamps,
                                   double initial_capital, const Series<int64_t>* shared_timestamps) {
    const size_t count = timestamped_points(equity, timestamps.size());
    SeriesVector<double> drawdowns(count);
    DailyValues days;
    // Without a curve the starting value is the initial capital, which leaves the maximum alone.
    CurveStatistics statistics(initial_capital, equity.empty() ? initial_capital : equity[0], drawdowns.data(), days);
    for (size_t k = 0; k < count; ++k) statistics.add(timestamps[k], equity[k + 1]);
    // The untimed tail starts at count + 1 because equity[k + 1] pairs with timestamps[k].
    for (size_t k = count + 1; k < equity.size(); ++k) statistics.add_untimed(equity[k]);
    PerformanceSummary summary;
    summary.drawdown_series =
        DrawdownSeries(shared_timestamps ? shared_timestamps->prefix(count) : Series<int64_t>(timestamps.first(count)),
                       Series<double>(std::move(drawdowns)));
    summary.metrics.emplace("max_drawdown", statistics.max_drawdown());
    // With no timestamped point no date was entered, so the returns come out empty.
    summary.daily_returns = days.returns(initial_capital, statistics.last_value());
    return summary;
}

}  // namespace

// The date being left keeps the last value seen on it. That date may be a revisited earlier one,
// whose stored value is then overwritten.
void DailyValues::enter(int64_t timestamp, std::optional<double> previous_value) {
    if (previous_value) days_[current_day_].value = *previous_value;
    const int64_t day = civil::day_of_seconds(timestamp);
    // The day's second range is formed in 128 bits and clamped, so its ends stay inside the 64-bit
    // range.
    const WideTime first = WideTime{day} * civil::seconds_per_day;
    day_first_ = first < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                             : static_cast<int64_t>(first);
    const WideTime last = first + civil::seconds_per_day - 1;
    day_last_ = last > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                           : static_cast<int64_t>(last);
    // Days usually come in rising order: a later day is new without a lookup.
    if (days_.empty() || day > latest_day_) {
        latest_day_ = day;
        // The index is kept up to date only once it exists.
        if (!day_index_.empty()) day_index_.emplace(day, days_.size());
        current_day_ = days_.size();
        days_.push_back({day, 0.0});
        return;
    }
    // The index is built on the first day that is not later than the latest one.
    if (day_index_.empty()) {
        day_index_.reserve(days_.size() * 2);
        for (size_t i = 0; i < days_.size(); ++i) day_index_.emplace(days_[i].day, i);
    }
    // A date seen before is found and reused rather than added twice.
    const auto [it, added] = day_index_.emplace(day, days_.size());
    if (added) days_.push_back({day, 0.0});
    current_day_ = it->second;
}

std::vector<DailyReturn> DailyValues::returns(double initial_capital, double last_value) {
    if (!days_.empty()) days_[current_day_].value = last_value;
    std::vector<DailyReturn> out;
    out.reserve(days_.size());
    for (const Day& d : days_) out.push_back({civil::date_text(d.day), d.value});
    const auto by_text = [](const DailyReturn& a, const DailyReturn& b) { return a.date < b.date; };
    // The sort runs only when the date texts are not already in order.
    if (!std::is_sorted(out.begin(), out.end(), by_text)) std::sort(out.begin(), out.end(), by_text);
    double prev = initial_capital;
    for (DailyReturn& r : out) {
        // return_pct holds the day's value until here. Each value becomes its change relative to
        // the value before, starting from initial_capital. With 100 initial and values 110 and 99,
        // the returns are 0.1 and -0.1. A previous value of 0 gives 0.
        const double v = r.return_pct;
        r.return_pct = prev != 0.0 ? (v - prev) / prev : 0.0;
        prev = v;
    }
    return out;
}

// A NaN value leaves the peak alone, and a drawdown is taken only below a positive peak. A peak of
// 100 followed by 80 gives 0.2.
double max_drawdown(std::span<const double> equity, double initial_capital) noexcept {
    double peak = initial_capital;
    double md = 0.0;
    for (const double v : equity) {
        peak = max_num(peak, v);
        if (peak > 0.0) md = max_num(md, (peak - v) / peak);
    }
    return md;
}

TradeTotals totals_of(std::span<const TradeResult> trades) noexcept {
    TradeTotals totals;
    for (const TradeResult& t : trades) totals.add(t);
    return totals;
}

// The variance is the population one. Returns of 0.1 and 0.3 give a mean of 0.2 and a deviation of
// 0.1, so the ratio is 2.
double sharpe_ratio(std::span<const TradeResult> trades, const TradeTotals& totals) noexcept {
    if (trades.empty()) return 0.0;
    const double n = static_cast<double>(trades.size());
    const double mean = totals.returns_sum / n;
    double squares = 0.0;
    for (const TradeResult& t : trades) squares += (t.returns - mean) * (t.returns - mean);
    const double variance = squares / n;
    return variance > 0.0 ? mean / std::sqrt(variance) : 0.0;
}

double sharpe_ratio(std::span<const TradeResult> trades) noexcept { return sharpe_ratio(trades, totals_of(trades)); }

void add_trade_statistics(std::span<const TradeResult> trades, const TradeTotals& totals, PerformanceSummary& summary) {
    summary.metrics.emplace("sharpe_ratio", sharpe_ratio(trades, totals));
    if (trades.empty()) return;
    // The divisor is at least 1, so with no wins avg_win is win_sum itself, -0.0.
    summary.trade_analysis.emplace("avg_win", totals.win_sum / static_cast<double>(std::max<uint64_t>(totals.winning, 1)));
    summary.trade_analysis.emplace("avg_loss",
                                   totals.loss_sum / static_cast<double>(std::max<uint64_t>(totals.losing, 1)));
}

void add_trade_statistics(std::span<const TradeResult> trades, PerformanceSummary& summary) {
    add_trade_statistics(trades, totals_of(trades), summary);
}

PerformanceSummary calculate_performance(std::span<const TradeResult> trades, std::span<const double> equity,
                                         std::span<const int64_t> timestamps, double initial_capital) {
    // A null shared_timestamps makes the drawdown series copy its timestamps.
    PerformanceSummary summary = summarise_curve(equity, timestamps, initial_capital, nullptr);
    add_trade_statistics(trades, summary);
    return summary;
}

PerformanceSummary curve_performance(std::span<const double> equity, const Series<int64_t>& timestamps,
                                     double initial_capital) {
    return summarise_curve(equity, timestamps.span(), initial_capital, &timestamps);
}

}  // namespace zentho
