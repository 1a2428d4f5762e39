"""Ctrl+C reaches every long call within a second: the call raises KeyboardInterrupt, its object is left
as after any failed call, and the same call runs to the end afterwards."""
import os
import tempfile
from pathlib import Path

import pytest

from conftest import Child, interrupted_in_child
from test_data_converter import NO_TRADES


@pytest.fixture
def child_folder():
    """A folder for a child's files, given to it as TMPDIR; removed with all it holds, whatever the outcome."""
    with tempfile.TemporaryDirectory(prefix="zentho-interrupt-") as folder:
        yield Path(folder)


BARS = """
import numpy as np, pandas as pd, zentho
class Data:
    # Bar columns sharing one price array: large data at a fraction of the memory.
    def __init__(self, n, flip=None):
        price = 100.0 + np.sin(np.arange(n) / 50.0)
        self.columns = {"timestamp": np.arange(n, dtype=np.int64) * 60, "open": price, "high": price + 0.5,
                        "low": price - 0.5, "close": price,
                        "signal": ((np.arange(n) // (flip or n)) % 2).astype(np.int64)}
        self.n = n
    def __len__(self):
        return self.n
    def __getitem__(self, name):
        return Column(self.columns[name])
class Column:
    def __init__(self, values):
        self.values = values
    def to_numpy(self):
        return self.values
class Strategy:
    def generate_signals(self, frame):
        return pd.Series(((np.arange(len(frame)) // 7) % 2).astype(np.int64))
engine = zentho.TradingEngine()
"""

# Each engine call must leave a reset engine: that also proves the interrupt came from inside the call,
# since a call that had finished would leave its run in the engine.
ENGINE_AFTER = """
assert engine.generate_result().equity_curve == [100000.0], "the engine was not reset"
print(len(CALL().equity_curve))
"""


@pytest.mark.parametrize("setup, call", [
    ("data = Data(30_000_000, flip=11)", "engine.run_with_signals(data)"),
    ("data = Data(8_000_000)", "engine.execute_backtest(Strategy(), data)"),
    ("data = Data(3_000); minute = Data(6_000_000); minute.columns['timestamp'] = "
     "np.random.default_rng(1).permutation(minute.columns['timestamp'] // 60 * 30)",
     "engine.run_intrabar_backtest(Strategy(), data, minute)"),
    ("data = Data(4_000_000)",
     "engine.run_multi_strategy([Strategy(), Strategy(), Strategy()], data).portfolio_result"),
])
def test_engine_runs_answer_ctrl_c(setup, call):
    ended, elapsed, rest = interrupted_in_child(BARS + setup + f"\nCALL = lambda: {call}", "CALL()", ENGINE_AFTER)
    assert ended == "interrupted" and elapsed < 1.0
    assert int(rest[0]) > 1  # the same call afterwards runs to its end


CSV = """
import json, os, tempfile, time, zentho
from zentho import graph_backtester as gb
path = os.path.join(tempfile.gettempdir(), "prices.csv")
def write_csv(rows, period=60):
    # The rules below trade once per `period` bars.
    with open(path, "w") as out:
        out.write("timestamp,open,high,low,close,volume,rsi\\n")
        line = "{},100.0,101.0,99.0,100.5,10.0,{}\\n"
        out.write("".join(line.format(i, 20 + (i % period) * 60 // (period - 1)) for i in range(rows)))
rules = json.dumps({"entry_rules": [{"condition": "rsi < 40", "signal": "long"}],
                    "exit_rules": [{"condition": "rsi > 60", "reason": "high"}]})
"""


@pytest.mark.parametrize("setup, call, after", [
    ("write_csv(2_000_000)", "gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0)",
     "print(gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0).get_trade_count())"),
    ("", "gb.load_csv_info('/dev/zero')", "write_csv(3); print(gb.load_csv_info(path)['rows'])"),
    ("write_csv(600_000); trace = gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0)",
     "trace.to_json()", "print(len(trace.to_json()) > 0)"),
    ("write_csv(600_000); text = gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0).to_json()",
     "gb.PyGraphExecutionTrace.from_json(text)", "print(gb.PyGraphExecutionTrace.from_json(text).get_trade_count())"),
    ("write_csv(1_300_000, period=2); trace = gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0)",
     "trace.get_trades()", "print(len(trace.get_trades()))"),
])
def test_rule_strategy_calls_answer_ctrl_c(child_folder, setup, call, after):
    # Each call runs well over a second uninterrupted, so only a call that polls ends within a second.
    ended, elapsed, rest = interrupted_in_child(CSV + setup, call, after, delay=0.2,
                                                env=dict(os.environ, TMPDIR=str(child_folder)))
    assert ended == "interrupted" and elapsed < 1.0
    assert rest[0] not in ("0", "False")


