// The trade graph: construction from the trades, node and edge look-up, the time index.
#include "graph_analyzer/graph.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/errors.hpp"
#include "core/records_json.hpp"
#include "json/reader.hpp"
#include "json/record_reader.hpp"

namespace zentho::graph_analyzer {

using types::TradeResult;

namespace {

constexpr std::string_view entry_prefix = "entry_";
constexpr std::string_view exit_prefix = "exit_";
constexpr size_t no_group = std::numeric_limits<size_t>::max();

// The grouping slot of an exit reason: its value, or one shared slot for values outside the
// enumeration (their text form is empty alike).
size_t reason_slot(types::ExitReason reason) noexcept {
    const auto value = static_cast<size_t>(reason);
    return value < types::exit_reason_count ? value : types::exit_reason_count;
}

// Trades are grouped by exit reason, the groups taken in ExitReason order.
std::vector<size_t> assign_reason_groups(const std::vector<TradeResult>& trades, size_t& group_count,
                                         Interrupt& interrupt) {
    std::array<size_t, types::exit_reason_count + 1> group_of_slot;
    group_of_slot.fill(no_group);
    for (const TradeResult& trade : trades) group_of_slot[reason_slot(trade.exit_reason)] = 0;
    group_count = 0;
    for (size_t& group : group_of_slot) {
        if (group != no_group) group = group_count++;
    }
    std::vector<size_t> group_of(trades.size());
    for (size_t i = 0; i < trades.size(); ++i) {
        interrupt.tick();
        group_of[i] = group_of_slot[reason_slot(trades[i].exit_reason)];
    }
    return group_of;
}

// Whether a trade entered at `price` joins a group whose first member entered at `first`.
bool joins_price_group(double price, double first) noexcept { return std::fabs(price - first) / first <= 0.05; }

// Each trade joins the first group, in order of creation, that `joins_price_group` accepts, or starts
// a new one. Testing every group is quadratic when prices spread wide, so candidates are looked up:
// a group whose first price is positive and finite accepts only positive prices within a few percent
// of it; one with a negative finite first price accepts every price that is a number (the quotient is
// negative), one with -0 every non-zero price (-inf), and the others (+0, infinities, NaN) accept
// nothing. Only the first group of each of the two catch-all kinds can ever be chosen.
std::vector<size_t> assign_price_groups(const std::vector<TradeResult>& trades, size_t& group_count,
                                        Interrupt& interrupt) {
    std::vector<double> first_price;
    std::map<double, size_t> positive;  // first price -> group; no two such groups share a price
    size_t first_negative = no_group;
    size_t first_negative_zero = no_group;
    std::vector<size_t> group_of(trades.size());
    for (size_t i = 0; i < trades.size(); ++i) {
        interrupt.tick();
        const double price = trades[i].entry_price;
        size_t chosen = no_group;
        const auto consider = [&](size_t group) {
            if (group < chosen && joins_price_group(price, first_price[group])) chosen = group;
        };
        if (first_negative != no_group) consider(first_negative);
        if (first_negative_zero != no_group) consider(first_negative_zero);
        if (price > 0.0 && price < std::numeric_limits<double>::infinity()) {
            // Accepting first prices lie within [price / 1.05, price / 0.95]; the bounds are wider
            // and rounding is monotone, so none is missed, subnormal prices included.
            const double low = price * 0.9;
            const double high = price * 1.1;
            for (auto it = positive.lower_bound(low); it != positive.end() && it->first <= high; ++it) {
                consider(it->second);
            }
        }
        if (chosen == no_group) {
            chosen = first_price.size();
            first_price.push_back(price);
            if (price > 0.0 && std::isfinite(price)) {
                positive.emplace(price, chosen);
            } else if (price < 0.0 && std::isfinite(price)) {
                if (first_negative == no_group) first_negative = chosen;
            } else if (price == 0.0 && std::signbit(price)) {
                if (first_negative_zero == no_group) first_negative_zero = chosen;
            }
        }
        group_of[i] = chosen;
    }
    group_count = first_price.size();
    return group_of;
}

// A trade index written without leading zeros, or none.
std::optional<size_t> parse_index(std::string_view digits) noexcept {
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || digits.front() == '+') return std::nullopt;
    size_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// ---- TradeGroups ----

uint64_t TradeGroups::pair_count() const noexcept {
    uint64_t total = 0;
    for (size_t g = 0; g < group_count(); ++g) {
        const uint64_t k = starts_[g + 1] - starts_[g];
        total += k * (k - (k > 0 ? 1 : 0)) / 2;
    }
    return total;
}

TradeGroups TradeGroups::from_assignment(std::vector<size_t> group_of, size_t group_count) {
    TradeGroups groups;
    groups.starts_.assign(group_count + 1, 0);
    for (const size_t g : group_of) ++groups.starts_[g + 1];
    for (size_t g = 0; g < group_count; ++g) groups.starts_[g + 1] += groups.starts_[g];
    groups.members_.resize(group_of.size());
    groups.position_of_.resize(group_of.size());
    std::vector<size_t> filled(group_count, 0);
    for (size_t trade = 0; trade < group_of.size(); ++trade) {
        const size_t g = group_of[trade];
        groups.position_of_[trade] = filled[g];
        groups.members_[groups.starts_[g] + filled[g]++] = trade;
    }
    groups.group_of_ = std::move(group_of);
    return groups;
}

// ---- GraphAnalyzer ----

GraphAnalyzer GraphAnalyzer::from_json(std::string_view text, Interrupt& interrupt) {
    std::vector<TradeResult> trades;
    try {
        trades = types::deserialize<types::BacktestResult>(text, interrupt).trades.to_vector();
    } catch (const json::ParseError& error) {
        throw Error(ErrorKind::Value, "Invalid JSON: " + error.message());
    }
    return GraphAnalyzer(std::move(trades), interrupt);
}

GraphAnalyzer::GraphAnalyzer(std::vector<TradeResult> trades, Interrupt& interrupt) : trades_(std::move(trades)) {
    size_t count = 0;
    std::vector<size_t> reason_of = assign_reason_groups(trades_, count, interrupt);
    reason_groups_ = TradeGroups::from_assignment(std::move(reason_of), count);
    std::vector<size_t> price_of = assign_price_groups(trades_, count, interrupt);
    price_groups_ = std::make_shared<const TradeGroups>(TradeGroups::from_assignment(std::move(price_of), count));

    time_index_.reserve(node_count());
    for (size_t k = 0; k < node_count(); ++k) time_index_.push_back({node_timestamp(node_at(k)), k});
    interrupt.poll();
    std::stable_sort(time_index_.begin(), time_index_.end(),
                     [](const TimeSlot& a, const TimeSlot& b) { return a.timestamp < b.timestamp; });
}

uint64_t GraphAnalyzer::edge_count() const noexcept {
    const uint64_t n = trades_.size();
    return n + (n > 0 ? n - 1 : 0) + reason_groups_.pair_count() + price_groups_->pair_count();
}

std::optional<NodeRef> GraphAnalyzer::find_node(std::string_view id) const noexcept {
    bool exit = false;
    if (id.starts_with(entry_prefix)) {
        id.remove_prefix(entry_prefix.size());
    } else if (id.starts_with(exit_prefix)) {
        id.remove_prefix(exit_prefix.size());
        exit = true;
    } else {
        return std::nullopt;
    }
    const std::optional<size_t> trade = parse_index(id);
    if (!trade || *trade >= trades_.size()) return std::nullopt;
    return NodeRef{*trade, exit};
}

std::string GraphAnalyzer::node_id(NodeRef node) {
    std::string id(node.exit ? exit_prefix : entry_prefix);
    id += std::to_string(node.trade);
    return id;
}

int64_t GraphAnalyzer::node_timestamp(NodeRef node) const noexcept {
    const TradeResult& trade = trades_[node.trade];
    return node.exit ? trade.exit_time : trade.entry_time;
}

GraphNode GraphAnalyzer::node(NodeRef node) const {
    const TradeResult& trade = trades_[node.trade];
    if (!node.exit) {
        return GraphNode{node_id(node),
                         NodeType::Entry{trade.entry_time, trade.entry_price, 1.0, trade.quantity, {}},
                         trade.entry_time,
                         {}};
    }
    return GraphNode{node_id(node),
                     NodeType::Exit{trade.exit_time, trade.exit_price, std::string(types::exit_reason_name(trade.exit_reason)),
                                    trade.pnl, wrapping_sub(trade.exit_time, trade.entry_time), {}},
                     trade.exit_time,
                     {}};
}

StreakKind streak_kind(bool first_won, bool second_won) noexcept {
    if (first_won) return second_won ? StreakKind{"WinningStreak", 0.7} : StreakKind{"WinToLoss", 0.5};
    return second_won ? StreakKind{"LossToWin", 0.6} : StreakKind{"LosingStreak", 0.7};
}

GraphEdge GraphAnalyzer::edge(const EdgeRef& edge) const {
    GraphEdge out{node_id(edge.from_node()), node_id(edge.to_node()), EdgeType::Temporal{}, 0.0, {}};
    switch (edge.family) {
        case EdgeFamily::Temporal: {
            const TradeResult& trade = trades_[edge.from];
            out.edge_type = EdgeType::Temporal{wrapping_sub(trade.exit_time, trade.entry_time), 1.0};
            out.weight = 1.0;
            break;
        }
        case EdgeFamily::SameExitReason:
            out.edge_type = EdgeType::Pattern{
                "SameExitReason_" + std::string(types::exit_reason_name(trades_[edge.from].exit_reason)), 0.8};
            out.weight = 0.6;
            break;
        case EdgeFamily::Consecutive: {
            const StreakKind kind = streak_kind(trades_[edge.from].pnl > 0.0, trades_[edge.to].pnl > 0.0);
            out.edge_type = EdgeType::Pattern{std::string(kind.pattern_type), kind.probability};
            out.weight = 0.5;
            break;
        }
        case EdgeFamily::Correlation:
            out.edge_type = EdgeType::Correlation{0.75, 0.9};
            out.weight = 0.4;
            break;
    }
    return out;
}

std::vector<EdgeRef> GraphAnalyzer::edges_of(NodeRef node, Interrupt& interrupt) const {
    const size_t i = node.trade;
    const size_t n = trades_.size();
    const TradeGroups& groups = node.exit ? reason_groups_ : *price_groups_;
    const EdgeFamily paired = node.exit ? EdgeFamily::SameExitReason : EdgeFamily::Correlation;
    std::vector<EdgeRef> out;
    out.reserve(groups.members(groups.group_of(i)).size() + 2);
    const auto add_pairs = [&] {
        // Pairs (a, i) with a earlier in the group come before the pairs (i, b).
        for (const size_t a : groups.before(i)) interrupt.tick(), out.push_back({paired, a, i});
        for (const size_t b : groups.after(i)) interrupt.tick(), out.push_back({paired, i, b});
    };
    out.push_back({EdgeFamily::Temporal, i, i});
    if (node.exit) {
        add_pairs();
        if (i + 1 < n) out.push_back({EdgeFamily::Consecutive, i, i + 1});
    } else {
        if (i > 0) out.push_back({EdgeFamily::Consecutive, i - 1, i});
        add_pairs();
    }
    return out;
}

std::vector<NodeRef> GraphAnalyzer::nodes_in_range(int64_t start, int64_t end) const {
    std::vector<NodeRef> out;
    if (start > end) return out;
    const auto first = std::lower_bound(time_index_.begin(), time_index_.end(), start,
                                        [](const TimeSlot& slot, int64_t t) { return slot.timestamp < t; });
    const auto last = std::upper_bound(first, time_index_.end(), end,
                                       [](int64_t t, const TimeSlot& slot) { return t < slot.timestamp; });
    out.reserve(static_cast<size_t>(last - first));
    for (auto it = first; it != last; ++it) out.push_back(node_at(it->node));
    return out;
}

}  // namespace zentho::graph_analyzer
