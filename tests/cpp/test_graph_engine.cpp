// The strategy-graph run: ids, fills and levels, exit priority, portfolio values, metrics and errors.
#include "graph_backtester/engine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace zentho::graph_backtester;

namespace {

// Writes `content` to a new file in the system temp directory and deletes it when the object goes
// out of scope. The name joins the process id with a per-process counter, so test processes
// running side by side, and successive objects within one process, get different paths.
struct TempCsv {
    std::string path;
    explicit TempCsv(const std::string& content) {
        static int serial = 0;
        path = (std::filesystem::temp_directory_path() /
                ("graph_engine_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".csv"))
                   .string();
        // The unnamed stream is destroyed at the end of this statement. That flushes and closes
        // the file before the constructor returns and before anything reads the path.
        std::ofstream(path) << content;
    }
    ~TempCsv() { std::filesystem::remove(path); }
};

const std::string header = "timestamp,open,high,low,close,volume\n";

// The temporary file exists only for the duration of this call, so the backtest has finished
// reading it before `run` returns. The defaults give a capital of 10000 with no commission and no
// slippage.
GraphExecutionTrace run(const std::string& csv, const std::string& strategy, double capital = 10000.0,
                        double commission = 0.0, double slippage = 0.0) {
    const TempCsv file(csv);
    return run_graph_backtest(file.path, strategy, capital, commission, slippage);
}

// Returns the display text of the BacktestError thrown for this file and strategy, or "ran" if
// nothing is thrown. Exceptions of any other type propagate to the test.
std::string run_error(const std::string& path, const std::string& strategy) {
    try {
        run_graph_backtest(path, strategy, 1.0, 0.0, 0.0);
    } catch (const BacktestError& error) {
        return error.display();
    }
    return "ran";
}

// Copies out, in trace order, each node that holds the alternative Kind and skips all other nodes.
template <class Kind>
std::vector<Kind> nodes_of(const GraphExecutionTrace& trace) {
    std::vector<Kind> out;
    for (const Node& node : trace.nodes) {
        if (const Kind* kind = node.get_if<Kind>()) out.push_back(*kind);
    }
    return out;
}

// The Metric nodes with `context`, as (name, value).
std::vector<std::pair<std::string, double>> metrics_with(const GraphExecutionTrace& trace, const std::string& context) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& metric : nodes_of<Node::Metric>(trace)) {
        if (metric.context == context) out.emplace_back(metric.name, metric.value);
    }
    return out;
}

// Returns the value of the first Metric named `name` whose id begins with "metric_", which leaves
// out metrics with other ids. If no such metric exists, it records a non-fatal failure and returns
// 0.0 so the test keeps running.
double metric(const GraphExecutionTrace& trace, const std::string& name) {
    for (const auto& metric : nodes_of<Node::Metric>(trace)) {
        if (metric.name == name && metric.id.starts_with("metric_")) return metric.value;
    }
    ADD_FAILURE() << "no metric " << name;
    return 0.0;
}

// Builds one entry rule with signal "go". `condition` is pasted in unescaped, and `extra` is
// appended inside the braces, so it must start with a comma. For example, entry_rule("close > 0",
// R"(, "direction": 0)") gives {"condition": "close > 0", "signal": "go", "direction": 0}.
std::string entry_rule(const std::string& condition, const std::string& extra = "") {
    return R"({"condition": ")" + condition + R"(", "signal": "go")" + extra + "}";
}

// Wraps already formatted rule lists into one strategy object. `rest` holds extra top-level fields
// and is joined with a comma only when it is non-empty, so strategy("") gives {"entry_rules": [],
// "exit_rules": []}.
std::string strategy(const std::string& entries, const std::string& exits = "", const std::string& rest = "") {
    return R"({"entry_rules": [)" + entries + R"(], "exit_rules": [)" + exits + "]" + (rest.empty() ? "" : ", " + rest) +
           "}";
}

}  // namespace