@pytest.mark.parametrize("setup, call, after, expected", [
    ("", "zentho.SensitivityEngine().analyze_importance(0.0, {'p': values})",
     "print(zentho.SensitivityEngine().analyze_importance(0.0, {'p': range(5)}).performance_variance['p'])",
     ["2.0"]),
    ("graph = zentho.GraphAnalyzer(NO_TRADES)", "graph.register_feature('f', values)", """
try:
    graph.calculate_feature('f')
except KeyError:
    print('not registered')
graph.register_feature('f', range(5))
print(graph.calculate_feature('f'))
""", ["not registered", "[0.0, 1.0, 2.0, 3.0, 4.0]"]),
])
def test_long_sequences_of_floats_answer_ctrl_c(setup, call, after, expected):
    # Ten billion numbers, read one at a time: hours of work, which only a conversion that polls stops.
    prelude = (f"import resource, zentho\nresource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
               f"NO_TRADES = {NO_TRADES!r}\nvalues = range(10**10)\n")
    ended, elapsed, rest = interrupted_in_child(prelude + setup, call, after)
    assert ended == "interrupted" and elapsed < 1.0
    assert rest == expected + ["done"]


LARGE = BARS + f"NO_TRADES = {NO_TRADES!r}\n" + """
import os, sys, tempfile
folder = tempfile.gettempdir()
def dashboard_of(n):
    data = Data(n, flip=3)
    generator = zentho.DashboardGenerator()
    return generator, generator.generate_dashboard(engine.run_with_signals(data), data)
def quiet_console():
    # The library's warnings go to descriptor 1, past sys.stdout: only this script's lines stay there.
    sys.stdout = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
def reshaped(data, rows):
    # The bars of `data` at `rows` (a slice or an index array), as data of their own.
    shaped = Data(1)
    shaped.columns = {name: np.ascontiguousarray(values[rows]) for name, values in data.columns.items()}
    shaped.n = len(shaped.columns["timestamp"])
    return shaped
def frame(n):
    price = 100.0 + np.sin(np.arange(n) / 50.0)
    return pd.DataFrame({"timestamp": np.arange(n, dtype=np.int64) * 60, "open": price, "high": price + 0.5,
                         "low": price - 0.5, "close": price, "volume": price})
import json
from zentho import graph_backtester as gb
def price_file(times, features=0):
    # Bars at `times`, every price and feature 1: only the count and order of rows and columns matter.
    path = os.path.join(folder, "prices.csv")
    with open(path, "w") as out:
        out.write(",".join(["timestamp,open,high,low,close,volume"] + [f"f{i}" for i in range(features)]) + "\\n")
        tail = ",1" * (5 + features) + "\\n"
        out.write("".join(f"{t}{tail}" for t in times))
    return path
def all_of(clauses):
    return json.dumps({"entry_rules": [{"condition": " && ".join(clauses), "signal": "long"}], "exit_rules": []})
def wide_signals(nodes, features):
    # The JSON text of a trace of `nodes` Signal nodes that list `features` features each.
    listed = "{" + ", ".join(f'"f{i}": 1.5' for i in range(features)) + "}"
    node = '{"type": "Signal", "id": "s", "name": "x", "strength": 1.0, "time": 1, "features": ' + listed + "}"
    return '{"nodes": [' + ", ".join([node] * nodes) + '], "edges": [], "metadata": {}, "created_at": 0}'
"""


