// Correlation clusters and the fixed pattern set.
#include "graph_analyzer/patterns.hpp"

#include "base/console.hpp"

#include <string_view>
#include <unordered_set>


namespace zentho::graph_analyzer {

std::vector<PatternMatch> find_correlation_clusters(const GraphAnalyzer& graph, Interrupt& interrupt) {
    // The Correlation edges join every pair of one price group and nothing else, so the walk from the
    // first entry it reaches in a group takes in the whole group: that entry, then the others in trade
    // order.
    const TradeGroups& groups = graph.price_groups();
    std::vector<PatternMatch> clusters;
    std::vector<bool> walked(groups.group_count(), false);
    for (size_t k = 0; k < graph.node_count(); ++k) {
        const NodeRef node = GraphAnalyzer::node_at(k);
        if (node.exit) continue;
        interrupt.tick();
        const size_t group = groups.group_of(node.trade);
        if (walked[group]) continue;
        walked[group] = true;
        if (groups.members(group).size() < 3) continue;

        PatternMatch& match = clusters.emplace_back();
        match.pattern_id = "correlation_cluster_" + std::to_string(clusters.size() - 1);
        match.nodes = PatternNodes::of_cluster(graph.shared_price_groups(), node.trade);
        // Each entry's only edge to an exit is its Temporal edge: its own trade's exit.
        size_t wins = 0;
        double pnl_sum = 0.0;
        match.nodes.for_each([&](NodeRef member) {
            interrupt.tick();
            const double pnl = graph.trades()[member.trade].pnl;
            if (pnl > 0.0) ++wins;
            pnl_sum += pnl;
        });
        const double n = static_cast<double>(groups.members(group).size());
        const double win_share = static_cast<double>(wins) / n;
        match.confidence = win_share;
        match.outcome = PatternOutcome{win_share > 0.5, pnl_sum / n, 0, "Cluster Analysis"};
    }
    return clusters;
}

void deduplicate(std::vector<PatternMatch>& matches) {
    // Views of the kept ids: a kept match stays where it was put, so its id does not move.
    std::unordered_set<std::string_view> seen;
    seen.reserve(matches.size());
    size_t kept = 0;
    for (PatternMatch& match : matches) {
        if (seen.contains(match.pattern_id)) continue;
        if (&matches[kept] != &match) matches[kept] = std::move(match);
        seen.insert(matches[kept].pattern_id);
        ++kept;
    }
    matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(kept), matches.end());
}

std::string pattern_count_line(size_t total, size_t unique) {
    return "🔧 GraphAnalyzer: Found " + std::to_string(total) + " total patterns, " + std::to_string(unique) +
           " unique after deduplication\n";
}

std::vector<PatternMatch> find_hedge_fund_patterns(const GraphAnalyzer& graph, Interrupt& interrupt) {
    std::vector<std::vector<PatternMatch>> parts;
    for (const std::string_view query : fixed_queries) parts.push_back(find_patterns(graph, query, interrupt));
    parts.push_back(find_correlation_clusters(graph, interrupt));
    size_t total = 0;
    for (const std::vector<PatternMatch>& part : parts) total += part.size();
    std::vector<PatternMatch> matches;
    matches.reserve(total);
    for (std::vector<PatternMatch>& part : parts) {
        matches.insert(matches.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        std::vector<PatternMatch>().swap(part);  // each part's storage goes as soon as it is moved
    }
    deduplicate(matches);
    write_console(pattern_count_line(total, matches.size()));
    return matches;
}

}  // namespace zentho::graph_analyzer
