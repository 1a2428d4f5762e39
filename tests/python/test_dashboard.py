"""DashboardGenerator and the dashboard records as a Python user sees them: generation from a backtest
and its bar data, the records' conventions, the console lines, the exports and Ctrl+C."""
import json
import math
import os
import resource
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import zentho
from conftest import interrupted_in_child

RECORDS = {
    "DashboardResult": ("Дашборд результаты", ["backtest_result", "extended_trades", "performance_metrics",
                                              "equity_curve", "drawdown_curve", "monthly_returns",
                                              "trade_statistics"]),
    "ExtendedTradeInfo": ("Расширенная информация о торговле с интрабар данными", [
        "trade_id", "open_time", "close_time", "entry_price", "exit_price", "side", "profit", "returns",
        "exit_reason", "duration_bars", "price_change", "price_change_pct", "contract_size", "quantity",
        "take_profit", "stop_loss", "intrabar_data", "max_favorable_excursion", "max_adverse_excursion",
        "max_favorable_excursion_signed", "max_adverse_excursion_signed", "entry_bar_ohlc", "exit_bar_ohlc"]),
    "IntrabarPoint": ("Интрабар точка данных", ["timestamp", "price", "unrealized_pnl", "price_change_from_entry",
                                                "price_change_pct_from_entry"]),
    "BarOHLC": ("OHLC данные для бара", ["timestamp", "open", "high", "low", "close", "volume"]),
    "PerformanceMetrics": ("Метрики производительности", [
        "total_return", "total_return_percent", "annual_return", "sharpe_ratio", "sortino_ratio", "calmar_ratio",
        "max_drawdown", "volatility", "downside_volatility", "var_95", "cvar_95", "profit_factor",
        "recovery_factor", "ulcer_index", "information_ratio", "treynor_ratio", "tracking_error", "jensen_alpha",
        "modified_sharpe_ratio", "max_drawdown_duration_days", "sterling_ratio", "burke_ratio", "omega_ratio",
        "kestner_ratio", "total_commission", "commission_pct_of_capital", "avg_commission_per_trade",
        "commission_impact_on_returns"]),
    "EquityPoint": ("Точка кривой эквити", ["timestamp", "equity", "returns", "cumulative_returns"]),
    "DrawdownPoint": ("Точка кривой просадки", ["timestamp", "drawdown", "drawdown_pct", "peak_equity",
                                                "current_equity"]),
    "MonthlyReturn": ("Месячная доходность", ["year", "month", "return_pct", "trades_count"]),
    "TradeStatistics": ("Статистика торгов", [
        "total_trades", "winning_trades", "losing_trades", "win_rate", "avg_win", "avg_loss", "avg_trade",
        "largest_win", "largest_loss", "max_consecutive_wins", "max_consecutive_losses", "avg_trade_duration",
        "avg_bars_in_trade", "expectancy", "kelly_criterion"]),
}

START = 1_704_067_200  # 2024-01-01 00:00:00 UTC


def frame(closes, step=3600, start=START, signal=None):
    """Bars at `step` seconds with the given closes (high and low 1 % around them)."""
    closes = np.asarray(closes, dtype=np.float64)
    data = {"timestamp": start + step * np.arange(len(closes), dtype=np.int64), "open": closes,
            "high": closes * 1.01, "low": closes * 0.99, "close": closes}
    if signal is not None:
        data["signal"] = np.asarray(signal, dtype=np.int64)
    return pd.DataFrame(data)


@pytest.fixture(scope="module")
def run():
    """A backtest of a long and a short trade over 48 hourly bars, its data and its dashboard."""
    closes = 100 + 5 * np.sin(np.arange(48) / 5)
    signal = [0] * 4 + [1] * 10 + [0] * 4 + [-1] * 12 + [0] * 18
    data = frame(closes, signal=signal)
    result = zentho.TradingEngine(commission=0.1).run_with_signals(data)
    minutes = frame(np.repeat(closes, 60), step=60)
    generator = zentho.DashboardGenerator(use_intrabar_resolution=True, contract_size=2.0)
    return result, data, minutes, generator, generator.generate_dashboard(result, data, minutes)


