// Correlation clusters and the fixed pattern set.
#include "graph_analyzer/patterns.hpp"

#include "base/console.hpp"

#include <string_view>
#include <unordered_set>


namespace zentho::graph_analyzer {

std::vector<PatternMatch> find_correlation_clusters(const GraphAnalyzer& graph, Interrupt& interrupt) {
    const TradeGroups& groups = graph.price_groups();
    std::vector<PatternMatch> clusters;
    std::vector<bool> visited(graph.trade_count(), false);  // Correlation edges join entries only
    std::vector<size_t> visited_in_group(groups.group_count(), 0);
    const auto visit = [&](size_t trade) {
        visited[trade] = true;
        ++visited_in_group[groups.group_of(trade)];
    };
    std::vector<size_t> cluster;
    std::vector<size_t> stack;

    for (size_t k = 0; k < graph.node_count(); ++k) {
        const NodeRef node = GraphAnalyzer::node_at(k);
        if (node.exit || visited[node.trade]) continue;
        interrupt.tick();
        visit(node.trade);
        cluster.assign(1, node.trade);
        stack.assign(1, node.trade);
        while (!stack.empty()) {
            const size_t current = stack.back();
            stack.pop_back();
            // The Correlation edges at an entry join it to the rest of its price group: first the
            // earlier members (it is their edges' `to`), then the later ones. Once the whole group is
            // visited, walking them again adds nothing.
            const size_t group = groups.group_of(current);
            if (visited_in_group[group] == groups.members(group).size()) continue;
            for (const auto partners : {groups.before(current), groups.after(current)}) {
                for (const size_t other : partners) {
                    interrupt.tick();
                    if (visited[other]) continue;
                    visit(other);
                    cluster.push_back(other);
                    stack.push_back(other);
                }
            }
        }
        if (cluster.size() < 3) continue;

        // Each entry's only edge to an exit is its Temporal edge: its own trade's exit.
        size_t wins = 0;
        double pnl_sum = 0.0;
        PatternMatch& match = clusters.emplace_back();
        match.pattern_id = "correlation_cluster_" + std::to_string(clusters.size() - 1);
        for (const size_t member : cluster) {
            const double pnl = graph.trades()[member].pnl;
            if (pnl > 0.0) ++wins;
            pnl_sum += pnl;
            match.nodes.push_back(GraphAnalyzer::node_id({member, false}));
        }
        const double n = static_cast<double>(cluster.size());
        const double win_share = static_cast<double>(wins) / n;
        match.confidence = win_share;
        match.outcome = PatternOutcome{win_share > 0.5, pnl_sum / n, 0, "Cluster Analysis"};
    }
    return clusters;
}

void deduplicate(std::vector<PatternMatch>& matches) {
    std::unordered_set<std::string> seen;
    size_t kept = 0;
    for (PatternMatch& match : matches) {
        if (!seen.insert(match.pattern_id).second) continue;
        if (&matches[kept] != &match) matches[kept] = std::move(match);
        ++kept;
    }
    matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(kept), matches.end());
}

std::string pattern_count_line(size_t total, size_t unique) {
    return "🔧 GraphAnalyzer: Found " + std::to_string(total) + " total patterns, " + std::to_string(unique) +
           " unique after deduplication\n";
}

std::vector<PatternMatch> find_hedge_fund_patterns(const GraphAnalyzer& graph, Interrupt& interrupt) {
    std::vector<PatternMatch> matches;
    for (const std::string_view query : fixed_queries) {
        std::vector<PatternMatch> found = find_patterns(graph, query, interrupt);
        matches.insert(matches.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    std::vector<PatternMatch> clusters = find_correlation_clusters(graph, interrupt);
    matches.insert(matches.end(), std::make_move_iterator(clusters.begin()), std::make_move_iterator(clusters.end()));
    const size_t total = matches.size();
    deduplicate(matches);
    write_console(pattern_count_line(total, matches.size()));
    return matches;
}

}  // namespace zentho::graph_analyzer
