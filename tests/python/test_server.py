"""DashboardGenerator.plot: the front-end search, the console lines, the HTTP API and static files
through real clients, compression, Ctrl+C, and the server's limits. The server runs in a subprocess
(plot blocks its caller) with a temporary front end and a free port."""
import ctypes
import errno
import gzip
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request
import zlib
from pathlib import Path

import pytest

import zentho

from conftest import Child

ROOT = Path(__file__).resolve().parents[2]

# Builds a small dashboard (alternating long/short trades over two months of daily bars), exports it, then runs
# plot as often as asked; each round reports how it ended and how many threads the process has.
SERVER_SCRIPT = textwrap.dedent(
    """
    import os, sys
    import numpy as np, pandas as pd
    import zentho

    port, auto_open, rounds, export = int(sys.argv[1]), sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4]
    n = 60
    closes = 100.0 + np.sin(np.arange(n) / 3.0) * 5.0
    data = pd.DataFrame({
        "timestamp": 1704067200 + np.arange(n, dtype=np.int64) * 86400,
        "open": closes, "high": closes + 1.0, "low": closes - 1.0, "close": closes,
        "volume": np.full(n, 10.0),
        "signal": np.array([(1 if (i // 6) % 2 == 0 else -1) if i % 6 else 0 for i in range(n)], dtype=np.int64),
    })
    result = zentho.TradingEngine().run_with_signals(data, "signal")
    generator = zentho.DashboardGenerator()
    dashboard = generator.generate_dashboard(result, data)
    if export:
        generator.export_to_json(dashboard, export)

    def tasks():
        return len(os.listdir("/proc/self/task"))

    for _ in range(rounds):
        before = tasks()
        try:
            generator.plot(dashboard, port=port, auto_open=auto_open)
            print(f"RETURNED threads {before} {tasks()}", flush=True)
        except KeyboardInterrupt:
            print(f"KEYBOARD_INTERRUPT threads {before} {tasks()}", flush=True)
        except OSError as error:
            print(f"OS_ERROR {error.errno} threads {before} {tasks()}", flush=True)
    """
)


