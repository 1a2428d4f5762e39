"""The dashboard's web front end as a user meets it: the page that plot() serves, driven in Debian's
headless Chromium over a known dashboard, awkward ones and a large one (timings), the example script,
and the zenthokit road that lets plot() find the built front end from any working directory."""
import importlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import urllib.request
import zlib
from pathlib import Path

import pytest

import zentho

from conftest import Child

ROOT = Path(__file__).resolve().parents[2]
VIZ = ROOT / "zenthoviz"
DIST = VIZ / "dist"
OUT = ROOT / "build" / "frontend"
CHROMIUM = Path("/usr/bin/chromium")
PACKAGED = ROOT / "build" / "python" / "zenthokit" / "zenthoviz" / "dist"


def _page_missing():
    """Why the served page cannot be tested here, or None."""
    if not hasattr(zentho.DashboardGenerator, "plot"):
        return "DashboardGenerator.plot is not built"
    if not (DIST / "index.html").is_file():
        return "zenthoviz/dist is not built: `make build` builds it when npm is present"
    return None


needs_page = pytest.mark.skipif(_page_missing() is not None, reason=_page_missing() or "")

# zenthoviz/dev/serve.py builds a synthetic dashboard of the kind it is given and serves it with
# plot() until SIGINT: "example" (examples/dashboard.py on 8,000 bars), "awkward" (no trade, bar times
# that repeat and go back), "nan" (prices NaN from bar 1,200 of 3,000) and "large" (1,000,000 bars,
# 10,000 trades).
SERVE = VIZ / "dev" / "serve.py"


LAST_BANNER_LINE = "   - GET /api/monthly-returns - Monthly returns"


# Runs the script file in argv[1] with the arguments after it, as `python file args` would.
RUN_FILE = "import runpy, sys; del sys.argv[0]; runpy.run_path(sys.argv[0], run_name='__main__')"


class Served(Child):
    """A subprocess serving a dashboard; its console lines are collected as they come."""

    def __init__(self, code, *args, cwd):
        super().__init__(code, *args, cwd=cwd, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                         stderr=subprocess.PIPE)

    def wait_for(self, wanted, timeout):
        """Reads lines until one equals `wanted`; returns it."""
        deadline = time.monotonic() + timeout
        while (line := self.readline(max(0.0, deadline - time.monotonic()))) != wanted:
            if line is None:
                self.process.wait(timeout=10)
                raise AssertionError(f"ended before {wanted!r}; lines: {self.lines}; "
                                     f"stderr: {self.process.stderr.read()}")
        return line

    def start(self, timeout=120.0):
        """Waits for the banner and the first answer of /api/health; returns the page address."""
        self.wait_for(LAST_BANNER_LINE, timeout)
        ports = [m.group(1) for line in self.lines if (m := re.search(r"Available at: http://[^:]+:(\d+)", line))]
        self.url = f"http://127.0.0.1:{ports[-1]}/"
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(self.url + "api/health", timeout=5) as answer:
                    if answer.status == 200:
                        return self.url
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.interrupt()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def serve(kind, cwd=ROOT):
    return Served(RUN_FILE, str(SERVE), kind, "--port", "0", cwd=cwd)


def dashboard_of(kind):
    """The dashboard of a kind, built here exactly as the served process builds it."""
    sys.path.insert(0, str(SERVE.parent))
    try:
        return importlib.import_module("serve").build(kind)[1]
    finally:
        sys.path.remove(str(SERVE.parent))


def drive(url, *options):
    """Runs the browser script against the page; returns its findings. Only a browser that is not
    installed skips: one that is installed (as in CI) and does not start fails the test."""
    if not CHROMIUM.exists():
        pytest.skip(f"{CHROMIUM} is not installed (scripts/install-deps installs Debian's chromium)")
    if not (VIZ / "node_modules" / "playwright-core").is_dir() or shutil.which("node") is None:
        pytest.skip("node or zenthoviz/node_modules is missing: `make build` runs npm ci when npm is present")
    run = subprocess.run(["node", "test/browser.mjs", "--url", url, "--chromium", str(CHROMIUM), *options],
                         cwd=VIZ, capture_output=True, text=True, timeout=300)
    assert run.returncode != 2, f"chromium did not start: {json.loads(run.stdout)['browserFailed']}"
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def png_pixels(path):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB or RGBA PNG file."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - step] if x >= step else 0
            up, corner = previous[x], previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