TEST(GraphRun, IdsShareOneCounterAndEdgesLinkSignalEntryExit) {
    const auto trace = run(header + "1,1,1,1,1,1\n2,1,1,1,1,1\n", strategy(entry_rule("close > 0")), 10000.0);
    std::vector<std::string> ids;
    for (const Node& node : trace.nodes) ids.push_back(node.id());
    // All ids come from one counter. Bar 1 yields five feature ids, the signal, the entry and n8.
    // Bar 2 yields five more features, n14 and the end-of-data exit.
    const std::vector<std::string> expected = {
        "feat_1", "feat_2", "feat_3", "feat_4", "feat_5", "sig_6", "entry_7", "n8", "feat_9", "feat_10", "feat_11",
        "feat_12", "feat_13", "n14", "exit_15",
    };
    ASSERT_GE(ids.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(ids.back(), "metric_" + std::to_string(15 + 7 + 5));  // seven performance figures, five capital

    ASSERT_EQ(trace.edges.size(), 2u);
    EXPECT_EQ(trace.edges[0].from, "sig_6");
    EXPECT_EQ(trace.edges[0].to, "entry_7");
    EXPECT_EQ(trace.edges[0].label, "triggered");
    EXPECT_EQ(trace.edges[1].from, "entry_7");
    EXPECT_EQ(trace.edges[1].to, "exit_15");
    EXPECT_EQ(trace.edges[1].label, "closed_by");
    EXPECT_FALSE(trace.edges[1].weight.has_value());
    const auto entry = nodes_of<Node::Entry>(trace).at(0);
    EXPECT_EQ(entry.signal_id, "sig_6");
    EXPECT_EQ(nodes_of<Node::Exit>(trace).at(0).reason, TraceExitReason::EndOfData);
    EXPECT_EQ(nodes_of<Node::Metric>(trace).at(0).context, "balance=10000.00, drawdown=0.00%");
    // Metadata values are printed without trailing zeros, so a capital of 10000.0 becomes "10000",
    // while a slippage of 0.5 prints as "0.5".
    EXPECT_EQ(trace.metadata, (std::map<std::string, std::string>{
                                  {"initial_capital", "10000"}, {"commission", "0"}, {"slippage", "0"}}));
}

TEST(GraphRun, TakeProfitFillWithSlippageQuantityAndCommission) {
    const auto trace = run(header + "1,100,100,100,100,1\n2,100,111,100,105,1\n",
                           strategy(entry_rule("close == 100"), "", R"("take_profit_pct": 0.1, "position_size": 2)"),
                           10000.0, 1.0, 0.5);
    const auto entry = nodes_of<Node::Entry>(trace).at(0);
    EXPECT_EQ(entry.price, 100.5);
    EXPECT_EQ(entry.quantity, 2.0);
    EXPECT_EQ(entry.direction, 1);
    const auto trades = trace.trade_pairs();
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].second.reason, TraceExitReason::TakeProfit);
    // The long entry fills at close 100 plus slippage 0.5, which is 100.5. The 10% target is
    // 110.55, within bar 2's high of 111, and its fill subtracts the slippage to give 110.05.
    EXPECT_DOUBLE_EQ(trades[0].second.price, 110.05);
    // The gross gain is (110.05 − 100.5) × 2 = 19.1, and subtracting the single commission of 1.0
    // leaves 18.1.
    EXPECT_NEAR(trades[0].second.pnl, 18.1, 1e-9);
    EXPECT_EQ(trace.metadata.at("commission"), "1");
    EXPECT_EQ(trace.metadata.at("slippage"), "0.5");
}

TEST(GraphRun, ExitPriorityRulesThenStopThenTargetThenHoldingTime) {
    // The entry at bar 1's close of 100 sets a stop at 90 and a target at 110. Bar 2 spans 50 to
    // 200 and closes at 120, so every exit condition holds at once and only the checking order
    // decides which one wins.
    const std::string bars = header + "1,100,100,100,100,1\n2,100,200,50,120,1\n";
    const std::string levels = R"("stop_loss_pct": 0.1, "take_profit_pct": 0.1, "max_hold_bars": 0)";
    const auto first_exit = [&](const std::string& exits, const std::string& rest) {
        return nodes_of<Node::Exit>(run(bars, strategy(entry_rule("close == 100"), exits, rest))).at(0);
    };
    const auto by_rule = first_exit(R"({"condition": "close > 110", "reason": "r"})", levels);
    EXPECT_EQ(by_rule.reason, TraceExitReason::StrategyExit);
    EXPECT_EQ(by_rule.price, 120.0);
    // With no exit rule, the stop at 90 wins even though the target was touched on the same bar.
    const auto by_stop = first_exit("", levels);
    EXPECT_EQ(by_stop.reason, TraceExitReason::StopLoss);
    EXPECT_EQ(by_stop.price, 90.0);
    const auto by_target = first_exit("", R"("take_profit_pct": 0.1, "max_hold_bars": 0)");
    EXPECT_EQ(by_target.reason, TraceExitReason::TakeProfit);
    EXPECT_DOUBLE_EQ(by_target.price, 110.0);
    // The holding-time exit fills at bar 2's close of 120.
    const auto by_time = first_exit("", R"("max_hold_bars": 1)");
    EXPECT_EQ(by_time.reason, TraceExitReason::MaxHoldTime);
    EXPECT_EQ(by_time.time, 2);
    EXPECT_EQ(by_time.price, 120.0);
}

