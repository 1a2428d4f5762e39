// The metrics self-check: each message, their order, the console block, and a console that
// cannot be written.
#include "dashboard/self_check.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

using namespace zentho::dashboard;
using Warnings = std::vector<std::string>;

namespace {

// NaN and infinity drive the non-finite checks; the expected texts show them printed as "NaN",
// "inf" and "-inf".
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A consistent result over the given equities at timestamps 0, 10, 20, ...
DashboardResult clean(std::vector<double> equity = {100, 110, 121}) {
    // Each equity point gets timestamp i*10, so timestamps strictly rise and both curves have the
    // same length. The drawdown points carry zeros and the equity twice, so no drawdown warning
    // fires.
    DashboardResult r;
    for (size_t i = 0; i < equity.size(); ++i) {
        r.equity_curve.push_back({static_cast<int64_t>(i) * 10, equity[i], 0, 0});
        r.drawdown_curve.push_back({static_cast<int64_t>(i) * 10, 0, 0, equity[i], equity[i]});
    }
    // Matches the default curve: (121 − 100) / 100 = 21 %. Tests that pass a flat curve of 100s
    // set this to 0.0, so that no return mismatch joins the warnings they expect.
    r.performance_metrics.total_return_percent = 21.0;
    return r;
}

}  // namespace

TEST(SelfCheck, CleanResultSaysNothing) {
    EXPECT_TRUE(collect_metric_warnings(clean()).empty());
    EXPECT_EQ(format_warning_block({}), "");
    // The capture holds stdout until GetCapturedStdout, so the empty string proves nothing was
    // printed at all, not even an empty block.
    testing::internal::CaptureStdout();
    check_dashboard_metrics(clean());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SelfCheck, CurveShape) {
    DashboardResult empty;
    // An empty curve gives just this one message; no length or return warning follows it.
    EXPECT_EQ(collect_metric_warnings(empty), Warnings{"equity_curve is empty"});

    DashboardResult lengths = clean();
    lengths.drawdown_curve.pop_back();
    // The message names the drawdown length first: 2 after the pop, against the equity curve's 3.
    EXPECT_EQ(collect_metric_warnings(lengths), Warnings{"drawdown_curve len 2 != equity_curve len 3"});

    // Timestamps 0, 10, 5, 5: both order messages, not sorted first.
    DashboardResult order = clean({100, 100, 100, 100});
    order.performance_metrics.total_return_percent = 0.0;
    // The step from 10 back to 5 gives the sorting message, and the pair 5, 5 gives the duplicate
    // message; the sorting message comes first.
    order.equity_curve[2].timestamp = 5;
    order.equity_curve[3].timestamp = 5;
    EXPECT_EQ(collect_metric_warnings(order),
              (Warnings{"equity_curve timestamps are not sorted", "equity_curve has duplicate timestamps"}));

    // The walk stops at a NaN equity: the later step back in time goes unseen.
    DashboardResult stop = clean({100, 100, not_a_number, 100});
    stop.performance_metrics.total_return_percent = 0.0;
    // Index 3 steps back from 20 to 0, but it comes after the NaN at index 2.
    stop.equity_curve[3].timestamp = 0;
    EXPECT_EQ(collect_metric_warnings(stop), Warnings{"equity_curve has non-finite equity"});

    // A non-finite first equity stops at once; a NaN one also skips the return comparison.
    DashboardResult first = clean({not_a_number, 100});
    // -5 after 0 would be a step back, but the walk ends at index 0, so no order message appears.
    first.equity_curve[1].timestamp = -5;
    EXPECT_EQ(collect_metric_warnings(first), Warnings{"equity_curve has non-finite equity"});
    // An infinite one is above 0, so the curve's return (-100 %) is compared.
    first.equity_curve[0].equity = infinity;
    EXPECT_EQ(collect_metric_warnings(first),
              (Warnings{"equity_curve has non-finite equity",
                        "total_return_percent mismatch: curve -100.00% vs metrics 21.00% (Δ=121.00pp)"}));
}

