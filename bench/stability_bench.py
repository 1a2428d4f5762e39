"""Monte Carlo resampling, 10,000 paths of 1,000 trades, in one run: MonteCarloEngine.run_simulation
beside a plain NumPy version of the same draws, paths, drawdowns and lower-rank percentiles; time
(best of several) and peak resident memory of each; walk-forward windows and sensitivity besides."""
import numpy as np

import zentho
from _timing import best_of

ITERATIONS, TRADES, CAPITAL = 10_000, 1_000, 100_000.0
EQUITY_LEVELS, DRAWDOWN_LEVELS = (5, 25, 50, 75, 95), (5, 50, 95)


def percentile_index(n, p):
    return min(n - 1, n * p // 100)


def numpy_simulation(pnl, capital, iterations):
    """What a user would write with NumPy: draw every index at once, accumulate, partition per step."""
    rng = np.random.default_rng()
    m = len(pnl)
    paths = np.empty((iterations, m + 1))
    paths[:, 0] = capital
    paths[:, 1:] = pnl[rng.integers(0, m, size=(iterations, m))]
    np.cumsum(paths, axis=1, out=paths)  # capital first, so each step adds one trade as the engine does
    peak = np.maximum.accumulate(paths, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        drawdown = np.where(peak > 0.0, (peak - paths) / peak, 0.0)
    max_drawdown = drawdown.max(axis=1)
    ruined = (paths[:, 1:] <= 0.0).any(axis=1)
    ranks = [percentile_index(iterations, p) for p in EQUITY_LEVELS]
    selected = np.partition(paths, ranks, axis=0)
    dd_ranks = [percentile_index(iterations, p) for p in DRAWDOWN_LEVELS]
    dd_selected = np.partition(max_drawdown, dd_ranks)
    return (
        {p: selected[k].tolist() for p, k in zip(EQUITY_LEVELS, ranks)},
        {p: float(dd_selected[k]) for p, k in zip(DRAWDOWN_LEVELS, dd_ranks)},
        float(ruined.mean()),
    )


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def peak_growth(body):
    """Peak resident memory above the starting level while `body` runs (resets the kernel's mark)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        return None
    before = resident_bytes()
    body()
    with open("/proc/self/status") as status:
        hwm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
    return hwm - before


def megabytes(value):
    return "n/a" if value is None else f"{value / 2**20:7.1f} MB"


def main():
    rng = np.random.default_rng(17)
    pnl = rng.normal(50.0, 1_000.0, TRADES)
    trades = [zentho.TradeResult(0, 1, 100.0, 101.0, "long", float(p), 0.0, zentho.ExitReason.Signal,
                                 1.0, 1.0, 0.0) for p in pnl]
    engine = zentho.MonteCarloEngine()

    ours_seconds, ours = best_of(5, lambda: engine.run_simulation(trades, CAPITAL, ITERATIONS))
    numpy_seconds, (np_equity, np_drawdown, np_ruin) = best_of(5, lambda: numpy_simulation(pnl, CAPITAL, ITERATIONS))
    ours_peak = peak_growth(lambda: engine.run_simulation(trades, CAPITAL, ITERATIONS))
    numpy_peak = peak_growth(lambda: numpy_simulation(pnl, CAPITAL, ITERATIONS))

    # Different random draws: the two agree only as samples of one distribution.
    median, np_median = ours.equity_percentiles[50][-1], np_equity[50][-1]
    spread = ours.equity_percentiles[95][-1] - ours.equity_percentiles[5][-1]
    assert abs(median - np_median) < 0.05 * spread, (median, np_median, spread)
    assert abs(ours.max_drawdown_percentiles[50] - np_drawdown[50]) < 0.05, (ours.max_drawdown_percentiles, np_drawdown)
    assert sorted(ours.equity_percentiles) == list(EQUITY_LEVELS)
    assert len(ours.equity_percentiles[5]) == TRADES + 1

    values = ITERATIONS * (TRADES + 1)
    print(f"Monte Carlo {ITERATIONS:,} iterations x {TRADES:,} trades ({values * 8 / 2**20:.0f} MB of paths):")
    print(f"(a) run_simulation: {ours_seconds * 1e3:8.1f} ms ({ours_seconds * 1e9 / values:5.2f} ns/value), "
          f"peak memory +{megabytes(ours_peak)}")
    print(f"(b) NumPy:          {numpy_seconds * 1e3:8.1f} ms ({numpy_seconds * 1e9 / values:5.2f} ns/value), "
          f"peak memory +{megabytes(numpy_peak)}")
    print(f"    ratio (b)/(a): {numpy_seconds / ours_seconds:.2f}x time"
          + (f", {numpy_peak / ours_peak:.2f}x memory" if ours_peak and numpy_peak else ""))
    print(f"    median final equity {median:,.0f} vs {np_median:,.0f}; risk of ruin {ours.risk_of_ruin} vs {np_ruin}")

    analyzer = zentho.WalkForwardAnalyzer()
    seconds, windows = best_of(5, lambda: analyzer.get_windows(1_000_000, 500, 100, 1, False))
    print(f"(c) get_windows, {len(windows):,} rolling windows: {seconds * 1e3:.1f} ms "
          f"({seconds * 1e9 / len(windows):.0f} ns/window)")
    variations = {f"p{k}": rng.normal(1.0, 0.5, 1_000).tolist() for k in range(100)}
    seconds, _ = best_of(5, lambda: zentho.SensitivityEngine().analyze_importance(1.0, variations))
    print(f"(d) analyze_importance, 100 parameters x 1,000 figures: {seconds * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
