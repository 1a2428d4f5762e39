"""Timing helpers shared by the benchmark scripts (not a benchmark itself)."""
import time


def best_of(runs, body):
    """The shortest of `runs` timings of `body()` in seconds, and the value of the last call."""
    timings = []
    for _ in range(runs):
        start = time.perf_counter()
        value = body()
        timings.append(time.perf_counter() - start)
    return min(timings), value
