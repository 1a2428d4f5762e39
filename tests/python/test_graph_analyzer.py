"""GraphAnalyzer and its records as Python sees them: construction, queries, fixed patterns, report,
export, look-ups, features, argument errors, holds, memory exhaustion and Ctrl+C."""
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import zentho

from conftest import interrupted_in_child


def result_json(trades):
    return json.dumps({
        "initial_capital": 100000.0, "final_capital": 100000.0, "total_return": 0.0, "total_trades": len(trades),
        "winning_trades": 0, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [],
        "trades": trades, "metrics": {}, "trade_analysis": {}, "total_commission": 0.0,
        "drawdown_series": [], "daily_returns": [],
    })


def trade(entry_time, pnl, reason="Signal", price=100.0, exit_time=None):
    return {
        "entry_time": entry_time, "exit_time": entry_time + 60 if exit_time is None else exit_time,
        "entry_price": price, "exit_price": price + pnl, "side": "long", "pnl": pnl, "returns": 0.0,
        "exit_reason": reason, "contract_size": 1.0, "quantity": 2.0, "commission_amount": 0.0,
    }


def analyzer(*trades):
    return zentho.GraphAnalyzer(result_json(list(trades)))


@pytest.fixture
def three():
    """Trades 0 (take profit, won) and 2 (won) share a price group with 1 far off; 1 lost."""
    return analyzer(trade(0, 5.0, "TakeProfit"), trade(100, -2.0, "StopLoss", price=200.0), trade(200, 1.0, price=101.0))


def by_id(matches):
    return {m.pattern_id: m for m in matches}


# ---- construction


def test_constructor_reads_a_result_or_refuses_it():
    assert str(__import__("inspect").signature(zentho.GraphAnalyzer)) == "(backtest_results_json)"
    assert zentho.GraphAnalyzer.__doc__ == "Main GraphAnalyzer class"
    with pytest.raises(ValueError) as error:
        zentho.GraphAnalyzer("{}")
    assert str(error.value) == "Invalid JSON: missing field `initial_capital` at line 1 column 2"
    with pytest.raises(ValueError, match="^Invalid JSON: unknown variant `takeprofit`, expected one of `None`"):
        analyzer(trade(0, 1.0, "takeprofit"))
    with pytest.raises(TypeError, match="backtest_results_json"):
        zentho.GraphAnalyzer(b"{}")


def test_a_result_without_trades_gives_an_empty_graph(capfd):
    empty = analyzer()
    assert empty.find_patterns("Long") == []
    assert empty.find_correlation_clusters() == []
    assert empty.find_hedge_fund_patterns() == []
    assert empty.get_nodes_in_range(-(2**63), 2**63 - 1) == []
    assert empty.get_node_edges("entry_0") == []
    assert json.loads(empty.export_graph()) == {
        "edges": [], "metadata": {"edge_count": 0, "feature_count": 0, "node_count": 0}, "nodes": []}
    assert empty.generate_pattern_report() == (
        "🔍 TRADING PATTERN ANALYSIS REPORT\n" + "=" * 50 + "\n\n📊 Total Patterns Found: 0\n\n")
    assert capfd.readouterr().out == "🔧 GraphAnalyzer: Found 0 total patterns, 0 unique after deduplication\n" * 2


# ---- queries


def test_find_patterns(three):
    tp = three.find_patterns("High_Confidence_Long → TP Hit")
    assert [m.pattern_id for m in tp] == ["pattern_entry_0_High_Confidence_Long__to__TP_Hit"]
    match = tp[0]
    assert match.confidence == pytest.approx(0.85)
    assert (match.start_time, match.end_time) == (0, 3_600_000)
    assert match.nodes == ["entry_0", "exit_0", "entry_2"]
    assert match.features == {}
    outcome = match.outcome
    assert (outcome.success, outcome.pnl, outcome.duration, outcome.exit_reason) == (True, 5.0, 3_600_000, "Success")
    assert type(outcome).__name__ == "PatternOutcome" and not hasattr(zentho, "PatternOutcome")

    assert sorted(m.pattern_id for m in three.find_patterns("LossToWin → Profitable_Trade")) == [
        "pattern_entry_0_LossToWin__to__Profitable_Trade", "pattern_entry_2_LossToWin__to__Profitable_Trade"]
    assert {m.confidence for m in three.find_patterns("Long")} == {0.8}
    assert three.find_patterns("Short") == []
    assert three.find_patterns("") == []
    assert three.find_patterns("a>b>c") == []


