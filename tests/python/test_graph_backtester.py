"""The graph_backtester submodule: its functions, PyGraphExecutionTrace and the trace's JSON form."""
import inspect
import json

import pytest

import zentho

gb = zentho.graph_backtester
Trace = gb.PyGraphExecutionTrace

HEADER = "timestamp,open,high,low,close,volume,rsi\n"


@pytest.fixture
def csv(tmp_path):
    """Writes a price file and returns its path as a str."""

    def write(text, name="prices.csv"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)

    return write


def strategy(entries=(), exits=(), **settings):
    return json.dumps({"entry_rules": list(entries), "exit_rules": list(exits), **settings})


def test_submodule_contents_signatures_and_docstrings():
    import graph_backtester

    assert gb.__all__ == ["PyGraphExecutionTrace", "run_graph_backtest_py", "load_csv_info", "validate_strategy_json"]
    assert graph_backtester.PyGraphExecutionTrace is Trace
    assert graph_backtester.__all__ == gb.__all__
    functions = {
        "run_graph_backtest_py": ("(csv_file, strategy_json, initial_capital, commission, slippage)",
                                  "Python function to run graph backtest"),
        "load_csv_info": ("(csv_file)", "Python function to load CSV data info"),
        "validate_strategy_json": ("(strategy_json)", "Python function to validate strategy JSON"),
    }
    for name, (signature, doc) in functions.items():
        function = getattr(gb, name)
        assert function.__name__ == name
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ == doc
    assert Trace.__doc__ == "Python wrapper for GraphExecutionTrace"
    assert str(inspect.signature(Trace)) == "()"
    methods = {
        "to_json": "Export to JSON string", "from_json": "Import from JSON string",
        "get_trades": "Get all trades as list of dictionaries", "get_metrics": "Get performance metrics",
        "get_node_counts": "Get nodes count by type", "get_trade_count": "Get number of trades",
    }
    for name, doc in methods.items():
        assert getattr(Trace, name).__doc__ == doc
    assert str(inspect.signature(Trace.from_json)) == "(json)"
    assert str(inspect.signature(Trace.get_trades)) == "(self, /)"
    with pytest.raises(TypeError):
        type("Sub", (Trace,), {})
    with pytest.raises(TypeError):
        Trace(1)


def test_empty_trace():
    trace = Trace()
    assert trace.get_trades() == [] and trace.get_metrics() == {} and trace.get_node_counts() == {}
    assert trace.get_trade_count() == 0
    assert repr(trace) == "PyGraphExecutionTrace(nodes=0, edges=0, trades=0)"
    lines = trace.to_json().split("\n")
    assert lines[:4] == ["{", '  "nodes": [],', '  "edges": [],', '  "metadata": {},']
    assert lines[4].startswith('  "created_at": ') and lines[5] == "}" and len(lines) == 6
    assert int(lines[4].split(": ")[1]) > 1_600_000_000


def test_small_run_ids_trades_metrics_and_counts(csv):
    path = csv(HEADER + "1,100,100,100,100,1,20\n2,100,111,100,105,1,50\n3,105,106,90,95,1,20\n4,96,96,96,96,1,50\n")
    rules = strategy([{"condition": "rsi < 30", "signal": "buy"}], take_profit_pct=0.1, position_size=2)
    trace = gb.run_graph_backtest_py(path, rules, 10000, 1.0, 0.5)

    document = json.loads(trace.to_json())
    assert document["metadata"] == {"initial_capital": "10000", "commission": "1", "slippage": "0.5"}
    ids = [node["id"] for node in document["nodes"]]
    assert ids[:9] == ["feat_1", "feat_2", "feat_3", "feat_4", "feat_5", "feat_6", "sig_7", "entry_8", "n9"]
    assert [(e["from"], e["to"], e["label"], e["weight"]) for e in document["edges"]][:2] == [
        ("sig_7", "entry_8", "triggered", None), ("entry_8", "exit_16", "closed_by", None)]

    trades = trace.get_trades()
    assert [list(t) for t in trades] == [["entry_time", "entry_price", "quantity", "direction", "exit_time",
                                          "exit_price", "pnl", "exit_reason", "duration"]] * 2
    first, second = trades
    assert (first["entry_time"], first["entry_price"], first["quantity"], first["direction"]) == (1, 100.5, 2.0, 1)
    assert (first["exit_time"], first["exit_reason"], first["duration"]) == (2, "TakeProfit", 1)
    assert first["exit_price"] == pytest.approx(110.05)
    assert first["pnl"] == pytest.approx(18.1)
    assert (second["entry_time"], second["exit_time"], second["exit_reason"]) == (3, 4, "EndOfData")
    assert second["pnl"] == pytest.approx((95.5 - 95.5) * 2 - 1)
    assert all(type(t[k]) is int for t in trades for k in ("entry_time", "direction", "exit_time", "duration"))

    metrics = trace.get_metrics()
    assert metrics["total_trades"] == 2.0 and type(metrics["total_trades"]) is float
    assert metrics["win_rate"] == 0.5
    assert metrics["profit_factor"] == pytest.approx(18.1)
    # Four bars of six features and a snapshot; two trades; eight final and five capital metrics.
    assert trace.get_node_counts() == {"Entry": 2, "Exit": 2, "Signal": 2, "Feature": 24, "Metric": 4 + 8 + 5}
    assert trace.get_trade_count() == 2
    assert repr(trace) == f"PyGraphExecutionTrace(nodes={len(ids)}, edges=4, trades=2)"
    capital = {n["name"]: n["value"] for n in document["nodes"] if n["type"] == "Metric" and n["context"] == "capital"}
    assert list(capital) == ["initial_capital", "final_capital", "total_return_pct", "max_drawdown", "sharpe_ratio"]
    assert capital["sharpe_ratio"] == 0.0


