// JSON of the dashboard records: keys in declaration order in both layouts, null for absent and
// non-finite values, sorted keys as generic values.
#include "dashboard/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace zentho;
using namespace zentho::dashboard;

namespace {

// Serialises into a string with the writer's default layout, which the tests show to be one line
// without spaces.
template <class T>
std::string compact(const T& value) {
    std::string out;
    json::Writer w(out);
    write_json(w, value);
    return out;
}

// Serialises with the Indented layout, which uses two spaces per level and a space after each
// colon.
template <class T>
std::string indented(const T& value) {
    std::string out;
    json::Writer w(out, json::Writer::Layout::Indented);
    write_json(w, value);
    return out;
}

// Sets every non-optional field of a trade and leaves the optionals absent. price_change_pct is
// NaN so that the null output for non-finite numbers can be checked.
ExtendedTradeInfo bare_trade() {
    ExtendedTradeInfo t;
    t.trade_id = 1;
    t.open_time = 3600;
    t.close_time = 7200;
    t.entry_price = 100.0;
    t.exit_price = 101.5;
    t.side = "long";
    t.profit = -12.5;
    t.returns = 0.015;
    t.exit_reason = "TakeProfit";
    t.duration_bars = 1;
    t.price_change = 1.5;
    t.price_change_pct = std::numeric_limits<double>::quiet_NaN();
    t.contract_size = 1.0;
    t.quantity = 10.0;
    return t;
}

}  // namespace

TEST(DashboardRecords, CompactObjectsInDeclarationOrder) {
    // Whole doubles keep a trailing .0, such as 100000.0 and 1.0, while integer fields such as
    // year and timestamp print bare.
    EXPECT_EQ(compact(MonthlyReturn{2024, 3, 1.25, 4}), R"({"year":2024,"month":3,"return_pct":1.25,"trades_count":4})");
    EXPECT_EQ(compact(EquityPoint{60, 100000.0, 0.0, -0.5}),
              R"({"timestamp":60,"equity":100000.0,"returns":0.0,"cumulative_returns":-0.5})");
    EXPECT_EQ(compact(DrawdownPoint{-60, -1.0, -0.001, 1000.0, 999.0}),
              R"({"timestamp":-60,"drawdown":-1.0,"drawdown_pct":-0.001,"peak_equity":1000.0,"current_equity":999.0})");
    EXPECT_EQ(compact(BarOHLC{1, 1.5, 2.0, 1.0, 1.75, 0.0}),
              R"({"timestamp":1,"open":1.5,"high":2.0,"low":1.0,"close":1.75,"volume":0.0})");
    EXPECT_EQ(compact(IntrabarPoint{5, 101.0, 10.0, 1.0, 1.0}),
              R"({"timestamp":5,"price":101.0,"unrealized_pnl":10.0,"price_change_from_entry":1.0,"price_change_pct_from_entry":1.0})");
}

TEST(DashboardRecords, AbsentOptionalsAndNonFiniteNumbersAreNull) {
    // A NaN and all absent optionals are written as null. The excursion fields that were left
    // unset print as 0.0.
    EXPECT_EQ(compact(bare_trade()),
              R"({"trade_id":1,"open_time":3600,"close_time":7200,"entry_price":100.0,"exit_price":101.5,"side":"long",)"
              R"("profit":-12.5,"returns":0.015,"exit_reason":"TakeProfit","duration_bars":1,"price_change":1.5,)"
              R"("price_change_pct":null,"contract_size":1.0,"quantity":10.0,"take_profit":null,"stop_loss":null,)"
              R"("intrabar_data":null,"max_favorable_excursion":0.0,"max_adverse_excursion":0.0,)"
              R"("max_favorable_excursion_signed":0.0,"max_adverse_excursion_signed":0.0,"entry_bar_ohlc":null,)"
              R"("exit_bar_ohlc":null})");

    // Present optionals; an intrabar path that exists but is empty is [], not null.
    ExtendedTradeInfo t = bare_trade();
    t.take_profit = 105.0;
    // An engaged optional that holds an empty vector prints [], telling it apart from an absent
    // one.
    t.intrabar_data = std::vector<IntrabarPoint>{};
    t.exit_bar_ohlc = BarOHLC{7200, 1, 2, 0.5, 1.5, 3};
    const std::string text = compact(t);
    EXPECT_NE(text.find(R"("take_profit":105.0,"stop_loss":null,"intrabar_data":[],)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("entry_bar_ohlc":null,"exit_bar_ohlc":{"timestamp":7200,"open":1.0,)"), std::string::npos)
        << text;

    PerformanceMetrics m;
    // An infinity is written as null. A large finite value such as 1e16 is written in exponent
    // form, as 1e+16.
    m.sharpe_ratio = std::numeric_limits<double>::infinity();
    m.kestner_ratio = 1e16;
    const std::string metrics = compact(m);
    EXPECT_TRUE(metrics.starts_with(R"({"total_return":0.0,"total_return_percent":0.0,"annual_return":0.0,"sharpe_ratio":null,)"))
        << metrics;
    EXPECT_NE(metrics.find(R"("kestner_ratio":1e+16,)"), std::string::npos);
}

