"""The shared records as Python classes: bars, signals and positions."""
import math

import numpy as np
import pytest

import zentho


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


def test_bar_converts_numbers_and_reads_floats():
    bar = zentho.Bar(0, 1, 2, 0.5, 1.5, 10)
    assert (bar.timestamp, bar.open, bar.high, bar.low, bar.close, bar.volume) == (0, 1.0, 2.0, 0.5, 1.5, 10.0)
    assert type(bar.open) is float and type(bar.volume) is float and type(bar.timestamp) is int
    bar.open = FloatLike()
    bar.high = IndexLike()
    bar.low = np.float32(0.25)
    bar.timestamp = np.int64(-5)
    assert (bar.open, bar.high, bar.low, bar.timestamp) == (2.5, 7.0, 0.25, -5)
    assert type(bar.timestamp) is int
    bar.close = float("nan")
    assert math.isnan(bar.close)


@pytest.mark.parametrize(
    "attribute, value, error, text",
    [
        ("timestamp", 2**63, OverflowError, "is out of range for i64"),
        ("timestamp", -(2**63) - 1, OverflowError, "is out of range for i64"),
        ("timestamp", "1", TypeError, "must be int, not str"),
        ("timestamp", 1.0, TypeError, "must be int, not float"),
        ("open", "1.0", TypeError, "must be float, not str"),
        ("open", None, TypeError, "must be float, not NoneType"),
        ("volume", 10**400, OverflowError, "is out of range for f64"),
    ],
)
def test_bar_refuses_bad_values_in_constructor_and_setter(attribute, value, error, text):
    fields = dict(timestamp=1, open=1.0, high=1.0, low=1.0, close=1.0, volume=1.0)
    with pytest.raises(error, match=f"^Bar\\(\\) argument '{attribute}' {text}"):
        zentho.Bar(**{**fields, attribute: value})
    bar = zentho.Bar(**fields)
    with pytest.raises(error, match=f"^attribute '{attribute}' of 'Bar' {text}"):
        setattr(bar, attribute, value)
    assert getattr(bar, attribute) == fields[attribute]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(bar, attribute)


def test_bar_timestamp_accepts_the_ends_of_the_range():
    assert zentho.Bar(2**63 - 1, 0, 0, 0, 0, 0).timestamp == 2**63 - 1
    assert zentho.Bar(-(2**63), 0, 0, 0, 0, 0).timestamp == -(2**63)


def test_enhanced_signal_levels():
    signal = zentho.EnhancedSignal(1)
    assert (signal.signal, signal.take_profit, signal.stop_loss, signal.has_tp_sl()) == (1, None, None, False)
    signal = zentho.EnhancedSignal(1, None, 95.0)
    assert signal.has_tp_sl() and signal.stop_loss == 95.0
    signal.stop_loss = None
    assert not signal.has_tp_sl()
    signal.take_profit = 3
    assert signal.take_profit == 3.0 and type(signal.take_profit) is float and signal.has_tp_sl()
    simple = zentho.EnhancedSignal.simple_signal(-1)
    assert (simple.signal, simple.take_profit, simple.stop_loss) == (-1, None, None)
    assert zentho.EnhancedSignal.simple_signal(signal=0).signal == 0


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: zentho.EnhancedSignal(2**31), OverflowError),
        (lambda: zentho.EnhancedSignal(-(2**31) - 1), OverflowError),
        (lambda: zentho.EnhancedSignal.simple_signal(2**31), OverflowError),
        (lambda: zentho.EnhancedSignal(1.0), TypeError),
        (lambda: zentho.EnhancedSignal(1, take_profit="x"), TypeError),
        (lambda: zentho.EnhancedSignal(1).has_tp_sl(1), TypeError),
    ],
)
def test_enhanced_signal_refuses_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_enhanced_signal_docstrings():
    assert zentho.EnhancedSignal.__doc__ == "Расширенный торговый сигнал с уровнями TP/SL"
    assert zentho.EnhancedSignal.has_tp_sl.__doc__ == "Проверяет, есть ли TP/SL уровни"
    assert zentho.EnhancedSignal.simple_signal.__doc__ == "Создает простой сигнал без TP/SL (для обратной совместимости)"


def test_position_is_flat_and_has_no_attributes():
    position = zentho.Position()
    assert position.is_open() is False
    for name in ("side", "entry_price", "size", "direction"):
        assert not hasattr(position, name)


