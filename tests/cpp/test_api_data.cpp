// The JSON pieces of a held dashboard result: the whole result in declaration order, the trades with
// and without their intrabar paths, and the generic documents with sorted keys.
#include "server/api_data.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace zentho;
using namespace zentho::server;

namespace {

// Two trades differ in what the JSON pieces split on: the first holds one intrabar point and a
// capitalised side, the second has no intrabar data at all, so its listed and full forms can
// match.
dashboard::DashboardResult sample() {
    dashboard::DashboardResult result;
    dashboard::ExtendedTradeInfo first;
    first.trade_id = 1;
    first.side = "Long";
    first.intrabar_data = std::vector<dashboard::IntrabarPoint>{{100, 1.5, 2.0, 0.5, 0.25}};
    dashboard::ExtendedTradeInfo second;
    second.trade_id = 2;
    second.side = "short";
    result.extended_trades = {first, second};
    result.equity_curve = {{100, 1000.0, 0.0, 0.0}};
    result.drawdown_curve = {{100, 0.0, 0.0, 1000.0, 1000.0}};
    result.monthly_returns = {{2024, 3, 1.25, 4}};
    // NaN is chosen so the metrics document must write it as null, as checked below.
    result.performance_metrics.sharpe_ratio = std::nan("");
    return result;
}

}  // namespace

TEST(ApiData, PiecesOfTheHeldResult) {
    ApiData data = make_api_data(sample());
    EXPECT_TRUE(data.dashboard_data.starts_with(R"({"backtest_result":{)"));
    // The closing bracket right before performance_metrics shows the field follows an array in the
    // held result's declaration order.
    EXPECT_NE(data.dashboard_data.find(R"(],"performance_metrics":{"total_return":0.0,)"), std::string::npos);
    EXPECT_EQ(*data.equity_curve, R"([{"cumulative_returns":0.0,"equity":1000.0,"returns":0.0,"timestamp":100}])");
    EXPECT_EQ(*data.drawdown_curve,
              R"([{"current_equity":1000.0,"drawdown":0.0,"drawdown_pct":0.0,"peak_equity":1000.0,"timestamp":100}])");
    EXPECT_EQ(*data.monthly_returns, R"([{"month":3,"return_pct":1.25,"trades_count":4,"year":2024}])");
    // Metric keys come out alphabetically, so annual_return leads and volatility closes the
    // object.
    EXPECT_TRUE(data.performance_metrics->starts_with(R"({"annual_return":0.0,"avg_commission_per_trade":0.0,"burke_ratio":)"));
    EXPECT_TRUE(data.performance_metrics->ends_with(R"("var_95":0.0,"volatility":0.0})"));
    EXPECT_NE(data.performance_metrics->find(R"("sharpe_ratio":null)"), std::string::npos);

    ASSERT_EQ(data.trades.size(), 2u);
    const TradeJson& first = data.trades[0];
    EXPECT_EQ(first.trade_id, 1);
    EXPECT_EQ(first.side_lower, "long");
    // A full trade keeps declaration order rather than sorted keys: trade_id, then open_time.
    EXPECT_TRUE(first.full.starts_with(R"({"trade_id":1,"open_time":0,)"));
    EXPECT_NE(first.full.find(R"("intrabar_data":[{"timestamp":100,"price":1.5,"unrealized_pnl":2.0,)"), std::string::npos);
    // The listed form writes intrabar_data as null even where a path exists; stop_loss is null
    // because the sample never sets it.
    EXPECT_NE(first.listed.find(R"("stop_loss":null,"intrabar_data":null,"max_favorable_excursion":0.0)"), std::string::npos);
    EXPECT_NE(first.full.find(R"("side":"Long")"), std::string::npos) << "the side is written as held";
    EXPECT_EQ(data.trades[1].listed, data.trades[1].full);
    // The whole result carries the trades as held, intrabar paths included.
    EXPECT_NE(data.dashboard_data.find(first.full), std::string::npos);
}
