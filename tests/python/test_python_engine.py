"""TradingEngine: construction, the bar-by-bar runs, exit counting, holds and the result views."""
import numpy as np
import pandas as pd
import pytest

import zentho
from conftest import FixedSignals


def bars(closes, signals=None, start=1_700_000_000):
    closes = np.asarray(closes, dtype=np.float64)
    data = pd.DataFrame({
        "timestamp": start + 60 * np.arange(len(closes), dtype=np.int64),
        "open": closes, "high": closes + 0.5, "low": closes - 0.5, "close": closes,
    })
    if signals is not None:
        data["signal"] = np.asarray(signals, dtype=np.int64)
    return data



def both_runs(closes, signals, **settings):
    """The same signals through execute_backtest and run_with_signals, with each engine's statistics."""
    runs = {}
    for name in ("execute_backtest", "run_with_signals"):
        engine = zentho.TradingEngine(**settings)
        if name == "execute_backtest":
            result = engine.execute_backtest(FixedSignals(signals), bars(closes))
        else:
            result = engine.run_with_signals(bars(closes, signals))
        runs[name] = (result, engine.get_exit_statistics())
    return runs


def test_defaults():
    engine = zentho.TradingEngine()
    assert engine.has_exit_controller() is False
    result = engine.generate_result()
    assert (result.initial_capital, result.final_capital, result.equity_curve) == (100000.0, 100000.0, [100000.0])
    assert zentho.TradingEngine.__doc__.splitlines()[1] == (
        "This struct wraps the base engine and provides Python-compatible methods")


@pytest.mark.parametrize(
    "closes, signals, trades, counted",
    [
        # one long from bar 1 to bar 3 on a signal
        ([10, 11, 12, 13], [0, 1, 1, 0], [(11.0, 13.0, "Signal")], 1),
        # a reversal: Signal close and a short at the same close, closed at the end of the data
        ([10, 12], [1, -1], [(10.0, 12.0, "Signal"), (12.0, 12.0, "EndOfData")], 1),
        # signal 2 closes a long and opens nothing
        ([10, 11, 12], [1, 2, 0], [(10.0, 11.0, "Signal")], 1),
    ],
)
def test_signal_runs_and_their_exit_counting(closes, signals, trades, counted):
    runs = both_runs(closes, signals, enable_dynamic_tp_sl=False)
    for name, (result, statistics) in runs.items():
        got = [(t.entry_price, t.exit_price, str(t.exit_reason).split(".")[1]) for t in result.trades]
        assert got == trades, name
        assert len(result.equity_curve) == len(closes) + 1
        assert len(result.equity_curve_timestamps) == len(closes)
        assert result.final_capital == pytest.approx(100000.0 + sum(t.pnl for t in result.trades))
    assert runs["execute_backtest"][1].total_exits == counted
    assert runs["execute_backtest"][1].signal_exits == counted
    assert runs["run_with_signals"][1].total_exits == 0


def test_end_of_data_close_uses_the_last_bar_when_signals_run_out():
    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False)
    data = bars([10, 11, 12, 13, 14])
    result = engine.execute_backtest(FixedSignals([0, 0, 1]), data)
    (trade,) = result.trades
    assert (trade.exit_time, trade.exit_price, trade.exit_reason) == (
        int(data["timestamp"].iloc[4]), 14.0, zentho.ExitReason.EndOfData)
    assert len(result.equity_curve) == 4
    assert result.final_capital == pytest.approx(100002.0)


def test_take_profit_then_same_bar_signal_reopens():
    class Levels:
        def generate_enhanced_signals(self, data):
            return {
                "signal": pd.Series([1, 1, 1], dtype=np.int64),
                "take_profit": pd.Series([10.4, np.nan, np.nan]),
                "stop_loss": pd.Series([5.0, np.nan, np.nan]),
            }

    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Levels(), bars([10, 10.2, 10.3]))
    first = result.trades[0]
    assert (first.exit_reason, first.exit_price) == (zentho.ExitReason.TakeProfit, 10.4)
    assert result.trades[1].entry_price == 10.2  # re-opened at the take-profit bar's close
    statistics = engine.get_exit_statistics()
    assert (statistics.total_exits, statistics.signal_exits) == (1, 0)


