// The 28 performance metrics: hand-computed curves, the guarded cases, and agreement with a plain
// transcription of the formulas (sequential sums, Welford, sorted tail) on random curves.
#include "dashboard/metrics.hpp"
#include "dashboard/natural_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace zentho;
using namespace zentho::dashboard;

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Rounds half away from zero on a grid of 1/scale. For example, round_at(32.0 / 11, 100) turns
// 2.909 into 2.91, the profit factor the hand-computed test expects.
double round_at(double x, double scale) { return std::round(x * scale) / scale; }
// min(x, 0) where NaN counts as absent.
double min0(double x) { return x < 0 ? x : 0.0; }
// Turns a fraction into a percent with two decimals. For example, 0.21 becomes 21.0 and 3 / 21 =
// 0.142857 becomes 14.29.
double pct2(double x) { return round_at(x * 100.0, 100.0); }

// The formulas as written: one walk per quantity, sequential sums, Welford's running variance,
// a sorted copy for the tail, two passes for the trend line.
PerformanceMetrics reference(const std::vector<EquityPoint>& c, int64_t interval, const std::vector<double>& pnl = {},
                             double cm = 0.0, uint64_t t = 0) {
    // n counts points, and every later guard tests it: n < 1 skips the curve-based sums, and n < 2
    // returns before any ratio.
    const size_t n = c.size();
    PerformanceMetrics out;
    // A non-positive first equity, or an empty curve, gives a total return of 0 instead of a
    // division by zero or a flipped sign. For 100 to 121 it is 121 / 100 - 1 = 0.21.
    const double r_total = n >= 1 && c[0].equity > 0 ? c[n - 1].equity / c[0].equity - 1 : 0.0;
    double days = 1;
    // The span is counted in whole days by integer division and floored at 1, so the exponent 365
    // / days stays finite. Four daily points span 259200 s, giving 3 days, and a single point
    // counts as 1.
    if (n >= 1) days = static_cast<double>(std::max<int64_t>((c[n - 1].timestamp - c[0].timestamp) / 86400, 1));
    // Compounds the total return to a year without any cap. For example, 1.21^(365/3) - 1 is
    // enormous, and Treynor, Jensen, Calmar and Burke inherit it.
    const double a = std::pow(1 + r_total, 365 / days) - 1;
    double gp = 0, gl = 0;
    // Zero pnl adds to neither sum, and a NaN fails both comparisons, so it is dropped.
    for (double p : pnl) {
        if (p > 0) gp += p;
        if (p < 0) gl += std::fabs(p);
    }
    // e0 is the base for commission as a share of capital. An empty curve falls back to 1.0 here.
    const double e0 = n >= 1 ? c[0].equity : 1.0;
    // dd is the most negative fraction below the running peak, starting at 0. A NaN equity never
    // raises the peak, and std::min(dd, NaN) returns dd, so NaN points leave it unchanged.
    double dd = 0;
    double peak = n ? c[0].equity : 0;
    for (const auto& p : c) {
        if (p.equity > peak) peak = p.equity;
        if (peak > 0) dd = std::min(dd, (p.equity - peak) / peak);
    }
    // The second walk restarts the peak for the ulcer index, which works in percent. k counts only
    // points strictly below their peak. In the hand curve only 99 sits under 110, so d = -10 and
    // the ulcer index is 10.
    peak = n ? c[0].equity : 0;
    double u2 = 0;
    int k = 0;
    for (const auto& p : c) {
        if (p.equity > peak) peak = p.equity;
        if (peak > 0) {
            const double d = (p.equity - peak) / peak * 100;
            if (d < 0) u2 += d * d, ++k;
        }
    }
    // With no point underwater, the ulcer index is 0 instead of 0 / 0.
    const double ulcer = k ? std::sqrt(u2 / k) : 0.0;
    out.total_return = out.total_return_percent = pct2(r_total);
    out.annual_return = pct2(a);
    // When no trade lost, the profit factor is 0 rather than infinity.
    out.profit_factor = gl > 0 ? round_at(gp / gl, 100) : 0.0;
    out.total_commission = round_at(cm, 100);
    out.commission_pct_of_capital = e0 > 0 ? pct2(cm / e0) : 0.0;
    // With no trades, the commission per trade is 0, even when commission was paid.
    out.avg_commission_per_trade = t != 0 ? round_at(cm / static_cast<double>(t), 100) : 0.0;
    // Commission is compared with the money gained or lost, r_total * e0. When that is 0.01 or
    // less, the impact is 0. In the hand curve it is 0.21 * 100 = 21, and 3 / 21 gives 14.29.
    out.commission_impact_on_returns = std::fabs(r_total * e0) > 0.01 ? pct2(cm / std::fabs(r_total * e0)) : 0.0;
    out.ulcer_index = round_at(ulcer, 100);
    // Curves of fewer than two points stop here, so every ratio, including Treynor and Jensen,
    // keeps its default of 0.
    if (n < 2) return out;

    // Finds the longest underwater spell in seconds. A spell opens at the first point strictly
    // below the peak and closes only at a new high strictly above it, so returning to the old peak
    // does not close it. In the hand curve, 99 at 172800 opens the spell and 121 at 259200 closes
    // it, giving 86400 s.
    int64_t dur = 0, start = 0;
    bool in = false;
    peak = c[0].equity;
    for (const auto& p : c) {
        if (p.equity > peak) {
            if (in) dur = std::max(dur, p.timestamp - start), in = false;
            peak = p.equity;
        } else if (p.equity < peak && !in) {
            start = p.timestamp, in = true;
        }
    }
    // A spell still open at the end runs to the last timestamp.
    if (in) dur = std::max(dur, c[n - 1].timestamp - start);

    // There is one return per point after the first; the first point's return field is never read.
    const size_t m = n - 1;
    // Bars per year. Daily bars give 365 and 60-second bars give 525600.
    const double big_p = 86400.0 / static_cast<double>(interval) * 365;
    // This is the per-bar rate that compounds to 1.02 over big_p bars. big_p is floored at 1 so
    // that bars longer than a year do not raise the exponent above 1.
    const double rf = std::pow(1.02, 1 / std::max(big_p, 1.0)) - 1;
    // mr and m2r hold Welford's mean and M2 for raw returns, and me and m2e hold the same for
    // returns in excess of rf. up and down feed Omega, and dsq collects squared negative excess
    // for the downside deviation.
    double mr = 0, m2r = 0, me = 0, m2e = 0, up = 0, down = 0, dsq = 0;
    std::vector<double> r;
    for (size_t i = 1; i < n; ++i) {
        // kk is the number of returns seen so far, so each Welford update divides by the current
        // count.
        const double x = c[i].returns, e = x - rf, kk = static_cast<double>(i);
        double b = mr;
        mr = b + (x - b) / kk;
        // M2 grows by (x - new mean) * (x - old mean), which needs b to hold the mean from before
        // the update.
        m2r += (x - mr) * (x - b);
        b = me;
        me = b + (e - b) / kk;
        m2e += (e - me) * (e - b);
        // A return exactly equal to rf adds to neither side of Omega.
        if (x > rf) up += x - rf;
        if (x < rf) down += rf - x;
        dsq += min0(e) * min0(e);
        r.push_back(x);
    }
    // This is the sample variance over m - 1. With a single return it is 0, which is why the
    // two-point curve's Sharpe, information ratio and volatility all stay 0.
    const double var_r = m >= 2 ? m2r / static_cast<double>(m - 1) : 0, var_e = m >= 2 ? m2e / static_cast<double>(m - 1) : 0;
    // The downside deviation divides by all m returns, not only the negative ones. One falling
    // return therefore still gives a positive value, which makes the two-point Sortino negative.
    const double ddev2 = dsq / static_cast<double>(m);
    // Ascending with NaN after every number.
    std::vector<double> sorted = r;
    // A bare < would not give std::sort a strict weak order once NaN is present. This comparator
    // puts every number before every NaN, so NaN can enter the tail only when fewer than q numbers
    // exist.
    std::sort(sorted.begin(), sorted.end(), [](double x, double z) { return !std::isnan(x) && (std::isnan(z) || x < z); });
    // Worked sizes: 3 returns give q = 1, 20 give 1, and 21 give (21 + 19) / 20 = 2.
    const size_t q = std::min(std::max<size_t>((m + 19) / 20, 1), m);  // ceil(5 % of m)
    double tail = 0;
    for (size_t i = 0; i < q; ++i) tail += sorted[i];
    // The population mean and standard deviation, divided by m, are taken in two passes for skew
    // and kurtosis. They are kept separate from the Welford sample figures.
    double mu = 0;
    for (double x : r) mu += x;
    mu /= static_cast<double>(m);
    double s2 = 0;
    for (double x : r) s2 += (x - mu) * (x - mu);
    const double sigma = std::sqrt(s2 / static_cast<double>(m));
    double skew = 0, kurt = 0;
    // When there is no spread, skew and excess kurtosis stay 0 instead of dividing by zero.
    if (sigma * sigma > 0) {
        for (double x : r) skew += std::pow((x - mu) / sigma, 3), kurt += std::pow((x - mu) / sigma, 4);
        skew /= static_cast<double>(m);
        kurt = kurt / static_cast<double>(m) - 3;
    }
    // With sigma at 0 this is 0, which keeps the modified Sharpe at 0 below.
    const double mvar = sigma * std::fabs(1.645 + skew / 6 * 1.706025 - kurt / 24 * 0.4835888750000006);
    double st = 0, b2 = 0;
    int sk = 0;
    peak = c[0].equity;
    // Equity equal to the peak goes to the else branch with x = 0, which adds nothing. Sterling
    // counts only points deeper than 10%, so the hand curve's -0.1 exactly does not count. Burke
    // sums the squares of every point below the peak.
    for (const auto& p : c) {
        if (p.equity > peak) {
            peak = p.equity;
        } else if (peak > 0) {
            const double x = (p.equity - peak) / peak;
            if (x < -0.1) st += std::fabs(x), ++sk;
            if (x < 0) b2 += x * x;
        }
    }
    // Only positive equities enter the log line, so zero, negative and NaN points are dropped. j
    // then counts the kept values, so a dropped point closes its gap instead of leaving a hole in
    // the x axis.
    std::vector<double> y;
    for (const auto& p : c) {
        if (p.equity > 0) y.push_back(std::log(p.equity));
    }
    double kestner = 0;
    // At least three logs are needed, because the residual variance divides by pp - 2.
    if (y.size() >= 3) {
        const double pp = static_cast<double>(y.size());
        double sx = 0, sy = 0;
        for (size_t j = 0; j < y.size(); ++j) sx += static_cast<double>(j), sy += y[j];
        const double xm = sx / pp, ym = sy / pp;
        double sxx = 0, sxy = 0;
        for (size_t j = 0; j < y.size(); ++j) {
            sxx += (static_cast<double>(j) - xm) * (static_cast<double>(j) - xm);
            sxy += (static_cast<double>(j) - xm) * (y[j] - ym);
        }
        const double slope = sxx != 0 ? sxy / sxx : 0;
        double rss = 0;
        for (size_t j = 0; j < y.size(); ++j) {
            // Each residual is taken point by point around the means, instead of from sums of
            // squares. This keeps its digits when the line is nearly straight.
            const double e = y[j] - (ym + slope * (static_cast<double>(j) - xm));
            rss += e * e;
        }
        const double s = rss / (pp - 2);
        // A curve whose logs lie exactly on the line, such as a flat one, has s = 0 and scores 0.
        kestner = s > 0 ? std::sqrt(pp - 2) * slope / std::sqrt(s) : 0;
    }
    // Per-bar figures are annualised by the square root of the number of bars per year.
    const double sp = std::sqrt(big_p);
    // Sharpe divides the mean excess return by the spread of raw returns, while the information
    // ratio below uses the spread of the excess returns.
    out.sharpe_ratio = var_r > 0 ? round_at(me / std::sqrt(var_r) * sp, 100) : 0;
    out.sortino_ratio = ddev2 > 0 ? round_at(me / std::sqrt(ddev2) * sp, 100) : 0;
    // A curve that never falls has dd = 0, so Calmar and recovery are 0 rather than infinite.
    out.calmar_ratio = dd != 0 ? round_at(a / std::fabs(dd), 100) : 0;
    out.max_drawdown = pct2(std::fabs(dd));
    out.volatility = round_at(std::sqrt(var_r) * sp, 1e6);
    out.downside_volatility = round_at(std::sqrt(ddev2) * sp, 1e6);
    // VaR is the q-th smallest return, negated. A curve with only gains therefore has a negative
    // VaR.
    out.var_95 = round_at(-sorted[q - 1], 1e4);
    out.cvar_95 = round_at(-tail / static_cast<double>(q), 1e4);
    out.recovery_factor = dd != 0 ? round_at(r_total / std::fabs(dd), 100) : 0;
    out.information_ratio = var_e > 0 ? round_at(me / std::sqrt(var_e) * sp, 100) : 0;
    // Fixed constants are subtracted from the annual return with no guard. A flat curve gives
    // -0.02 here and -0.08 for Jensen.
    out.treynor_ratio = round_at(a - 0.02, 100);
    out.tracking_error = round_at(std::sqrt(var_e) * sp, 1e4);
    out.jensen_alpha = round_at(a - 0.08, 1e4);
    out.modified_sharpe_ratio = mvar > 0 ? round_at(me / mvar * sp, 100) : 0;
    // The duration is turned from seconds into days, rounded to one decimal.
    out.max_drawdown_duration_days = round_at(static_cast<double>(dur) / 86400, 10);
    // Sterling divides the annual return by the mean depth of the points deeper than 10%. With
    // none, it is 0.
    out.sterling_ratio = round_at(sk ? a / (st / sk) : 0, 100);
    out.burke_ratio = b2 > 0 ? round_at(a / std::sqrt(b2), 100) : 0;
    out.omega_ratio = down > 0 ? round_at(up / down, 100) : 0;
    out.kestner_ratio = round_at(kestner, 100);
    return out;
}