def test_record_classes_follow_the_conventions(run):
    *_, dashboard = run
    samples = {
        "DashboardResult": dashboard,
        "ExtendedTradeInfo": dashboard.extended_trades[0],
        "IntrabarPoint": dashboard.extended_trades[0].intrabar_data[0],
        "BarOHLC": dashboard.extended_trades[0].entry_bar_ohlc,
        "PerformanceMetrics": dashboard.performance_metrics,
        "EquityPoint": dashboard.equity_curve[0],
        "DrawdownPoint": dashboard.drawdown_curve[0],
        "MonthlyReturn": None,
        "TradeStatistics": dashboard.trade_statistics,
    }
    for name, (doc, fields) in RECORDS.items():
        cls = getattr(zentho, name)
        assert cls.__doc__ == doc
        assert cls.__name__ == name
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()
        assert [a for a in vars(cls) if not a.startswith("_")] == fields
        obj = samples[name]
        if obj is None:
            continue
        assert type(obj) is cls
        with pytest.raises(AttributeError):
            setattr(obj, fields[0], getattr(obj, fields[0]))
        with pytest.raises(AttributeError):
            delattr(obj, fields[0])
        with pytest.raises(AttributeError):
            obj.not_a_field = 1
    # The module's DrawdownPoint is the dashboard's; the backtest's points are another class.
    assert type(dashboard.backtest_result.drawdown_series[0]) is not zentho.DrawdownPoint
    assert type(dashboard.backtest_result.drawdown_series[0]).__name__ == "DrawdownPoint"


def test_attributes_are_fresh_copies(run):
    *_, dashboard = run
    first, second = dashboard.extended_trades, dashboard.extended_trades
    assert first is not second and first[0] is not second[0]
    assert [t.profit for t in first] == [t.profit for t in second]
    first.clear()
    assert len(dashboard.extended_trades) == 2
    assert dashboard.backtest_result is not dashboard.backtest_result
    assert dashboard.performance_metrics is not dashboard.performance_metrics
    path = dashboard.extended_trades[0].intrabar_data
    path.pop()
    assert len(dashboard.extended_trades[0].intrabar_data) == len(path) + 1


def test_generation_follows_the_backtest(run):
    result, data, minutes, _, dashboard = run
    assert dashboard.backtest_result.trades[0].pnl == result.trades[0].pnl
    assert len(dashboard.extended_trades) == result.total_trades == 2
    for k, (extended, trade) in enumerate(zip(dashboard.extended_trades, result.trades)):
        assert extended.trade_id == k + 1
        assert (extended.open_time, extended.close_time) == (trade.entry_time, trade.exit_time)
        assert extended.profit == trade.pnl and extended.side == trade.side
        assert extended.exit_reason == repr(trade.exit_reason).split(".")[1]
        assert extended.duration_bars == (trade.exit_time - trade.entry_time) // 3600
        assert extended.price_change == trade.exit_price - trade.entry_price
        assert extended.entry_bar_ohlc.timestamp == trade.entry_time
        row = data[data.timestamp == trade.exit_time].iloc[-1]
        assert extended.exit_bar_ohlc.close == row.close and extended.exit_bar_ohlc.volume == 0.0
        # One intrabar point per minute from entry to exit, both ends included.
        path = extended.intrabar_data
        assert [p.timestamp for p in path] == list(range(trade.entry_time, trade.exit_time + 1, 60))
        sign = 1 if trade.side == "long" else -1
        assert path[5].unrealized_pnl == pytest.approx(sign * (path[5].price - trade.entry_price) * trade.quantity * 2)
        assert extended.max_favorable_excursion == extended.max_favorable_excursion_signed >= 0
        assert extended.max_adverse_excursion == -extended.max_adverse_excursion_signed >= 0

    curve = dashboard.equity_curve
    assert [p.timestamp for p in curve] == list(data.timestamp)
    assert curve[0].equity == 100000.0
    assert curve[-1].equity == pytest.approx(100000.0 + sum(t.pnl for t in result.trades))
    assert dashboard.drawdown_curve[-1].peak_equity == max(p.equity for p in curve[:] + [curve[0]])
    stats = dashboard.trade_statistics
    assert stats.total_trades == 2
    assert stats.avg_bars_in_trade == pytest.approx(stats.avg_trade_duration / 3600)
    assert dashboard.monthly_returns == []  # two days of January: the month is not over
    assert dashboard.performance_metrics.total_commission == round(result.total_commission, 2)


def test_a_backtest_over_bars_newest_first_is_never_open_again():
    # Over bars delivered newest first a trade exits before it enters; on the bars in time order its
    # P&L counts from its exit on, and it adds no open profit after its entry.
    ascending = frame([100, 104, 101, 107, 103, 110])
    newest_first = ascending.iloc[::-1].reset_index(drop=True).assign(signal=[0, 0, 1, 1, 0, 0])
    result = zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(newest_first)
    [trade] = result.trades
    assert trade.exit_time < trade.entry_time < ascending.timestamp.iloc[-1]
    curve = zentho.DashboardGenerator().generate_dashboard(result, ascending).equity_curve
    assert [p.equity for p in curve] == [100000.0] + [100000.0 + trade.pnl] * 5


