"""RLEnvironment, MultiAssetRLEnvironment and RewardType as Python classes."""
import inspect
import math
import re
import weakref

import numpy as np
import pandas as pd
import pytest

import zentho
from zentho import MultiAssetRLEnvironment, RLEnvironment, RewardType

EPS = 2.220446049250313e-16


def frame(closes, volume=None, start=1_700_000_000_000):
    closes = np.asarray(closes, dtype=np.float64)
    data = {
        "timestamp": start + 60_000 * np.arange(len(closes), dtype=np.int64),
        "open": closes - 0.25, "high": closes + 1.0, "low": closes - 1.0, "close": closes,
    }
    if volume is not None:
        data["volume"] = np.asarray(volume, dtype=np.float64)
    return pd.DataFrame(data)


def random_walk(count, seed=3):
    rng = np.random.default_rng(seed)
    return 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, count)))


def started(closes, window=20, **settings):
    env = RLEnvironment(window_size=window, **settings)
    env.load_data(frame(closes))
    env.reset()
    return env


def equity_points(env):
    return len(env.get_backtest_result().equity_curve)


# ---- RewardType ------------------------------------------------------------------------------------


def test_reward_type_members_compare_with_members_and_ints():
    members = ["PortfolioReturn", "LogReturn", "SharpeRatio", "CalmarRatio", "RiskAdjustedReturn"]
    assert [name for name, value in vars(RewardType).items() if isinstance(value, RewardType)] == members
    for value, name in enumerate(members):
        member = getattr(RewardType, name)
        assert int(member) == value and repr(member) == f"RewardType.{name}"
        assert member == value and not member != value and member != value + 1
    assert RewardType.LogReturn == RewardType.LogReturn and not RewardType.LogReturn != RewardType.LogReturn
    assert RewardType.LogReturn != RewardType.SharpeRatio
    assert (RewardType.LogReturn == "LogReturn") is False and RewardType.LogReturn != "LogReturn"
    assert RewardType.LogReturn != 1.0 and RewardType.LogReturn != 2**70
    with pytest.raises(TypeError):
        RewardType.LogReturn < RewardType.SharpeRatio
    with pytest.raises(TypeError):
        {RewardType.LogReturn: 1}
    with pytest.raises(TypeError, match="^No constructor defined for RewardType$"):
        RewardType()


# ---- construction ----------------------------------------------------------------------------------


def test_signatures_and_docstrings():
    assert RLEnvironment.__text_signature__ == (
        "(initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, exit_controller=None, "
        "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)")
    assert MultiAssetRLEnvironment.__text_signature__ == (
        "(symbols, initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, "
        "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)")
    methods = [name for name, value in vars(RLEnvironment).items() if callable(value) and not name.startswith("_")]
    assert methods == ["load_data", "get_backtest_result", "reset", "step", "calculate_reward", "get_observation",
                       "get_graph_observation"]
    assert RLEnvironment.get_graph_observation.__doc__ == (
        "Get current market state as a graph observation (for GNN agents)\n"
        "Returns (node_features, edge_index, node_types)")
    assert str(inspect.signature(MultiAssetRLEnvironment(["A"]).step)) == "(actions)"


