// Dashboard generation on small hand-computed cases: order warnings, the bar interval, durations,
// bar snapshots, intrabar paths and excursions, the equity and drawdown curves, and Ctrl+C.
#include "dashboard/generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace zentho;
using namespace zentho::dashboard;

namespace {

Bar bar_at(int64_t t, double close, double high = 0, double low = 0) {
    return {t, close, high == 0 ? close : high, low == 0 ? close : low, close, 1.0};
}

std::vector<Bar> bars_at(std::initializer_list<int64_t> times, double close = 100.0) {
    std::vector<Bar> bars;
    for (int64_t t : times) bars.push_back(bar_at(t, close));
    return bars;
}

TradeResult trade(int64_t entry, int64_t exit, double entry_price, double exit_price, const char* side,
                  double quantity = 1.0, double pnl = 0.0) {
    TradeResult t;
    t.entry_time = entry;
    t.exit_time = exit;
    t.entry_price = entry_price;
    t.exit_price = exit_price;
    t.side = side;
    t.quantity = quantity;
    t.pnl = pnl;
    t.contract_size = 1.0;
    t.exit_reason = ExitReason::Signal;
    return t;
}

BacktestResult with_trades(std::vector<TradeResult> trades) {
    BacktestResult r;
    r.total_trades = trades.size();
    r.trades = Series<TradeResult>(trades);
    return r;
}

// Generation with the console captured.
struct Generated {
    DashboardResult result;
    std::string console;
};

Generated generate(const DashboardGenerator& g, BacktestResult b, const std::vector<Bar>& bars,
                   const std::vector<Bar>* intrabar = nullptr) {
    testing::internal::CaptureStdout();
    DashboardResult result = generate_dashboard(g, std::move(b), bars, intrabar);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

const std::string unsorted_line = "⚠️ Основные бары не отсортированы по времени — результаты могут быть искажены\n";
const std::string duplicate_line =
    "⚠️ Обнаружены дубликаты timestamp в барах — поиск по времени может быть некорректен\n";

}  // namespace

TEST(DashboardGenerator, OrderWarningsAndInterval) {
    // 0, 60, 60, 180: only the duplicates warning; positive steps 60 and 120, the upper middle is
    // 120, so a trade from 0 to 180 lasts 1 bar.
    const auto dup = generate({}, with_trades({trade(0, 180, 100, 100, "long")}), bars_at({0, 60, 60, 180}));
    EXPECT_EQ(dup.console.substr(0, duplicate_line.size()), duplicate_line);
    EXPECT_EQ(dup.console.find(unsorted_line), std::string::npos);
    EXPECT_EQ(dup.result.extended_trades[0].duration_bars, 1);

    // Both warnings, the unsorted one first; nothing is reordered.
    const auto both = generate({}, with_trades({}), bars_at({120, 60, 60, 180}));
    EXPECT_EQ(both.console.substr(0, unsorted_line.size() + duplicate_line.size()), unsorted_line + duplicate_line);
    EXPECT_EQ(both.result.equity_curve[0].timestamp, 120);

    struct Case {
        std::vector<Bar> bars;
        int64_t from, to, duration;
    };
    const int64_t big = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {bars_at({0, 60, 120, 180}), 0, 150, 2},      // truncated
        {bars_at({0, 60, 120, 180}), 150, 0, -2},     // toward zero
        {bars_at({5}), 0, 7, 7},                      // one bar: interval 1
        {{}, 0, 7, 7},                                // no bars: interval 1
        {bars_at({0, 1, 2, 3}), 0, 7, 7},             // a median below 2 gives 1
        {bars_at({300, 200, 100}), 0, 7, 7},          // no positive step
        {bars_at({0, 86400, 172800, 432000, 518400}), 0, 864000, 10},  // steps 1, 1, 3, 1 days
        {bars_at({-big, big}), -big, big, 2},         // a step beyond 64 bits saturates at the int64 maximum
    };
    for (const Case& c : cases) {
        const auto g = generate({}, with_trades({trade(c.from, c.to, 1, 1, "long")}), c.bars);
        EXPECT_EQ(g.result.extended_trades[0].duration_bars, c.duration) << c.from << " " << c.to;
    }
}