// Points at `step` seconds from 0 with the returns as the generator computes them.
std::vector<EquityPoint> curve_of(const std::vector<double>& equity, int64_t step = 86400, double initial = 0.0) {
    // Returns are fractions of the previous equity. The first point is measured against `initial`
    // when that is positive, otherwise against itself, which gives 0. Any non-positive or NaN
    // previous equity also gives 0.
    std::vector<EquityPoint> c;
    double previous = initial > 0 ? initial : (equity.empty() ? 0 : equity[0]);
    for (size_t i = 0; i < equity.size(); ++i) {
        const double e = equity[i];
        c.push_back({static_cast<int64_t>(i) * step, e, previous > 0 ? (e - previous) / previous : 0.0, 0.0});
        previous = e;
    }
    return c;
}

// Each pnl becomes a TradeResult with only pnl set, and the interval, trades, commission and trade
// count are passed to compute_performance_metrics.
PerformanceMetrics metrics_of(const std::vector<EquityPoint>& c, int64_t interval, const std::vector<double>& pnl = {},
                              double cm = 0.0, uint64_t t = 0) {
    std::vector<TradeResult> trades(pnl.size());
    for (size_t i = 0; i < pnl.size(); ++i) trades[i].pnl = pnl[i];
    return compute_performance_metrics(c, {interval, trades, cm, t});
}

