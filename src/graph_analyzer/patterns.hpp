// Patterns found without a caller's query: clusters of price-correlated trades and the fixed query
// set with its de-duplication.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "graph_analyzer/graph.hpp"
#include "graph_analyzer/query.hpp"

namespace zentho::graph_analyzer {

// The fixed queries, in the order they run.
inline constexpr std::string_view fixed_queries[] = {
    "WinningStreak → WinningStreak → Profitable_Trade",
    "LossToWin → Profitable_Trade",
    "High_Confidence_Long → TP Hit",
    "High_Vol_Regime → Profitable_Trade",
};

// One match per group of at least three entries joined by Correlation edges, in the order the walk
// over the nodes finds them: "correlation_cluster_<k>", confidence the share of winning trades,
// outcome the mean pnl.
std::vector<PatternMatch> find_correlation_clusters(const GraphAnalyzer& graph, Interrupt& interrupt = Interrupt::none());

// Drops every match whose pattern id an earlier kept match has; keeps the order.
void deduplicate(std::vector<PatternMatch>& matches);

// "🔧 GraphAnalyzer: Found <total> total patterns, <unique> unique after deduplication" and a line feed.
std::string pattern_count_line(size_t total, size_t unique);

// The fixed queries' matches followed by the clusters, de-duplicated; writes the count line to file
// descriptor 1 (a failed write is ignored).
std::vector<PatternMatch> find_hedge_fund_patterns(const GraphAnalyzer& graph, Interrupt& interrupt = Interrupt::none());

}  // namespace zentho::graph_analyzer
