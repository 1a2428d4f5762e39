// Pattern queries over the trade graph: steps joined by "→", read into conditions on a trade's entry,
// on registered feature series and on its exit; every entry meeting half of them is a match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/interrupt.hpp"
#include "graph_analyzer/graph.hpp"

namespace zentho::graph_analyzer {

// v the feature value, t the threshold; no comparison with NaN holds.
enum class QueryOperator : uint8_t {
    Greater = 0,       // v > t
    Less = 1,          // v < t
    Equal = 2,         // |v - t| < 0.001
    GreaterEqual = 3,  // v >= t
    LessEqual = 4,     // v <= t
    NotEqual = 5,      // |v - t| >= 0.001
};
bool operator_holds(QueryOperator op, double value, double threshold) noexcept;

struct QueryCondition {
    struct FeatureThreshold {
        std::string name;
        double threshold = 0.0;
        QueryOperator op = QueryOperator::Greater;
    };
    struct Direction {
        std::vector<std::string> directions;  // the parser puts exactly one: "Long" or "Short"
    };
    struct TradeOutcome {
        std::string outcome;  // "TakeProfit", "StopLoss" or "Profitable"
    };

    using Value = std::variant<FeatureThreshold, Direction, TradeOutcome>;
    Value value;

    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    QueryCondition(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT(google-explicit-constructor)
};

struct PatternOutcome {
    bool success = false;
    double pnl = 0.0;
    int64_t duration = 0;
    std::string exit_reason;
};

// The node ids of a match, held as a place in the graph's price groups rather than one by one: the
// match of a trade lists every later entry of its group, so ids kept as texts would grow with the
// square of a group's size over its matches. The groups are shared and never change, so the ids stay
// those of the graph the match came from, whatever becomes of the analyzer.
class PatternNodes {
public:
    PatternNodes() = default;  // no nodes
    // entry_<trade>, exit_<trade>, then the entries of the later members of its price group.
    static PatternNodes of_trade(std::shared_ptr<const TradeGroups> groups, size_t trade) noexcept;
    // entry_<first>, then the entries of the other members of its price group in trade order.
    static PatternNodes of_cluster(std::shared_ptr<const TradeGroups> groups, size_t first) noexcept;

    size_t size() const noexcept;
    // Calls `visit(NodeRef)` for each node, in order.
    template <class Visit>
    void for_each(Visit&& visit) const;
    // The ids as texts; throws OutOfMemory naming "PatternMatch.nodes" when they cannot fit.
    std::vector<std::string> ids() const;

private:
    enum class Kind : uint8_t { None, Trade, Cluster };

    PatternNodes(std::shared_ptr<const TradeGroups> groups, size_t trade, Kind kind) noexcept
        : groups_(std::move(groups)), trade_(trade), kind_(kind) {}

    std::shared_ptr<const TradeGroups> groups_;
    size_t trade_ = 0;
    Kind kind_ = Kind::None;
};

struct PatternMatch {
    std::string pattern_id;
    double confidence = 0.0;
    int64_t start_time = 0;
    int64_t end_time = 0;
    PatternNodes nodes;
    FeatureMap features;
    std::optional<PatternOutcome> outcome;
};

// The conditions of a query, in order. A ">" step whose threshold is no number throws
// Error(Value, "Invalid numeric value").
std::vector<QueryCondition> parse_query(std::string_view query);

// The query as it stands in pattern ids: spaces become "_", then each "→" becomes "_to_".
std::string query_key(std::string_view query);

// Matches of `query` in node walking order (see GraphAnalyzer). A feature series registered empty
// has no value to compare, so its threshold never holds. Throws as parse_query.
std::vector<PatternMatch> find_patterns(const GraphAnalyzer& graph, std::string_view query,
                                        Interrupt& interrupt = Interrupt::none());

template <class Visit>
void PatternNodes::for_each(Visit&& visit) const {
    if (kind_ == Kind::None) return;
    visit(NodeRef{trade_, false});
    if (kind_ == Kind::Trade) visit(NodeRef{trade_, true});
    if (kind_ == Kind::Cluster) {
        for (const size_t other : groups_->before(trade_)) visit(NodeRef{other, false});
    }
    for (const size_t other : groups_->after(trade_)) visit(NodeRef{other, false});
}

}  // namespace zentho::graph_analyzer
