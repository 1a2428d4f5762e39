"""The data intake, seen through the engine: bars from DataFrame-like data, signals from strategies."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zentho


def frame(rows=4, **overrides):
    columns = {
        "timestamp": np.arange(rows, dtype=np.int64) * 86_400,
        "open": np.full(rows, 100.0),
        "high": np.full(rows, 101.0),
        "low": np.full(rows, 99.0),
        "close": 100.0 + np.arange(rows, dtype=np.float64),
    }
    columns.update(overrides)
    return pd.DataFrame(columns)


class Column:
    def __init__(self, array):
        self.array = array

    def to_numpy(self):
        if isinstance(self.array, BaseException):
            raise self.array
        return self.array


class Table:
    """A DataFrame-like object whose columns and length are set freely."""

    def __init__(self, length, **columns):
        self.length, self.columns = length, columns

    def __len__(self):
        return self.length

    def __getitem__(self, name):
        return Column(self.columns[name])


def table(length, rows=None, **overrides):
    rows = length if rows is None else rows
    base = {name: np.asarray(values) for name, values in frame(rows).items()}
    base["signal"] = np.ones(rows, dtype=np.int64)
    base.update(overrides)
    return Table(length, **base)


class Recorder:
    """Captures the frame a strategy receives and answers with fixed signals."""

    def __init__(self, signals):
        self.signals = signals
        self.frame = None

    def generate_signals(self, data):
        self.frame = data
        return pd.Series(np.asarray(self.signals, dtype=np.int64))


def engine():
    return zentho.TradingEngine(enable_dynamic_tp_sl=False)


def test_strategy_receives_exactly_the_six_bar_columns():
    data = frame(3, volume=[5.0, 6.0, 7.0])
    data["extra"] = 1
    strategy = Recorder([0, 0, 0])
    engine().execute_backtest(strategy, data)
    assert list(strategy.frame.columns) == ["timestamp", "open", "high", "low", "close", "volume"]
    assert list(strategy.frame.index) == [0, 1, 2]
    assert strategy.frame["timestamp"].dtype == np.int64 and strategy.frame["volume"].tolist() == [5.0, 6.0, 7.0]


@pytest.mark.parametrize(
    "volume, expected",
    [
        (None, [0.0, 0.0, 0.0, 0.0]),
        (np.array([1, 2, 3, 4], dtype=np.int64), [0.0, 0.0, 0.0, 0.0]),
        (RuntimeError("broken volume"), [0.0, 0.0, 0.0, 0.0]),
        (np.array([1.0, 2.0]), [1.0, 2.0, 0.0, 0.0]),
        (np.arange(8, dtype=np.float64)[::2], [0.0, 0.0, 0.0, 0.0]),
    ],
)
def test_volume_probe_never_fails(volume, expected):
    extra = {} if volume is None else {"volume": volume}
    strategy = Recorder([0, 0, 0, 0])
    engine().execute_backtest(strategy, table(4, **extra))
    assert strategy.frame["volume"].tolist() == expected



class Interrupting(Table):
    """A table whose look-up of `volume` meets a Ctrl+C, as Python's handler raises it there."""

    def __getitem__(self, name):
        if name == "volume":
            raise KeyboardInterrupt
        return super().__getitem__(name)