@pytest.mark.parametrize("query", ["x > abc", "Long → rsi >", "rsi > 1e", "rsi > 0x1"])
def test_an_invalid_number_fails_the_query(three, query):
    with pytest.raises(ValueError) as error:
        three.find_patterns(query)
    assert str(error.value) == "Invalid numeric value"


def test_query_must_be_a_str(three):
    with pytest.raises(TypeError, match="query"):
        three.find_patterns(None)


def test_feature_thresholds(three):
    three.register_feature("RSI", [1.0, 2.0, 3.0])  # entry times 0, 100, 200 read indices 0, 1, 2
    assert sorted(m.pattern_id for m in three.find_patterns("RSI > 1.5")) == [
        "pattern_entry_1_RSI_>_1.5", "pattern_entry_2_RSI_>_1.5"]
    assert three.find_patterns("RSI > nan") == []
    three.register_feature("empty", [])
    assert three.find_patterns("empty > -inf") == []
    three.register_feature("Volatility_Regime", [50.0])
    matches = by_id(three.find_patterns("High_Vol_Regime → Profitable_Trade"))
    assert len(matches) == 3  # the threshold alone is half of two conditions
    assert matches["pattern_entry_1_High_Vol_Regime__to__Profitable_Trade"].confidence == 1.0


def test_nan_prices_stay_out_of_price_groups():
    unpriced = [trade(0, 1.0), trade(1, 1.0)]
    for t in unpriced:
        t["entry_price"] = None  # null reads as NaN
    graph = analyzer(*unpriced, trade(2, 1.0))
    assert graph.find_correlation_clusters() == []
    assert [getattr(e, "to") for e in graph.get_node_edges("entry_0")] == ["exit_0"]


def test_nodes_are_the_entry_and_the_targets_of_its_edges():
    """A match's nodes: its entry, then the `to` of every edge leaving it (its exit and the later entries of
    its price group); a cluster's: the entry the walk reached first, then the rest of its group."""
    prices = [100.0, 250.0, 101.0, 99.0, 250.5, 104.0, 100.5, 251.0]
    graph = analyzer(*[trade(10 * i, 1.0 - i % 2, price=p) for i, p in enumerate(prices)])
    matches = graph.find_patterns("Long")
    assert len(matches) == len(prices)
    for match in matches:
        entry = "entry_" + match.pattern_id.split("_")[2]
        targets = [getattr(e, "to") for e in graph.get_node_edges(entry) if getattr(e, "from") == entry]
        assert match.nodes == [entry] + targets
    by_entry = {m.pattern_id.split("_")[2]: m for m in matches}
    assert by_entry["2"].nodes == ["entry_2", "exit_2", "entry_3", "entry_5", "entry_6"]
    groups = [["entry_0", "entry_2", "entry_3", "entry_5", "entry_6"], ["entry_1", "entry_4", "entry_7"]]
    clusters = graph.find_correlation_clusters()
    for cluster in clusters:
        group = next(g for g in groups if cluster.nodes[0] in g)
        assert cluster.nodes == [cluster.nodes[0]] + [e for e in group if e != cluster.nodes[0]]
    assert sorted(sorted(c.nodes) for c in clusters) == sorted(groups)

    # Each read is a new list; a match keeps its nodes after the analyzer is gone.
    match = by_entry["0"]
    first = match.nodes
    first.append("x")
    assert match.nodes == ["entry_0", "exit_0", "entry_2", "entry_3", "entry_5", "entry_6"]
    assert match.nodes is not match.nodes
    del graph, matches, by_entry
    assert match.nodes == ["entry_0", "exit_0", "entry_2", "entry_3", "entry_5", "entry_6"]
    assert [c.nodes[0] in g for c in clusters for g in groups].count(True) == 2


# ---- fixed patterns and clusters


def test_hedge_fund_patterns_and_their_console_line(three, capfd):
    matches = three.find_hedge_fund_patterns()
    assert len(matches) == 2 + 2 + 1 + 2
    assert capfd.readouterr().out == "🔧 GraphAnalyzer: Found 7 total patterns, 7 unique after deduplication\n"
    again = three.find_hedge_fund_patterns()
    assert {m.pattern_id for m in again} == {m.pattern_id for m in matches}
    assert capfd.readouterr().out.count("\n") == 1


def test_a_console_that_cannot_be_written_loses_the_line():
    child = run_child("""
        import os, sys, zentho
        text = '[1.0, 1.0, 0.0, 0, 0, 0, [], [], [[0, 1, 5.0, 6.0, "long", 1.0, 0.0, "Signal", 1, 1, 0, null, null]], {}, {}, 0.0, [], []]'
        graph = zentho.GraphAnalyzer(text)
        read_end, write_end = os.pipe()
        os.close(read_end)
        os.dup2(write_end, 1)  # a pipe nobody reads: writing fails with EPIPE
        print(len(graph.find_hedge_fund_patterns()), len(graph.generate_pattern_report()) > 0, file=sys.stderr)
        os.close(1)
        print(len(graph.find_hedge_fund_patterns()), file=sys.stderr)
    """)
    assert child.returncode == 0, child.stderr
    assert child.stderr == "3 True\n3\n"