// Every field equal, NaN matching NaN; the failing field is named. Sums taken in another order may
// differ in their last bits, which shows in the cents only of values beyond about 1e12.
void expect_same(const PerformanceMetrics& got, const PerformanceMetrics& want, const std::string& label) {
    // for_each_field hands over each member pointer together with its name, so one lambda checks
    // all 28 doubles. Values up to 1e12, and infinities, must match bit for bit. Larger values may
    // differ by 1e-14 of their size.
    for_each_field<PerformanceMetrics>([&](const auto& f) {
        const double g = got.*f.member, w = want.*f.member;
        if (std::isnan(w)) {
            EXPECT_TRUE(std::isnan(g)) << label << ": " << f.name << " = " << g;
        } else if (std::fabs(w) < 1e12 || std::isinf(w)) {
            EXPECT_EQ(g, w) << label << ": " << f.name;
        } else {
            EXPECT_NEAR(g, w, std::fabs(w) * 1e-14) << label << ": " << f.name;
        }
    });
}

}  // namespace

// The returns are 0, 0.1, -0.1 and 22 / 99. The only drawdown point is 99 under 110, so dd = -0.1,
// Burke's root is 0.1 as well, and recovery is 0.21 / 0.1 = 2.1.
TEST(DashboardMetrics, HandComputedCurve) {
    // Equity 100, 110, 99, 121 on daily bars.
    const auto c = curve_of({100, 110, 99, 121});
    // The pnl gives gp = 32 and gl = 11. A commission of 3 over 3 trades is 1 per trade, and 3 of
    // a first equity of 100 is 3%.
    const PerformanceMetrics m = metrics_of(c, 86400, {10, -11, 22}, 3.0, 3);
    EXPECT_EQ(m.total_return, 21.0);
    EXPECT_EQ(m.total_return_percent, 21.0);
    EXPECT_EQ(m.max_drawdown, 10.0);  // dd = -0.1 exactly
    EXPECT_EQ(m.sterling_ratio, 0.0);  // -0.1 is not below -0.1
    EXPECT_EQ(m.max_drawdown_duration_days, 1.0);  // from 172800 to the new high at 259200
    EXPECT_EQ(m.profit_factor, 2.91);  // 32 / 11
    EXPECT_EQ(m.total_commission, 3.0);
    EXPECT_EQ(m.commission_pct_of_capital, 3.0);
    EXPECT_EQ(m.avg_commission_per_trade, 1.0);
    EXPECT_EQ(m.commission_impact_on_returns, 14.29);  // 3 / 21
    EXPECT_EQ(m.ulcer_index, 10.0);                     // one point 10 % below its peak
    // Annual return (1.21^(365/3) - 1) is huge and unguarded; Treynor and Jensen follow it.
    const double annual = std::pow(1.21, 365.0 / 3.0) - 1.0;
    EXPECT_EQ(m.annual_return, pct2(annual));
    EXPECT_EQ(m.treynor_ratio, round_at(annual - 0.02, 100));
    EXPECT_EQ(m.calmar_ratio, round_at(annual / 0.1, 100));
    EXPECT_EQ(m.recovery_factor, 2.1);
    EXPECT_EQ(m.burke_ratio, round_at(annual / 0.1, 100));
    // Three returns: 0.1, -0.1, 2/9; the worst one is the tail.
    EXPECT_EQ(m.var_95, 0.1);
    EXPECT_EQ(m.cvar_95, 0.1);
    expect_same(m, reference(c, 86400, {10, -11, 22}, 3.0, 3), "hand curve");
}

