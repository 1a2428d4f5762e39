// The execution trace of a strategy-graph run: typed nodes, labelled edges, JSON form and analysis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/interrupt.hpp"

namespace zentho::graph_backtester {

// Why a traced position was closed. Not the shared ExitReason: other members, other numbers.
enum class TraceExitReason : uint8_t { TakeProfit = 0, StopLoss = 1, StrategyExit = 2, EndOfData = 3, MaxHoldTime = 4 };

// The member name: "TakeProfit", "StopLoss", "StrategyExit", "EndOfData" or "MaxHoldTime".
std::string_view trace_exit_reason_name(TraceExitReason reason) noexcept;

// Named numbers of a signal. Names are unique; the order carries no meaning.
using FeatureValues = std::vector<std::pair<std::string, double>>;

enum class NodeKind : uint8_t { Entry = 0, Exit = 1, Signal = 2, Feature = 3, Pattern = 4, Metric = 5 };
inline constexpr std::size_t node_kind_count = 6;

// "Entry", "Exit", "Signal", "Feature", "Pattern" or "Metric".
std::string_view node_kind_name(NodeKind kind) noexcept;

// One node of a trace. Every kind starts with `id`; ids need not be unique, and a look-up by id takes
// the first node in list order.
struct Node {
    struct Entry {
        std::string id;
        int64_t time = 0;
        double price = 0.0;     // fill price, slippage included
        double quantity = 0.0;
        int32_t direction = 0;  // 1 long, -1 short; other values are carried unchanged
        std::optional<std::string> signal_id;
    };
    struct Exit {
        std::string id;
        int64_t time = 0;
        double price = 0.0;  // fill price, slippage included
        double pnl = 0.0;    // net of commission
        TraceExitReason reason = TraceExitReason::EndOfData;
        std::string entry_id;
    };
    struct Signal {
        std::string id;
        std::string name;
        double strength = 0.0;
        int64_t time = 0;
        FeatureValues features;  // the variable values the rule was evaluated with
    };
    struct Feature {
        std::string id;
        std::string name;
        double value = 0.0;
        int64_t time = 0;
    };
    struct Pattern {
        std::string id;
        std::string label;
        double confidence = 0.0;
        int64_t time = 0;
        std::vector<std::string> features;
    };
    struct Metric {
        std::string id;
        std::string name;
        double value = 0.0;
        int64_t time = 0;
        std::string context;
    };

    // Alternatives in NodeKind order.
    using Value = std::variant<Entry, Exit, Signal, Feature, Pattern, Metric>;
    Value value;

    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    Node(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT(google-explicit-constructor)

    NodeKind kind() const noexcept { return static_cast<NodeKind>(value.index()); }
    const std::string& id() const noexcept;
    template <class Kind>
    const Kind* get_if() const noexcept { return std::get_if<Kind>(&value); }
};

struct Edge {
    std::string from;
    std::string to;
    std::optional<std::string> label;
    std::optional<double> weight;
};

// A trade: copies of an Entry node and of the Exit node that names it.
using TradePair = std::pair<Node::Entry, Node::Exit>;

// Trade metrics by name: "total_trades", "winning_trades", "losing_trades", "win_rate", "total_pnl",
// "avg_win", "avg_loss" and, when the average loss is not 0, "profit_factor"; counts are floats.
using TradeMetrics = std::vector<std::pair<std::string, double>>;

// Node counts indexed by NodeKind.
using NodeCounts = std::array<uint64_t, node_kind_count>;

// The result of a run: nodes and edges in the order they were added, run parameters as texts, and
// the creation time. A plain value: copies are deep.
struct GraphExecutionTrace {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::map<std::string, std::string> metadata;
    int64_t created_at = 0;  // Unix seconds, UTC

    // An empty trace created now.
    static GraphExecutionTrace new_trace();

    // The indented JSON document (two spaces per level). Non-finite floats are written as null.
    std::string to_json(Interrupt& interrupt = Interrupt::none()) const;
    // Reads a trace document (object or array forms). A null float field reads as NaN; a null
    // edge weight as no weight. Throws json::ParseError naming the first fault and its position.
    static GraphExecutionTrace from_json(std::string_view text, Interrupt& interrupt = Interrupt::none());

    // For every Exit, in node order: the first node carrying its `entry_id`; when that node is an
    // Entry, the pair (entry index, exit index). Built with one pass over the nodes.
    std::vector<std::pair<std::size_t, std::size_t>> trade_indices(Interrupt& interrupt = Interrupt::none()) const;
    // The same pairs as copies of the two nodes.
    std::vector<TradePair> trade_pairs() const;
    std::size_t trade_count() const { return trade_indices().size(); }
    // Empty when there is no trade.
    TradeMetrics metrics() const;
    NodeCounts node_counts() const noexcept;
};

// The metrics of a list of trade results (the Exit nodes' pnl), as `GraphExecutionTrace::metrics`.
TradeMetrics trade_metrics(const std::vector<double>& pnls);

}  // namespace zentho::graph_backtester
