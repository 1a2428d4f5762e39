"""JSON of a large BacktestResult: the C++ writer and reader against Python's json module, same data.

Usage: json_bench.py [path to the json_bench binary]  (default: $ZENTHO_JSON_BENCH or build-bench/json_bench)
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def best_seconds(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run_cpp(binary, dump_path):
    env = dict(os.environ, ZENTHO_JSON_BENCH_DUMP=dump_path)
    out = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True,
                         capture_output=True, text=True).stdout
    results = {}
    for bench in json.loads(out)["benchmarks"]:
        seconds = bench["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1.0}[bench["time_unit"]]
        results[bench["name"].split("/")[0]] = (seconds, bench["bytes_per_second"] / 1e6)
    return results


def main():
    root = Path(__file__).resolve().parent.parent
    default = os.environ.get("ZENTHO_JSON_BENCH", str(root / "build-bench" / "json_bench"))
    binary = sys.argv[1] if len(sys.argv) > 1 else default
    if not Path(binary).exists():
        print(f"json_bench binary not found at {binary}; build with -DZENTHO_BENCH=ON")
        return
    with tempfile.TemporaryDirectory() as folder:
        dump = os.path.join(folder, "result.json")
        cpp = run_cpp(binary, dump)
        with open(dump, encoding="utf-8") as f:
            compact_text = f.read()
    document = json.loads(compact_text)
    indented_text = json.dumps(document, indent=2)
    python = {
        "BM_WriteCompact": (lambda: json.dumps(document, separators=(",", ":")), len(compact_text)),
        "BM_WriteIndented": (lambda: json.dumps(document, indent=2), len(indented_text)),
        "BM_ReadCompact": (lambda: json.loads(compact_text), len(compact_text)),
        "BM_ReadIndented": (lambda: json.loads(indented_text), len(indented_text)),
    }
    print(f"document: {len(document['equity_curve']):,} equity points, {len(document['trades']):,} trades, "
          f"{len(compact_text) / 1e6:.1f} MB compact")
    print(f"{'operation':<18}{'C++ ms':>10}{'C++ MB/s':>11}{'Python ms':>12}{'Python MB/s':>13}{'speed-up':>10}")
    for name, (fn, size) in python.items():
        seconds = best_seconds(fn)
        cpp_seconds, cpp_mbs = cpp[name]
        print(f"{name[3:]:<18}{cpp_seconds * 1e3:>10.1f}{cpp_mbs:>11.0f}{seconds * 1e3:>12.1f}"
              f"{size / seconds / 1e6:>13.0f}{seconds / cpp_seconds:>9.1f}x")


if __name__ == "__main__":
    main()
