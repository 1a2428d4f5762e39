// The intrabar run: main-bar windows, grouping of finer bars, the per-bar order and the exit counts.
#include "core/backtest_runner.hpp"
#include "core/intrabar_runner.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <vector>

using namespace zentho;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

__extension__ typedef __int128 Wide;

Bar bar(int64_t t, double open, double high, double low, double close) { return Bar{t, open, high, low, close, 0.0}; }

// A flat bar at `price`, with `id` in the volume so that grouped copies can be told apart.
Bar tick(int64_t t, double price = 100.0, double id = 0.0) { return Bar{t, price, price, price, price, id}; }

std::vector<Bar> main_bars(std::initializer_list<int64_t> timestamps) {
    std::vector<Bar> bars;
    for (int64_t t : timestamps) bars.push_back(bar(t, 100.0, 101.0, 99.0, 100.0));
    return bars;
}

std::vector<EnhancedSignal> plain(std::initializer_list<int32_t> values) {
    std::vector<EnhancedSignal> signals;
    for (int32_t v : values) signals.push_back(EnhancedSignal::simple_signal(v));
    return signals;
}

// The grouping by its definition: every intrabar bar against every window, end computed exactly.
std::vector<std::vector<Bar>> naive_groups(const std::vector<Bar>& main, const std::vector<Bar>& intrabar) {
    std::vector<std::vector<Bar>> groups(main.size());
    const size_t n = main.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t start = main[i].timestamp;
        const Wide end = i + 1 < n ? Wide{main[i + 1].timestamp}
                         : n == 1  ? Wide{start} + 3600
                                   : 2 * Wide{start} - main[i - 1].timestamp;
        for (const Bar& b : intrabar) {
            if (start <= b.timestamp && Wide{b.timestamp} < end) groups[i].push_back(b);
        }
    }
    return groups;
}

template <class Groups>
std::vector<std::vector<double>> ids(const Groups& groups) {
    std::vector<std::vector<double>> out;
    for (size_t i = 0; i < groups.size(); ++i) {
        out.emplace_back();
        for (const Bar& b : groups[i]) out.back().push_back(b.volume);
    }
    return out;
}

std::vector<Bar> ticks(std::initializer_list<int64_t> timestamps) {
    std::vector<Bar> bars;
    for (int64_t t : timestamps) bars.push_back(tick(t, 100.0, static_cast<double>(bars.size())));
    return bars;
}

BaseTradingEngine plain_engine(double slippage = 0.0) { return BaseTradingEngine(1000.0, 0.0, slippage, 1.0, false); }

double pnl_sum(const BacktestResult& r) {
    double sum = 0.0;
    for (const TradeResult& t : r.trades) sum += t.pnl;
    return sum;
}

}  // namespace

