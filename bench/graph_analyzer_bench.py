"""Trade graph, in one run: GraphAnalyzer construction time and peak memory for 1,000, 10,000 and
50,000 trades closed for one and for four exit reasons, side by side with the targets (50,000 trades,
one reason: under 1 s and 200 MB) and with the memory the pair edges would take stored one by one;
then find_patterns, find_hedge_fund_patterns and export_graph at 10,000 trades (four reasons).

Each construction runs in a fresh interpreter, so the peak is that of the construction alone (the
resident peak is reset right before it where the kernel allows, else counted from the start)."""
import json
import os
import random
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_of  # noqa: E402

import zentho  # noqa: E402

SIZES = (1_000, 10_000, 50_000)
REASONS = {"one": ["Signal"], "four": ["TakeProfit", "StopLoss", "Signal", "MaxBarsReached"]}
TARGET_SECONDS = 1.0
TARGET_MB = 200.0
# A stored edge record: two id texts, the kind with its pattern-type text, weight and an empty map.
STORED_EDGE_BYTES = 170


def result_text(trades, reasons, seed=3):
    """A BacktestResult text: a price walking 1 % per trade, normal P&L, one trade a minute."""
    rng = random.Random(seed)
    price = 100.0
    parts = []
    for i in range(trades):
        price *= 1.0 + rng.gauss(0.0, 0.01)
        pnl = rng.gauss(0.0, 1.0)
        parts.append(json.dumps({
            "entry_time": 1_700_000_000_000 + 60_000 * i, "exit_time": 1_700_000_000_000 + 60_000 * i + 45_000,
            "entry_price": price, "exit_price": price + pnl, "side": "long", "pnl": pnl, "returns": pnl / price,
            "exit_reason": reasons[i % len(reasons)], "contract_size": 1.0, "quantity": 1.0,
            "commission_amount": 0.0, "take_profit": None, "stop_loss": None}))
    return ('{"initial_capital": 100000.0, "final_capital": 100000.0, "total_return": 0.0, "total_trades": %d, '
            '"winning_trades": 0, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [], '
            '"trades": [%s], "metrics": {}, "trade_analysis": {}, "total_commission": 0.0, '
            '"drawdown_series": [], "daily_returns": []}' % (trades, ", ".join(parts)))


CHILD = textwrap.dedent("""
    import json, sys, time
    sys.path[:0] = [{bench!r}]
    from graph_analyzer_bench import result_text, REASONS
    from _timing import best_of, status_mb as status
    import zentho

    text = result_text({trades}, REASONS[{reasons!r}])
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the resident peak to the current size
        reset = True
    except OSError:
        reset = False
    before = status("VmRSS") if reset else 0.0
    start = time.perf_counter()
    graph = zentho.GraphAnalyzer(text)
    first = time.perf_counter() - start
    peak = status("VmHWM") - before
    del graph
    seconds, _ = best_of(3, lambda: zentho.GraphAnalyzer(text))
    print(json.dumps({{"seconds": min(first, seconds), "peak_mb": peak, "reset": reset, "text_mb": len(text) / 1e6}}))
""")


def construction(trades, reasons):
    script = CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), trades=trades, reasons=reasons)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    return json.loads(out.stdout)


def pair_edges(trades, reasons):
    """Same-reason pairs of the data (the price-group pairs come on top)."""
    groups = [trades // reasons + (1 if r < trades % reasons else 0) for r in range(reasons)]
    return sum(k * (k - 1) // 2 for k in groups)


def quiet(call):
    """Runs `call` with file descriptor 1 sent to /dev/null (find_hedge_fund_patterns prints a line)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        return call()
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def main():
    print(f"construction (best of 4; peak = resident growth during the first): target {TARGET_SECONDS:.0f} s, "
          f"{TARGET_MB:.0f} MB at 50,000 trades, one reason")
    for reasons in ("one", "four"):
        for trades in SIZES:
            m = construction(trades, reasons)
            pairs = pair_edges(trades, len(REASONS[reasons]))
            stored_gb = pairs * STORED_EDGE_BYTES / 1e9
            print(f"  {trades:>6,} trades, {reasons:>4} reason(s): {m['seconds'] * 1e3:8.1f} ms "
                  f"({m['seconds'] / TARGET_SECONDS:.3f} of target), peak {m['peak_mb']:6.1f} MB "
                  f"({m['peak_mb'] / TARGET_MB:.3f} of target){'' if m['reset'] else ' [peak of the process]'}; "
                  f"text {m['text_mb']:.1f} MB; {pairs:,} same-reason edges, stored one by one "
                  f"≥ {stored_gb:,.2f} GB")

    text = result_text(10_000, REASONS["four"])
    graph = zentho.GraphAnalyzer(text)
    print("at 10,000 trades, four reasons:")
    seconds, matches = best_of(3, lambda: graph.find_patterns("High_Confidence_Long → TP Hit"))
    nodes = sum(len(m.nodes) for m in matches)
    print(f"  find_patterns('High_Confidence_Long → TP Hit'): {seconds * 1e3:.1f} ms, "
          f"{len(matches):,} matches holding {nodes:,} node ids")
    seconds, matches = best_of(3, lambda: quiet(graph.find_hedge_fund_patterns))
    print(f"  find_hedge_fund_patterns(): {seconds * 1e3:.1f} ms, {len(matches):,} matches")
    start = time.perf_counter()
    exported = graph.export_graph()
    seconds = time.perf_counter() - start
    size_mb = len(exported) / 1e6
    start = exported.index('\n  "metadata": {') + len('\n  "metadata": ')
    metadata = json.loads(exported[start:exported.index("}", start) + 1])
    del exported
    print(f"  export_graph() (one run): {seconds:.2f} s, {size_mb:,.0f} MB of text, "
          f"{metadata['edge_count']:,} edges, {size_mb / seconds:,.0f} MB/s")


if __name__ == "__main__":
    main()
