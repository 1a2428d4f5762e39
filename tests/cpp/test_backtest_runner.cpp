// The bar-by-bar backtest loops: exits, signal changes, openings, equity and exit counts.
#include "core/backtest_runner.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

using namespace zentho;

namespace {

// Bars one hour apart (timestamps in seconds) with the given closes and a range of +-1.
std::vector<Bar> bars_closing(std::initializer_list<double> closes) {
    std::vector<Bar> bars;
    int64_t t = 0;
    // t += 3600 advances before each push, so the first bar stands at 3600, not 0, and bar i sits
    // at 3600·(i+1).
    for (double c : closes) bars.push_back(Bar{t += 3600, c, c + 1.0, c - 1.0, c, 0.0});
    return bars;
}

// Gives the strategy loop the same values the column loop takes as plain integers, so the two
// loops can be compared on one input.
std::vector<EnhancedSignal> enhanced(const std::vector<int32_t>& values) {
    std::vector<EnhancedSignal> signals;
    for (int32_t v : values) signals.push_back(EnhancedSignal::simple_signal(v));
    return signals;
}

// Capital 1000 with no commission or slippage and size 1, so each trade's pnl is just the price
// move; dynamic turns on levels taken from the bar range.
BaseTradingEngine plain_engine(bool dynamic = false) { return BaseTradingEngine(1000.0, 0.0, 0.0, 1.0, dynamic); }

struct LoopRun {
    BacktestResult result;
    ExitStatistics stats;
};

// The same bars and signals through both loops.
std::pair<LoopRun, LoopRun> run_both(const std::vector<Bar>& bars, const std::vector<int32_t>& signals,
                             BaseTradingEngine engine = plain_engine()) {
    // Copied before either run, so both loops start from the same engine state; the engine is a
    // plain value.
    BaseTradingEngine other = engine;
    // Braced initialisers are evaluated left to right, so exit_stats is read only after
    // execute_backtest has filled it.
    LoopRun strategy{execute_backtest(engine, bars, enhanced(signals)), engine.exit_stats};
    LoopRun column{run_with_signals(other, bars, signals), other.exit_stats};
    return {strategy, column};
}

}  // namespace

