"""Dashboard timings on a seeded random walk, in one run: generate_dashboard over 1,000,000 minute bars
with 10,000 trades, the same with 10,000,000 intrabar bars, and the 28 metrics alone over 10,000,000
equity points (dashboard_bench binary); beside them, the metrics a user would compute with pandas and
NumPy (Sharpe, Sortino, maximum drawdown and its duration, ulcer index, VaR and CVaR, monthly
returns by resampling) on the same curves, as the baseline. Each figure is the best of several runs."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

import zentho
from _timing import best_of

MAIN_BARS, TRADES, INTRABAR_PER_BAR = 1_000_000, 10_000, 10
METRIC_POINTS = 10_000_000
START = 1_600_000_000


def walk(count, step, seed):
    """Bars of a random walk every `step` seconds."""
    price = 100.0 * np.exp(np.cumsum(np.random.default_rng(seed).normal(0.0, 0.0005, count)))
    return pd.DataFrame({"timestamp": START + step * np.arange(count, dtype=np.int64), "open": price,
                         "high": price * 1.0003, "low": price * 0.9997, "close": price})


def pandas_metrics(timestamps, equity, interval):
    """The metrics as a pandas user writes them, from the curve's timestamps (seconds) and equity."""
    s = pd.Series(equity, index=pd.to_datetime(timestamps, unit="s"))
    r = s.pct_change().iloc[1:]
    periods = 86400 / interval * 365
    rf = 1.02 ** (1 / periods) - 1
    excess = r - rf
    sharpe = excess.mean() / r.std() * np.sqrt(periods)
    sortino = excess.mean() / np.sqrt((excess.clip(upper=0) ** 2).mean()) * np.sqrt(periods)
    peak = s.cummax()
    drawdown = s / peak - 1
    max_drawdown = drawdown.min()
    under = (drawdown < 0).to_numpy()
    starts = np.flatnonzero(under & ~np.r_[False, under[:-1]])
    ends = np.flatnonzero(~under & np.r_[False, under[:-1]])
    end_times = np.r_[timestamps[ends], timestamps[-1]] if len(ends) < len(starts) else timestamps[ends]
    duration = (end_times[:len(starts)] - timestamps[starts]).max() / 86400 if len(starts) else 0.0
    below = drawdown[drawdown < 0] * 100
    ulcer = np.sqrt((below ** 2).mean()) if len(below) else 0.0
    var = r.quantile(0.05)
    cvar = r[r <= var].mean()
    months = s.resample("M").agg(["first", "last"])
    monthly = (months["last"] / months["first"] - 1) * 100
    return sharpe, sortino, max_drawdown, duration, ulcer, var, cvar, monthly


def main():
    data = walk(MAIN_BARS, 60, 11)
    period = MAIN_BARS // TRADES
    signals = np.where((np.arange(MAIN_BARS) // period) % 2 == 0, 1, -1).astype(np.int64)
    result = zentho.TradingEngine(commission=0.05, enable_dynamic_tp_sl=False).run_with_signals(
        data.assign(signal=signals))
    generator = zentho.DashboardGenerator(commission=0.05)
    generate, dashboard = best_of(5, lambda: generator.generate_dashboard(result, data))
    # The baseline starts from the curve as arrays, made outside its timing.
    curve = dashboard.equity_curve
    timestamps = np.fromiter((p.timestamp for p in curve), np.int64, len(curve))
    equity = np.fromiter((p.equity for p in curve), np.float64, len(curve))
    baseline, _ = best_of(5, lambda: pandas_metrics(timestamps, equity, 60))
    # What merely writing the result's curves costs: 72 bytes of fresh records per bar.
    floor, _ = best_of(5, lambda: np.ones(9 * MAIN_BARS))
    print(f"(a) generate_dashboard, {MAIN_BARS:,} bars and {result.total_trades:,} trades: {generate * 1e3:7.1f} ms "
          f"({generate / MAIN_BARS * 1e9:.0f} ns a bar); pandas/NumPy metrics on its curve: {baseline * 1e3:7.1f} ms; "
          f"generate_dashboard is {baseline / generate:.1f}x faster (target 10x)")
    print(f"    for scale: filling {9 * MAIN_BARS * 8 / 1e6:.0f} MB of fresh memory (the size of its two curves) "
          f"takes {floor * 1e3:.1f} ms here")

    intrabar = walk(MAIN_BARS * INTRABAR_PER_BAR, 60 // INTRABAR_PER_BAR, 12)
    with_paths = zentho.DashboardGenerator(use_intrabar_resolution=True)
    generate_intrabar, _ = best_of(3, lambda: with_paths.generate_dashboard(result, data, intrabar))
    print(f"(b) the same with {len(intrabar):,} intrabar bars (a path per trade): {generate_intrabar * 1e3:7.1f} ms; "
          f"{baseline / generate_intrabar:.1f}x the baseline's speed")
    del intrabar

    big = walk(METRIC_POINTS, 60, 13)
    big_equity = 1e5 * big["close"].to_numpy() / 100.0
    big_baseline, _ = best_of(3, lambda: pandas_metrics(big["timestamp"].to_numpy(), big_equity, 60))
    binary = os.path.join(os.environ.get("ZENTHO_BENCH_DIR", "build-bench"), "dashboard_bench")
    if os.path.exists(binary):
        with tempfile.TemporaryDirectory() as folder:
            figures = os.path.join(folder, "figures.json")
            subprocess.run([binary, "--benchmark_filter=BM_Metrics", "--benchmark_repetitions=3",
                            f"--benchmark_out={figures}", "--benchmark_out_format=json"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(figures) as stream:
                runs = [b for b in json.load(stream)["benchmarks"] if b.get("run_type") == "iteration"]
        metrics = min(b["real_time"] for b in runs) / 1e3  # milliseconds to seconds
        print(f"(c) the 28 metrics alone, {METRIC_POINTS:,} points: {metrics * 1e3:7.1f} ms "
              f"({metrics / METRIC_POINTS * 1e9:.1f} ns a point, target 10); pandas/NumPy: "
              f"{big_baseline * 1e3:7.1f} ms ({big_baseline / metrics:.1f}x slower)")
    else:
        print(f"(c) skipped: {binary} not built (make bench builds it); pandas/NumPy on {METRIC_POINTS:,} points: "
              f"{big_baseline * 1e3:7.1f} ms")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