class Server(Child):
    """A plot subprocess whose standard output is read line by line."""

    def __init__(self, cwd, port=0, auto_open=False, rounds=1, export="", env=None, preexec_fn=None):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        environment.update(env or {})
        super().__init__(SERVER_SCRIPT, str(port), "1" if auto_open else "0", str(rounds), export, cwd=cwd,
                         env=environment, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self._next = 0

    def wait_for(self, wanted, timeout=30.0):
        """Reads on until a line after the last one found equals `wanted` (or matches the pattern)."""
        deadline = time.monotonic() + timeout
        while True:
            while self._next < len(self.lines):
                line = self.lines[self._next]
                self._next += 1
                if line == wanted or (isinstance(wanted, re.Pattern) and wanted.fullmatch(line)):
                    return line
            if self.readline(max(0.0, deadline - time.monotonic())) is None:
                raise AssertionError(f"no line {wanted!r} before the end: {self.lines}")

    @property
    def port(self):
        """The port of the last address line read so far (waiting for one if there is none)."""
        pattern = re.compile(r"🌐 Available at: http://localhost:(\d+)")
        for line in reversed(self.lines[: self._next]):
            if match := pattern.fullmatch(line):
                return int(match.group(1))
        return int(pattern.fullmatch(self.wait_for(pattern)).group(1))

    def finish(self, timeout=30.0):
        """Waits for the process to end; returns its exit status and standard error."""
        _, status = self.rest(timeout)
        return status, self.process.stderr.read()


def assert_bind_refused(server):
    """The plot run on a taken port ended in OSError EADDRINUSE and its process exited cleanly."""
    status, _ = server.finish()
    assert status == 0 and server.lines[-1].startswith(f"OS_ERROR {errno.EADDRINUSE} "), server.lines


def make_frontend(base):
    dist = base / "zenthoviz" / "dist"
    (dist / "assets").mkdir(parents=True)
    (dist / "index.html").write_text("<!doctype html><title>front end</title>", encoding="utf-8")
    (dist / "assets" / "app.js").write_text("console.log('app');", encoding="utf-8")
    (dist / "big.bin").write_bytes(os.urandom(1 << 20))
    (base / "secret.txt").write_text("secret", encoding="utf-8")
    (dist / "secret_link").symlink_to(base / "secret.txt")
    return dist


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One running server over a temporary front end, for the read-only checks."""
    base = tmp_path_factory.mktemp("served")
    make_frontend(base)
    server = Server(base, export=str(base / "dashboard.json"))
    try:
        server.wait_for("   - GET /api/monthly-returns - Monthly returns")
        server.base = base
        yield server
        server.interrupt()
        server.finish()
    finally:
        server.kill()


def request(server, path, method="GET", headers=None, connection=None):
    own = connection is None
    connection = connection or http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    if own:
        connection.close()
    return response, body


def api_json(server, path):
    """The answer's JSON with the order of keys kept (objects as lists of pairs)."""
    response, body = request(server, path)
    assert response.status == 200, (path, body)
    assert response.getheader("Content-Type") == "application/json"
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def keys(pairs):
    return [key for key, _ in pairs]


def envelope_data(server, path):
    document = api_json(server, path)
    assert keys(document) == ["status", "data", "message", "source", "timestamp"]
    values = dict(document)
    assert values["status"] == "success" and values["message"] is None
    assert abs(values["timestamp"] - time.time()) < 5
    return values["data"]


def plain(value):
    """Pairs back to dicts, for comparing values."""
    if isinstance(value, list) and value and all(isinstance(v, tuple) for v in value):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def test_console_lines_up_to_the_banner(served):
    port = served.port
    folder = "zenthoviz/dist"
    address = f"http://localhost:{port}"
    location = [
        f"🚀 Boost.Beast web server starting on port {port}",
        f"📁 Static files: {folder}",
        f"🌐 Available at: {address}",
    ]
    start = served.lines.index("🚀 Starting ZENTHO Trading Dashboard (Boost.Beast)...")
    assert served.lines[start : start + 21] == [
        "🚀 Starting ZENTHO Trading Dashboard (Boost.Beast)...",
        f"✅ Web interface folder found: {folder}",
        *location,
        f"✅ Boost.Beast web server started: {address}",
        "📊 Dashboard available in browser",
        "💡 Press Ctrl+C to stop the server",
        "🔄 Server is running...",
        *location,
        "📊 API Endpoints (Boost.Beast):",
        "   - GET /api/health - Health check with uptime",
        "   - GET /api/endpoints - List of all API endpoints",
        "   - GET /api/dashboard-data - Full dashboard data",
        "   - GET /api/trades?side=long&limit=10&offset=0 - Trade data",
        "   - GET /api/performance-metrics - Performance metrics",
        "   - GET /api/equity-curve - Equity curve",
        "   - GET /api/drawdown-curve - Drawdown curve",
        "   - GET /api/monthly-returns - Monthly returns",
    ]
    assert port != 0


def test_routes_have_their_shapes_and_key_orders(served):
    exported = json.loads((served.base / "dashboard.json").read_text(encoding="utf-8"), object_pairs_hook=lambda p: p)
    data = envelope_data(served, "/api/dashboard-data")
    assert data == exported
    assert keys(data) == ["backtest_result", "extended_trades", "performance_metrics", "equity_curve",
                          "drawdown_curve", "monthly_returns", "trade_statistics"]
    whole = dict(data)

    metrics = envelope_data(served, "/api/performance-metrics")
    assert keys(metrics) == sorted(keys(whole["performance_metrics"]))
    assert keys(metrics)[:3] == ["annual_return", "avg_commission_per_trade", "burke_ratio"]
    assert keys(metrics)[-2:] == ["var_95", "volatility"]
    assert plain(metrics) == plain(whole["performance_metrics"])

    for path, name, order in [
        ("/api/equity-curve", "equity_curve", ["cumulative_returns", "equity", "returns", "timestamp"]),
        ("/api/drawdown-curve", "drawdown_curve",
         ["current_equity", "drawdown", "drawdown_pct", "peak_equity", "timestamp"]),
        ("/api/monthly-returns", "monthly_returns", ["month", "return_pct", "trades_count", "year"]),
    ]:
        curve = envelope_data(served, path)
        assert len(curve) == len(whole[name]) > 0, path
        assert all(keys(point) == order for point in curve), path
        assert plain(curve) == plain(whole[name]), path

    endpoints = envelope_data(served, "/api/endpoints")
    assert keys(endpoints) == ["endpoints"]
    listed = dict(endpoints)["endpoints"]
    assert [keys(e) for e in listed] == [["path", "method", "description", "query_params"]] * 9
    assert [dict(e)["path"] for e in listed] == [
        "/api/health", "/api/endpoints", "/api/dashboard-data", "/api/trades", "/api/trades/:trade_id",
        "/api/performance-metrics", "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"]
    assert dict(listed[3])["query_params"] == ["side", "limit", "offset", "trade_id"]
    assert dict(listed[2])["description"] == "Полные данные дашборда в структурированном виде"


def test_health_counts_uptime(served):
    first = dict(api_json(served, "/api/health"))
    time.sleep(1.05)
    second = dict(api_json(served, "/api/health"))
    assert list(first) == ["status", "message", "version", "timestamp", "uptime_seconds"]
    assert first["status"] == "healthy" and first["version"] == "2.0.0"
    assert 0 <= second["uptime_seconds"] - first["uptime_seconds"] <= 2
    assert second["timestamp"] > first["timestamp"] - 1


def trades(served, query=""):
    data = envelope_data(served, "/api/trades" + query)
    assert keys(data) == ["trades", "pagination", "filters"]
    values = dict(data)
    assert keys(values["pagination"]) == ["total", "offset", "limit", "count"]
    assert keys(values["filters"]) == ["side", "limit", "offset", "trade_id"]
    return [dict(t) for t in values["trades"]], dict(values["pagination"]), dict(values["filters"])


def test_trades_query(served):
    everything, pagination, filters = trades(served)
    n = len(everything)
    assert n >= 4
    assert pagination == {"total": n, "offset": 0, "limit": n, "count": n}
    assert filters == {"side": None, "limit": None, "offset": None, "trade_id": None}
    assert all(t["intrabar_data"] is None for t in everything)
    assert [t["trade_id"] for t in everything] == list(range(1, n + 1))

    longs, pagination, filters = trades(served, "?side=LONG")
    assert [t["trade_id"] for t in longs] == [t["trade_id"] for t in everything if t["side"] == "long"]
    assert filters["side"] == "LONG" and pagination["total"] == len(longs) > 0

    page, pagination, _ = trades(served, "?offset=2&limit=5&page=9")
    assert [t["trade_id"] for t in page] == [3, 4, 5, 6, 7][: max(0, min(5, n - 2))]
    assert pagination == {"total": n, "offset": 2, "limit": 5, "count": len(page)}
    assert trades(served, "?limit=0")[1] == {"total": n, "offset": 0, "limit": 0, "count": 0}
    assert trades(served, f"?offset={n}")[1]["count"] == 0

    one, pagination, filters = trades(served, "?trade_id=2")
    assert [t["trade_id"] for t in one] == [2] and filters["trade_id"] == 2
    single = dict(envelope_data(served, "/api/trades/2"))
    assert list(single) == ["trade"] and plain(single["trade"])["trade_id"] == 2
    assert keys(single["trade"])[:3] == ["trade_id", "open_time", "close_time"]

    for path in ["/api/trades?limit=-1", "/api/trades?limit=abc", "/api/trades?limit=", "/api/trades?side=a&side=b",
                 "/api/trades/abc", "/api/trades/99999999999"]:
        response, body = request(served, path)
        assert response.status == 400, path
        assert response.getheader("Content-Type") == "text/plain; charset=utf-8"
        assert body.startswith(b"Invalid "), body
    response, body = request(served, "/api/trades?limit=-1")
    assert body == b'Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got "-1"'
    response, body = request(served, "/api/trades/999")
    assert (response.status, body) == (404, b"")


def test_methods_cors_and_keep_alive(served):
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    response, body = request(served, "/api/health", "POST", connection=connection)
    assert response.status == 405 and response.getheader("Access-Control-Allow-Origin") == "*"
    response, body = request(served, "/api/trades?limit=1", "OPTIONS", connection=connection, headers={
        "Origin": "http://localhost:5173", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "x-requested-with"})
    assert response.status == 200 and body == b""
    assert response.getheader("Access-Control-Allow-Origin") == "*"
    assert response.getheader("Access-Control-Allow-Methods") == "GET"
    assert response.getheader("Access-Control-Allow-Headers") == "x-requested-with"
    response, body = request(served, "/api/health", "HEAD", connection=connection)
    assert response.status == 200 and body == b"" and int(response.getheader("Content-Length")) > 0
    local = connection.sock.getsockname()
    request(served, "/api/endpoints", connection=connection)
    assert connection.sock.getsockname() == local, "one connection for all requests"
    connection.close()


GET = b"GET /api/health HTTP/1.1\r\nHost: x\r\n"
SMUGGLED = b"GET /api/endpoints HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("text, status, closes", [
    pytest.param(GET + b"\r\n", 200, False, id="plain"),
    pytest.param(b"GET /api/health HTTP/1.0\r\n\r\n", 200, True, id="HTTP/1.0 without Host"),
    pytest.param(GET + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, False, id="chunked"),
    pytest.param(GET + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 200, False, id="chunked last"),
    # Where the body ends is unknown: what follows must not be read as a request of its own.
    pytest.param(GET + b"Transfer-Encoding: xchunked\r\n\r\n" + SMUGGLED, 400, True, id="xchunked"),
    pytest.param(GET + b"Transfer-Encoding: chunked, identity\r\n\r\n" + SMUGGLED, 400, True,
                 id="chunked not last"),
    pytest.param(GET + b"Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + SMUGGLED, 400, True,
                 id="identity with a length"),
    pytest.param(b"GET /api/health HTTP/1.1\r\n\r\n", 400, True, id="HTTP/1.1 without Host"),
    pytest.param(GET + b"Host: y\r\n\r\n", 400, True, id="two Hosts"),
    pytest.param(b"GET /api/health HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, True, id="HTTP/1.0 two Hosts"),
])
def test_request_framing(served, text, status, closes):
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as raw:
        raw.sendall(text)
        response = http.client.HTTPResponse(raw)
        response.begin()
        response.read()
        assert response.status == status
        raw.settimeout(0.5)
        try:
            rest = raw.recv(4096)
        except TimeoutError:
            rest = None
    assert rest == (b"" if closes else None), "closed with nothing more" if closes else "kept open"


