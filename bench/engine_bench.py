"""The engine's main road against what an expert would write by hand, side by side in one run.

On the same seeded minute bars (signals changing every 10 to 30 bars among long, short and flat,
commission and slippage on, dynamic levels on and off), at 1M and 10M bars, in ns per bar, the
fastest of several runs:
- `TradingEngine(...).run_with_signals(data)` on a new engine per call (and on one engine kept);
- the same outputs from a numba loop (bench/_numba.py), on fresh and on reused arrays, checked to
  equal the engine's bit for bit;
- the fused C++ floor (engine_floor binary: fresh arrays from malloc, from new mappings on 4 KiB and
  on huge pages, and reused arrays), checked to make the engine's trades and final capital;
- the engine's C++ loop without Python (engine_bench binary, on its own data).
Then: a pure Python loop, execute_backtest with a trivial strategy, a 100-bar run_with_signals
call, reading the result's lists, run_intrabar_backtest and run_multi_strategy; and the targets.
"""
import gc
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import zentho
import _numba

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.environ.get("ZENTHO_BENCH_DIR", os.path.join(ROOT, "build-bench"))

CAPITAL, COMMISSION, SLIPPAGE, CONTRACT_SIZE = 1_000_000.0, 0.05, 0.01, 1.0
SIZES = (1_000_000, 10_000_000)
ROUNDS = {1_000_000: 15, 10_000_000: 5}  # runs per contender; the fastest counts

# (what, limit): the ratio or time that meets the target is at most the limit.
TARGETS = {
    "main_road": ("run_with_signals / numba loop on fresh arrays, worst of the four columns", 1.0),
    "execute_backtest": ("execute_backtest (trivial strategy) / run_with_signals, 1M bars", 3.0),
    "small_call": ("run_with_signals of 100 bars, new engine, minimal data object (us)", 5.0),
}

# ---------------------------------------------------------------------------------------------
# Seeded data: splitmix64 streams and products taken in order, so that engine_floor.cpp builds the
# very same bars.

GOLDEN = 0x9E3779B97F4A7C15
STEP_STREAM, HIGH_STREAM, LOW_STREAM, LENGTH_STREAM, TURN_STREAM = (0x5EED0001, 0x5EED0002, 0x5EED0003, 0x5EED0004,
                                                                    0x5EED0005)


def splitmix64(seed, count):
    z = np.uint64(seed) + np.arange(1, count + 1, dtype=np.uint64) * np.uint64(GOLDEN)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def uniform(seed, count):
    return (splitmix64(seed, count) >> np.uint64(11)).astype(np.float64) * 2.0 ** -53


def seeded_bars(count):
    """Minute bars of a multiplicative random walk (timestamps in seconds) with a "signal" column."""
    step = (uniform(STEP_STREAM, count) - 0.5) * 0.002
    close = 100.0 * np.cumprod(1.0 + step)
    open_ = np.concatenate(([100.0], close[:-1]))
    high = np.maximum(open_, close) + close * 0.0005 * uniform(HIGH_STREAM, count)
    low = np.minimum(open_, close) - close * 0.0005 * uniform(LOW_STREAM, count)
    runs = count // 10 + 1
    lengths = 10 + (splitmix64(LENGTH_STREAM, runs) % np.uint64(21)).astype(np.int64)
    turns = 1 + (splitmix64(TURN_STREAM, runs) % np.uint64(2)).astype(np.int64)
    values = (2 + np.cumsum(turns)) % 3 - 1  # never the same twice in a row
    return pd.DataFrame({
        "timestamp": 1_600_000_000 + 60 * np.arange(count, dtype=np.int64),
        "open": open_, "high": high, "low": low, "close": close,
        "signal": np.repeat(values, lengths)[:count],
    })


def columns(data):
    return tuple(data[name].to_numpy() for name in ("timestamp", "high", "low", "close", "signal"))


class Column:
    __slots__ = ("array",)

    def __init__(self, array):
        self.array = array

    def to_numpy(self):
        return self.array


class MinimalFrame:
    """The least the data intake asks of a DataFrame: its length, and columns with to_numpy."""

    def __init__(self, frame):
        self.rows = len(frame)
        self.columns = {name: Column(frame[name].to_numpy()) for name in frame.columns}

    def __len__(self):
        return self.rows

    def __getitem__(self, name):
        return self.columns[name]


def new_engine(dynamic):
    return zentho.TradingEngine(initial_capital=CAPITAL, commission=COMMISSION, slippage=SLIPPAGE,
                                contract_size=CONTRACT_SIZE, enable_dynamic_tp_sl=dynamic)


