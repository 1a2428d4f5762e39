"""plot's start on a large dashboard, for several builds side by side: the seconds from the call to
"Server is running..." and to the banner's endpoint list (printed once the result is stored), then
from a Ctrl+C sent at the endpoint list to plot's return. Each argument is a build's python folder
(its PYTHONPATH); the builds run alternately, and each figure is the best of the repetitions.

    /usr/bin/python3 bench/plot_start_bench.py build/python /path/to/other/build/python [--bars N]
"""
import argparse
import os
import signal
import subprocess
import sys
import time

CHILD = r"""
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, pandas as pd, zentho
bars = int(sys.argv[1])
price = 100.0 * np.exp(np.cumsum(np.random.default_rng(5).normal(0.0, 0.0005, bars)))
data = pd.DataFrame({"timestamp": 1_600_000_000 + 60 * np.arange(bars, dtype=np.int64), "open": price,
                     "high": price * 1.0003, "low": price * 0.9997, "close": price})
# A position that flips every few bars: about one trade per 2.75 bars.
signals = np.where((np.arange(bars) * 4 // 11) % 2 == 0, 1, -1).astype(np.int64)
result = zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data.assign(signal=signals))
generator = zentho.DashboardGenerator()
dashboard = generator.generate_dashboard(result, data)
print(f"trades {result.total_trades}", flush=True)
print(f"call {time.monotonic()}", flush=True)
try:
    generator.plot(dashboard, port=0, auto_open=False)
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic()}", flush=True)
"""

RUNNING = "🔄 Server is running..."
LAST_ENDPOINT = "   - GET /api/monthly-returns - Monthly returns"


def one_run(python_path, bars):
    """(seconds to "Server is running...", to the endpoint list, from the Ctrl+C to the return)."""
    env = dict(os.environ, PYTHONPATH=python_path)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(bars)], stdout=subprocess.PIPE, text=True,
                             env=env, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        called = running = banner = sent = None
        for line in child.stdout:
            now = time.monotonic()
            line = line.rstrip("\n")
            if line.startswith("call "):
                called = float(line.split()[1])
            elif line == RUNNING:
                running = now
            elif line == LAST_ENDPOINT:
                banner = now
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
            elif line.startswith("interrupted "):
                returned = float(line.split()[1])
                return running - called, banner - called, returned - sent
        raise RuntimeError(f"the child ended without its lines (status {child.wait()})")
    finally:
        child.kill()
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--bars", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    timings = {build: [] for build in args.builds}
    for _ in range(args.runs):
        for build in args.builds:
            timings[build].append(one_run(os.path.abspath(build), args.bars))
    first = min(t[1] for t in timings[args.builds[0]])
    print(f"plot on a dashboard of {args.bars:,} minute bars, best of {args.runs}:")
    for build, runs in timings.items():
        running, banner, stop = (min(column) for column in zip(*runs))
        print(f"  {build}: running {running:6.2f} s, endpoint list {banner:6.2f} s ({banner / first:.2f}x the first "
              f"build), Ctrl+C to return {stop:5.2f} s")


if __name__ == "__main__":
    main()
