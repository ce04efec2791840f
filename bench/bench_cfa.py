"""Timing of the confirmatory EM fits at one thread and at all threads (never asserts).

The main case is fit_2pl with two correlated factors, 10,000 persons x 50 items, 31 Gauss-Hermite
points per dimension, estimate_corr=True, tol 1e-4; the graded, partial-credit and nominal fits follow
on a smaller two-factor design. Each line prints the iterations, the seconds of the whole fit and
persons x items x nodes per second per E-step (one E-step per entry of the log-likelihood trace; the
2PL's correlation step adds a likelihood pass per iteration, counted in the seconds).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_cfa.py [--repeat R]
"""

import argparse
import os

import numpy as np
from timing import best_of, on_cpus

from vozo_ortavel import _core

SEED = 20250612


def two_factor_pattern(n_items):
    pattern = np.zeros((n_items, 2), np.int64)
    pattern[: n_items // 2, 0] = 1
    pattern[n_items // 2 :, 1] = 1
    return pattern


def latent(rng, n_persons, corr):
    return rng.multivariate_normal(np.zeros(2), [[1.0, corr], [corr, 1.0]], size=n_persons)


def simulate_2pl(n_persons, n_items, corr):
    rng = np.random.default_rng(SEED)
    pattern = two_factor_pattern(n_items)
    loading = pattern * rng.uniform(0.8, 2.0, pattern.shape)
    eta = latent(rng, n_persons, corr) @ loading.T + rng.normal(0.0, 1.0, n_items)
    y = (rng.random(eta.shape) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    return y, pattern


def simulate_graded(n_persons, n_items, n_cat, corr):
    rng = np.random.default_rng(SEED + 1)
    pattern = two_factor_pattern(n_items)
    slope = pattern * rng.uniform(0.8, 2.0, pattern.shape)
    threshold = -np.sort(rng.normal(0.0, 1.0, (n_items, n_cat - 1)), axis=1)
    eta = latent(rng, n_persons, corr) @ slope.T
    cum = 1.0 / (1.0 + np.exp(-(eta[:, :, None] + threshold[None])))
    y = (rng.random(eta.shape)[:, :, None] < cum).sum(axis=2).astype(np.int64)
    return y, pattern


def report(label, threads, seconds, result, cells):
    e_steps = len(result["loglik_trace"])
    rate = cells / (seconds / e_steps)
    print(
        f"{label:<46} {threads:>2} thr  n_iter={result['n_iter']:<4d} {seconds:8.3f} s  "
        f"{seconds / e_steps * 1e3:8.2f} ms/E-step  {rate:9.3e} person*item*node/s  "
        f"loglik={result['loglik_trace'][-1]:.6f}"
    )


def at_threads(run, label, cells, repeat):
    every = os.sched_getaffinity(0)
    for cpus in ({min(every)}, every):
        with on_cpus(cpus):
            seconds, result = best_of(run, repeat)
        report(label, len(cpus), seconds, result, cells)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=1, help="runs per setting; the best is printed")
    repeat = parser.parse_args().repeat

    n, j, q = 10_000, 50, 31
    y, pattern = simulate_2pl(n, j, 0.5)
    observed = np.ones(y.size, dtype=bool)

    def fit_2pl():
        return _core.fit_2pl(y.ravel(), observed, pattern.ravel(), n, j, 2, q=q, estimate_corr=True, tol=1e-4)

    at_threads(fit_2pl, "fit_2pl 2-D corr 10,000 x 50 q 31", n * j * q * q, repeat)

    n, j, k, q = 10_000, 30, 4, 21
    y, pattern = simulate_graded(n, j, k, 0.0)
    for name in ("fit_grm", "fit_gpcm", "fit_nominal_model"):

        def fit(name=name):
            return getattr(_core, name)(y.ravel(), None, pattern.ravel(), n, j, 2, k, q=q, tol=1e-6)

        at_threads(fit, f"{name} 2-D 10,000 x 30 K 4 q 21", n * j * q * q, repeat)


if __name__ == "__main__":
    main()
