"""The expert user's signal backtest compiled with numba (a helper of engine_bench.py, not a benchmark).

Debian's numba package cannot be installed beside the project's Boost, so `load_numba` unpacks it
into the benchmark build folder (apt-get download + dpkg -x) on first use; it needs Debian's
python3-llvmlite installed (scripts/install-deps installs it). `kernels()` compiles the loop once.

The loop computes what the engine's `run_with_signals` returns, in the engine's arithmetic order so
that every value is bit for bit the same: the mark-to-market equity curve and its timestamps, the
drawdown series and its maximum, the daily returns (by day number; the days must not go backwards),
the trades with the fields of TradeResult, and the trade statistics.
"""
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

# One closed trade. Absent levels are NaN; side is 1 long, -1 short; exit_reason uses the numbers of
# ExitReason (1 TakeProfit, 2 StopLoss, 3 Signal, 4 EndOfData).
TRADE = np.dtype([
    ("entry_time", np.int64), ("exit_time", np.int64), ("entry_price", np.float64), ("exit_price", np.float64),
    ("pnl", np.float64), ("returns", np.float64), ("contract_size", np.float64), ("quantity", np.float64),
    ("commission_amount", np.float64), ("take_profit", np.float64), ("stop_loss", np.float64),
    ("side", np.int8), ("exit_reason", np.int8),
], align=True)

TAKE_PROFIT, STOP_LOSS, SIGNAL, END_OF_DATA = 1, 2, 3, 4


def load_numba(bench_dir):
    """(numba module, None), or (None, why not)."""
    try:
        import numba
        return numba, None
    except ImportError:
        pass
    try:
        import llvmlite  # noqa: F401  (numba's only compiled dependency, from Debian)
    except ImportError:
        return None, "python3-llvmlite is not installed (scripts/install-deps installs it)"

    folder = os.path.abspath(os.path.join(bench_dir, "numba-deb"))
    site = os.path.join(folder, "usr", "lib", "python3", "dist-packages")
    if not os.path.isdir(os.path.join(site, "numba")):
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory() as download:
            fetched = subprocess.run(["apt-get", "download", "python3-numba"], cwd=download,
                                     capture_output=True, text=True)
            packages = glob.glob(os.path.join(download, "python3-numba_*.deb"))
            if fetched.returncode != 0 or not packages:
                return None, f"apt-get download python3-numba failed: {fetched.stderr.strip()[-200:]}"
            unpacked = subprocess.run(["dpkg", "-x", packages[0], folder], capture_output=True, text=True)
            if unpacked.returncode != 0:
                return None, f"dpkg -x of {os.path.basename(packages[0])} failed: {unpacked.stderr.strip()[-200:]}"
    # Compiled loops are cached beside the unpacked package, not in the source tree.
    os.environ.setdefault("NUMBA_CACHE_DIR", os.path.join(folder, "cache"))
    sys.path.insert(0, site)
    try:
        import numba
    except Exception as error:  # an unpacked numba that does not match this numpy or llvmlite
        sys.path.remove(site)
        return None, f"numba unpacked into {folder} does not import: {error!r}"
    return numba, None


