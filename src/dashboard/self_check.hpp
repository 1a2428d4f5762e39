// The metrics self-check: inconsistencies between a dashboard's curves and its metrics, and values
// that cannot be right, reported as one warning block on the console.
#pragma once

#include <string>
#include <vector>

#include "dashboard/records.hpp"

namespace zentho::dashboard {

// The warnings of `result`, in the order of the checks; empty for a clean result.
std::vector<std::string> collect_metric_warnings(const DashboardResult& result);

// The console block for `warnings`: a count line and one "   - " line per warning; empty when
// there is none.
std::string format_warning_block(const std::vector<std::string>& warnings);

// Prints the warning block of `result` on file descriptor 1, if any. Never changes the result and
// never fails (a failed console write is dropped).
void check_dashboard_metrics(const DashboardResult& result);

}  // namespace zentho::dashboard