def native(name):
    try:
        return ctypes.CDLL(name)
    except OSError:
        return None


def brotli_decode(data):
    library = native("libbrotlidec.so.1")
    if library is None:
        pytest.skip("libbrotlidec is not installed")
    size = ctypes.c_size_t(64 << 20)
    out = ctypes.create_string_buffer(size.value)
    assert library.BrotliDecoderDecompress(ctypes.c_size_t(len(data)), data, ctypes.byref(size), out) == 1
    return out.raw[: size.value]


def zstd_decode(data):
    """Every frame of a zstd body, in order (a body may hold several: its data, then its tail)."""
    library = native("libzstd.so.1")
    if library is None:
        pytest.skip("libzstd is not installed")
    library.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
    library.ZSTD_findFrameCompressedSize.restype = ctypes.c_size_t
    library.ZSTD_decompress.restype = ctypes.c_size_t
    out = b""
    while data:
        size = library.ZSTD_getFrameContentSize(data, ctypes.c_size_t(len(data)))
        assert size < (1 << 40), "the frame records its content size"
        frame = library.ZSTD_findFrameCompressedSize(data, ctypes.c_size_t(len(data)))
        assert frame <= len(data)
        buffer = ctypes.create_string_buffer(max(size, 1))
        written = library.ZSTD_decompress(buffer, ctypes.c_size_t(size), data, ctypes.c_size_t(frame))
        assert written == size
        out += buffer.raw[:size]
        data = data[frame:]
    return out


