"""Strategy-graph run end to end, in one run: a 1,000,000-bar price file with five feature columns,
two entry and two exit rules (a trade opens on about 5 % of bars); bars per second of the run,
the trace's JSON export and import in MB/s, the trade and metric reads in ms, and peak memory."""
import json
import os
import resource
import tempfile
import time

import numpy as np

from zentho import graph_backtester as gb

BARS = 1_000_000


def write_prices(path, bars, seed=11):
    random = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(random.normal(0.0, 0.2, bars))
    open_ = close + random.normal(0.0, 0.05, bars)
    high = np.maximum(open_, close) + random.uniform(0.0, 0.2, bars)
    low = np.minimum(open_, close) - random.uniform(0.0, 0.2, bars)
    volume = random.integers(100, 10_000, bars).astype(float)
    rsi = random.uniform(0.0, 100.0, bars)
    momentum = random.normal(0.0, 1.0, bars)
    spread = random.uniform(0.0, 0.5, bars)
    trend = np.convolve(close, np.ones(20) / 20, mode="same")
    volatility = random.uniform(0.1, 2.0, bars)
    columns = np.column_stack([np.arange(1_700_000_000, 1_700_000_000 + 60 * bars, 60), open_, high, low, close,
                               volume, rsi, momentum, spread, trend, volatility])
    header = "timestamp,open,high,low,close,volume,rsi,momentum,spread,trend,volatility"
    np.savetxt(path, columns, delimiter=",", header=header, comments="",
               fmt=["%d"] + ["%.4f"] * 10)


STRATEGY = json.dumps({
    "entry_rules": [
        {"condition": "rsi < 6 && momentum > -1.5", "signal": "buy_dip"},
        {"condition": "rsi > 97 && close < trend", "signal": "go_short"},
    ],
    "exit_rules": [
        {"condition": "rsi > 90 && bars_held >= 2", "reason": "overbought"},
        {"condition": "unrealized_pnl < -1.5 || volatility > 1.95", "reason": "risk"},
    ],
    "stop_loss_pct": 0.02,
    "take_profit_pct": 0.03,
    "max_hold_bars": 12,
})


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "prices.csv")
        write_prices(path, BARS)
        size_mb = os.path.getsize(path) / 1e6

        trace, run_seconds = timed(lambda: gb.run_graph_backtest_py(path, STRATEGY, 100_000.0, 1.0, 0.01))
    trades, trades_seconds = timed(trace.get_trades)
    _, metrics_seconds = timed(trace.get_metrics)
    counts = trace.get_node_counts()
    text, write_seconds = timed(trace.to_json)
    text_mb = len(text) / 1e6
    again, read_seconds = timed(lambda: gb.PyGraphExecutionTrace.from_json(text))
    assert again.get_node_counts() == counts

    nodes = sum(counts.values())
    print(f"price file: {BARS:,} bars, 5 features, {size_mb:.0f} MB")
    print(f"trades: {len(trades):,} ({len(trades) / BARS:.1%} of bars open one); nodes: {nodes:,}")
    print(f"run_graph_backtest_py: {run_seconds:.2f} s, {BARS / run_seconds / 1e6:.2f} M bars/s (CSV load included)")
    print(f"to_json:   {text_mb:,.0f} MB in {write_seconds:.2f} s, {text_mb / write_seconds:,.0f} MB/s")
    print(f"from_json: {text_mb:,.0f} MB in {read_seconds:.2f} s, {text_mb / read_seconds:,.0f} MB/s")
    print(f"get_trades: {trades_seconds * 1e3:.1f} ms; get_metrics: {metrics_seconds * 1e3:.1f} ms")
    print(f"peak memory (ru_maxrss): {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:,.0f} MB")


if __name__ == "__main__":
    main()
