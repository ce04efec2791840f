"""Timing of the testlet, mixture, latent-space polytomous and mixed-format EM fits (never asserts).

Each case is simulated once with a fixed seed and fitted on one processor and on all processors
(best of a few runs, as the machine may be shared). Prints the iterations, seconds per fit and per
iteration, and persons x items x grid cells per second per E-step.

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_special.py [--repeat N] [--cpus N] [--only TEXT]
"""

import argparse
import os

import numpy as np
from timing import best_of, on_cpus

from vozo_ortavel import _core


def sig(x):
    return 1.0 / (1.0 + np.exp(-x))


def testlet_case(n, n_items, n_testlets, seed=1):
    rng = np.random.default_rng(seed)
    tid = np.arange(n_items) % n_testlets
    a = np.exp(rng.normal(0, 0.25, n_items))
    beta = rng.normal(0, 1, n_items)
    theta = rng.normal(size=n)
    gamma = rng.normal(size=(n, n_testlets)) * np.sqrt(0.6)
    y = (rng.random((n, n_items)) < sig(a * (theta[:, None] - gamma[:, tid]) + beta)).astype(float)
    observed = rng.random((n, n_items)) > 0.05
    args = (y.ravel(), observed.ravel(), tid.astype(np.int64), n, n_items, n_testlets)

    def fit():
        r = _core.fit_testlet(*args, model="2pl")
        return r["n_iter"], r["n_iter"], r["loglik_trace"][-1]

    # About one E-step per counted EM step; grid: 41 theta nodes x 21 testlet-effect nodes.
    return fit, n * n_items * 41 * 21


def mixture_case(n, n_items, n_classes, seed=2):
    rng = np.random.default_rng(seed)
    member = rng.random(n) < 0.4
    b = np.where(member[:, None], rng.normal(0.8, 1, n_items), rng.normal(-0.5, 1, n_items))
    a = np.exp(rng.normal(0, 0.2, n_items))
    y = (rng.random((n, n_items)) < sig(a * rng.normal(size=n)[:, None] + b)).astype(float)
    observed = rng.random((n, n_items)) > 0.05

    def fit():
        r = _core.fit_mixture(y.ravel(), observed.ravel(), n, n_items, n_classes, model="2pl")
        return r["n_iter"], r["n_iter"] + 1, r["loglik_trace"][-1]

    return fit, n * n_items * 41 * n_classes


def poly_case(n, n_items, n_cat, dim, seed=3):
    rng = np.random.default_rng(seed)
    xi = rng.normal(size=(n, dim))
    zeta = rng.normal(0, 0.7, (n_items, dim))
    dist = np.sqrt(((xi[:, None, :] - zeta[None]) ** 2).sum(2))
    eta = rng.normal(size=n)[:, None] * np.exp(rng.normal(0, 0.2, n_items)) - dist + 0.8
    y = np.clip(np.round(eta + rng.normal(size=(n, n_items)) * 0.8 + (n_cat - 1) / 2), 0, n_cat - 1)
    observed = rng.random((n, n_items)) > 0.05

    def fit():
        r = _core.fit_poly_lsirm(y.astype(np.int64).ravel(), n, n_items, n_cat, dim, observed=observed.ravel())
        return r["n_iter"], r["n_iter"], r["loglik"]

    return fit, n * n_items * 11 * 11**dim


MIXED_KINDS = ["2pl", "grm", "gpcm", "rasch", "3pl", "sequential", "nominal", "lsirm", "lsirm_grm", "cll", "pcm",
               "ideal", "ggum", "4pl", "tutz", "lsirm_gpcm", "3plu"]
BINARY = {"rasch", "2pl", "3pl", "3plu", "4pl", "cll", "ideal", "lsirm"}


def mixed_case(n, n_items, seed=4):
    rng = np.random.default_rng(seed)
    kinds = [MIXED_KINDS[j % len(MIXED_KINDS)] for j in range(n_items)]
    cats = np.array([2 if k in BINARY else 3 + j % 2 for j, k in enumerate(kinds)], dtype=np.int64)
    theta = rng.normal(size=n)
    cols = []
    for k, n_cat in zip(kinds, cats):
        if k == "ideal":
            cols.append(rng.random(n) < np.exp(-0.5 * (theta - 0.3) ** 2))
        elif n_cat == 2:
            cols.append(rng.random(n) < sig(1.2 * theta + rng.normal()))
        else:
            cols.append(np.clip(np.round(theta + rng.normal(size=n) * 0.7 + (n_cat - 1) / 2), 0, n_cat - 1))
    y = np.stack(cols, 1).astype(np.int64)
    observed = rng.random(y.shape) > 0.05

    def fit(n_threads):
        r = _core.fit_mixed_items(y.ravel(), n, n_items, kinds, cats, observed=observed.ravel(), n_threads=n_threads)
        return r["n_iter"], len(r["loglik_trace"]), r["loglik"]

    return fit, n * n_items * 21 * 7**2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=0, help="processors for the threaded runs (0 = all)")
    parser.add_argument("--only", default="", help="run the cases whose label contains this text")
    opts = parser.parse_args()
    every = sorted(os.sched_getaffinity(0))
    many = set(every[: opts.cpus] if opts.cpus else every)
    cases = [
        ("fit_testlet 2pl, 5,000 x 30, 10 testlets, q 41 x 21", *testlet_case(5000, 30, 10)),
        ("fit_mixture 2pl, 5,000 x 30, 2 classes", *mixture_case(5000, 30, 2)),
        ("fit_poly_lsirm grm, 5,000 x 30, 4 cat, D 2, 11 x 11^2", *poly_case(5000, 30, 4, 2)),
        ("fit_mixed_items 17 kinds, 5,000 x 30, 21 x 7^2", *mixed_case(5000, 30)),
    ]
    for label, fit, cells in cases:
        if opts.only not in label:
            continue
        for name, cpus in (("1 thread", {every[0]}), (f"{len(many)} threads", many)):
            run = (lambda: fit(len(cpus))) if label.startswith("fit_mixed") else fit
            with on_cpus(cpus):
                seconds, (n_iter, n_esteps, loglik) = best_of(run, opts.repeat)
            print(f"{label:<56} {name:>10}: {seconds:8.3f} s  n_iter={n_iter:<4d} "
                  f"{seconds / n_esteps * 1e3:8.2f} ms/iter  {cells * n_esteps / seconds:10.3e} cells/s  "
                  f"loglik={loglik:.6f}")


if __name__ == "__main__":
    main()
