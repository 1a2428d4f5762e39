"""A first backtest: a moving-average crossover on a seeded synthetic price series."""
import numpy as np
import pandas as pd

import zentho


def synthetic_prices(bars=5_000, seed=7):
    """Hourly bars of a random walk with a slow drift (timestamps in seconds)."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.004, bars)))
    open_ = np.concatenate(([close[0]], close[:-1]))
    spread = np.abs(rng.normal(0.0, 0.002, bars)) * close
    return pd.DataFrame({
        "timestamp": 1_700_000_000 + 3_600 * np.arange(bars, dtype=np.int64),
        "open": open_,
        "high": np.maximum(open_, close) + spread,
        "low": np.minimum(open_, close) - spread,
        "close": close,
        "volume": rng.uniform(100.0, 1_000.0, bars),
    })


class MovingAverageCrossover:
    """Long while the fast average is above the slow one, short while below."""

    def __init__(self, fast=20, slow=80):
        self.fast, self.slow = fast, slow

    def generate_signals(self, frame):
        fast = frame["close"].rolling(self.fast).mean()
        slow = frame["close"].rolling(self.slow).mean()
        signal = np.where(fast > slow, 1, -1)
        signal[: self.slow] = 0
        return pd.Series(signal.astype(np.int64))


def main():
    data = synthetic_prices()
    rules = zentho.ExitRules(hold_bars=120, max_drawdown_percent=3.0)
    engine = zentho.TradingEngine(
        initial_capital=100_000.0, commission=0.05, slippage=0.01, contract_size=100.0,
        enable_dynamic_tp_sl=False, exit_controller=zentho.ExitController(rules),
    )
    result = engine.execute_backtest(MovingAverageCrossover(), data)
    exits = engine.get_exit_statistics()

    print(f"bars               {len(data):>12,}")
    print(f"final capital      {result.final_capital:>12,.2f}")
    print(f"total return       {result.total_return:>12.2%}")
    print(f"trades             {result.total_trades:>12} ({result.winning_trades} won, {result.losing_trades} lost)")
    print(f"commission paid    {result.total_commission:>12,.2f}")
    print(f"max drawdown       {result.metrics['max_drawdown']:>12.2%}")
    print(f"sharpe ratio       {result.metrics['sharpe_ratio']:>12.3f}")
    print(f"exits              {exits.total_exits:>12} (signal {exits.signal_exits}, "
          f"max bars {exits.max_bars_exits}, drawdown {exits.drawdown_exits})")


if __name__ == "__main__":
    main()
