// Statistics of a backtest: drawdown, Sharpe ratio, average win and loss, daily returns.
#include "core/performance.hpp"

#include "base/civil_date.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zentho {

namespace {

// The larger of two values where a NaN operand yields the other one.
inline double max_num(double a, double b) noexcept { return (b > a || std::isnan(a)) ? b : a; }

size_t timestamped_points(std::span<const double> equity, std::span<const int64_t> timestamps) noexcept {
    return equity.empty() ? 0 : std::min(equity.size() - 1, timestamps.size());
}

// The drawdown along the curve, its maximum, and each day's last equity value. Days are told apart
// by number, so a date is formatted once per distinct day, and a day lookup is needed only once the
// days stop rising.
class CurveScan {
public:
    CurveScan(std::span<const double> equity, std::span<const int64_t> timestamps, double initial_capital)
        : equity_(equity), timestamps_(timestamps), initial_capital_(initial_capital) {}

    void run(PerformanceSummary& summary) {
        const size_t count = timestamped_points(equity_, timestamps_);
        // The maximum runs over every value, element 0 included; the series over the timestamped
        // values only, so the two peaks may differ until the curve passes both.
        double md_peak = initial_capital_;
        double md = 0.0;
        if (!equity_.empty()) add_to_max(equity_[0], md_peak, md);

        // No calls in this loop, so the peaks stay in registers.
        summary.drawdown_series.resize(count);
        types::DrawdownPoint* series = summary.drawdown_series.data();
        double peak = initial_capital_;
        for (size_t k = 0; k < count; ++k) {
            // max_num spelled as rarely taken branches: a select would chain every step to the
            // division before it. md starts at 0 and only ever takes non-NaN values.
            const double v = equity_[k + 1];
            if (v > md_peak || std::isnan(md_peak)) [[unlikely]] md_peak = v;
            const double q = (md_peak - v) / md_peak;
            if (q > md && md_peak > 0.0) [[unlikely]] md = q;
            if (v > peak || std::isnan(peak)) [[unlikely]] peak = v;
            series[k] = {timestamps_[k], peak > 0.0 ? (peak == md_peak ? q : (peak - v) / peak) : 0.0};
        }

        int64_t day = 0;
        for (size_t k = 0; k < count; ++k) {
            const int64_t d = civil::day_of_seconds(timestamps_[k]);
            if (k == 0 || d != day) {
                if (k != 0) days_[current_].value = equity_[k];
                enter_day(d);
                day = d;
            }
        }
        if (count != 0) days_[current_].value = equity_[count];
        for (size_t k = count + 1; k < equity_.size(); ++k) add_to_max(equity_[k], md_peak, md);

        summary.metrics.emplace("max_drawdown", md);
        summary.daily_returns = daily_returns();
    }

private:
    struct Day {
        int64_t day;
        double value;
    };

    static void add_to_max(double v, double& peak, double& md) noexcept {
        peak = max_num(peak, v);
        if (peak > 0.0) md = max_num(md, (peak - v) / peak);  // no drawdown from a peak that is not positive
    }

    // Makes `day` the current day, adding it when it is new.
    void enter_day(int64_t day) {
        if (days_.empty() || day > latest_day_) {
            latest_day_ = day;
            current_ = days_.size();
            days_.push_back({day, 0.0});
            if (!index_.empty()) index_.emplace(day, current_);
            return;
        }
        if (index_.empty()) {
            index_.reserve(days_.size() * 2);
            for (size_t i = 0; i < days_.size(); ++i) index_.emplace(days_[i].day, i);
        }
        const auto [it, added] = index_.emplace(day, days_.size());
        if (added) days_.push_back({day, 0.0});
        current_ = it->second;
    }

    std::vector<DailyReturn> daily_returns() const {
        std::vector<DailyReturn> returns;
        returns.reserve(days_.size());
        for (const Day& d : days_) returns.push_back({civil::date_text(d.day), d.value});
        const auto by_text = [](const DailyReturn& a, const DailyReturn& b) { return a.date < b.date; };
        if (!std::is_sorted(returns.begin(), returns.end(), by_text)) {
            std::sort(returns.begin(), returns.end(), by_text);
        }
        double prev = initial_capital_;
        for (DailyReturn& r : returns) {
            const double v = r.return_pct;
            r.return_pct = prev != 0.0 ? (v - prev) / prev : 0.0;
            prev = v;
        }
        return returns;
    }

    std::span<const double> equity_;
    std::span<const int64_t> timestamps_;
    double initial_capital_;
    std::vector<Day> days_;
    std::unordered_map<int64_t, size_t> index_;  // day -> position in days_, built only when needed
    size_t current_ = 0;
    int64_t latest_day_ = 0;  // the latest day seen: a later one is new without a lookup
};

}  // namespace

double max_drawdown(std::span<const double> equity, double initial_capital) noexcept {
    double peak = initial_capital;
    double md = 0.0;
    for (const double v : equity) {
        peak = max_num(peak, v);
        if (peak > 0.0) md = max_num(md, (peak - v) / peak);
    }
    return md;
}

double sharpe_ratio(std::span<const TradeResult> trades) noexcept {
    if (trades.empty()) return 0.0;
    const double n = static_cast<double>(trades.size());
    double sum = 0.0;
    for (const TradeResult& t : trades) sum += t.returns;
    const double mean = sum / n;
    double squares = 0.0;
    for (const TradeResult& t : trades) squares += (t.returns - mean) * (t.returns - mean);
    const double variance = squares / n;
    return variance > 0.0 ? mean / std::sqrt(variance) : 0.0;
}

PerformanceSummary calculate_performance(std::span<const TradeResult> trades, std::span<const double> equity,
                                         std::span<const int64_t> timestamps, double initial_capital) {
    PerformanceSummary summary;
    CurveScan(equity, timestamps, initial_capital).run(summary);
    summary.metrics.emplace("sharpe_ratio", sharpe_ratio(trades));

    if (!trades.empty()) {
        double wins = -0.0, losses = -0.0;
        uint64_t win_count = 0, loss_count = 0;
        for (const TradeResult& t : trades) {
            if (t.pnl > 0.0) {
                wins += t.pnl;
                ++win_count;
            } else if (t.pnl < 0.0) {
                losses += t.pnl;
                ++loss_count;
            }
        }
        summary.trade_analysis.emplace("avg_win", wins / static_cast<double>(std::max<uint64_t>(win_count, 1)));
        summary.trade_analysis.emplace("avg_loss", losses / static_cast<double>(std::max<uint64_t>(loss_count, 1)));
    }
    return summary;
}

}  // namespace zentho
