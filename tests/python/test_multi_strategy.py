"""TradingEngine.run_multi_strategy: names and weights, argument errors, the portfolio and the untouched engine."""
import inspect

import numpy as np
import pandas as pd
import pytest

import zentho
from conftest import FixedSignals

R = zentho.ExitReason
CLOSES = [100.0, 102.0, 104.0, 103.0, 105.0]


def daily_bars(closes=CLOSES):
    closes = np.asarray(closes, dtype=np.float64)
    return pd.DataFrame({
        "timestamp": 1_700_000_000 + 86_400 * np.arange(len(closes), dtype=np.int64),
        "open": closes, "high": closes + 1, "low": closes - 1, "close": closes,
    })



def state(engine):
    """What Python can see of an engine's last run."""
    result, statistics = engine.generate_result(), engine.get_exit_statistics()
    return (result.final_capital, result.equity_curve, [t.pnl for t in result.trades],
            statistics.total_exits, statistics.signal_exits)


def test_signature_and_doc():
    method = zentho.TradingEngine.run_multi_strategy
    assert str(inspect.signature(method)) == "(self, /, strategies, data, strategy_names=None, allocation_weights=None)"
    assert method.__doc__.endswith("🔥 Multi-Strategy Portfolio Backtesting")


def test_default_names_and_weights():
    engine = zentho.TradingEngine(initial_capital=1000.0)
    result = engine.run_multi_strategy([FixedSignals([1, 0]), FixedSignals([0, 0])], daily_bars())
    assert [s.name for s in result.strategies] == ["Strategy_1", "Strategy_2"]
    assert [s.result.initial_capital for s in result.strategies] == [500.0, 500.0]
    assert result.portfolio_result.initial_capital == 1000.0
    assert result.portfolio_result.equity_curve[0] == 1000.0


def test_names_and_weights_take_any_sequence_and_are_used_unchanged():
    engine = zentho.TradingEngine(initial_capital=1000.0)
    result = engine.run_multi_strategy([FixedSignals([1, 0]), FixedSignals([0])], daily_bars(),
                                       strategy_names=("fast", "fast"), allocation_weights=np.array([2.0, 3.0]))
    assert [(s.name, s.result.initial_capital) for s in result.strategies] == [("fast", 2000.0), ("fast", 3000.0)]


PREFIX = "TradingEngine.run_multi_strategy() argument "
LENGTH = "Strategies, names, and weights must have the same length"


@pytest.mark.parametrize("arguments, error, message", [
    (lambda s, d: ((s[0], s[1]), d), TypeError, PREFIX + "'strategies' must be list, not tuple"),
    (lambda s, d: (s, d, "ab"), TypeError, PREFIX + "'strategy_names' must be a sequence, not str"),
    (lambda s, d: (s, d, ["a", 1]), TypeError, PREFIX + "'strategy_names' must be str, not int"),
    (lambda s, d: (s, d, None, "ab"), TypeError, PREFIX + "'allocation_weights' must be a sequence, not str"),
    (lambda s, d: (s, d, ["a"]), RuntimeError, LENGTH),
    (lambda s, d: (s, d, None, [0.5, 0.25, 0.25]), RuntimeError, LENGTH),
    (lambda s, d: (s, d.drop(columns="high")), KeyError, "'high'"),  # the data is checked before any strategy
])
def test_errors_come_before_any_strategy_runs(arguments, error, message):
    engine = zentho.TradingEngine()
    engine.execute_backtest(FixedSignals([1, 0, -1]), daily_bars())
    before = state(engine)
    strategies = [FixedSignals([1, 0]), FixedSignals([0, 1])]
    with pytest.raises(error) as raised:
        engine.run_multi_strategy(*arguments(strategies, daily_bars()))
    assert str(raised.value) == message
    assert [s.calls for s in strategies] == [0, 0]
    assert state(engine) == before


