// The trading state machine: levels, exits, costs, valuation and results.
#include "core/base_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zentho;

namespace {

// Open and close both equal close, so no gap arises unless a test builds the Bar itself.
Bar bar(int64_t timestamp, double close, double high, double low) { return Bar{timestamp, close, high, low, close, 0.0}; }
// Zero range, so dynamic levels taken from it would sit on the close.
Bar flat_bar(int64_t timestamp, double close) { return bar(timestamp, close, close, close); }

EnhancedSignal wanted(int32_t value, std::optional<double> take_profit = {}, std::optional<double> stop_loss = {}) {
    return EnhancedSignal{value, take_profit, stop_loss};
}

// Capital is fixed at 1000; the arguments follow the constructor's order of commission, slippage,
// contract size and dynamic levels.
BaseTradingEngine engine(double commission = 0.0, double slippage = 0.0, double contract_size = 1.0,
                         bool dynamic = false) {
    return BaseTradingEngine(1000.0, commission, slippage, contract_size, dynamic);
}

}  // namespace

TEST(BaseEngine, ConstructionAndReset) {
    BaseTradingEngine e(5000.0, 0.2, 0.5, 3.0, true, ExitController(ExitRules::hold_bars_only(2)));
    // The equity curve starts with the initial capital as its only point, with no timestamp for
    // it.
    EXPECT_EQ(e.equity_curve, std::vector<double>{5000.0});
    EXPECT_TRUE(e.equity_curve_timestamps.empty());
    EXPECT_EQ(e.capital, 5000.0);
    EXPECT_EQ(e.commission_rate, 0.2);
    // With no separate rate given, the rate for take-profit and stop-loss exits equals the
    // commission rate.
    EXPECT_EQ(e.tp_sl_commission_rate, 0.2);
    EXPECT_FALSE(e.position.is_open());

    // Dirties every part of the state that reset must restore: curves, trades, statistics and
    // controller counters.
    e.open_position(wanted(1), bar(10, 100, 101, 99));
    e.mark_to_market(10, 100.0);
    e.mark_to_market(20, 101.0);
    EXPECT_EQ(e.equity_curve.size(), 3u);
    EXPECT_EQ(e.equity_curve_timestamps, (std::vector<int64_t>{10, 20}));
    e.record_trade(*e.close_position(30, ExitReason::Signal, 102.0));
    e.exit_stats.record_exit(ExitReason::Signal);
    e.exit_controller->bars_held = 4;
    e.exit_controller->entry_time = 10;

    // reset restores capital and clears the run but keeps the controller, its rules and its
    // counters alike.
    e.reset();
    EXPECT_EQ(e.capital, 5000.0);
    EXPECT_EQ(e.realized_pnl, 0.0);
    EXPECT_TRUE(e.trades.empty());
    EXPECT_EQ(e.equity_curve, std::vector<double>{5000.0});
    EXPECT_TRUE(e.equity_curve_timestamps.empty());
    EXPECT_EQ(e.exit_stats, ExitStatistics{});
    EXPECT_FALSE(e.position.is_open());
    ASSERT_TRUE(e.exit_controller.has_value());
    EXPECT_EQ(e.exit_controller->rules, ExitRules::hold_bars_only(2));
    EXPECT_EQ(e.exit_controller->bars_held, 4u);
    EXPECT_EQ(e.exit_controller->entry_time, 10);
}