TEST(IntrabarWindows, ComputedExactlyAtTheEndsOfTheRange) {
    struct Case {
        std::vector<int64_t> main;
        std::vector<std::optional<TimeWindow>> windows;
    };
    using W = TimeWindow;
    const Case cases[] = {
        {{0, 60, 120}, {W{0, 59}, W{60, 119}, W{120, 179}}},
        {{500}, {W{500, 4099}}},
        {{0, 100, 50, 100}, {W{0, 99}, std::nullopt, W{50, 99}, W{100, 149}}},  // not increasing
        {{10, 10}, {std::nullopt, std::nullopt}},
        {{kMax - 100}, {W{kMax - 100, kMax}}},          // t + 3600 past the top
        {{kMax - 10, kMax - 5}, {W{kMax - 10, kMax - 6}, W{kMax - 5, kMax - 1}}},  // 2t - t_prev = max exactly
        {{kMax - 10, kMax - 1}, {W{kMax - 10, kMax - 2}, W{kMax - 1, kMax}}},      // 2t - t_prev past the top
        {{kMin, kMax}, {W{kMin, kMax - 1}, W{kMax, kMax}}},
        {{kMax, kMin}, {std::nullopt, std::nullopt}},  // 2t - t_prev below the bottom
        {{kMin, kMin + 1}, {W{kMin, kMin}, W{kMin + 1, kMin + 1}}},
        {{0, kMin}, {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        std::vector<Bar> bars;
        for (int64_t t : c.main) bars.push_back(tick(t));
        for (size_t i = 0; i < bars.size(); ++i) {
            EXPECT_EQ(main_bar_window(bars, i), c.windows[i]) << c.main[0] << " #" << i;
        }
        EXPECT_EQ(main_bar_window(bars, bars.size()), std::nullopt);
    }
}

TEST(IntrabarGrouping, GroupsHoldTheirBarsInDataOrder) {
    struct Case {
        std::vector<int64_t> main;
        std::vector<Bar> intrabar;
        std::vector<std::vector<double>> groups;  // ids (data positions) per main bar
    };
    const Case cases[] = {
        {{0, 60, 120}, ticks({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170}),
         {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}, {12, 13, 14, 15, 16, 17}}},
        {{0, 60}, ticks({70, 30, 10, 30, 65, -5, 120}), {{1, 2, 3}, {0, 4}}},  // unsorted; outside both
        {{0, 100, 50, 100}, ticks({60, 120}), {{0}, {}, {0}, {1}}},  // overlapping windows share a bar
        {{kMin, kMax}, ticks({kMax, kMin, 0}), {{1, 2}, {0}}},
        {{kMax - 1}, ticks({kMax, kMax - 2, kMax - 1}), {{0, 2}}},
        {{0, 60}, {}, {{}, {}}},
        {{}, ticks({1, 2}), {}},
    };
    for (const Case& c : cases) {
        std::vector<Bar> main;
        for (int64_t t : c.main) main.push_back(tick(t));
        EXPECT_EQ(ids(group_intrabar_bars(main, c.intrabar)), c.groups);
        EXPECT_EQ(ids(naive_groups(main, c.intrabar)), c.groups);
    }
}

TEST(IntrabarGrouping, AgreesWithTheDefinitionOnRandomData) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 300; ++round) {
        const bool sorted = round % 2 == 0;
        const bool main_increasing = round % 3 != 0;
        std::uniform_int_distribution<int64_t> time(-50, 400);
        std::vector<Bar> main;
        const size_t n = static_cast<size_t>(round % 9);
        for (size_t i = 0; i < n; ++i) {
            main.push_back(tick(main_increasing ? static_cast<int64_t>(i) * 37 : time(random)));
        }
        std::vector<Bar> intrabar;
        const size_t m = static_cast<size_t>(random() % 60);
        for (size_t j = 0; j < m; ++j) intrabar.push_back(tick(time(random) / 3, 100.0, static_cast<double>(j)));
        if (sorted) {
            std::stable_sort(intrabar.begin(), intrabar.end(),
                             [](const Bar& a, const Bar& b) { return a.timestamp < b.timestamp; });
        }
        ASSERT_EQ(ids(group_intrabar_bars(main, intrabar)), ids(naive_groups(main, intrabar))) << "round " << round;
    }
}

TEST(IntrabarGrouping, UnsortedDataLargerThanASortBlockKeepsDataOrderInEachWindow) {
    // 700,000 bars at random times over 1,000 evenly spaced windows: the keys are sorted in several
    // blocks and merged, and each group must still list its bars in data order.
    constexpr int64_t width = 700;
    constexpr size_t windows = 1000;
    std::vector<Bar> main;
    for (size_t i = 0; i < windows; ++i) main.push_back(tick(static_cast<int64_t>(i) * width));
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> time(0, static_cast<int64_t>(windows) * width - 1);
    std::vector<Bar> intrabar;
    std::vector<std::vector<double>> expected(windows);
    for (size_t j = 0; j < windows * width; ++j) {
        const int64_t t = time(random);
        intrabar.push_back(tick(t, 100.0, static_cast<double>(j)));
        expected[static_cast<size_t>(t / width)].push_back(static_cast<double>(j));
    }
    EXPECT_EQ(ids(group_intrabar_bars(main, intrabar)), expected);
}