def test_reward_type_by_position_and_default():
    by_position = RLEnvironment(100000.0, 0.0, 0.0, 20, None, RewardType.LogReturn)
    assert by_position.calculate_reward(0.5) == math.log(1.5)
    assert RLEnvironment().calculate_reward(0.01) == 1.0
    assert MultiAssetRLEnvironment(["A"], reward_type=RewardType.LogReturn).calculate_reward(0.5) == math.log(1.5)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: RLEnvironment(reward_type=1), TypeError,
         "RLEnvironment() argument 'reward_type' must be RewardType, not int"),
        (lambda: RLEnvironment(window_size=-1), OverflowError,
         "RLEnvironment() argument 'window_size' is out of range for u64"),
        (lambda: RLEnvironment(window_size=0), ValueError, "window_size must be greater than 0"),
        (lambda: RLEnvironment(window_size=2**62), ValueError, "window_size is too large"),
        (lambda: MultiAssetRLEnvironment([], window_size=2**63), ValueError, "window_size is too large"),
        (lambda: RLEnvironment(exit_controller=zentho.ExitRules()), TypeError,
         "RLEnvironment() argument 'exit_controller' must be ExitController, not ExitRules"),
        (lambda: MultiAssetRLEnvironment("AB"), TypeError,
         "MultiAssetRLEnvironment() argument 'symbols' must be a sequence, not str"),
        (lambda: MultiAssetRLEnvironment(["A", 1]), TypeError,
         "MultiAssetRLEnvironment() argument 'symbols' must be str, not int"),
        (lambda: MultiAssetRLEnvironment(["A"], window_size=0), ValueError, "window_size must be greater than 0"),
        (lambda: MultiAssetRLEnvironment(["A"], reward_type=None), TypeError,
         "MultiAssetRLEnvironment() argument 'reward_type' must be RewardType, not NoneType"),
        (lambda: RLEnvironment().calculate_reward("0.1"), TypeError,
         "RLEnvironment.calculate_reward() argument 'current_return' must be float, not str"),
    ],
)
def test_argument_errors(make, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        make()


# ---- observation -----------------------------------------------------------------------------------


def test_reset_observation_layout():
    closes = np.arange(100.0, 130.0)
    volume = np.arange(30.0)
    env = RLEnvironment(initial_capital=50000.0)
    env.load_data(frame(closes, volume))
    observation, info = env.reset()
    assert info == {} and len(observation) == 103
    assert all(type(value) is float for value in observation)
    c = closes[19]
    expected = []
    for i in range(20):
        expected += [(closes[i] - 0.25) / c - 1, (closes[i] + 1) / c - 1, (closes[i] - 1) / c - 1, closes[i] / c - 1,
                     math.log(volume[i] + 1)]
    # The portfolio tail uses the constant 100000, not the initial capital.
    assert observation == expected + [0.5, 0.0, 0.0]
    assert observation[-5] == 0.0  # the last window bar's close over itself
    assert env.get_observation() == observation
    assert env.get_observation() is not env.get_observation()


@pytest.mark.parametrize("window", [3, 4])
def test_log_volumes_follow_the_window_and_the_loaded_data(window):
    closes = np.full(12, 100.0)
    old, new = np.arange(12.0), np.arange(12.0) * 7 + 1

    def expect_volumes(single, multi, s, volume):
        expected = [math.log(v + 1) for v in volume[s - window:s]]
        assert [single[5 * j + 4] for j in range(window)] == expected
        assert [multi[5 * window + 5 * j + 4] for j in range(window)] == expected
        assert [multi[5 * j + 4] for j in range(window)] == [math.log(v + 1) for v in old[s - window:s]]

    env = RLEnvironment(window_size=window)
    many = MultiAssetRLEnvironment(["A", "B"], window_size=window)
    many.load_data("A", frame(closes, old))
    env.load_data(frame(closes, old))
    many.load_data("B", frame(closes, old))
    expect_volumes(env.reset()[0], many.reset()[0], window, old)
    # The same bars again after new data: nothing of the old volumes may show.
    env.load_data(frame(closes, new))
    many.load_data("B", frame(closes, new))
    expect_volumes(env.reset()[0], many.reset()[0], window, new)
    for s in range(window + 1, 11):
        expect_volumes(env.step(1)[0], many.step([1.0, -1.0])[0], s, new)


def test_reset_refuses_data_no_longer_than_the_window():
    env = RLEnvironment()
    env.load_data(frame(np.full(20, 100.0)))
    with pytest.raises(ValueError, match="^Data length must be greater than window size$"):
        env.reset()


# ---- actions ---------------------------------------------------------------------------------------

ACTIONS = [
    (1, 1.0), (2, -1.0), (0, 0.0), (3, 0.0), (-1, 0.0),
    (0.33, 0.0), (-0.33, 0.0), (0.34, 1.0), (-0.34, -1.0), (float("nan"), 0.0),
    (True, 1.0), (False, 0.0), (np.int64(2), -1.0), (np.int8(1), 1.0), (np.float32(0.5), 1.0),
    (np.float64(-0.9), -1.0), (2**40, 1.0), (-(2**31) - 1, -1.0), (2**31 - 1, 0.0), (np.array(-0.5), -1.0),
]


@pytest.mark.parametrize("action, direction", ACTIONS)
def test_action_kinds(action, direction):
    env = started(np.full(25, 100.0))
    observation, _, _, _, info = env.step(action)
    assert observation[-2:] == [direction, abs(direction)]
    assert info["position_size"] == abs(direction)


@pytest.mark.parametrize("action", ["long", b"1", None, [1], 1j])
def test_other_actions_are_refused_and_change_nothing(action):
    env = started(np.full(25, 100.0))
    before = env.get_observation(), equity_points(env)
    with pytest.raises(TypeError, match=r"^Action must be an integer \(discrete\) or float \(continuous\)$"):
        env.step(action)
    assert (env.get_observation(), equity_points(env)) == before


def test_an_actions_own_conversion_error_passes_through_and_holds_apply():
    env = started(np.full(25, 100.0))

    class Broken:
        def __index__(self):
            raise ZeroDivisionError("no index")

    class Peeking:
        def __float__(self):
            env.get_observation()
            return 1.0

    with pytest.raises(ZeroDivisionError, match="no index"):
        env.step(Broken())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        env.step(Peeking())
    assert env.step(1)[4]["position_size"] == 1.0


def test_holding_trades_nothing_and_reversing_closes_with_signal():
    env = started([100, 100, 101, 102, 103, 104], window=1)
    env.step(1)
    env.step(1)
    assert env.get_backtest_result().total_trades == 1  # the open position, valued
    points = equity_points(env)
    env.step(2)
    assert equity_points(env) == points + 2
    trades = env.get_backtest_result().trades
    assert len(trades) == 2
    assert trades[0].exit_reason == zentho.ExitReason.Signal
    assert (trades[0].side, trades[0].entry_price, trades[0].exit_price) == ("long", 100.0, 102.0)
    assert (trades[1].side, trades[1].entry_price) == ("short", 102.0)


def test_the_open_trade_reads_like_its_closed_twin():
    # A short from 102 valued at 104 with 0.1 % commission a side: -2.206 on 102, in percent after fees.
    env = started([100, 102, 104, 104, 104], window=1, commission=0.1)
    env.step(2)
    still_open = env.get_backtest_result().trades[-1]
    env.step(0)
    closed = env.get_backtest_result().trades[-1]
    assert (still_open.exit_price, closed.exit_price) == (104.0, 104.0)
    assert still_open.returns == pytest.approx(-2.206 / 102 * 100, abs=1e-12)
    assert still_open.returns == pytest.approx(closed.returns, abs=1e-12)
    assert still_open.pnl == pytest.approx(closed.pnl, abs=1e-12)


# ---- step arithmetic and rewards -------------------------------------------------------------------


def test_step_values_with_costs():
    env = started([100, 100, 110, 105], window=1, initial_capital=1000.0, commission=0.1, slippage=0.5,
                  reward_multiplier=3.0)
    _, reward, done, truncated, info = env.step(1)
    assert (done, truncated) == (False, False)
    assert info == {"portfolio_value": 1010.0, "position_size": 1.0, "pnl": reward, "step_return": 0.01}
    assert reward == pytest.approx(3.0)
    # Reversal at 110: the long leaves at 109.5 paying 0.1 + 0.1095; the short gains 5 to 105.
    _, reward, done, _, info = env.step(2)
    value = 1000.0 + 9.5 - 0.2095 + 5.0
    assert info["portfolio_value"] == pytest.approx(value, abs=1e-12)
    assert info["step_return"] == pytest.approx((value - 1010.0) / 1010.0, rel=1e-12)
    assert done is True
    # The short is valued at this step's bar (110, where it opened): it loses its commission.
    assert info["total_trades"] == 2.0 and info["winning_trades"] == 1.0 and info["losing_trades"] == 1.0
    assert info["total_return"] == pytest.approx((value - 1000.0) / 1000.0)
    assert set(info) == {"portfolio_value", "position_size", "pnl", "step_return", "total_return", "total_trades",
                         "winning_trades", "losing_trades", "max_drawdown", "sharpe_ratio", "avg_win", "avg_loss"}


def test_blown_account_has_step_return_zero():
    env = started([100, 100, 50, 60, 70], window=1, initial_capital=10.0)
    assert env.step(1)[4]["step_return"] == -5.0
    _, reward, _, _, info = env.step(1)
    assert (info["portfolio_value"], info["step_return"], reward) == (-30.0, 0.0, 0.0)


def expected_reward(kind, r, history, rf, multi):
    if kind in (RewardType.PortfolioReturn, RewardType.CalmarRatio):
        return r * 100
    if kind == RewardType.LogReturn:
        return math.log(1 + r)
    sd = max(np.std(history, ddof=1), EPS) if len(history) >= 2 else None
    if kind == RewardType.SharpeRatio:
        return 0.0 if sd is None else (np.mean(history) - (0.0 if multi else rf / 252)) / sd
    return r * 100 if sd is None or multi else r * 100 - 10 * sd


REWARD_TYPES = [RewardType.PortfolioReturn, RewardType.LogReturn, RewardType.SharpeRatio, RewardType.CalmarRatio,
                RewardType.RiskAdjustedReturn]


@pytest.mark.parametrize("kind", REWARD_TYPES, ids=repr)
def test_rewards_follow_the_history_across_episodes(kind):
    rng = np.random.default_rng(int(kind))
    env = started(random_walk(60), window=5, reward_type=kind, reward_multiplier=2.0, risk_free_rate=0.0252)
    history = []
    for episode in range(2):
        done = False
        while not done:
            _, reward, done, _, info = env.step(int(rng.integers(0, 3)))
            history.append(info["step_return"])
            expected = expected_reward(kind, history[-1], history, 0.0252, multi=False)
            assert reward == pytest.approx(2.0 * expected, rel=1e-9, abs=1e-12)
        assert env.calculate_reward(0.01) == pytest.approx(expected_reward(kind, 0.01, history, 0.0252, False),
                                                           rel=1e-9, abs=1e-12)
        env.reset()  # the history carries over into the next episode
    assert len(history) == 2 * 54


@pytest.mark.parametrize("kind", REWARD_TYPES, ids=repr)
def test_multi_asset_rewards_start_over_at_reset(kind):
    rng = np.random.default_rng(10 + int(kind))
    env = MultiAssetRLEnvironment(["A", "B"], window_size=5, commission=0.1, reward_type=kind, risk_free_rate=0.5)
    env.load_data("A", frame(random_walk(40, seed=1)))
    env.load_data("B", frame(random_walk(40, seed=2)))
    for episode in range(2):
        env.reset()
        # The value before a step is the value after the previous one (nothing trades in between).
        history, value, done = [], 100000.0, False
        while not done:
            _, reward, done, _, info = env.step(rng.uniform(-1, 1, 2).tolist())
            assert list(info) == ["portfolio_value"]
            history.append((info["portfolio_value"] - value) / value)
            value = info["portfolio_value"]
            assert reward == pytest.approx(expected_reward(kind, history[-1], history, 0.5, multi=True),
                                           rel=1e-9, abs=1e-12)
        assert len(history) == 40 - 1 - 5


# ---- end of an episode -----------------------------------------------------------------------------


def test_done_on_the_first_step_and_the_end_tuple():
    env = started(np.full(22, 100.0))
    _, _, done, _, info = env.step(1)
    assert done is True
    assert {"total_return", "total_trades", "winning_trades", "losing_trades"} <= set(info)
    points = equity_points(env)
    for action in (1, "not even examined"):
        assert env.step(action) == ([0.0] * 103, 0.0, True, False, {})
    assert equity_points(env) == points


def test_gymnasium_style_loop():
    env = RLEnvironment(window_size=10, commission=0.05)
    env.load_data(frame(random_walk(200)))
    rng = np.random.default_rng(5)
    lengths = []
    for episode in range(2):
        observation, info = env.reset()
        assert info == {} and len(observation) == 53
        steps, done, total = 0, False, 0.0
        while not done:
            observation, reward, done, truncated, info = env.step(float(rng.uniform(-1, 1)))
            assert len(observation) == 53 and truncated is False and math.isfinite(reward)
            total += reward
            steps += 1
        lengths.append(steps)
        assert info["total_trades"] == env.get_backtest_result().total_trades
    assert lengths == [200 - 1 - 10] * 2


def test_calls_before_reset_are_refused():
    env = RLEnvironment(window_size=3)
    assert env.get_backtest_result().total_trades == 0
    for call, name in [(lambda: env.step(1), "step()"), (env.get_observation, "get_observation()"),
                       (env.get_graph_observation, "get_graph_observation()")]:
        with pytest.raises(ValueError, match=f"^{re.escape(f'reset() must be called before {name}')}$"):
            call()


def test_failed_load_keeps_the_bars_and_a_shorter_series_is_refused():
    env = started(np.full(30, 100.0))
    with pytest.raises(KeyError):
        env.load_data(pd.DataFrame({"timestamp": np.arange(3, dtype=np.int64)}))
    env.step(1)
    env.load_data(frame(np.full(5, 100.0)))
    with pytest.raises(ValueError, match=r"^Current step 21 lies beyond the 5 loaded bars; call reset\(\)$"):
        env.get_observation()
    assert env.step(1)[2] is True  # past the end of the new series: the end tuple
    assert env.get_backtest_result().trades[-1].exit_price == 100.0


# ---- graph observation -----------------------------------------------------------------------------


def test_graph_observation():
    env = started([10, 11, 12, 13, 14, 15, 16], window=3)
    env.step(2)
    graph = env.get_graph_observation()
    assert list(graph) == ["x", "edge_index", "node_types"]
    assert graph["node_types"] == [0, 0, 0, 1]
    assert graph["edge_index"] == [[0, 1], [1, 2], [0, 3], [1, 3], [2, 3]]
    assert graph["x"][:3] == [[(c - 0.25) / 13 - 1, (c + 1) / 13 - 1, (c - 1) / 13 - 1, c / 13 - 1, 0.0]
                              for c in (11, 12, 13)]
    capital = env.step(2)[4]["portfolio_value"]
    assert env.get_graph_observation()["x"][3] == [capital / 100000.0, 1.0, -1.0, 1.0, 0.0]


# ---- MultiAssetRLEnvironment -----------------------------------------------------------------------


def multi(symbols=("A", "B"), series=None, window=20, **settings):
    env = MultiAssetRLEnvironment(list(symbols), window_size=window, **settings)
    for symbol, closes in (series or {}).items():
        env.load_data(symbol, frame(closes))
    return env


def test_multi_observation_layout():
    env = multi(series={"A": np.full(30, 100.0), "B": np.full(30, 50.0)}, initial_capital=250000.0)
    observation, info = env.reset()
    assert info == {} and len(observation) == 202
    assert observation[-2:] == [2.5, 0.0]
    assert observation[100:105] == [49.75 / 50 - 1, 51 / 50 - 1, 49 / 50 - 1, 0.0, 0.0]
    assert env.get_observation() == observation


def test_multi_actions_and_portfolio_value():
    env = multi(series={"A": [100, 100, 110, 120, 130], "B": [50, 50, 45, 40, 35]}, window=1,
                initial_capital=1000.0)
    env.reset()
    _, reward, done, _, info = env.step([0.5, -0.5])  # long A (+10), short B (+5)
    assert info == {"portfolio_value": 1015.0} and reward == pytest.approx(1.5) and done is False
    _, _, _, _, info = env.step(np.array([0.5, 0.33]))  # keep A (+10); 0.33 closes B at 45
    assert info == {"portfolio_value": 1025.0}
    _, reward, done, _, info = env.step((0.0, 0.0))
    assert info == {"portfolio_value": 1025.0} and reward == 0.0 and done is True


def test_multi_flat_account_and_the_end_tuple():
    env = multi(series={"A": np.full(22, 100.0), "B": np.full(22, 100.0)})
    env.reset()
    assert env.step([0.0, 0.0])[1:] == (0.0, True, False, {"portfolio_value": 100000.0})
    # After done the actions are not read at all.
    assert env.step("not read") == ([0.0] * 202, 0.0, True, False, {})


def test_multi_blown_account_has_step_return_zero():
    env = multi(symbols=["A"], series={"A": [100, 100, 50, 60, 70]}, window=1, initial_capital=10.0)
    env.reset()
    assert env.step([1.0])[1] == pytest.approx(-500.0)
    _, reward, _, _, info = env.step([1.0])
    assert info == {"portfolio_value": -30.0} and reward == 0.0


def test_multi_graph_observation():
    env = multi(series={"A": np.full(5, 100.0), "B": np.full(5, 100.0)}, window=2)
    env.reset()
    graph = env.get_graph_observation()
    assert graph["node_types"] == [0, 0, 0, 0, 1]
    assert graph["edge_index"] == [[0, 1], [2, 3], [0, 4], [1, 4], [2, 4], [3, 4]]
    assert graph["x"][4] == [1.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "symbols, series, error, message",
    [
        (["A", "B"], {"A": np.full(30, 1.0)}, ValueError, "Missing data for symbol: B"),
        (["A", "B"], {"A": np.full(30, 1.0), "B": np.full(20, 1.0)}, ValueError, "Data for B is too short"),
    ],
)
def test_multi_reset_errors(symbols, series, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        multi(symbols, series).reset()


def test_multi_step_errors_change_nothing():
    env = multi(series={"A": np.full(30, 100.0), "B": np.full(25, 100.0)})
    with pytest.raises(ValueError, match=r"^reset\(\) must succeed before step\(\)$"):
        env.step([0.0, 0.0])
    with pytest.raises(ValueError, match=r"^reset\(\) must succeed before get_observation\(\)$"):
        env.get_observation()
    observation, _ = env.reset()
    with pytest.raises(ValueError, match="^Number of actions must match number of symbols$"):
        env.step([0.5])
    with pytest.raises(TypeError, match="^MultiAssetRLEnvironment.step\\(\\) argument 'actions' must be a sequence, not str$"):
        env.step("ab")
    with pytest.raises(TypeError, match="argument 'actions' must be float, not str"):
        env.step([0.5, "x"])
    with pytest.raises(ValueError, match="^Data for B is shorter than data for A$"):
        env.step([0.5, 0.5])
    assert env.get_observation() == observation
    with pytest.raises(TypeError, match="^MultiAssetRLEnvironment.load_data\\(\\) argument 'symbol' must be str, not int$"):
        env.load_data(1, frame([1.0]))

    empty = MultiAssetRLEnvironment([])
    assert empty.reset() == ([1.0, 0.0], {})
    with pytest.raises(ValueError, match=r"^step\(\) needs at least one symbol$"):
        empty.step([])


# ---- memory ----------------------------------------------------------------------------------------


def test_memory_stays_flat_over_many_steps(rss_growth):
    env = RLEnvironment(window_size=20)
    env.load_data(frame(random_walk(20_021)))
    many = MultiAssetRLEnvironment(["A", "B"], window_size=5)
    many.load_data("A", frame(random_walk(5_006, seed=1)))
    many.load_data("B", frame(random_walk(5_006, seed=2)))

    def episodes():
        for _ in range(5):  # 100,000 steps
            env.reset()
            done, action = False, 0
            while not done:
                done = env.step(action % 3)[2]
                action += 1
        many.reset()
        done = False
        while not done:
            done = many.step([0.5, -0.5])[2]

    assert rss_growth(episodes, rounds=3) < 2 * 1024 * 1024


@pytest.mark.parametrize("make", [RLEnvironment, lambda: MultiAssetRLEnvironment(["A"])])
def test_environments_are_closed(make):
    env = make()
    with pytest.raises(AttributeError):
        env.window_size = 3
    with pytest.raises(TypeError):
        weakref.ref(env)
    assert env == env and env != make()
