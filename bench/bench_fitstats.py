"""Timing of the M2 family and of S-X2 for a few test lengths, and of the summed-score EAP tables for
ordinary banks of 200 and 1,000 items (never asserts).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_fitstats.py
"""

import numpy as np
from timing import best_of

from vozo_ortavel import _core


def simulate(n_persons, n_items, seed):
    rng = np.random.default_rng(seed)
    alpha = np.log(rng.uniform(0.7, 1.8, n_items))
    b = rng.normal(0.0, 0.8, n_items)
    theta = rng.normal(size=n_persons)
    p = 1.0 / (1.0 + np.exp(-(np.exp(alpha) * theta[:, None] + b)))
    y = (rng.random((n_persons, n_items)) < p).astype(np.float64)
    return y.ravel(), alpha, b


def bank_args(y, alpha, b, n_persons, model="mirt", zeta=None, **kw):
    n_items = len(b)
    return dict(y=y, observed=np.ones(y.size, bool), n_persons=n_persons, alpha=alpha, b=b,
                zeta=np.zeros(n_items) if zeta is None else zeta, tau=0.0, factor_id=np.zeros(n_items, np.int64),
                model=model, n_dims=1, latent_dim=1, eps_distance=1e-3, prior_mean=np.zeros(1), prior_sd=np.ones(1),
                **kw)


def timed(label, fn, **kw):
    dt, _ = best_of(lambda: fn(**kw))
    print(f"{label:<40s} {dt * 1e3:9.1f} ms")


def main():
    for n_items in (10, 20, 30):
        y, alpha, b = simulate(2000, n_items, n_items)
        timed(f"m2_stat MIRT, {n_items} items", _core.m2_stat, **bank_args(y, alpha, b, 2000))
        timed(f"m2_stat KVD2PLM, {n_items} items", _core.m2_stat,
              **bank_args(y, alpha, b, 2000, model="kvd2plm", zeta=np.linspace(-1, 1, n_items), q_xi=7))
        timed(f"s_x2_stat MIRT, {n_items} items", _core.s_x2_stat, **bank_args(y, alpha, b, 2000))
    for n_items in (200, 1000):
        _, alpha, b = simulate(1, n_items, n_items)
        tables = {k: v for k, v in bank_args(np.zeros(0), alpha, b, 0).items() if k not in ("y", "observed", "n_persons")}
        timed(f"eapsum_tables MIRT, {n_items} items", _core.eapsum_tables, **tables, q_theta=41,
              device="cpu")
        timed(f"eapsum_tables KVD2PLM, {n_items} items", _core.eapsum_tables,
              **dict(tables, model="kvd2plm", zeta=np.linspace(-1, 1, n_items)), device="cpu")


if __name__ == "__main__":
    main()