def test_correlation_clusters():
    graph = analyzer(trade(0, 5.0), trade(1, 3.0, price=10.0), trade(2, -2.0, price=102.0), trade(3, 1.0, price=99.0),
                     trade(4, 3.0, price=10.1))
    (cluster,) = graph.find_correlation_clusters()
    assert cluster.pattern_id == "correlation_cluster_0"
    assert cluster.nodes == ["entry_0", "entry_2", "entry_3"]
    assert cluster.confidence == pytest.approx(2 / 3)
    assert (cluster.start_time, cluster.end_time) == (0, 0)
    assert cluster.outcome.success is True
    assert cluster.outcome.pnl == pytest.approx(4 / 3)
    assert (cluster.outcome.duration, cluster.outcome.exit_reason) == (0, "Cluster Analysis")


# ---- statistics, report, explanations


def test_pattern_statistics(three):
    assert three.get_pattern_statistics([]) == {}
    made = [zentho.PatternMatch("a", c, 0, 0) for c in (0.2, 0.4, 0.6)]
    stats = three.get_pattern_statistics(made)
    assert stats["total_matches"] == 3.0 and stats["success_rate"] == 0.0
    assert stats["total_pnl"] == 0.0 and math.copysign(1.0, stats["total_pnl"]) == -1.0
    assert stats["avg_confidence"] == pytest.approx(0.4)
    found = three.find_patterns("Long")
    assert three.get_pattern_statistics(tuple(found))["total_pnl"] == 4.0
    with pytest.raises(TypeError, match="pattern_matches"):
        three.get_pattern_statistics("abc")
    with pytest.raises(TypeError, match="pattern_matches"):
        three.get_pattern_statistics([made[0], 1])


def test_report(three, capfd):
    report = three.generate_pattern_report()
    assert capfd.readouterr().out == "🔧 GraphAnalyzer: Found 7 total patterns, 7 unique after deduplication\n"
    assert report == (
        "🔍 TRADING PATTERN ANALYSIS REPORT\n" + "=" * 50 + "\n\n"
        "📊 Total Patterns Found: 7\n"
        "✅ Overall Success Rate: 100.0%\n"
        "💰 Total Pattern PnL: $23.00\n\n"
        "🎯 pattern Patterns:\n   Count: 7\n   Success Rate: 100.0%\n   Total PnL: $23.00\n\n")


def test_explanations(three):
    closing = "⚡ Автоматически сгенерировано ZENTHO GraphAnalyzer"
    assert three.explain_pattern("High_Confidence") == (
        "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ\n" + "=" * 40 + "\n\n\n\n" + closing)
    recovery = three.explain_pattern("LossToWin")
    assert recovery.startswith("🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА\n" + "=" * 40 + "\n\n📉➡️📈 Паттерн:\n")
    assert recovery.endswith("   • Доверьтесь системе и процессу\n\n\n" + closing)
    fallback = three.explain_pattern("pattern_entry_0_Long")
    assert "📋 Идентификатор паттерна: pattern_entry_0_Long\n\n" in fallback
    assert three.explain_pattern("High_Vol").startswith("🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА\n")
    with pytest.raises(TypeError, match="pattern_id"):
        three.explain_pattern(7)


# ---- export and look-ups


def test_export_layout(three):
    three.register_feature("a", [1.0])
    three.register_feature("b", [])
    three.register_feature("a", [2.0])
    text = three.export_graph()
    assert text.startswith('{\n  "edges": [\n    {\n      "edge_type": {\n        "Temporal": {\n')
    assert not text.endswith("\n")
    document = json.loads(text)
    assert list(document) == ["edges", "metadata", "nodes"]
    assert document["metadata"] == {"edge_count": 3 + 0 + 2 + 1, "feature_count": 2, "node_count": 6}
    edge = document["edges"][0]
    assert list(edge) == ["edge_type", "from", "metadata", "to", "weight"]
    assert edge["edge_type"] == {"Temporal": {"duration": 60, "weight": 1.0}}
    assert document["edges"][-1] == {"edge_type": {"Correlation": {"correlation": 0.75, "significance": 0.9}},
                                     "from": "entry_0", "metadata": {}, "to": "entry_2", "weight": 0.4}
    exits = [n for n in document["nodes"] if n["id"] == "exit_1"]
    assert exits == [{"id": "exit_1", "metadata": {}, "timestamp": 160, "node_type": {"Exit": {
        "duration": 60, "exit_reason": "StopLoss", "features": {}, "pnl": -2.0, "price": 198.0, "timestamp": 160}}}]
    assert list(exits[0]["node_type"]["Exit"]) == ["duration", "exit_reason", "features", "pnl", "price", "timestamp"]


