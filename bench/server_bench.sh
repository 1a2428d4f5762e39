#!/usr/bin/env bash
# Dashboard server throughput on loopback with wrk: the API routes (plain and compressed) over a
# 10,000-trade, 100,000-bar dashboard and a 1 MB static file, beside Python's http.server serving the
# same JSON bodies as files, in one run. Each row is the best of REPS runs (requests per second) with
# the lowest p99 latency seen.
# Usage: bench/server_bench.sh [build folder, default build-bench]   (env: DURATION REPS THREADS CONNECTIONS)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
export PYTHONPATH="$root/$build/python"
duration=${DURATION:-3s}
reps=${REPS:-3}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
command -v wrk >/dev/null || { echo "server_bench: wrk is not installed (Debian package wrk)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
baseline_pid=
cleanup() {
  # The dashboard app takes Ctrl+C back for itself; http.server, a background job, ignores it.
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null || true
  [ -n "$baseline_pid" ] && kill -TERM "$baseline_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$root/bench/_server_app.py" "$work" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1200); do
  grep -q 'Monthly returns' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; exit 1; }
  sleep 0.1
done
grep -m1 '^built' "$work/server.out"
port=$(sed -n 's/^🌐 Available at: http:\/\/localhost:\([0-9]*\)$/\1/p' "$work/server.out" | head -1)
base="http://127.0.0.1:$port"

# The baseline serves the same bodies as files.
mkdir -p "$work/baseline"
curl -sf "$base/api/health" -o "$work/baseline/health.json"
curl -sf "$base/api/equity-curve" -o "$work/baseline/equity-curve.json"
baseline_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/baseline" "$baseline_port" >/dev/null 2>&1 &
baseline_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$baseline_port/health.json" && break; sleep 0.1; done

# measure NAME URL [Accept-Encoding]: prints one row, leaves the best rate in $best
measure() {
  local name=$1 url=$2 coding=${3:-} best_rate=0 best_p99=
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency)
  [ -n "$coding" ] && args+=(-H "Accept-Encoding: $coding")
  for _ in $(seq "$reps"); do
    local out rate p99
    out=$(wrk "${args[@]}" "$url")
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    if awk -v a="$rate" -v b="$best_rate" 'BEGIN {exit !(a > b)}'; then best_rate=$rate; fi
    if [ -z "$best_p99" ] || [ "$(to_ms "$p99")" \< "$(to_ms "$best_p99")" ]; then best_p99=$p99; fi
  done
  printf '%-44s %-9s %12.0f req/s   p99 %s\n' "$name" "${coding:-identity}" "$best_rate" "$best_p99"
  best=$best_rate
}
# wrk latency text (850.00us, 4.20ms, 1.05s) as zero-padded milliseconds, comparable as text
to_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/ && t !~ /ms$/) v *= 1000; printf "%015.4f", v }'
}

echo "wrk -t$threads -c$connections -d$duration, best of $reps"
measure "/api/health" "$base/api/health"; health=$best
measure "python http.server health.json (baseline)" "http://127.0.0.1:$baseline_port/health.json"; baseline_health=$best
for coding in "" gzip br zstd; do measure "/api/equity-curve" "$base/api/equity-curve" "$coding"; done
measure "python http.server equity-curve.json (baseline)" "http://127.0.0.1:$baseline_port/equity-curve.json"
measure "/api/dashboard-data" "$base/api/dashboard-data"
measure "/api/dashboard-data" "$base/api/dashboard-data" gzip
measure "/api/trades?limit=50" "$base/api/trades?limit=50"
measure "/api/trades?limit=50" "$base/api/trades?limit=50" gzip
measure "static 1 MB file" "$base/static_1mb.bin"
awk -v a="$health" -v b="$baseline_health" 'BEGIN { printf "health: %.0f req/s, %.1fx the http.server baseline (targets: 50000 req/s, 20x)\n", a, a / b }'