TEST(SelfCheck, MetricValues) {
    struct Case {
        const char* label;
        void (*change)(PerformanceMetrics&);
        Warnings expected;
    };
    // Each case edits the metrics of a fresh clean result and expects exactly these warnings in
    // this order. -0.0 passes because it is not below zero. For the return, 20.6 stays quiet (Δ
    // 0.40) while 20.4 warns (Δ 0.60), so the tolerance lies between the two.
    const Case cases[] = {
        {"too large", [](PerformanceMetrics& m) { m.max_drawdown = 1500; },
         {"max_drawdown looks too large (expected percent): 1500"}},
        {"infinite drawdown", [](PerformanceMetrics& m) { m.max_drawdown = infinity; }, {"max_drawdown is invalid: inf"}},
        {"negative VaR", [](PerformanceMetrics& m) { m.var_95 = -0.0012; }, {"var_95 is invalid: -0.0012"}},
        {"negative zero is valid", [](PerformanceMetrics& m) { m.volatility = -0.0; }, {}},
        {"in order", [](PerformanceMetrics& m) {
             // The fields are set in a different order from the expected list, which shows the
             // check reports them in its own fixed order. var_95, volatility, cvar_95 and
             // total_commission get "invalid" wording, and the ratios and
             // commission_pct_of_capital get "non-finite" wording.
             m.cvar_95 = not_a_number;
             m.volatility = -1;
             m.kestner_ratio = -infinity;
             m.sharpe_ratio = not_a_number;
             m.total_commission = -0.5;
             m.commission_pct_of_capital = infinity;
         },
         {"volatility is invalid: -1", "cvar_95 is invalid: NaN", "sharpe_ratio is non-finite: NaN",
          "kestner_ratio is non-finite: -inf", "total_commission is invalid: -0.5",
          "commission_pct_of_capital is non-finite: inf"}},
        {"mismatch", [](PerformanceMetrics& m) { m.total_return_percent = 20.4; },
         {"total_return_percent mismatch: curve 21.00% vs metrics 20.40% (Δ=0.60pp)"}},
        {"close enough", [](PerformanceMetrics& m) { m.total_return_percent = 20.6; }, {}},
    };
    for (const Case& c : cases) {
        // A fresh result per case keeps one case's edit out of the next.
        DashboardResult r = clean();
        c.change(r.performance_metrics);
        EXPECT_EQ(collect_metric_warnings(r), c.expected) << c.label;
    }
}

TEST(SelfCheck, DrawdownPointsReportTheFirstFault) {
    DashboardResult r = clean({100, 100, 100});
    r.performance_metrics.total_return_percent = 0.0;
    // Two faults in one curve: only the first, at index 1, is reported.
    r.drawdown_curve[1].drawdown_pct = 0.5;
    r.drawdown_curve[2].drawdown_pct = not_a_number;
    EXPECT_EQ(collect_metric_warnings(r), Warnings{"drawdown_curve has positive drawdown_pct (expected <= 0)"});
    // With index 1 back within the tolerance, the NaN at index 2 becomes the first fault and is
    // reported instead.
    r.drawdown_curve[1].drawdown_pct = 1e-10;  // within the tolerance
    EXPECT_EQ(collect_metric_warnings(r), Warnings{"drawdown_curve has non-finite drawdown_pct"});
}

TEST(SelfCheck, PrintsOneBlock) {
    // Block format: a header with the count, then each warning on its own line after three spaces
    // and a dash.
    EXPECT_EQ(format_warning_block({"a", "b"}), "⚠️ Dashboard metrics self-check produced 2 warning(s):\n   - a\n   - b\n");
    testing::internal::CaptureStdout();
    check_dashboard_metrics(DashboardResult{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "⚠️ Dashboard metrics self-check produced 1 warning(s):\n   - equity_curve is empty\n");
}

TEST(SelfCheck, AConsoleThatCannotBeWrittenIsIgnored) {
    // File descriptor 1 open for reading only: the write fails and the check still returns.
    const int saved = dup(1);
    const int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(read_only, 0);
    dup2(read_only, 1);
    // This confirms the setup really makes writes fail, so the no-throw check means something. It
    // is asserted only after stdout is restored, so gtest's own report reaches the real console.
    const bool console_fails = write(1, "x", 1) < 0;
    EXPECT_NO_THROW(check_dashboard_metrics(DashboardResult{}));
    dup2(saved, 1);
    close(read_only);
    close(saved);
    EXPECT_TRUE(console_fails);
}
