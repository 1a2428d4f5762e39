// Pattern queries: the step grammar, the number grammar and the matcher.
#include "graph_analyzer/query.hpp"

#include "base/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/memory.hpp"
#include "base/text_cursor.hpp"
#include "base/utf8.hpp"

namespace zentho::graph_analyzer {

namespace {

// Steps are split on this arrow in parse_query, and query_key writes it as "_to_"; TextCursor
// consumes all of its bytes at once.
constexpr std::string_view arrow = "→";
constexpr int64_t match_span = 3'600'000;  // a match claims one hour from its entry, whatever the trade

bool contains(std::string_view text, std::string_view part) noexcept { return text.find(part) != std::string_view::npos; }


// Reads the conditions of one trimmed step (the first test that applies decides).
void parse_step(std::string_view step, std::vector<QueryCondition>& out) {
    using FeatureThreshold = QueryCondition::FeatureThreshold;
    using Direction = QueryCondition::Direction;
    using TradeOutcome = QueryCondition::TradeOutcome;

    // For example, "High_Confidence_Long" gives ML_Confidence > 0.7 and the direction Long. A step
    // needs "_Confidence_" with underscores on both sides to enter here, so a bare
    // "High_Confidence" falls through to the later tests.
    if (contains(step, "_Confidence_")) {
        if (contains(step, "High_Confidence")) {
            out.emplace_back(FeatureThreshold{"ML_Confidence", 0.7, QueryOperator::Greater});
        } else if (contains(step, "Low_Confidence")) {
            out.emplace_back(FeatureThreshold{"ML_Confidence", 0.4, QueryOperator::Less});
        } else {
            // A confidence step that is neither High nor Low adds nothing, not even the Long or
            // Short it names.
            return;
        }
        if (contains(step, "Long")) {
            out.emplace_back(Direction{{"Long"}});
        } else if (contains(step, "Short")) {
            out.emplace_back(Direction{{"Short"}});
        }
    } else if (contains(step, "_Vol_Regime")) {
        if (contains(step, "High_Vol")) {
            out.emplace_back(FeatureThreshold{"Volatility_Regime", 0.5, QueryOperator::Greater});
        } else if (contains(step, "Low_Vol")) {
            out.emplace_back(FeatureThreshold{"Volatility_Regime", 0.5, QueryOperator::Less});
        }
        if (contains(step, "Profitable_Trade")) out.emplace_back(TradeOutcome{"Profitable"});
    } else if (const size_t first = step.find('>'); first != std::string_view::npos) {
        const std::string_view rest = step.substr(first + 1);
        if (contains(rest, ">")) return;  // more than two parts
        const std::optional<double> threshold = number::parse_decimal(utf8::trim(rest));
        if (!threshold) throw Error(ErrorKind::Value, "Invalid numeric value");
        out.emplace_back(FeatureThreshold{std::string(utf8::trim(step.substr(0, first))), *threshold, QueryOperator::Greater});
    } else if (step == "Long" || step == "Short") {
        out.emplace_back(Direction{{std::string(step)}});
    } else if (contains(step, "TP Hit")) {
        out.emplace_back(TradeOutcome{"TakeProfit"});
    } else if (contains(step, "SL Hit")) {
        out.emplace_back(TradeOutcome{"StopLoss"});
    } else if (contains(step, "Profitable_Trade")) {
        out.emplace_back(TradeOutcome{"Profitable"});
    }
}

// The value a threshold reads for a node at `timestamp`: the series is indexed by the timestamp's
// remainder (0 for a remainder that is not positive). None for an empty series.
std::optional<double> series_value(const std::vector<double>& series, int64_t timestamp) noexcept {
    // With an empty series the threshold reads no value, so it is never satisfied.
    if (series.empty()) return std::nullopt;
    // A series longer than the int64 range cannot exist in memory; the cast keeps the remainder signed.
    const int64_t remainder = timestamp % static_cast<int64_t>(series.size());
    // For a series of size 4, timestamp 10 reads series[2]; timestamps 8 and -3 both read
    // series[0].
    return series[remainder > 0 ? static_cast<size_t>(remainder) : 0];
}

// The outcome is matched by substring in the exit reason's name. An outcome other than the three
// known ones never holds.
bool outcome_holds(std::string_view outcome, const types::TradeResult& trade) noexcept {
    if (outcome == "Profitable") return trade.pnl > 0.0;
    const std::string_view reason = types::exit_reason_name(trade.exit_reason);
    if (outcome == "TakeProfit") return contains(reason, "TakeProfit");
    if (outcome == "StopLoss") return contains(reason, "StopLoss");
    return false;
}

}  // namespace

// size counts two nodes plus the members after `trade` in its price group.
PatternNodes PatternNodes::of_trade(std::shared_ptr<const TradeGroups> groups, size_t trade) noexcept {
    return {std::move(groups), trade, Kind::Trade};
}

// size is the whole price group of `first`, whichever member `first` is.
PatternNodes PatternNodes::of_cluster(std::shared_ptr<const TradeGroups> groups, size_t first) noexcept {
    return {std::move(groups), first, Kind::Cluster};
}

size_t PatternNodes::size() const noexcept {
    switch (kind_) {
        case Kind::None: return 0;
        case Kind::Trade: return 2 + groups_->after(trade_).size();
        case Kind::Cluster: return groups_->members(groups_->group_of(trade_)).size();
    }
    return 0;
}

std::vector<std::string> PatternNodes::ids() const {
    std::vector<std::string> out;
    build_within(memory_need("PatternMatch.nodes", size(), "node ids", sizeof(std::string)), [&] {
        out.reserve(size());
        for_each([&](NodeRef node) { out.push_back(GraphAnalyzer::node_id(node)); });
    });
    return out;
}

// Equal and NotEqual use a tolerance of 0.001: 1.0005 equals 1.0, but 1.002 does not.
bool operator_holds(QueryOperator op, double value, double threshold) noexcept {
    switch (op) {
        case QueryOperator::Greater: return value > threshold;
        case QueryOperator::Less: return value < threshold;
        case QueryOperator::Equal: return std::fabs(value - threshold) < 0.001;
        case QueryOperator::GreaterEqual: return value >= threshold;
        case QueryOperator::LessEqual: return value <= threshold;
        case QueryOperator::NotEqual: return std::fabs(value - threshold) >= 0.001;
    }
    return false;
}

// Each piece before an arrow is trimmed and parsed, and the piece after the last arrow is parsed
// before the loop stops. "A → B" parses "A" and then "B", and steps that add nothing leave no
// trace.
std::vector<QueryCondition> parse_query(std::string_view query) {
    std::vector<QueryCondition> out;
    TextCursor cursor(query);
    for (;;) {
        const std::string_view rest = cursor.rest();
        const size_t at = rest.find(arrow);
        parse_step(utf8::trim(rest.substr(0, at)), out);
        if (at == std::string_view::npos) break;
        cursor.advance(at);
        cursor.consume(arrow);
    }
    return out;
}

// Each space becomes '_' and each arrow becomes "_to_", so "LossToWin → Profitable_Trade" gives
// "LossToWin__to__Profitable_Trade".
std::string query_key(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    TextCursor cursor(query);
    while (!cursor.at_end()) {
        if (cursor.consume(arrow)) {
            out += "_to_";
        } else {
            out += cursor.current() == ' ' ? '_' : static_cast<char>(cursor.current());
            cursor.advance();
        }
    }
    return out;
}

std::vector<PatternMatch> find_patterns(const GraphAnalyzer& graph, std::string_view query, Interrupt& interrupt) {
    const std::vector<QueryCondition> conditions = parse_query(query);
    std::vector<PatternMatch> matches;
    if (conditions.empty()) return matches;
    // At least half the conditions, rounded up, must hold: 1 of 1, 2 of 3, 2 of 4.
    const size_t required = (conditions.size() + 1) / 2;

    // Each threshold's series, looked up once.
    std::vector<const std::vector<double>*> series(conditions.size(), nullptr);
    // A name with no series leaves a null pointer, and that condition then never counts. Pointers
    // into the map stay valid because the graph is only read here.
    for (size_t c = 0; c < conditions.size(); ++c) {
        if (const auto* threshold = std::get_if<QueryCondition::FeatureThreshold>(&conditions[c].value)) {
            const auto found = graph.feature_values().find(threshold->name);
            if (found != graph.feature_values().end()) series[c] = &found->second;
        }
    }
    const std::string id_suffix = "_" + query_key(query);

    // Only entries are scanned, in trade order, so each trade yields at most one match per query
    // and its id is unique within the result.
    for (size_t k = 0; k < graph.node_count(); ++k) {
        const NodeRef node = GraphAnalyzer::node_at(k);
        if (node.exit) continue;
        interrupt.tick();
        const types::TradeResult& trade = graph.trades()[node.trade];
        size_t satisfied = 0;
        double score = 0.0;
        for (size_t c = 0; c < conditions.size(); ++c) {
            const QueryCondition::Value& condition = conditions[c].value;
            if (const auto* threshold = std::get_if<QueryCondition::FeatureThreshold>(&condition)) {
                // A condition with no series still counts toward `required`, so it makes a match
                // harder to reach.
                if (series[c] == nullptr) continue;
                const std::optional<double> value = series_value(*series[c], trade.entry_time);
                if (value && operator_holds(threshold->op, *value, threshold->threshold)) {
                    ++satisfied;
                    // Adding the absolute series value lets large feature values push the
                    // confidence up to its cap of 1.0.
                    score += std::fabs(*value);
                }
            } else if (const auto* direction = std::get_if<QueryCondition::Direction>(&condition)) {
                // Only the direction Long holds, whatever the trade's side.
                if (std::find(direction->directions.begin(), direction->directions.end(), "Long") !=
                    direction->directions.end()) {
                    // A Direction condition always scores a fixed 0.8.
                    ++satisfied;
                    score += 0.8;
                }
            } else {
                // The entry's only edge to an exit is its Temporal edge, so its own exit is tested once.
                const auto& outcome = std::get<QueryCondition::TradeOutcome>(condition);
                if (outcome_holds(outcome.outcome, trade)) {
                    ++satisfied;
                    // A holding outcome always scores a fixed 0.9.
                    score += 0.9;
                }
            }
        }
        if (satisfied < required) continue;

        PatternMatch& match = matches.emplace_back();
        match.pattern_id = "pattern_entry_" + std::to_string(node.trade) + id_suffix;
        // Confidence is the mean score per satisfied condition: a threshold reading 0.8 plus an
        // outcome (0.9) gives 1.7 / 2 = 0.85. `satisfied` is at least `required`, which is at
        // least 1 here, so there is no division by zero.
        double confidence = score / static_cast<double>(satisfied);
        if (confidence > 1.0) confidence = 1.0;
        if (confidence < 0.0) confidence = 0.0;
        match.confidence = confidence;
        match.start_time = trade.entry_time;
        // wrapping_add lets an entry time near the int64 limit wrap around instead of overflowing.
        match.end_time = wrapping_add(trade.entry_time, match_span);
        // The match shares the price groups through the shared pointer, so its nodes stay readable
        // after the analyzer is gone.
        match.nodes = PatternNodes::of_trade(graph.shared_price_groups(), node.trade);
        const bool success = trade.pnl > 0.0;
        // The outcome is a success when the trade's pnl is positive, and it carries that pnl and
        // the fixed span.
        match.outcome = PatternOutcome{success, trade.pnl, match_span, success ? "Success" : "Failure"};
    }
    return matches;
}

}  // namespace zentho::graph_analyzer