def test_json_round_trip_keeps_counts_and_creation_time(csv):
    path = csv(HEADER + "1,1,2,0.5,1,10,20\n2,1,2,0.5,1.5,10,80\n")
    rules = strategy([{"condition": "rsi < 30", "signal": "buy"}], [{"condition": "rsi > 70", "reason": "ob"}])
    trace = gb.run_graph_backtest_py(path, rules, 1000.0, 0.0, 0.0)
    text = trace.to_json()
    again = Trace.from_json(json=text)
    assert again.to_json() == text
    assert again.get_node_counts() == trace.get_node_counts()
    assert again.get_trades() == trace.get_trades()
    assert repr(again) == repr(trace)
    assert Trace().from_json(text).get_trade_count() == 1


# A capital of 0 and a NaN cell give non-finite values, written as null; reading takes them as NaN.
def test_traces_with_non_finite_values_import_again(csv):
    path = csv(HEADER + "1,1,1,1,1,1,nan\n2,1,1,1,1,1,inf\n")
    trace = gb.run_graph_backtest_py(path, strategy([{"condition": "close > 0", "signal": "buy"}]), 0, 0, 0)
    text = trace.to_json()
    document = json.loads(text)
    rsi = [n["value"] for n in document["nodes"] if n["type"] == "Feature" and n["name"] == "rsi"]
    assert rsi == [None, None]
    signal = next(n for n in document["nodes"] if n["type"] == "Signal")
    assert signal["features"]["rsi"] is None and signal["features"]["total_return_pct"] is None

    again = Trace.from_json(text)
    assert again.to_json() == text
    assert again.get_node_counts() == trace.get_node_counts()


def test_from_json_errors():
    with pytest.raises(ValueError) as error:
        Trace.from_json("{}")
    assert str(error.value) == "JSON deserialization error: missing field `nodes` at line 1 column 2"
    with pytest.raises(ValueError, match="^JSON deserialization error: "):
        Trace.from_json("")
    bad_kind = '{"nodes": [{"type": "entry"}], "edges": [], "metadata": {}, "created_at": 0}'
    with pytest.raises(ValueError) as error:
        Trace.from_json(bad_kind)
    assert str(error.value) == ("JSON deserialization error: unknown variant `entry`, expected one of `Entry`, `Exit`, "
                                "`Signal`, `Feature`, `Pattern`, `Metric` at line 1 column 27")
    with_nul = '{"nodes": [{"type": "En\\u0000try"}], "edges": [], "metadata": {}, "created_at": 0}'
    with pytest.raises(ValueError) as error:
        Trace.from_json(with_nul)
    assert str(error.value) == ("JSON deserialization error: unknown variant `En\x00try`, expected one of `Entry`, "
                                "`Exit`, `Signal`, `Feature`, `Pattern`, `Metric` at line 1 column 33")
    with pytest.raises(TypeError, match="json"):
        Trace.from_json(5)
    with pytest.raises(TypeError):
        Trace.from_json()


def test_analysis_of_an_imported_trace():
    def entry(id_, time, price=1.0):
        return {"type": "Entry", "id": id_, "time": time, "price": price, "quantity": 1, "direction": -1}

    def exit_(id_, entry_id, pnl, time=5):
        return {"type": "Exit", "id": id_, "time": time, "price": 2, "pnl": pnl, "reason": "StopLoss",
                "entry_id": entry_id}

    nodes = [
        entry("a", 10), {"type": "Feature", "id": "b", "name": "x", "value": 1, "time": 0}, entry("b", 11),
        exit_("x1", "a", 10), exit_("x2", "a", -5, time=3), exit_("x3", "b", 99), exit_("x4", "none", 99),
        exit_("x5", "a", 0), {"type": "Pattern", "id": "p", "label": "l", "confidence": 0.5, "time": 1,
                              "features": ["f"]},
    ]
    trace = Trace.from_json(json.dumps({"nodes": nodes, "edges": [], "metadata": {}, "created_at": 0}))
    trades = trace.get_trades()
    assert [t["pnl"] for t in trades] == [10.0, -5.0, 0.0]
    assert trades[1]["duration"] == -7 and trades[1]["direction"] == -1
    assert trace.get_metrics() == {"total_trades": 3.0, "winning_trades": 1.0, "losing_trades": 1.0,
                                   "win_rate": 1 / 3, "total_pnl": 5.0, "avg_win": 10.0, "avg_loss": -5.0,
                                   "profit_factor": 2.0}
    assert trace.get_node_counts() == {"Entry": 2, "Exit": 5, "Feature": 1, "Pattern": 1}
    assert type(trace.get_node_counts()["Exit"]) is int
    assert repr(trace) == "PyGraphExecutionTrace(nodes=9, edges=0, trades=3)"


