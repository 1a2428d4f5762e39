"""Cost of the binding: `Bar` against an equivalent pure-Python class with __slots__, in one run."""
import timeit

import zentho


class SlotsBar:
    __slots__ = ("timestamp", "open", "high", "low", "close", "volume")

    def __init__(self, timestamp, open, high, low, close, volume):
        self.timestamp = timestamp
        self.open = open
        self.high = high
        self.low = low
        self.close = close
        self.volume = volume


def best(statement, namespace, number=200_000, repeat=7):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=repeat)) / number * 1e9


def main():
    cases = {
        "construct by position": "cls(1, 1.0, 2.0, 0.5, 1.5, 10.0)",
        "construct by keyword": "cls(timestamp=1, open=1.0, high=2.0, low=0.5, close=1.5, volume=10.0)",
        "read attribute": "bar.close",
        "write attribute": "bar.close = 2.5",
    }
    print(f"{'operation':<24}{'zentho ns':>12}{'__slots__ ns':>14}{'slots/zentho':>14}")
    for label, statement in cases.items():
        timings = []
        for cls in (zentho.Bar, SlotsBar):
            namespace = {"cls": cls, "bar": cls(1, 1.0, 2.0, 0.5, 1.5, 10.0)}
            timings.append(best(statement, namespace))
        print(f"{label:<24}{timings[0]:>12.1f}{timings[1]:>14.1f}{timings[1] / timings[0]:>14.2f}")


if __name__ == "__main__":
    main()
