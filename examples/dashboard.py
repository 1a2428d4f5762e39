"""A backtest in the browser: run a strategy, build its dashboard, export it, then serve it with plot().

    make dashboard                       # or: PYTHONPATH=build/python /usr/bin/python3 examples/dashboard.py
    ... --port 8050 --no-browser         # serve on another port without opening a browser

plot() serves the web front end (zenthoviz/dist, built by `make build`) and the JSON API until Ctrl+C.
"""
import argparse
from pathlib import Path

import numpy as np
import pandas as pd

import zentho


def synthetic_bars(count, step, seed, start=1_700_000_000):
    """Bars of a random walk with a slow drift, `step` seconds apart (timestamps in seconds)."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.00002, 0.0015, count)))
    open_ = np.concatenate(([close[0]], close[:-1]))
    spread = np.abs(rng.normal(0.0, 0.0008, count)) * close
    return pd.DataFrame({
        "timestamp": start + step * np.arange(count, dtype=np.int64),
        "open": open_,
        "high": np.maximum(open_, close) + spread,
        "low": np.minimum(open_, close) - spread,
        "close": close,
        "volume": rng.uniform(100.0, 1_000.0, count),
    })


def intrabar_bars(main, parts, seed):
    """`parts` finer bars inside each main bar, walking from its open to its close."""
    rng = np.random.default_rng(seed)
    step = int(main["timestamp"].iloc[1] - main["timestamp"].iloc[0]) // parts
    opens = main["open"].to_numpy()
    closes = main["close"].to_numpy()
    fractions = np.arange(1, parts + 1) / parts
    path = opens[:, None] + (closes - opens)[:, None] * fractions[None, :]
    path = path * (1.0 + rng.normal(0.0, 0.0004, path.shape))
    path[:, -1] = closes
    close = path.ravel()
    open_ = np.concatenate(([opens[0]], close[:-1]))
    wiggle = np.abs(rng.normal(0.0, 0.0003, close.size)) * close
    return pd.DataFrame({
        "timestamp": (main["timestamp"].to_numpy()[:, None] + step * np.arange(parts)[None, :]).ravel(),
        "open": open_,
        "high": np.maximum(open_, close) + wiggle,
        "low": np.minimum(open_, close) - wiggle,
        "close": close,
        "volume": np.full(close.size, 50.0),
    })


class Breakout:
    """Long from a close above the 96-bar high until one below the 96-bar low, then short; each entry
    carries a take-profit at three times and a stop-loss at once the band's width."""

    def __init__(self, window=96):
        self.window = window

    def generate_enhanced_signals(self, frame):
        high = frame["high"].rolling(self.window).max().shift(1)
        low = frame["low"].rolling(self.window).min().shift(1)
        close = frame["close"]
        breakout = pd.Series(np.where(close > high, 1.0, np.where(close < low, -1.0, np.nan)))
        signal = breakout.ffill().fillna(0.0).to_numpy()
        band = (high - low).fillna(0.0).to_numpy()
        take = np.where(signal > 0, close + 3 * band, close - 3 * band)
        stop = np.where(signal > 0, close - band, close + band)
        return pd.DataFrame({
            "signal": signal.astype(np.int64),
            "take_profit": np.where(signal != 0, take, np.nan),
            "stop_loss": np.where(signal != 0, stop, np.nan),
        })


def build(bars=20_000, step=3600, parts=4, seed=3):
    """The backtest and its dashboard: hourly bars, trades followed on 15-minute bars. Every position
    is 500 units (the engine's contract size), so the dashboard values open profit per unit."""
    data = synthetic_bars(bars, step, seed)
    engine = zentho.TradingEngine(initial_capital=100_000.0, commission=0.02, slippage=0.01,
                                  contract_size=500.0, enable_dynamic_tp_sl=True)
    result = engine.execute_backtest(Breakout(), data)
    generator = zentho.DashboardGenerator(initial_capital=100_000.0, commission=0.02, slippage=0.01,
                                          use_intrabar_resolution=True)
    dashboard = generator.generate_dashboard(result, data, intrabar_bars(data, parts, seed + 1))
    return generator, dashboard


def main():
    parser = argparse.ArgumentParser(description="Backtest, dashboard, exports, then the dashboard in the browser.")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--bars", type=int, default=20_000)
    parser.add_argument("--out", type=Path, default=Path("."), help="folder for dashboard.json and trades.csv")
    parser.add_argument("--no-browser", action="store_true", help="serve without opening a browser")
    args = parser.parse_args()

    generator, dashboard = build(bars=args.bars)
    metrics, stats = dashboard.performance_metrics, dashboard.trade_statistics
    print(f"trades {stats.total_trades} (win rate {stats.win_rate:.1f} %), total return "
          f"{metrics.total_return_percent:.2f} %, max drawdown {metrics.max_drawdown:.2f} %, "
          f"Sharpe {metrics.sharpe_ratio:.2f}")

    args.out.mkdir(parents=True, exist_ok=True)
    generator.export_to_json(dashboard, str(args.out / "dashboard.json"))
    generator.export_trades_to_csv(dashboard.extended_trades, str(args.out / "trades.csv"))

    try:
        generator.plot(dashboard, port=args.port, auto_open=not args.no_browser)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