class InterruptingLabel(str):
    """A column label whose comparison with "volume" meets a Ctrl+C."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        if other == "volume":
            raise KeyboardInterrupt
        return str.__eq__(self, other)


def frame_with_interrupting_label():
    data = frame(4).assign(signal=np.ones(4, dtype=np.int64))
    return data.rename(columns={"signal": InterruptingLabel("signal")})


@pytest.mark.parametrize("data, error", [
    pytest.param(lambda: Interrupting(4, **table(4).columns), KeyboardInterrupt, id="volume look-up"),
    pytest.param(lambda: table(4, volume=KeyboardInterrupt()), KeyboardInterrupt, id="volume to_numpy"),
    pytest.param(frame_with_interrupting_label, KeyboardInterrupt, id="label comparison"),
    pytest.param(lambda: table(4, volume=MemoryError()), MemoryError, id="volume out of memory"),
])
def test_a_probe_passes_on_a_ctrl_c_or_running_out_of_memory(data, error):
    # A failed probe only means "no volume", but a KeyboardInterrupt raised on the way is the user's, and
    # a probe that ran out of memory has failed rather than found no volume.
    with pytest.raises(error):
        zentho.TradingEngine().run_with_signals(data())


@pytest.mark.parametrize(
    "column, array, error, text",
    [
        ("timestamp", np.zeros(4), TypeError, "'ndarray' object cannot be converted to '1-D int64 array'"),
        ("close", np.zeros(4, dtype=np.int64), TypeError, "'ndarray' object cannot be converted to '1-D float64 array'"),
        ("open", [1.0, 2.0, 3.0, 4.0], TypeError, "'list' object cannot be converted to '1-D float64 array'"),
        ("close", np.ma.masked_array(np.zeros(4, dtype=np.int64)), TypeError,
         "^'ndarray' object cannot be converted to '1-D float64 array'$"),
        ("high", np.zeros((4, 1)), TypeError, "cannot be converted to '1-D float64 array'"),
        ("low", np.zeros(8)[::2], TypeError, "The given array is not contiguous"),
        ("close", np.zeros(3), ValueError, "column 'close' holds 3 values but the data has 4 rows"),
        ("timestamp", KeyError("timestamp"), KeyError, "timestamp"),
    ],
)
def test_required_columns_are_checked(column, array, error, text):
    engine_ = zentho.TradingEngine()
    with pytest.raises(error, match=text):
        engine_.run_with_signals(table(4, **{column: array}))
    assert engine_.generate_result().equity_curve == [100000.0]


def test_type_errors_come_before_contiguity_errors():
    data = table(4, open=np.zeros(8)[::2], close=np.zeros(4, dtype=np.int64))
    with pytest.raises(TypeError, match="cannot be converted"):
        engine().run_with_signals(data)


def test_longer_columns_and_an_empty_frame():
    result = engine().run_with_signals(table(2, rows=5))
    assert result.equity_curve_timestamps == [0, 86_400]
    empty = engine().run_with_signals(table(0))
    assert empty.equity_curve == [100000.0] and empty.trades == []


@pytest.mark.parametrize("length, error", [(-1, OverflowError), (2.5, TypeError)])
def test_bad_row_count(length, error):
    with pytest.raises(error):
        engine().run_with_signals(table(length, rows=4))


def test_enhanced_signals_pair_the_shortest_columns_and_read_levels():
    class Enhanced:
        def generate_enhanced_signals(self, data):
            return {
                "signal": pd.Series([1, 0, 0, 0, 4294967297, 0], dtype=np.int64),
                "take_profit": pd.Series([np.nan, 1e9, 1e9, 1e9, np.inf]),
                "stop_loss": pd.Series([np.nan, 1.0, 1.0, 1.0, 1.0]),
            }

        def generate_signals(self, data):
            raise AssertionError("not asked")

    result = engine().execute_backtest(Enhanced(), frame(6))
    # Five signals: the long from bar 0 closes on bar 1's signal 0; 4294967297 reads as 1 on bar 4.
    assert [trade.entry_time for trade in result.trades] == [0, 4 * 86_400]
    assert result.trades[0].take_profit is None and result.trades[1].take_profit == float("inf")
    assert len(result.equity_curve_timestamps) == 5


def test_attribute_errors_of_the_lookup_are_swallowed_others_pass():
    class Lookup:
        def __getattr__(self, name):
            if name == "generate_enhanced_signals":
                raise ValueError("look-up failed")
            raise AttributeError(name)

    with pytest.raises(ValueError, match="look-up failed"):
        engine().execute_backtest(Lookup(), frame())
    with pytest.raises(AttributeError):
        engine().execute_backtest(object(), frame())


@pytest.mark.parametrize(
    "answer, error, text",
    [
        (np.array([1, 0, 0, 0]), AttributeError, "to_numpy"),
        (pd.Series([1.0, 0.0, 0.0, 0.0]), TypeError, "cannot be converted to '1-D int64 array'"),
        (Column(np.zeros(8, dtype=np.int64)[::2]), TypeError, "The given array is not contiguous"),
    ],
)
def test_generate_signals_answers_are_checked(answer, error, text):
    class Strategy:
        def generate_signals(self, data):
            return answer

    with pytest.raises(error, match=text):
        engine().execute_backtest(Strategy(), frame())


@pytest.mark.parametrize(
    "signals, expected",
    [
        (np.array([0, 1, 1, 0], dtype=np.int32), 1),
        ([0, 1, 1, 0], 1),
        ((0, 1, 1, 0), 1),
        (np.array([0, 4294967297, 1, 0], dtype=np.int64), 1),
    ],
)
def test_signal_column_forms(signals, expected):
    assert engine().run_with_signals(table(4, signal=signals)).total_trades == expected


@pytest.mark.parametrize(
    "signals, error, text",
    [
        (np.array([0.0, 1.0, 1.0, 0.0]), TypeError, "integer"),
        ([0, 2147483648, 0, 0], OverflowError, "out of range integral type conversion attempted"),
        ("0110", TypeError, "str"),
        (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_signal_column_errors(signals, error, text):
    with pytest.raises(error, match=text):
        engine().run_with_signals(table(4, signal=signals))


def test_a_list_argument_emptied_during_conversion_fails_cleanly():
    weights = []

    class Shrinking:
        def __float__(self):
            weights.clear()
            return "not a float"

    weights.extend([Shrinking(), Shrinking()])
    with pytest.raises(TypeError):
        engine().run_multi_strategy([Recorder([0]), Recorder([0])], frame(1), None, weights)


def test_a_sequence_that_overstates_its_length():
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, index):
            if index < 4:
                return 0
            raise IndexError(index)

    with pytest.raises(IndexError):
        engine().run_with_signals(table(4, signal=Liar()))


# ---- sequences of floats given to analyze_importance and register_feature

NO_TRADES = ('{"initial_capital": 1.0, "final_capital": 1.0, "total_return": 0.0, "total_trades": 0, '
             '"winning_trades": 0, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [], '
             '"trades": [], "metrics": {}, "trade_analysis": {}, "total_commission": 0.0, '
             '"drawdown_series": [], "daily_returns": []}')

# Each call taking `values`, and what shows how it read them.
FLOAT_CALLS = {
    "analyze_importance": ("result = zentho.SensitivityEngine().analyze_importance(0.25, {'p': values})",
                           "result.performance_variance"),
    "register_feature": ("graph.register_feature('f', values)", "graph.calculate_feature('f')"),
}


def through(call, values):
    names = {"zentho": zentho, "graph": zentho.GraphAnalyzer(NO_TRADES), "values": values}
    statement, reading = FLOAT_CALLS[call]
    exec(statement, names)
    return eval(reading, names)


class IteratedList(list):
    """A list subclass whose items come from its own __iter__, as list(obj) would read them."""

    def __init__(self, items):
        super().__init__()
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("call", FLOAT_CALLS)
@pytest.mark.parametrize("form", [
    lambda a: a, lambda a: a[::3], lambda a: a[::-1], lambda a: a.astype(np.float32), lambda a: a.astype(">f8"),
    lambda a: (a * 1000).astype(np.int64), lambda a: tuple(a), lambda a: pd.Series(a), IteratedList,
], ids=["contiguous", "strided", "reversed", "float32", "big-endian", "int64", "tuple", "series", "list-subclass"])
def test_float_sequences_read_alike_in_every_form(call, form):
    values = form(np.random.default_rng(5).random(100_003))
    assert through(call, values) == through(call, [float(x) for x in values])


MEMORY = """
import resource, numpy as np, zentho
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
graph = zentho.GraphAnalyzer(NO_TRADES)
values = np.random.default_rng(1).random(8_000_000)  # 64 MB

