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


def mirt_m2(y, alpha, b, q_theta=21, factor_id=None, fixed=(), mean=(0.0,), sd=(1.0,), estimate_population=False):
    """M2 of a 2PL bank (log slopes alpha, item i on independent normal trait factor_id[i] with the given
    mean and sd) on complete 0/1 data y (persons x items); `fixed` items carry no parameters, and with
    estimate_population the means and sds do."""
    n, ni = y.shape
    factor_id = np.zeros(ni, int) if factor_id is None else np.asarray(factor_id)
    nd = len(mean)
    z, w = gh_rule(q_theta)
    sets = item_sets(ni)

    def moment(p, s):
        # dimensions integrate separately: the moment is a product over the dimensions the set uses
        return np.prod([np.sum(w * np.prod(p[[i for i in s if factor_id[i] == d]], axis=0))
                        for d in set(factor_id[list(s)])])

    def moments(params):
        a, bb = np.exp(params[0:2 * ni:2]), params[1:2 * ni:2]
        m, sdv = params[2 * ni:2 * ni + nd], params[2 * ni + nd:]
        th = m[factor_id][:, None] + sdv[factor_id][:, None] * z
        p = 1.0 / (1.0 + np.exp(-(a[:, None] * th + bb[:, None])))
        return p, np.array([moment(p, s) for s in sets])

    theta0 = np.concatenate([np.empty(2 * ni), mean, sd])
    theta0[0:2 * ni:2], theta0[1:2 * ni:2] = alpha, b
    p, pi = moments(theta0)
    obs = np.array([np.mean(np.prod(y[:, list(s)], axis=1)) for s in sets])
    # parameter order per free item: intercept, log slope; then the means and the sds
    free = [k for i in range(ni) if i not in fixed for k in (2 * i + 1, 2 * i)]
    if estimate_population:
        free += list(range(2 * ni, 2 * ni + 2 * nd))
    cols = []
    for k in free:
        h = (abs(theta0[k]) + 1) * 1e-4
        if k >= 2 * ni + nd:
            h = min(h, 0.25 * theta0[k])
        tp, tm = theta0.copy(), theta0.copy()
        tp[k] += h
        tm[k] -= h
        cols.append((moments(tp)[1] - moments(tm)[1]) / (2 * h))
    delta = np.array(cols).T.reshape(len(sets), len(free))
    xi = np.array([[moment(p, sorted(set(a) | set(bb))) for bb in sets] for a in sets])
    xi -= np.outer(pi, pi)
    return projected(obs - pi, delta, xi, n), null_m2(obs, sets, ni, n), obs, pi


def grm_m2(y, slope, cp, q_theta=21):
    """M2 and null M2 of a graded bank (cp: items x (K-1) thresholds) on complete category codes y
    (persons x items), with the Jacobian of the cumulative moments in closed form."""
    n, ni = y.shape
    km1 = cp.shape[1]
    z, w = gh_rule(q_theta)
    cum = 1 / (1 + np.exp(-(slope[:, None, None] * z + cp[:, :, None])))  # P(Y_i > c) at item, c, node
    inds = [((i, c),) for i in range(ni) for c in range(km1)]
    sets = inds + [((i, c), (j, e)) for i, j in itertools.combinations(range(ni), 2)
                   for c in range(km1) for e in range(km1)]

    def moment(s):
        return w @ np.prod([cum[i, c] for i, c in s], axis=0)

    def union(a, b):  # an item in both keeps the larger category
        u = dict(a)
        for i, c in b:
            u[i] = max(u.get(i, -1), c)
        return tuple(u.items())

    pi = np.array([moment(s) for s in sets])
    obs = np.array([np.mean(np.all([y[:, i] > c for i, c in s], axis=0)) for s in sets])
    delta = np.zeros((len(sets), ni * (km1 + 1)))  # per item: slope, then thresholds
    for m, s in enumerate(sets):
        for k, (i, c) in enumerate(s):
            rest = np.prod([cum[j, e] for j, e in s[:k] + s[k + 1:]], axis=0)
            dc = cum[i, c] * (1 - cum[i, c]) * rest
            delta[m, i * (km1 + 1)] += w @ (z * dc)
            delta[m, i * (km1 + 1) + 1 + c] += w @ dc
    xi = np.array([[moment(union(a, b)) for b in sets] for a in sets]) - np.outer(pi, pi)
    p = obs[:len(inds)].reshape(ni, km1)
    e0 = np.array([np.prod([p[i, c] for i, c in s]) for s in sets])
    d0 = np.zeros((len(sets), len(inds)))
    for m, s in enumerate(sets):
        for k, (i, c) in enumerate(s):
            d0[m, i * km1 + c] = np.prod([p[j, e] for j, e in s[:k] + s[k + 1:]])
    xi0 = np.array([[np.prod([p[i, c] for i, c in union(a, b)]) for b in sets] for a in sets]) - np.outer(e0, e0)
    return projected(obs - pi, delta, xi, n), projected(obs - e0, d0, xi0, n)