TEST(IntrabarRun, LevelScanStopsBeforeTakesAndSkipsTheEntryBar) {
    // Long from 100 with take-profit 105 and stop-loss 95, opened at the group's first bar (t = 0),
    // which touches both levels but is skipped; t = 10 touches both again: the stop-loss wins.
    const std::vector<Bar> main = main_bars({0, 60, 120});
    EnhancedSignal entry{1, 105.0, 95.0};
    const std::vector<EnhancedSignal> signals = {entry, entry, EnhancedSignal{-1, 95.0, 105.0}};
    const std::vector<Bar> intrabar = {
        bar(0, 100, 110, 90, 100),  bar(10, 100, 106, 94, 100),  bar(20, 100, 110, 100, 100),  // main 0
        bar(60, 100, 100, 90, 100), bar(70, 100, 105, 99, 100), bar(80, 100, 100, 90, 100),   // main 60
        bar(120, 100, 110, 90, 100), bar(130, 100, 106, 94, 100),                             // main 120
    };
    BaseTradingEngine engine = plain_engine();
    const BacktestResult r = run_intrabar_backtest(engine, main, signals, group_intrabar_bars(main, intrabar));

    struct Expected {
        int64_t entry_time, exit_time;
        ExitReason reason;
        double exit_price;
    };
    const Expected expected[] = {
        {0, 10, ExitReason::StopLoss, 95.0},     // both touched at t = 10: stop-loss first; t = 20 never seen
        {60, 70, ExitReason::TakeProfit, 105.0},  // re-opened on the next main bar, g[1] takes profit
        {120, 130, ExitReason::StopLoss, 105.0},  // short: high 106 >= 105 before low 94 <= 95
    };
    ASSERT_EQ(r.trades.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.trades[i].entry_time, expected[i].entry_time);
        EXPECT_EQ(r.trades[i].entry_price, 100.0);
        EXPECT_EQ(r.trades[i].exit_time, expected[i].exit_time);
        EXPECT_EQ(r.trades[i].exit_reason, expected[i].reason);
        EXPECT_EQ(r.trades[i].exit_price, expected[i].exit_price);
    }
    EXPECT_EQ(engine.exit_stats, (ExitStatistics{3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.equity_curve.size(), 4u);
    EXPECT_EQ(r.final_capital, 1000.0 + pnl_sum(r));
    EXPECT_EQ(engine.intrabar_groups.size(), 3u);
}

TEST(IntrabarRun, SignalClosesAtTheGroupsFirstOpenAndOpensAtTheMainClose) {
    // Long opened on main bar 0 and closed by signal 0 on main bar 1, slippage 0.5.
    const std::vector<Bar> main = {bar(0, 99, 101, 98, 100), bar(60, 101, 104, 100, 102)};
    struct Case {
        std::vector<Bar> intrabar;
        int64_t entry_time;
        double exit_price;
    };
    const Case cases[] = {
        {{bar(5, 97, 99, 96, 98), bar(65, 103, 104, 102, 103)}, 5, 102.5},  // g[0]: timed at 5, closed at 103 - 0.5
        {{}, 0, 101.5},                                                     // empty groups: the main bar's close
    };
    for (const Case& c : cases) {
        BaseTradingEngine engine = plain_engine(0.5);
        const BacktestResult r =
            run_intrabar_backtest(engine, main, plain({1, 0}), group_intrabar_bars(main, c.intrabar));
        ASSERT_EQ(r.trades.size(), 1u);
        EXPECT_EQ(r.trades[0].entry_time, c.entry_time);
        EXPECT_EQ(r.trades[0].entry_price, 100.0);
        EXPECT_EQ(r.trades[0].exit_time, 60);
        EXPECT_EQ(r.trades[0].exit_reason, ExitReason::Signal);
        EXPECT_EQ(r.trades[0].exit_price, c.exit_price);
        EXPECT_EQ(engine.exit_stats, (ExitStatistics{1, 0, 0, 0, 0, 0, 1}));
    }
}

TEST(IntrabarRun, CountsDifferFromTheBarByBarLoop) {
    // Dynamic levels (range 2: take-profit +4, stop-loss -2) and a fall to 90 on main bar 2.
    const std::vector<Bar> main = {bar(0, 100, 101, 99, 100), bar(60, 100, 101, 99, 100),
                                   bar(120, 90, 91, 89, 90), bar(180, 90, 91, 89, 90)};
    const std::vector<EnhancedSignal> signals = plain({1, 1, 0, -1});
    BaseTradingEngine bar_engine(1000.0, 0.0, 0.0, 1.0, true);
    BaseTradingEngine intrabar_engine = bar_engine;

    const BacktestResult by_bar = execute_backtest(bar_engine, main, signals);
    // Without intrabar data no level is ever tested: the long leaves by signal, the short at the end.
    const BacktestResult intrabar = run_intrabar_backtest(intrabar_engine, main, signals, {});

    ASSERT_EQ(by_bar.trades.size(), 2u);
    EXPECT_EQ(by_bar.trades[0].exit_reason, ExitReason::StopLoss);
    EXPECT_EQ(by_bar.trades[1].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(by_bar.trades[1].exit_time, 180);
    EXPECT_EQ(bar_engine.exit_stats, (ExitStatistics{1, 0, 0, 0, 0, 0, 0}));  // end of data not counted

    ASSERT_EQ(intrabar.trades.size(), 2u);
    EXPECT_EQ(intrabar.trades[0].exit_reason, ExitReason::Signal);
    EXPECT_EQ(intrabar.trades[0].exit_price, 90.0);
    EXPECT_EQ(intrabar.trades[1].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(intrabar.trades[1].exit_time, 181);  // opened on the last bar: + interval / 60
    EXPECT_EQ(intrabar_engine.exit_stats, (ExitStatistics{2, 0, 0, 0, 0, 0, 1}));  // end of data counted
    EXPECT_EQ(intrabar.final_capital, 1000.0 + pnl_sum(intrabar));
}

TEST(IntrabarRun, EndOfDataExitTime) {
    struct Case {
        std::vector<int64_t> main;
        std::vector<int32_t> signals;
        std::optional<std::vector<Bar>> intrabar;  // none: no intrabar data at all
        int64_t exit_time;
    };
    const Case cases[] = {
        {{0, 60, 120}, {1, 1, 1}, std::nullopt, 120},
        {{0, 60, 120}, {0, 0, 1}, std::nullopt, 121},
        {{7200}, {1}, std::nullopt, 7260},
        {{0, 60, 120}, {1, 1, 1}, ticks({0, 130, 125}), 125},  // last bar of the last group, in data order
        {{0, 60, 120}, {1, 1, 1}, ticks({0, 70}), 180},        // last group empty: + interval
        {{0, 60, 120}, {1, 1, 1}, std::vector<Bar>{}, 180},
        {{kMax - 10}, {1}, std::nullopt, kMax},                // + 60 saturates
        {{kMax - 10}, {1}, ticks({kMax}), kMax},               // the lone window reaches the top
        {{0, kMax}, {1, 1}, ticks({0}), kMax},                 // kMax + kMax saturates
        {{kMax, kMin}, {1, 1}, std::vector<Bar>{}, kMin},     // the interval and the sum saturate low
    };
    for (const Case& c : cases) {
        std::vector<Bar> main;
        for (int64_t t : c.main) main.push_back(tick(t));
        std::vector<EnhancedSignal> signals;
        for (int32_t s : c.signals) signals.push_back(EnhancedSignal::simple_signal(s));
        BaseTradingEngine engine = plain_engine();
        const auto groups = c.intrabar ? group_intrabar_bars(main, *c.intrabar) : IntrabarGroups{};
        const BacktestResult r = run_intrabar_backtest(engine, main, signals, groups);
        ASSERT_EQ(r.trades.size(), 1u) << c.main[0];
        EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
        EXPECT_EQ(r.trades[0].exit_time, c.exit_time) << c.main[0] << " " << c.signals.size();
        EXPECT_EQ(engine.exit_stats.total_exits, 1u);
    }
}

TEST(IntrabarRun, ExitControllerDecidesOnlyForPositionsWithoutLevels) {
    // Millisecond bars a minute apart, each with an intrabar bar at its own timestamp. hold_bars 0
    // fires on every check, but never on the bar the position was opened at.
    std::vector<Bar> main;
    std::vector<Bar> intrabar;
    for (int64_t k = 0; k < 5; ++k) {
        main.push_back(bar(k * 60'000, 100, 101, 99, 100));  // dynamic levels 104 and 98: never touched
        intrabar.push_back(tick(k * 60'000));
    }
    const auto groups = group_intrabar_bars(main, intrabar);
    struct Case {
        ExitRules rules;
        bool dynamic_levels;
        std::vector<std::pair<int64_t, int64_t>> entry_exit;
        ExitStatistics stats;
    };
    ExitRules minutes;
    minutes.max_hold_minutes = 2;
    const Case cases[] = {
        {ExitRules::hold_bars_only(0), false, {{0, 60'000}, {120'000, 180'000}, {240'000, 240'000}},
         ExitStatistics{3, 2, 0, 0, 0, 0, 0}},
        {minutes, false, {{0, 120'000}, {180'000, 240'000}}, ExitStatistics{2, 0, 1, 0, 0, 0, 0}},
        {ExitRules::hold_bars_only(0), true, {{0, 240'000}}, ExitStatistics{1, 0, 0, 0, 0, 0, 0}},  // has levels
    };
    for (const Case& c : cases) {
        BaseTradingEngine engine(1000.0, 0.0, 0.0, 1.0, c.dynamic_levels, ExitController(c.rules));
        const BacktestResult r = run_intrabar_backtest(engine, main, plain({1, 1, 1, 1, 1}), groups);
        ASSERT_EQ(r.trades.size(), c.entry_exit.size());
        for (size_t i = 0; i < r.trades.size(); ++i) {
            EXPECT_EQ(r.trades[i].entry_time, c.entry_exit[i].first);
            EXPECT_EQ(r.trades[i].exit_time, c.entry_exit[i].second);
        }
        EXPECT_EQ(engine.exit_stats, c.stats);
        EXPECT_EQ(engine.exit_controller->entry_time, r.trades.back().entry_time);
    }
}