TEST(BaseEngine, OpeningValidatesLevelsAgainstTheClose) {
    struct Case {
        EnhancedSignal signal;
        bool dynamic;
        std::optional<double> take_profit, stop_loss;
    };
    // Close 100, range 4.
    const Case cases[] = {
        {wanted(1, 110, 95), false, 110, 95},
        {wanted(1, std::nullopt, 100), true, 108, 96},  // equal stop dropped; dynamic levels instead
        {wanted(1, std::nullopt, 100), false, std::nullopt, std::nullopt},
        {wanted(1, 110, 101), true, 110, std::nullopt},  // one level stayed: no dynamic one
        {wanted(1, 100, 95), true, std::nullopt, 95},
        {wanted(1, NAN, NAN), true, 108, 96},  // NaN levels never pass the test
        {wanted(-1, 90, 105), false, 90, 105},
        {wanted(-1, 100, 100), true, 92, 104},
        {wanted(-1, 101, 99), false, std::nullopt, std::nullopt},
        {wanted(-1, std::nullopt, 99), true, 92, 104},
    };
    // From the cases: a long keeps a take-profit only above the close and a stop only below it;
    // with dynamic levels on and neither level kept, take-profit is close + 2·range = 108 and stop
    // close − range = 96, mirrored for a short as 92 and 104.
    for (const Case& c : cases) {
        // Contract size 2 checks that the size reaches the position; the expected levels do not
        // depend on it.
        BaseTradingEngine e = engine(0.0, 0.0, 2.0, c.dynamic);
        e.open_position(c.signal, bar(7, 100, 102, 98));
        EXPECT_EQ(e.position.side, c.signal.signal == 1 ? Side::Long : Side::Short);
        EXPECT_EQ(e.position.direction, c.signal.signal);
        EXPECT_EQ(e.position.entry_price, 100.0);
        EXPECT_EQ(e.position.entry_time, 7);
        EXPECT_EQ(e.position.size, 2.0);
        EXPECT_EQ(e.position.take_profit, c.take_profit) << c.signal.signal;
        EXPECT_EQ(e.position.stop_loss, c.stop_loss) << c.signal.signal;
    }

    // Only 1 and −1 open a position; 0 and the out-of-range ±2 leave it flat even with valid
    // levels.
    for (const int32_t value : {0, 2, -2}) {
        BaseTradingEngine e = engine(0.0, 0.0, 1.0, true);
        e.open_position(wanted(value, 110, 90), bar(7, 100, 102, 98));
        EXPECT_FALSE(e.position.is_open()) << value;
        EXPECT_EQ(e.position.side, Side::Flat);
    }
}

TEST(BaseEngine, ExitCheckUsesHighLowAndTheNearerLevel) {
    struct Case {
        int32_t side;
        std::optional<double> take_profit, stop_loss;
        double high, low;
        std::optional<ExitDecision> decision;
    };
    const Case cases[] = {
        {1, 110, 95, 112, 94, ExitDecision{ExitReason::StopLoss, 95}},  // 5 nearer than 10
        {1, 105, 95, 112, 94, ExitDecision{ExitReason::TakeProfit, 105}},  // a tie goes to the take-profit
        {1, 110, 95, 110, 96, ExitDecision{ExitReason::TakeProfit, 110}},
        {1, 110, 95, 109, 95, ExitDecision{ExitReason::StopLoss, 95}},
        {1, 110, 95, 109.9, 95.1, std::nullopt},
        {1, std::nullopt, std::nullopt, 1e9, -1e9, std::nullopt},
        {-1, 90, 104, 101, 90, ExitDecision{ExitReason::TakeProfit, 90}},  // exactly at the level
        {-1, 90, 104, 104, 99, ExitDecision{ExitReason::StopLoss, 104}},
        {-1, 90, 104, 120, 80, ExitDecision{ExitReason::StopLoss, 104}},
        {-1, 96, 104, 120, 80, ExitDecision{ExitReason::TakeProfit, 96}},
    };
    // A level is hit when the high reaches the take-profit or the low the stop, touching included;
    // with both hit, the one nearer the entry of 100 wins, so 110 and 95 give the stop, 5 away
    // against 10.
    for (const Case& c : cases) {
        BaseTradingEngine e = engine();
        e.open_position(wanted(c.side, c.take_profit, c.stop_loss), flat_bar(0, 100));
        EXPECT_EQ(e.check_exit(bar(1, 100, c.high, c.low)), c.decision) << c.side << " " << c.high << " " << c.low;
    }
    // A flat engine gives no decision whatever the bar.
    EXPECT_FALSE(engine().check_exit(bar(1, 100, 1e9, -1e9)));
}

