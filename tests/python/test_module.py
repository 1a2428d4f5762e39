"""Module start-up, the class catalogue and the conventions every class follows."""
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import zentho

# The catalogue in registration order; classes not yet in the module are skipped in between.
CATALOGUE = [
    "TradingEngine", "RLEnvironment", "MultiAssetRLEnvironment", "RewardType", "BacktestResult",
    "TradeResult", "MultiStrategyResult", "StrategyResult", "Bar", "ExitReason", "Position",
    "EnhancedSignal", "MonteCarloEngine", "MonteCarloResult", "WalkForwardAnalyzer", "WfaWindow",
    "SensitivityEngine", "SensitivityResult", "ExitController", "ExitRules", "ExitStatistics",
    "DashboardGenerator", "DashboardResult", "ExtendedTradeInfo", "IntrabarPoint", "BarOHLC",
    "PerformanceMetrics", "EquityPoint", "DrawdownPoint", "MonthlyReturn", "TradeStatistics",
    "GraphAnalyzer", "PatternMatch", "GraphNode", "GraphEdge",
]

# Constructor arguments of each class that has one: (text signature, positional sample arguments).
CONSTRUCTIBLE = {
    "Bar": ("(timestamp, open, high, low, close, volume)", (1, 1.0, 2.0, 0.5, 1.5, 10.0)),
    "EnhancedSignal": ("(signal, take_profit=None, stop_loss=None)", (1,)),
    "Position": ("()", ()),
    "TradeResult": (
        "(entry_time, exit_time, entry_price, exit_price, side, pnl, returns, exit_reason, contract_size, "
        "quantity, commission_amount, take_profit=None, stop_loss=None)",
        (1, 2, 100.0, 101.0, "long", 1.0, 0.01, zentho.ExitReason.Signal, 1.0, 1.0, 0.2),
    ),
    "GraphAnalyzer": ("(backtest_results_json)", ("[1.0, 1.0, 0.0, 0, 0, 0, [], [], [], {}, {}, 0.0, [], []]",)),
    "PatternMatch": ("(pattern_id, confidence, start_time, end_time)", ("p", 0.5, 1, 2)),
}
NOT_CONSTRUCTIBLE = ["RewardType", "BacktestResult", "ExitReason", "MultiStrategyResult", "StrategyResult",
                     "MonteCarloResult", "WfaWindow", "SensitivityResult", "GraphNode", "GraphEdge", "DashboardResult",
                     "ExtendedTradeInfo", "IntrabarPoint", "BarOHLC", "PerformanceMetrics", "EquityPoint",
                     "DrawdownPoint", "MonthlyReturn", "TradeStatistics"]


def present(names):
    return [name for name in names if hasattr(zentho, name)]


def sample(name):
    return getattr(zentho, name)(*CONSTRUCTIBLE[name][1])


def test_all_lists_the_catalogue_in_order_then_the_submodule():
    classes = zentho.__all__[:-1]
    assert zentho.__all__[-1] == "graph_backtester"
    assert classes == [name for name in CATALOGUE if name in classes]
    assert set(classes) >= {"Bar", "Position", "EnhancedSignal"}
    assert zentho.__doc__ == ""
    assert not hasattr(zentho, "DailyReturn")


def test_graph_backtester_is_an_attribute_not_a_loaded_module():
    from zentho import graph_backtester

    assert graph_backtester is zentho.graph_backtester
    assert graph_backtester.__name__ == "graph_backtester"
    assert graph_backtester.__doc__ is None
    assert "zentho.graph_backtester" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("zentho.graph_backtester")


def test_library_also_loads_as_graph_backtester():
    import graph_backtester

    assert graph_backtester.__doc__ == "Register Python module"
    assert graph_backtester is not zentho.graph_backtester


def test_second_initialisation_returns_the_first_module():
    classes = [getattr(zentho, name) for name in zentho.__all__]
    del sys.modules["zentho"]
    try:
        again = __import__("zentho")
    finally:
        sys.modules["zentho"] = zentho
    assert again is zentho
    assert [getattr(again, name) for name in again.__all__] == classes


def test_sub_interpreter_import_is_refused():
    path = zentho.__file__.rsplit("/", 1)[0]
    script = textwrap.dedent(f"""
        import sys, _xxsubinterpreters as interpreters
        sys.path.insert(0, {path!r})
        import zentho
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import sys; sys.path.insert(0, {path!r}); import zentho")
        except interpreters.RunFailedError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=60)
    assert "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout


@pytest.mark.parametrize("name", present(CATALOGUE))
def test_classes_are_closed(name):
    cls = getattr(zentho, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert repr(cls) == f"<class '{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name in CONSTRUCTIBLE:
        obj = sample(name)
        with pytest.raises(AttributeError):
            obj.not_an_attribute = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


@pytest.mark.parametrize("name", present(NOT_CONSTRUCTIBLE))
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(zentho, name)()


@pytest.mark.parametrize("name", present(CONSTRUCTIBLE))
def test_constructor_signature_and_argument_errors(name):
    cls = getattr(zentho, name)
    text_signature, args = CONSTRUCTIBLE[name]
    assert str(inspect.signature(cls)) == text_signature
    parameters = list(inspect.signature(cls).parameters)
    keyword_built = cls(**dict(zip(parameters, args)))
    assert type(keyword_built) is cls
    with pytest.raises(TypeError, match="takes"):
        cls(*args, *range(len(parameters) - len(args) + 1))
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cls(*args, nope=1)
    if parameters:
        with pytest.raises(TypeError, match=f"multiple values for argument '{parameters[0]}'"):
            cls(*args, **{parameters[0]: args[0]})
        with pytest.raises(TypeError, match=f"missing required argument '{parameters[0]}'"):
            cls()


def test_every_public_callable_has_a_text_signature():
    from conftest import public_callables

    missing = []
    for qualified, obj in public_callables():
        if qualified in NOT_CONSTRUCTIBLE or qualified.split(".")[0] in NOT_CONSTRUCTIBLE and "." not in qualified:
            continue
        try:
            inspect.signature(obj)
        except ValueError:
            missing.append(qualified)
    assert missing == []


@pytest.mark.parametrize("name", present(CONSTRUCTIBLE))
def test_objects_compare_and_hash_by_identity(name):
    first, second = sample(name), sample(name)
    assert first == first and first != second
    assert hash(first) != hash(second)


def test_creating_and_dropping_objects_does_not_leak(rss_growth):
    def churn():
        for i in range(100_000):
            bar = zentho.Bar(i, 1.0, 2.0, 0.5, 1.5, 10.0)
            bar.close = bar.open + bar.high
            signal = zentho.EnhancedSignal(1, take_profit=2.0)
            signal.stop_loss = signal.take_profit
            signal.has_tp_sl()
            try:
                zentho.Bar("x", 1, 1, 1, 1, 1)
            except TypeError:
                pass

    assert rss_growth(churn, rounds=3) < 2 * 1024 * 1024
