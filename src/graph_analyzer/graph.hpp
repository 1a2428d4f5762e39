// The trade graph of one backtest: an entry and an exit node per trade, four families of weighted
// edges between them, a time index and the named feature series that queries read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/interrupt.hpp"
#include "core/types.hpp"

namespace zentho::graph_analyzer {

using FeatureMap = std::map<std::string, double>;
using TextMap = std::map<std::string, std::string>;

// A node's kind with its payload. The graph makes only Entry and Exit nodes; the other kinds exist
// for the export format.
struct NodeType {
    struct Entry {
        int64_t timestamp = 0;
        double price = 0.0;
        double signal_strength = 0.0;
        double volume = 0.0;
        FeatureMap features;
    };
    struct Exit {
        int64_t timestamp = 0;
        double price = 0.0;
        std::string exit_reason;
        double pnl = 0.0;
        int64_t duration = 0;
        FeatureMap features;
    };
    struct Feature {
        std::string name;
        double value = 0.0;
        int64_t timestamp = 0;
        TextMap metadata;
    };
    struct Pattern {
        std::string pattern_id;
        double confidence = 0.0;
        std::vector<std::string> components;
        double success_rate = 0.0;
    };
    struct Signal {
        std::string signal_type;
        double strength = 0.0;
        int64_t timestamp = 0;
        FeatureMap features;
    };

    // Alternatives in declaration order.
    using Value = std::variant<Entry, Exit, Feature, Pattern, Signal>;
    Value value;

    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    NodeType(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT(google-explicit-constructor)
};

// An edge's kind with its payload. The graph makes Temporal, Pattern and Correlation edges.
struct EdgeType {
    struct Temporal {
        int64_t duration = 0;
        double weight = 0.0;
    };
    struct Causal {
        double confidence = 0.0;
        int64_t lag = 0;
        double strength = 0.0;
    };
    struct Correlation {
        double correlation = 0.0;
        double significance = 0.0;
    };
    struct Pattern {
        std::string pattern_type;
        double probability = 0.0;
    };

    using Value = std::variant<Temporal, Causal, Correlation, Pattern>;
    Value value;

    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    EdgeType(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT(google-explicit-constructor)
};

struct GraphNode {
    std::string id;
    NodeType node_type;
    int64_t timestamp = 0;
    TextMap metadata;
};

struct GraphEdge {
    std::string from;
    std::string to;
    EdgeType edge_type;
    double weight = 0.0;
    TextMap metadata;
};

// A node of the graph: the entry or the exit of trade `trade` (ids "entry_<trade>", "exit_<trade>").
struct NodeRef {
    size_t trade = 0;
    bool exit = false;

    friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// The four edge families, in the order their edges stand in the edge list.
enum class EdgeFamily : uint8_t {
    Temporal,        // entry_i -> exit_i
    SameExitReason,  // exit_a -> exit_b, a before b among the trades closed for one reason
    Consecutive,     // exit_i -> entry_(i+1)
    Correlation,     // entry_a -> entry_b, a before b in one entry-price group
};

// One edge, named by its family and the trades at its two ends.
struct EdgeRef {
    EdgeFamily family = EdgeFamily::Temporal;
    size_t from = 0;
    size_t to = 0;

    NodeRef from_node() const noexcept {
        return {from, family == EdgeFamily::SameExitReason || family == EdgeFamily::Consecutive};
    }
    NodeRef to_node() const noexcept {
        return {to, family == EdgeFamily::Temporal || family == EdgeFamily::SameExitReason};
    }
    friend bool operator==(const EdgeRef&, const EdgeRef&) = default;
};

// Trades partitioned into ordered groups, stored flat: the members of group g are
// members[starts[g]] .. members[starts[g + 1] - 1], in trade order.
class TradeGroups {
public:
    size_t group_count() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    std::span<const size_t> members(size_t group) const noexcept {
        return {members_.data() + starts_[group], starts_[group + 1] - starts_[group]};
    }
    size_t group_of(size_t trade) const noexcept { return group_of_[trade]; }
    size_t position_of(size_t trade) const noexcept { return position_of_[trade]; }
    // The members before and after `trade` in its group.
    std::span<const size_t> before(size_t trade) const noexcept {
        return members(group_of_[trade]).first(position_of_[trade]);
    }
    std::span<const size_t> after(size_t trade) const noexcept {
        return members(group_of_[trade]).subspan(position_of_[trade] + 1);
    }
    // Number of member pairs over all groups: the edges the grouping stands for.
    uint64_t pair_count() const noexcept;

    // Builds the groups from a group number per trade, groups numbered 0.. in the wanted order.
    static TradeGroups from_assignment(std::vector<size_t> group_of, size_t group_count);

private:
    std::vector<size_t> members_;
    std::vector<size_t> starts_;
    std::vector<size_t> group_of_;
    std::vector<size_t> position_of_;
};

// Computes a feature series from one bar per trade (see `trade_bar`).
using FeatureCalculator = std::function<std::vector<double>(const std::vector<types::Bar>&)>;

// The graph, built once from the trades. The same-reason and price-group edges are all pairs of
// their groups (quadratic in the group size), so they are kept as the groups and enumerated on
// demand in the order the edge list has:
//   1. Temporal entry_i -> exit_i, in trade order;
//   2. same exit reason: per reason group (reasons in ExitReason order), pairs a < b, a then b
//      ascending;
//   3. consecutive exit_i -> entry_(i+1), in trade order;
//   4. correlation: per price group in order of creation, pairs a < b as above.
// Nodes are walked in trade order, each trade's entry before its exit.
class GraphAnalyzer {
public:
    // Reads the JSON text of a BacktestResult and builds the graph of its trades. A text that does
    // not read throws Error(Value, "Invalid JSON: " + the reader's message).
    static GraphAnalyzer from_json(std::string_view text, Interrupt& interrupt = Interrupt::none());

