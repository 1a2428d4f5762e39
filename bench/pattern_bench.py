"""Pattern results on one price band: n trades at one entry price (one 5 % group), all winning take-profits,
so every fixed query matches every trade and each match's nodes stand for the rest of the band. Each call
runs in a fresh interpreter under a 4 GB address-space cap: the growth of the resident peak during its first
run and its best time of three, against the target (50,000 trades: under 200 MB and 2 s per call).

With ZENTHO_BASELINE set to another build's python folder (an older commit, say), the same measurement of
that build runs beside this one at the sizes it can hold, and the ratios are printed."""
import json
import os
import subprocess
import sys
import textwrap

SIZES = (1_000, 2_000, 4_000, 50_000)
BASELINE_SIZES = (1_000, 2_000, 4_000)
CALLS = {
    "generate_pattern_report()": "graph.generate_pattern_report",
    "find_patterns('Long')": "lambda: graph.find_patterns('Long')",
    "find_hedge_fund_patterns()": "graph.find_hedge_fund_patterns",
}
TARGET_SECONDS = 2.0
TARGET_MB = 200.0
CAP_BYTES = 4_000_000_000

CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
    sys.path[:0] = [{bench!r}]
    from _timing import best_of, status_mb as status
    import zentho

    trade = {{"entry_time": 0, "exit_time": 60000, "entry_price": 100.0, "exit_price": 101.0, "side": "long",
             "pnl": 1.0, "returns": 0.01, "exit_reason": "TakeProfit", "contract_size": 1.0, "quantity": 1.0,
             "commission_amount": 0.0}}
    text = json.dumps({{"initial_capital": 1e5, "final_capital": 1e5, "total_return": 0.0, "total_trades": {trades},
        "winning_trades": 0, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [],
        "trades": [trade] * {trades}, "metrics": {{}}, "trade_analysis": {{}}, "total_commission": 0.0,
        "drawdown_series": [], "daily_returns": []}})
    graph = zentho.GraphAnalyzer(text)
    call = {call}
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the fixed patterns print their count line
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the resident peak to the current size
        before = status("VmRSS")
        start = time.perf_counter()
        result = call()
        first = time.perf_counter() - start
        peak = status("VmHWM") - before
        size = len(result)
        del result
        seconds, _ = best_of(3, call)
        print(json.dumps({{"seconds": min(first, seconds), "peak_mb": peak, "size": size}}), file=sys.stderr)
    except MemoryError as error:
        print(json.dumps({{"error": "MemoryError: " + str(error)}}), file=sys.stderr)
""")


def measure(python_dir, trades, call):
    script = CHILD.format(cap=CAP_BYTES, bench=os.path.dirname(os.path.abspath(__file__)), trades=trades,
                          call=CALLS[call])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=python_dir), timeout=600)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"}
    return json.loads(out.stderr.strip().splitlines()[-1])


def describe(m):
    if "error" in m:
        return m["error"]
    return f"{m['seconds'] * 1e3:9.1f} ms, peak +{m['peak_mb']:7.1f} MB"


def main():
    import zentho

    here = os.path.dirname(zentho.__file__)
    baseline = os.environ.get("ZENTHO_BASELINE")
    print(f"one price band, all trades winning take-profits (best of 4; peak = resident growth in the first run; "
          f"target at 50,000 trades: {TARGET_SECONDS:.0f} s, {TARGET_MB:.0f} MB)")
    for call in CALLS:
        print(f"  {call}")
        for trades in SIZES:
            m = measure(here, trades, call)
            line = f"    {trades:>6,} trades: {describe(m)}"
            if "error" not in m and trades == SIZES[-1]:
                line += (f" ({m['seconds'] / TARGET_SECONDS:.3f} of the time target, "
                         f"{m['peak_mb'] / TARGET_MB:.3f} of the memory target)")
            if baseline and trades in BASELINE_SIZES:
                old = measure(baseline, trades, call)
                line += f"; baseline {describe(old)}"
                if "error" not in m and "error" not in old:
                    line += (f"; baseline / this: time {old['seconds'] / m['seconds']:,.1f}x, "
                             f"peak {old['peak_mb'] / max(m['peak_mb'], 0.1):,.1f}x")
            print(line, flush=True)


if __name__ == "__main__":
    main()
