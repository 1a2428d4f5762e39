"""Serves a synthetic dashboard through DashboardGenerator.plot, for work on the page and for its
browser tests (tests/python/test_frontend.py serves every kind below with this script).

    PYTHONPATH=build/python /usr/bin/python3 zenthoviz/dev/serve.py large --port 8000

then open the printed address, or run `npm run dev` in zenthoviz/ (it forwards /api to port 8000).
"""
import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd

import zentho

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import dashboard as example  # noqa: E402


def signal_dashboard(close, stamps, every, contract_size=1.0, spread=0.0):
    """A position that turns every `every` bars; high and low lie `spread` (a fraction) off the close."""
    data = pd.DataFrame({"timestamp": stamps, "open": close, "high": close * (1 + spread),
                         "low": close * (1 - spread), "close": close,
                         "signal": np.where((np.arange(close.size) // every) % 2 == 0, 1, -1).astype(np.int64)})
    engine = zentho.TradingEngine(contract_size=contract_size, enable_dynamic_tp_sl=False)
    generator = zentho.DashboardGenerator()
    return generator, generator.generate_dashboard(engine.run_with_signals(data, "signal"), data)


def build(kind):
    """(generator, dashboard) of one kind."""
    if kind == "example":
        # examples/dashboard.py on 8,000 hourly bars: trades with intrabar paths, stops and targets.
        return example.build(bars=8000)
    if kind == "awkward":
        # No trade, and bar timestamps that repeat once and step back once.
        stamps = 1_700_000_000 + 3600 * np.arange(300, dtype=np.int64)
        stamps[100], stamps[200] = stamps[99], stamps[150]
        close = np.linspace(100.0, 110.0, 300)
        data = pd.DataFrame({"timestamp": stamps, "open": close, "high": close + 1, "low": close - 1,
                             "close": close, "signal": np.zeros(300, dtype=np.int64)})
        generator = zentho.DashboardGenerator()
        return generator, generator.generate_dashboard(zentho.TradingEngine().run_with_signals(data, "signal"), data)
    if kind == "nan":
        # Hourly prices that turn NaN at bar 1,200 of 3,000: the equity is undefined from there on.
        close = 100.0 * np.exp(np.cumsum(np.random.default_rng(1).normal(0.0, 0.002, 3000)))
        close[1200:] = np.nan
        return signal_dashboard(close, 1_700_000_000 + 3600 * np.arange(3000, dtype=np.int64), 50)
    if kind == "large":
        # 1,000,000 one-minute bars and 10,000 trades.
        close = 100.0 * np.exp(np.cumsum(np.random.default_rng(5).normal(0.0, 0.0002, 1_000_000)))
        return signal_dashboard(close, 1_600_000_000 + 60 * np.arange(close.size, dtype=np.int64), 100, 100.0,
                                0.0003)
    raise ValueError(f"unknown kind {kind!r}")


def main():
    parser = argparse.ArgumentParser(description="Serves a synthetic dashboard with plot() until Ctrl+C.")
    parser.add_argument("kind", choices=("example", "awkward", "nan", "large"))
    parser.add_argument("--port", type=int, default=8000, help="0 takes a free port")
    args = parser.parse_args()
    generator, dashboard = build(args.kind)
    try:
        generator.plot(dashboard, port=args.port, auto_open=False)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