// A stop is a market order once touched: on a gap it fills at the open, never at a price the bar did
// not trade.
TEST(BaseEngine, LevelsTheBarOpenedBeyondFillAtTheOpen) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int32_t side;
        double open, high, low;
        std::optional<ExitDecision> decision;
    };
    // Long: take-profit 110, stop-loss 95; short: take-profit 90, stop-loss 105; entry 100.
    const Case cases[] = {
        {1, 91, 93, 89, ExitDecision{ExitReason::StopLoss, 91}},     // gapped below the stop
        {1, 95, 96, 94, ExitDecision{ExitReason::StopLoss, 95}},     // opened exactly at the stop
        {1, 115, 118, 113, ExitDecision{ExitReason::TakeProfit, 115}},
        {1, 93, 112, 90, ExitDecision{ExitReason::StopLoss, 93}},    // the gapped level decides
        {1, 111, 112, 90, ExitDecision{ExitReason::TakeProfit, 111}},
        {1, 100, 112, 94, ExitDecision{ExitReason::StopLoss, 95}},   // no gap: nearer level at the level
        {1, nan, 93, 89, ExitDecision{ExitReason::StopLoss, 95}},    // an unknown open keeps the level
        {-1, 108, 109, 107, ExitDecision{ExitReason::StopLoss, 108}},
        {-1, 85, 86, 84, ExitDecision{ExitReason::TakeProfit, 85}},
        {-1, 90, 91, 89, ExitDecision{ExitReason::TakeProfit, 90}},
        {-1, 106, 107, 80, ExitDecision{ExitReason::StopLoss, 106}},
        {-1, 104, 104.5, 90.5, std::nullopt},
    };
    // On a gap the open decides: opening at 93 under the long stop of 95 fills at 93 even though
    // the high of 112 also passes the take-profit; without a gap, the nearer-level rule applies.
    for (const Case& c : cases) {
        BaseTradingEngine e = engine();
        e.open_position(c.side == 1 ? wanted(1, 110, 95) : wanted(-1, 90, 105), flat_bar(0, 100));
        // The open doubles as the close, so only the open and the range vary between cases.
        EXPECT_EQ(e.check_exit(Bar{1, c.open, c.high, c.low, c.open, 0.0}), c.decision)
            << c.side << " " << c.open << " " << c.high << " " << c.low;
    }
}

// Controller rules are checked before levels: once bars_held reaches the hold limit of 1, the exit
// is MaxBarsReached at the close of 101 although both levels lie inside the bar.
TEST(BaseEngine, ControllerRulesComeFirstAndExitAtTheClose) {
    BaseTradingEngine e(1000.0, 0.0, 0.0, 1.0, false, ExitController(ExitRules::hold_bars_only(1)));
    e.open_position(wanted(1, 105, 95), flat_bar(0, 100));
    EXPECT_EQ(e.check_exit(bar(1, 101, 106, 94)), (ExitDecision{ExitReason::TakeProfit, 105}));
    e.exit_controller->bars_held = 1;
    EXPECT_EQ(e.check_exit(bar(1, 101, 106, 94)), (ExitDecision{ExitReason::MaxBarsReached, 101}));
}