@pytest.mark.parametrize("coding, decode", [
    ("gzip", gzip.decompress),
    ("deflate", zlib.decompress),  # the zlib format
    ("br", brotli_decode),
    ("zstd", zstd_decode),
])
def test_api_answers_are_compressed(served, coding, decode):
    _, identity = request(served, "/api/equity-curve")
    response, body = request(served, "/api/equity-curve", headers={"Accept-Encoding": coding})
    assert response.getheader("Content-Encoding") == coding
    assert response.getheader("Access-Control-Allow-Origin") == "*"
    assert "accept-encoding" in response.getheader("Vary").lower()
    decoded = json.loads(decode(body))
    assert decoded["data"] == json.loads(identity)["data"]
    assert len(body) < len(identity)


def test_static_files_and_the_index_fallback(served):
    index = (served.base / "zenthoviz" / "dist" / "index.html").read_bytes()
    response, body = request(served, "/")
    assert (response.status, body) == (200, index)
    response, body = request(served, "/assets/app.js", headers={"Accept-Encoding": "gzip"})
    assert response.status == 200 and body == b"console.log('app');"
    assert response.getheader("Content-Encoding") is None
    assert response.getheader("Access-Control-Allow-Origin") is None
    with urllib.request.urlopen(f"http://127.0.0.1:{served.port}/big.bin", timeout=10) as big:
        assert big.read() == (served.base / "zenthoviz" / "dist" / "big.bin").read_bytes()
    for path in ["/some/client/route", "/api/unknown", "/../secret.txt", "/%2e%2e/secret.txt",
                 "/assets/..%2f..%2f..%2fsecret.txt", "/..%5csecret.txt", "/secret_link", "/index.html%00"]:
        response, body = request(served, path)
        assert (response.status, body) == (404, index), path
        assert response.getheader("Cache-Control") == "no-store", path
        assert response.getheader("Content-Type") == "text/html; charset=utf-8", path
    response, _ = request(served, "/assets/app.js", "POST")
    assert response.status == 405