TEST(DashboardGenerator, ExtendedTradeFields) {
    std::vector<Bar> bars = bars_at({0, 60, 120, 180});
    bars[0] = {0, 1, 2, 0.5, 1.5, 7};
    TradeResult t = trade(0, 150, 100, 90, "short", 2, 20);
    t.returns = 0.1;
    t.exit_reason = ExitReason::MaxDrawdown;
    t.take_profit = 80;
    t.contract_size = 5;
    const auto g = generate({}, with_trades({t, trade(60, 120, 0, 5, "long")}), bars);
    const ExtendedTradeInfo& x = g.result.extended_trades[0];
    EXPECT_EQ(x.trade_id, 1);
    EXPECT_EQ(x.open_time, 0);
    EXPECT_EQ(x.close_time, 150);
    EXPECT_EQ(x.side, "short");
    EXPECT_EQ(x.profit, 20);
    EXPECT_EQ(x.returns, 0.1);
    EXPECT_EQ(x.exit_reason, "MaxDrawdown");
    EXPECT_EQ(x.price_change, -10);
    EXPECT_EQ(x.price_change_pct, -10);
    EXPECT_EQ(x.contract_size, 5);
    EXPECT_EQ(x.quantity, 2);
    EXPECT_EQ(x.take_profit, 80);
    EXPECT_FALSE(x.stop_loss.has_value());
    EXPECT_FALSE(x.intrabar_data.has_value());
    ASSERT_TRUE(x.entry_bar_ohlc.has_value());
    EXPECT_EQ(x.entry_bar_ohlc->volume, 7);
    EXPECT_EQ(x.entry_bar_ohlc->close, 1.5);
    EXPECT_FALSE(x.exit_bar_ohlc.has_value());  // no bar at 150
    EXPECT_EQ(g.result.extended_trades[1].trade_id, 2);
    EXPECT_EQ(g.result.extended_trades[1].price_change_pct, 0.0);  // entry price 0
    EXPECT_EQ(g.result.backtest_result.trades.size(), 2u);
}

TEST(DashboardGenerator, SnapshotsTakeTheLastBarOfATimestamp) {
    // In order and out of order alike.
    for (const bool sorted : {true, false}) {
        std::vector<Bar> bars = {bar_at(0, 1), bar_at(60, 2), bar_at(60, 3), bar_at(120, 4)};
        if (!sorted) bars = {bar_at(120, 4), bar_at(60, 2), bar_at(0, 1), bar_at(60, 3)};
        const auto g = generate({}, with_trades({trade(60, 120, 1, 1, "long"), trade(0, 60, 1, 1, "long")}), bars);
        EXPECT_EQ(g.result.extended_trades[0].entry_bar_ohlc->close, 3) << sorted;
        EXPECT_EQ(g.result.extended_trades[0].exit_bar_ohlc->close, 4) << sorted;
        EXPECT_EQ(g.result.extended_trades[1].entry_bar_ohlc->close, 1) << sorted;
        EXPECT_EQ(g.result.extended_trades[1].exit_bar_ohlc->close, 3) << sorted;
    }

    // Runs of one timestamp that end where the bars read at a time (1,024) end, that cross that
    // boundary, and that end the data.
    std::vector<Bar> runs;
    for (int64_t i = 0; i < 3000; ++i) {
        const int64_t t = i < 1020 ? i : i < 1024 ? 1020 : i < 2040 ? i : i < 2060 ? 2040 : 2060;
        runs.push_back(bar_at(t, static_cast<double>(i)));
    }
    const auto g = generate({}, with_trades({trade(1020, 2040, 1, 1, "long"), trade(2040, 2060, 1, 1, "long")}), runs);
    EXPECT_EQ(g.result.extended_trades[0].entry_bar_ohlc->close, 1023);
    EXPECT_EQ(g.result.extended_trades[0].exit_bar_ohlc->close, 2059);
    EXPECT_EQ(g.result.extended_trades[1].exit_bar_ohlc->close, 2999);
}

