"""Monte Carlo resampling, sensitivity and walk-forward analysis as Python sees them."""
import inspect
import math
import weakref

import numpy as np
import pytest

import zentho

from conftest import interrupted_in_child

EQUITY_LEVELS = {5, 25, 50, 75, 95}
DRAWDOWN_LEVELS = {5, 50, 95}


def trade(pnl):
    return zentho.TradeResult(0, 1, 100.0, 101.0, "long", pnl, 0.0, zentho.ExitReason.Signal, 1.0, 1.0, 0.0)


def simulate(pnls, capital, iterations):
    return zentho.MonteCarloEngine().run_simulation([trade(p) for p in pnls], capital, iterations)


def windows(*args):
    return [(w.train_start, w.train_end, w.test_start, w.test_end)
            for w in zentho.WalkForwardAnalyzer().get_windows(*args)]


# ---- class conventions ------------------------------------------------------------------------

ENGINES = ["MonteCarloEngine", "WalkForwardAnalyzer", "SensitivityEngine"]
RESULTS = ["MonteCarloResult", "WfaWindow", "SensitivityResult"]

METHODS = {
    "MonteCarloEngine.run_simulation": (
        "(self, /, trades, initial_capital, iterations)",
        "Run Monte Carlo simulation by shuffling trades with replacement"),
    "SensitivityEngine.analyze_importance": (
        "(self, /, base_performance, variations)",
        "Calculate parameter importance base on performance variance\n"
        "variations: Map of ParamName -> List of Sharpe Ratios/Returns for that param's variations"),
    "WalkForwardAnalyzer.get_windows": (
        "(self, /, total_len, train_size, test_size, step_size, anchored)",
        "Generate indices for walk-forward analysis windows"),
    "WalkForwardAnalyzer.calculate_wfe": (
        "(self, /, is_return, oos_return)",
        "Calculate Walk-Forward Efficiency (WFE)\n"
        "WFE = (Annualized Return Out-of-Sample) / (Annualized Return In-Sample)"),
}


def result_samples():
    return {
        "MonteCarloResult": simulate([1.0], 10.0, 2),
        "WfaWindow": zentho.WalkForwardAnalyzer().get_windows(10, 5, 5, 1, False)[0],
        "SensitivityResult": zentho.SensitivityEngine().analyze_importance(0.0, {"a": [1.0]}),
    }


def test_classes_are_registered_after_enhanced_signal_in_catalogue_order():
    names = zentho.__all__
    start = names.index("EnhancedSignal") + 1
    assert names[start:start + 6] == [
        "MonteCarloEngine", "MonteCarloResult", "WalkForwardAnalyzer", "WfaWindow", "SensitivityEngine",
        "SensitivityResult"]


@pytest.mark.parametrize("name", ENGINES)
def test_engines_take_no_arguments_and_are_closed(name):
    cls = getattr(zentho, name)
    assert str(inspect.signature(cls)) == "()"
    assert cls.__doc__ == ""
    engine = cls()
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        engine.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(engine)


@pytest.mark.parametrize("qualified", sorted(METHODS))
def test_method_signatures_and_docstrings(qualified):
    class_name, method_name = qualified.split(".")
    method = getattr(getattr(zentho, class_name), method_name)
    signature, doc = METHODS[qualified]
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("name", RESULTS)
def test_results_have_no_constructor_and_read_only_attributes(name):
    cls = getattr(zentho, name)
    assert cls.__doc__ == ""
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    sample = result_samples()[name]
    attributes = [a for a in vars(cls) if not a.startswith("_")]
    assert attributes == {
        "MonteCarloResult": ["iterations", "equity_percentiles", "risk_of_ruin", "max_drawdown_percentiles"],
        "WfaWindow": ["train_start", "train_end", "test_start", "test_end"],
        "SensitivityResult": ["importance_scores", "performance_variance"],
    }[name]
    for attribute in attributes:
        with pytest.raises(AttributeError):
            setattr(sample, attribute, getattr(sample, attribute))
        with pytest.raises(AttributeError):
            delattr(sample, attribute)
    with pytest.raises(TypeError):
        weakref.ref(sample)


# ---- Monte Carlo ------------------------------------------------------------------------------