def test_ctrl_c_raises_keyboard_interrupt_each_time(tmp_path):
    make_frontend(tmp_path)
    server = Server(tmp_path, rounds=2)
    try:
        for _ in range(2):
            server.wait_for("🔄 Server is running...")
            port = server.port
            assert request(server, "/api/health")[0].status == 200
            server.interrupt()
            server.wait_for("👋 Shutdown signal received, stopping server...")
            assert server.lines[server._next - 2] == "", "an empty line comes first"
            line = server.wait_for(re.compile(r"(KEYBOARD_INTERRUPT|RETURNED) threads \d+ \d+"))
            word, _, before, after = line.split()
            assert word == "KEYBOARD_INTERRUPT"
            assert before == after, "every server thread has ended"
            with pytest.raises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
        code, err = server.finish()
        assert code == 0, err
    finally:
        server.kill()


# A dashboard of a million minute bars whose stored JSON takes seconds to write and to compress; plot
# runs once per Ctrl+C moment, each time reporting when it raised KeyboardInterrupt. Its timestamps
# come in pairs, so the self-check has a warning block to print while the server starts.
LARGE_PLOT_SCRIPT = """
import time
import numpy as np, pandas as pd, zentho
n = 1_000_000
price = 100.0 * np.exp(np.cumsum(np.random.default_rng(5).normal(0.0, 0.0005, n)))
data = pd.DataFrame({"timestamp": 60 * (np.arange(n, dtype=np.int64) // 2), "open": price, "high": price * 1.0003,
                     "low": price * 0.9997, "close": price,
                     "signal": np.where((np.arange(n) * 4 // 11) % 2 == 0, 1, -1).astype(np.int64)})
generator = zentho.DashboardGenerator()
dashboard = generator.generate_dashboard(zentho.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data), data)
for _ in range(3):
    print("CALL", flush=True)
    try:
        generator.plot(dashboard, port=0, auto_open=False)
        print("RETURNED", flush=True)
    except KeyboardInterrupt:
        print(f"INTERRUPTED {time.monotonic()}", flush=True)
"""


def test_ctrl_c_stops_plot_within_a_second_at_every_stage(tmp_path):
    # While plot takes its argument, while the server stores the result, and while it compresses the
    # large answers in the background: each waited for the work to end before.
    make_frontend(tmp_path)
    moments = [("CALL", 0.02), ("🔄 Server is running...", 0.0), ("   - GET /api/monthly-returns - Monthly returns", 1.0)]
    with Child(LARGE_PLOT_SCRIPT, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))) as child:
        for line, delay in moments:
            while child.readline(120) != line:
                pass
            time.sleep(delay)
            sent = time.monotonic()
            child.interrupt()
            start = len(child.lines)
            while not (ended := child.readline(30)).startswith(("INTERRUPTED", "RETURNED")):
                pass
            assert ended.startswith("INTERRUPTED"), (line, child.lines)
            assert float(ended.split()[1]) - sent < 1.0, (line, child.lines[start:])
            after = child.lines[start:-1]
            if "👋 Shutdown signal received, stopping server..." in after:
                assert after[-1] == "👋 Shutdown signal received, stopping server...", ("printed after it", after)
        lines, status = child.rest(30)
        assert status == 0, lines