TEST(BacktestRunner, SignalChangesTradeAtTheClose) {
    // Each case gives the expected trades by exit reason and by the bar indices of entry and exit,
    // plus how many signal closes the strategy loop counts.
    struct Case {
        std::vector<int32_t> signals;
        std::vector<ExitReason> reasons;
        std::vector<std::pair<size_t, size_t>> entry_exit_bars;
        uint64_t counted_signal_closes;
    };
    // Closes 100, 101, 102, 103, 104 at t = 3600 .. 18000.
    const Case cases[] = {
        {{0, 1, 1, 0}, {ExitReason::Signal}, {{1, 3}}, 1},
        {{1, -1}, {ExitReason::Signal, ExitReason::EndOfData}, {{0, 1}, {1, 4}}, 1},  // the last bar of the data
        {{1, 2, 1}, {ExitReason::Signal, ExitReason::EndOfData}, {{0, 1}, {2, 4}}, 1},  // 2 closes, opens nothing
        {{-1, 0, 0, -1, 1}, {ExitReason::Signal, ExitReason::Signal, ExitReason::EndOfData}, {{0, 1}, {3, 4}, {4, 4}}, 2},
        {{1, 1, 1, 1, 1, 1, 1}, {ExitReason::EndOfData}, {{0, 4}}, 0},  // extra signals are not visited
        {{0, 0}, {}, {}, 0},
        {{}, {}, {}, 0},
    };
    // First case traced: signal 1 at bar 1 opens a long at 101 and signal 0 at bar 3 closes it at
    // 103; in the fourth case the 1 at bar 4 closes the short and opens a long that the
    // end-of-data close shuts on that same bar.
    const std::vector<Bar> bars = bars_closing({100, 101, 102, 103, 104});
    for (const Case& c : cases) {
        const auto [strategy, column] = run_both(bars, c.signals);
        // The loops stop at the shorter of bars and signals, so seven signals over five bars visit
        // five and no signals visit none.
        const size_t visited = std::min(bars.size(), c.signals.size());
        for (const LoopRun* run : {&strategy, &column}) {
            const BacktestResult& r = run->result;
            ASSERT_EQ(r.trades.size(), c.reasons.size());
            for (size_t i = 0; i < c.reasons.size(); ++i) {
                const auto [entry, exit] = c.entry_exit_bars[i];
                EXPECT_EQ(r.trades[i].exit_reason, c.reasons[i]);
                EXPECT_EQ(r.trades[i].entry_time, bars[entry].timestamp);
                EXPECT_EQ(r.trades[i].entry_price, bars[entry].close);
                EXPECT_EQ(r.trades[i].exit_time, bars[exit].timestamp);
                EXPECT_EQ(r.trades[i].exit_price, bars[exit].close);
            }
            // One equity point per visited bar on top of the starting capital; the timestamps have
            // no entry for that starting point.
            EXPECT_EQ(r.equity_curve.size(), visited + 1);
            EXPECT_EQ(r.equity_curve_timestamps.size(), visited);
            const double pnl = std::accumulate(r.trades.begin(), r.trades.end(), 0.0,
                                               [](double sum, const TradeResult& t) { return sum + t.pnl; });
            // Without costs the final capital must equal the starting 1000 plus every trade's pnl,
            // the end-of-data close included.
            EXPECT_DOUBLE_EQ(r.final_capital, 1000.0 + pnl);
        }
        // Only the strategy loop counts signal closes; the end-of-data close counts in neither.
        EXPECT_EQ(strategy.stats.total_exits, c.counted_signal_closes);
        EXPECT_EQ(strategy.stats.signal_exits, c.counted_signal_closes);
        // The column loop leaves its statistics at their defaults.
        EXPECT_EQ(column.stats, ExitStatistics{});
    }
}

TEST(BacktestRunner, EquityIsMarkedEveryBarAndTheEngineKeepsTheRun) {
    BaseTradingEngine engine = plain_engine();
    const std::vector<Bar> bars = bars_closing({100, 103, 101, 104});
    // Only three signals, so three bars are visited while the fourth bar still serves the
    // end-of-data close.
    const BacktestResult r = execute_backtest(engine, bars, enhanced({1, 1, -1}));
    // Long 100 -> 103 -> 101 (closed), short 101 -> open at the end of the loop -> closed at 104.
    EXPECT_EQ(r.equity_curve, (std::vector<double>{1000, 1000, 1003, 1001}));
    EXPECT_EQ(r.equity_curve_timestamps, (std::vector<int64_t>{3600, 7200, 10800}));
    // The short opened at 101 on bar 2 is closed at bar 3's close of 104, losing 3 from the last
    // marked equity of 1001.
    EXPECT_EQ(r.final_capital, 1001.0 - 3.0);
    EXPECT_EQ(r.trades.back().exit_time, 14400);

    // A result rebuilt from the engine afterwards must match, so the loop leaves its whole run in
    // the engine.
    const BacktestResult again = engine.generate_result();
    EXPECT_EQ(again.equity_curve, r.equity_curve);
    EXPECT_EQ(again.trades.size(), r.trades.size());
    EXPECT_EQ(again.final_capital, r.final_capital);

    // Every run starts from a reset engine.
    const BacktestResult second = execute_backtest(engine, bars, enhanced({1, 1, -1}));
    EXPECT_EQ(second.equity_curve, r.equity_curve);
    EXPECT_EQ(second.trades.size(), r.trades.size());
}