@pytest.mark.parametrize("pnls, capital, iterations, path, drawdown, ruin", [
    ([], 100.0, 25, [100.0], 0.0, 0.0),
    ([], 0.0, 3, [0.0], 0.0, 0.0),            # ruin is only tested after a draw
    ([], -5.0, 3, [-5.0], 0.0, 0.0),
    ([-60.0], 100.0, 40, [100.0, 40.0], 0.6, 0.0),
    ([-100.0], 100.0, 40, [100.0, 0.0], 1.0, 1.0),
    ([-100.0, -100.0], 100, 30, [100.0, 0.0, -100.0], 2.0, 1.0),  # below zero twice counts once
    ([-60.0], 100.0, 1, [100.0, 40.0], 0.6, 0.0),
    ([30.0], -50.0, 5, [-50.0, -20.0], 0.0, 1.0),   # no drawdown from a peak that is not positive
])
def test_deterministic_simulations(pnls, capital, iterations, path, drawdown, ruin):
    result = simulate(pnls, capital, iterations)
    assert result.iterations == iterations
    assert result.equity_percentiles == {p: path for p in EQUITY_LEVELS}
    assert result.max_drawdown_percentiles == {p: pytest.approx(drawdown) for p in DRAWDOWN_LEVELS}
    assert result.risk_of_ruin == ruin


def test_one_iteration_gives_its_path_at_every_level():
    pnls = [10.0, -25.0, 7.5, 3.0, -1.0]
    result = simulate(pnls, 100.0, 1)
    curves = result.equity_percentiles
    path = curves[50]
    assert len(path) == len(pnls) + 1 and path[0] == 100.0
    assert all(curves[p] == path for p in EQUITY_LEVELS)
    for before, after in zip(path, path[1:]):
        assert after - before in pnls
    peak, worst = 100.0, 0.0
    for value in path:
        peak = max(peak, value)
        worst = max(worst, (peak - value) / peak)
    assert result.max_drawdown_percentiles == {p: worst for p in DRAWDOWN_LEVELS}


def test_percentiles_are_ordered_and_keyed_by_int():
    result = simulate([50.0, -40.0, 5.0, -120.0, 80.0], 200.0, 999)
    curves = result.equity_percentiles
    assert set(curves) == EQUITY_LEVELS and all(type(k) is int for k in curves)
    assert set(result.max_drawdown_percentiles) == DRAWDOWN_LEVELS
    for t in range(6):
        column = [curves[p][t] for p in sorted(EQUITY_LEVELS)]
        assert column == sorted(column)
    drawdowns = [result.max_drawdown_percentiles[p] for p in sorted(DRAWDOWN_LEVELS)]
    assert drawdowns == sorted(drawdowns)
    assert 0.0 < result.risk_of_ruin < 1.0


def test_every_call_draws_afresh():
    trades = [trade(float(k)) for k in range(50)]
    engine = zentho.MonteCarloEngine()
    first = engine.run_simulation(trades, 0.0, 1).equity_percentiles[50]
    assert any(engine.run_simulation(trades, 0.0, 1).equity_percentiles[50] != first for _ in range(3))


def test_maps_are_new_copies_on_every_read():
    result = simulate([1.0, -2.0], 10.0, 5)
    curves = result.equity_percentiles
    curves[5].append(0.0)
    curves.clear()
    result.max_drawdown_percentiles.clear()
    assert len(result.equity_percentiles[5]) == 3
    assert set(result.max_drawdown_percentiles) == DRAWDOWN_LEVELS
    assert result.equity_percentiles is not result.equity_percentiles


def test_trades_from_any_sequence_and_a_whole_backtest():
    engine = zentho.MonteCarloEngine()
    trades = (trade(-60.0),)
    for sequence in (trades, list(trades), np.array(trades, dtype=object)):
        assert engine.run_simulation(sequence, 100, 3).equity_percentiles[95] == [100.0, 40.0]


@pytest.mark.parametrize("capital, pnls", [(math.nan, [1.0]), (100.0, [math.nan, 1.0]), (math.inf, [-1.0]),
                                           (1e308, [1e308, -1e308])])
def test_non_finite_values_complete(capital, pnls):
    result = simulate(pnls, capital, 50)
    assert len(result.equity_percentiles[5]) == len(pnls) + 1
    assert 0.0 <= result.risk_of_ruin <= 1.0


