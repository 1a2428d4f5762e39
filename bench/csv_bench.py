"""CSV loading: the C++ loader against pandas.read_csv on one generated price file, in one run.

The C++ binary comes from build-bench/ (or $ZENTHO_BENCH_DIR). Throughput is the best of a few loads
inside each child process; peak memory is the child's maximum resident set.
"""
import os
import random
import subprocess
import sys
import tempfile

ROWS = 1_000_000
FEATURES = 10
REPEATS = 3
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

PANDAS_CHILD = """
import sys, time
import pandas
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    frame = pandas.read_csv(sys.argv[1])
    seconds = time.perf_counter() - start
    best = seconds if best is None else min(best, seconds)
    rows = len(frame)
    del frame
print(f"rows={rows} seconds={best:.4f}")
"""


def write_file(path, rows=ROWS, features=FEATURES, seed=20240101):
    rng = random.Random(seed)
    gauss = rng.gauss
    price = 100.0
    with open(path, "w", newline="\n") as out:
        names = ["timestamp", "open", "high", "low", "close", "volume"] + [f"f{i}" for i in range(features)]
        out.write(",".join(names) + "\n")
        lines = []
        for r in range(rows):
            price += gauss(0.0, 0.1)
            cells = [str(1_600_000_000 + r * 60), f"{price:.2f}", f"{price + 0.5:.2f}", f"{price - 0.5:.2f}",
                     f"{price + 0.1:.2f}", f"{1000 + 100 * abs(gauss(0.0, 1.0)):.0f}"]
            cells += [f"{gauss(0.0, 1.0):.4f}" for _ in range(features)]
            lines.append(",".join(cells))
            if len(lines) == 50_000:
                out.write("\n".join(lines) + "\n")
                lines.clear()
        if lines:
            out.write("\n".join(lines) + "\n")


def run_child(command):
    """Runs `command` and returns its key=value output and its peak resident memory in MB."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = child.stdout.read()
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)  # reaped here to read this child's own usage
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{' '.join(command[:2])} failed: {output.strip()}")
    fields = dict(item.split("=", 1) for item in output.split() if "=" in item)
    return fields, usage.ru_maxrss / 1024.0


def main():
    bench_dir = os.environ.get("ZENTHO_BENCH_DIR", os.path.join(ROOT, "build-bench"))
    binary = os.path.join(bench_dir, "csv_bench")
    if not os.access(binary, os.X_OK):
        sys.exit(f"csv_bench.py: {binary} not found; build with -DZENTHO_BENCH=ON or set ZENTHO_BENCH_DIR")

    with tempfile.TemporaryDirectory(prefix="zentho_csv_bench_") as folder:
        path = os.path.join(folder, "prices.csv")
        write_file(path)
        megabytes = os.path.getsize(path) / 1e6
        print(f"file: {ROWS} rows, {FEATURES} feature columns, {megabytes:.1f} MB; best of {REPEATS} loads")

        loader, loader_peak = run_child([binary, path, str(REPEATS)])
        frame, pandas_peak = run_child([PYTHON, "-c", PANDAS_CHILD, path, str(REPEATS)])
        _, interpreter_peak = run_child([PYTHON, "-c", "import pandas"])
        if int(loader["rows"]) != ROWS or int(frame["rows"]) != ROWS:
            sys.exit(f"row counts differ: loader {loader['rows']}, pandas {frame['rows']}")

        print(f"{'reader':<20}{'seconds':>10}{'MB/s':>10}{'peak MB':>10}")
        for label, fields, peak in (("zentho CsvLoader", loader, loader_peak),
                                    ("pandas.read_csv", frame, pandas_peak)):
            seconds = float(fields["seconds"])
            print(f"{label:<20}{seconds:>10.3f}{megabytes / seconds:>10.1f}{peak:>10.1f}")
        print(f"(pandas peak includes {interpreter_peak:.1f} MB for the interpreter with pandas imported)")
        print(f"loader speed / pandas speed: {float(frame['seconds']) / float(loader['seconds']):.2f}")


if __name__ == "__main__":
    main()
