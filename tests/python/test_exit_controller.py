"""ExitRules, ExitController and ExitStatistics as Python classes."""
import numpy as np
import pytest

import zentho

FIELDS = ["hold_bars", "exit_at_night", "max_hold_minutes", "night_start_hour", "night_end_hour",
          "max_drawdown_percent", "min_profit_percent", "custom_rules"]


def read(rules):
    return {name: getattr(rules, name) for name in FIELDS}


def test_rule_constructors():
    assert read(zentho.ExitRules()) == dict.fromkeys(FIELDS) | {"night_start_hour": 22, "night_end_hour": 6}
    day = zentho.ExitRules.day_trading_rules(10, 240)
    assert read(day) == {"hold_bars": 10, "exit_at_night": True, "max_hold_minutes": 240, "night_start_hour": 22,
                         "night_end_hour": 6, "max_drawdown_percent": 5.0, "min_profit_percent": None,
                         "custom_rules": None}
    assert zentho.ExitRules.hold_bars_only(5).exit_at_night is None
    custom = zentho.ExitRules(custom_rules={"a": 1, "b": 2.5, "c": np.float32(0.5)})
    assert custom.custom_rules == {"a": 1.0, "b": 2.5, "c": 0.5}


def test_rule_attributes_write_and_unset():
    rules = zentho.ExitRules()
    rules.night_start_hour = None
    rules.hold_bars = 3
    assert rules.night_start_hour is None and rules.hold_bars == 3
    copy = rules.custom_rules = {"x": 1.0}
    copy["y"] = 2.0
    assert rules.custom_rules == {"x": 1.0}
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del rules.hold_bars


@pytest.mark.parametrize(
    "kwargs, error, name",
    [({"hold_bars": -1}, OverflowError, "hold_bars"), ({"exit_at_night": 1}, TypeError, "exit_at_night"),
     ({"night_end_hour": 2**32}, OverflowError, "night_end_hour"), ({"custom_rules": {1: 1.0}}, TypeError, "custom_rules"),
     ({"custom_rules": {"a": "b"}}, TypeError, "custom_rules"), ({"custom_rules": [("a", 1.0)]}, TypeError, "custom_rules")],
)
def test_rule_conversion_errors(kwargs, error, name):
    with pytest.raises(error, match=name):
        zentho.ExitRules(**kwargs)
    rules = zentho.ExitRules()
    with pytest.raises(error, match=name):
        setattr(rules, *next(iter(kwargs.items())))


def test_controller_copies_rules():
    rules = zentho.ExitRules(hold_bars=4)
    controller = zentho.ExitController(rules)
    rules.hold_bars = 9
    got = controller.get_rules()
    assert got.hold_bars == 4
    got.hold_bars = 1
    assert controller.get_rules().hold_bars == 4
    controller.update_rules(rules)
    assert controller.get_rules().hold_bars == 9
    assert read(zentho.ExitController.empty().get_rules()) == read(zentho.ExitRules())
    with pytest.raises(TypeError, match="argument 'rules'"):
        zentho.ExitController(zentho.ExitStatistics())


@pytest.mark.parametrize(
    "reason, counter",
    [("StopLoss", None), ("TakeProfit", None), ("EndOfData", None), ("None", None), ("StrategyExit", None),
     ("Signal", "signal_exits"), ("MaxBarsReached", "max_bars_exits"), ("MaxTimeReached", "max_time_exits"),
     ("NightExit", "night_exits"), ("MaxDrawdown", "drawdown_exits"), ("MinProfitReached", "profit_exits")],
)
def test_record_exit_counts(reason, counter):
    counters = ["total_exits", "max_bars_exits", "max_time_exits", "night_exits", "drawdown_exits",
                "profit_exits", "signal_exits"]
    statistics = zentho.ExitStatistics()
    statistics.record_exit(getattr(zentho.ExitReason, reason))
    expected = {name: int(name == "total_exits" or name == counter) for name in counters}
    assert {name: getattr(statistics, name) for name in counters} == expected
    with pytest.raises(TypeError, match="argument 'reason'"):
        statistics.record_exit(3)
    with pytest.raises(AttributeError):
        statistics.total_exits = 0


def test_custom_rules_that_empty_themselves_during_conversion_fail_cleanly():
    rules = {}

    class Shrinking(int):
        def __float__(self):
            rules.clear()
            return "not a float"

    rules.update(a=Shrinking(1), b=Shrinking(2))
    with pytest.raises(TypeError):
        zentho.ExitRules(custom_rules=rules)


@pytest.mark.parametrize("value", [-1, 2**32])
def test_unsigned_32_bit_fields_name_their_own_range(value):
    with pytest.raises(OverflowError, match="night_start_hour' is out of range for u32"):
        zentho.ExitRules(night_start_hour=value)
