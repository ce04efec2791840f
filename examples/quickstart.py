"""Quick start: simulate a 2PL test and calibrate it by marginal maximum likelihood (EM).

Run after set-up (bash scripts/setup.sh): .venv/bin/python examples/quickstart.py
"""

import time

import numpy as np

from vozo_ortavel import _core

N_PERSONS, N_ITEMS = 5_000, 40

rng = np.random.default_rng(20240611)
true_slope = np.exp(rng.normal(0.0, 0.3, N_ITEMS))
true_intercept = rng.normal(0.0, 1.0, N_ITEMS)
theta = rng.normal(size=N_PERSONS)
prob = 1.0 / (1.0 + np.exp(-(np.outer(theta, true_slope) + true_intercept)))
y = (rng.random((N_PERSONS, N_ITEMS)) < prob).astype(np.float64)

start = time.perf_counter()
fit = _core.fit_marginal(
    y.ravel(),                           # responses, person by person (flat, row-major)
    np.ones(N_PERSONS * N_ITEMS, bool),  # every cell observed
    np.zeros(N_ITEMS, np.int64),         # every item measures trait dimension 0
    N_PERSONS, N_ITEMS,
    1, 1,                                # one trait dimension; latent_dim (unused by "MIRT")
    "MIRT",                              # the multidimensional 2PL code without latent-space term
    1e-3,                                # eps_distance (unused by "MIRT")
    lambda_b=0.0, lambda_alpha=0.0,      # no ridge penalties: plain maximum likelihood
)
seconds = time.perf_counter() - start

slope = np.exp(fit["alpha"])  # alpha is the log slope
intercept = np.array(fit["b"])
print(f"{'item':>4}  {'true a':>7}  {'est a':>7}  {'true b':>7}  {'est b':>7}")
for i in range(0, N_ITEMS, 4):
    print(f"{i:4d}  {true_slope[i]:7.3f}  {slope[i]:7.3f}  {true_intercept[i]:7.3f}  {intercept[i]:7.3f}")
print(f"RMSE slopes {np.sqrt(np.mean((slope - true_slope) ** 2)):.3f}, "
      f"intercepts {np.sqrt(np.mean((intercept - true_intercept) ** 2)):.3f}; "
      f"corr(theta_eap, theta) {np.corrcoef(fit['theta_eap'], theta)[0, 1]:.3f}")
print(f"log-likelihood {fit['loglik_trace'][-1]:.4f}, EM iterations {fit['n_iter']} "
      f"(converged: {fit['converged']}), BIC {fit['ic']['bic']:.2f}, time {seconds:.3f} s")
