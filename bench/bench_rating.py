"""Throughput of the rating engines on large schedules (never asserts).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_rating.py
"""

import numpy as np
from timing import best_of

from vozo_ortavel import _core


def schedule(n_players, n_games, n_periods, seed=1):
    rng = np.random.default_rng(seed)
    white = rng.integers(0, n_players, n_games)
    black = (white + rng.integers(1, n_players, n_games)) % n_players
    return (rng.integers(0, n_periods, n_games).astype(np.uint64), white.astype(np.uint64), black.astype(np.uint64),
            rng.choice([0.0, 0.5, 1.0], n_games), rng.normal(0, 30, n_games))


def timed(label, n_games, fn):
    fn()
    seconds, _ = best_of(fn)
    print(f"{label:<44} {seconds * 1e3:9.2f} ms  {n_games / seconds / 1e6:7.2f} M games/s")


def main():
    for n_players, n_games, n_periods in ((1000, 1_000_000, 50), (10000, 1_000_000, 1000)):
        s = schedule(n_players, n_games, n_periods)
        tag = f"n={n_players} G={n_games} periods={n_periods}"
        init_r, init_d = np.full(n_players, 1500.0), np.full(n_players, 200.0)
        timed(f"elo_rating {tag}", n_games, lambda: _core.elo_rating(*s, n_players, 1500.0, 16.0))
        timed(f"fide_rating {tag}", n_games, lambda: _core.fide_rating(*s, n_players, 1500.0, 10.0, 20.0, 40.0))
        timed(f"glicko_rating {tag}", n_games, lambda: _core.glicko_rating(*s, init_r, init_d, 15.0, 350.0))
    n_rows, n_cols = 2_000_000, 4
    rng = np.random.default_rng(2)
    act = rng.choice([0.0, 0.5, 1.0], n_rows)
    pred = rng.uniform(0, 1, n_rows * n_cols)
    timed(f"metrics_rating nr={n_rows} np={n_cols}", n_rows,
          lambda: _core.metrics_rating(act, pred, n_rows, n_cols, 0.01, 0.99, True))


if __name__ == "__main__":
    main()
