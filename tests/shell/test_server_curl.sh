#!/usr/bin/env bash
# curl against a running dashboard server: each compressed coding, CORS preflight, the index
# fallback, traversal refusals, then Ctrl+C. Run by tests/python/test_server.py, or alone with the
# built module on PYTHONPATH.
set -euo pipefail

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/zenthoviz/dist"
printf '<html>index</html>' > "$work/zenthoviz/dist/index.html"
printf 'secret' > "$work/secret.txt"
cat > "$work/serve.py" <<'PY'
import signal
import numpy as np, pandas as pd
import zentho
# A background job of a script starts with SIGINT ignored; take Python's own handler back.
signal.signal(signal.SIGINT, signal.default_int_handler)
n = 48
closes = 100.0 + np.sin(np.arange(n) / 3.0) * 5.0
data = pd.DataFrame({"timestamp": 1704067200 + np.arange(n, dtype=np.int64) * 3600, "open": closes,
                     "high": closes + 1.0, "low": closes - 1.0, "close": closes,
                     "signal": np.array([1, 1, 1, 0, -1, -1, -1, 0] * 6, dtype=np.int64)})
generator = zentho.DashboardGenerator()
dashboard = generator.generate_dashboard(zentho.TradingEngine().run_with_signals(data, "signal"), data)
try:
    generator.plot(dashboard, port=0, auto_open=False)
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
PY

cd "$work"
/usr/bin/python3 serve.py > out.txt 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  grep -q 'Monthly returns' out.txt && break
  kill -0 "$server_pid" 2>/dev/null || fail "server ended: $(cat out.txt)"
  sleep 0.1
done
port=$(sed -n 's/^🌐 Available at: http:\/\/localhost:\([0-9]*\)$/\1/p' out.txt | head -1)
[ -n "$port" ] || fail "no port in: $(cat out.txt)"
base="http://127.0.0.1:$port"

curl -sf "$base/api/health" | grep -q '^{"status":"healthy",' || fail "health"

plain=$(curl -sf "$base/api/equity-curve" | sed 's/"timestamp":[0-9]*}$//')
for coding in gzip deflate br zstd; do
  headers=$(curl -s -D - -o "$work/coded" -H "Accept-Encoding: $coding" "$base/api/equity-curve")
  grep -qi "^content-encoding: $coding" <<<"$headers" || fail "$coding not used: $headers"
  grep -qi '^access-control-allow-origin: \*' <<<"$headers" || fail "$coding without CORS"
  decoded=$(curl -sf --compressed -H "Accept-Encoding: $coding" "$base/api/equity-curve" | sed 's/"timestamp":[0-9]*}$//')
  [ "$decoded" = "$plain" ] || fail "$coding decodes to something else"
done

preflight=$(curl -s -D - -o /dev/null -X OPTIONS -H 'Origin: http://localhost:5173' \
  -H 'Access-Control-Request-Method: GET' "$base/api/trades")
grep -q '^HTTP/1.1 200' <<<"$preflight" || fail "preflight: $preflight"
grep -qi '^access-control-allow-origin: \*' <<<"$preflight" || fail "preflight origin: $preflight"

[ "$(curl -s -o "$work/page" -w '%{http_code}' "$base/some/client/route")" = 404 ] || fail "fallback status"
[ "$(cat "$work/page")" = '<html>index</html>' ] || fail "fallback page"
for path in '/../secret.txt' '/%2e%2e/secret.txt' '/..%2fsecret.txt' '/%2E%2E%2Fsecret.txt'; do
  code=$(curl -s --path-as-is -o "$work/page" -w '%{http_code}' "$base$path")
  [ "$code" = 404 ] && [ "$(cat "$work/page")" = '<html>index</html>' ] || fail "$path answered $code"
done

kill -INT "$server_pid"
wait "$server_pid" || fail "exit status $?"
server_pid=
grep -q '^👋 Shutdown signal received, stopping server...$' out.txt || fail "no shutdown line"
grep -q '^KEYBOARD_INTERRUPT$' out.txt || fail "no KeyboardInterrupt: $(cat out.txt)"
echo "curl session: ok"
