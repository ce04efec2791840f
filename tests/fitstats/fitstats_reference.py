"""Plain NumPy re-computations of the M2 family used as independent references."""
import itertools

import numpy as np


def gh_rule(q):
    x, w = np.polynomial.hermite_e.hermegauss(q)
    return x, w / w.sum()


def item_sets(n_items):
    return [(i,) for i in range(n_items)] + list(itertools.combinations(range(n_items), 2))


def projected(e, delta, xi, n):
    xe = np.linalg.solve(xi, e)
    if delta.shape[1] == 0:
        return n * e @ xe
    xd = np.linalg.solve(xi, delta)
    h = delta.T @ xd
    g = xd.T @ e
    return max(n * (e @ xe - g @ np.linalg.solve(h, g)), 0.0)


def null_m2(obs, sets, n_items, n):
    p = obs[:n_items]
    e0 = np.array([np.prod(p[list(s)]) for s in sets])
    d0 = np.zeros((len(sets), n_items))
    for m, s in enumerate(sets):
        for u in s:
            d0[m, u] = np.prod([p[v] for v in s if v != u])
    xi0 = np.array([[np.prod(p[sorted(set(a) | set(b))]) for b in sets] for a in sets]) - np.outer(e0, e0)
    return projected(obs - e0, d0, xi0, n)


def mirt_m2(y, alpha, b, q_theta=21):
    """M2 of a one-dimensional 2PL bank (log slopes alpha) on complete 0/1 data y (persons x items)."""
    n, ni = y.shape
    z, w = gh_rule(q_theta)
    sets = item_sets(ni)

    def moments(params):
        a, bb = np.exp(params[0::2]), params[1::2]
        p = 1.0 / (1.0 + np.exp(-(np.outer(a, z) + bb[:, None])))
        return p, np.array([np.sum(w * np.prod(p[list(s)], axis=0)) for s in sets])

    theta0 = np.empty(2 * ni)
    theta0[0::2], theta0[1::2] = alpha, b
    p, pi = moments(theta0)
    obs = np.array([np.mean(np.prod(y[:, list(s)], axis=1)) for s in sets])
    # parameter order per item: intercept, log slope
    cols = []
    for i in range(ni):
        for k in (2 * i + 1, 2 * i):
            h = (abs(theta0[k]) + 1) * 1e-4
            tp, tm = theta0.copy(), theta0.copy()
            tp[k] += h
            tm[k] -= h
            cols.append((moments(tp)[1] - moments(tm)[1]) / (2 * h))
    delta = np.array(cols).T
    xi = np.array([[np.sum(w * np.prod(p[sorted(set(a) | set(bb))], axis=0)) for bb in sets] for a in sets])
    xi -= np.outer(pi, pi)
    return projected(obs - pi, delta, xi, n), null_m2(obs, sets, ni, n), obs, pi