def test_scaled_trades_keep_their_other_fields():
    # A trade with pnl 10 under weight 0.25 enters with pnl 2.5 and its own returns and commission.
    engine = zentho.TradingEngine(initial_capital=1000.0, enable_dynamic_tp_sl=False)
    result = engine.run_multi_strategy([FixedSignals([1, 0]), FixedSignals([0, 0])], daily_bars([100.0, 110.0]),
                                       allocation_weights=[0.25, 0.75])
    (own,) = result.strategies[0].result.trades
    (scaled,) = result.portfolio_result.trades
    assert (own.pnl, scaled.pnl) == (10.0, 2.5)
    assert (scaled.returns, scaled.commission_amount, scaled.exit_reason) == (
        own.returns, own.commission_amount, R.Signal)
    assert (result.portfolio_result.winning_trades, result.portfolio_result.losing_trades) == (1, 0)


def test_final_capital_is_the_flat_account():
    # The second strategy gives two signals only: its long from 102 is closed at the end of the data
    # at 105, after the last point of its curve, so the curve misses that P&L and its costs.
    engine = zentho.TradingEngine(initial_capital=1000.0, commission=0.1, slippage=0.5, enable_dynamic_tp_sl=False)
    weights = [0.25, 0.75]
    result = engine.run_multi_strategy([FixedSignals([1, 1, 0, 0, 0]), FixedSignals([0, 1])], daily_bars(),
                                       allocation_weights=weights)
    runs = [s.result for s in result.strategies]
    portfolio = result.portfolio_result
    assert [t.exit_reason for t in runs[1].trades] == [R.EndOfData]
    assert [r.final_capital for r in runs] == pytest.approx([250 + 3.2965, 750 + 2.2935])

    expected = 1000.0 + 0.25 * 3.2965 + 0.75 * 2.2935
    assert portfolio.final_capital == pytest.approx(expected)
    assert portfolio.total_return == pytest.approx((expected - 1000.0) / 1000.0)
    assert portfolio.equity_curve[-1] == pytest.approx(1000.0 + 0.25 * 3.2965)
    assert len(portfolio.equity_curve) == 6
    assert portfolio.equity_curve_timestamps == runs[0].equity_curve_timestamps
    assert portfolio.total_commission == pytest.approx(0.2035 + 0.2065)  # not scaled


def test_no_strategies():
    result = zentho.TradingEngine().run_multi_strategy([], daily_bars())
    portfolio = result.portfolio_result
    assert result.strategies == []
    assert (portfolio.trades, portfolio.equity_curve, portfolio.final_capital, portfolio.total_return) == (
        [], [], 100000.0, 0.0)
    assert portfolio.metrics == {"max_drawdown": 0.0, "sharpe_ratio": 0.0}
    assert portfolio.trade_analysis == {}


def test_a_failing_strategy_ends_the_call_and_leaves_the_engine():
    engine = zentho.TradingEngine(exit_controller=zentho.ExitController(zentho.ExitRules(hold_bars=2)))
    engine.execute_backtest(FixedSignals([1, 1, 1, 1, 1]), daily_bars())
    before = state(engine)

    class Failing:
        def generate_signals(self, data):
            raise ValueError("no signals today")

    first = FixedSignals([1, 0])
    with pytest.raises(ValueError, match="^no signals today$"):
        engine.run_multi_strategy([first, Failing(), FixedSignals([1])], daily_bars())
    assert first.calls == 1
    assert state(engine) == before
    engine.run_multi_strategy([FixedSignals([1, 0])], daily_bars())
    assert state(engine) == before


def test_the_engine_is_held_and_the_list_is_read_once():
    engine = zentho.TradingEngine()

    class Meddling:
        def __init__(self, strategies):
            self.strategies = strategies

        def generate_signals(self, data):
            self.strategies.clear()  # the run goes on with the strategies it was given
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                engine.generate_result()
            return pd.Series(np.zeros(len(data), dtype=np.int64))

    strategies = []
    last = FixedSignals([1, 0])
    strategies.extend([Meddling(strategies), last])
    result = engine.run_multi_strategy(strategies, daily_bars())
    assert (len(result.strategies), last.calls) == (2, 1)
