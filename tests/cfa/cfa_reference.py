"""Plain NumPy re-computations for the confirmatory fits: node grids, simulated data and the
observed-data log-likelihoods of the 2PL, graded, partial-credit and nominal models."""

import numpy as np
from scipy.special import logsumexp

from vozo_ortavel import _core


def gh_grid(q, n_dims):
    """Tensor probabilists' Gauss-Hermite grid (weights summing to 1) and its log weights."""
    x, w = np.polynomial.hermite_e.hermegauss(q)
    w = w / w.sum()
    idx = np.stack([g.ravel() for g in np.meshgrid(*([np.arange(q)] * n_dims), indexing="ij")], axis=-1)
    return x[idx], np.log(w[idx]).sum(axis=1)


def corr_matrix(r, n_dims):
    c = np.eye(n_dims)
    p = 0
    for k in range(n_dims):
        for l in range(k + 1, n_dims):
            c[k, l] = c[l, k] = r[p]
            p += 1
    return c


def marginal(cell_logp, log_w):
    """cell_logp: persons x nodes sums of the observed items' log-probabilities."""
    return logsumexp(cell_logp + log_w[None, :], axis=1).sum()


def loglik_2pl(y, observed, loading, intercept, nodes, log_w):
    eta = nodes @ loading.T + intercept  # nodes x items
    lp1, lp0 = -np.logaddexp(0.0, -eta), -np.logaddexp(0.0, eta)
    yo = np.where(observed, y, 0.0)
    cell = (observed * yo) @ lp1.T + (observed * (1.0 - yo)) @ lp0.T
    return marginal(cell, log_w)


def grm_logp(slope, threshold, nodes):
    """nodes x items x categories log-probabilities; P(Y >= k) = sigma(a . theta + d_k)."""
    eta = nodes @ slope.T
    cum = 1.0 / (1.0 + np.exp(-(eta[:, :, None] + threshold[None, :, :])))
    q, j = eta.shape
    upper = np.concatenate([np.ones((q, j, 1)), cum, np.zeros((q, j, 1))], axis=2)
    return np.log(upper[:, :, :-1] - upper[:, :, 1:])


def gpcm_logp(slope, step, nodes):
    eta = nodes @ slope.T
    k = np.arange(step.shape[1] + 1)
    z = k[None, None, :] * eta[:, :, None] + np.concatenate([np.zeros((step.shape[0], 1)), step], axis=1)[None]
    return z - logsumexp(z, axis=2, keepdims=True)


def nominal_logp(slope, intercept, nodes):
    """slope: items x cats x dims, intercept: items x cats (category 0 zero)."""
    z = np.einsum("jkd,qd->qjk", slope, nodes) + intercept[None]
    return z - logsumexp(z, axis=2, keepdims=True)


def loglik_categorical(y, observed, logp, log_w):
    n, j = y.shape
    cell = np.zeros((n, logp.shape[0]))
    for item in range(j):
        rows = np.flatnonzero(observed[:, item])
        cell[rows] += logp[:, item, y[rows, item]].T
    return marginal(cell, log_w)


def simulate_2pl(rng, n, loading, intercept, corr):
    theta = rng.multivariate_normal(np.zeros(loading.shape[1]), corr, size=n)
    p = 1.0 / (1.0 + np.exp(-(theta @ loading.T + intercept)))
    return (rng.uniform(size=p.shape) < p).astype(float), theta


def simulate_grm(rng, n, slope, threshold):
    theta = rng.normal(size=(n, slope.shape[1]))
    cum = 1.0 / (1.0 + np.exp(-((theta @ slope.T)[:, :, None] + threshold[None])))
    return (rng.uniform(size=cum.shape[:2])[:, :, None] < cum).sum(axis=2).astype(np.int64), theta


def simulate_gpcm(rng, n, slope, step):
    theta = rng.normal(size=(n, slope.shape[1]))
    logp = gpcm_logp(slope, step, theta)  # persons play the role of nodes
    cum = np.cumsum(np.exp(logp), axis=2)
    y = (rng.uniform(size=cum.shape[:2])[:, :, None] > cum).sum(axis=2)
    return np.minimum(y, step.shape[1]).astype(np.int64), theta


def fit(name, *args, **kwargs):
    return getattr(_core, name)(*args, **kwargs)
