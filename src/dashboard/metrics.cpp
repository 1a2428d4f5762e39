// The performance metrics in one streaming pass over the curve, block by block, without a copy of
// it. Only the running peak is a sequential walk; the drawdown and return sums are taken about a
// center known before the pass and accumulated in four interleaved lanes, which the loader runs as
// AVX2 or SSE2 alike. The centers come from a sample of the curve, so the centered sums lose
// nothing to cancellation; the last bits may differ from a strictly sequential sum. The log-equity
// trend line is fitted block by block and merged, so its residuals never come from a difference
// of sums.
#include "dashboard/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dashboard/lanes.hpp"
#include "dashboard/natural_log.hpp"
#include "dashboard/timestamps.hpp"

namespace zentho::dashboard {

namespace {

constexpr double seconds_per_day = 86'400.0;
constexpr double days_per_year = 365.0;
constexpr double risk_free_growth = 1.02;
constexpr double sterling_threshold = -0.1;
constexpr double treynor_offset = 0.02;
constexpr double jensen_offset = 0.08;
constexpr double commission_impact_floor = 0.01;
// Cornish-Fisher expansion at z = 1.645: z^2 - 1 and -(z^3 - 3z).
constexpr double cf_z = 1.645;
constexpr double cf_skew = 1.706025;
constexpr double cf_kurtosis = 0.4835888750000006;

constexpr size_t block_size = 512;
constexpr size_t lanes = lane_count;

double round_at(double x, double scale) noexcept { return std::round(x * scale) / scale; }
double round2(double x) noexcept { return round_at(x, 100.0); }
double round4(double x) noexcept { return round_at(x, 10'000.0); }
double round6(double x) noexcept { return round_at(x, 1'000'000.0); }
// A fraction as a percentage with two decimals: x * 100, then rounded at 100.
double percent2(double x) noexcept { return round2(x * 100.0); }

// The running peak (from the first point) and the longest stretch below it, point by point; a
// point equal to the peak neither starts nor ends a drawdown, and NaN never becomes the peak.
struct PeakTrack {
    double peak;
    bool in_drawdown = false;
    int64_t drawdown_start = 0;
    uint64_t longest_drawdown = 0;  // timestamp units

    // The peak after the point.
    double add(int64_t t, double equity) noexcept {
        if (equity > peak) [[unlikely]] {
            if (in_drawdown) {
                longest_drawdown = std::max(longest_drawdown, forward_span(drawdown_start, t));
                in_drawdown = false;
            }
            peak = equity;
        } else if (equity < peak && !in_drawdown) [[unlikely]] {
            drawdown_start = t;
            in_drawdown = true;
        }
        return peak;
    }
    void finish(int64_t last_t) noexcept {
        if (in_drawdown) longest_drawdown = std::max(longest_drawdown, forward_span(drawdown_start, last_t));
    }
};

// Sums over the drawdown fractions x = (equity - peak) / peak of the points whose peak is positive.
struct DrawdownSums {
    Lanes deepest{};        // min of x (0 or less)
    Lanes ulcer_squares{};  // (100 x)^2 over x < 0
    Lanes ulcer_points{};
    Lanes sterling_sum{};  // -x over x < -0.1
    Lanes sterling_points{};
    Lanes burke_squares{};  // x^2 over x < 0

    // Points without a positive peak are left out by the caller (x = 0 adds nothing).
    void add(const Lanes& x) noexcept {
        const Lanes zero{};
        const Lanes one = zero + 1.0;
        deepest = x < deepest ? x : deepest;
        const LaneMask below = x < 0.0;
        const Lanes negative = below ? x : zero;
        const Lanes d = negative * 100.0;
        ulcer_squares += d * d;
        ulcer_points += below ? one : zero;
        const LaneMask deep = x < sterling_threshold;
        sterling_sum += deep ? -x : zero;
        sterling_points += deep ? one : zero;
        burke_squares += negative * negative;
    }
};

// Sums over the period returns, about a center c near their mean: d = r - c.
struct ReturnSums {
    double center;
    double rf;
    Lanes sum{};  // of d
    Lanes squares{};
    Lanes cubes{};
    Lanes fourths{};
    Lanes up{};                // r - rf over r > rf
    Lanes down{};              // rf - r over r < rf
    Lanes downside_squares{};  // min(r - rf, 0)^2

    void add(const Lanes& r, const LaneMask& valid) noexcept {
        const Lanes zero{};
        const Lanes d = valid ? r - center : zero;
        const Lanes d2 = d * d;
        sum += d;
        squares += d2;
        cubes += d2 * d;
        fourths += d2 * d2;
        const Lanes excess = r - rf;
        up += (valid & (excess > 0.0)) ? excess : zero;
        const Lanes short_of = rf - r;
        down += (valid & (short_of > 0.0)) ? short_of : zero;
        const Lanes below = (valid & (excess < 0.0)) ? excess : zero;
        downside_squares += below * below;
    }
};

// The least-squares line through the logarithms y of the positive equities against their index j
// among them, grown a block of logs at a time. A block is fitted on its own, its residuals taken in
// a second pass over its logs (still in cache), and merged with the fit so far by the exact update
// for two point sets, whose added terms are squares. Computing the residual sum instead as
// Syy - slope * Sxy cancels to nothing on a nearly straight curve, which a strategy that rarely
// trades produces.
struct TrendFit {
    double center = 0.0;  // the first log; the fit works on y - center, exact for nearby values
    uint64_t count = 0;
    double mean = 0.0;       // of y - center
    double co_moment = 0.0;  // sum of (j - mean j) (y - mean y)
    double residuals = 0.0;  // sum of the squared residuals of the fitted line

    // Sum of (j - mean j)^2 over n consecutive indices.
    static double index_spread(double n) noexcept { return n * (n * n - 1.0) / 12.0; }

    // Appends the points of `logs` with the next `length` indices.
    [[gnu::always_inline]] inline void add_block(const double* logs, size_t length) noexcept {
        if (length == 0) return;
        if (count == 0) center = logs[0];
        // About the block's first log: w = y - first stays small, and first - center is exact while
        // the two logs are within a factor of two.
        const double first = logs[0];
        // Two lane vectors a step, which halves the chains of dependent additions.
        const size_t full = length - length % (2 * lanes);
        const Lanes origin = Lanes{} + first;
        const Lanes steps = {0.0, 1.0, 2.0, 3.0};
        const double n_b = static_cast<double>(length);
        const double middle = (n_b - 1.0) / 2.0;

        // The indices u = j - middle sum to zero, so the sum of u w is the co-moment about the means.
        Lanes sums[2]{}, products[2]{};
        for (size_t j = 0; j < full; j += 2 * lanes) {
            for (size_t k = 0; k < 2; ++k) {
                Lanes w;
                load_lanes(w, logs + j + k * lanes);
                w -= origin;
                sums[k] += w;
                products[k] += ((static_cast<double>(j + k * lanes) - middle) + steps) * w;
            }
        }
        double sum = lane_sum(sums[0] + sums[1]);
        double co_b = lane_sum(products[0] + products[1]);
        for (size_t j = full; j < length; ++j) {
            sum += logs[j] - first;
            co_b += (static_cast<double>(j) - middle) * (logs[j] - first);
        }
        const double local_mean = sum / n_b;
        const double spread_b = index_spread(n_b);
        const double slope_b = length >= 2 ? co_b / spread_b : 0.0;

        Lanes squares[2]{};
        for (size_t j = 0; j < full; j += 2 * lanes) {
            for (size_t k = 0; k < 2; ++k) {
                const Lanes u = (static_cast<double>(j + k * lanes) - middle) + steps;
                Lanes y;
                load_lanes(y, logs + j + k * lanes);
                const Lanes e = ((y - origin) - local_mean) - slope_b * u;
                squares[k] += e * e;
            }
        }
        double rss_b = lane_sum(squares[0] + squares[1]);
        for (size_t j = full; j < length; ++j) {
            const double e = ((logs[j] - first) - local_mean) - slope_b * (static_cast<double>(j) - middle);
            rss_b += e * e;
        }
        const double mean_b = (first - center) + local_mean;

        if (count == 0) {
            count = length;
            mean = mean_b;
            co_moment = co_b;
            residuals = rss_b;
            return;
        }
        // The line through both sets misses each set's own line by its slope and its mean point
        // by the gap between the means.
        const double n_a = static_cast<double>(count);
        const double n = n_a + n_b;
        const double weight = n_a * n_b / n;
        const double dx = n / 2.0;  // from the mean index so far to the block's
        const double dy = mean_b - mean;
        const double spread_a = index_spread(n_a);
        const double co = co_moment + co_b + weight * dx * dy;
        const double slope = co / index_spread(n);
        const double off_a = co_moment - slope * spread_a;  // spread_a * (slope_a - slope)
        const double off_b = co_b - slope * spread_b;
        const double off_means = dy - slope * dx;
        residuals += rss_b + weight * off_means * off_means;
        if (spread_a > 0.0) residuals += off_a * off_a / spread_a;
        if (spread_b > 0.0) residuals += off_b * off_b / spread_b;
        mean += dy * (n_b / n);
        co_moment = co;
        count += length;
    }
};

struct TailLoss {
    double var = 0.0;   // the q-th smallest return
    double cvar = 0.0;  // the mean of the q smallest
};

// What a sample of the returns tells before the pass: a bound a little above the 5 % tail, so that
// only the values below it need keeping, and a center near the mean for the return sums.
struct ReturnSample {
    double bound = std::numeric_limits<double>::infinity();
    double center = 0.0;
    size_t expected_below = 0;  // about how many returns fall below the bound

    ReturnSample(std::span<const EquityPoint> curve, size_t tail) {
        constexpr size_t sample_size = 4096;
        const size_t m = curve.size() - 1;
        const size_t size = std::min(m, sample_size);
        std::vector<double> sample(size);
        for (size_t s = 0; s < size; ++s) sample[s] = curve[1 + s * m / size].returns;
        const auto numbers_end = std::partition(sample.begin(), sample.end(), [](double x) { return std::isfinite(x); });
        const size_t numbers = static_cast<size_t>(numbers_end - sample.begin());
        if (numbers != 0) {
            double sum = 0.0;
            for (auto it = sample.begin(); it != numbers_end; ++it) sum += *it;
            center = sum / static_cast<double>(numbers);
        }
        if (m <= 4 * sample_size) return;  // few enough to keep them all
        // The tail's share of the sample plus a margin of about five standard deviations.
        const size_t expected = tail * size / m;
        const size_t rank = expected + 5 * static_cast<size_t>(std::sqrt(static_cast<double>(expected))) + 16;
        if (rank >= numbers) return;
        std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(rank), numbers_end);
        bound = sample[rank];
        expected_below = (rank + 1) * (m / size + 1);
    }
};

// The q = ceil(m / 20) smallest returns, NaN ranking above every number: the values below the
// bound are kept (a block at a time, without branches), those at it only counted.
class TailGather {
public:
    TailGather(size_t m, double bound, size_t expected_below) : q_(std::max<size_t>((m + 19) / 20, 1)), bound_(bound) {
        below_.reserve(std::min(expected_below + expected_below / 4, m));
    }

    void add_block(const double* returns, size_t count) {
        double kept[block_size];
        size_t k = 0;
        size_t at = 0;
        for (size_t j = 0; j < count; ++j) {
            kept[k] = returns[j];
            k += returns[j] < bound_;
            at += returns[j] == bound_;
        }
        at_bound_ += at;
        below_.insert(below_.end(), kept, kept + k);
    }

    // True when the values below the bound and at it hold the whole tail; otherwise lift() the
    // bound and gather again.
    bool complete() const noexcept { return below_.size() + at_bound_ >= q_ || std::isinf(bound_); }
    void lift() {
        bound_ = std::numeric_limits<double>::infinity();
        below_.clear();
        at_bound_ = 0;
    }

    TailLoss result() {
        const size_t q = q_;
        if (below_.size() >= q) {
            std::nth_element(below_.begin(), below_.begin() + static_cast<ptrdiff_t>(q - 1), below_.end());
            double sum = 0.0;
            for (size_t i = 0; i < q; ++i) sum += below_[i];
            return {below_[q - 1], sum / static_cast<double>(q)};
        }
        if (below_.size() + at_bound_ >= q) {
            double sum = 0.0;
            for (const double r : below_) sum += r;
            sum += static_cast<double>(q - below_.size()) * bound_;
            return {bound_, sum / static_cast<double>(q)};
        }
        // Fewer numbers than the tail holds: NaN fills it.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }

private:
    size_t q_;
    double bound_;
    std::vector<double> below_;
    size_t at_bound_ = 0;
};

// Everything the pass carries from block to block.
struct PassState {
    PeakTrack peak;
    DrawdownSums drawdowns;
    ReturnSums returns;
    TrendFit trend;
    TailGather tail;
};

// One block of `length` points, followed in the curve by `ahead` more (at most a block): the sequential
// peak walk first, then the lane sums over the block's copies, and the block's share of the tail.
__attribute__((target_clones("avx2", "default"))) void scan_block(PassState& state, const EquityPoint* points,
                                                                    size_t length, size_t ahead) {
    if (length == 0) return;  // never, but said: the compiler then knows the copies below are filled
    alignas(32) double equities[block_size];
    alignas(32) double returns[block_size];
    alignas(32) double peaks[block_size];
    alignas(32) double logs[block_size];
    bool all_positive = true;
    for (size_t j = 0; j < length; ++j) {
        // The next block streams in while this one is worked on; no address past the curve is formed.
        if (j % 2 == 0 && j < ahead) __builtin_prefetch(points + length + j, 0, 0);
        const double equity = points[j].equity;
        equities[j] = equity;
        returns[j] = points[j].returns;
        peaks[j] = state.peak.add(points[j].timestamp, equity);
        all_positive &= equity > 0.0;
    }
    const size_t full = length - length % lanes;

    for (size_t j = 0; j < full; j += lanes) {
        Lanes equity, peak;
        __builtin_memcpy(&equity, equities + j, sizeof equity);
        __builtin_memcpy(&peak, peaks + j, sizeof peak);
        const LaneMask counted = peak > 0.0;
        // Lanes without a positive peak divide 1 by 1 and add nothing.
        const Lanes one = Lanes{} + 1.0;
        const Lanes base = counted ? peak : one;
        const Lanes x = ((counted ? equity : one) - base) / base;
        state.drawdowns.add(x);
    }
    for (size_t j = full; j < length; ++j) {
        if (!(peaks[j] > 0.0)) continue;
        Lanes x{};
        x[0] = (equities[j] - peaks[j]) / peaks[j];
        state.drawdowns.add(x);
    }

    for (size_t j = 0; j < full; j += lanes) {
        Lanes r;
        __builtin_memcpy(&r, returns + j, sizeof r);
        state.returns.add(r, LaneMask{} == 0);
    }
    for (size_t j = full; j < length; ++j) {
        Lanes r{};
        r[0] = returns[j];
        state.returns.add(r, LaneMask{-1, 0, 0, 0});
    }

    if (all_positive) [[likely]] {
        natural_logs(equities, length, logs);
        state.trend.add_block(logs, length);
    } else {
        alignas(32) double positives[block_size];
        size_t count = 0;
        for (size_t j = 0; j < length; ++j) {
            positives[count] = equities[j];
            count += equities[j] > 0.0;
        }
        natural_logs(positives, count, logs);
        state.trend.add_block(logs, count);
    }

    state.tail.add_block(returns, length);
}

}  // namespace

double compute_ulcer_index(std::span<const EquityPoint> curve) noexcept {
    if (curve.empty()) return 0.0;
    double peak = curve.front().equity;
    double squares = 0.0;
    uint64_t points = 0;
    for (const EquityPoint& point : curve) {
        if (point.equity > peak) peak = point.equity;
        if (!(peak > 0.0)) continue;
        const double d = (point.equity - peak) / peak * 100.0;
        if (d < 0.0) {
            squares += d * d;
            ++points;
        }
    }
    return points == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(points));
}

PerformanceMetrics compute_performance_metrics(std::span<const EquityPoint> curve, const MetricsInputs& inputs,
                                               Interrupt& interrupt) {
    const size_t n = curve.size();
    const double first = n >= 1 ? curve.front().equity : 1.0;
    const double total_return = n >= 1 && first > 0.0 ? curve.back().equity / first - 1.0 : 0.0;
    // Whole days between the first and last point, at least one.
    uint64_t whole_days = 1;
    if (n >= 1) {
        whole_days = std::max<uint64_t>(forward_span(curve.front().timestamp, curve.back().timestamp) / 86'400, 1);
    }
    const double annual = std::pow(1.0 + total_return, days_per_year / static_cast<double>(whole_days)) - 1.0;

    double gross_profit = 0.0, gross_loss = 0.0;
    for (const TradeResult& trade : inputs.trades) {
        if (trade.pnl > 0.0) gross_profit += trade.pnl;
        if (trade.pnl < 0.0) gross_loss += std::fabs(trade.pnl);
    }

    PerformanceMetrics out;
    out.total_return = percent2(total_return);
    out.total_return_percent = percent2(total_return);
    out.annual_return = percent2(annual);
    out.profit_factor = gross_loss > 0.0 ? round2(gross_profit / gross_loss) : 0.0;

    const double commission = inputs.total_commission;
    out.total_commission = round2(commission);
    out.commission_pct_of_capital = first > 0.0 ? percent2(commission / first) : 0.0;
    out.avg_commission_per_trade =
        inputs.total_trades != 0 ? round2(commission / static_cast<double>(inputs.total_trades)) : 0.0;
    const double return_money = std::fabs(total_return * first);
    out.commission_impact_on_returns =
        return_money > commission_impact_floor ? percent2(commission / return_money) : 0.0;

    if (n < 2) {
        out.ulcer_index = round2(compute_ulcer_index(curve));
        return out;
    }

    const size_t m = n - 1;
    const double periods = seconds_per_day / static_cast<double>(inputs.bar_interval) * days_per_year;
    const double rf = std::pow(risk_free_growth, 1.0 / std::max(periods, 1.0)) - 1.0;
    const double sp = std::sqrt(periods);

    const ReturnSample sample(curve, (m + 19) / 20);
    PassState state{PeakTrack{first}, {}, ReturnSums{sample.center, rf}, {},
                    TailGather(m, sample.bound, sample.expected_below)};

    // Point 0 counts for the drawdowns and the trend but has no return.
    state.peak.add(curve[0].timestamp, first);
    if (first > 0.0) {
        double y;
        natural_logs(&first, 1, &y);
        state.trend.add_block(&y, 1);
    }
    for (size_t begin = 1; begin < n; begin += block_size) {
        const size_t length = std::min(block_size, n - begin);
        scan_block(state, curve.data() + begin, length, std::min(block_size, n - begin - length));
        interrupt.tick(length);
    }
    state.peak.finish(curve.back().timestamp);
    TailGather& tail = state.tail;
    if (!tail.complete()) {
        tail.lift();
        double returns[block_size];
        for (size_t begin = 1; begin < n; begin += block_size) {
            const size_t length = std::min(block_size, n - begin);
            for (size_t j = 0; j < length; ++j) returns[j] = curve[begin + j].returns;
            tail.add_block(returns, length);
            interrupt.tick(length);
        }
    }
    const TailLoss loss = tail.result();

    // Return moments: sample variance of r (and of r - rf, the same spread), downside deviation,
    // and the population moments behind the Cornish-Fisher value at risk.
    const ReturnSums& rs = state.returns;
    const double count = static_cast<double>(m);
    const double shift = lane_sum(rs.sum) / count;  // mean of r minus the center
    const double mean_r = rs.center + shift;
    const double mean_e = mean_r - rf;
    const double central_squares = std::max(lane_sum(rs.squares) - shift * lane_sum(rs.sum), 0.0);
    const double var_r = m >= 2 ? central_squares / (count - 1.0) : 0.0;
    const double var_e = var_r;
    const double downside_var = lane_sum(rs.downside_squares) / count;
    const double up = lane_sum(rs.up);
    const double down = lane_sum(rs.down);

    const double m2 = central_squares / count;
    const double e2 = lane_sum(rs.squares) / count;
    const double e3 = lane_sum(rs.cubes) / count;
    const double e4 = lane_sum(rs.fourths) / count;
    const double m3 = e3 - 3.0 * shift * e2 + 2.0 * shift * shift * shift;
    const double m4 = e4 - 4.0 * shift * e3 + 6.0 * shift * shift * e2 - 3.0 * shift * shift * shift * shift;
    const double sigma = std::sqrt(m2);
    double skew = 0.0, kurtosis = 0.0;
    if (sigma > 0.0) {
        skew = m3 / (m2 * sigma);
        kurtosis = m4 / (m2 * m2) - 3.0;
    }
    const double modified = sigma * std::fabs(cf_z + skew / 6.0 * cf_skew - kurtosis / 24.0 * cf_kurtosis);

    // Drawdown sums.
    const DrawdownSums& ds = state.drawdowns;
    const double dd = std::min({ds.deepest[0], ds.deepest[1], ds.deepest[2], ds.deepest[3]});
    const double ulcer_points = lane_sum(ds.ulcer_points);
    const double ulcer = ulcer_points > 0.0 ? std::sqrt(lane_sum(ds.ulcer_squares) / ulcer_points) : 0.0;
    const double sterling_points = lane_sum(ds.sterling_points);
    const double sterling = sterling_points > 0.0 ? annual / (lane_sum(ds.sterling_sum) / sterling_points) : 0.0;
    const double burke_squares = lane_sum(ds.burke_squares);

    // Trend of the log equity: slope over the index and the spread of the residuals.
    const TrendFit& trend = state.trend;
    double kestner = 0.0;
    if (trend.count >= 3) {
        const double p = static_cast<double>(trend.count);
        const double slope = trend.co_moment / TrendFit::index_spread(p);
        const double s2 = trend.residuals / (p - 2.0);
        kestner = s2 > 0.0 ? std::sqrt(p - 2.0) * slope / std::sqrt(s2) : 0.0;
    }

    out.sharpe_ratio = var_r > 0.0 ? round2(mean_e / std::sqrt(var_r) * sp) : 0.0;
    out.sortino_ratio = downside_var > 0.0 ? round2(mean_e / std::sqrt(downside_var) * sp) : 0.0;
    out.calmar_ratio = dd != 0.0 ? round2(annual / std::fabs(dd)) : 0.0;
    out.max_drawdown = percent2(std::fabs(dd));
    out.volatility = round6(std::sqrt(var_r) * sp);
    out.downside_volatility = round6(std::sqrt(downside_var) * sp);
    out.var_95 = round4(-loss.var);
    out.cvar_95 = round4(-loss.cvar);
    out.recovery_factor = dd != 0.0 ? round2(total_return / std::fabs(dd)) : 0.0;
    out.ulcer_index = round2(ulcer);
    out.information_ratio = var_e > 0.0 ? round2(mean_e / std::sqrt(var_e) * sp) : 0.0;
    out.treynor_ratio = round2(annual - treynor_offset);
    out.tracking_error = round4(std::sqrt(var_e) * sp);
    out.jensen_alpha = round4(annual - jensen_offset);
    out.modified_sharpe_ratio = modified > 0.0 ? round2(mean_e / modified * sp) : 0.0;
    out.max_drawdown_duration_days =
        round_at(static_cast<double>(state.peak.longest_drawdown) / seconds_per_day, 10.0);
    out.sterling_ratio = round2(sterling);
    out.burke_ratio = burke_squares > 0.0 ? round2(annual / std::sqrt(burke_squares)) : 0.0;
    out.omega_ratio = down > 0.0 ? round2(up / down) : 0.0;
    out.kestner_ratio = round2(kestner);
    return out;
}

}  // namespace zentho::dashboard
