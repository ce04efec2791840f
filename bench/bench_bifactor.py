"""Timing of fit_bifactor_grm on 10,000 persons x 30 graded items (5 categories), 3 specific factors of
10 items each, 31 x 31 quadrature, at one thread and at all threads of this process (never asserts).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_bifactor.py [max_iter]
(taskset -c 0-7 ... for an 8-thread figure.)
"""

import os
import sys

import numpy as np
from timing import best_of, on_cpus

from vozo_ortavel import _core

N_PERSONS, N_ITEMS, N_SPECIFIC, N_CAT, Q = 10_000, 30, 3, 5, 31


def simulate(seed=20240612):
    rng = np.random.default_rng(seed)
    specific_map = np.arange(N_ITEMS, dtype=np.int64) % N_SPECIFIC
    a_g = rng.uniform(0.8, 2.0, N_ITEMS)
    a_s = rng.uniform(0.5, 1.4, N_ITEMS)
    d = -np.sort(rng.normal(0.0, 1.2, (N_ITEMS, N_CAT - 1)), axis=1)
    theta_g = rng.standard_normal(N_PERSONS)
    theta_s = rng.standard_normal((N_PERSONS, N_SPECIFIC))
    eta = theta_g[:, None] * a_g + theta_s[:, specific_map] * a_s
    cum = 1.0 / (1.0 + np.exp(-(eta[:, :, None] + d[None, :, :])))  # P(Y >= k), k = 1..K-1
    y = (rng.random((N_PERSONS, N_ITEMS))[:, :, None] < cum).sum(axis=2).astype(np.int64)
    return y.ravel(), specific_map


def run(y, specific_map, cpus, max_iter):
    def fit():
        return _core.fit_bifactor_grm(y, None, specific_map, N_PERSONS, N_ITEMS, N_SPECIFIC, N_CAT, q_general=Q,
                                      q_specific=Q, max_iter=max_iter, tol=1e-10)

    with on_cpus(cpus):
        best, fit = best_of(fit, 2)  # the machine is shared: keep the better of two runs
    n_e_steps = len(fit["loglik_trace"])
    work = N_PERSONS * N_ITEMS * Q * Q * n_e_steps / best
    print(f"threads {len(cpus):>2}: n_iter={fit['n_iter']:<4d} {best:8.3f} s per fit  "
          f"{best / n_e_steps * 1e3:8.1f} ms per iteration  {work:.3e} persons x items x nodes per s  "
          f"loglik={fit['loglik_trace'][-1]:.6f} ({fit['termination_reason']})")


def main():
    max_iter = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    y, specific_map = simulate()
    cpus = sorted(os.sched_getaffinity(0))
    print(f"fit_bifactor_grm {N_PERSONS} x {N_ITEMS}, {N_CAT} categories, {N_SPECIFIC} specific, q {Q} x {Q}")
    for subset in ([cpus[0]], cpus):
        run(y, specific_map, set(subset), max_iter)


if __name__ == "__main__":
    main()
