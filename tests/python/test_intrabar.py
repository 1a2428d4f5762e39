"""TradingEngine.run_intrabar_backtest: level exits on finer bars, signal closes, end-of-data times, counts."""
import inspect

import numpy as np
import pandas as pd
import pytest

import zentho
from conftest import FixedSignals

R = zentho.ExitReason
I64_MAX = 2**63 - 1


def frame(rows):
    """Bars from (timestamp, open, high, low, close) rows."""
    rows = list(rows)
    return pd.DataFrame({
        "timestamp": np.array([r[0] for r in rows], dtype=np.int64),
        **{name: np.array([r[k] for r in rows], dtype=np.float64)
           for k, name in enumerate(("open", "high", "low", "close"), start=1)},
    })


def flat_bars(timestamps, price=100.0):
    return frame((t, price, price + 1, price - 1, price) for t in timestamps)


def ticks(timestamps, price=100.0):
    return frame((t, price, price, price, price) for t in timestamps)



class Levels:
    """Fixed signals with take-profit and stop-loss levels."""

    def __init__(self, signals, take_profit, stop_loss):
        self.columns = {"signal": np.asarray(signals, dtype=np.int64),
                        "take_profit": np.asarray(take_profit, dtype=np.float64),
                        "stop_loss": np.asarray(stop_loss, dtype=np.float64)}

    def generate_enhanced_signals(self, data):
        return pd.DataFrame(self.columns)


def summary(result):
    return [(t.entry_time, t.exit_time, t.exit_reason, t.exit_price) for t in result.trades]


def test_signature_and_doc():
    method = zentho.TradingEngine.run_intrabar_backtest
    assert str(inspect.signature(method)) == "(self, /, strategy, main_data, intrabar_data=None)"
    assert method.__doc__.endswith(
        "🔥 Intrabar Backtesting with High-Precision Execution\n"
        "Uses real minute-level data for accurate TP/SL execution within bars")


@pytest.mark.parametrize("signals, intrabar, expected", [
    # The entry bar (t = 0) touches both levels but is skipped; t = 10 touches both: stop-loss first,
    # and t = 20 is never seen. Main bar 60 re-opens at t = 60 and takes profit at t = 70; the short
    # of main bar 120 stops out at 130.
    ([1, 1, -1],
     [(0, 100, 110, 90, 100), (10, 100, 106, 94, 100), (20, 100, 110, 100, 100),
      (60, 100, 100, 90, 100), (70, 100, 105, 99, 100),
      (120, 100, 110, 90, 100), (130, 100, 106, 94, 100)],
     [(0, 10, R.StopLoss, 95.0), (60, 70, R.TakeProfit, 105.0), (120, 130, R.StopLoss, 105.0)]),
    # A group is scanned in data order, not in time order: t = 20 comes before t = 10. Main bars 60
    # and 120 have empty groups, so the long re-opened at 60 is never tested against its levels.
    ([1, 1, 0],
     [(0, 100, 100, 100, 100), (20, 100, 106, 99, 100), (10, 100, 100, 94, 100)],
     [(0, 20, R.TakeProfit, 105.0), (60, 120, R.Signal, 100.0)]),
])
def test_level_exits_are_scanned_within_the_groups(signals, intrabar, expected):
    engine = zentho.TradingEngine()
    # levels 5 away from the close of 100, on the right side for each signal
    strategy = Levels(signals, [100 + 5 * s for s in signals], [100 - 5 * s for s in signals])
    result = engine.run_intrabar_backtest(strategy, flat_bars([0, 60, 120]), intrabar_data=frame(intrabar))
    assert summary(result) == expected
    assert result.final_capital == pytest.approx(100000.0 + sum(t.pnl for t in result.trades))
    assert len(result.equity_curve) == 4
    assert engine.get_exit_statistics().total_exits == len(expected)


def test_signal_change_closes_at_the_first_intrabar_open_less_slippage():
    engine = zentho.TradingEngine(slippage=0.5, enable_dynamic_tp_sl=False)
    main = frame([(0, 99, 101, 98, 100), (60, 101, 104, 100, 102)])
    intrabar = frame([(5, 97, 99, 96, 98), (65, 103, 104, 102, 103)])
    result = engine.run_intrabar_backtest(FixedSignals([1, 0]), main, intrabar)
    (trade,) = result.trades
    assert (trade.entry_time, trade.entry_price) == (5, 100.0)  # timed at the group's first bar
    assert (trade.exit_time, trade.exit_price, trade.exit_reason) == (60, 102.5, R.Signal)
    statistics = engine.get_exit_statistics()
    assert (statistics.total_exits, statistics.signal_exits) == (1, 1)