TEST(DashboardGenerator, IntrabarPathsAndExcursions) {
    const std::vector<Bar> main = bars_at({0, 100, 200});
    // A long trade entered at 100: highs 101 and 103, lows 99 and 97.
    const std::vector<Bar> intrabar = {bar_at(-10, 1, 500, 1), bar_at(10, 100.5, 101, 99), bar_at(20, 102, 103, 97),
                                       bar_at(60, 98, 99, 95), bar_at(150, 100, 100, 100)};
    DashboardGenerator g;
    g.use_intrabar_resolution = true;
    g.contract_size = 2;
    const auto result = generate(g,
                                 with_trades({trade(10, 20, 100, 102, "long", 3), trade(10, 20, 100, 102, "LONG"),
                                              trade(30, 50, 100, 100, "long")}),
                                 main, &intrabar)
                            .result;
    const ExtendedTradeInfo& t = result.extended_trades[0];
    ASSERT_TRUE(t.intrabar_data.has_value());
    ASSERT_EQ(t.intrabar_data->size(), 2u);
    EXPECT_EQ(t.max_favorable_excursion_signed, 3);
    EXPECT_EQ(t.max_adverse_excursion_signed, -3);
    EXPECT_EQ(t.max_favorable_excursion, 3);
    EXPECT_EQ(t.max_adverse_excursion, 3);
    const IntrabarPoint& p = (*t.intrabar_data)[1];
    EXPECT_EQ(p.timestamp, 20);
    EXPECT_EQ(p.price, 102);
    EXPECT_EQ(p.unrealized_pnl, 2 * 3 * 2);  // move x quantity x the generator's contract size
    EXPECT_EQ(p.price_change_from_entry, 2);
    EXPECT_EQ(p.price_change_pct_from_entry, 2);

    // "LONG" is not "long": it counts as short.
    const ExtendedTradeInfo& s = result.extended_trades[1];
    EXPECT_EQ(s.max_favorable_excursion_signed, 3);   // 100 - low 97
    EXPECT_EQ(s.max_adverse_excursion_signed, -3);    // 100 - high 103
    EXPECT_EQ((*s.intrabar_data)[1].unrealized_pnl, -2 * 2);

    // No intrabar bar inside the trade: an empty path, not none, and no excursion.
    const ExtendedTradeInfo& e = result.extended_trades[2];
    ASSERT_TRUE(e.intrabar_data.has_value());
    EXPECT_TRUE(e.intrabar_data->empty());
    EXPECT_EQ(e.max_favorable_excursion, 0);

    // Intrabar resolution without intrabar data, or intrabar data without the resolution: no paths.
    const auto none = generate(g, with_trades({trade(10, 20, 100, 102, "long")}), main).result;
    EXPECT_FALSE(none.extended_trades[0].intrabar_data.has_value());
    const auto off = generate({}, with_trades({trade(10, 20, 100, 102, "long")}), main, &intrabar).result;
    EXPECT_FALSE(off.extended_trades[0].intrabar_data.has_value());
    EXPECT_EQ(off.extended_trades[0].max_adverse_excursion, 0);
}

TEST(DashboardGenerator, EquityAndDrawdownCurves) {
    DashboardGenerator g;
    g.initial_capital = 1000;
    g.contract_size = 10;
    // A long trade open over bars 1-2, exited at 2 with +30; a short one entering and exiting
    // between bars 2 and 3 (realised at 3, never open) with -50.
    std::vector<Bar> bars = {bar_at(0, 10), bar_at(60, 11), bar_at(120, 13), bar_at(180, 12)};
    const auto r = generate(g,
                            with_trades({trade(60, 120, 10, 13, "long", 1, 30), trade(130, 170, 12, 13, "short", 1, -50)}),
                            bars)
                       .result;
    ASSERT_EQ(r.equity_curve.size(), 4u);
    const double equity[] = {1000, 1010, 1030, 980};  // bar 1: open profit (11 - 10) x 1 x 10
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.equity_curve[i].timestamp, bars[i].timestamp);
        EXPECT_EQ(r.equity_curve[i].equity, equity[i]) << i;
        EXPECT_DOUBLE_EQ(r.equity_curve[i].cumulative_returns, (equity[i] - 1000) / 1000 * 100);
    }
    EXPECT_EQ(r.equity_curve[0].returns, 0.0);
    EXPECT_DOUBLE_EQ(r.equity_curve[3].returns, -50.0 / 1030.0);
    const DrawdownPoint& last = r.drawdown_curve[3];
    EXPECT_EQ(last.drawdown, -50);
    EXPECT_EQ(last.peak_equity, 1030);
    EXPECT_EQ(last.current_equity, 980);
    EXPECT_DOUBLE_EQ(last.drawdown_pct, -50.0 / 1030.0 * 100);
    EXPECT_EQ(r.drawdown_curve[0].peak_equity, 1000);  // the peak starts at the initial capital

    // No trades: every point is the initial capital.
    const auto flat = generate(g, with_trades({}), bars_at({0, 60, 120})).result;
    for (const EquityPoint& p : flat.equity_curve) {
        EXPECT_EQ(p.equity, 1000);
        EXPECT_EQ(p.returns, 0.0);
        EXPECT_EQ(p.cumulative_returns, 0.0);
    }

    // Initial capital 0: no cumulative returns, no first return, no drawdown percentage.
    DashboardGenerator zero;
    zero.initial_capital = 0;
    const auto z = generate(zero, with_trades({trade(0, 60, 10, 9, "long", 1, -5)}), bars_at({0, 60, 120}, 9)).result;
    EXPECT_EQ(z.equity_curve[0].equity, -1);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(z.equity_curve[i].cumulative_returns, 0.0);
        EXPECT_EQ(z.equity_curve[i].returns, 0.0);
        EXPECT_EQ(z.drawdown_curve[i].drawdown_pct, 0.0);
    }
}