@pytest.mark.parametrize("setup, call, after, expected, delay", [
    ("generator, dashboard = dashboard_of(600_000)",
     "generator.export_to_json(dashboard, os.path.join(folder, 'dashboard.json'))",
     "generator.export_to_json(dashboard_of(100)[1], os.devnull)", ["✅ Дашборд экспортирован в /dev/null"], 0.15),
    # Signalled once the list (which polls as it is read) is converted: while the text is made.
    ("generator, dashboard = dashboard_of(300_000); trades = dashboard.extended_trades * 20",
     "generator.export_trades_to_csv(trades, os.path.join(folder, 'trades.csv'))",
     "generator.export_trades_to_csv(trades[:3], os.devnull)", ["✅ Торги экспортированы в /dev/null"], 1.0),
    # Dashboards of 200,000 trades over bars of unusual shapes, generated again and again: the last
    # thousand bars, the bars newest first, and every bar at one timestamp.
    *[(f"quiet_console(); data = Data(400_000, flip=1); generator = zentho.DashboardGenerator(); {setup}",
       "while True: generator.generate_dashboard(result, bars)",
       "print(len(generator.generate_dashboard(result, bars).equity_curve))", [expected], 0.3)
      for setup, expected in [
          ("result = engine.run_with_signals(data); bars = reshaped(data, slice(-1_000, None))", "1000"),
          ("result = engine.run_with_signals(data); bars = reshaped(data, slice(None, None, -1))", "400000"),
          ("bars = reshaped(data, slice(None)); bars.columns['timestamp'][:] = 0; "
           "result = engine.run_with_signals(bars)", "400000"),
      ]],
    ("variations = {f'p{i}': [1.0, 2.0, 3.0, 4.0] for i in range(1_500_000)}",
     "zentho.SensitivityEngine().analyze_importance(0.0, variations)",
     "print(zentho.SensitivityEngine().analyze_importance(0.0, {'p': [1.0, 3.0]}).performance_variance['p'])",
     ["2.0"], 0.15),
    ("result = zentho.SensitivityEngine().analyze_importance(0.0, {f'p{i}': [1.0] for i in range(2_500_000)})",
     "result.importance_scores", "print(len(result.performance_variance))", ["2500000"], 0.15),
    ("graph = zentho.GraphAnalyzer(NO_TRADES); graph.register_feature('f', np.arange(50_000_000, dtype=float))",
     "graph.calculate_feature('f')", "graph.register_feature('f', range(3)); print(graph.calculate_feature('f'))",
     ["[0.0, 1.0, 2.0]"], 0.15),
    ("env = zentho.RLEnvironment(window_size=600_000); env.load_data(frame(700_000)); env.reset()",
     "env.get_graph_observation()", "print(len(env.get_observation()))", ["3000003"], 0.15),
    ("symbols = [f'S{i}' for i in range(700_000)]", "zentho.MultiAssetRLEnvironment(symbols)",
     "small = zentho.MultiAssetRLEnvironment(symbols[:2], window_size=2)\n"
     "for symbol in symbols[:2]: small.load_data(symbol, frame(5))\n"
     "print(len(small.reset()[0]))", ["22"], 0.15),
    ("from zentho import graph_backtester as gb; wide = os.path.join(folder, 'wide.csv')\n"
     "with open(wide, 'w') as out: out.write(','.join(['timestamp,open,high,low,close,volume'] + "
     "[f'f{i}' for i in range(1_500_000)]) + '\\n')",
     "gb.load_csv_info(wide)",
     "with open(wide, 'w') as out: out.write('timestamp,open,high,low,close,volume\\n1,1,1,1,1,1\\n')\n"
     "print(gb.load_csv_info(wide)['rows']); os.remove(wide)", ["1"], 0.15),
    # Signalled past the load: a rule naming each of 40,000 features, each looked up among them all,
    # then 250 bars of 40,000 features each, polled per bar as a bar of a few.
    ("path = price_file(range(250), features=40_000); rules = all_of(f'f{i} > 0' for i in range(40_000))",
     "gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0)",
     "print(gb.run_graph_backtest_py(price_file(range(3), 2), all_of(['f0 > 0', 'f1 > 0']), 1000.0, 0.0, 0.0)"
     ".get_trade_count()); os.remove(path)", ["1"], 0.5),
    # One condition of 100,000 clauses over 4,096 bars: a run polled once every 4,096 bars.
    ("path = price_file(range(4096), features=1); rules = all_of(['f0 > 2'] * 100_000)",
     "gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0)",
     "print(gb.run_graph_backtest_py(price_file(range(3), 1), all_of(['f0 > 0'] * 3), 1000.0, 0.0, 0.0)"
     ".get_trade_count()); os.remove(path)", ["1"], 0.15),
    # Signalled past the load: 8,000,000 bars out of time order, sorted without a poll.
    ("path = price_file(np.random.default_rng(1).permutation(8_000_000).tolist())", "gb.load_csv_info(path)",
     "print(gb.load_csv_info(price_file([2, 1]))['rows']); os.remove(path)", ["2"], 1.3),
    # Thousands of nodes of 4,000 features each: the JSON forms polled once every 16,384 nodes.
    ("text = wide_signals(5_000, 4_000)", "gb.PyGraphExecutionTrace.from_json(text)",
     "print(gb.PyGraphExecutionTrace.from_json(wide_signals(2, 3)).get_node_counts())", ["{'Signal': 2}"], 0.15),
    ("trace = gb.PyGraphExecutionTrace.from_json(wide_signals(4_000, 4_000))", "trace.to_json()",
     "print(trace.get_node_counts(), gb.PyGraphExecutionTrace.from_json(wide_signals(2, 3)).to_json().count('f2'))",
     ["{'Signal': 4000} 2"], 0.15),
    # 100,000,000 windows, all made before the list of them polled.
    ("analyzer = zentho.WalkForwardAnalyzer()", "analyzer.get_windows(100_000_000, 0, 1, 1, False)",
     "print(len(analyzer.get_windows(10, 2, 2, 2, False)))", ["4"], 0.15),
])
def test_long_calls_over_large_inputs_answer_ctrl_c(child_folder, setup, call, after, expected, delay):
    # Each call runs well over a second uninterrupted. The exports go over files of an earlier export:
    # an interrupted one leaves them as they were, and no temporary file beside them.
    earlier = {"dashboard.json": "{}", "trades.csv": "trade_id\n"}
    for name, text in earlier.items():
        (child_folder / name).write_text(text)
    ended, elapsed, rest = interrupted_in_child(LARGE + setup, call, after, delay=delay,
                                                env=dict(os.environ, TMPDIR=str(child_folder)))
    assert ended == "interrupted" and elapsed < 1.0
    assert rest == expected + ["done"]
    assert {path.name: path.read_text() for path in child_folder.iterdir()} == earlier