def test_exit_controller_rules_drive_exits_and_counters():
    controller = zentho.ExitController(zentho.ExitRules.hold_bars_only(2))
    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False, exit_controller=controller)
    assert engine.has_exit_controller()
    result = engine.run_with_signals(bars([10, 11, 12, 13, 14, 15], [1, 1, 1, 1, 1, 1]))
    assert [t.exit_reason for t in result.trades][0] == zentho.ExitReason.MaxBarsReached
    assert result.trades[0].exit_time - result.trades[0].entry_time == 120
    statistics = engine.get_exit_statistics()
    assert statistics.max_bars_exits >= 1 and statistics.total_exits == statistics.max_bars_exits
    engine.reset_exit_statistics()
    assert engine.get_exit_statistics().total_exits == 0
    assert engine.generate_result().total_trades == len(result.trades)
    engine.remove_exit_controller()
    assert engine.remove_exit_controller() is None and not engine.has_exit_controller()
    with pytest.raises(TypeError, match="exit_controller"):
        engine.set_exit_controller(None)
    engine.set_exit_controller(controller)
    assert engine.has_exit_controller()


@pytest.mark.parametrize(
    "kwargs, name",
    [({"initial_capital": None}, "initial_capital"), ({"enable_dynamic_tp_sl": 1}, "enable_dynamic_tp_sl"),
     ({"exit_controller": zentho.ExitRules()}, "exit_controller"), ({"commission": "0.1"}, "commission")],
)
def test_constructor_argument_errors_name_the_parameter(kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        zentho.TradingEngine(**kwargs)


def test_bad_signal_column_argument_leaves_the_engine_unchanged():
    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False)
    first = engine.run_with_signals(bars([10, 11, 12], [1, 0, 0]))
    with pytest.raises(TypeError, match="signal_column"):
        engine.run_with_signals(bars([10, 11, 12], [1, 0, 0]), signal_column=5)
    assert engine.generate_result().total_trades == first.total_trades == 1


def test_failing_strategy_leaves_a_reset_engine():
    class Failing:
        def generate_signals(self, data):
            raise ValueError("no signals today")

    engine = zentho.TradingEngine(enable_dynamic_tp_sl=False)
    engine.run_with_signals(bars([10, 11, 12], [1, 0, 0]))
    with pytest.raises(ValueError, match="no signals today"):
        engine.execute_backtest(Failing(), bars([10, 11, 12]))
    result = engine.generate_result()
    assert result.trades == [] and result.final_capital == 100000.0 and result.equity_curve == [100000.0]


@pytest.mark.parametrize(
    "reenter, message",
    [(lambda engine: engine.reset(), "Already borrowed"),
     (lambda engine: engine.generate_result(), "Already mutably borrowed"),
     (lambda engine: engine.run_with_signals(bars([1.0], [0])), "Already borrowed")],
)
def test_strategy_calling_back_into_its_engine_gets_the_hold_error(reenter, message):
    engine = zentho.TradingEngine()

    class Reentrant:
        def generate_signals(self, data):
            reenter(engine)

    with pytest.raises(RuntimeError, match=f"^{message}$"):
        engine.execute_backtest(Reentrant(), bars([10, 11]))
    assert engine.execute_backtest(FixedSignals([1, 0]), bars([10, 11])).total_trades == 1


def test_result_views_are_fresh_copies():
    result = zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(
        bars([10, 11, 12, 13], [0, 1, 1, 0]))
    for name in ("equity_curve", "equity_curve_timestamps", "trades", "metrics", "drawdown_series", "daily_returns"):
        first, second = getattr(result, name), getattr(result, name)
        assert first is not second and len(first) == len(second)
        first.clear()
        assert len(getattr(result, name)) == len(second)
    assert set(result.metrics) == {"max_drawdown", "sharpe_ratio"}
    assert set(result.trade_analysis) == {"avg_win", "avg_loss"}
    assert all(len(day.date) == 10 and day.date[4] == "-" for day in result.daily_returns)
    drawdown_class = type(result.drawdown_series[0])
    assert drawdown_class.__name__ == "DrawdownPoint" and not hasattr(zentho, "DailyReturn")
    assert type(result.daily_returns[0]).__name__ == "DailyReturn"
    with pytest.raises(AttributeError):
        result.final_capital = 1.0
    empty = zentho.TradingEngine().generate_result()
    assert empty.trades == [] and empty.trade_analysis == {}


def test_many_runs_do_not_leak(rss_growth):
    data = bars(np.linspace(10, 20, 500), np.tile([0, 1, 1, -1, -1], 100))
    engine = zentho.TradingEngine(commission=0.1, slippage=0.01)

    def churn():
        for _ in range(200):
            result = engine.run_with_signals(data)
            result.trades, result.equity_curve, result.daily_returns, result.metrics

    assert rss_growth(churn, rounds=3) < 4 * 1024 * 1024
