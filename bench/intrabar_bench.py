"""Intrabar and multi-strategy timings on seeded data, in one run: run_intrabar_backtest over 100,000
hourly bars with 60 minute bars each (6,000,000 intrabar bars), the grouping alone and the naive
grouping on a 2,000-bar slice (intrabar_bench binary), and run_multi_strategy with 1, 5 and 20
strategies over 100,000 bars with the time spent building the strategies' DataFrames apart."""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import zentho
from _timing import best_of

MAIN_BARS, PER_MAIN = 100_000, 60


def seeded_data(main_count, per_main, seed=17):
    """Hourly main bars and minute intrabar bars of one random walk (timestamps in seconds)."""
    rng = np.random.default_rng(seed)
    minutes = main_count * per_main
    price = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, minutes)))
    intrabar = pd.DataFrame({
        "timestamp": 1_600_000_000 + 60 * np.arange(minutes, dtype=np.int64),
        "open": price, "high": price * 1.0003, "low": price * 0.9997, "close": price,
    })
    hours = price.reshape(main_count, per_main)
    main = pd.DataFrame({
        "timestamp": intrabar["timestamp"].to_numpy()[::per_main].copy(),
        "open": hours[:, 0].copy(), "high": hours.max(axis=1) * 1.0003, "low": hours.min(axis=1) * 0.9997,
        "close": hours[:, -1].copy(),
    })
    return main, intrabar


class Timed:
    """Flips between long and short every `period` bars with levels 0.5 % away; notes when pandas
    handed it the frame and when it answered."""

    def __init__(self, period=20):
        self.period = period
        self.calls = []

    def generate_enhanced_signals(self, frame):
        called = time.perf_counter()
        close = frame["close"].to_numpy()
        signal = np.where((np.arange(len(close)) // self.period) % 2 == 0, 1, -1).astype(np.int64)
        answer = pd.DataFrame({"signal": signal, "take_profit": close * (1 + 0.005 * signal),
                               "stop_loss": close * (1 - 0.005 * signal)})
        self.calls.append((called, time.perf_counter()))
        return answer


def intrabar_figures(main, intrabar):
    engine = zentho.TradingEngine(commission=0.05, slippage=0.01)
    strategy = Timed()
    start = time.perf_counter()
    result = engine.run_intrabar_backtest(strategy, main, intrabar)
    end = time.perf_counter()
    whole = end - start
    called, answered = strategy.calls[-1]
    before_strategy = called - start  # both intakes, the grouping and the strategy's DataFrame
    after_strategy = end - answered
    print(f"(a) run_intrabar_backtest {len(main):,} main bars, {len(intrabar):,} intrabar bars: {whole:6.3f} s "
          f"({result.total_trades:,} trades)")
    print(f"    before the strategy is asked (intakes, grouping, DataFrame): {before_strategy:6.3f} s; "
          f"loop and result after it: {after_strategy:6.3f} s")

    no_intrabar, _ = best_of(1, lambda: engine.run_intrabar_backtest(Timed(), main))
    print(f"    the same call without intrabar data: {no_intrabar:6.3f} s, so the intrabar data adds "
          f"{whole - no_intrabar:6.3f} s (intake, grouping, level scan)")


def multi_strategy_figures(main):
    engine = zentho.TradingEngine(commission=0.05, slippage=0.01)
    # intake + loop + result of one strategy run without a DataFrame, to separate the DataFrame build
    engine_only, _ = best_of(3, lambda: engine.run_with_signals(main.assign(
        signal=np.where((np.arange(len(main)) // 20) % 2 == 0, 1, -1).astype(np.int64))))
    for count in (1, 5, 20):
        strategies = [Timed(period=10 + k) for k in range(count)]
        start = time.perf_counter()
        result = engine.run_multi_strategy(strategies, main)
        total = time.perf_counter() - start
        # Before each strategy is called: the data intake, its DataFrame build and the previous
        # strategy's loop; the intake-and-loop share is what run_with_signals takes.
        marks = [start] + [answered for s in strategies for _, answered in s.calls]
        gaps = sum(called - marks[k] for k, s in enumerate(strategies) for called, _ in s.calls)
        inside = sum(answered - called for s in strategies for called, answered in s.calls)
        frames = max(0.0, gaps - count * engine_only)
        print(f"(d) run_multi_strategy {count:>2} strategies x {len(main):,} bars: {total:6.3f} s "
              f"({total / count * 1e3:6.1f} ms each); DataFrame builds {frames:6.3f} s ({frames / total:.0%}), "
              f"inside the strategies {inside:6.3f} s, engine runs and combining {total - frames - inside:6.3f} s "
              f"({result.portfolio_result.total_trades:,} trades)")


def main():
    main_bars, intrabar = seeded_data(MAIN_BARS, PER_MAIN)
    intrabar_figures(main_bars, intrabar)
    multi_strategy_figures(main_bars)

    binary = os.path.join(os.environ.get("ZENTHO_BENCH_DIR", "build-bench"), "intrabar_bench")
    if os.path.exists(binary):
        print("(b, c) the grouping alone, and the naive grouping on a 2,000-bar slice:")
        sys.stdout.flush()
        with tempfile.TemporaryDirectory() as folder:
            figures = os.path.join(folder, "figures.json")
            subprocess.run([binary, f"--benchmark_out={figures}", "--benchmark_out_format=json"], check=True)
            with open(figures) as stream:
                times = {b["name"]: b["real_time"] for b in json.load(stream)["benchmarks"]}
        naive = times["BM_GroupNaive/2000/real_time"]
        for kind in ("Sorted", "Shuffled"):
            grouped = times[f"BM_Group{kind}/2000/real_time"]
            print(f"    naive / grouped at 2,000 main bars, {kind.lower()} intrabar data: {naive / grouped:6.0f}x")
        # the naive way grows with N x M, i.e. with the square of the main bars at 60 per main bar
        print(f"    the naive way at {MAIN_BARS:,} main bars would take about "
              f"{naive * (MAIN_BARS / 2_000) ** 2 / 1e3 / 60:.0f} minutes")
    else:
        print(f"(b, c) skipped: {binary} not built (make bench builds it)")


if __name__ == "__main__":
    main()