def test_intrabar_paths_only_with_the_resolution_and_the_data(run):
    result, data, minutes, *_ = run
    plain = zentho.DashboardGenerator().generate_dashboard(result, data, minutes)
    assert plain.extended_trades[0].intrabar_data is None
    assert plain.extended_trades[0].max_adverse_excursion == 0.0
    without = zentho.DashboardGenerator(use_intrabar_resolution=True).generate_dashboard(result, data)
    assert without.extended_trades[1].intrabar_data is None
    elsewhere = zentho.DashboardGenerator(use_intrabar_resolution=True).generate_dashboard(
        result, data, frame([1.0, 2.0], start=0))
    assert elsewhere.extended_trades[0].intrabar_data == []


def test_console_lines_go_to_file_descriptor_1(run, capfd):
    result, data, *_ = run
    unsorted = data.iloc[::-1].reset_index(drop=True)
    dashboard = zentho.DashboardGenerator().generate_dashboard(result, unsorted)
    out, err = capfd.readouterr()
    assert out.startswith("⚠️ Основные бары не отсортированы по времени — результаты могут быть искажены\n")
    assert "⚠️ Dashboard metrics self-check produced" in out
    assert err == ""
    assert dashboard.equity_curve[0].timestamp == unsorted.timestamp[0]  # nothing is reordered
    duplicated = pd.concat([data.iloc[:2], data.iloc[1:]]).reset_index(drop=True)
    zentho.DashboardGenerator().generate_dashboard(result, duplicated)
    assert capfd.readouterr().out.startswith(
        "⚠️ Обнаружены дубликаты timestamp в барах — поиск по времени может быть некорректен\n")


# (call on the generator g, a backtest result r, its data d and its dashboard b) -> exact text.
@pytest.mark.parametrize("call, error, text", [
    (lambda g, r, d, b: zentho.DashboardGenerator("x"), TypeError,
     "argument 'initial_capital': must be real number, not str"),
    (lambda g, r, d, b: zentho.DashboardGenerator(contract_size=None), TypeError,
     "argument 'contract_size': must be real number, not NoneType"),
    (lambda g, r, d, b: zentho.DashboardGenerator(use_intrabar_resolution=1), TypeError,
     "DashboardGenerator() argument 'use_intrabar_resolution' must be bool, not int"),
    (lambda g, r, d, b: g.generate_dashboard(r.trades[0], d), TypeError,
     "argument 'backtest_result': 'TradeResult' object cannot be converted to 'BacktestResult'"),
    (lambda g, r, d, b: g.export_to_json(r, "x.json"), TypeError,
     "argument 'dashboard_result': 'BacktestResult' object cannot be converted to 'DashboardResult'"),
    (lambda g, r, d, b: g.export_to_json(b, None), TypeError,
     "DashboardGenerator.export_to_json() argument 'filename' must be str, not NoneType"),
    (lambda g, r, d, b: g.export_trades_to_csv("trades"), TypeError,
     "DashboardGenerator.export_trades_to_csv() argument 'extended_trades' must be a sequence, not str"),
    (lambda g, r, d, b: g.export_trades_to_csv(7), TypeError,
     "argument 'extended_trades': 'int' object cannot be converted to 'Sequence'"),
    (lambda g, r, d, b: g.export_trades_to_csv(np.array(1.0)), TypeError,
     "argument 'extended_trades': 'ndarray' object cannot be converted to 'Sequence'"),
    (lambda g, r, d, b: g.export_trades_to_csv([{}]), TypeError,
     "argument 'extended_trades': 'dict' object cannot be converted to 'ExtendedTradeInfo'"),
    (lambda g, r, d, b: g.export_trades_to_csv(b.extended_trades, 5), TypeError,
     "DashboardGenerator.export_trades_to_csv() argument 'filename' must be str, not int"),
    (lambda g, r, d, b: g.plot(r), TypeError,
     "argument 'dashboard_result': 'BacktestResult' object cannot be converted to 'DashboardResult'"),
])
def test_argument_errors(run, call, error, text):
    result, data, minutes, generator, dashboard = run
    with pytest.raises(error) as caught:
        call(generator, result, data, dashboard)
    assert str(caught.value) == text


def test_reading_the_data_fails_as_the_intake_does(run):
    result, data, minutes, generator, dashboard = run
    # The data intake's own errors pass through.
    with pytest.raises(KeyError):
        generator.generate_dashboard(result, data.drop(columns="close"))
    with pytest.raises(TypeError, match="cannot be converted"):
        generator.generate_dashboard(result, data, data.astype({"open": np.int64}))
    # Any values are accepted: zero or negative capital and contract size.
    zentho.DashboardGenerator(0, -1, 2, True, -3.0).generate_dashboard(result, data)


