"""Shared fixtures: the module under test comes from build/python (see the Makefile)."""
import inspect
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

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


# A background job starts with SIGINT ignored and its children inherit that: a child the tests signal
# takes Python's own handler back first, or it would never see the Ctrl+C.
TAKE_CTRL_C = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


class Child:
    """A Python child running `code` after TAKE_CTRL_C, with `args` as its sys.argv[1:] (further
    keywords go to Popen); its standard output is read line by line, each read with a deadline, so a
    child that never answers fails the test instead of hanging it."""

    def __init__(self, code, *args, env=None, **popen):
        self.process = subprocess.Popen([sys.executable, "-c", TAKE_CTRL_C + code, *args], stdout=subprocess.PIPE,
                                        text=True, env=os.environ if env is None else env, **popen)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def readline(self, timeout):
        """The next line; None at the end of the output."""
        try:
            line = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line from the child in {timeout:.1f} s; lines so far: {self.lines}") from None
        if line is None:
            self._queue.put(None)
        else:
            self.lines.append(line)
        return line

    def rest(self, timeout):
        """Every line up to the end of the output and the exit status, all within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        lines = []
        while (line := self.readline(max(0.0, deadline - time.monotonic()))) is not None:
            lines.append(line)
        return lines, self.process.wait(timeout=max(0.0, deadline - time.monotonic()))

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def kill(self):
        self.process.kill()  # nothing once the child has been waited for
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.kill()


def interrupted_in_child(setup, call, after="", delay=0.15, timeout=120, env=None):
    """Runs `setup` in a child interpreter, then the statement `call`, and sends SIGINT `delay` seconds
    into the call. Returns (what the call ended with, seconds from the signal to the end, the lines the
    child printed after it): "interrupted" when the call raised KeyboardInterrupt, "finished" when it
    returned, else the first line the child printed after the signal. The call must end within 5 s of
    the signal; the child then runs `after` and must exit cleanly, all within `timeout`.

    The end is timed by the child as the call ends, on the system-wide monotonic clock the parent read
    just before signalling: on a busy machine, how late the parent reads the child's answer does not
    count.

    The call runs as a code object of its own: CPython 3.11 looks up the handler of a signal met at a
    loop's back edge one instruction before the loop's head, which for a loop that opens a `try` body
    is outside the `try` (python/cpython#108214). Inside its own code object the error leaves that
    frame and reaches the `except` from the `exec` call, which lies wholly inside the `try`."""
    script = "\n".join([
        textwrap.dedent(setup),
        f"INTERRUPTED_CALL = compile({textwrap.dedent(call)!r}, '<call>', 'exec')",
        "from time import monotonic as INTERRUPT_CLOCK",
        'print("ready", flush=True)',
        "try:",
        "    exec(INTERRUPTED_CALL)",
        '    print("finished", INTERRUPT_CLOCK(), flush=True)',
        "except KeyboardInterrupt:",
        '    print("interrupted", INTERRUPT_CLOCK(), flush=True)',
        textwrap.dedent(after),
        'print("done", flush=True)',
    ])
    with Child(script, env=env) as child:
        assert child.readline(timeout) == "ready"
        time.sleep(delay)
        sent = time.monotonic()
        child.interrupt()
        ended = child.readline(5.0)
        elapsed = time.monotonic() - sent
        if ended is not None and ended.startswith(("finished ", "interrupted ")):
            ended, clock = ended.split(" ")
            elapsed = float(clock) - sent
        rest, status = child.rest(timeout)
        assert status == 0
        return ended, elapsed, rest