TEST(BaseEngine, ClosingChargesCommissionAndSlippage) {
    struct Case {
        int32_t side;
        ExitReason reason;
        double price;
        double exit_price, commission, pnl;
    };
    // Commission 0.1 % per side, slippage 0.5, size 1, entry 100.
    const Case cases[] = {
        {1, ExitReason::Signal, 110, 109.5, 0.2095, 9.2905},
        {1, ExitReason::TakeProfit, 110, 110, 0.21, 9.79},
        {1, ExitReason::StopLoss, 90, 90, 0.19, -10.19},
        {1, ExitReason::EndOfData, 90, 89.5, 0.1895, -10.6895},
        {-1, ExitReason::Signal, 90, 90.5, 0.1905, 9.3095},
        {-1, ExitReason::MaxBarsReached, 110, 110.5, 0.2105, -10.7105},
    };
    // Slippage of 0.5 moves signal, end-of-data and max-bars exits against the trade, while level
    // exits fill at the level; commission is 0.1 % of entry plus exit, so a long signal exit at
    // 110 fills at 109.5, pays (100 + 109.5) · 0.001 = 0.2095 and books 9.5 − 0.2095 = 9.2905.
    for (const Case& c : cases) {
        BaseTradingEngine e = engine(0.1, 0.5);
        e.open_position(wanted(c.side), flat_bar(3, 100));
        const auto trade = e.close_position(9, c.reason, c.price);
        ASSERT_TRUE(trade.has_value());
        EXPECT_FALSE(e.position.is_open());
        EXPECT_EQ(trade->side, c.side == 1 ? "long" : "short");
        EXPECT_EQ(trade->entry_time, 3);
        EXPECT_EQ(trade->exit_time, 9);
        EXPECT_EQ(trade->exit_reason, c.reason);
        EXPECT_DOUBLE_EQ(trade->exit_price, c.exit_price);
        EXPECT_DOUBLE_EQ(trade->commission_amount, c.commission);
        EXPECT_DOUBLE_EQ(trade->pnl, c.pnl);
        // returns is pnl over the entry value times 100, which equals pnl here only because that
        // value is 100.
        EXPECT_DOUBLE_EQ(trade->returns, c.pnl);  // percent of an entry value of 100
        EXPECT_EQ(trade->contract_size, 1.0);
        EXPECT_EQ(trade->quantity, 1.0);
    }
    BaseTradingEngine flat = engine(0.1, 0.5);
    // Closing a flat engine gives no trade, and close_and_record reports false, leaving trades
    // empty.
    EXPECT_FALSE(flat.close_position(9, ExitReason::Signal, 100));
    EXPECT_FALSE(flat.close_and_record(9, ExitReason::Signal, 100));
    EXPECT_TRUE(flat.trades.empty());
}

TEST(BaseEngine, ContractSizeCountsOnceInValuationAndTrades) {
    BaseTradingEngine e = engine(0.0, 0.0, 2.0);
    e.open_position(wanted(1), flat_bar(0, 100));
    // With size 2, marking at 110 moves capital to 1000 + 10·2 = 1020, so capital follows the
    // valuation and not only closed trades.
    e.mark_to_market(1, 110.0);
    EXPECT_EQ(e.equity_curve.back(), 1020.0);  // the value the closed trade books
    EXPECT_EQ(e.capital, 1020.0);

    BaseTradingEngine copy = e;  // a plain value
    // Closing the copy books the 20 again onto 1020, giving 1040, while the original keeps its
    // open position.
    ASSERT_TRUE(copy.close_and_record(2, ExitReason::Signal, 110.0));
    EXPECT_TRUE(e.position.is_open());
    EXPECT_EQ(copy.trades.back().pnl, 20.0);
    EXPECT_EQ(copy.trades.back().quantity, 2.0);
    // quantity carries the size of 2 while the trade's contract_size reads 1.0.
    EXPECT_EQ(copy.trades.back().contract_size, 1.0);
    EXPECT_EQ(copy.capital, 1040.0);  // booked onto the last valuation
    EXPECT_EQ(copy.realized_pnl, 20.0);

    // close_position followed by record_trade must reach the same pnl and capital as
    // close_and_record.
    const auto trade = e.close_position(2, ExitReason::Signal, 110.0);
    e.record_trade(*trade);
    ASSERT_EQ(e.trades.size(), 1u);
    EXPECT_EQ(e.trades[0].pnl, copy.trades[0].pnl);
    EXPECT_EQ(e.capital, copy.capital);
}

