"""Plain NumPy re-computations used by the special-model tests."""
import numpy as np
from numpy.polynomial.hermite_e import hermegauss


def gh(n):
    x, w = hermegauss(n)
    return x, w / w.sum()


def log_sigmoid(x):
    return -np.logaddexp(0.0, -x)


def logsumexp(a, axis):
    m = np.max(a, axis=axis, keepdims=True)
    return np.squeeze(m, axis=axis) + np.log(np.sum(np.exp(a - m), axis=axis))


def rasch_marginal_loglik(y, observed, b, nodes=41):
    """Marginal log-likelihood of P(y=1|theta) = logistic(theta + b_j), theta ~ N(0, 1)."""
    x, w = gh(nodes)
    eta = x[:, None] + b[None, :]  # node x item
    l1, l0 = log_sigmoid(eta), log_sigmoid(-eta)
    yo = np.where(observed, y, 0.0)
    s = yo @ l1.T + (observed * (1 - yo)) @ l0.T + np.log(w)[None, :]
    return logsumexp(s, axis=1).sum()


def brute_testlet(y, observed, testlet_id, a, beta, sigma2, q_gamma):
    """Brute force over theta (41) x z (q_gamma) per testlet: marginal log-likelihood and theta EAPs."""
    x, w = gh(41)
    z, v = gh(q_gamma)
    n, J = y.shape
    total = np.zeros((n, 41)) + np.log(w)[None, :]
    for t in range(len(sigma2)):
        items = np.flatnonzero(testlet_id == t)
        # eta[k, g, j]
        eta = a[items][None, None, :] * (x[:, None, None] - np.sqrt(sigma2[t]) * z[None, :, None]) + beta[items]
        l1, l0 = log_sigmoid(eta), log_sigmoid(-eta)
        yo = np.where(observed[:, items], y[:, items], 0.0)
        ob = observed[:, items].astype(float)
        s = np.einsum("ij,kgj->ikg", yo, l1) + np.einsum("ij,kgj->ikg", ob * (1 - yo), l0)
        total += logsumexp(s + np.log(v)[None, None, :], axis=2)
    ll = logsumexp(total, axis=1)
    return ll.sum(), np.exp(total - ll[:, None]) @ x


def brute_testlet_loglik(y, observed, testlet_id, a, beta, sigma2, q_gamma):
    return brute_testlet(y, observed, testlet_id, a, beta, sigma2, q_gamma)[0]


def simulate_testlet_routes(n=700, seed=11):
    """A testlet of nine items (patterns rarely repeat), two of three and two (they do), one single item."""
    rng = np.random.default_rng(seed)
    tid = np.array([0] * 9 + [1, 1, 1, 2, 2, 3])
    a = np.exp(rng.normal(0.0, 0.3, len(tid)))
    beta = rng.normal(0.0, 0.8, len(tid))
    g = rng.normal(size=(n, 4)) * np.sqrt([0.8, 0.5, 1.5, 0.0])
    p = 1 / (1 + np.exp(-(a * (rng.normal(size=n)[:, None] - g[:, tid]) + beta)))
    y = (rng.random(p.shape) < p).astype(float)
    obs = rng.random(y.shape) > 0.07
    return y, obs, tid
