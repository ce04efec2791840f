"""Time of the polytomous likelihood-ratio DIF sweep on ordinary data (never asserts): one compact and
one augmented multigroup fit per item, at the default settings. Prints the time and the sweep's
likelihood ratios, so that a run after a change of the fits shows both.

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_poly_dif.py
"""

import numpy as np
from timing import best_of

from vozo_ortavel import _core


def graded(seed, n_per_group, n_groups, n_items, n_cat):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.8, 2.0, n_items)
    d = -np.sort(rng.normal(0.0, 1.0, (n_items, n_cat - 1)), axis=1) + np.linspace(0.8, -0.8, n_cat - 1)
    d = -np.sort(-d, axis=1)
    g = np.repeat(np.arange(n_groups), n_per_group).astype(np.int64)
    theta = rng.normal(size=g.size) + 0.3 * g
    shift = np.zeros((g.size, n_items))
    shift[:, 1] = -0.5 * (g > 0)  # item 1 harder outside the reference group
    star = 1.0 / (1.0 + np.exp(-(a[None, :, None] * theta[:, None, None] + d[None] + shift[..., None])))
    y = (rng.random((g.size, n_items))[..., None] < star).sum(axis=2).astype(np.int64)
    return y, g


def main():
    for model, seed, n, n_groups, n_items, n_cat in (("grm", 1, 500, 2, 8, 4), ("gpcm", 2, 500, 2, 8, 4),
                                                     ("grm", 3, 400, 3, 6, 5)):
        y, g = graded(seed, n, n_groups, n_items, n_cat)
        run = lambda: _core.poly_dif(y.ravel(), g, n_groups, y.shape[0], n_items, n_cat, model=model)
        seconds, r = best_of(run, 3)
        print(f"poly_dif {model} {n_groups}x{n} persons x {n_items} items x {n_cat} cat  {seconds * 1e3:9.1f} ms  "
              f"lr {np.round(r['lr'], 3).tolist()}")


if __name__ == "__main__":
    main()
