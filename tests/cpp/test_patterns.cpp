// Fixed patterns: correlation clusters against a walk over the whole edge list, de-duplication, the
// fixed query set and its console line.
#include "graph_analyzer/patterns.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace zentho::graph_analyzer;
using zentho::ExitReason;
using zentho::TradeResult;

namespace {

// Entry and exit times are fixed, so only price and pnl separate trades; the exit price is the
// entry price plus pnl.
TradeResult trade(double entry_price, double pnl, ExitReason reason = ExitReason::Signal) {
    TradeResult t;
    t.entry_time = 1000;
    t.exit_time = 2000;
    t.entry_price = entry_price;
    t.exit_price = entry_price + pnl;
    t.pnl = pnl;
    t.exit_reason = reason;
    return t;
}

// A match as the cluster walk reports it, its node ids spelt out.
struct ReferenceCluster {
    // The expected match, with start and end times 0, no features and a zero-duration outcome, as
    // expect_same requires.
    PatternMatch match;
    std::vector<std::string> nodes;
};

// The cluster walk done literally: every edge of the list scanned for each node taken off the stack.
std::vector<ReferenceCluster> reference_clusters(const GraphAnalyzer& graph) {
    // All edges are copied up front so each stack pop can rescan the whole list, the slow walk the
    // library must match.
    std::vector<GraphEdge> edges;
    graph.for_each_edge(zentho::Interrupt::none(), [&](const EdgeRef& e) { edges.push_back(graph.edge(e)); });
    std::set<std::string> visited;
    std::vector<ReferenceCluster> out;
    // Nodes are taken in index order; exit nodes never start a cluster, and a node already reached
    // from an earlier start is skipped.
    for (size_t k = 0; k < graph.node_count(); ++k) {
        const NodeRef node = GraphAnalyzer::node_at(k);
        const std::string id = GraphAnalyzer::node_id(node);
        if (node.exit || visited.count(id)) continue;
        visited.insert(id);
        std::vector<std::string> cluster{id}, stack{id};
        while (!stack.empty()) {
            const std::string current = stack.back();
            stack.pop_back();
            for (const GraphEdge& edge : edges) {
                std::string other;
                // An edge counts in either direction, but only Correlation edges extend the
                // cluster; other edges touching the node are passed over.
                if (edge.from == current) other = edge.to;
                else if (edge.to == current) other = edge.from;
                else continue;
                if (std::holds_alternative<EdgeType::Correlation>(edge.edge_type.value) && !visited.count(other)) {
                    visited.insert(other);
                    cluster.push_back(other);
                    stack.push_back(other);
                }
            }
        }
        // Groups of one or two are dropped after their nodes are marked visited, and the id number
        // comes from out.size(), so a dropped group uses no number.
        if (cluster.size() < 3) continue;
        size_t wins = 0;
        double pnl = 0.0;
        // Every edge from a member to an exit node adds that exit's trade: wins count pnl strictly
        // above 0, and pnl is summed.
        for (const std::string& member : cluster) {
            for (const GraphEdge& edge : edges) {
                if (edge.from != member || !graph.find_node(edge.to)->exit) continue;
                const double exit_pnl = graph.trades()[graph.find_node(edge.to)->trade].pnl;
                wins += exit_pnl > 0.0;
                pnl += exit_pnl;
            }
        }
        // Both confidence and mean pnl divide by the cluster size, not by the number of exits
        // found, and success needs strictly more than half.
        const double n = static_cast<double>(cluster.size());
        PatternMatch match{"correlation_cluster_" + std::to_string(out.size()), wins / n, 0, 0, {}, {},
                           PatternOutcome{wins / n > 0.5, pnl / n, 0, "Cluster Analysis"}};
        out.push_back({match, cluster});
    }
    return out;
}

// Doubles are compared with EXPECT_EQ, so the library's sums and divisions must agree with the
// walk bit for bit.
void expect_same(const std::vector<PatternMatch>& actual, const std::vector<ReferenceCluster>& reference) {
    ASSERT_EQ(actual.size(), reference.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        const PatternMatch& expected = reference[i].match;
        EXPECT_EQ(actual[i].pattern_id, expected.pattern_id);
        EXPECT_EQ(actual[i].confidence, expected.confidence);
        EXPECT_EQ(actual[i].start_time, expected.start_time);
        EXPECT_EQ(actual[i].end_time, expected.end_time);
        EXPECT_EQ(actual[i].nodes.size(), reference[i].nodes.size());
        EXPECT_EQ(actual[i].nodes.ids(), reference[i].nodes);
        ASSERT_TRUE(actual[i].outcome.has_value());
        EXPECT_EQ(actual[i].outcome->success, expected.outcome->success);
        EXPECT_EQ(actual[i].outcome->pnl, expected.outcome->pnl);
        EXPECT_EQ(actual[i].outcome->duration, 0);
        EXPECT_EQ(actual[i].outcome->exit_reason, "Cluster Analysis");
    }
}

TEST(Clusters, GroupsOfThreeOrMore) {
    // Groups {0, 2} (size 2) and {1, 3, 4} (pnl 5, -2, 1).
    const GraphAnalyzer graph({trade(10.0, 1.0), trade(50.0, 5.0), trade(10.2, 1.0), trade(51.0, -2.0), trade(49.0, 1.0)});
    const std::vector<PatternMatch> clusters = find_correlation_clusters(graph);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].pattern_id, "correlation_cluster_0");
    EXPECT_EQ(clusters[0].nodes.ids(), (std::vector<std::string>{"entry_1", "entry_3", "entry_4"}));
    EXPECT_DOUBLE_EQ(clusters[0].confidence, 2.0 / 3.0);
    EXPECT_TRUE(clusters[0].outcome->success);
    EXPECT_DOUBLE_EQ(clusters[0].outcome->pnl, 4.0 / 3.0);
    EXPECT_EQ(clusters[0].start_time, 0);
    EXPECT_EQ(clusters[0].end_time, 0);
    EXPECT_TRUE(clusters[0].features.empty());
    expect_same(clusters, reference_clusters(graph));

    // Two winners of four: exactly half is not a success.
    const GraphAnalyzer half({trade(1.0, 1.0), trade(1.0, -1.0), trade(1.0, 2.0), trade(1.0, 0.0)});
    const std::vector<PatternMatch> four = find_correlation_clusters(half);
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].confidence, 0.5);
    EXPECT_FALSE(four[0].outcome->success);

    EXPECT_TRUE(find_correlation_clusters(GraphAnalyzer({})).empty());
}

