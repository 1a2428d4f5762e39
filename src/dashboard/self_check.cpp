// The metrics self-check.
#include "dashboard/self_check.hpp"

#include <cmath>
#include <string_view>

#include "base/number_format.hpp"
#include "base/console.hpp"

namespace zentho::dashboard {

namespace {

// Negative, NaN or infinite; zero (also -0.0) is valid.
bool invalid(double v) noexcept { return !std::isfinite(v) || v < 0.0; }

std::string number(double v) { return number::plain_decimal(v); }

// Concatenates the name, the fixed text and the rendered value; for example, named("var_95", " is
// invalid: ", -1.0) gives "var_95 is invalid: " followed by the plain decimal form of -1.
std::string named(std::string_view name, std::string_view what, double v) {
    std::string text(name);
    text.append(what).append(number(v));
    return text;
}

}  // namespace

// Warnings come out in a fixed order: curve shape, then drawdown size, the non-negative risk
// figures, the ratios, commission, the return cross-check, and last the drawdown curve's sign.
std::vector<std::string> collect_metric_warnings(const DashboardResult& result) {
    std::vector<std::string> warnings;
    const auto& curve = result.equity_curve;
    const auto& drawdowns = result.drawdown_curve;
    const PerformanceMetrics& m = result.performance_metrics;

    if (curve.empty()) warnings.emplace_back("equity_curve is empty");
    // An empty equity curve with an empty drawdown curve gives only the emptiness warning, because
    // the lengths then match.
    if (drawdowns.size() != curve.size()) {
        warnings.push_back("drawdown_curve len " + std::to_string(drawdowns.size()) + " != equity_curve len " +
                           std::to_string(curve.size()));
    }

    if (!curve.empty()) {
        // The walk stops at the first non-finite equity; order faults after it go unseen.
        bool non_finite = !std::isfinite(curve[0].equity);
        bool unsorted = false, duplicate = false;
        // Each of the unsorted and duplicate faults yields at most one warning however often it
        // occurs; a one-point curve only has its single equity tested.
        for (size_t i = 1; i < curve.size() && !non_finite; ++i) {
            if (curve[i].timestamp < curve[i - 1].timestamp) unsorted = true;
            if (curve[i].timestamp == curve[i - 1].timestamp) duplicate = true;
            non_finite = !std::isfinite(curve[i].equity);
        }
        if (non_finite) warnings.emplace_back("equity_curve has non-finite equity");
        if (unsorted) warnings.emplace_back("equity_curve timestamps are not sorted");
        if (duplicate) warnings.emplace_back("equity_curve has duplicate timestamps");
    }

    // The else-if keeps a negative or non-finite value from also being reported as too large; 1500
    // warns as too large, while 25 passes.
    if (invalid(m.max_drawdown)) {
        warnings.push_back(named("max_drawdown", " is invalid: ", m.max_drawdown));
    } else if (m.max_drawdown > 1000.0) {
        warnings.push_back(named("max_drawdown", " looks too large (expected percent): ", m.max_drawdown));
    }

    // These four must be finite and at least zero; -0.0 passes.
    const std::pair<std::string_view, double> non_negative[] = {
        {"volatility", m.volatility}, {"downside_volatility", m.downside_volatility},
        {"var_95", m.var_95},         {"cvar_95", m.cvar_95},
    };
    for (const auto& [name, value] : non_negative) {
        if (invalid(value)) warnings.push_back(named(name, " is invalid: ", value));
    }

    // Ratios may legitimately be negative, so only finiteness is tested here.
    const std::pair<std::string_view, double> ratios[] = {
        {"sharpe_ratio", m.sharpe_ratio},
        {"sortino_ratio", m.sortino_ratio},
        {"calmar_ratio", m.calmar_ratio},
        {"information_ratio", m.information_ratio},
        {"treynor_ratio", m.treynor_ratio},
        {"modified_sharpe_ratio", m.modified_sharpe_ratio},
        {"sterling_ratio", m.sterling_ratio},
        {"burke_ratio", m.burke_ratio},
        {"omega_ratio", m.omega_ratio},
        {"kestner_ratio", m.kestner_ratio},
    };
    for (const auto& [name, value] : ratios) {
        if (!std::isfinite(value)) warnings.push_back(named(name, " is non-finite: ", value));
    }

    if (invalid(m.total_commission)) warnings.push_back(named("total_commission", " is invalid: ", m.total_commission));
    if (!std::isfinite(m.commission_pct_of_capital)) {
        warnings.push_back(named("commission_pct_of_capital", " is non-finite: ", m.commission_pct_of_capital));
    }

    // A first equity of zero or less would make the quotient meaningless, so the cross-check is
    // skipped then.
    if (!curve.empty() && curve.front().equity > 0.0) {
        // For example, equity 100 then 112 gives 12%; metrics saying 11.4% leave a gap of 0.6
        // points, above the 0.5 tolerance, so a warning is added.
        const double from_curve = (curve.back().equity / curve.front().equity - 1.0) * 100.0;
        const double gap = std::fabs(from_curve - m.total_return_percent);
        if (gap > 0.5) {
            warnings.push_back("total_return_percent mismatch: curve " + number::fixed_decimals(from_curve, 2) +
                               "% vs metrics " + number::fixed_decimals(m.total_return_percent, 2) + "% (Δ=" +
                               number::fixed_decimals(gap, 2) + "pp)");
        }
    }

    // Drawdowns must be zero or below, with 1e-9 of slack for rounding. The first faulty point
    // ends the walk, so this loop adds at most one warning.
    for (const DrawdownPoint& point : drawdowns) {
        if (!std::isfinite(point.drawdown_pct)) {
            warnings.emplace_back("drawdown_curve has non-finite drawdown_pct");
            break;
        }
        if (point.drawdown_pct > 1e-9) {
            warnings.emplace_back("drawdown_curve has positive drawdown_pct (expected <= 0)");
            break;
        }
    }
    return warnings;
}

std::string format_warning_block(const std::vector<std::string>& warnings) {
    // An empty string is the signal check_dashboard_metrics uses to print nothing.
    if (warnings.empty()) return {};
    std::string block = "⚠️ Dashboard metrics self-check produced " + std::to_string(warnings.size()) + " warning(s):\n";
    for (const std::string& warning : warnings) block.append("   - ").append(warning).push_back('\n');
    return block;
}

void check_dashboard_metrics(const DashboardResult& result) {
    const std::string block = format_warning_block(collect_metric_warnings(result));
    if (!block.empty()) write_console(block);
}

}  // namespace zentho::dashboard