@pytest.mark.parametrize("args, error, message", [
    (([], 100.0, 0), ValueError, "iterations must be at least 1"),
    (([], 100.0, -1), OverflowError, "MonteCarloEngine.run_simulation() argument 'iterations' is out of range for u64"),
    (([], 100.0, 2**64), OverflowError,
     "MonteCarloEngine.run_simulation() argument 'iterations' is out of range for u64"),
    (([], 100.0, 2**64 - 1), ValueError, "cannot hold 18446744073709551615 paths of 1 values in memory"),
    (([], 100.0, 10**12), MemoryError,
     "not enough memory for the Monte Carlo paths: 2,000,000,000,000 values (14.6 TiB)"),
    (([], 100.0, 1.5), TypeError, "MonteCarloEngine.run_simulation() argument 'iterations' must be int, not float"),
    (("abc", 100.0, 1), TypeError, "MonteCarloEngine.run_simulation() argument 'trades' must be a sequence, not str"),
    ((None, 100.0, 1), TypeError,
     "MonteCarloEngine.run_simulation() argument 'trades' must be a sequence, not NoneType"),
    (([1.0], 100.0, 1), TypeError, "MonteCarloEngine.run_simulation() argument 'trades' must be TradeResult, not float"),
    (([], "100", 1), TypeError, "MonteCarloEngine.run_simulation() argument 'initial_capital' must be float, not str"),
])
def test_run_simulation_refuses_bad_arguments(args, error, message):
    with pytest.raises(error) as caught:
        zentho.MonteCarloEngine().run_simulation(*args)
    assert str(caught.value) == message


def test_ctrl_c_stops_a_large_simulation_within_a_second():
    # 300,000 paths of 1,000 trades take seconds; the store is only touched as it fills.
    ended, elapsed, rest = interrupted_in_child("""
        import zentho
        trades = [zentho.TradeResult(0, 1, 1.0, 1.0, "long", float(k % 7 - 3), 0.0, zentho.ExitReason.Signal,
                                     1.0, 1.0, 0.0) for k in range(1000)]
        engine = zentho.MonteCarloEngine()
    """, "engine.run_simulation(trades, 100.0, 300_000)",
        "print(engine.run_simulation(trades[:1], 100.0, 2).equity_percentiles[50])", delay=0.3)
    assert ended == "interrupted" and elapsed < 1.0
    assert rest[0] == "[100.0, 97.0]"  # the engine is still usable


# ---- sensitivity ------------------------------------------------------------------------------

@pytest.mark.parametrize("base, variations, variance, importance", [
    (1.0, {}, {}, {}),
    (1.0, {"a": [0.5, 1.5], "b": [1.0, 2.0]}, {"a": 0.5, "b": 0.5}, {"a": 50.0, "b": 50.0}),
    (1.0, {"a": [0.5, 1.5], "b": (1.0, 2.0), "c": []}, {"a": 0.5, "b": 0.5, "c": 0.0},
     {"a": 50.0, "b": 50.0, "c": 0.0}),
    (2.0, {"a": [2.0, 2], "b": np.array([2.0])}, {"a": 0.0, "b": 0.0}, {"a": 0.0, "b": 0.0}),
    (0, {"fast": [1.0, -3.0], "slow": [-6]}, {"fast": 2.0, "slow": 6.0}, {"fast": 25.0, "slow": 75.0}),
])
def test_importance(base, variations, variance, importance):
    result = zentho.SensitivityEngine().analyze_importance(base, variations)
    assert result.performance_variance == variance
    assert result.importance_scores == importance


def test_nan_figures_give_nan_deviation_and_zero_scores():
    result = zentho.SensitivityEngine().analyze_importance(0.0, {"a": [1.0, math.nan], "b": [3.0]})
    assert math.isnan(result.performance_variance["a"])
    assert result.performance_variance["b"] == 3.0
    assert result.importance_scores == {"a": 0.0, "b": 0.0}


@pytest.mark.parametrize("earlier", [8.0, math.nan, math.inf, 1e17])
def test_two_keys_of_one_text_count_once(earlier):
    class Key(str):
        # Equal only to itself: a dict holds two keys of the text "a".
        __hash__ = object.__hash__
        __eq__ = object.__eq__

    # The replaced figure leaves no trace in the total, whatever it was.
    result = zentho.SensitivityEngine().analyze_importance(0.0, {Key("a"): [earlier], Key("a"): [1.0], "b": [3.0]})
    assert result.performance_variance == {"a": 1.0, "b": 3.0}
    assert result.importance_scores == {"a": 25.0, "b": 75.0}