    explicit GraphAnalyzer(std::vector<types::TradeResult> trades, Interrupt& interrupt = Interrupt::none());

    const std::vector<types::TradeResult>& trades() const noexcept { return trades_; }
    size_t trade_count() const noexcept { return trades_.size(); }
    size_t node_count() const noexcept { return 2 * trades_.size(); }
    uint64_t edge_count() const noexcept;

    // Nodes in walking order: node k is the entry (k even) or exit (k odd) of trade k / 2.
    static NodeRef node_at(size_t k) noexcept { return {k / 2, k % 2 == 1}; }
    // The node of an id, or none: "entry_"/"exit_" and a trade index in decimal without leading zeros.
    std::optional<NodeRef> find_node(std::string_view id) const noexcept;
    static std::string node_id(NodeRef node);
    GraphNode node(NodeRef node) const;
    int64_t node_timestamp(NodeRef node) const noexcept;

    GraphEdge edge(const EdgeRef& edge) const;
    // Calls `visit(const EdgeRef&)` for every edge in list order, ticking once per edge.
    template <class Visit>
    void for_each_edge(Interrupt& interrupt, Visit&& visit) const;
    // The edges whose either end is `node`, in list order.
    std::vector<EdgeRef> edges_of(NodeRef node, Interrupt& interrupt = Interrupt::none()) const;
    // Calls `visit(NodeRef)` with the `to` of every edge whose `from` is `node`, in list order: for an
    // entry its own exit, then the later members of its price group; for an exit the later members
    // of its reason group, then the next trade's entry. An entry's only edge to an exit is therefore
    // its Temporal edge.
    template <class Visit>
    void for_each_target(NodeRef node, Visit&& visit) const;

    const TradeGroups& reason_groups() const noexcept { return reason_groups_; }
    const TradeGroups& price_groups() const noexcept { return *price_groups_; }
    // The price groups for a result that outlives the analyzer (they never change once built).
    const std::shared_ptr<const TradeGroups>& shared_price_groups() const noexcept { return price_groups_; }

    // The nodes with start <= timestamp <= end, by timestamp and then in the order they were added
    // (trade order, entry before exit). Empty when start > end.
    std::vector<NodeRef> nodes_in_range(int64_t start, int64_t end) const;

    // Named feature series, read by queries; the only state that changes after construction.
    std::map<std::string, std::vector<double>, std::less<>>& feature_values() noexcept { return feature_values_; }
    const std::map<std::string, std::vector<double>, std::less<>>& feature_values() const noexcept {
        return feature_values_;
    }
    std::map<std::string, FeatureCalculator, std::less<>>& feature_calculators() noexcept { return calculators_; }
    const std::map<std::string, FeatureCalculator, std::less<>>& feature_calculators() const noexcept {
        return calculators_;
    }

private:
    struct TimeSlot {
        int64_t timestamp;
        size_t node;  // walking order, see node_at
    };

    std::vector<types::TradeResult> trades_;
    TradeGroups reason_groups_;
    std::shared_ptr<const TradeGroups> price_groups_;
    std::vector<TimeSlot> time_index_;
    std::map<std::string, FeatureCalculator, std::less<>> calculators_;
    std::map<std::string, std::vector<double>, std::less<>> feature_values_;
};

// Signed difference that wraps like the machine's 64-bit subtraction instead of overflowing.
inline int64_t wrapping_sub(int64_t a, int64_t b) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapping_add(int64_t a, int64_t b) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The consecutive-trade edge's pattern type and probability, by whether each trade made a profit.
struct StreakKind {
    std::string_view pattern_type;
    double probability;
};
StreakKind streak_kind(bool first_won, bool second_won) noexcept;

template <class Visit>
void GraphAnalyzer::for_each_edge(Interrupt& interrupt, Visit&& visit) const {
    const size_t n = trades_.size();
    for (size_t i = 0; i < n; ++i) {
        interrupt.tick();
        visit(EdgeRef{EdgeFamily::Temporal, i, i});
    }
    const auto pairs = [&](const TradeGroups& groups, EdgeFamily family) {
        for (size_t g = 0; g < groups.group_count(); ++g) {
            const std::span<const size_t> members = groups.members(g);
            for (size_t a = 0; a < members.size(); ++a) {
                for (size_t b = a + 1; b < members.size(); ++b) {
                    interrupt.tick();
                    visit(EdgeRef{family, members[a], members[b]});
                }
            }
        }
    };
    pairs(reason_groups_, EdgeFamily::SameExitReason);
    for (size_t i = 0; i + 1 < n; ++i) {
        interrupt.tick();
        visit(EdgeRef{EdgeFamily::Consecutive, i, i + 1});
    }
    pairs(*price_groups_, EdgeFamily::Correlation);
}

template <class Visit>
void GraphAnalyzer::for_each_target(NodeRef node, Visit&& visit) const {
    const size_t i = node.trade;
    if (!node.exit) {
        visit(NodeRef{i, true});
        for (const size_t b : price_groups_->after(i)) visit(NodeRef{b, false});
    } else {
        for (const size_t b : reason_groups_.after(i)) visit(NodeRef{b, true});
        if (i + 1 < trades_.size()) visit(NodeRef{i + 1, false});
    }
}

}  // namespace zentho::graph_analyzer
