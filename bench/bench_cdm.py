"""Timing of the cognitive diagnosis fits at K = 15 attributes (32,768 profiles), 2,000 persons and
15 items: seconds per EM iteration and persons x items x profiles per second, on one processor and
on all of them (never asserts).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_cdm.py [max_iter] [case ...]
"""

import os
import sys

import numpy as np
from timing import best_of, on_cpus

from vozo_ortavel import _core

N_PERSONS, N_ITEMS, N_ATTRIBUTES = 2_000, 15, 15


def q_matrix(n_items, n_attributes):
    """Item j requires attributes j and j + 1 (mod K), every third item also j + 2: K_j in {2, 3}."""
    q = np.zeros((n_items, n_attributes), dtype=np.int64)
    for j in range(n_items):
        for d in (0, 1) + ((2,) if j % 3 == 0 else ()):
            q[j, (j + d) % n_attributes] = 1
    return q


def simulate(seed, n_categories=2):
    rng = np.random.default_rng(seed)
    q = q_matrix(N_ITEMS, N_ATTRIBUTES)
    theta = rng.normal(size=(N_PERSONS, 1))
    alpha = (rng.random((N_PERSONS, N_ATTRIBUTES)) < 1.0 / (1.0 + np.exp(-1.5 * theta))).astype(np.int64)
    mastered = (alpha @ q.T) == q.sum(axis=1)
    p = np.where(mastered, 0.85, 0.2)
    y = np.zeros((N_PERSONS, N_ITEMS))
    for step in range(n_categories - 1):  # continuation ratio: step t is tried only after passing t - 1
        y += (rng.random(p.shape) < p) & (y == step)
    observed = rng.random(y.shape) >= 0.05
    return y.ravel(), observed.ravel(), q.ravel(), N_PERSONS, N_ITEMS, N_ATTRIBUTES


def cases():
    dich = simulate(12)
    poly = simulate(13, n_categories=4)
    return {
        "fit_gdina": lambda it: _core.fit_gdina(*dich, max_iter=it),
        "fit_cdm": lambda it: _core.fit_cdm(*dich, model="dina", max_iter=it),
        "fit_ho_gdina": lambda it: _core.fit_ho_gdina(*dich, max_iter=it),
        "fit_ho_cdm": lambda it: _core.fit_ho_cdm(*dich, model="dino", max_iter=it),
        "fit_seq_gdina": lambda it: _core.fit_seq_gdina(*poly, max_iter=it),
    }


def main():
    max_iter = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    all_cpus = sorted(os.sched_getaffinity(0))
    table = cases()
    names = sys.argv[2:] or list(table)
    thread_counts = sorted({1, min(8, len(all_cpus)), len(all_cpus)})
    work = N_PERSONS * N_ITEMS * (1 << N_ATTRIBUTES)
    print(f"N = {N_PERSONS}, J = {N_ITEMS}, K = {N_ATTRIBUTES} ({1 << N_ATTRIBUTES} profiles), max_iter = {max_iter}")
    for name in names:
        for threads in thread_counts:
            with on_cpus(all_cpus[:threads]):
                best, fit = best_of(lambda: table[name](max_iter), 2)
            # E-steps run: the trace entries, plus the final scoring pass when the trace ends at convergence.
            passes = len(fit["loglik_trace"]) + int(fit["converged"])
            per = best / passes
            print(
                f"{name:<14} {threads:2d} threads  {best:8.3f} s  {per:8.4f} s/iteration  "
                f"{work / per:10.3e} person*item*profile/s  n_iter={fit['n_iter']}  "
                f"loglik={fit['loglik_trace'][-1]:.6f}"
            )


if __name__ == "__main__":
    main()
