"""Timing of multi-start rotation, criterion selection and MINRES extraction (never asserts).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_factor.py
"""

import numpy as np
from timing import best_of

from vozo_ortavel import _core, _rotation_core


def loadings(p, m, seed):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.0, 0.25, (p, m))
    for i in range(p):
        a[i, i % m] += 0.6
    return a


def rotate(a, name, mode, n_starts, threads):
    return _rotation_core.rotate_factor_loadings(
        a, name, mode, False, n_starts, 1, 1000, 1e-6, 10, 30, 1e-6, threads, None, None, None, None, None, None
    )


def main():
    for p, m in [(24, 4), (60, 6)]:
        a = loadings(p, m, p)
        for name, mode in [("varimax", "orthogonal"), ("geomin", "oblique"), ("oblimin", "oblique")]:
            for threads in (1, 0):
                dt, r = best_of(lambda: rotate(a, name, mode, 32, threads))
                print(f"rotate {name:8s} {mode:10s} p={p:3d} m={m} starts=32 workers={r['worker_count']:2d}: "
                      f"{dt * 1e3:8.2f} ms ({32 / dt:8.1f} starts/s)")
    x = np.random.default_rng(0).standard_normal((2000, 30))
    x[:, :15] += np.random.default_rng(1).standard_normal((2000, 1))
    dt, _ = best_of(lambda: _core.minres_fa_from_data(x.ravel(), 2000, 30, 3))
    print(f"minres_fa_from_data n=2000 p=30 nf=3: {dt * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