@pytest.mark.parametrize("main, signals, intrabar, exit_time", [
    ([0, 60, 120], [1, 1, 1], None, 120),
    ([0, 60, 120], [0, 0, 1], None, 121),             # opened on the last bar: + interval / 60
    ([7200], [1], None, 7260),                        # a lone bar: the interval is 3600
    ([0, 60, 120], [1, 1, 1], [0, 130, 125], 125),    # last bar of the last group, in data order
    ([0, 60, 120], [1, 1, 1], [0, 70], 180),          # the last group is empty: + interval
    ([I64_MAX - 10], [1], None, I64_MAX),             # no overflow at the top of the range
    ([I64_MAX - 10], [1], [I64_MAX], I64_MAX),        # the lone window reaches the top
])
def test_end_of_data_exit_time(main, signals, intrabar, exit_time):
    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False)
    intrabar_data = None if intrabar is None else ticks(intrabar)
    result = engine.run_intrabar_backtest(FixedSignals(signals), ticks(main), intrabar_data)
    (trade,) = result.trades
    assert (trade.exit_reason, trade.exit_time, trade.exit_price) == (R.EndOfData, exit_time, 100.0)
    assert engine.get_exit_statistics().total_exits == 1  # counted, unlike in execute_backtest


def test_counts_and_exits_differ_from_execute_backtest():
    # Dynamic levels 104 / 98 on a long from 100; bar 2 falls to 90. Without intrabar data no level
    # is tested: the long leaves on the signal change instead of the stop-loss.
    main = frame([(0, 100, 101, 99, 100), (60, 100, 101, 99, 100), (120, 90, 91, 89, 90), (180, 90, 91, 89, 90)])
    strategy = FixedSignals([1, 1, 0, -1])
    by_bar, intrabar = zentho.TradingEngine(), zentho.TradingEngine()
    bar_result = by_bar.execute_backtest(strategy, main)
    intrabar_result = intrabar.run_intrabar_backtest(strategy, main)

    assert [t.exit_reason for t in bar_result.trades] == [R.StopLoss, R.EndOfData]
    assert [t.exit_reason for t in intrabar_result.trades] == [R.Signal, R.EndOfData]
    for engine, counts in ((by_bar, (1, 0)), (intrabar, (2, 1))):  # the end of data counts only here
        statistics = engine.get_exit_statistics()
        assert (statistics.total_exits, statistics.signal_exits) == counts
    assert intrabar_result.final_capital == pytest.approx(100000.0 + sum(t.pnl for t in intrabar_result.trades))


def test_exit_controller_measures_time_from_the_opening_bar():
    rules = zentho.ExitRules(max_hold_minutes=2)
    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False, exit_controller=zentho.ExitController(rules))
    minutes = [k * 60_000 for k in range(5)]  # milliseconds
    result = engine.run_intrabar_backtest(FixedSignals([1] * 5), ticks(minutes), ticks(minutes))
    assert summary(result) == [(0, 120_000, R.MaxTimeReached, 100.0), (180_000, 240_000, R.EndOfData, 100.0)]
    statistics = engine.get_exit_statistics()
    assert (statistics.total_exits, statistics.max_time_exits) == (2, 1)


def test_failures_pass_through_and_leave_a_reset_engine():
    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False)
    engine.run_intrabar_backtest(FixedSignals([1, 0]), flat_bars([0, 60]))
    assert engine.generate_result().total_trades == 1

    strategy = FixedSignals([1, 0])
    with pytest.raises(KeyError):
        engine.run_intrabar_backtest(strategy, flat_bars([0, 60]), ticks([0]).drop(columns="close"))
    assert strategy.calls == 0  # the intrabar data is read before the strategy is asked
    result = engine.generate_result()
    assert (result.total_trades, result.equity_curve, result.final_capital) == (0, [100000.0], 100000.0)

    class Failing:
        def generate_signals(self, data):
            raise ValueError("no signals today")

    with pytest.raises(ValueError, match="^no signals today$"):
        engine.run_intrabar_backtest(Failing(), flat_bars([0, 60]), None)
