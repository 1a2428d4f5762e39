"""Serves a 100,000-bar, 10,000-trade dashboard for bench/server_bench.sh: builds it, puts a 1 MB
static file into a front end under the given folder, and runs plot there on a free port."""
import os
import signal
import sys
import time

import numpy as np
import pandas as pd

import zentho

BARS = 100_000
TRADES = 10_000


def main(folder):
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a script's background job ignores it
    dist = os.path.join(folder, "zenthoviz", "dist")
    os.makedirs(dist, exist_ok=True)
    with open(os.path.join(dist, "index.html"), "w") as index:
        index.write("<!doctype html><title>bench</title>")
    with open(os.path.join(dist, "static_1mb.bin"), "wb") as blob:
        blob.write(np.random.default_rng(1).bytes(1 << 20))

    rng = np.random.default_rng(7)
    closes = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.002, BARS)))
    span = BARS // TRADES  # the signal flips every `span` bars: one closed trade per flip
    signals = np.where((np.arange(BARS) // span) % 2 == 0, 1, -1).astype(np.int64)
    data = pd.DataFrame({
        "timestamp": 1_600_000_000 + np.arange(BARS, dtype=np.int64) * 60,
        "open": closes, "high": closes * 1.001, "low": closes * 0.999, "close": closes,
        "volume": np.full(BARS, 1000.0), "signal": signals,
    })
    started = time.perf_counter()
    result = zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data, "signal")
    generator = zentho.DashboardGenerator()
    dashboard = generator.generate_dashboard(result, data)
    print(f"built {len(dashboard.extended_trades)} trades over {BARS} bars in "
          f"{time.perf_counter() - started:.2f} s", flush=True)
    os.chdir(folder)
    try:
        generator.plot(dashboard, port=0, auto_open=False)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1])
