"""Plain NumPy re-computations for the Rasch-family fits: Gauss-Hermite rules, simulated data and
observed-data (marginal or conditional) log-likelihoods written independently of the library."""

import itertools

import numpy as np
from scipy.special import logsumexp


def gh(q):
    x, w = np.polynomial.hermite_e.hermegauss(q)
    return x, w / w.sum()


def rsm_logp(theta, location, tau):
    """nodes x categories log-probabilities of the rating scale model."""
    k = np.arange(len(tau) + 1)
    c = np.concatenate([[0.0], np.cumsum(-location - np.asarray(tau))])
    z = np.outer(theta, k) + c[None, :]
    return z - logsumexp(z, axis=1, keepdims=True)


def simulate_rating(rng, theta, locations, tau):
    """One code per (person, location) under the rating scale model."""
    out = np.zeros((len(theta), len(locations)), dtype=np.int64)
    for j, loc in enumerate(locations):
        p = np.exp(rsm_logp(theta, loc, tau))
        u = rng.random(len(theta))
        out[:, j] = (u[:, None] > np.cumsum(p, axis=1)).sum(axis=1)
    return np.minimum(out, len(tau))


def rating_marginal(y, obs, locations, tau, q=41):
    """y, obs: persons x cells; locations: one per cell column."""
    x, w = gh(q)
    lam = np.tile(np.log(w), (y.shape[0], 1))
    for j, loc in enumerate(locations):
        lp = rsm_logp(x, loc, tau)  # q x C
        for p in np.nonzero(obs[:, j])[0]:
            lam[p] += lp[:, y[p, j]]
    ll = logsumexp(lam, axis=1)
    post = np.exp(lam - ll[:, None])
    has = obs.any(axis=1)
    return float(ll[has].sum()), post @ x


def numeric_grad(f, v, h=1e-5):
    v = np.asarray(v, float)
    g = np.zeros_like(v)
    for k in range(len(v)):
        e = np.zeros_like(v)
        e[k] = h
        g[k] = (f(v + e) - f(v - e)) / (2 * h)
    return g


def crm_marginal(z, obs, a, b, sd, q=41):
    x, w = gh(q)
    lam = np.tile(np.log(w), (z.shape[0], 1))
    for j in range(z.shape[1]):
        m = obs[:, j]
        e = (z[m, j][:, None] - a[j] * x[None, :] - b[j]) / sd[j]
        lam[m] += -0.5 * np.log(2 * np.pi) - np.log(sd[j]) - 0.5 * e**2
    ll = logsumexp(lam, axis=1)
    return float(ll.sum()), np.exp(lam - ll[:, None]) @ x


def twopl_marginal(y, obs, a, b, q=41):
    """Class-free 2PL marginal log-likelihood and posterior means (slopes a, intercepts b)."""
    x, w = gh(q)
    z = np.outer(x, a) + b[None, :]  # q x J
    lp, lq = -np.logaddexp(0, -z), -np.logaddexp(0, z)
    lam = np.log(w)[None, :] + (y * obs) @ lp.T + ((1 - y) * obs) @ lq.T
    ll = logsumexp(lam, axis=1)
    return float(ll.sum()), np.exp(lam - ll[:, None]) @ x


def mixture_marginal(y, obs, a, b, pi, q=41):
    """a, b: classes x items; returns the log-likelihood and class posteriors."""
    x, w = gh(q)
    parts = []
    for c in range(len(pi)):
        z = np.outer(x, a[c]) + b[c][None, :]
        lp, lq = -np.logaddexp(0, -z), -np.logaddexp(0, z)
        lam = np.log(pi[c]) + np.log(w)[None, :] + (y * obs) @ lp.T + ((1 - y) * obs) @ lq.T
        parts.append(logsumexp(lam, axis=1))
    parts = np.stack(parts, axis=1)
    ll = logsumexp(parts, axis=1)
    return float(ll.sum()), np.exp(parts - ll[:, None])


def cml_loglik_brute(y, beta):
    """Conditional log-likelihood by enumerating all patterns of each informative raw score."""
    y = np.asarray(y)
    n = y.shape[1]
    beta = np.asarray(beta, float)
    pats = np.array(list(itertools.product([0, 1], repeat=n)))
    scores = pats.sum(axis=1)
    log_gamma = {r: logsumexp(-pats[scores == r] @ beta) for r in range(1, n)}
    ll = 0.0
    for row in y:
        r = int(row.sum())
        if 0 < r < n:
            ll += -row @ beta - log_gamma[r]
    return ll