def test_empty_inputs(capfd):
    empty = zentho.TradingEngine().run_with_signals(frame([], signal=[]))
    dashboard = zentho.DashboardGenerator().generate_dashboard(empty, frame([]))
    assert dashboard.extended_trades == [] and dashboard.equity_curve == [] and dashboard.drawdown_curve == []
    assert dashboard.performance_metrics.sharpe_ratio == 0.0
    assert capfd.readouterr().out == ("⚠️ Dashboard metrics self-check produced 1 warning(s):\n"
                                      "   - equity_curve is empty\n")


def test_json_export(run, tmp_path, capfd, monkeypatch):
    *_, generator, dashboard = run
    target = tmp_path / "out.json"
    assert generator.export_to_json(dashboard, str(target)) is None
    assert capfd.readouterr().out == f"✅ Дашборд экспортирован в {target}\n"
    text = target.read_text(encoding="utf-8")
    assert text.startswith('{\n  "backtest_result": {\n    "initial_capital": 100000.0,\n') and text.endswith("}")
    document = json.loads(text)
    assert list(document) == list(RECORDS["DashboardResult"][1])
    assert list(document["extended_trades"][0]) == RECORDS["ExtendedTradeInfo"][1]
    assert list(document["performance_metrics"]) == RECORDS["PerformanceMetrics"][1]
    assert document["extended_trades"][1]["profit"] == dashboard.extended_trades[1].profit
    assert document["extended_trades"][0]["take_profit"] == dashboard.extended_trades[0].take_profit
    assert document["extended_trades"][0]["stop_loss"] == dashboard.extended_trades[0].stop_loss
    assert len(document["extended_trades"][0]["intrabar_data"]) == len(dashboard.extended_trades[0].intrabar_data)

    # The default name lands in the working directory; a second export replaces the first.
    monkeypatch.chdir(tmp_path)
    generator.export_to_json(dashboard)
    first = (tmp_path / "dashboard.json").read_text()
    generator.export_to_json(zentho.DashboardGenerator().generate_dashboard(run[0], run[1]))
    assert (tmp_path / "dashboard.json").read_text() != first
    assert sorted(os.listdir(tmp_path)) == ["dashboard.json", "out.json"]


def test_csv_export(run, tmp_path, capfd, monkeypatch):
    *_, generator, dashboard = run
    trades = dashboard.extended_trades
    generator.export_trades_to_csv(tuple(trades), str(tmp_path / "t.csv"))
    assert capfd.readouterr().out == f"✅ Торги экспортированы в {tmp_path / 't.csv'}\n"
    lines = (tmp_path / "t.csv").read_text().split("\n")
    assert lines[0] == ("trade_id,open_time,close_time,entry_price,exit_price,side,profit,returns,exit_reason,"
                        "duration_bars,price_change,price_change_pct,contract_size,quantity,max_favorable_excursion,"
                        "max_adverse_excursion,max_favorable_excursion_signed,max_adverse_excursion_signed")
    assert lines[-1] == "" and len(lines) == len(trades) + 2
    first = lines[1].split(",")
    t = trades[0]
    assert first[:3] == ["1", str(t.open_time), str(t.close_time)]
    assert float(first[3]) == t.entry_price and float(first[6]) == t.profit
    assert first[5] == t.side and first[8] == t.exit_reason
    assert first[12] == "1"  # 1.0 without ".0"

    monkeypatch.chdir(tmp_path)
    generator.export_trades_to_csv([])
    assert (tmp_path / "trades.csv").read_text() == lines[0] + "\n"


def test_failed_exports(run, tmp_path, capfd):
    *_, generator, dashboard = run
    with pytest.raises(OSError) as caught:
        generator.export_to_json(dashboard, str(tmp_path / "missing" / "d.json"))
    assert str(caught.value) == "File write error: No such file or directory"
    with pytest.raises(OSError, match="^File write error: "):
        generator.export_trades_to_csv([], str(tmp_path / "missing" / "t.csv"))
    assert capfd.readouterr().out == ""

    # A write that fails half way (here a file size limit, as a full disk would) keeps the last good
    # export and leaves no temporary file behind.
    target = tmp_path / "d.json"
    generator.export_to_json(dashboard, str(target))
    good = target.read_bytes()
    capfd.readouterr()
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, limits[1]))
    try:
        with pytest.raises(OSError, match="^File write error: File too large$"):
            generator.export_to_json(dashboard, str(target))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    assert target.read_bytes() == good
    assert os.listdir(tmp_path) == ["d.json"]
    assert capfd.readouterr().out == ""


