"""Plain NumPy re-computations of the marginal likelihood and posteriors, and data simulation."""

import numpy as np
from numpy.polynomial.hermite_e import hermegauss
from scipy.special import logsumexp

from vozo_ortavel import _core


def gh(n):
    """Probabilists' Gauss-Hermite nodes and weights summing to 1."""
    x, w = hermegauss(n)
    return x, w / w.sum()


def xi_grid(model, latent_dim, q_xi):
    """Latent node set: one origin point for MIRT, else the tensor grid (first coordinate fastest)."""
    if model == "MIRT":
        return np.zeros((1, latent_dim)), np.ones(1)
    x, w = gh(q_xi)
    idx = np.indices((q_xi,) * latent_dim).reshape(latent_dim, -1)[::-1].T  # rows: (d0, d1, ...), d0 fastest
    return x[idx], np.prod(w[idx], axis=1)


def interaction(model, zeta, tau, eps, xi):
    """L[i, k] of the marginal estimator."""
    if model == "MIRT":
        return np.zeros((zeta.shape[0], xi.shape[0]))
    if model == "BIFAC2PLM":
        return zeta @ xi.T
    dist = np.sqrt(eps + ((zeta[:, None, :] - xi[None, :, :]) ** 2).sum(-1))
    return -np.exp(tau) * dist


def person_cell_loglik(y, obs, factor_id, n_dims, alpha, b, zeta, tau, model, eps, q_theta, q_xi, mean, sd):
    """Per person and dimension, log-likelihood at every (theta node, xi node): (P, D, T, K).
    mean and sd are (P, D): each person's context."""
    y = np.where(obs, y, 0.0)
    free = model not in ("KVDRM", "ULSRM")
    a = np.exp(alpha) if free else np.ones_like(alpha)
    t_nodes, _ = gh(q_theta)
    xi, _ = xi_grid(model, zeta.shape[1], q_xi)
    L = interaction(model, zeta, tau, eps, xi)  # I, K
    P = y.shape[0]
    out = np.zeros((P, n_dims, q_theta, xi.shape[0]))
    for d in range(n_dims):
        items = np.flatnonzero(factor_id == d)
        theta = mean[:, d, None] + sd[:, d, None] * t_nodes[None, :]  # P, T
        eta = (a[items, None, None, None] * theta.T[None, :, :, None] + b[items, None, None, None]
               + L[items, None, None, :])  # I, T, P, K
        lp1 = -np.logaddexp(0.0, -eta)
        lp0 = -np.logaddexp(0.0, eta)
        yy, oo = y[:, items], obs[:, items].astype(float)
        out[:, d] = (np.einsum("pi,itpk->ptk", yy * oo, lp1) + np.einsum("pi,itpk->ptk", (1 - yy) * oo, lp0))
    return out


def marginal_loglik_persons(cells, q_theta, model, latent_dim, q_xi):
    """Per-person marginal log-likelihood from person_cell_loglik."""
    _, tw = gh(q_theta)
    _, xw = xi_grid(model, latent_dim, q_xi)
    dim_vals = logsumexp(np.log(tw)[None, None, :, None] + cells, axis=2)  # P, D, K
    return logsumexp(np.log(xw)[None, :] + dim_vals.sum(axis=1), axis=1)


def eap(cells, q_theta, model, latent_dim, q_xi, mean, sd):
    """Posterior means and SDs of theta (P, D) and posterior means of xi (P, L)."""
    t_nodes, tw = gh(q_theta)
    xi, xw = xi_grid(model, latent_dim, q_xi)
    dim_vals = logsumexp(np.log(tw)[None, None, :, None] + cells, axis=2)  # P, D, K
    lk = np.log(xw)[None, :] + dim_vals.sum(axis=1)
    pk = np.exp(lk - logsumexp(lk, axis=1, keepdims=True))  # P, K
    pt = np.exp(np.log(tw)[None, None, :, None] + cells - dim_vals[:, :, None, :])  # P, D, T, K
    post = pt * pk[:, None, None, :]
    theta = mean[:, :, None] + sd[:, :, None] * t_nodes[None, None, :]  # P, D, T
    m1 = (post.sum(axis=3) * theta).sum(axis=2)
    m2 = (post.sum(axis=3) * theta ** 2).sum(axis=2)
    return m1, np.sqrt(np.maximum(m2 - m1 ** 2, 0.0)), pk @ xi


def simulate_2pl(n_persons, n_items, seed, missing=0.0, mean=None, sd=None):
    rng = np.random.default_rng(seed)
    alpha = rng.normal(0.0, 0.3, n_items)
    b = rng.normal(0.0, 1.0, n_items)
    theta = rng.normal(size=n_persons)
    if mean is not None:
        theta = mean + sd * theta
    prob = 1.0 / (1.0 + np.exp(-(np.outer(theta, np.exp(alpha)) + b)))
    y = (rng.random((n_persons, n_items)) < prob).astype(np.float64)
    observed = rng.random((n_persons, n_items)) >= missing
    y[~observed] = np.nan
    return y, observed, alpha, b, theta


ZERO_PENALTY = dict(lambda_b=0.0, lambda_alpha=0.0, mu_alpha=0.0, lambda_zeta=0.0, lambda_tau=0.0, mu_tau=0.0)


def fit(y, observed, n_dims=1, latent_dim=1, model="MIRT", eps=1e-3, factor_id=None, **kw):
    n_persons, n_items = y.shape
    if factor_id is None:
        factor_id = np.zeros(n_items, dtype=np.int64)
    return _core.fit_marginal(np.ascontiguousarray(y, dtype=np.float64).ravel(), observed.ravel(),
                              np.asarray(factor_id, dtype=np.int64), n_persons, n_items, n_dims, latent_dim,
                              model, eps, **kw)
