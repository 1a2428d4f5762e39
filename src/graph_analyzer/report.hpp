// Pattern statistics, the text report over the fixed patterns, and the canned explanations.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "graph_analyzer/graph.hpp"
#include "graph_analyzer/query.hpp"

namespace zentho::graph_analyzer {

// "total_matches", "success_rate", "total_pnl", "avg_confidence" in this order, or empty for no
// matches. Sums start from -0.0, so total_pnl is -0.0 when no match carries an outcome.
using PatternStatistics = std::vector<std::pair<std::string, double>>;
PatternStatistics pattern_statistics(std::span<const PatternMatch> matches);

// The pattern id up to its first "_" (the whole id when it has none): "pattern", "correlation".
std::string_view pattern_type(std::string_view pattern_id) noexcept;

// The report text over `matches`; sections per pattern type in order of first appearance.
std::string pattern_report(std::span<const PatternMatch> matches);
// The report over find_hedge_fund_patterns (which writes its count line to the console).
std::string generate_pattern_report(const GraphAnalyzer& graph, Interrupt& interrupt = Interrupt::none());

// A Russian explanation chosen by the words of `pattern_id`; any id is accepted.
std::string explain_pattern(std::string_view pattern_id);

}  // namespace zentho::graph_analyzer
