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