TEST(GraphRun, DirectionZeroTradesShortAndLosesTheCommission) {
    const auto trace = run(header + "1,100,100,100,100,1\n2,100,130,40,80,1\n",
                           strategy(entry_rule("close == 100", R"(, "direction": 0)"), "",
                                    R"("stop_loss_pct": 0.5, "take_profit_pct": 0.5)"),
                           1000.0, 2.0, 1.0);
    const auto entry = nodes_of<Node::Entry>(trace).at(0);
    EXPECT_EQ(entry.direction, 0);
    // The short entry fills below the close: 100 minus a slippage of 1 gives 99.
    EXPECT_EQ(entry.price, 99.0);
    const auto exit = nodes_of<Node::Exit>(trace).at(0);
    // Short levels: the stop at 148.5 is not reached, the target at 49.5 is (long levels would stop out).
    EXPECT_EQ(exit.reason, TraceExitReason::TakeProfit);
    EXPECT_EQ(exit.time, 2);
    // The target fill of 48.5 is the 49.5 level minus the slippage of 1.
    EXPECT_EQ(exit.price, 48.5);
    // The pnl is exactly minus the commission of 2.0, so the 50.5 move in price adds nothing to it
    // for direction 0.
    EXPECT_EQ(exit.pnl, -2.0);
}

TEST(GraphRun, ShortSnapshotsAndEndOfDataClose) {
    // The signal named "Go Short", with no direction field, opens a short at 100. With one unit,
    // the balance follows 1000 + (100 − close), giving 1010, 980 and 1005 on the later bars.
    const auto trace = run(header + "1,100,100,100,100,1\n2,90,90,90,90,1\n3,120,120,120,120,1\n4,95,95,95,95,1\n",
                           strategy(R"({"condition": "close == 100", "signal": "Go Short"})"), 1000.0);
    std::vector<double> balances;
    for (const auto& m : nodes_of<Node::Metric>(trace)) {
        if (m.name == "PortfolioSnapshot") balances.push_back(m.value);
    }
    EXPECT_EQ(balances, (std::vector<double>{1000, 1010, 980, 1005}));
    const auto exit = nodes_of<Node::Exit>(trace).at(0);
    EXPECT_EQ(exit.reason, TraceExitReason::EndOfData);
    EXPECT_EQ(exit.pnl, 5.0);
    EXPECT_EQ(metric(trace, "final_capital"), 1005.0);
    // The peak of 1010 followed by the trough of 980 gives 30 / 1010 × 100 ≈ 2.97.
    EXPECT_DOUBLE_EQ(metric(trace, "max_drawdown"), 30.0 / 1010 * 100);
    // The total return is 5 / 1000 × 100 = 0.5.
    EXPECT_DOUBLE_EQ(metric(trace, "total_return_pct"), 0.5);
    EXPECT_EQ(metric(trace, "total_pnl"), 5.0);
}

// Portfolio names replace features of the same name; the exit pass adds its own three names.
TEST(GraphRun, VariableMapsOfEntriesAndExits) {
    // Bar 1 leaves rsi blank, so it has seven features, while bars 2 and 3 have eight. The CSV
    // values total_trades 99 and bars_held 7 show which source wins. The entry sees the
    // portfolio's total_trades of 0 but the CSV's bars_held of 7. The exit on bar 3 sees bars_held
    // 1, unrealized_pnl 3 − 2 = 1 and entry_price 2.
    const std::string csv = "timestamp,open,high,low,close,volume,total_trades,bars_held,rsi\n"
                            "1,1,1,1,1,1,99,7,\n"
                            "2,1,1,1,2,1,99,7,30\n"
                            "3,1,1,1,3,1,99,7,30\n";
    testing::internal::CaptureStderr();
    const auto trace = run(csv, strategy(entry_rule("total_trades == 0 && bars_held == 7 && rsi == 30"),
                                         R"({"condition": "bars_held == 1 && unrealized_pnl == 1 && entry_price == 2",
                                             "reason": "r"})"));
    // Only bar 1's blank rsi is reported; the exit rule never produces an error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error evaluating entry condition 'go': UnknownFeature(\"rsi\")\n");
    const auto entries = nodes_of<Node::Entry>(trace);
    ASSERT_EQ(entries.size(), 1u);  // bar 2 (bar 1 lacks rsi); closed on bar 3, which then fails total_trades
    EXPECT_EQ(entries[0].time, 2);
    EXPECT_EQ(nodes_of<Node::Exit>(trace).at(0).reason, TraceExitReason::StrategyExit);

    const auto signal = nodes_of<Node::Signal>(trace).at(0);
    std::map<std::string, double> features(signal.features.begin(), signal.features.end());
    // The two sizes are equal, so no name appears twice in the signal's feature list, and replaced
    // names do not add a second entry.
    EXPECT_EQ(features.size(), signal.features.size());
    EXPECT_EQ(features.size(), 2u + 19u);  // bars_held and rsi, then the offered names
    EXPECT_EQ(features.at("total_trades"), 0.0);
    EXPECT_EQ(features.at("bars_held"), 7.0);
    EXPECT_EQ(features.at("close"), 2.0);
    EXPECT_EQ(features.count("entry_price"), 0u);
    EXPECT_EQ(signal.name, "go");
    EXPECT_EQ(signal.strength, 1.0);
    // Feature nodes list every feature the bar has, hidden or not.
    EXPECT_EQ(nodes_of<Node::Feature>(trace).size(), 7u + 8u + 8u);
}