TEST(DashboardMetrics, GuardedAndShortCurves) {
    struct Case {
        const char* label;
        std::vector<double> equity;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one point", {100}},
        {"two points falling", {100, 90}},
        {"flat", {100, 100, 100, 100, 100}},
        {"only rising", {100, 101, 103, 106, 110}},
        {"first not positive", {0, 10, 20, 15}},
        {"negative equity", {100, 50, -20, 10, 30}},
        {"NaN inside", {100, not_a_number, 105, 101}},
        {"infinite", {100, std::numeric_limits<double>::infinity(), 100}},
    };
    // The guarded cases check only agreement with the reference, including NaN matching NaN. Their
    // plain numbers are tested below.
    for (const Case& c : cases) {
        const auto curve = curve_of(c.equity);
        expect_same(metrics_of(curve, 86400), reference(curve, 86400), c.label);
    }

    // All returns are 0, so the variance is 0 and the guarded ratios are 0. The annual return is 0
    // with n >= 2, leaving Treynor and Jensen at minus their constants.
    const auto flat = metrics_of(curve_of({100, 100, 100, 100}), 86400);
    EXPECT_EQ(flat.sharpe_ratio, 0.0);
    EXPECT_EQ(flat.information_ratio, 0.0);
    EXPECT_EQ(flat.volatility, 0.0);
    EXPECT_EQ(flat.treynor_ratio, -0.02);
    EXPECT_EQ(flat.jensen_alpha, -0.08);
    EXPECT_EQ(flat.kestner_ratio, 0.0);

    // Without a drawdown, every ratio divided by dd takes its 0 branch and no underwater spell
    // opens.
    const auto rising = metrics_of(curve_of({100, 101, 103, 106, 110}), 86400);
    EXPECT_EQ(rising.max_drawdown, 0.0);
    EXPECT_EQ(rising.calmar_ratio, 0.0);
    EXPECT_EQ(rising.recovery_factor, 0.0);
    EXPECT_EQ(rising.burke_ratio, 0.0);
    EXPECT_EQ(rising.max_drawdown_duration_days, 0.0);
    // The smallest return is 0.01, so VaR is -0.01.
    EXPECT_LT(rising.var_95, 0.0);  // a tail of gains

    // Two points: one return, no spread; only the downside deviation sees it.
    const auto two = metrics_of(curve_of({100, 90}), 86400);
    EXPECT_EQ(two.sharpe_ratio, 0.0);
    EXPECT_EQ(two.information_ratio, 0.0);
    EXPECT_EQ(two.modified_sharpe_ratio, 0.0);
    EXPECT_EQ(two.volatility, 0.0);
    EXPECT_LT(two.sortino_ratio, 0.0);

    // One point: the reduced branch leaves Treynor and Jensen at 0 too.
    const auto one = metrics_of(curve_of({100}), 86400);
    EXPECT_EQ(one.treynor_ratio, 0.0);
    EXPECT_EQ(one.jensen_alpha, 0.0);
    EXPECT_EQ(one.annual_return, 0.0);

    // Only two positive equities: no trend line.
    EXPECT_EQ(metrics_of(curve_of({-5, 100, 110, -3}), 86400).kestner_ratio, 0.0);
}

