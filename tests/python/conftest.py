"""Shared fixtures: the module under test comes from build/python (see the Makefile)."""
import inspect

import numpy as np
import pandas as pd

import pytest

import zentho


def public_callables():
    """Every public callable of the module: classes, their methods and the submodule's functions."""
    for name in zentho.__all__:
        obj = getattr(zentho, name)
        if inspect.ismodule(obj):
            for function_name in getattr(obj, "__all__", []):
                yield f"{name}.{function_name}", getattr(obj, function_name)
            continue
        yield name, obj
        for member_name, member in vars(obj).items():
            if not member_name.startswith("_") and callable(member) and not isinstance(member, obj):
                yield f"{name}.{member_name}", getattr(obj, member_name)


class FixedSignals:
    """A strategy with fixed signals through generate_signals; it counts its calls."""

    def __init__(self, signals):
        self.signals = signals
        self.calls = 0

    def generate_signals(self, data):
        self.calls += 1
        return pd.Series(np.asarray(self.signals, dtype=np.int64))


@pytest.fixture
def rss_growth():
    """Measures how much the resident set grows while a callable runs repeatedly."""

    def resident_bytes():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    def measure(body, rounds):
        body()  # warm up free lists and caches
        before = resident_bytes()
        for _ in range(rounds):
            body()
        return resident_bytes() - before

    return measure


def interrupted_in_child(setup, call, after="", delay=0.15, timeout=120):
    """Runs `setup` in a child interpreter, then the statement `call`, and sends SIGINT `delay` seconds
    into the call. Returns (what the call ended with, seconds from the signal to the end, the lines the
    child printed after it): "interrupted" when the call raised KeyboardInterrupt. The child then runs
    `after` and must exit cleanly."""
    import os
    import signal
    import subprocess
    import sys
    import textwrap
    import time

    script = "\n".join([
        textwrap.dedent(setup),
        'print("ready", flush=True)',
        "try:",
        textwrap.indent(textwrap.dedent(call), "    "),
        '    print("finished", flush=True)',
        "except KeyboardInterrupt:",
        '    print("interrupted", flush=True)',
        textwrap.dedent(after),
        'print("done", flush=True)',
    ])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        ended = child.stdout.readline().strip()
        elapsed = time.monotonic() - sent
        rest = child.stdout.read().splitlines()
        assert child.wait(timeout=timeout) == 0
        return ended, elapsed, rest
    finally:
        child.kill()
        child.wait()
