"""A stand-in for DashboardGenerator.plot while developing the page: serves dist/ and the same JSON
API (routes, envelopes, key orders, trades query, gzip) over a synthetic dashboard.

    /usr/bin/python3 zenthoviz/dev/fixture_server.py --port 8000 --points 100000 --trades 2000

then `npm run dev` in zenthoviz/ (it forwards /api to port 8000) or open the printed address.
"""
import argparse
import gzip
import json
import random
import sys
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, unquote, urlsplit

METRIC_KEYS = (
    "total_return", "total_return_percent", "annual_return", "sharpe_ratio", "sortino_ratio",
    "calmar_ratio", "max_drawdown", "volatility", "downside_volatility", "var_95", "cvar_95",
    "profit_factor", "recovery_factor", "ulcer_index", "information_ratio", "treynor_ratio",
    "tracking_error", "jensen_alpha", "modified_sharpe_ratio", "max_drawdown_duration_days",
    "sterling_ratio", "burke_ratio", "omega_ratio", "kestner_ratio", "total_commission",
    "commission_pct_of_capital", "avg_commission_per_trade", "commission_impact_on_returns",
)
START = 1_600_000_000
STEP = 60


def synthetic_dashboard(points, trades, seed=11, capital=100_000.0):
    """Curves, monthly returns, metrics and trades of a random walk; the shapes of the real records."""
    rng = random.Random(seed)
    equity, drawdown = [], []
    value, peak, previous = capital, capital, capital
    for i in range(points):
        value *= 1.0 + rng.gauss(0.00001, 0.0008)
        peak = max(peak, value)
        t = START + i * STEP
        equity.append({"cumulative_returns": (value - capital) / capital * 100, "equity": value,
                       "returns": (value - previous) / previous, "timestamp": t})
        drawdown.append({"current_equity": value, "drawdown": value - peak,
                         "drawdown_pct": (value - peak) / peak * 100, "peak_equity": peak, "timestamp": t})
        previous = value

    monthly, month_first, current = [], None, None
    for point in equity:
        stamp = time.gmtime(point["timestamp"])
        key = (stamp.tm_year, stamp.tm_mon)
        if key != current:
            if current is not None:
                monthly.append((current, month_first, last))
            current, month_first = key, point["equity"]
        last = point["equity"]
    monthly = [{"month": m, "return_pct": (b - a) / a * 100, "trades_count": 0, "year": y}
               for (y, m), a, b in monthly]

    extended = []
    span = max(1, points * STEP // max(1, trades))
    for k in range(trades):
        open_time = START + k * span
        close_time = open_time + max(STEP, span // 2)
        side = "long" if rng.random() < 0.55 else "short"
        entry = 100.0 + rng.gauss(0, 5)
        exit_ = entry + rng.gauss(0, 1)
        sign = 1.0 if side == "long" else -1.0
        path = None
        if k % 3 == 0:
            path = []
            for j in range(12):
                price = entry + rng.gauss(0, 0.5)
                path.append({"timestamp": open_time + j * 5, "price": price,
                             "unrealized_pnl": sign * (price - entry) * 10,
                             "price_change_from_entry": price - entry,
                             "price_change_pct_from_entry": (price - entry) / entry * 100})
        favourable = abs(rng.gauss(0, 1))
        adverse = -abs(rng.gauss(0, 1))
        bar = {"timestamp": open_time, "open": entry, "high": entry + 0.4, "low": entry - 0.3,
               "close": entry + 0.1, "volume": 1200.0}
        extended.append({
            "trade_id": k + 1, "open_time": open_time, "close_time": close_time,
            "entry_price": entry, "exit_price": exit_, "side": side,
            "profit": sign * (exit_ - entry) * 10, "returns": sign * (exit_ - entry) / entry * 100,
            "exit_reason": rng.choice(["TakeProfit", "StopLoss", "Signal", "EndOfData"]),
            "duration_bars": (close_time - open_time) // STEP, "price_change": exit_ - entry,
            "price_change_pct": (exit_ - entry) / entry * 100, "contract_size": 1.0, "quantity": 10.0,
            "take_profit": entry + 2.0 if k % 2 else None, "stop_loss": entry - 1.5 if k % 2 else None,
            "intrabar_data": path, "max_favorable_excursion": favourable,
            "max_adverse_excursion": -adverse, "max_favorable_excursion_signed": favourable,
            "max_adverse_excursion_signed": adverse, "entry_bar_ohlc": bar, "exit_bar_ohlc": None,
        })

    metrics = {key: round(rng.uniform(-3, 3), 2) for key in METRIC_KEYS}
    metrics["total_return"] = metrics["total_return_percent"] = round((value - capital) / capital * 100, 2)
    metrics["max_drawdown"] = round(-min((p["drawdown_pct"] for p in drawdown), default=0.0), 2)
    return {"performance_metrics": dict(sorted(metrics.items())), "equity_curve": equity,
            "drawdown_curve": drawdown, "monthly_returns": monthly, "extended_trades": extended}


def dumps(value):
    return json.dumps(value, separators=(",", ":"), allow_nan=False).encode()


def envelope(data_text):
    return (b'{"status":"success","data":' + data_text + b',"message":null,"source":"fixture",'
            b'"timestamp":' + str(int(time.time())).encode() + b"}")


class Api:
    def __init__(self, dashboard):
        self.dashboard = dashboard
        self.started = time.monotonic()
        # The big routes are serialised and compressed once, as the real server does (the
        # envelope's timestamp is that of the start here).
        self.cached = {route: envelope(dumps(dashboard[key])) for route, key in (
            ("/api/equity-curve", "equity_curve"), ("/api/drawdown-curve", "drawdown_curve"),
            ("/api/monthly-returns", "monthly_returns"), ("/api/performance-metrics", "performance_metrics"))}
        self.compressed = {}

    def gzipped(self, path, body):
        if path not in self.cached:
            return gzip.compress(body, compresslevel=1)
        if path not in self.compressed:
            self.compressed[path] = gzip.compress(body, compresslevel=6)
        return self.compressed[path]

    def answer(self, path, query):
        """(status, body bytes or None) for an /api path."""
        if path == "/api/health":
            return 200, dumps({"status": "healthy", "message": "fixture dashboard server is running",
                               "version": "2.0.0", "timestamp": int(time.time()),
                               "uptime_seconds": int(time.monotonic() - self.started)})
        if path in self.cached:
            return 200, self.cached[path]
        if path == "/api/trades":
            return self.trades(query)
        if path.startswith("/api/trades/"):
            segment = path[len("/api/trades/"):]
            if not segment.lstrip("-").isdigit() or not -2**31 <= int(segment) < 2**31:
                return 400, b"Invalid URL: Cannot parse trade_id"
            for trade in self.dashboard["extended_trades"]:
                if trade["trade_id"] == int(segment):
                    return 200, envelope(dumps({"trade": trade}))
            return 404, None
        return None

    def trades(self, query):
        pairs = parse_qsl(query, keep_blank_values=True)
        names = [name for name, _ in pairs]
        fields = {}
        for name, value in pairs:
            if name not in ("side", "limit", "offset", "trade_id"):
                continue
            if names.count(name) > 1:
                return 400, f"Failed to deserialize query string: duplicate field `{name}`".encode()
            if name == "side":
                fields[name] = value
                continue
            try:
                number = int(value)
                if (name != "trade_id" and number < 0) or value.strip() != value:
                    raise ValueError
            except ValueError:
                return 400, f"Failed to deserialize query string: {name}: invalid digit found in string".encode()
            fields[name] = number
        selected = self.dashboard["extended_trades"]
        if "side" in fields:
            selected = [t for t in selected if t["side"].lower() == fields["side"].lower()]
        if "trade_id" in fields:
            selected = [t for t in selected if t["trade_id"] == fields["trade_id"]]
        total = len(selected)
        offset = fields.get("offset", 0)
        limit = fields.get("limit", total)
        page = selected[offset:offset + limit] if offset < total else []
        if "trade_id" not in fields:
            page = [{**t, "intrabar_data": None} for t in page]
        data = {"trades": page,
                "pagination": {"total": total, "offset": offset, "limit": limit, "count": len(page)},
                "filters": {key: fields.get(key) for key in ("side", "limit", "offset", "trade_id")}}
        return 200, envelope(dumps(data))


def make_handler(api, folder):
    class Handler(SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(folder), **kwargs)

        def log_message(self, *args):
            pass

        def send_body(self, status, body, content_type, extra=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            parts = urlsplit(self.path)
            path = unquote(parts.path)
            if path.startswith("/api/"):
                answer = api.answer(path, parts.query)
                if answer is not None:
                    status, body = answer
                    if body is None:
                        return self.send_body(status, b"", "text/plain")
                    if status != 200:
                        return self.send_body(status, body, "text/plain; charset=utf-8")
                    extra = [("Access-Control-Allow-Origin", "*"), ("Vary", "accept-encoding")]
                    if "gzip" in self.headers.get("Accept-Encoding", "") and len(body) >= 32:
                        body = api.gzipped(path, body)
                        extra.append(("Content-Encoding", "gzip"))
                    return self.send_body(200, body, "application/json", extra)
            target = folder / path.lstrip("/")
            if path == "/" or (target.is_file() and folder.resolve() in target.resolve().parents):
                return super().do_GET()
            index = folder / "index.html"
            body = index.read_bytes() if index.is_file() else b"<h1>index.html not found</h1>"
            self.send_body(404, body, "text/html; charset=utf-8", [("Cache-Control", "no-store")])

        do_HEAD = do_GET

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--points", type=int, default=20_000)
    parser.add_argument("--trades", type=int, default=500)
    parser.add_argument("--dist", type=Path, default=Path(__file__).resolve().parent.parent / "dist")
    args = parser.parse_args(argv)
    api = Api(synthetic_dashboard(args.points, args.trades))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(api, args.dist))
    print(f"fixture dashboard on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
