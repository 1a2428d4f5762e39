"""Every fill lies inside the range its bar traded: a level the bar opened beyond fills at the open, in
the bar-by-bar engine, the intrabar run and the rule-strategy run alike."""
import json

import numpy as np
import pandas as pd
import pytest

import zentho
from zentho import graph_backtester as gb

R = zentho.ExitReason


def gapped_bars(rng, count, start=0, step=60):
    """Consistent bars (low <= open, close <= high) whose opens jump away from the previous close."""
    close = 100.0
    rows = []
    for i in range(count):
        gap = rng.choice([0.0, rng.normal(0.0, 6.0)])
        open_ = max(1.0, close + gap)
        close = max(1.0, open_ + rng.normal(0.0, 2.0))
        high = max(open_, close) + abs(rng.normal(0.0, 1.5))
        low = max(0.5, min(open_, close) - abs(rng.normal(0.0, 1.5)))
        rows.append((start + i * step, open_, high, low, close))
    return rows


def to_frame(rows):
    array = np.array(rows, dtype=np.float64)
    return pd.DataFrame({"timestamp": array[:, 0].astype(np.int64), "open": array[:, 1], "high": array[:, 2],
                         "low": array[:, 3], "close": array[:, 4]})


def ranges_by_time(*row_lists):
    ranges = {}
    for rows in row_lists:
        for t, _, high, low, _ in rows:
            lo, hi = ranges.get(t, (np.inf, -np.inf))
            ranges[t] = (min(lo, low), max(hi, high))
    return ranges


def assert_inside(fills, ranges):
    assert fills, "the run made no trades"
    for time, price in fills:
        low, high = ranges[time]
        assert low <= price <= high, (time, price, low, high)


class RandomLevels:
    def __init__(self, rng, count):
        self.rng, self.count = rng, count

    def generate_enhanced_signals(self, data):
        close = data["close"].to_numpy()
        signal = self.rng.choice([-1, 0, 1], size=self.count).astype(np.int64)
        distance = self.rng.uniform(0.5, 8.0, size=(2, self.count))
        return pd.DataFrame({"signal": signal,
                             "take_profit": close + signal * distance[0],
                             "stop_loss": close - signal * distance[1]})


@pytest.mark.parametrize("seed", range(5))
def test_bar_by_bar_fills_stay_inside_their_bars(seed):
    rng = np.random.default_rng(seed)
    rows = gapped_bars(rng, 400)
    for dynamic in (True, False):
        result = zentho.TradingEngine(enable_dynamic_tp_sl=dynamic).execute_backtest(RandomLevels(rng, 400),
                                                                                     to_frame(rows))
        assert_inside([(t.exit_time, t.exit_price) for t in result.trades], ranges_by_time(rows))
        assert any(t.exit_reason in (R.StopLoss, R.TakeProfit) for t in result.trades)


@pytest.mark.parametrize("seed", range(5))
def test_intrabar_fills_stay_inside_their_bars(seed):
    rng = np.random.default_rng(seed)
    minutes = gapped_bars(rng, 60 * 40, step=60)
    hours = []
    for h in range(40):
        chunk = minutes[h * 60:(h + 1) * 60]
        hours.append((chunk[0][0], chunk[0][1], max(r[2] for r in chunk), min(r[3] for r in chunk), chunk[-1][4]))
    result = zentho.TradingEngine().run_intrabar_backtest(RandomLevels(rng, 40), to_frame(hours), to_frame(minutes))
    assert_inside([(t.exit_time, t.exit_price) for t in result.trades], ranges_by_time(minutes, hours))
    assert any(t.exit_reason in (R.StopLoss, R.TakeProfit) for t in result.trades)


@pytest.mark.parametrize("stop, target", [(0.02, 0.03), (-0.5, 0.04), (0.03, -0.5), (-0.2, -0.2)])
def test_rule_strategy_fills_stay_inside_their_bars(tmp_path, stop, target):
    rng = np.random.default_rng(7)
    rows = gapped_bars(rng, 300)
    path = tmp_path / "prices.csv"
    path.write_text("timestamp,open,high,low,close,volume\n" +
                    "".join(f"{t},{o!r},{h!r},{lo!r},{c!r},1\n" for t, o, h, lo, c in rows))
    rules = json.dumps({"entry_rules": [{"condition": "close > 0", "signal": "long"}], "exit_rules": [],
                        "stop_loss_pct": stop, "take_profit_pct": target})
    trades = gb.run_graph_backtest_py(str(path), rules, 10_000.0, 0.0, 0.0).get_trades()
    assert_inside([(t["exit_time"], t["exit_price"]) for t in trades], ranges_by_time(rows))