def test_run_errors(csv):
    good = strategy()
    with pytest.raises(RuntimeError, match=r"^Backtest error: Data Error: IO error: No such file or directory"):
        gb.run_graph_backtest_py("/nonexistent/prices.csv", good, 1.0, 0.0, 0.0)
    path = csv(HEADER + "1,1,1,1,1,1,1\n")
    cases = [
        (csv(HEADER, "empty.csv"), good, "Backtest error: Data Error: No data provided"),
        (path, strategy([{"condition": "", "signal": "s"}]),
         "Backtest error: Strategy Error: Invalid syntax: Empty expression"),
        (csv("timestamp,open,high,low,close\n", "bad.csv"), "[",
         "Backtest error: Data Error: Invalid format: Missing required column: volume"),
        (csv(HEADER + "1,1,1,1,x,1,1\n", "cell.csv"), good,
         "Backtest error: Data Error: Parse error: Line 2: Cannot parse 'close' as f64: invalid float literal"),
    ]
    for file, rules, message in cases:
        with pytest.raises(RuntimeError) as error:
            gb.run_graph_backtest_py(file, rules, 1.0, 0.0, 0.0)
        assert str(error.value) == message
    with pytest.raises(TypeError, match="csv_file"):
        gb.run_graph_backtest_py(5, good, 1.0, 0.0, 0.0)
    with pytest.raises(TypeError, match="slippage"):
        gb.run_graph_backtest_py(path, good, 1.0, 0.0, "0")

    class Capital:
        def __float__(self):
            return 250.0

    trace = gb.run_graph_backtest_py(csv_file=path, strategy_json=good, initial_capital=Capital(), commission=0,
                                     slippage=0)
    assert json.loads(trace.to_json())["metadata"]["initial_capital"] == "250"


def test_failing_conditions_are_reported_on_standard_error(csv, capfd):
    path = csv(HEADER + "1,1,1,1,1,1,1\n2,1,1,1,1,1,1\n")
    rules = strategy([{"condition": "macd > 0", "signal": "buy"}])
    trace = gb.run_graph_backtest_py(path, rules, 100.0, 0.0, 0.0)
    assert trace.get_trade_count() == 0
    assert capfd.readouterr().err == "Error evaluating entry condition 'buy': UnknownFeature(\"macd\")\n" * 2


def test_load_csv_info(csv):
    info = gb.load_csv_info(csv(" timestamp ,open,high,low,close,volume,rsi,,rsi\n3,1,1,1,1,1,1,,1\n\n1,1,1,1,1,1,1,,1\n"))
    assert info == {"rows": 2, "headers": ["timestamp", "open", "high", "low", "close", "volume", "rsi", "", "rsi"],
                    "features": ["rsi", "", "rsi"], "start_time": 1, "end_time": 3}
    assert gb.load_csv_info(csv(HEADER, "empty.csv")) == {
        "rows": 0, "headers": HEADER.strip().split(","), "features": ["rsi"]}
    with pytest.raises(OSError) as error:
        gb.load_csv_info(csv("timestamp,open,high,low,close\n", "bad.csv"))
    assert str(error.value) == 'CSV loading error: InvalidFormat("Missing required column: volume")'
    with pytest.raises(IOError, match=r"^CSV loading error: IoError\("):
        gb.load_csv_info("/nonexistent/prices.csv")
    with pytest.raises(TypeError, match="csv_file"):
        gb.load_csv_info(None)


def test_validate_strategy_json():
    assert gb.validate_strategy_json(strategy()) == {
        "valid": True, "entry_rules_count": 0, "exit_rules_count": 0, "has_stop_loss": False,
        "has_take_profit": False, "position_size": 1.0}
    full = strategy([{"condition": "nobody_offers_this > 1", "signal": "s"}] * 2, [{"condition": "x", "reason": "r"}],
                    stop_loss_pct=0.02, take_profit_pct=None, position_size=3)
    assert gb.validate_strategy_json(strategy_json=full) == {
        "valid": True, "entry_rules_count": 2, "exit_rules_count": 1, "has_stop_loss": True,
        "has_take_profit": False, "position_size": 3.0}
    broken = strategy(exits=[{"condition": "close >", "reason": "r"}])
    assert gb.validate_strategy_json(broken) == {"valid": False, "error": "Invalid syntax: Unexpected end of expression"}
    assert gb.validate_strategy_json("x") == {"valid": False, "error": "expected value at line 1 column 1"}
    with_nul = strategy([{"condition": "a > 1 b\u0000c", "signal": "long"}])
    assert gb.validate_strategy_json(with_nul)["error"] == "Invalid syntax: Unexpected token: b\x00c"
