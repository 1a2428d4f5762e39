"""End-to-end engine timings on seeded data, in one run: run_with_signals at 1M and 10M bars, the
C++ loop alone (engine_bench binary), a plain Python loop with the same rules, and execute_backtest
with the share of time spent building the strategy's DataFrame."""
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import zentho
from _timing import best_of

COMMISSION, SLIPPAGE = 0.05, 0.01


def seeded_bars(count, seed=11):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, count)))
    signal = np.where((np.arange(count) // 20) % 2 == 0, 1, -1).astype(np.int64)  # flips every 20 bars
    return pd.DataFrame({
        "timestamp": 1_600_000_000 + 60 * np.arange(count, dtype=np.int64),
        "open": close, "high": close * 1.001, "low": close * 0.999, "close": close, "signal": signal,
    })


def python_loop(data):
    """What a user would otherwise write: one position, signal closes and opens, costs, equity per bar."""
    timestamps = data["timestamp"].tolist()
    closes = data["close"].tolist()
    signals = data["signal"].tolist()
    capital0 = realized = 0.0
    capital0 = 100_000.0
    side, entry, equity, trades = 0, 0.0, [capital0], []
    for t, close, s in zip(timestamps, closes, signals):
        if side != 0 and s != side:
            exit_price = close - SLIPPAGE if side == 1 else close + SLIPPAGE
            gross = (exit_price - entry) * side
            fee = (entry + exit_price) * COMMISSION / 100.0
            realized += gross - fee
            trades.append((t, gross - fee))
            side = 0
        if side == 0 and s in (1, -1):
            side, entry = s, close
        equity.append(capital0 + realized + ((close - entry) * side if side else 0.0))
    if side != 0:
        close = closes[-1]
        exit_price = close - SLIPPAGE if side == 1 else close + SLIPPAGE
        realized += (exit_price - entry) * side - (entry + exit_price) * COMMISSION / 100.0
    return capital0 + realized, len(trades) + (1 if side else 0)


def main():
    engine = zentho.TradingEngine(commission=COMMISSION, slippage=SLIPPAGE, enable_dynamic_tp_sl=False)
    figures = {}
    for count in (1_000_000, 10_000_000):
        data = seeded_bars(count)
        seconds, result = best_of(3, lambda: engine.run_with_signals(data))
        figures[count] = seconds
        print(f"(a) run_with_signals {count:>11,} bars: {seconds * 1e9 / count:8.1f} ns/bar "
              f"({result.total_trades:,} trades)")

    data = seeded_bars(1_000_000)
    python_seconds, (final_capital, trade_count) = best_of(1, lambda: python_loop(data))
    reference = engine.run_with_signals(data)
    assert trade_count == reference.total_trades, (trade_count, reference.total_trades)
    assert abs(final_capital - reference.final_capital) < 1e-6 * abs(final_capital), (final_capital, reference.final_capital)
    print(f"(c) pure Python loop   1,000,000 bars: {python_seconds * 1e9 / 1_000_000:8.1f} ns/bar "
          f"(same trades and final capital as the engine)")
    print(f"    ratio (c)/(a) at 1,000,000 bars: {python_seconds / figures[1_000_000]:8.0f}x")

    class Strategy:
        def generate_signals(self, frame):
            self.called = time.perf_counter()
            answer = pd.Series(np.where((np.arange(len(frame)) // 20) % 2 == 0, 1, -1).astype(np.int64))
            self.answered = time.perf_counter()
            return answer

    strategy = Strategy()
    start = time.perf_counter()
    engine.execute_backtest(strategy, data)
    total = time.perf_counter() - start
    frame_share = (strategy.called - start) / total
    print(f"(d) execute_backtest   1,000,000 bars: {total * 1e9 / 1_000_000:8.1f} ns/bar, "
          f"{frame_share:.0%} of it building the strategy's DataFrame")

    binary = os.path.join(os.environ.get("ZENTHO_BENCH_DIR", "build-bench"), "engine_bench")
    if os.path.exists(binary):
        print("(b) the C++ loop alone:")
        sys.stdout.flush()
        subprocess.run([binary], check=True)
    else:
        print(f"(b) skipped: {binary} not built (make bench builds it)")


if __name__ == "__main__":
    main()