def test_browser_lines(tmp_path):
    make_frontend(tmp_path)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text(f"#!/bin/sh\necho \"$@\" > {tmp_path / 'opened'}\n")
    opener.chmod(0o755)
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        address = f"http://localhost:{port}"
        server = Server(tmp_path, port=port, auto_open=True, env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
        assert_bind_refused(server)
        assert server.lines[7:9] == [f"🌐 Opening browser: {address}", "✅ Browser opened"]
        for _ in range(100):
            if (tmp_path / "opened").exists() and (tmp_path / "opened").read_text():
                break
            time.sleep(0.05)
        assert (tmp_path / "opened").read_text() == address + "\n"

        server = Server(tmp_path, port=port, auto_open=True, env={"PATH": str(tmp_path / "empty")})
        assert_bind_refused(server)
    assert server.lines[7:10] == [
        f"🌐 Opening browser: {address}",
        "⚠️  Failed to open browser automatically: No such file or directory",
        f"   Please open {address} manually",
    ]


def test_front_end_search_prefers_the_working_directory(tmp_path):
    # zenthokit ships a front end too; the working directory's one wins, and without it the
    # packaged one is found.
    package = tmp_path / "site" / "zenthokit"
    (package / "zenthoviz" / "dist").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path / "site"), *sys.path])}
    work = tmp_path / "work"
    make_frontend(work)
    bare = tmp_path / "bare"
    (bare / "zenthoviz").mkdir(parents=True)
    (bare / "zenthoviz" / "dist").write_text("a file, not a folder")
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        found = []
        for cwd in (work, bare):
            server = Server(cwd, port=port, env=env)
            assert_bind_refused(server)
            found.append(server.lines[1])
    assert found == ["✅ Web interface folder found: zenthoviz/dist",
                     f"✅ Web interface folder found: {package / 'zenthoviz' / 'dist'}"]


@pytest.fixture
def dashboard():
    import numpy as np
    import pandas as pd
    n = 20
    closes = 100.0 + np.arange(n, dtype=float)
    data = pd.DataFrame({"timestamp": 1704067200 + np.arange(n, dtype=np.int64) * 3600, "open": closes,
                         "high": closes + 1, "low": closes - 1, "close": closes,
                         "signal": np.array([1, 1, 1, -1, -1] * 4, dtype=np.int64)})
    result = zentho.TradingEngine().run_with_signals(data, "signal")
    generator = zentho.DashboardGenerator()
    return generator, generator.generate_dashboard(result, data)


def test_a_taken_port_raises_os_error_after_the_console_line(tmp_path, monkeypatch, capfd, dashboard):
    generator, result = dashboard
    make_frontend(tmp_path)
    monkeypatch.chdir(tmp_path)
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        capfd.readouterr()
        with pytest.raises(OSError) as error:
            generator.plot(result, port=port, auto_open=False)
    assert type(error.value) is OSError and error.value.errno == errno.EADDRINUSE
    assert error.value.strerror == f"Failed to bind 0.0.0.0:{port}: Address already in use"
    lines = capfd.readouterr().out.splitlines()
    banner = lines.index("📊 API Endpoints (Boost.Beast):")
    assert lines[banner + 9 :] == ["❌ Boost.Beast server error: Address already in use"]