# A SIGALRM handler that walks every object the collector tracks, as memory-dump and debugging handlers
# do, reading the last item of each long list and every item of each long dict. A walk outlasts the
# timer's period, so it is not begun again from within itself.
WALKING_HANDLER = """
import gc, signal, time
walking = False
walks = 0
def walk_objects(signum, frame):
    global walking, walks
    if walking:
        return
    walking = True
    walks += 1
    for found in gc.get_objects():
        if type(found) is list and len(found) > 1000:
            found[-1]
        elif type(found) is dict and len(found) > 1000:
            for item in found.items():
                pass
    walking = False
"""


@pytest.mark.parametrize("setup, call", [
    ("result = engine.run_with_signals(Data(3_000_000))", "result.equity_curve"),
    ("env = zentho.RLEnvironment(window_size=20_000); env.load_data(Data(25_000))", "env.reset()[0]"),
    ("env = zentho.RLEnvironment(window_size=20_000); env.load_data(Data(25_000)); env.reset()",
     "env.get_graph_observation()"),
])
def test_signal_handlers_never_see_a_list_being_filled(setup, call):
    # Building a long list polls for Ctrl+C, and a poll runs signal handlers: one that meets the list
    # before its every slot is set reads an empty slot and crashes the interpreter.
    code = BARS + WALKING_HANDLER + setup + f"""
signal.signal(signal.SIGALRM, walk_objects)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
start = time.monotonic()
while time.monotonic() - start < 1.0:
    built = {call}
signal.setitimer(signal.ITIMER_REAL, 0)
print(walks, gc.is_tracked(built))
"""
    with Child(code) as child:
        lines, status = child.rest(timeout=60)
    assert status == 0
    walks, tracked = lines[-1].split()
    assert int(walks) > 20  # the handler ran throughout
    assert tracked == "True"  # once built, the collector sees it again