TEST(Clusters, AgreeWithTheLiteralWalk) {
    // A fixed seed keeps the cases repeatable; prices sit on power-of-two levels with up to 4%
    // jitter, and every third trade exits by StopLoss.
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> level(0, 6);
    std::uniform_real_distribution<double> jitter(0.0, 0.04);
    std::uniform_int_distribution<int> pnl(-3, 3);
    for (const size_t n : {3, 10, 40, 90}) {
        std::vector<TradeResult> trades;
        for (size_t i = 0; i < n; ++i) {
            trades.push_back(trade(100.0 * (1 << level(rng)) * (1.0 + jitter(rng)), pnl(rng),
                                   i % 3 ? ExitReason::Signal : ExitReason::StopLoss));
        }
        const GraphAnalyzer graph(trades);
        expect_same(find_correlation_clusters(graph), reference_clusters(graph));
    }
}

TEST(FixedPatterns, DeduplicateKeepsTheFirstOfEachId) {
    std::vector<PatternMatch> matches;
    // Each match's confidence is its index, so the surviving "c" showing 3.0 proves which copy was
    // kept; the survivors keep the order of first appearance.
    for (const char* id : {"a", "b", "a", "c", "b", "a"}) matches.push_back({id, static_cast<double>(matches.size()), 0, 0, {}, {}, {}});
    deduplicate(matches);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].pattern_id, "a");
    EXPECT_EQ(matches[1].pattern_id, "b");
    EXPECT_EQ(matches[2].pattern_id, "c");
    EXPECT_EQ(matches[2].confidence, 3.0);
    EXPECT_EQ(pattern_count_line(6, 3), "🔧 GraphAnalyzer: Found 6 total patterns, 3 unique after deduplication\n");
}

TEST(FixedPatterns, FourQueriesThenClustersWithTheCountOnTheConsole) {
    // Two winners, one of them by take profit, no price group of three.
    const GraphAnalyzer graph({trade(10.0, 3.0, ExitReason::TakeProfit), trade(20.0, -1.0), trade(40.0, 2.0)});
    testing::internal::CaptureStdout();
    const std::vector<PatternMatch> matches = find_hedge_fund_patterns(graph);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "🔧 GraphAnalyzer: Found 7 total patterns, 7 unique after deduplication\n");
    std::vector<std::string> ids;
    for (const PatternMatch& match : matches) ids.push_back(match.pattern_id);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "pattern_entry_0_WinningStreak__to__WinningStreak__to__Profitable_Trade",
                       "pattern_entry_2_WinningStreak__to__WinningStreak__to__Profitable_Trade",
                       "pattern_entry_0_LossToWin__to__Profitable_Trade",
                       "pattern_entry_2_LossToWin__to__Profitable_Trade",
                       "pattern_entry_0_High_Confidence_Long__to__TP_Hit",
                       "pattern_entry_0_High_Vol_Regime__to__Profitable_Trade",
                       "pattern_entry_2_High_Vol_Regime__to__Profitable_Trade",
                   }));

    testing::internal::CaptureStdout();
    // The three equal prices form a cluster while no trade exits by take profit, so the count
    // stays at 7 and the cluster match is appended last.
    const GraphAnalyzer clustered({trade(10.0, 3.0), trade(10.0, -1.0), trade(10.0, 2.0)});
    const std::vector<PatternMatch> with_cluster = find_hedge_fund_patterns(clustered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),  // 2 + 2 + 0 + 2 and the cluster
              "🔧 GraphAnalyzer: Found 7 total patterns, 7 unique after deduplication\n");
    EXPECT_EQ(with_cluster.back().pattern_id, "correlation_cluster_0");

    testing::internal::CaptureStdout();
    // An empty graph returns no matches yet still prints the count line with zeros.
    EXPECT_TRUE(find_hedge_fund_patterns(GraphAnalyzer({})).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🔧 GraphAnalyzer: Found 0 total patterns, 0 unique after deduplication\n");
}

}  // namespace