TEST(GraphRun, EvaluationFailuresGoToStandardErrorAndCountAsNotMet) {
    testing::internal::CaptureStderr();
    // The first rule enters on bar 1, and the failing second rule is reported once. The exit rule
    // naming the unknown feature x"y is reported on each of bars 2 and 3 and never closes the
    // position, so it ends at end of data.
    const auto trace = run(header + "1,1,1,1,1,1\n2,1,1,1,1,1\n3,1,1,1,1,1\n",
                           strategy(entry_rule("close > 0") + "," + entry_rule("rsi > 1"),
                                    R"({"condition": "x\"y > 1", "reason": "out"})"));
    const std::string errors = testing::internal::GetCapturedStderr();
    // The quote inside the feature name appears backslash-escaped in the message.
    EXPECT_EQ(errors,
              "Error evaluating entry condition 'go': UnknownFeature(\"rsi\")\n"
              "Error evaluating exit condition 'out': UnknownFeature(\"x\\\"y\")\n"
              "Error evaluating exit condition 'out': UnknownFeature(\"x\\\"y\")\n");
    EXPECT_EQ(nodes_of<Node::Exit>(trace).at(0).reason, TraceExitReason::EndOfData);
}

TEST(GraphRun, MetricsWithoutTradesAndWithAZeroCapital) {
    // A run with no trades has no final_performance metrics, and only the five capital metrics
    // appear, in this order.
    const auto quiet = run(header + "1,1,1,1,1,1\n", strategy(""));
    EXPECT_TRUE(metrics_with(quiet, "final_performance").empty());
    EXPECT_EQ(metrics_with(quiet, "capital"),
              (std::vector<std::pair<std::string, double>>{{"initial_capital", 10000.0},
                                                           {"final_capital", 10000.0},
                                                           {"total_return_pct", 0.0},
                                                           {"max_drawdown", 0.0},
                                                           {"sharpe_ratio", 0.0}}));

    // With zero capital, the total return is 0/0, which is NaN, and the first snapshot prints its
    // drawdown as NaN%.
    const auto broke = run(header + "1,1,1,1,1,1\n2,1,1,1,1,1\n", strategy(entry_rule("close > 0")), 0.0);
    EXPECT_TRUE(std::isnan(metric(broke, "total_return_pct")));
    EXPECT_EQ(metric(broke, "max_drawdown"), 0.0);  // a NaN drawdown never exceeds the maximum
    EXPECT_EQ(nodes_of<Node::Metric>(broke).at(0).context, "balance=0.00, drawdown=NaN%");
    // Comparing the serialized text checks that the NaN values survive a JSON round trip, which a
    // direct NaN comparison could not show because NaN never equals itself.
    EXPECT_EQ(GraphExecutionTrace::from_json(broke.to_json()).to_json(), broke.to_json());
}

TEST(GraphRun, ErrorsInLoadStrategyEmptyOrder) {
    const TempCsv empty(header);
    const TempCsv no_volume("timestamp,open,high,low,close\n");
    const std::string good = strategy("");
    // entry_rule("") yields an empty condition, which is rejected as an empty expression.
    const std::string bad = strategy(entry_rule(""));
    // The data file is opened and its columns checked before the strategy is parsed. The strategy
    // is parsed before the check for empty data. So an empty file with a bad strategy reports the
    // strategy error, and with a good strategy reports the missing data.
    EXPECT_EQ(run_error("/nonexistent/prices.csv", bad), "Data Error: IO error: No such file or directory (os error 2)");
    EXPECT_EQ(run_error(no_volume.path, bad), "Data Error: Invalid format: Missing required column: volume");
    EXPECT_EQ(run_error(empty.path, bad), "Strategy Error: Invalid syntax: Empty expression");
    // "{}" lacks entry_rules and is reported as a missing field with its position.
    EXPECT_EQ(run_error(empty.path, "{}"), "Strategy Error: missing field `entry_rules` at line 1 column 2");
    EXPECT_EQ(run_error(empty.path, good), "Data Error: No data provided");
}