# ---------------------------------------------------------------------------------------------
# Timing

def fastest(rounds, contenders):
    """{name: shortest seconds} of `rounds` calls of each body, taken in turn round by round so that
    a slow spell of the machine hits them all; the collector is off while timing."""
    best = {name: math.inf for name in contenders}
    enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for name, body in contenders.items():
                start = time.perf_counter()
                body()
                best[name] = min(best[name], time.perf_counter() - start)
    finally:
        if enabled:
            gc.enable()
    return best


def per_call(body, calls, rounds=7):
    """Shortest seconds per call of `body`, over `rounds` batches of `calls` calls."""
    def batch():
        for _ in range(calls):
            body()
    return fastest(rounds, {"batch": batch})["batch"] / calls


def progress(text):
    print(f"  ... {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Checks: the hand-written loops must produce what the engine produces.

def bits(values, dtype=np.float64):
    return np.asarray(values, dtype=dtype).view(np.uint64 if dtype == np.float64 else np.int64)


def same_float(a, b):
    return float(a).hex() == float(b).hex()


def check_numba(result, fresh, label, full):
    """Equal bit for bit: the loop computes every value in the engine's order of operations."""
    equity, equity_ts, drawdown, days, day_returns, trades, stats = fresh
    k, day_count, final_capital, max_dd, sharpe, avg_win, avg_loss, total_commission, winning, losing = stats
    assert result.total_trades == k, (label, "trade count", result.total_trades, k)
    assert same_float(result.final_capital, final_capital), (label, "final capital", result.final_capital,
                                                             final_capital)
    assert np.array_equal(bits(result.equity_curve), bits(equity)), (label, "equity curve")
    assert np.array_equal(np.asarray(result.equity_curve_timestamps, np.int64), equity_ts), (label, "timestamps")
    assert same_float(result.metrics["max_drawdown"], max_dd), (label, "max drawdown")
    assert same_float(result.metrics["sharpe_ratio"], sharpe), (label, "sharpe ratio")
    assert same_float(result.total_commission, total_commission), (label, "total commission")
    assert (result.winning_trades, result.losing_trades) == (winning, losing), (label, "winners and losers")
    if k:
        assert same_float(result.trade_analysis["avg_win"], avg_win), (label, "avg_win")
        assert same_float(result.trade_analysis["avg_loss"], avg_loss), (label, "avg_loss")
    if not full:
        return
    series = result.drawdown_series
    assert np.array_equal(bits([p.drawdown for p in series]), bits(drawdown)), (label, "drawdown series")
    assert np.array_equal(np.array([p.timestamp for p in series], np.int64), equity_ts), (label, "drawdown times")
    daily = result.daily_returns
    dates = np.datetime_as_string(days.astype("datetime64[D]")).tolist()
    assert [d.date for d in daily] == dates, (label, "daily return dates")
    assert np.array_equal(bits([d.return_pct for d in daily]), bits(day_returns)), (label, "daily returns")
    sides = {"long": 1, "short": -1}
    for n, (mine, theirs) in enumerate(zip(trades, result.trades)):
        for field in ("entry_time", "exit_time"):
            assert int(mine[field]) == getattr(theirs, field), (label, "trade", n, field)
        for field in ("entry_price", "exit_price", "pnl", "returns", "contract_size", "quantity", "commission_amount"):
            assert same_float(mine[field], getattr(theirs, field)), (label, "trade", n, field)
        for field in ("take_profit", "stop_loss"):
            level = getattr(theirs, field)
            assert (math.isnan(mine[field]) and level is None) or same_float(mine[field], level), (label, "trade", n,
                                                                                                    field)
        assert sides[theirs.side] == mine["side"], (label, "trade", n, "side")
        assert int(theirs.exit_reason) == mine["exit_reason"], (label, "trade", n, "exit_reason")


# ---------------------------------------------------------------------------------------------
# The C++ binaries

def run_binary(name, repetitions, extra=()):
    """{(benchmark name, args...): (fastest real ns, counters)} from a Google Benchmark binary of the
    bench build, or None when it is not built."""
    binary = os.path.join(BENCH_DIR, name)
    if not os.path.exists(binary):
        return None
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "figures.json")
        ran = subprocess.run([binary, f"--benchmark_out={out}", "--benchmark_out_format=json",
                              f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.05", *extra],
                             capture_output=True, text=True)
        if ran.returncode != 0:
            sys.exit(f"{binary} failed ({ran.returncode}):\n{ran.stdout[-2000:]}{ran.stderr[-2000:]}")
        with open(out) as stream:
            runs = json.load(stream)["benchmarks"]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    figures = {}
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        parts = run["run_name"].split("/")
        key = (parts[0], *(int(p.split(":")[-1]) for p in parts[1:] if p != "real_time"))
        ns = run["real_time"] * scale[run["time_unit"]]
        if key not in figures or ns < figures[key][0]:
            figures[key] = (ns, run)
    return figures


# ---------------------------------------------------------------------------------------------
# Figures

class Table:
    def __init__(self):
        self.rows = []  # (label, {column: ns per bar})
        self.ratios = []  # (label, {column: ratio})
        self.lines = []
        self.targets = []

    def row(self, label, cells):
        self.rows.append((label, cells))
        return cells

    def ratio(self, label, cells):
        self.ratios.append((label, cells))

    def line(self, text):
        self.lines.append(text)

    def target(self, key, value, unit=""):
        what, limit = TARGETS[key]
        verdict = "n/a" if value is None else ("met" if value <= limit else "NOT met")
        shown = "not measured" if value is None else f"{value:.2f}{unit}"
        self.targets.append(f"  {what}: {shown} (target <= {limit:g}{unit}): {verdict}")

    def print(self, title):
        keys = [(count, dynamic) for count in SIZES for dynamic in (True, False)]
        head = "".join(f"{f'{count // 1_000_000}M ' + ('dyn on' if dynamic else 'dyn off'):>13}"
                       for count, dynamic in keys)
        width = max(len(label) for label, _ in self.rows + self.ratios)
        print(title)
        print(f"{'ns per bar':<{width}}{head}")
        for label, cells in self.rows:
            texts = "".join(f"{cells[k]:13.1f}" if k in cells else f"{'-':>13}" for k in keys)
            print(f"{label:<{width}}{texts}")
        if self.ratios:
            print("run_with_signals (new engine per call) / ...")
        for label, cells in self.ratios:
            texts = "".join(f"{cells[k]:12.2f}x" if k in cells else f"{'-':>13}" for k in keys)
            print(f"{label:<{width}}{texts}")
        for text in self.lines:
            print(text)
        print("targets:")
        for text in self.targets:
            print(text)


def main_road(table):
    numba, why_not = _numba.load_numba(BENCH_DIR)
    if numba is None:
        print(f"numba rows skipped: {why_not}")
        fill = run_fresh = None
    else:
        progress("compiling the numba loop")
        fill, run_fresh = _numba.kernels(numba)

    engine_ns, kept_ns, fresh_ns, reused_ns = {}, {}, {}, {}
    outcomes = {}
    for count in SIZES:
        data = seeded_bars(count)
        arrays = columns(data)
        buffers = _numba.output_arrays(count) if fill else None
        for dynamic in (True, False):
            key = (count, dynamic)
            label = f"{count:,} bars, dynamic levels {'on' if dynamic else 'off'}"
            progress(label)
            settings = (CAPITAL, COMMISSION, SLIPPAGE, CONTRACT_SIZE, dynamic)
            result = new_engine(dynamic).run_with_signals(data)
            outcomes[key] = (result.total_trades, result.final_capital)
            kept = new_engine(dynamic)
            contenders = {"engine": lambda: new_engine(dynamic).run_with_signals(data),
                          "kept": lambda: kept.run_with_signals(data)}
            if fill:
                check_numba(result, run_fresh(*arrays, *settings), label, full=count == SIZES[0])
                fill(*arrays, *settings, *buffers)
                contenders["fresh"] = lambda: run_fresh(*arrays, *settings)
                contenders["reused"] = lambda: fill(*arrays, *settings, *buffers)
            del result
            best = fastest(ROUNDS[count], contenders)
            engine_ns[key] = best["engine"] * 1e9 / count
            kept_ns[key] = best["kept"] * 1e9 / count
            del kept
            if fill:
                fresh_ns[key] = best["fresh"] * 1e9 / count
                reused_ns[key] = best["reused"] * 1e9 / count
        del data, arrays, buffers

    table.row("run_with_signals, new engine per call", engine_ns)
    table.row("run_with_signals, one engine for all calls", kept_ns)
    hand_written = []  # (ns per bar, label) to set the engine against
    if fill:
        hand_written.append((table.row("numba loop, fresh arrays", fresh_ns), "  numba loop, fresh arrays"))
        hand_written.append((table.row("numba loop, reused arrays", reused_ns), "  numba loop, reused arrays"))
    else:
        table.line("numba loop: skipped (see above)")

    progress("engine_floor binary")
    floor = run_binary("engine_floor", repetitions=7)
    if floor is None:
        table.line(f"C++ floor: skipped, {os.path.join(BENCH_DIR, 'engine_floor')} not built (make bench builds it)")
    else:
        names = (("BM_FloorFreshMalloc", "C++ floor, fresh arrays from malloc"),
                 ("BM_FloorFresh4KiB", "C++ floor, fresh arrays, new 4 KiB pages"),
                 ("BM_FloorFreshHuge", "C++ floor, fresh arrays, new huge pages"),
                 ("BM_FloorReused", "C++ floor, reused arrays"))
        for name, label in names:
            cells = {}
            for (count, dynamic), (trades, final_capital) in outcomes.items():
                ns, run = floor[(name, count, int(dynamic))]
                assert (int(run["trades"]), run["final_capital"]) == (trades, final_capital), (
                    name, count, dynamic, "floor and engine differ", run["trades"], run["final_capital"], trades,
                    final_capital)
                cells[(count, dynamic)] = ns / count
            hand_written.append((table.row(label, cells), "  " + label))

    progress("engine_bench binary")
    loop = run_binary("engine_bench", repetitions=3)
    if loop is None:
        table.line(f"C++ engine loop: skipped, {os.path.join(BENCH_DIR, 'engine_bench')} not built")
    else:
        for name, label in (("BM_RunWithSignals", "C++ engine run_with_signals, no Python*"),
                            ("BM_LoopAndStatistics", "C++ engine loop + statistics, no Python*")):
            table.row(label, {(count, True): loop[(name, count)][0] / count for count in SIZES})
        table.line("* engine_bench binary on its own data (commission 0.1 %), dynamic levels on, result kept")

    for cells, label in hand_written:
        table.ratio(label, {key: engine_ns[key] / ns for key, ns in cells.items()})
    table.target("main_road", max(engine_ns[key] / fresh_ns[key] for key in fresh_ns) if fresh_ns else None, "x")
    return engine_ns


def python_loop(data):
    """What a user would otherwise write: one position, signal closes and opens, costs, equity per bar
    (no levels, as the engine with dynamic levels off)."""
    timestamps = data["timestamp"].tolist()
    closes = data["close"].tolist()
    signals = data["signal"].tolist()
    realized = 0.0
    side, entry, equity, trades = 0, 0.0, [CAPITAL], []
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
        equity.append(CAPITAL + realized + ((close - entry) * side if side else 0.0))
    if side != 0:
        close = closes[-1]
        exit_price = close - SLIPPAGE if side == 1 else close + SLIPPAGE
        realized += (exit_price - entry) * side - (entry + exit_price) * COMMISSION / 100.0
    return CAPITAL + realized, len(trades) + (1 if side else 0)


class Trivial:
    """Answers with signals it already holds; notes when it was asked."""

    def __init__(self, signal):
        self.signal = pd.Series(signal)
        self.called = None

    def generate_signals(self, frame):
        self.called = time.perf_counter()
        return self.signal


def other_figures(table, engine_ns):
    count = SIZES[0]
    data = seeded_bars(count)
    on, off = engine_ns[(count, True)], engine_ns[(count, False)]

    progress("pure Python loop")
    best = fastest(2, {"python": lambda: python_loop(data)})["python"]
    final_capital, trade_count = python_loop(data)
    reference = new_engine(False).run_with_signals(data)
    assert trade_count == reference.total_trades, (trade_count, reference.total_trades)
    # The loop adds the fees in another order than the engine, so only nearly equal.
    assert abs(final_capital - reference.final_capital) < 1e-9 * abs(final_capital), (final_capital,
                                                                                      reference.final_capital)
    table.line(f"pure Python loop, 1M bars, dyn off: {best * 1e9 / count:8.1f} ns/bar = "
               f"{best * 1e9 / count / off:.0f}x run_with_signals (same trades and final capital)")

    progress("execute_backtest")
    strategy = Trivial(data["signal"].to_numpy())
    reference = new_engine(True).run_with_signals(data)

    def execute():
        start = time.perf_counter()
        result = new_engine(True).execute_backtest(strategy, data)
        execute.share = (strategy.called - start) / (time.perf_counter() - start)
        return result
    assert same_float(execute().final_capital, reference.final_capital)
    best = fastest(3, {"execute": execute})["execute"]
    ratio = best * 1e9 / count / on
    table.line(f"execute_backtest, trivial strategy, 1M bars, dyn on: {best * 1e9 / count:8.1f} ns/bar = "
               f"{ratio:.1f}x run_with_signals; {execute.share:.0%} of it before the strategy is asked "
               f"(intake and the strategy's DataFrame)")
    table.target("execute_backtest", ratio, "x")

    progress("reading the result's lists")
    equity = np.asarray(reference.equity_curve)
    stamps = np.asarray(reference.equity_curve_timestamps)
    best = fastest(5, {"equity": lambda: reference.equity_curve, "tolist": equity.tolist,
                       "stamps": lambda: reference.equity_curve_timestamps, "stamps_tolist": stamps.tolist})
    best.update(fastest(3, {"drawdown": lambda: reference.drawdown_series}))
    points = len(equity)
    table.line(f"result.equity_curve: {best['equity'] * 1e9 / points:5.1f} ns/point vs ndarray.tolist() "
               f"{best['tolist'] * 1e9 / points:5.1f} ({best['equity'] / best['tolist']:.2f}x); "
               f"result.equity_curve_timestamps: {best['stamps'] * 1e9 / points:5.1f} vs "
               f"{best['stamps_tolist'] * 1e9 / points:5.1f} ({best['stamps'] / best['stamps_tolist']:.2f}x)")
    table.line(f"result.drawdown_series: {best['drawdown'] * 1e9 / len(stamps):5.1f} ns/point "
               f"({best['drawdown'] / best['stamps_tolist']:.1f}x ndarray.tolist() of the timestamps)")
    del reference, equity, stamps

    progress("100-bar calls")
    small = seeded_bars(100)
    minimal = MinimalFrame(small)
    frame_call = per_call(lambda: new_engine(True).run_with_signals(small), 2000)
    minimal_call = per_call(lambda: new_engine(True).run_with_signals(minimal), 2000)
    engine_alone = per_call(lambda: new_engine(True), 2000)
    table.line(f"run_with_signals, 100 bars, new engine per call: {frame_call * 1e6:6.2f} us with a pandas "
               f"DataFrame, {minimal_call * 1e6:6.2f} us with a minimal data object "
               f"(constructor alone {engine_alone * 1e6:.2f} us)")
    table.target("small_call", minimal_call * 1e6, " us")

    intrabar_and_portfolio(table)


def intrabar_and_portfolio(table):
    import intrabar_bench  # its data and strategy; its own script gives the long figures

    progress("run_intrabar_backtest")
    main_bars, intrabar = intrabar_bench.seeded_data(20_000, 60)
    signals = np.where((np.arange(len(intrabar)) // 20) % 2 == 0, 1, -1).astype(np.int64)
    minute_road = intrabar.assign(signal=signals)
    engine = zentho.TradingEngine(initial_capital=CAPITAL, commission=COMMISSION, slippage=SLIPPAGE)
    best = fastest(3, {"intrabar": lambda: engine.run_intrabar_backtest(intrabar_bench.Timed(), main_bars, intrabar),
                       "main only": lambda: engine.run_intrabar_backtest(intrabar_bench.Timed(), main_bars),
                       "road": lambda: engine.run_with_signals(minute_road)})
    minutes = len(intrabar)
    table.line(f"run_intrabar_backtest, {len(main_bars):,} main x 60 intrabar bars: {best['intrabar'] * 1e3:6.1f} ms "
               f"= {best['intrabar'] * 1e9 / minutes:5.1f} ns per intrabar bar "
               f"({best['intrabar'] / best['road']:.1f}x run_with_signals over the {minutes:,} minute bars; "
               f"without intrabar data {best['main only'] * 1e3:.1f} ms)")

    progress("run_multi_strategy")
    data = seeded_bars(100_000)
    strategies = 5
    best = fastest(2, {
        "multi": lambda: engine.run_multi_strategy([intrabar_bench.Timed(10 + k) for k in range(strategies)], data),
        "single": lambda: engine.execute_backtest(intrabar_bench.Timed(10), data),
        "road": lambda: engine.run_with_signals(data),
    })
    per_strategy_bar = best["multi"] / strategies / len(data)
    table.line(f"run_multi_strategy, {strategies} strategies x {len(data):,} bars: {best['multi'] * 1e3:6.1f} ms = "
               f"{per_strategy_bar * 1e9:6.1f} ns per strategy-bar ({best['multi'] / strategies / best['single']:.2f}x "
               f"execute_backtest of one such strategy, "
               f"{per_strategy_bar * len(data) / best['road']:.0f}x run_with_signals)")


def main():
    started = time.perf_counter()
    table = Table()
    engine_ns = main_road(table)
    other_figures(table, engine_ns)
    print()
    table.print(f"engine_bench: fastest of {ROUNDS[SIZES[0]]} (1M) and {ROUNDS[SIZES[1]]} (10M) runs; seeded minute "
                f"bars, signals changing every 10-30 bars, commission {COMMISSION} %, slippage {SLIPPAGE}")
    print(f"({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