def number(value, digits=2):
    """The page's number text: thousands separators, fixed decimals, no minus zero, a dash for NaN."""
    if value != value or value in (float("inf"), float("-inf")):
        return "—"
    text = f"{value:,.{digits}f}"
    return text[1:] if re.fullmatch(r"-0(\.0*)?", text) else text


def when(seconds):
    """The page's UTC time text; seconds only when they are not zero."""
    text = time.strftime("%Y-%m-%d %H:%M", time.gmtime(seconds))
    return text + f":{seconds % 60:02d}" if seconds % 60 else text


def price(value):
    """The page's price text: more decimals for smaller prices."""
    return number(value, 2 if abs(value) >= 1000 else 4 if abs(value) >= 1 else 6)


def percent(value):
    """The page's text of a value that is already a percentage."""
    text = number(value)
    return text if text == "—" else text + " %"


def duration(seconds):
    """The page's holding time text: "3d 4h", "2h 05m", "4m 05s" or "45s"."""
    if seconds != seconds:
        return "—"
    sign, rest = "-" if seconds < 0 else "", int(abs(seconds) + 0.5)
    days, rest = divmod(rest, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, rest = divmod(rest, 60)
    if days:
        return f"{sign}{days}d {hours}h"
    if hours:
        return f"{sign}{hours}h {minutes:02d}m"
    return f"{sign}{minutes}m {rest:02d}s" if minutes else f"{sign}{rest}s"


def year_returns(curve):
    """Each UTC year of the equity curve: its last equity over the last one of the year before (the
    first point's for the first year), in percent."""
    last = {}
    for point in curve:
        last[time.gmtime(point.timestamp).tm_year] = point.equity
    base, returns = curve[0].equity, {}
    for year in sorted(last):
        returns[str(year)] = number((last[year] / base - 1) * 100) if base > 0 else "—"
        base = last[year]
    return returns


def statistics_texts(statistics):
    """The statistics panel's texts of a TradeStatistics."""
    texts = {key: number(getattr(statistics, key), 0) for key in (
        "total_trades", "winning_trades", "losing_trades", "max_consecutive_wins", "max_consecutive_losses")}
    texts.update({key: number(getattr(statistics, key)) for key in (
        "avg_trade", "avg_win", "avg_loss", "largest_win", "largest_loss", "expectancy")})
    texts.update(win_rate=percent(statistics.win_rate), kelly_criterion=percent(statistics.kelly_criterion * 100),
                 avg_trade_duration=duration(statistics.avg_trade_duration),
                 avg_bars_in_trade=number(statistics.avg_bars_in_trade, 1))
    return texts


def header_texts(dashboard):
    """The header's period of the data, starting capital and time zone."""
    curve = dashboard.equity_curve
    return {"period": f"{when(curve[0].timestamp)} – {when(curve[-1].timestamp)}",
            "capital": f"starting capital {number(dashboard.backtest_result.initial_capital)}",
            "zone": "all times UTC"}


@pytest.fixture(scope="module")
def known():
    OUT.mkdir(parents=True, exist_ok=True)
    server = serve("example")
    try:
        url = server.start()
        dashboard = dashboard_of("example")
        screenshot = OUT / "dashboard.png"
        screenshot.unlink(missing_ok=True)
        trade = next(t for t in dashboard.extended_trades if t.exit_reason == "StopLoss" and t.intrabar_data)
        findings = drive(url, "--screenshot", str(screenshot), "--trade", str(trade.trade_id))
        yield dashboard, trade, findings, screenshot
    finally:
        assert server.stop() == 0


@needs_page
def test_page_loads_cleanly_and_shows_the_known_metrics(known):
    dashboard, _, findings, _ = known
    assert findings["state"] == "ready"
    assert findings["consoleErrors"] == [] and findings["pageErrors"] == [] and findings["failedRequests"] == []
    assert {r["status"] for r in findings["apiResponses"]} == {200}
    metrics = dashboard.performance_metrics
    trades = dashboard.extended_trades
    shorts = sum(t.side == "short" for t in trades)
    assert findings["metrics"] == {
        "total_return_percent": number(metrics.total_return_percent) + " %",
        "total_trades": number(len(trades), 0),
        "annual_return": number(metrics.annual_return) + " %",
        "sharpe_ratio": number(metrics.sharpe_ratio),
        "sortino_ratio": number(metrics.sortino_ratio),
        "max_drawdown": number(metrics.max_drawdown) + " %",
        "calmar_ratio": number(metrics.calmar_ratio),
        "profit_factor": number(metrics.profit_factor),
        "total_commission": number(metrics.total_commission),
    }
    table = findings["metricTable"]
    assert len(table) == 28
    assert table["volatility"] == number(metrics.volatility * 100) + " %"
    assert table["max_drawdown_duration_days"] == number(metrics.max_drawdown_duration_days, 1) + " d"
    assert table["commission_pct_of_capital"] == number(metrics.commission_pct_of_capital) + " %"
    assert 0 < shorts < len(trades)


@needs_page
def test_both_curves_and_the_monthly_table_are_drawn(known):
    dashboard, _, findings, _ = known
    for chart in ("equity-chart", "drawdown-chart"):
        drawn = findings["charts"][chart]
        assert drawn["state"] == "drawn"
        assert drawn["points"] == len(dashboard.equity_curve)
        assert drawn["pixels"] > 500, f"{chart} looks empty"
    # The price axis labels the curve's own last value: thinning keeps the last point.
    assert findings["charts"]["equity-chart"]["lastDrawn"] == dashboard.equity_curve[-1].equity
    assert findings["charts"]["drawdown-chart"]["lastDrawn"] == dashboard.drawdown_curve[-1].drawdown_pct
    months = {(m.year, m.month): number(m.return_pct) for m in dashboard.monthly_returns}
    assert len(months) > 6
    assert {(cell["year"], cell["month"]): cell["text"] for cell in findings["monthly"]} == months
    # Each year measured on the curve, the moves between months included.
    assert findings["yearTotals"] == year_returns(dashboard.equity_curve)


@needs_page
def test_trade_statistics_and_the_header_state_the_result(known):
    """A small result's trade statistics load by themselves once the charts are drawn; the header
    gives the period of the data, the starting capital and the time zone."""
    dashboard, _, findings, _ = known
    shown = findings["statistics"]
    assert (shown["state"], shown["open"]) == ("ready", True)
    assert shown["values"] == statistics_texts(dashboard.trade_statistics)
    assert findings["timings"]["statisticsRequested"] >= findings["timings"]["chartsDrawn"]
    assert findings["header"] == header_texts(dashboard)


@needs_page
def test_trade_table_pages_and_filters_through_the_api(known):
    dashboard, _, findings, _ = known
    trades = dashboard.extended_trades
    total = len(trades)
    first, second = findings["table"]["pages"]
    assert first["label"] == f"1–25 of {total}"
    assert [row["id"] for row in first["rows"]] == [t.trade_id for t in trades[:25]]
    assert [row["side"] for row in first["rows"]] == [t.side for t in trades[:25]]
    assert second["label"] == f"26–{min(50, total)} of {total}"
    assert [row["id"] for row in second["rows"]] == [t.trade_id for t in trades[25:50]]
    shorts = [t.trade_id for t in trades if t.side == "short"]
    short = findings["table"]["short"]
    assert short["label"] == f"1–{min(25, len(shorts))} of {len(shorts)}"
    assert [row["id"] for row in short["rows"]] == shorts[:25]
    assert any("/api/trades?limit=25&offset=25" in r["url"] for r in findings["apiResponses"])


@needs_page
def test_an_opened_trade_shows_its_intrabar_path_and_excursions(known):
    _, trade, findings, _ = known
    shown = findings["trade"]
    assert shown["title"] == f"Trade #{trade.trade_id} {trade.side} {trade.exit_reason}"
    assert shown["intrabarPoints"] == len(trade.intrabar_data)
    assert shown["intrabarPixels"] > 100
    assert shown["facts"]["P&L"] == number(trade.profit)
    assert shown["facts"]["Held"].startswith(f"{trade.duration_bars} bars")
    assert shown["facts"]["Entry"] == f"{price(trade.entry_price)} at {when(trade.open_time)}"
    assert shown["facts"]["Exit"] == f"{price(trade.exit_price)} at {when(trade.close_time)}"
    assert shown["facts"]["Stop-loss"] == price(trade.stop_loss)
    assert shown["facts"]["Max favourable"].startswith(price(trade.max_favorable_excursion_signed) + " (")
    assert shown["facts"]["Max adverse"].startswith(price(trade.max_adverse_excursion_signed) + " (")
    assert any(r["url"].endswith(f"/api/trades/{trade.trade_id}") for r in findings["apiResponses"])
    bars = [trade.entry_bar_ohlc, trade.exit_bar_ohlc]
    assert shown["bars"]["Time"] == [when(bar.timestamp) for bar in bars]
    assert shown["bars"]["Volume"] == [number(bar.volume) for bar in bars]
    assert shown["barsFit"], "the bar table is cut off"


@needs_page
def test_screenshot_is_written_and_not_blank(known):
    *_, findings, screenshot = known
    assert findings["screenshot"] == str(screenshot)
    width, height, rows = png_pixels(screenshot)
    assert width == 1400 and height > 900
    colours = {pixel for row in rows[::4] for pixel in row[::4]}
    assert len(colours) > 200
    # The page background is near-white; the cards, charts and tables must cover a fair share of it.
    inked = sum(1 for row in rows[::4] for r, g, b in row[::4] if min(r, g, b) < 200)
    assert inked > 0.02 * (width // 4) * (height // 4)


@needs_page
def test_a_dashboard_without_trades_and_with_unordered_bars(tmp_path):
    """The page copes with what the dashboard passes through: no trade, and curve points whose
    timestamps repeat or go back (the chart takes ascending times only)."""
    server = serve("awkward")
    try:
        findings = drive(server.start(), "--trade", "1")
    finally:
        assert server.stop() == 0
    assert findings["state"] == "ready" and findings["pageErrors"] == []
    # Only the browser's own line for the 404 of the trade that does not exist.
    assert len(findings["consoleErrors"]) == 1 and "404" in findings["consoleErrors"][0]
    assert findings["metrics"]["total_trades"] == "0"
    equity = findings["charts"]["equity-chart"]
    assert (equity["state"], equity["points"]) == ("drawn", 298)
    assert equity["pixels"] > 100
    assert equity["note"] == "2 points with a repeated or earlier timestamp are not drawn."
    assert findings["table"]["pages"] == [{"label": "0 of 0", "rows": []}]
    assert findings["trade"]["text"] == "There is no trade #1."
    dashboard = dashboard_of("awkward")
    assert findings["monthlyText"].startswith("No complete month in this backtest.")
    assert findings["yearTotals"] == year_returns(dashboard.equity_curve)
    assert findings["statistics"]["values"] == statistics_texts(dashboard.trade_statistics)
    assert findings["header"] == header_texts(dashboard)


@needs_page
def test_a_dashboard_whose_prices_turn_nan():
    """Prices that turn NaN leave the equity undefined from there to the end: both charts end at their
    last number and say from when and why; the year column and the statistics follow the result."""
    server = serve("nan")
    try:
        findings = drive(server.start())
    finally:
        assert server.stop() == 0
    dashboard = dashboard_of("nan")
    curve = dashboard.equity_curve
    first = next(i for i, point in enumerate(curve) if point.equity != point.equity)
    assert all(point.equity != point.equity for point in curve[first:])
    assert findings["state"] == "ready" and findings["pageErrors"] == [] and findings["consoleErrors"] == []
    where = f"from {when(curve[first].timestamp)} to the end, {len(curve) - first:,} of {len(curve):,} points"
    equity, drawdown = findings["charts"]["equity-chart"], findings["charts"]["drawdown-chart"]
    assert equity["note"] == (f"Equity is undefined (NaN) {where}: the bar data holds NaN prices there, and a "
                              "position valued at a NaN price has no equity.")
    assert drawdown["note"] == (f"Drawdown is undefined (NaN) {where}: it is measured on the equity, which is "
                                "undefined there.")
    assert equity["lastDrawn"] == curve[first - 1].equity and equity["pixels"] > 500
    assert drawdown["lastDrawn"] == dashboard.drawdown_curve[first - 1].drawdown_pct
    assert findings["yearTotals"] == year_returns(curve) and "—" in findings["yearTotals"].values()
    assert findings["statistics"]["values"] == statistics_texts(dashboard.trade_statistics)


@needs_page
def test_large_dashboard_timings(tmp_path):
    """10,000 trades and 1,000,000 curve points: first paint, metrics shown and both charts drawn,
    measured in one run, with the curves fetched compressed and thinned for display."""
    server = serve("large")
    try:
        url = server.start(timeout=300)
        findings = drive(url, "--trade", "5000", "--zoom", "--statistics", "--timeout", "120000")
    finally:
        assert server.stop() == 0
    assert findings["state"] == "ready"
    assert findings["consoleErrors"] == [] and findings["pageErrors"] == []
    for chart in ("equity-chart", "drawdown-chart"):
        assert findings["charts"][chart]["state"] == "drawn"
        assert findings["charts"][chart]["points"] == 1_000_000
        assert findings["charts"][chart]["shown"] <= 3_002  # two a bucket, and both ends
        assert findings["charts"][chart]["pixels"] > 500
        assert findings["charts"][chart]["lastDrawn"] == findings["charts"][chart]["lastReceived"]
    equity = findings["curves"]["equity"]
    assert equity["encodedBodySize"] < equity["decodedBodySize"] / 2, "the equity curve came uncompressed"
    assert findings["table"]["pages"][0]["label"] == "1–25 of 10,000"
    assert findings["trade"]["title"].startswith("Trade #5000 ")
    # Zooming in rebuilds the shown points for the narrower window, and the drawdown chart follows.
    zoom = findings["zoom"]
    assert zoom["after"] != zoom["before"]
    assert zoom["drawdownRange"] == zoom["equityRange"]
    # The statistics come out of the whole result only when their panel is opened.
    assert findings["statisticsNoteBeforeOpening"] == "open to read them from the whole result (1,000,000 bars)"
    statistics = findings["statistics"]
    assert statistics["state"] == "ready" and statistics["values"]["total_trades"] == "10,000"
    assert len(statistics["values"]) == 15 and "—" not in statistics["values"].values()

    timings = findings["timings"]
    figures = {
        "first_contentful_paint_ms": round(timings["firstContentfulPaint"]),
        "metrics_shown_ms": round(timings["metricsShown"]),
        "equity_drawn_ms": round(timings["equityDrawn"]),
        "drawdown_drawn_ms": round(timings["drawdownDrawn"]),
        "both_charts_drawn_ms": round(timings["chartsDrawn"]),
        "statistics_after_opening_ms": round(timings["statisticsShown"] - timings["statisticsRequested"]),
        "curves": findings["curves"],
    }
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "performance.json").write_text(json.dumps(figures, indent=2) + "\n")
    print("\nlarge dashboard:", json.dumps(figures))
    # The target is 1.5 s; the bound here only catches a gross regression on a loaded machine.
    assert timings["chartsDrawn"] < 6_000


@needs_page
def test_example_exports_and_serves_its_dashboard(tmp_path):
    served = Served(RUN_FILE, str(ROOT / "examples" / "dashboard.py"), "--port", "0", "--no-browser",
                    "--bars", "3000", "--out", str(tmp_path), cwd=ROOT)
    try:
        url = served.start()
        with urllib.request.urlopen(url) as answer:
            assert answer.status == 200
            assert answer.read() == (DIST / "index.html").read_bytes()
        with urllib.request.urlopen(url + "api/trades?limit=1") as answer:
            assert json.load(answer)["data"]["pagination"]["count"] == 1
    finally:
        assert served.stop() == 0
    assert json.loads((tmp_path / "dashboard.json").read_text())["equity_curve"]
    assert (tmp_path / "trades.csv").read_text().count("\n") > 1


@needs_page
@pytest.mark.skipif(not (PACKAGED / "index.html").is_file(), reason="build/python/zenthokit is not built")
def test_plot_finds_the_front_end_through_zenthokit_from_any_directory(tmp_path):
    served = serve("example", cwd=tmp_path)
    try:
        url = served.start()
        assert f"✅ Web interface folder found: {PACKAGED}" in served.lines
        index = (DIST / "index.html").read_text()
        with urllib.request.urlopen(url) as answer:
            assert answer.read().decode() == index
        script = re.search(r'src="(/assets/[^"]+\.js)"', index).group(1)
        with urllib.request.urlopen(url + script.lstrip("/")) as answer:
            assert answer.status == 200 and answer.headers["Content-Type"].startswith(("text/javascript",
                                                                                       "application/javascript"))
    finally:
        assert served.stop() == 0


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed (scripts/install-deps installs it)")
def test_curve_reading_and_thinning_units():
    """The page's pure parts under node's test runner: curve columns, thinning, the piece reader."""
    run = subprocess.run(["node", "--test", "test/series.test.mjs", "test/stream.test.mjs"], cwd=VIZ,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"^# fail 0$", run.stdout, re.M) and not re.search(r"^# pass 0$", run.stdout, re.M)