def test_running_out_of_memory_while_starting_raises_memory_error(tmp_path):
    # The server stores its JSON pieces of two million bars, several times the size of the result,
    # before it serves. The room left grows in steps of 100 MB until plot gets past its threads' stacks
    # (a RuntimeError): the store then fails, and plot must raise once every server thread has ended
    # instead of returning None.
    make_frontend(tmp_path)
    script = """
        import os, resource, tempfile
        import numpy as np, pandas as pd, zentho
        n = 2_000_000
        price = 100.0 + np.cumsum(np.random.default_rng(1).normal(0.0, 0.01, n))
        data = pd.DataFrame({"timestamp": 60 * np.arange(n, dtype=np.int64), "open": price, "high": price,
                             "low": price, "close": price,
                             "signal": np.where((np.arange(n) // 1000) % 2 == 0, 1, -1).astype(np.int64)})
        generator = zentho.DashboardGenerator()
        dashboard = generator.generate_dashboard(zentho.TradingEngine().run_with_signals(data), data)
        del data
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]

        def attempt(room):
            # plot's console lines (written to descriptor 1) and how it ended, with `room` bytes to grow.
            with tempfile.TemporaryFile() as console:
                saved = os.dup(1)
                os.dup2(console.fileno(), 1)
                with open("/proc/self/statm") as statm:
                    size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
                resource.setrlimit(resource.RLIMIT_AS, (size + room, hard))
                try:
                    ended = f"RETURNED {generator.plot(dashboard, port=0, auto_open=False)}"
                except MemoryError as error:
                    ended = f"MEMORY_ERROR {error}"
                except RuntimeError as error:  # too little room for the threads' stacks
                    ended = f"RUNTIME_ERROR {error}"
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
                    os.dup2(saved, 1)
                    os.close(saved)
                console.seek(0)
                return console.read().decode().splitlines(), ended

        for room in range(100 << 20, 4000 << 20, 100 << 20):
            before = len(os.listdir("/proc/self/task"))
            lines, ended = attempt(room)
            if lines and not ended.startswith("RUNTIME_ERROR Failed to create async runtime"):
                print(*lines, f"{ended} threads {before} {len(os.listdir('/proc/self/task'))}", sep="\\n", flush=True)
                break
    """
    with Child(textwrap.dedent(script), cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))) as child:
        lines, status = child.rest(180)
    assert status == 0 and "🔄 Server is running..." in lines, lines
    ended, threads_before, threads_after = lines[-1].rsplit(" ", 2)
    assert ended == "MEMORY_ERROR not enough memory threads" and threads_after == threads_before, lines
    assert lines[-2] == "❌ Boost.Beast server error: std::bad_alloc", lines

def test_missing_front_end_raises_after_the_start_line(tmp_path, monkeypatch, capfd, dashboard):
    generator, result = dashboard
    monkeypatch.chdir(tmp_path)
    (tmp_path / "zenthoviz").mkdir()
    (tmp_path / "zenthoviz" / "dist").write_text("not a folder")
    no_file = type(sys)("zenthokit")
    odd_file = type(sys)("zenthokit")
    odd_file.__file__ = 12
    elsewhere = type(sys)("zenthokit")
    elsewhere.__file__ = str(tmp_path / "site" / "zenthokit" / "__init__.py")
    capfd.readouterr()
    for package in (None, no_file, odd_file, elsewhere):  # None: the import fails
        monkeypatch.setitem(sys.modules, "zenthokit", package)
        with pytest.raises(FileNotFoundError) as error:
            generator.plot(result, port=0, auto_open=True)
        assert str(error.value) == ("zenthoviz/dist directory not found. Please run 'npm run build' in zenthoviz "
                                    "folder, or reinstall the package")
        assert capfd.readouterr().out == "🚀 Starting ZENTHO Trading Dashboard (Boost.Beast)...\n"


def test_a_ctrl_c_met_while_looking_for_the_packaged_front_end_reaches_the_caller(tmp_path, monkeypatch, dashboard):
    class Interrupting(type(sys)):
        armed = True  # once only: a failing test's report reads __file__ too

        @property
        def __file__(self):
            if not Interrupting.armed:
                raise AttributeError("__file__")
            Interrupting.armed = False
            raise KeyboardInterrupt

    generator, result = dashboard
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "zenthokit", Interrupting("zenthokit"))
    with pytest.raises(KeyboardInterrupt):
        generator.plot(result, port=0, auto_open=False)

