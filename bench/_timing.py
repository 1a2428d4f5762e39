"""Timing and memory helpers shared by the benchmark scripts (not a benchmark itself)."""
import time


def best_of(runs, body):
    """The shortest of `runs` timings of `body()` in seconds, and the value of the last call."""
    timings = []
    for _ in range(runs):
        start = time.perf_counter()
        value = body()
        timings.append(time.perf_counter() - start)
    return min(timings), value


def status_mb(key):
    """A size of this process from /proc/self/status ("VmRSS", "VmHWM") in MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