def test_node_edges_are_copies(three):
    edges = three.get_node_edges("exit_0")
    assert [(getattr(e, "from"), e.to, e.weight) for e in edges] == [("entry_0", "exit_0", 1.0), ("exit_0", "entry_1", 0.5)]
    assert type(edges[0]).__name__ == "GraphEdge" and type(edges[0]).__doc__ == "Graph edge connecting two nodes"
    setattr(edges[0], "from", "elsewhere")
    edges[0].weight = 7
    assert (getattr(edges[0], "from"), edges[0].weight) == ("elsewhere", 7.0)
    assert getattr(three.get_node_edges("exit_0")[0], "from") == "entry_0"
    metadata = edges[0].metadata
    metadata["x"] = "y"
    assert edges[0].metadata == {} and edges[0].metadata is not edges[0].metadata
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(edges[0], "to")
    with pytest.raises(TypeError):
        edges[0].weight = "heavy"
    assert three.get_node_edges("entry_9") == [] and three.get_node_edges("") == []
    with pytest.raises(TypeError, match="No constructor defined for GraphEdge"):
        zentho.GraphEdge()


def test_nodes_in_range():
    graph = analyzer(trade(5, 1.0, exit_time=5), trade(3, 1.0, exit_time=9))
    nodes = graph.get_nodes_in_range(5, 5)
    assert [(n.id, n.timestamp, n.metadata) for n in nodes] == [("entry_0", 5, {}), ("exit_0", 5, {})]
    assert [n.id for n in graph.get_nodes_in_range(0, 100)] == ["entry_1", "entry_0", "exit_0", "exit_1"]
    assert graph.get_nodes_in_range(9, 1) == []
    nodes[0].id = "changed"
    nodes[0].timestamp = -1
    assert graph.get_nodes_in_range(5, 5)[0].id == "entry_0"
    with pytest.raises(OverflowError, match="start_time"):
        graph.get_nodes_in_range(2**63, 0)
    with pytest.raises(TypeError, match="end_time"):
        graph.get_nodes_in_range(0, 1.5)
    with pytest.raises(TypeError, match="No constructor defined for GraphNode"):
        zentho.GraphNode()


# ---- features


def test_register_and_calculate_features(three):
    with pytest.raises(KeyError) as error:
        three.calculate_feature("rsi")
    assert error.value.args == ("Feature 'rsi' not found",)
    three.register_feature("rsi", [1, 2, 3])
    values = three.calculate_feature("rsi")
    assert values == [1.0, 2.0, 3.0] and all(type(v) is float for v in values)
    values.append(4.0)
    assert three.calculate_feature("rsi") == [1.0, 2.0, 3.0]
    three.register_feature("rsi", (5.0,))
    assert three.calculate_feature("rsi") == [5.0]
    with pytest.raises(TypeError, match="values"):
        three.register_feature("x", "123")
    with pytest.raises(TypeError, match="name"):
        three.register_feature(1, [1.0])


def test_a_nested_call_during_argument_conversion_is_refused(three):
    class Sneaky:
        def __float__(self):
            three.find_patterns("Long")
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        three.register_feature("x", [Sneaky()])
    with pytest.raises(KeyError):
        three.calculate_feature("x")


# ---- records