TEST(DashboardGenerator, OpenProfitIsSummedInEntryOrderWhateverTheExitOrder) {
    // Hundreds of overlapping trades leaving in another order than they came, some exited before
    // they entered (a backtest over bars newest first): each point is the realised P&L, in exit
    // order, plus the open profit of the trades with entry <= t < exit, in entry order, bit for bit.
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> minute(0, 199);
    std::vector<TradeResult> trades;
    for (int k = 0; k < 400; ++k) {
        const int64_t a = 60 * minute(random), b = 60 * minute(random);
        trades.push_back(trade(a, b, 100.0 + k % 7, 0, k % 3 == 0 ? "short" : "long", 1.0 + k % 5, 0.1 * k - 13));
    }
    std::vector<Bar> bars;
    for (int64_t i = 0; i < 200; ++i) bars.push_back(bar_at(60 * i, 100.0 + std::sin(0.1 * static_cast<double>(i)) * 9));
    DashboardGenerator g;
    g.contract_size = 3;
    const auto r = generate(g, with_trades(trades), bars).result;

    const auto by = [&](int64_t TradeResult::*time) {
        std::vector<size_t> order(trades.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return trades[x].*time < trades[y].*time; });
        return order;
    };
    const std::vector<size_t> by_entry = by(&TradeResult::entry_time), by_exit = by(&TradeResult::exit_time);
    double realised = g.initial_capital;
    size_t exited = 0;
    for (size_t i = 0; i < bars.size(); ++i) {
        const int64_t t = bars[i].timestamp;
        for (; exited < by_exit.size() && trades[by_exit[exited]].exit_time <= t; ++exited) realised += trades[by_exit[exited]].pnl;
        double open = 0.0;
        for (size_t k : by_entry) {
            const TradeResult& x = trades[k];
            if (x.entry_time > t || x.exit_time <= t) continue;
            const double move = x.side == "long" ? bars[i].close - x.entry_price : x.entry_price - bars[i].close;
            open += move * x.quantity * g.contract_size;
        }
        ASSERT_EQ(r.equity_curve[i].equity, realised + open) << i;
    }
}

TEST(DashboardGenerator, EmptyInputsAndTheSummaries) {
    const auto g = generate({}, with_trades({}), {});
    EXPECT_TRUE(g.result.equity_curve.empty());
    EXPECT_TRUE(g.result.drawdown_curve.empty());
    EXPECT_TRUE(g.result.extended_trades.empty());
    EXPECT_EQ(g.console, "⚠️ Dashboard metrics self-check produced 1 warning(s):\n   - equity_curve is empty\n");

    // The summaries are those of the curve and the trades.
    std::vector<Bar> bars;
    for (int64_t d = 0; d < 31; ++d) bars.push_back(bar_at(d * 86400, 100 + static_cast<double>(d)));
    BacktestResult b = with_trades({trade(0, 86400 * 30, 100, 130, "long", 1, 30)});
    b.total_commission = 2.0;
    const auto r = generate({}, b, bars).result;
    EXPECT_EQ(r.trade_statistics.total_trades, 1);
    EXPECT_EQ(r.trade_statistics.avg_bars_in_trade, 30);
    ASSERT_EQ(r.monthly_returns.size(), 1u);  // January 1970, ending on its last day
    EXPECT_EQ(r.monthly_returns[0].trades_count, 1);
    EXPECT_EQ(r.performance_metrics.total_commission, 2.0);
    EXPECT_DOUBLE_EQ(r.performance_metrics.total_return_percent, 0.03);  // 100000 -> 100030
}

TEST(DashboardGenerator, InterruptStopsALongRun) {
    struct Stop {};
    Interrupt interrupt([](void*) { throw Stop{}; }, nullptr, 4096);
    std::vector<Bar> bars;
    for (int64_t i = 0; i < 20'000; ++i) bars.push_back(bar_at(i * 60, 100));
    testing::internal::CaptureStdout();
    EXPECT_THROW(generate_dashboard({}, with_trades({}), bars, nullptr, interrupt), Stop);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DashboardGenerator, IntrabarReadFollowsTheWarnings) {
    // The reader is asked after the order warnings are out; its failure passes through.
    struct ReadFailed {};
    const std::vector<Bar> bars = bars_at({60, 0});
    const BarColumnsView main = BarColumnsView::of(bars);
    std::string before_read;
    testing::internal::CaptureStdout();
    const IntrabarReader reader = [&]() -> std::shared_ptr<const BarColumnsView> {
        before_read = testing::internal::GetCapturedStdout();
        throw ReadFailed{};
    };
    EXPECT_THROW(generate_dashboard({}, with_trades({}), main, reader), ReadFailed);
    EXPECT_EQ(before_read, unsorted_line);
}
