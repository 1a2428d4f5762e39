"""Step costs of the RL environments, in one run: RLEnvironment with windows 20 and 200 over 100,000
bars for each reward type, MultiAssetRLEnvironment with 10 symbols, and beside them (1) the floor,
the same list of 5w+3 floats built from a NumPy array with ndarray.tolist(), and (2) a minimal
pure-Python environment with the same observation and the portfolio-return reward; then the step
cost across 100 episodes and the resident memory over 10^6 steps.

Each figure is the fastest block of 5,000 steps (the machine is shared and noisy), so every row
is measured the same way and the ratios compare like with like."""
import math
import sys
import time

import numpy as np
import pandas as pd

import zentho
from zentho import MultiAssetRLEnvironment, RLEnvironment, RewardType

BARS = 100_000
BLOCK = 5_000
REWARD_TYPES = ["PortfolioReturn", "LogReturn", "SharpeRatio", "CalmarRatio", "RiskAdjustedReturn"]


def seeded_bars(count, seed):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, count)))
    return pd.DataFrame({
        "timestamp": 1_600_000_000 + 60 * np.arange(count, dtype=np.int64),  # seconds, as daily returns read them
        "open": close * (1 + rng.normal(0.0, 0.0002, count)), "high": close * 1.001, "low": close * 0.999,
        "close": close, "volume": rng.uniform(1.0, 1000.0, count),
    })


def agent_actions(count, seed=7):
    """Discrete actions that an agent keeps for a few bars at a time."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, 3, count // 8 + 1).repeat(8)[:count].tolist()


def fastest_blocks(runs, steps):
    """Microseconds per step of the fastest block of each run: run(first, last) goes through steps
    [first, last). The runs take turns block by block, so that each meets the machine as it is."""
    best = [math.inf] * len(runs)
    for first in range(0, steps - BLOCK + 1, BLOCK):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run(first, first + BLOCK)
            best[i] = min(best[i], (time.perf_counter() - start) / BLOCK)
    return [b * 1e6 for b in best]


def floor_run(length):
    """The floor: the same number of floats as a new list from a NumPy array, once per step."""
    to_list = np.random.default_rng(1).random(length).tolist

    def run(first, last):
        for _ in range(first, last):
            observation = to_list()

    return run


def episode_step_us(env, actions, steps, beside=(), ending=None):
    """Resets `env` and steps it to the end of its episode, as an agent's loop does; microseconds per
    step of its fastest block, then of each run in `beside` timed in turn with it. The episode's last
    step, which also builds the episode's result, is timed on its own into `ending` (milliseconds)."""
    env.reset()
    step = env.step

    def run(first, last):
        done = False
        for action in actions[first:last]:
            observation, reward, done, truncated, info = step(action)
        return done

    timed = (steps - 1) - (steps - 1) % BLOCK
    figures = fastest_blocks([run, *beside], timed)
    assert not run(timed, steps - 1), "the episode ended early"
    start = time.perf_counter()
    done = run(steps - 1, steps)
    if ending is not None:
        ending.append((time.perf_counter() - start) * 1e3)
    assert done, "the episode did not end where expected"
    return figures if beside else figures[0]


class PythonEnvironment:
    """What a user writes without the library: the same observation, info and step rule, with the
    window taken from NumPy arrays and the portfolio-return reward."""

    def __init__(self, data, window, initial_capital=100000.0, commission=0.0):
        self.prices = data[["open", "high", "low", "close"]].to_numpy()
        self.log_volume = np.log(data["volume"].to_numpy() + 1.0)
        self.closes = data["close"].tolist()
        self.window, self.initial_capital, self.commission = window, initial_capital, commission

    def reset(self):
        self.current_step, self.side, self.entry, self.realized = self.window, 0, 0.0, 0.0
        self.capital = self.initial_capital
        self.equity = [self.initial_capital]
        return self.observation(), {}

    def observation(self):
        s, w = self.current_step, self.window
        c = self.closes[s - 1]
        features = np.empty((w, 5))
        features[:, :4] = self.prices[s - w:s] / (c if c != 0.0 else 1.0) - 1.0
        features[:, 4] = self.log_volume[s - w:s]
        return features.ravel().tolist() + [self.capital / 100000.0, float(self.side), 1.0 if self.side else 0.0]

    def mark(self, price):
        unrealized = (price - self.entry) * self.side if self.side else 0.0
        self.capital = self.initial_capital + self.realized + unrealized
        self.equity.append(self.capital)
        return self.capital

    def step(self, action):
        target = 1 if action == 1 else -1 if action == 2 else 0
        s = self.current_step
        price = self.closes[s]
        value_before = self.mark(price)
        if target != self.side:
            if self.side:
                fees = (self.entry + price) * self.commission / 100.0
                self.realized += (price - self.entry) * self.side - fees
                self.capital += (price - self.entry) * self.side - fees
                self.side = 0
            if target:
                self.side, self.entry = target, price
        self.current_step = s + 1
        value_after = self.mark(self.closes[s + 1])
        r = (value_after - value_before) / value_before if value_before > 0 else 0.0
        reward = r * 100.0
        info = {"portfolio_value": value_after, "position_size": 1.0 if self.side else 0.0, "pnl": reward,
                "step_return": r}
        return self.observation(), reward, s + 2 >= len(self.closes), False, info