def test_non_finite_values_in_the_exports(tmp_path):
    # A trade at an entry price of 0 has no percentage; a NaN price gives NaN and null.
    closes = [0.0, 1.0, float("nan"), 2.0]
    data = frame(closes, signal=[1, 0, 1, 0])
    result = zentho.TradingEngine().run_with_signals(data)
    generator = zentho.DashboardGenerator()
    dashboard = generator.generate_dashboard(result, data)
    assert dashboard.extended_trades[0].price_change_pct == 0.0
    generator.export_to_json(dashboard, str(tmp_path / "d.json"))
    generator.export_trades_to_csv(dashboard.extended_trades, str(tmp_path / "t.csv"))
    document = json.loads((tmp_path / "d.json").read_text())
    nan_trades = [t for t in dashboard.extended_trades if math.isnan(t.price_change_pct)]
    assert nan_trades
    k = nan_trades[0].trade_id - 1
    assert document["extended_trades"][k]["price_change_pct"] is None
    assert (tmp_path / "t.csv").read_text().split("\n")[k + 1].split(",")[11] == "NaN"


def test_a_console_that_cannot_be_written_costs_nothing(tmp_path):
    # Standard output open for reading only: every console write fails, and the calls still succeed.
    script = textwrap.dedent(f"""
        import numpy as np, pandas as pd, zentho
        data = pd.DataFrame({{"timestamp": np.array([60, 0], dtype=np.int64), "open": [1.0, 1.0],
                              "high": [1.0, 1.0], "low": [1.0, 1.0], "close": [1.0, 1.0]}})
        result = zentho.TradingEngine().run_with_signals(data.assign(signal=np.zeros(2, dtype=np.int64)))
        generator = zentho.DashboardGenerator()
        dashboard = generator.generate_dashboard(result, data)
        generator.export_to_json(dashboard, {str(tmp_path / 'd.json')!r})
        open({str(tmp_path / 'done')!r}, "w").write(str(len(dashboard.equity_curve)))
    """)
    with open(os.devnull, "rb") as read_only:
        finished = subprocess.run([sys.executable, "-c", script], stdout=read_only, stderr=subprocess.PIPE,
                                  env=os.environ, timeout=60)
    assert finished.returncode == 0, finished.stderr.decode()
    assert (tmp_path / "done").read_text() == "2"
    assert (tmp_path / "d.json").exists()


def test_a_signal_stops_generation_early():
    # A handler's exception ends the call where it polls, long before the call would end.
    n = 1_000_000
    price = 100.0 + np.cumsum(np.random.default_rng(3).normal(0.0, 0.01, n))
    data = frame(price, step=60, signal=np.where((np.arange(n) // 1000) % 2 == 0, 1, -1))
    result = zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data)
    generator = zentho.DashboardGenerator()
    generator.generate_dashboard(result, data)
    start = time.perf_counter()
    generator.generate_dashboard(result, data)
    whole = time.perf_counter() - start

    class Alarm(Exception):
        pass

    def ring(*_):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, ring)
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, whole / 10)
        with pytest.raises(Alarm):
            generator.generate_dashboard(result, data)
        stopped = time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert stopped < whole / 2, (stopped, whole)
    # The generator is left as it was: the next call succeeds.
    assert len(generator.generate_dashboard(result, data).equity_curve) == n


def test_ctrl_c_stops_generation_within_a_second():
    # Two million bars, generated again and again: Ctrl+C ends the loop within a second wherever it
    # lands (the in-process test above shows a call stopping partway), and the generator still works.
    ended, elapsed, rest = interrupted_in_child("""
        import numpy as np, pandas as pd, zentho
        n = 2_000_000
        price = 100.0 + np.cumsum(np.random.default_rng(1).normal(0.0, 0.01, n))
        data = pd.DataFrame({"timestamp": 60 * np.arange(n, dtype=np.int64), "open": price, "high": price,
                             "low": price, "close": price})
        result = zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(
            data.assign(signal=np.where((np.arange(n) // 1000) % 2 == 0, 1, -1).astype(np.int64)))
        generator = zentho.DashboardGenerator()
        generator.generate_dashboard(result, data)
    """, "while True: generator.generate_dashboard(result, data)",
        "print(len(generator.generate_dashboard(result, data).equity_curve))", delay=0.3)
    assert ended == "interrupted" and elapsed < 1.0
    assert rest[0] == "2000000"