def test_arguments_are_checked_before_anything_is_printed(capfd, dashboard):
    generator, result = dashboard
    capfd.readouterr()
    for port in (70000, -1, 2**70):
        with pytest.raises(OverflowError) as error:
            generator.plot(result, port)
        assert str(error.value) == "DashboardGenerator.plot() argument 'port' is out of range for u16"
    with pytest.raises(TypeError) as error:
        generator.plot(result, port="8000")
    assert str(error.value) == "DashboardGenerator.plot() argument 'port' must be int, not str"
    with pytest.raises(TypeError, match="auto_open"):
        generator.plot(result, auto_open=1)
    with pytest.raises(TypeError) as error:
        generator.plot(None)
    assert str(error.value) == "argument 'dashboard_result': 'NoneType' object cannot be converted to 'DashboardResult'"
    assert capfd.readouterr().out == ""
    assert generator.plot.__doc__.endswith("Запуск веб-дашборда для визуализации результатов (только Boost.Beast)")


def test_the_server_survives_running_out_of_descriptors(tmp_path):
    make_frontend(tmp_path)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    server = Server(tmp_path, preexec_fn=few_descriptors)
    try:
        server.wait_for("   - GET /api/monthly-returns - Monthly returns")
        port = server.port
        crowd = []
        for _ in range(80):  # more than the server can hold open
            crowd.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        time.sleep(0.3)
        held = len(os.listdir(f"/proc/{server.process.pid}/fd"))
        assert held >= 46, f"the server should have run out of descriptors, holds {held}"
        for connection in crowd:
            connection.close()
        time.sleep(0.5)
        response, body = request(server, "/api/health")
        assert response.status == 200
        server.interrupt()
        server.wait_for(re.compile(r"KEYBOARD_INTERRUPT threads \d+ \d+"))
    finally:
        server.kill()


def test_too_few_descriptors_to_start_raise_os_error_and_leave_none_open(tmp_path):
    # With one more descriptor free each time, each step of the start in turn fails for lack of one: the
    # Ctrl+C watch's pipe, its duplicate for the event loop, the event loop itself, and last the
    # listening socket.
    make_frontend(tmp_path)
    script = """
        import os, resource
        import numpy as np, pandas as pd, zentho
        n = 20
        closes = 100.0 + np.arange(n, dtype=float)
        data = pd.DataFrame({"timestamp": 3600 * np.arange(n, dtype=np.int64), "open": closes, "high": closes + 1,
                             "low": closes - 1, "close": closes, "signal": np.array([1, -1] * 10, dtype=np.int64)})
        generator = zentho.DashboardGenerator()
        dashboard = generator.generate_dashboard(zentho.TradingEngine().run_with_signals(data), data)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        for free in range(16):
            before = sorted(os.listdir("/proc/self/fd"))
            # Every descriptor number below the limit but the `free` highest is taken.
            highest = max(map(int, before))
            fillers = []
            while (fd := os.open(os.devnull, os.O_RDONLY)) < highest:
                fillers.append(fd)
            os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 1 + free, hard))
            try:
                generator.plot(dashboard, port=0, auto_open=False)
                ended = "returned"
            except Exception as error:
                ended = f"{type(error).__name__} {getattr(error, 'errno', None)} {error}"
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
                for fd in fillers:
                    os.close(fd)
            left = sorted(set(os.listdir("/proc/self/fd")) - set(before))
            print(f"FREE {free}: {ended}, left open {left}", flush=True)
            if ended.startswith("OSError") and "Failed to bind" in ended:
                break
    """
    with Child(textwrap.dedent(script), cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))) as child:
        lines, status = child.rest(60)
    assert status == 0, lines
    rows = [line.split(": ", 1)[1] for line in lines if line.startswith("FREE ")]
    shortage = f"[Errno {errno.EMFILE}] "
    assert all(row.startswith(f"OSError {errno.EMFILE} {shortage}") and row.endswith(", left open []") for row in rows), rows
    steps = [row.split(shortage)[1].split(":")[0] for row in rows]
    assert steps[0] == "Failed to watch for Ctrl+C" and steps[-1] == "Failed to bind 0.0.0.0", rows
    assert "Failed to start the server" in steps, rows


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_session(tmp_path):
    # A group of its own: on a time-out the script's server and curl end with it, though its cleanup
    # trap never runs; its folder lies under tmp_path.
    script = ROOT / "tests" / "shell" / "test_server_curl.sh"
    session = subprocess.Popen(["bash", str(script)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path)))
    try:
        output, _ = session.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(session.pid, signal.SIGKILL)
        output, _ = session.communicate()
        raise AssertionError(f"the curl session did not end in 120 s: {output}") from None
    assert session.returncode == 0, output