def check_python_environment(data, actions):
    """The pure-Python environment answers what RLEnvironment answers, so timing it is fair."""
    ours = RLEnvironment(window_size=20, commission=0.05)
    ours.load_data(data)
    theirs = PythonEnvironment(data, 20, commission=0.05)
    assert np.allclose(ours.reset()[0], theirs.reset()[0], rtol=1e-12, atol=1e-15)
    for action in actions[:2000]:
        a, b = ours.step(action), theirs.step(action)
        assert np.allclose(a[0], b[0], rtol=1e-12, atol=1e-15)
        assert math.isclose(a[1], b[1], rel_tol=1e-9, abs_tol=1e-12)
        assert math.isclose(a[4]["portfolio_value"], b[4]["portfolio_value"], rel_tol=1e-12)


def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20


def main():
    data = seeded_bars(BARS, seed=11)
    actions = agent_actions(BARS)
    check_python_environment(data, actions)

    print(f"RLEnvironment over {BARS:,} bars, microseconds per step (fastest block of {BLOCK:,} steps); the floor")
    print("is a list of as many floats by ndarray.tolist(), timed in turn with each row:")
    figures = {}
    for window in (20, 200):
        for name in REWARD_TYPES:
            env = RLEnvironment(window_size=window, commission=0.05, reward_type=getattr(RewardType, name))
            env.load_data(data)
            ending = []
            us, floor = episode_step_us(env, actions, BARS - 1 - window, [floor_run(5 * window + 3)], ending)
            figures[window, name] = us, floor
            print(f"  window {window:>3} {name:<18} {us:7.3f}   floor {floor:7.3f}   {us / floor:5.2f} x floor   "
                  f"(last step, with the episode's result: {ending[0]:5.2f} ms)")

    millis = data.assign(timestamp=data["timestamp"] * 1000)
    env = RLEnvironment(window_size=20, commission=0.05)
    env.load_data(millis)
    ending = []
    episode_step_us(env, actions, BARS - 1 - 20, (), ending)
    print(f"  window  20 with millisecond timestamps, each bar a date of its own in the daily returns: "
          f"last step {ending[0]:5.2f} ms")

    python_env = PythonEnvironment(data.iloc[:20 + 1 + 4 * BLOCK], 20, commission=0.05)
    env = RLEnvironment(window_size=20, commission=0.05)
    env.load_data(data)
    env.reset()
    step = env.step

    def ours(first, last):
        for action in actions[first:last]:
            observation, reward, done, truncated, info = step(action)

    python_us, ours_us = episode_step_us(python_env, actions, 4 * BLOCK, [ours])
    print(f"  window  20 pure-Python environment (NumPy window, same observation) {python_us:7.3f}   "
          f"RLEnvironment {ours_us:7.3f}   {python_us / ours_us:5.1f} x faster")

    symbols = [f"S{i}" for i in range(10)]
    many = MultiAssetRLEnvironment(symbols, window_size=20, commission=0.05)
    for i, symbol in enumerate(symbols):
        many.load_data(symbol, seeded_bars(BARS, seed=100 + i))
    rng = np.random.default_rng(3)
    action_lists = [rng.uniform(-1.0, 1.0, 10).tolist() for _ in range(BARS // 8 + 1)]
    multi_actions = [action_lists[i // 8] for i in range(BARS)]
    multi_us, multi_floor = episode_step_us(many, multi_actions, BARS - 1 - 20, [floor_run(5 * 20 * 10 + 2)])
    print(f"MultiAssetRLEnvironment, 10 symbols, window 20: {multi_us:7.3f}   floor 1002 floats {multi_floor:7.3f}   "
          f"{multi_us / multi_floor:5.2f} x floor")

    print("RLEnvironment, window 20, SharpeRatio (its statistics run over every episode), 100 episodes:")
    env = RLEnvironment(window_size=20, commission=0.05, reward_type=RewardType.SharpeRatio)
    env.load_data(data)
    steps = BARS - 1 - 20
    per_episode, memory = [], {}
    for episode in range(1, 101):
        per_episode.append(episode_step_us(env, actions, steps))
        if episode in (1, 11, 100):
            memory[episode] = resident_mb()
    print(f"  episode 1 {per_episode[0]:7.3f}, episode 50 {per_episode[49]:7.3f}, episode 100 {per_episode[99]:7.3f}"
          f" us/step; last 10 over first 10: {min(per_episode[90:]) / min(per_episode[:10]):5.2f}")
    print(f"  resident memory {memory[1]:.1f} MB after episode 1, {memory[11]:.1f} MB after 10^6 more steps, "
          f"{memory[100]:.1f} MB after episode 100")

    failures = []
    for name in REWARD_TYPES:
        us, floor = figures[20, name]
        if us > floor:
            failures.append(f"window 20 {name} step {us:.3f} us above the floor {floor:.3f} us")
    if python_us < 3 * ours_us:
        failures.append(f"only {python_us / ours_us:.1f}x faster than the pure-Python environment")
    if memory[11] - memory[1] > 2.0:
        failures.append(f"memory grew {memory[11] - memory[1]:.1f} MB over 10^6 steps")
    for failure in failures:
        print("  target missed:", failure)
    return 0


if __name__ == "__main__":
    sys.exit(main())