EXIT_REASONS = ["None", "TakeProfit", "StopLoss", "Signal", "EndOfData", "StrategyExit", "MaxBarsReached",
                "MaxTimeReached", "NightExit", "MaxDrawdown", "MinProfitReached"]


def test_exit_reason_members():
    for value, name in enumerate(EXIT_REASONS):
        member = getattr(zentho.ExitReason, name)
        assert type(member) is zentho.ExitReason
        assert int(member) == value
        assert repr(member) == str(member) == f"ExitReason.{name}"
    assert getattr(zentho.ExitReason, "None") is getattr(zentho.ExitReason, "None")


def test_exit_reason_compares_only_with_members_and_is_unhashable():
    stop = zentho.ExitReason.StopLoss
    assert stop == zentho.ExitReason.StopLoss and not (stop != zentho.ExitReason.StopLoss)
    assert stop != zentho.ExitReason.Signal
    assert (stop == 2) is False and (stop != 2) is True
    for compare in (lambda: stop < zentho.ExitReason.Signal, lambda: stop >= stop, lambda: stop > 1):
        with pytest.raises(TypeError):
            compare()
    with pytest.raises(TypeError):
        hash(stop)
    with pytest.raises(TypeError):
        {stop}
    with pytest.raises(AttributeError):
        stop.value = 3


TRADE_ARGS = (10, 20, 100.0, 103.0, "long", 5.8, 0.03, zentho.ExitReason.TakeProfit, 2.0, 1.0, 0.2)


def test_trade_result_fields_and_compatibility_attributes():
    trade = zentho.TradeResult(*TRADE_ARGS)
    fields = ("entry_time", "exit_time", "entry_price", "exit_price", "side", "pnl", "returns", "exit_reason",
              "contract_size", "quantity", "commission_amount")
    assert tuple(getattr(trade, name) for name in fields) == TRADE_ARGS
    assert trade.take_profit is None and trade.stop_loss is None
    assert trade.profit == trade.pnl and trade.commission == trade.commission_amount
    assert trade.exit_reason == zentho.ExitReason.TakeProfit
    assert trade.exit_reason is not zentho.ExitReason.TakeProfit
    assert trade.exit_reason is not trade.exit_reason
    with_levels = zentho.TradeResult(*TRADE_ARGS, take_profit=110, stop_loss=float("inf"))
    assert with_levels.take_profit == 110.0 and with_levels.stop_loss == float("inf")
    for name in fields + ("take_profit", "direction", "profit"):
        with pytest.raises(AttributeError):
            setattr(trade, name, getattr(trade, name))
        with pytest.raises(AttributeError):
            delattr(trade, name)
    assert type(trade).direction.__doc__ == "Поле для совместимости с тестами (возвращает direction как i32)"
    assert type(trade).profit.__doc__ == "Поле для совместимости с тестами (возвращает pnl как profit)"


@pytest.mark.parametrize("side, direction", [("long", 1), ("short", -1), ("Long", 0), ("", 0), (" long", 0)])
def test_trade_direction_compares_the_side_exactly(side, direction):
    args = list(TRADE_ARGS)
    args[4] = side
    assert zentho.TradeResult(*args).direction == direction


@pytest.mark.parametrize(
    "index, value, error",
    [(7, 1, "argument 'exit_reason' must be ExitReason, not int"),
     (4, 1, "argument 'side' must be str, not int"),
     (0, 1.5, "argument 'entry_time' must be int, not float")],
)
def test_trade_result_refuses_wrong_kinds(index, value, error):
    args = list(TRADE_ARGS)
    args[index] = value
    with pytest.raises(TypeError, match=error):
        zentho.TradeResult(*args)


def test_trade_result_keeps_non_finite_numbers():
    args = list(TRADE_ARGS)
    args[5], args[6] = float("nan"), float("-inf")
    trade = zentho.TradeResult(*args)
    assert math.isnan(trade.pnl) and trade.returns == float("-inf")


def test_an_objects_own_float_error_passes_through():
    class Broken:
        def __float__(self):
            raise TypeError("my own message")

    with pytest.raises(TypeError, match="^my own message$"):
        zentho.Bar(1, Broken(), 1, 1, 1, 1)


def test_bar_setattr_with_a_non_str_name():
    bar = zentho.Bar(1, 1, 1, 1, 1, 1)
    with pytest.raises(TypeError):
        setattr(bar, 5, 1.0)
    with pytest.raises(TypeError):
        object.__setattr__(bar, b"open", 1.0)
