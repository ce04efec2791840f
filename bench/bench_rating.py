"""Throughput of the rating engines on large schedules, and the time, iterations and log-likelihood of
the rating scale and many-facet fits (never asserts).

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


def rating_scale_data(rng, n, n_items, n_raters, n_cat):
    """Codes of the many-facet model (one rater: the rating scale model), persons x items x raters."""
    loc = (np.linspace(-1, 1, n_items)[:, None] + np.linspace(-0.4, 0.4, n_raters)[None, :]).ravel()
    k = np.arange(n_cat)
    eta = k * (rng.normal(size=n)[:, None, None] - loc[None, :, None]) - np.r_[0, np.cumsum(np.linspace(-1, 1, n_cat - 1))]
    p = np.exp(eta - eta.max(2, keepdims=True))
    p /= p.sum(2, keepdims=True)
    return (rng.random(p.shape[:2])[..., None] > p.cumsum(2)).sum(2).astype(np.int64).ravel()


def timed_fit(label, fn):
    seconds, r = best_of(fn)
    print(f"{label:<44} {seconds * 1e3:9.2f} ms  iterations {r['n_iter']:4d}  E-steps {len(r['loglik_trace']):4d}  "
          f"loglik {r['loglik_trace'][-1]:.4f}")


def main():
    rng = np.random.default_rng(3)
    n, j, c = 20_000, 20, 5
    y = rating_scale_data(rng, n, j, 1, c)
    timed_fit(f"fit_rsm N={n} J={j} C={c}", lambda: _core.fit_rsm(y, np.ones(y.size, bool), n, j, c))
    n, j, r, c = 5_000, 6, 5, 4
    y = rating_scale_data(rng, n, j, r, c)
    timed_fit(f"fit_facets N={n} J={j} R={r} C={c}",
              lambda: _core.fit_facets(y, np.ones(y.size, bool), n, j, r, c))
    # Two blocks of the design (raters 0-1 on items 0-2 of the first half, the rest on the other half),
    # linked through person 0 alone.
    obs = np.zeros((n, j, r), bool)
    obs[: n // 2, :3, :2] = obs[n // 2 :, 3:, 2:] = True
    obs[0] = True
    timed_fit(f"fit_facets linked by one person N={n}",
              lambda: _core.fit_facets(y, obs.ravel(), n, j, r, c))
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
