"""Time neg_loglik_and_grad on 20,000 persons x 100 items, latent_dim 2, for every model code,
on one processor and on all of them. Prints persons x items per second; asserts nothing."""
import os

import numpy as np
from timing import best_of, on_cpus

from vozo_ortavel import _core

N_PERSONS, N_ITEMS, LATENT_DIM = 20_000, 100, 2
MODELS = ["MIRT", "KVD2PLM", "KVDRM", "ULS2PLM", "ULSRM", "BIFAC2PLM"]


def args(n_dims, seed=0):
    rng = np.random.default_rng(seed)
    return dict(
        y=(rng.random((N_PERSONS, N_ITEMS)) < 0.5).astype(float), mask=None,
        factor_id=rng.integers(0, n_dims, N_ITEMS).astype(np.int64),
        theta=rng.normal(size=(N_PERSONS, n_dims)), alpha=rng.normal(size=N_ITEMS) * 0.2,
        b=rng.normal(size=N_ITEMS), xi=rng.normal(size=(N_PERSONS, LATENT_DIM)),
        zeta=rng.normal(size=(N_ITEMS, LATENT_DIM)), tau=0.0, eps_distance=0.01, lambda_theta=0.1,
        lambda_xi=0.1, lambda_zeta=0.1, lambda_b=0.1, lambda_alpha=0.1, lambda_tau=0.1, mu_alpha=0.0,
        mu_tau=0.0)


def rate(kw, model, repeats=5):
    _core.neg_loglik_and_grad(**kw, model=model)
    seconds, _ = best_of(lambda: [_core.neg_loglik_and_grad(**kw, model=model) for _ in range(repeats)])
    return N_PERSONS * N_ITEMS * repeats / seconds


def main():
    cpus = os.sched_getaffinity(0)
    print(f"neg_loglik_and_grad, {N_PERSONS} x {N_ITEMS}, latent_dim {LATENT_DIM}")
    print(f"{'model':<10} {'1 thread (cells/s)':>20} {f'{len(cpus)} threads (cells/s)':>22} {'speed-up':>9}")
    for model in MODELS:
        kw = args(1 if model.startswith("ULS") else 2)
        with on_cpus({min(cpus)}):
            one = rate(kw, model)
        many = rate(kw, model)
        print(f"{model:<10} {one:>20.3e} {many:>22.3e} {many / one:>9.2f}")


if __name__ == "__main__":
    main()
