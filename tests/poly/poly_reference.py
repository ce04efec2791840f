"""Plain NumPy formulas for unidimensional polytomous items: category probabilities, simulation and the
marginal log-likelihood on a probabilists' Gauss-Hermite rule."""

import numpy as np
from numpy.polynomial.hermite_e import hermegauss
from scipy.optimize import minimize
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



def _ordered(v):
    """Strictly decreasing thresholds from (first threshold, log gaps)."""
    return np.r_[v[0], v[0] - np.cumsum(np.exp(v[1:]))]


def graded_max(y, observed, units, group=None, free_groups=(), q=21, pop_start=None, sd_floor=None):
    """Maximum of the marginal log-likelihood of graded items, by BFGS on ordered thresholds.

    Every unit is a dict with the item `item`, the persons `rows` whose cells it models (all persons when
    absent) and either a fixed (slope, thresholds) `fixed` or a start (slope, thresholds) `start`. A free
    unit's categories nobody chose among its counted cells are merged away: the likelihood of the full item
    only approaches that of the merged one as the thresholds around such a category meet (or run off at an
    end), so the merged maximum is the full model's supremum. Persons of group g have trait N(0, 1), or
    N(mu_g, sd_g^2) with mu_g and log sd_g estimated for g in `free_groups`, started from `pop_start`
    (a dict g: (mu, sd); N(0, 1) for a group it does not list), their sd at least `sd_floor` when given
    (by L-BFGS-B from the free maximum where that is below it). Returns the maximum, the free units' slopes and the groups' (mu, sd)."""
    y = np.asarray(y)
    n = y.shape[0]
    group = np.zeros(n, int) if group is None else np.asarray(group)
    x, w = gh(q)
    units_in = []
    for u in units:
        j = u["item"]
        cells = (np.ones(n, bool) if u.get("rows") is None else np.asarray(u["rows"])) & observed[:, j]
        fixed = u.get("fixed") is not None
        a, d = u["fixed"] if fixed else u["start"]
        d = np.asarray(d, float)
        chosen = np.arange(len(d) + 1) if fixed else np.unique(y[cells, j])
        rank = np.zeros(len(d) + 1, int)
        rank[chosen] = np.arange(len(chosen))
        cat = np.where(cells, rank[np.where(cells, y[:, j], 0)], 0)
        e = d[chosen[1:] - 1]
        units_in.append(dict(cells=cells, cat=cat, k=len(chosen), fixed=(a, d) if fixed else None,
                             v0=np.r_[a, e[0], np.log(-np.diff(e))]))
    free = [u for u in units_in if u["fixed"] is None]
    pop_start = pop_start or {}
    v_pop = [(pop_start.get(g, (0.0, 1.0))[0], np.log(pop_start.get(g, (0.0, 1.0))[1])) for g in free_groups]
    v_start = np.concatenate([u["v0"] for u in free] + [np.ravel(v_pop)])

    def unpack(v):
        params, at = [], 0
        for u in units_in:
            if u["fixed"] is not None:
                params.append(u["fixed"])
            else:
                params.append((v[at], _ordered(v[at + 1:at + u["k"]])))
                at += u["k"]
        pops = {g: (v[at + 2 * i], np.exp(v[at + 2 * i + 1])) for i, g in enumerate(free_groups)}
        return params, pops

    def loglik(v, want_grad):
        params, pops = unpack(v)
        total = 0.0
        grads = [np.zeros(u["k"]) for u in units_in]
        pop_grad = {}
        for g in np.unique(group):
            mu, sd = pops.get(g, (0.0, 1.0))
            theta = mu + sd * x
            members = group == g
            logl = np.zeros((members.sum(), q))
            curves = []
            for u, (a, d) in zip(units_in, params):
                s = expit(a * theta[:, None] + d[None])  # Q x (k - 1)
                c = np.concatenate([np.ones((q, 1)), s, np.zeros((q, 1))], axis=1)
                prob = c[:, :-1] - c[:, 1:]
                curves.append((s, prob))
                logl += np.where(u["cells"][members][:, None], np.log(prob[:, u["cat"][members]].T), 0.0)
            z = logl + np.log(w)[None]
            lse = logsumexp(z, axis=1)
            total += lse.sum()
            if not want_grad:
                continue
            h = np.exp(z - lse[:, None])
            d_theta = np.zeros(q)
            for u, (a, _), (s, prob), gr in zip(units_in, params, curves, grads):
                mask = u["cells"][members]
                r = np.zeros((u["k"], q))
                np.add.at(r, u["cat"][members][mask], h[mask])
                # a node where a category's probability underflows to 0 carries none of its mass
                ratio = np.divide(r.T, prob, out=np.zeros_like(prob), where=r.T > 0)
                g_d = (ratio[:, 1:] - ratio[:, :-1]) * s * (1 - s)  # dL/dd at every node
                d_theta += a * g_d.sum(axis=1)
                gr[0] += (g_d * theta[:, None]).sum()
                gr[1:] += g_d.sum(axis=0)
            if g in pops:
                pop_grad[g] = (d_theta.sum(), (d_theta * sd * x).sum())
        if not want_grad:
            return total
        gv = []
        for u, (a, d), gr in zip(units_in, params, grads):
            if u["fixed"] is None:
                tail = np.cumsum(gr[:0:-1])[::-1]  # sum over k >= m of dL/dd_k
                gv.append(np.r_[gr[0], tail[0], np.diff(d) * tail[1:]])
        gv += [pop_grad[g] for g in free_groups]
        return total, np.concatenate(gv)

    def objective(v):
        with np.errstate(divide="ignore", invalid="ignore"):  # trial points may leave the model
            f, g = loglik(v, True)
        return (-f, -g) if np.isfinite(f) else (np.inf, np.zeros_like(v))

    res = minimize(objective, v_start, jac=True, method="BFGS", options=dict(maxiter=20000, gtol=1e-6))
    at = len(v_start) - 2 * len(free_groups) + 1  # the first group's log sd
    if sd_floor is not None and np.any(res.x[at::2] < np.log(sd_floor)):
        v = res.x.copy()
        v[at::2] = np.maximum(v[at::2], np.log(sd_floor))
        bounds = [(None, None)] * len(v)
        bounds[at::2] = [(np.log(sd_floor), None)] * len(free_groups)
        res = minimize(objective, v, jac=True, method="L-BFGS-B", bounds=bounds,
                       options=dict(maxiter=20000, ftol=1e-15, gtol=1e-7))
    params, pops = unpack(res.x)
    return -res.fun, [a for (a, _), u in zip(params, units_in) if u["fixed"] is None], pops
