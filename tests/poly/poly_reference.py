"""Plain NumPy formulas for unidimensional polytomous items: category probabilities, simulation and the
marginal log-likelihood on a probabilists' Gauss-Hermite rule."""

import numpy as np
from numpy.polynomial.hermite_e import hermegauss
from scipy.special import expit, logsumexp


def gh(n):
    x, w = hermegauss(n)
    return x, w / w.sum()


def grm_probs(theta, slope, thresholds):
    """P[t, j, k] for graded items with intercept-form thresholds (items x K-1)."""
    theta = np.atleast_1d(theta)
    d = np.asarray(thresholds, float)
    star = expit(slope[None, :, None] * theta[:, None, None] + d[None])
    ones = np.ones(star.shape[:2] + (1,))
    zeros = np.zeros_like(ones)
    cum = np.concatenate([ones, star, zeros], axis=2)
    return cum[..., :-1] - cum[..., 1:]


def gpcm_probs(theta, slope, intercepts):
    theta = np.atleast_1d(theta)
    c = np.asarray(intercepts, float)
    k = np.arange(c.shape[1] + 1)
    z = k[None, None, :] * (slope[None, :, None] * theta[:, None, None])
    z = z + np.concatenate([np.zeros((c.shape[0], 1)), c], axis=1)[None]
    z -= z.max(axis=2, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=2, keepdims=True)


def nominal_probs(theta, scores, intercepts):
    theta = np.atleast_1d(theta)
    s = np.concatenate([np.zeros((len(scores), 1)), np.asarray(scores, float)], axis=1)
    c = np.concatenate([np.zeros((len(scores), 1)), np.asarray(intercepts, float)], axis=1)
    z = s[None] * theta[:, None, None] + c[None]
    z -= z.max(axis=2, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=2, keepdims=True)


def probs(model, theta, slope, cat):
    return grm_probs(theta, slope, cat) if model == "grm" else gpcm_probs(theta, slope, cat)


def simulate(prob_fn, theta, rng):
    """Categories drawn from P[t, j, :] for every person t."""
    p = prob_fn(theta)
    u = rng.random(p.shape[:2] + (1,))
    return (u > np.cumsum(p, axis=2)).sum(axis=2).clip(0, p.shape[2] - 1)


def marginal_loglik(y, observed, prob_fn, nodes, weights):
    """sum_persons log sum_q w_q prod_j P_j(y_pj | node_q) over the observed cells."""
    p = prob_fn(nodes)  # Q x J x K
    n, j = y.shape
    logp = np.log(p)
    total = np.zeros((n, len(nodes)))
    for item in range(j):
        contrib = logp[:, item, :][:, y[:, item]].T  # n x Q
        total += np.where(observed[:, item][:, None], contrib, 0.0)
    return logsumexp(total + np.log(weights)[None], axis=1).sum()


def grm_bank(rng, n_items, n_cat, a_range=(0.8, 2.0)):
    a = rng.uniform(*a_range, n_items)
    d = -np.sort(rng.normal(0.0, 1.0, (n_items, n_cat - 1)), axis=1) + np.linspace(0.8, -0.8, n_cat - 1)
    d = -np.sort(-d, axis=1)
    return a, d


def gpcm_bank(rng, n_items, n_cat, a_range=(0.8, 1.8)):
    a = rng.uniform(*a_range, n_items)
    steps = rng.normal(0.0, 0.8, (n_items, n_cat - 1))
    return a, -np.cumsum(steps, axis=1)  # c_k = -sum_{m<=k} b_m