TEST(BaseEngine, ResultCountsAndStatistics) {
    BaseTradingEngine empty = engine();
    const BacktestResult none = empty.generate_result();
    EXPECT_EQ(none.total_trades, 0u);
    EXPECT_EQ(none.total_commission, 0.0);
    // With no trades the total commission is a negative zero, which compares equal to 0.0 and
    // shows only through signbit.
    EXPECT_TRUE(std::signbit(none.total_commission));
    EXPECT_TRUE(none.trade_analysis.empty());
    // Even an empty run yields two metrics.
    EXPECT_EQ(none.metrics.size(), 2u);
    EXPECT_EQ(none.total_return, 0.0);

    BaseTradingEngine e = engine(0.1);
    // At 0.1 % commission the first trade pays (100 + 110) · 0.001 = 0.21 and nets 9.79; the other
    // two pay 0.2 on an unchanged price and lose it.
    const double closes[] = {110, 100, 100};  // a winner, a loser after fees, a loser
    for (size_t i = 0; i < 3; ++i) {
        e.open_position(wanted(1), flat_bar(static_cast<int64_t>(i) * 86'400, 100));
        e.close_and_record(static_cast<int64_t>(i) * 86'400 + 60, ExitReason::Signal, closes[i]);
        // Marking after each close, a day apart, gives one daily return per day, three in all.
        e.mark_to_market(static_cast<int64_t>(i) * 86'400 + 60, closes[i]);
    }
    const BacktestResult r = e.generate_result();
    EXPECT_EQ(r.total_trades, 3u);
    EXPECT_EQ(r.winning_trades, 1u);
    EXPECT_EQ(r.losing_trades, 2u);
    EXPECT_DOUBLE_EQ(r.total_commission, 0.21 + 0.2 + 0.2);
    EXPECT_EQ(r.final_capital, e.capital);
    EXPECT_DOUBLE_EQ(r.total_return, (e.capital - 1000.0) / 1000.0);
    EXPECT_EQ(r.equity_curve, e.equity_curve);
    EXPECT_EQ(r.equity_curve_timestamps, e.equity_curve_timestamps);
    EXPECT_EQ(r.daily_returns.size(), 3u);
    EXPECT_EQ(r.drawdown_series.size(), 3u);
    // avg_win is the single winner's 9.79.
    EXPECT_DOUBLE_EQ(r.trade_analysis.at("avg_win"), 9.79);
}

TEST(BaseEngine, ResultValuesAnOpenPositionAtPercentCommission) {
    BaseTradingEngine e(1000.0, 0.1, 0.5, 2.0, false);
    e.open_position(wanted(1, 130), flat_bar(5, 100));
    // The flag and final point value the open long at 110 without closing it: fee (110 + 100) · 2
    // · 0.1 / 100 = 0.42, pnl 20 − 0.42, returns over a notional of 200.
    const BacktestResult r = e.generate_result(true, FinalPoint{50, 110.0});
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeResult& t = r.trades[0];
    const double fee = (110.0 + 100.0) * 2.0 * 0.1 / 100.0;  // both sides at 0.1 %, like a closed trade
    EXPECT_DOUBLE_EQ(t.commission_amount, fee);
    EXPECT_DOUBLE_EQ(t.pnl, 20.0 - fee);  // two units, as the closed trade would book
    EXPECT_DOUBLE_EQ(t.returns, (20.0 - fee) / 200.0 * 100.0);  // percent of the notional, after fees
    EXPECT_EQ(t.exit_price, 110.0);  // no slippage
    EXPECT_EQ(t.exit_time, 50);
    EXPECT_EQ(t.entry_time, 5);
    EXPECT_EQ(t.exit_reason, ExitReason::Signal);
    EXPECT_EQ(t.contract_size, 2.0);
    EXPECT_EQ(t.quantity, 2.0);
    EXPECT_EQ(t.take_profit, 130.0);
    EXPECT_EQ(r.winning_trades, 1u);
    EXPECT_DOUBLE_EQ(r.total_commission, fee);

    // The valuation leaves the engine untouched, and it adds no trade when the flag is false, the
    // final point is absent or the engine is flat.
    EXPECT_TRUE(e.position.is_open());
    EXPECT_TRUE(e.trades.empty());
    EXPECT_TRUE(e.generate_result(false, FinalPoint{50, 110.0}).trades.empty());
    EXPECT_TRUE(e.generate_result(true).trades.empty());
    EXPECT_TRUE(engine().generate_result(true, FinalPoint{50, 110.0}).trades.empty());

    BaseTradingEngine short_engine(1000.0, 0.0, 0.0, 1.0, false);
    short_engine.open_position(wanted(-1), flat_bar(5, 100));
    // A short from 100 valued at 90 gains 10, which is 10 % of an entry value of 100.
    const TradeResult s = short_engine.generate_result(true, FinalPoint{6, 90.0}).trades.at(0);
    EXPECT_DOUBLE_EQ(s.pnl, 10.0);
    EXPECT_DOUBLE_EQ(s.returns, 10.0);
}

TEST(BaseEngine, AnOpenTradeIsInTheUnitsOfItsClosedTwin) {
    // The open position valued at a point reads like the trade a Signal close there books.
    struct Case {
        const char* label;
        int32_t side;
        double commission, contract_size, entry, price, returns;
    };
    // The short case: (102 − 104) − (102 + 104) · 0.001 = −2.206, which over an entry of 102 is
    // −2.163 %; an entry at 0.0 gives returns of 0.0.
    const Case cases[] = {
        {"long, gain", 1, 0.1, 1.0, 100.0, 110.0, (10.0 - 0.21) / 100.0 * 100.0},
        {"short, loss", -1, 0.1, 1.0, 102.0, 104.0, -2.206 / 102.0 * 100.0},  // -2.163, not -0.0196
        {"long, two units", 1, 0.0, 2.0, 50.0, 45.0, -10.0},
        {"short, entry at 0.0", -1, 0.1, 1.0, 0.0, 5.0, 0.0},
    };
    for (const Case& c : cases) {
        BaseTradingEngine e = engine(c.commission, 0.0, c.contract_size);
        e.open_position(wanted(c.side), flat_bar(5, c.entry));
        const BacktestResult result = e.generate_result(true, FinalPoint{9, c.price});
        ASSERT_EQ(result.trades.size(), 1u) << c.label;
        const TradeResult& open = result.trades[0];
        // close_position still works after generate_result left the position open, so the twin is
        // the Signal close at the same point.
        const TradeResult twin = *e.close_position(9, ExitReason::Signal, c.price);
        EXPECT_NEAR(open.returns, c.returns, 1e-12) << c.label;
        EXPECT_DOUBLE_EQ(open.returns, twin.returns) << c.label;
        EXPECT_DOUBLE_EQ(open.pnl, twin.pnl) << c.label;  // fees summed in another order
    }
}

TEST(BaseEngine, EndOfDataExitTime) {
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    struct Case {
        std::vector<Bar> bars;
        int64_t entry_time;
        std::vector<std::vector<Bar>> groups;
        std::optional<int64_t> exit_time;
    };
    // With the entry on the last bar, the exit adds a sixtieth of the last spacing, 600 + 600 / 60
    // = 610, and a lone bar uses an hour; an earlier entry exits at the last bar; a last intrabar
    // group with timestamps supplies its last one, 630.
    const Case cases[] = {
        {{flat_bar(7200, 1)}, 7200, {}, 7260},  // opened on the only bar: a sixtieth of an hour later
        {{flat_bar(7200, 1)}, 0, {}, 7200},
        {{flat_bar(0, 1), flat_bar(600, 1)}, 600, {}, 610},
        {{flat_bar(0, 1), flat_bar(-600, 1)}, -600, {}, -610},
        {{flat_bar(0, 1), flat_bar(600, 1)}, 0, {{flat_bar(10, 1)}, {flat_bar(620, 1), flat_bar(630, 1)}}, 630},
        {{flat_bar(0, 1), flat_bar(600, 1)}, 0, {{flat_bar(10, 1)}, {}}, 1200},
        {{flat_bar(lo, 1), flat_bar(hi, 1)}, hi, {}, hi},  // saturates instead of overflowing
        {{flat_bar(hi, 1), flat_bar(lo, 1)}, 0, {{}}, lo},
        {{}, 0, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        BaseTradingEngine e = engine();
        e.open_position(wanted(1), flat_bar(c.entry_time, 1));
        e.intrabar_groups = IntrabarGroups(c.groups);
        EXPECT_EQ(e.end_of_data_exit_time(c.bars), c.exit_time) << c.entry_time;
    }
    // A flat engine has no end-of-data exit time.
    EXPECT_FALSE(engine().end_of_data_exit_time(std::vector<Bar>{flat_bar(1, 1)}));
}
