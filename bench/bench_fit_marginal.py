"""Timing of fit_marginal: seconds per EM iteration and in total for a few designs (never asserts).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_fit_marginal.py
"""

import numpy as np
from timing import best_of

from vozo_ortavel import _core


def simulate(n_persons, n_items, latent_dim, seed):
    rng = np.random.default_rng(seed)
    slopes = np.exp(rng.normal(0.0, 0.3, n_items))
    intercepts = rng.normal(0.0, 1.0, n_items)
    theta = rng.normal(size=n_persons)
    eta = np.outer(theta, slopes) + intercepts
    if latent_dim > 0:
        xi = rng.normal(size=(n_persons, latent_dim))
        zeta = rng.normal(0.0, 0.7, (n_items, latent_dim))
        dist = np.sqrt(1e-3 + ((xi[:, None, :] - zeta[None, :, :]) ** 2).sum(axis=2))
        eta = eta - 0.8 * dist
    y = (rng.random((n_persons, n_items)) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    return y.ravel(), np.ones(n_persons * n_items, dtype=bool)


def run(label, n_persons, n_items, model, latent_dim, **kw):
    y, observed = simulate(n_persons, n_items, latent_dim if model != "MIRT" else 0, seed=n_persons + n_items)
    factor_id = np.zeros(n_items, dtype=np.int64)
    args = (y, observed, factor_id, n_persons, n_items, 1, latent_dim, model, 1e-3)
    _core.fit_marginal(*args, max_iter=1, **kw)  # warm-up (quadrature rules, page faults)
    seconds, fit = best_of(lambda: _core.fit_marginal(*args, **kw))
    n_e_steps = len(fit["loglik_trace"])
    print(
        f"{label:<34} {seconds:8.3f} s total  {seconds / n_e_steps * 1e3:8.2f} ms/iteration  "
        f"n_iter={fit['n_iter']:<4d} converged={fit['converged']}  loglik={fit['loglik_trace'][-1]:.4f}"
    )


def main():
    run("MIRT 1D 10,000 x 50", 10_000, 50, "MIRT", 1)
    run("MIRT 1D 100,000 x 50", 100_000, 50, "MIRT", 1)
    run("KVD2PLM latent_dim 2, 5,000 x 40", 5_000, 40, "KVD2PLM", 2)


if __name__ == "__main__":
    main()
