"""A backtest turned into a dashboard: metrics, monthly returns, and the JSON and CSV exports."""
import os
import sys

import numpy as np
import pandas as pd

import zentho


def hourly_bars(bars=4_000, per_bar=6, seed=5):
    """Hourly bars of a random walk (timestamps in seconds) from 2024-01-01, with 10-minute bars inside."""
    rng = np.random.default_rng(seed)
    fine = 100.0 * np.exp(np.cumsum(rng.normal(0.00001, 0.001, bars * per_bar)))
    times = 1_704_067_200 + 3_600 // per_bar * np.arange(bars * per_bar, dtype=np.int64)
    intrabar = pd.DataFrame({"timestamp": times, "open": fine, "high": fine * 1.0005, "low": fine * 0.9995,
                             "close": fine})
    hours = fine.reshape(bars, per_bar)
    main = pd.DataFrame({"timestamp": times[::per_bar].copy(), "open": hours[:, 0], "high": hours.max(axis=1),
                         "low": hours.min(axis=1), "close": hours[:, -1]})
    return main, intrabar


def main():
    data, minutes = hourly_bars()
    fast, slow = data["close"].rolling(24).mean(), data["close"].rolling(96).mean()
    data["signal"] = np.where(fast > slow, 1, -1).astype(np.int64)
    engine = zentho.TradingEngine(commission=0.05, contract_size=100.0, enable_dynamic_tp_sl=False)
    result = engine.run_with_signals(data)

    # The trades already carry the contract size in their quantity.
    generator = zentho.DashboardGenerator(commission=0.05, use_intrabar_resolution=True)
    dashboard = generator.generate_dashboard(result, data, minutes)
    metrics, stats = dashboard.performance_metrics, dashboard.trade_statistics
    print(f"trades {stats.total_trades}, win rate {stats.win_rate:.1f} %, return {metrics.total_return_percent} %, "
          f"Sharpe {metrics.sharpe_ratio}, max drawdown {metrics.max_drawdown} %")
    for month in dashboard.monthly_returns:
        print(f"  {month.year}-{month.month:02d}  {month.return_pct:7.2f} %  {month.trades_count:3d} trades")
    worst = min(dashboard.extended_trades, key=lambda t: t.max_adverse_excursion_signed)
    print(f"deepest excursion against a trade: {worst.max_adverse_excursion:.3f} a unit (trade {worst.trade_id}, "
          f"{len(worst.intrabar_data)} intrabar points)")

    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    generator.export_to_json(dashboard, os.path.join(folder, "dashboard.json"))
    generator.export_trades_to_csv(dashboard.extended_trades, os.path.join(folder, "trades.csv"))


if __name__ == "__main__":
    main()