TEST(BacktestRunner, ExitCheckClosesBeforeTheSignalAndCountsInBothLoops) {
    // Dynamic levels from the bar's range: a long from 100 (range 2) takes profit at 104.
    std::vector<Bar> bars = bars_closing({100, 101, 103, 103, 103});
    bars[2].high = 104.5;  // take-profit hit; signal 1 reopens at 103 with range 2.5, stop 100.5
    bars[4].low = 100.0;   // the stop is hit; signal 0 then has nothing to close
    // Both loops get the dynamic engine and must agree, since each runs the level check ahead of
    // the signal.
    const auto [strategy, column] = run_both(bars, {1, 1, 1, 1, 0}, plain_engine(true));
    for (const LoopRun* run : {&strategy, &column}) {
        const auto& trades = run->result.trades;
        ASSERT_EQ(trades.size(), 2u);
        EXPECT_EQ(trades[0].exit_reason, ExitReason::TakeProfit);
        // The fill is at the level, not at the bar's close of 103.
        EXPECT_EQ(trades[0].exit_price, 104.0);
        EXPECT_EQ(trades[0].exit_time, bars[2].timestamp);
        EXPECT_EQ(trades[1].entry_time, bars[2].timestamp);
        EXPECT_EQ(trades[1].entry_price, 103.0);
        EXPECT_EQ(trades[1].exit_reason, ExitReason::StopLoss);
        EXPECT_EQ(trades[1].exit_price, 100.5);
        EXPECT_EQ(trades[1].exit_time, bars[4].timestamp);
        EXPECT_EQ(run->stats.total_exits, 2u);  // level exits count only in the total
        EXPECT_EQ(run->stats.signal_exits, 0u);
    }
}

TEST(BacktestRunner, ControllerCountersFollowTheLoop) {
    // A controller built from hold_bars_only(3) on an engine without dynamic levels or costs.
    BaseTradingEngine engine(1000.0, 0.0, 0.0, 1.0, false, ExitController(ExitRules::hold_bars_only(3)));
    const std::vector<Bar> bars = bars_closing({100, 101, 102, 103, 104, 105});
    const BacktestResult r = execute_backtest(engine, bars, enhanced({1, 1, 1, 1, 1, 2}));
    // Held 1, 2, 3 bars after the entry bar: out at bar 3, reopened there, then the 2 closes it.
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::MaxBarsReached);
    EXPECT_EQ(r.trades[0].exit_time, bars[3].timestamp);
    EXPECT_EQ(r.trades[1].entry_time, bars[3].timestamp);
    EXPECT_EQ(r.trades[1].exit_reason, ExitReason::Signal);
    EXPECT_EQ(r.trades[1].exit_time, bars[5].timestamp);
    EXPECT_EQ(engine.exit_stats, (ExitStatistics{2, 1, 0, 0, 0, 0, 1}));
    // The 2 reached the opening step: the counters restarted although nothing opened.
    EXPECT_EQ(engine.exit_controller->bars_held, 0u);
    EXPECT_EQ(engine.exit_controller->entry_time, bars[5].timestamp);

    // A reset keeps the counters; a flat bar with signal 0 does not touch them.
    engine.reset();
    EXPECT_EQ(engine.exit_controller->entry_time, bars[5].timestamp);
    // run_bar_loop does not reset, so the two flat bars append to the one-point curve left by
    // reset, giving three points.
    run_bar_loop(engine, bars, std::vector<int32_t>{0, 0}, SignalCloseCounting::Counted);
    EXPECT_EQ(engine.exit_controller->entry_time, bars[5].timestamp);
    EXPECT_EQ(engine.equity_curve.size(), 3u);
}