def kernels(numba):
    """The compiled loop: (fill, run_fresh).

    fill(timestamp, high, low, close, signal, initial_capital, commission, slippage, contract_size,
         dynamic, equity, equity_timestamps, drawdown, days, day_returns, trades) writes into the given
    arrays (sizes n + 1, n, n, n, n, n + 1 for n = min(len(close), len(signal))) and returns
    (trade count, day count, final_capital, max_drawdown, sharpe_ratio, avg_win, avg_loss,
    total_commission, winning_trades, losing_trades).

    run_fresh(the same inputs and settings) allocates the arrays and returns
    (equity, equity_timestamps, drawdown, days, day_returns, trades, statistics) with the lists cut to
    their lengths.
    """
    njit = numba.njit(cache=True, nogil=True)
    nan = np.nan

    @njit
    def book(trades, k, side, entry, entry_time, tp, sl, time, x, reason, size, rate):
        entry_fee = entry * size * rate / 100.0
        exit_fee = x * size * rate / 100.0
        gross = (x - entry) * size if side > 0 else (entry - x) * size
        pnl = gross - entry_fee - exit_fee
        trade = trades[k]
        trade.entry_time = entry_time
        trade.exit_time = time
        trade.entry_price = entry
        trade.exit_price = x
        trade.pnl = pnl
        trade.returns = 0.0 if entry == 0.0 else pnl / (size * entry) * 100.0
        trade.contract_size = 1.0
        trade.quantity = size
        trade.commission_amount = entry_fee + exit_fee
        trade.take_profit = tp
        trade.stop_loss = sl
        trade.side = side
        trade.exit_reason = reason
        return pnl

    @njit
    def fill(timestamp, high, low, close, signal, initial_capital, commission, slippage, size, dynamic,
             equity, equity_timestamps, drawdown, days, day_returns, trades):
        n = min(len(close), len(signal))
        realized = 0.0
        side = 0
        entry = 0.0
        entry_time = 0
        tp = nan
        sl = nan
        k = 0
        equity[0] = initial_capital
        peak = initial_capital
        max_dd = 0.0
        day_count = 0
        day = 0
        previous = initial_capital
        for i in range(n):
            t = timestamp[i]
            h = high[i]
            lo = low[i]
            c = close[i]
            if side != 0:
                # An absent level is NaN and never hit.
                tp_hit = h >= tp if side > 0 else lo <= tp
                sl_hit = lo <= sl if side > 0 else h >= sl
                if tp_hit or sl_hit:
                    if tp_hit and (not sl_hit or abs(tp - entry) <= abs(entry - sl)):
                        realized += book(trades, k, side, entry, entry_time, tp, sl, t, tp, TAKE_PROFIT, size,
                                         commission)
                    else:
                        realized += book(trades, k, side, entry, entry_time, tp, sl, t, sl, STOP_LOSS, size,
                                         commission)
                    k += 1
                    side = 0
            s = signal[i]
            if side != 0 and side != s:
                x = c - slippage if side > 0 else c + slippage
                realized += book(trades, k, side, entry, entry_time, tp, sl, t, x, SIGNAL, size, commission)
                k += 1
                side = 0
            if side == 0 and (s == 1 or s == -1):
                side = s
                entry = c
                entry_time = t
                if dynamic:
                    r = h - lo
                    tp = c + 2.0 * r if s > 0 else c - 2.0 * r
                    sl = c - r if s > 0 else c + r
                else:
                    tp = nan
                    sl = nan

            unrealized = 0.0
            if side > 0:
                unrealized = (c - entry) * size
            elif side < 0:
                unrealized = (entry - c) * size
            v = initial_capital + realized + unrealized
            equity[i + 1] = v
            equity_timestamps[i] = t
            if v > peak:
                peak = v
            dd = (peak - v) / peak if peak > 0.0 else 0.0
            drawdown[i] = dd
            if dd > max_dd:
                max_dd = dd

            d = t // 86400
            if i == 0:
                day = d
            elif d != day:
                value = equity[i]
                days[day_count] = day
                day_returns[day_count] = (value - previous) / previous if previous != 0.0 else 0.0
                day_count += 1
                previous = value
                day = d
        if n > 0:
            value = equity[n]
            days[day_count] = day
            day_returns[day_count] = (value - previous) / previous if previous != 0.0 else 0.0
            day_count += 1

        final_capital = equity[n]
        bars = len(close)
        if side != 0 and bars > 0:
            c = close[bars - 1]
            x = c - slippage if side > 0 else c + slippage
            realized += book(trades, k, side, entry, entry_time, tp, sl, timestamp[bars - 1], x, END_OF_DATA, size,
                             commission)
            k += 1
            final_capital = initial_capital + realized

        total_commission = -0.0
        wins = -0.0
        losses = -0.0
        winning = 0
        losing = 0
        total_returns = 0.0
        for j in range(k):
            pnl = trades[j].pnl
            total_commission += trades[j].commission_amount
            total_returns += trades[j].returns
            if pnl > 0.0:
                wins += pnl
                winning += 1
            elif pnl < 0.0:
                losses += pnl
                losing += 1
        sharpe = 0.0
        if k > 0:
            mean = total_returns / k
            squares = 0.0
            for j in range(k):
                squares += (trades[j].returns - mean) * (trades[j].returns - mean)
            variance = squares / k
            if variance > 0.0:
                sharpe = mean / np.sqrt(variance)
        avg_win = wins / max(winning, 1)
        avg_loss = losses / max(losing, 1)
        return (k, day_count, final_capital, max_dd, sharpe, avg_win, avg_loss, total_commission, winning, losing)

    @njit
    def run_fresh(timestamp, high, low, close, signal, initial_capital, commission, slippage, size, dynamic):
        n = min(len(close), len(signal))
        equity = np.empty(n + 1)
        equity_timestamps = np.empty(n, np.int64)
        drawdown = np.empty(n)
        # Room for the most there can be: pages never written are never touched.
        days = np.empty(n, np.int64)
        day_returns = np.empty(n)
        trades = np.empty(n + 1, TRADE)
        statistics = fill(timestamp, high, low, close, signal, initial_capital, commission, slippage, size, dynamic,
                          equity, equity_timestamps, drawdown, days, day_returns, trades)
        k, day_count = statistics[0], statistics[1]
        return (equity, equity_timestamps, drawdown, days[:day_count], day_returns[:day_count], trades[:k],
                statistics)

    return fill, run_fresh


def output_arrays(n):
    """Output arrays for `fill` over n bars, in its argument order."""
    return (np.empty(n + 1), np.empty(n, np.int64), np.empty(n), np.empty(n, np.int64), np.empty(n),
            np.empty(n + 1, TRADE))