def test_pattern_match_made_in_python():
    match = zentho.PatternMatch("p", 0.5, 1, 2)
    assert (match.pattern_id, match.confidence, match.start_time, match.end_time) == ("p", 0.5, 1, 2)
    assert match.outcome is None and match.nodes == [] and match.features == {}
    match.confidence = 2
    match.pattern_id = "q"
    assert (match.pattern_id, match.confidence) == ("q", 2.0)
    with pytest.raises(AttributeError):
        match.nodes = ["x"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del match.confidence
    with pytest.raises(OverflowError, match="start_time"):
        zentho.PatternMatch("p", 0.5, 2**64, 0)
    assert zentho.PatternMatch.__doc__ == "Pattern match result"


def test_pattern_outcome_class(three):
    outcome_class = type(three.find_patterns("Long")[0].outcome)
    assert str(__import__("inspect").signature(outcome_class)) == "(success, pnl, duration, exit_reason)"
    made = outcome_class(False, -1.5, 10, "Failure")
    made.success = True
    assert (made.success, made.pnl, made.duration, made.exit_reason) == (True, -1.5, 10, "Failure")
    with pytest.raises(TypeError, match="success"):
        outcome_class(1, 0.0, 0, "x")
    match = three.find_patterns("Long")[0]
    match.outcome.pnl = 99.0
    assert match.outcome.pnl == 5.0 and match.outcome is not match.outcome


# ---- memory and Ctrl+C


CHILD_ENV = dict(os.environ, PYTHONPATH=os.path.dirname(zentho.__file__))


def run_child(script, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout, env=CHILD_ENV)


ONE_BAND = """
    import json, resource, zentho
    trade = {"entry_time": 0, "exit_time": 1, "entry_price": 100.0, "exit_price": 101.0, "side": "long",
             "pnl": 1.0, "returns": 0.0, "exit_reason": "TakeProfit", "contract_size": 1.0, "quantity": 1.0,
             "commission_amount": 0.0}
    text = json.dumps({"initial_capital": 1.0, "final_capital": 1.0, "total_return": 0.0, "total_trades": 0,
        "winning_trades": 0, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [],
        "trades": [trade] * 20000, "metrics": {}, "trade_analysis": {}, "total_commission": 0.0,
        "drawdown_series": [], "daily_returns": []})
    graph = zentho.GraphAnalyzer(text)  # one reason, one price group: 4e8 pair edges

    def cap(extra):
        # The address space the process has now, and `extra` more: a quadratic output fails fast.
        size = int(open("/proc/self/statm").read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))
"""


def test_one_band_pattern_results_stay_small():
    """20,000 winning take-profit trades at one price: every match's nodes would name the later entries of
    the band one by one (2e8 ids in all); held as a place in the band, the results stay small."""
    child = run_child(ONE_BAND + """
    import sys
    def resident_mb():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM")) / 1024
    cap(1536 * 2**20)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the resident peak starts again from here
    before = resident_mb()
    report = graph.generate_pattern_report()
    matches = graph.find_hedge_fund_patterns()
    statistics = graph.get_pattern_statistics(matches)
    clusters = graph.find_correlation_clusters()
    longs = graph.find_patterns("Long")
    print(len(report), len(matches), statistics["total_matches"], len(clusters), len(longs),
          len(longs[-1].nodes), len(clusters[0].nodes), file=sys.stderr)
    print(resident_mb() - before, file=sys.stderr)
    """)
    assert child.returncode == 0, child.stderr
    counts, growth = child.stderr.splitlines()
    assert counts == "345 80001 80001.0 1 20000 2 20000"
    assert float(growth) < 150  # about 60 MB, nearly all of it the 80,001 PatternMatch objects


def test_outputs_too_large_to_build_are_memory_errors_naming_their_size():
    child = run_child(ONE_BAND + """
    cap(512 * 2**20)
    try:
        graph.export_graph()
    except MemoryError as error:
        print(error)
    matches = graph.find_patterns("Long")
    kept = []
    try:
        for match in matches:  # every nodes list kept: 2e8 ids in all
            kept.append(match.nodes)
    except MemoryError as error:
        print(error)
    del kept
    print(len(graph.get_node_edges("entry_0")), len(graph.find_patterns("SL Hit")), len(matches[0].nodes))
    """)
    assert child.returncode == 0, child.stderr
    export, nodes, after = child.stdout.splitlines()
    # 400,019,999 edges and 40,000 nodes at the export's generous 300 and 450 bytes apiece
    assert export == "not enough memory for the graph export: 120,023,999,900 bytes (111.8 GiB)"
    assert re.fullmatch(r"not enough memory for PatternMatch\.nodes: \d{1,2},\d{3} node ids \(1\.\d MiB\)", nodes), nodes
    assert after == "20000 0 20001"


def test_ctrl_c_stops_a_long_construction():
    """The text holds 2,000,000 trades: reading and grouping them takes well over a second."""
    ended, elapsed, _ = interrupted_in_child("""
        import zentho
        trade = '[0,60000,100.0,101.5,"long",1.5,0.015,"Signal",1.0,1.0,0.0,null,null]'
        text = '[1.0,1.0,0.0,0,0,0,[],[],[' + ','.join([trade] * 2_000_000) + '],{},{},0.0,[],[]]'
    """, "graph = zentho.GraphAnalyzer(text)", delay=0.2, env=CHILD_ENV)
    assert ended == "interrupted"
    assert elapsed < 1.0  # uninterrupted, the construction runs on for about 1.5 s