TEST(BacktestRunner, HostileInputKeepsTheInvariants) {
    // Non-finite and extreme prices, timestamps at the ends of the range, out-of-range signal values
    // and every controller rule at once.
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double prices[] = {100.0, 0.0, -5.0, 1e308, -1e308, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    const int64_t times[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -1, 86'400};
    std::mt19937_64 random(7);
    // Indexes a fixed pool with the seeded generator, so every round is reproducible from seed 7.
    const auto pick = [&](const auto& pool) { return pool[random() % std::size(pool)]; };

    ExitRules rules = ExitRules::day_trading_rules(2, 1);
    // A minimum profit is set as well, so that rule is active alongside whatever
    // day_trading_rules(2, 1) builds.
    rules.min_profit_percent = 1.0;
    for (int round = 0; round < 200; ++round) {
        // Between 0 and 11 bars and, drawn separately, 0 to 11 signals, so empty inputs and
        // mismatched lengths both occur.
        std::vector<Bar> bars(random() % 12);
        for (Bar& b : bars) b = Bar{pick(times), pick(prices), pick(prices), pick(prices), pick(prices), 0.0};
        std::vector<int32_t> values(random() % 12);
        // Values from −2 to 2, so the out-of-range 2 and −2 appear alongside −1, 0 and 1.
        for (int32_t& v : values) v = static_cast<int32_t>(random() % 5) - 2;

        // Capital, commission, slippage and contract size all come from the price pool, NaN and
        // infinities included; even rounds use dynamic levels.
        BaseTradingEngine engine(pick(prices), pick(prices), pick(prices), pick(prices), round % 2 == 0,
                                 ExitController(rules));
        // A third of the rounds take the column loop, the rest the strategy loop.
        const BacktestResult r = round % 3 == 0 ? run_with_signals(engine, bars, values)
                                                : execute_backtest(engine, bars, enhanced(values));
        const size_t visited = std::min(bars.size(), values.size());
        EXPECT_EQ(r.equity_curve.size(), visited + 1);
        EXPECT_EQ(r.equity_curve_timestamps.size(), visited);
        EXPECT_EQ(r.drawdown_series.size(), visited);
        EXPECT_LE(r.daily_returns.size(), visited);
        // Whatever the input, the run ends flat: the end-of-data close leaves no position open.
        EXPECT_FALSE(engine.position.is_open());
        EXPECT_EQ(r.total_trades, r.trades.size());
        // Exit statistics never count more exits than there are trades, since the end-of-data
        // close is left out of them.
        EXPECT_LE(engine.exit_stats.total_exits, r.trades.size());
    }
}

TEST(BacktestRunner, OnePassEqualsTheStepByStepRunWithItsStatistics) {
    std::mt19937_64 random(7);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_int_distribution<int32_t> wanted(-1, 1);
    std::vector<Bar> bars;
    std::vector<int32_t> signals;
    double close = 100.0;
    // A random walk of 5000 one-minute bars; signals draw a new value every seventh bar and
    // otherwise repeat the last, so positions last several bars.
    for (int64_t i = 0; i < 5000; ++i) {
        close += step(random);
        bars.push_back(Bar{i * 60, close, close + 0.8, close - 0.8, close, 1.0});
        if (i % 7 == 0 || signals.empty()) signals.push_back(wanted(random));
        else signals.push_back(signals.back());
    }
    signals.resize(4000);  // fewer signals than bars: the end-of-data close still uses the last bar

    const ExitController controller(ExitRules::hold_bars_only(25));
    // Commission, slippage, contract size 2 and dynamic levels together, so every cost path feeds
    // the compared statistics.
    BaseTradingEngine whole(1000.0, 0.1, 0.05, 2.0, true, controller);
    const BacktestResult expected = run_with_signals(whole, bars, signals);

    // The same bars traded step by step, with the statistics computed afterwards from the curve.
    BaseTradingEngine stepped(1000.0, 0.1, 0.05, 2.0, true, controller);
    // Reset here so the stepped engine starts from the same state the one-pass run trades from.
    stepped.reset();
    // Per bar, the signal is traded first and the bar is marked to market after it; the curves
    // below must match the one-pass run exactly in that order.
    for (size_t i = 0; i < signals.size(); ++i) {
        bar_step::trade_on_signal(stepped, bars[i], EnhancedSignal::simple_signal(signals[i]),
                                  SignalCloseCounting::Uncounted);
        stepped.mark_to_market(bars[i].timestamp, bars[i].close);
    }
    // The end-of-data close takes the 5000th bar although only 4000 signals were stepped.
    bar_step::close_at_end(stepped, bars.back().timestamp, bars.back().close, SignalCloseCounting::Uncounted);
    const BacktestResult got = stepped.generate_result();

    // More than ten trades guard against a run that compares nothing.
    ASSERT_GT(expected.trades.size(), 10u);
    ASSERT_EQ(got.trades.size(), expected.trades.size());
    for (size_t i = 0; i < got.trades.size(); ++i) {
        EXPECT_EQ(got.trades[i].exit_time, expected.trades[i].exit_time) << i;
        EXPECT_EQ(got.trades[i].pnl, expected.trades[i].pnl) << i;
        EXPECT_EQ(got.trades[i].exit_reason, expected.trades[i].exit_reason) << i;
    }
    EXPECT_EQ(got.equity_curve, expected.equity_curve);
    EXPECT_EQ(got.equity_curve_timestamps, expected.equity_curve_timestamps);
    EXPECT_EQ(got.final_capital, expected.final_capital);
    // Exact equality, not a tolerance: the statistics must come out of the curve identically both
    // ways.
    EXPECT_EQ(got.metrics, expected.metrics);
    EXPECT_EQ(got.trade_analysis, expected.trade_analysis);
    ASSERT_EQ(got.drawdown_series.size(), expected.drawdown_series.size());
    for (size_t k = 0; k < got.drawdown_series.size(); ++k) EXPECT_EQ(got.drawdown_series[k], expected.drawdown_series[k]);
    ASSERT_EQ(got.daily_returns.size(), expected.daily_returns.size());
    for (size_t k = 0; k < got.daily_returns.size(); ++k) {
        EXPECT_EQ(got.daily_returns[k].date, expected.daily_returns[k].date);
        EXPECT_EQ(got.daily_returns[k].return_pct, expected.daily_returns[k].return_pct);
    }
    // The stepped run passes Uncounted throughout, and its exit statistics still equal the
    // one-pass run's.
    EXPECT_EQ(stepped.exit_stats, whole.exit_stats);
}

TEST(BacktestRunner, AnInterruptedRunKeepsOnlyTheBarsItRan) {
    std::vector<Bar> bars;
    // 200 000 identical flat bars with a constant long signal, long enough to span several polling
    // chunks.
    for (int64_t i = 0; i < 200'000; ++i) bars.push_back(Bar{i * 60, 100.0, 101.0, 99.0, 100.0, 1.0});
    const std::vector<int32_t> signals(bars.size(), 1);
    BaseTradingEngine engine(1000.0, 0.0, 0.0, 1.0, false);
    int polls = 0;
    // The callback gets the address of polls through the void pointer and throws on its second
    // call.
    Interrupt interrupt(
        [](void* count) {
            if (++*static_cast<int*>(count) == 2) throw std::runtime_error("stop");
        },
        &polls);
    engine.reset();
    EXPECT_THROW(run_bar_loop(engine, BarColumnsView::of(bars), SignalColumn::of(signals),
                              SignalCloseCounting::Uncounted, interrupt),
                 std::runtime_error);
    // Two chunks of bars ran before the second poll stopped the run.
    const size_t ran = engine.equity_curve_timestamps.size();
    // Each chunk is 1 << 16 = 65 536 bars, so two finished chunks leave 131 072 marked bars.
    EXPECT_EQ(ran, 2 * (size_t{1} << 16));
    // The throw skips the end-of-data close but leaves the curves consistent with one another up
    // to the last bar that ran.
    EXPECT_EQ(engine.equity_curve.size(), ran + 1);
    EXPECT_EQ(engine.curve_drawdowns.size(), ran);
    EXPECT_EQ(engine.equity_curve_timestamps.back(), bars[ran - 1].timestamp);
}