def kilobytes(key):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key))

with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak starts again from here
before = kilobytes("VmRSS:")
CALL
print((kilobytes("VmHWM:") - before) * 1024 / values.nbytes)
"""


@pytest.mark.parametrize("call", FLOAT_CALLS)
def test_a_float64_array_is_copied_once(call):
    script = f"NO_TRADES = {NO_TRADES!r}\n" + MEMORY.replace("CALL", FLOAT_CALLS[call][0])
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert float(child.stdout) <= 1.2


def frame_from_row_dicts(data):
    """The strategy frame as one dict per bar would build it."""
    rows = len(data)
    volume = data["volume"].to_numpy() if "volume" in data.columns else np.zeros(0)
    return pd.DataFrame([
        {"timestamp": int(data["timestamp"].to_numpy()[i]), "open": float(data["open"].to_numpy()[i]),
         "high": float(data["high"].to_numpy()[i]), "low": float(data["low"].to_numpy()[i]),
         "close": float(data["close"].to_numpy()[i]),
         "volume": float(volume[i]) if i < len(volume) else 0.0}
        for i in range(rows)
    ])


@pytest.mark.parametrize("rows", [0, 1, 5])
def test_strategy_frame_equals_the_frame_built_from_row_dicts(rows):
    i64 = np.iinfo(np.int64)
    tricky = [np.nan, -0.0, np.inf, -np.inf, 1e308]
    data = frame(rows, timestamp=np.array([i64.min, i64.max, 0, -1, 7][:rows], dtype=np.int64),
                 open=np.array(tricky[:rows]), low=np.array(tricky[::-1][:rows]),
                 volume=np.array([5e-324, np.nan, -0.0, 3.0, 4.0][:rows]))
    for methods in ("execute_backtest", "run_intrabar_backtest", "run_multi_strategy"):
        strategy = Recorder([0] * rows)
        if methods == "run_multi_strategy":
            engine().run_multi_strategy([strategy], data)
        else:
            getattr(engine(), methods)(strategy, data)
        pd.testing.assert_frame_equal(strategy.frame, frame_from_row_dicts(data))
        if rows > 1:
            assert np.signbit(strategy.frame["open"].to_numpy()[1])  # -0.0 stays negative


@pytest.mark.parametrize(
    "data, expected",
    [(frame(3), [0.0, 0.0, 0.0]), (table(3, volume=np.array([9.0])), [9.0, 0.0, 0.0]),
     (table(3, volume=np.array([1.0, 2.0, 3.0, 4.0])), [1.0, 2.0, 3.0])],
)
def test_short_long_or_missing_volume_in_the_frame(data, expected):
    strategy = Recorder([0, 0, 0])
    engine().execute_backtest(strategy, data)
    assert strategy.frame["volume"].tolist() == expected


def test_a_strategy_changing_the_callers_data_does_not_change_the_run():
    data = frame(4)

    class Meddler:
        def generate_signals(self, frame_):
            data["close"].to_numpy()[:] = 1e9  # the caller's own array, in place
            return pd.Series(np.array([1, 1, 1, 0], dtype=np.int64))

    result = engine().execute_backtest(Meddler(), data)
    assert result.trades[0].exit_price == 103.0
    assert data["close"].tolist() == [1e9] * 4


def test_dataframe_columns_read_from_pandas_follow_later_changes():
    data = frame(4, signal=np.array([1, 1, 0, 0], dtype=np.int64))
    first = engine().run_with_signals(data)  # caches the columns
    data["close"] = data["close"] * 2
    data["signal"] = np.array([0, 1, 1, 0], dtype=np.int64)
    data["volume"] = pd.array([1, 2, 3, 4], dtype="Int64")  # an extension dtype: not float64, no volume
    second = engine().run_with_signals(data)
    assert first.trades[0].entry_price == 100.0 and second.trades[0].entry_price == 202.0
    strategy = Recorder([0] * 4)
    engine().execute_backtest(strategy, data)
    assert strategy.frame["volume"].tolist() == [0.0] * 4

    # A label duplicated after its column was read: pandas then answers with a frame of both columns.
    data = frame(4, volume=np.arange(4.0), signal=np.zeros(4, dtype=np.int64))
    data["volume"], data["close"]
    data.insert(0, "volume", np.ones(4), allow_duplicates=True)
    strategy = Recorder([0] * 4)
    engine().execute_backtest(strategy, data)
    assert strategy.frame["volume"].tolist() == [0.0] * 4
    data.insert(0, "close", np.ones(4), allow_duplicates=True)
    with pytest.raises(TypeError, match="cannot be converted to '1-D float64 array'"):
        engine().run_with_signals(data)

    duplicated = pd.concat([frame(4), frame(4)[["close"]]], axis=1)
    with pytest.raises(TypeError, match="cannot be converted to '1-D float64 array'"):
        engine().run_with_signals(duplicated.assign(signal=np.zeros(4, dtype=np.int64)))