TEST(DashboardRecords, IndentedDashboardNestsTheBacktestResult) {
    // Only a few fields are set. Default members still appear, such as the empty equity curve and
    // the zero kelly_criterion at the end.
    DashboardResult r;
    r.backtest_result.initial_capital = 100000.0;
    r.monthly_returns = {{2024, 1, 0.5, 0}};
    r.trade_statistics.total_trades = 0;
    const std::string text = indented(r);
    // The nested backtest result is indented one more level, four spaces.
    EXPECT_TRUE(text.starts_with("{\n  \"backtest_result\": {\n    \"initial_capital\": 100000.0,\n")) << text;
    EXPECT_NE(text.find("\n    \"equity_curve\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"extended_trades\": [],\n  \"performance_metrics\": {\n    \"total_return\": 0.0,"),
              std::string::npos);
    EXPECT_NE(text.find("  \"monthly_returns\": [\n    {\n      \"year\": 2024,\n      \"month\": 1,\n"
                        "      \"return_pct\": 0.5,\n      \"trades_count\": 0\n    }\n  ],\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\n    \"kelly_criterion\": 0.0\n  }\n}")) << text;
}

TEST(DashboardRecords, GenericValuesSortTheirKeys) {
    // to_value builds a generic value whose objects come out in sorted key order, unlike
    // write_json's declaration order.
    EXPECT_EQ(json::to_compact(to_value(MonthlyReturn{2024, 3, 1.25, 4})),
              R"({"month":3,"return_pct":1.25,"trades_count":4,"year":2024})");
    EXPECT_EQ(json::to_compact(to_value(std::vector<EquityPoint>{{1, 2.0, 0.5, 100.0}})),
              R"([{"cumulative_returns":100.0,"equity":2.0,"returns":0.5,"timestamp":1}])");
    EXPECT_EQ(json::to_compact(to_value(DrawdownPoint{1, -1.0, -2.0, 50.0, 49.0})),
              R"({"current_equity":49.0,"drawdown":-1.0,"drawdown_pct":-2.0,"peak_equity":50.0,"timestamp":1})");

    PerformanceMetrics m;
    m.var_95 = std::numeric_limits<double>::quiet_NaN();
    // Sorting puts var_95 and volatility last, and var_95's NaN prints as null here too.
    const std::string metrics = json::to_compact(to_value(m));
    EXPECT_TRUE(metrics.starts_with(R"({"annual_return":0.0,"avg_commission_per_trade":0.0,"burke_ratio":0.0,)"));
    EXPECT_TRUE(metrics.ends_with(R"("var_95":null,"volatility":0.0})")) << metrics;

    // Optional values stay: null when absent, a nested sorted object when present.
    ExtendedTradeInfo t = bare_trade();
    t.entry_bar_ohlc = BarOHLC{3600, 1, 2, 0.5, 1.5, 3};
    const json::Value v = to_value(t);
    // An absent optional is kept as an explicit null key instead of being left out.
    EXPECT_TRUE(v.as<json::Object>().at("take_profit").is_null());
    // A present nested record is converted to a generic object too, so its keys come out sorted.
    EXPECT_EQ(json::to_compact(v.as<json::Object>().at("entry_bar_ohlc")),
              R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"timestamp":3600,"volume":3.0})");
}

TEST(DashboardRecords, FieldListsMatchTheRecords) {
    // The field lists drive JSON and Python alike: their sizes are the documented attribute counts.
    const auto count = [](auto record) {
        size_t n = 0;
        // The count visits the field list with a lambda that only increments, so it does not
        // depend on any field's value.
        for_each_field<decltype(record)>([&](const auto&) { ++n; });
        return n;
    };
    EXPECT_EQ(count(DashboardResult{}), 7u);
    EXPECT_EQ(count(ExtendedTradeInfo{}), 23u);
    EXPECT_EQ(count(IntrabarPoint{}), 5u);
    EXPECT_EQ(count(BarOHLC{}), 6u);
    EXPECT_EQ(count(PerformanceMetrics{}), 28u);
    EXPECT_EQ(count(EquityPoint{}), 4u);
    EXPECT_EQ(count(DrawdownPoint{}), 5u);
    EXPECT_EQ(count(MonthlyReturn{}), 4u);
    EXPECT_EQ(count(TradeStatistics{}), 15u);
    // Every double of the metrics is listed exactly once.
    static_assert(sizeof(PerformanceMetrics) == 28 * sizeof(double));
}