TEST(DashboardMetrics, KestnerKeepsItsDigitsOnNearlyStraightCurves) {
    // Curves of a strategy that rarely trades: the log line's residuals are a millionth of the logs'
    // spread or less, so only residuals taken point by point keep their digits. Equity rises by a
    // fixed step from 100,000, as one unit held through a slow, steady rise.
    const auto steps = [](size_t n, double step) {
        std::vector<double> equity(n);
        for (size_t i = 0; i < n; ++i) equity[i] = 100'000.0 + step * static_cast<double>(i);
        return equity;
    };
    struct Case {
        const char* label;
        std::vector<double> equity;
        double kestner;
    };
    // In the first case the NaN point is dropped from the logs, leaving exactly the three the line
    // needs.
    const Case cases[] = {
        {"NaN first, then a cent lower", {not_a_number, 100'000.08, 100'000.07, 100'000.07}, -1.22},  // -sqrt(6)/2
        {"one unit a bar", steps(4, 1.0), 200'002.31},
        {"one unit a day for 17 days", steps(17, 1.0), 34'076.04},
        {"a cent a day over several blocks", steps(1000, 0.01), 8'468.75},
    };
    for (const Case& c : cases) {
        const auto curve = curve_of(c.equity);
        const PerformanceMetrics m = metrics_of(curve, 86400);
        // The expected Kestner values are checked against both the fixed numbers and the reference
        // walk.
        EXPECT_EQ(m.kestner_ratio, c.kestner) << c.label;
        EXPECT_EQ(m.kestner_ratio, reference(curve, 86400).kestner_ratio) << c.label;
    }
}

TEST(DashboardMetrics, TradesAndCommission) {
    // The gain is 0.004 in money, below the 0.01 cutoff for commission impact.
    const auto c = curve_of({100, 100.004});
    // No losing trade: profit factor 0, not infinity.
    EXPECT_EQ(metrics_of(c, 86400, {5, 7}).profit_factor, 0.0);
    // No trades with commission: nothing per trade; a return of at most 0.01 in money has no impact.
    const auto m = metrics_of(c, 86400, {}, 2.5, 0);
    EXPECT_EQ(m.avg_commission_per_trade, 0.0);
    EXPECT_EQ(m.commission_impact_on_returns, 0.0);
    EXPECT_EQ(m.total_commission, 2.5);
    // A first equity of 0 is not positive, so commission as a share of capital is 0.
    EXPECT_EQ(metrics_of(curve_of({0, 10}), 86400, {}, 2.5, 1).commission_pct_of_capital, 0.0);
}

TEST(DashboardMetrics, TailOfTwentyOneReturns) {
    // 21 returns: q = 2, the second-worst and the mean of the two worst.
    std::vector<double> equity = {100};
    // returns[i] becomes c[i + 1].returns, and curve_of gives c[0] a return of 0 that is never
    // read. That leaves m = 21 and q = 2.
    const double returns[] = {0.01, -0.03, 0.02, 0.0, -0.05, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01,
                              0.01, 0.01, 0.01, 0.01, 0.01, -0.01, 0.01, 0.01, 0.01, 0.01};
    for (double r : returns) equity.push_back(equity.back() * (1 + r));
    const auto c = curve_of(equity);
    const auto m = metrics_of(c, 86400);
    // -0.05 is returns[4], found at c[5], and -0.03 is returns[1], found at c[2].
    const double worst = c[5].returns, second = c[2].returns;
    EXPECT_EQ(m.var_95, round_at(-second, 1e4));
    EXPECT_EQ(m.cvar_95, round_at(-(worst + second) / 2, 1e4));
    expect_same(m, reference(c, 86400), "21 returns");
}

TEST(DashboardMetrics, AgreesWithTheFormulasOnRandomCurves) {
    // Random walks of every size class: short ones, ones whose tail comes from a sample, with
    // flat stretches, NaN and zero equity, and coarse and fine bar intervals.
    std::mt19937_64 random(42);
    // Each step multiplies equity by exp of a normal draw, so equity stays positive until a
    // variant sets a zero.
    std::normal_distribution<double> step(0.0, 0.01);
    std::uniform_int_distribution<int> pick(0, 99);
    // 20 and fewer returns give a one-value tail, while larger sizes give longer ones.
    const size_t sizes[] = {3, 4, 7, 33, 512, 513, 1000, 5000, 20000, 70001};
    for (size_t n : sizes) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<double> equity(n);
            double e = 100000;
            for (size_t i = 0; i < n; ++i) {
                // In variant 1, about 40% of bars repeat the previous equity, producing zero
                // returns and equal-to-peak points.
                if (!(variant == 1 && pick(random) < 40)) e *= std::exp(step(random));  // flat stretches
                equity[i] = e;
            }
            // The zero equity is dropped from the logs and makes the next return 0, since its
            // previous equity is not positive.
            if (variant == 2 && n > 10) equity[n / 2] = 0.0;  // a point where the trend skips
            // Variant 0 uses 60-second bars, and the others use daily bars.
            const int64_t interval = variant == 0 ? 60 : 86400;
            const auto c = curve_of(equity, interval, 100000);
            expect_same(metrics_of(c, interval, {1, -2, 3}, 1.5, 3), reference(c, interval, {1, -2, 3}, 1.5, 3),
                        "n=" + std::to_string(n) + " variant " + std::to_string(variant));
        }
    }
}

TEST(DashboardMetrics, NaNReturnsRankLastInTheTail) {
    // Fewer numbers than the tail needs: NaN fills it; otherwise NaN never enters.
    auto c = curve_of({100, 101, 99, 100});
    // Every return becomes NaN, so only c[1] through c[3] matter: m = 3 and q = 1.
    for (auto& p : c) p.returns = not_a_number;
    c[1].returns = 0.01;
    const auto m = metrics_of(c, 86400);
    // The single number sorts ahead of the NaNs and fills the one-value tail.
    EXPECT_EQ(m.var_95, -0.01);
    c[1].returns = not_a_number;
    // With no number left, sorted[0] is NaN, and so is VaR.
    EXPECT_TRUE(std::isnan(metrics_of(c, 86400).var_95));
}

TEST(DashboardMetrics, InterruptIsPolledAlongTheCurve) {
    struct Stop {};
    int polls = 0;
    // The callback throws on its second call. EXPECT_THROW therefore passes only if
    // compute_performance_metrics calls it at least twice across the 10,000 points.
    Interrupt interrupt(
        [](void* count) {
            if (++*static_cast<int*>(count) == 2) throw Stop{};
        },
        &polls, 1000);
    const auto c = curve_of(std::vector<double>(10'000, 100.0));
    EXPECT_THROW(compute_performance_metrics(c, {60, {}, 0.0, 0}, interrupt), Stop);
}

TEST(DashboardMetrics, NaturalLogsWithinOneUlp) {
    std::mt19937_64 random(7);
    std::vector<double> in;
    for (int i = 0; i < 200'000; ++i) {
        // Clearing the sign bit draws random non-negative bit patterns, which include NaN,
        // infinity and subnormals. Only the normal finite ones are kept.
        uint64_t bits = random() & 0x7fff'ffff'ffff'ffffull;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (x >= 2.3e-308 && x <= 1.7e308) in.push_back(x);
        // This adds moderate values spread evenly in their logs.
        in.push_back(std::exp(std::uniform_real_distribution<double>(-3, 25)(random)));
    }
    const double specials[] = {1.0, 0.0, -1.0, not_a_number, std::numeric_limits<double>::infinity(), 5e-324, 1e-310,
                               std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 1.4142135623730951};
    in.insert(in.end(), std::begin(specials), std::end(specials));
    std::vector<double> out(in.size());
    natural_logs(in.data(), in.size(), out.data());
    for (size_t i = 0; i < in.size(); ++i) {
        // The long double log is the reference. The error is measured in ulps of the reference
        // rounded to double.
        const long double exact = std::log(static_cast<long double>(in[i]));
        const double want = static_cast<double>(exact);
        // Non-finite results, such as ln 0 and ln of a negative number, NaN or infinity, must
        // match exactly, with NaN matching NaN.
        if (!std::isfinite(want)) {
            EXPECT_TRUE(out[i] == want || (std::isnan(out[i]) && std::isnan(want))) << in[i];
            continue;
        }
        const double ulp = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
        ASSERT_LE(std::fabs(static_cast<double>((static_cast<long double>(out[i]) - exact) / ulp)), 1.0) << in[i];
    }
    // The ten specials sit at the end, so in.size() - 10 is the first of them, 1.0.
    EXPECT_EQ(out[in.size() - 10], 0.0);  // ln 1
}