@pytest.mark.parametrize("args, message", [
    ((1.0, [("a", [1.0])]), "argument 'variations' must be dict, not list"),
    ((1.0, {1: [1.0]}), "argument 'variations' must be a dict from str to a list of floats, not int"),
    ((1.0, {"a": "1.0"}), "argument 'variations' must be a sequence, not str"),
    ((1.0, {"a": 1.0}), "argument 'variations' must be a sequence, not float"),
    ((1.0, {"a": [1.0, "x"]}), "argument 'variations' must be float, not str"),
    (("1.0", {}), "argument 'base_performance' must be float, not str"),
])
def test_analyze_importance_refuses_bad_arguments(args, message):
    with pytest.raises(TypeError) as caught:
        zentho.SensitivityEngine().analyze_importance(*args)
    assert str(caught.value) == "SensitivityEngine.analyze_importance() " + message


# ---- walk-forward -----------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((100, 50, 10, 10, False), [(0, 50, 50, 60), (10, 60, 60, 70), (20, 70, 70, 80), (30, 80, 80, 90),
                                (40, 90, 90, 100)]),
    ((100, 50, 10, 10, True), [(0, 50, 50, 60), (0, 60, 60, 70), (0, 70, 70, 80), (0, 80, 80, 90),
                               (0, 90, 90, 100)]),
    ((60, 50, 10, 1, False), [(0, 50, 50, 60)]),
    ((60, 50, 10, 1, True), [(0, 50, 50, 60)]),
    ((59, 50, 10, 1, False), []),
    ((59, 50, 10, 0, True), []),
    ((100, 50, 10, 41, np.bool_(True)), [(0, 50, 50, 60)]),
    ((3, 0, 1, 1, False), [(0, 0, 0, 1), (1, 1, 1, 2), (2, 2, 2, 3)]),
    ((3, 2, 0, 1, np.bool_(False)), [(0, 2, 2, 2), (1, 3, 3, 3)]),
    ((2**64 - 1, 2**64 - 1, 1, 1, False), []),
    ((2**64 - 1, 2**64 - 3, 1, 1, True), [(0, 2**64 - 3, 2**64 - 3, 2**64 - 2), (0, 2**64 - 2, 2**64 - 2, 2**64 - 1)]),
])
def test_windows(args, expected):
    assert windows(*args) == expected


@pytest.mark.parametrize("args, error, message", [
    ((100, 50, 10, 0, False), ValueError, "step_size must be at least 1"),
    ((2**64 - 1, 0, 0, 1, True), ValueError, "get_windows would return more than 100000000 windows"),
    ((100, 50, 10, 10, 1), TypeError, "WalkForwardAnalyzer.get_windows() argument 'anchored' must be bool, not int"),
    ((100, 50, 10, 10, None), TypeError,
     "WalkForwardAnalyzer.get_windows() argument 'anchored' must be bool, not NoneType"),
    ((100, -1, 10, 10, True), OverflowError,
     "WalkForwardAnalyzer.get_windows() argument 'train_size' is out of range for u64"),
    ((2**64, 1, 1, 1, True), OverflowError,
     "WalkForwardAnalyzer.get_windows() argument 'total_len' is out of range for u64"),
    ((100.0, 1, 1, 1, True), TypeError,
     "WalkForwardAnalyzer.get_windows() argument 'total_len' must be int, not float"),
])
def test_get_windows_refuses_bad_arguments(args, error, message):
    with pytest.raises(error) as caught:
        zentho.WalkForwardAnalyzer().get_windows(*args)
    assert str(caught.value) == message


@pytest.mark.parametrize("is_return, oos_return, wfe", [
    (0.0, 0.3, 0.0), (-0.0, 0.3, 0.0), (0.2, 0.1, 0.5), (-0.2, 0.1, -0.5), (2, 1, 0.5),
])
def test_walk_forward_efficiency(is_return, oos_return, wfe):
    assert zentho.WalkForwardAnalyzer().calculate_wfe(is_return, oos_return) == wfe


def test_walk_forward_efficiency_of_nan_and_bad_arguments():
    analyzer = zentho.WalkForwardAnalyzer()
    assert math.isnan(analyzer.calculate_wfe(math.nan, 0.1))
    assert math.isnan(analyzer.calculate_wfe(is_return=0.1, oos_return=math.nan))
    with pytest.raises(TypeError, match=r"^WalkForwardAnalyzer.calculate_wfe\(\) argument 'oos_return' must be "
                                        r"float, not str$"):
        analyzer.calculate_wfe(0.1, "x")
