"""Degenerate rows of the marginal 2PL fits, the bifactor and two-tier graded fits and the multilevel fits.

The graded fits refuse an unused category by item and category (a constant or one-sided item is one);
the binary marginal fits keep such an item at a large intercept that leaves the others as without it;
tiny samples either land at an independent maximum (SciPy on the likelihood written out below) or,
where slopes run off towards a supremum at infinity, stop with converged False.
"""

import functools
import math
import re

import numpy as np
from scipy.optimize import minimize, minimize_scalar
from scipy.special import log_expit, logsumexp

from degenerate_table import Case, capped_below_own_stop, near, near_duplicate_items, not_converged, refuses
from vozo_ortavel import _core, _multilevel_core

U = np.uint64
DAY = 86_400_000
ZERO_PENALTY = dict(lambda_b=0.0, lambda_alpha=0.0, mu_alpha=0.0, lambda_zeta=0.0, lambda_tau=0.0, mu_tau=0.0)


def gh(q):
    x, w = np.polynomial.hermite_e.hermegauss(q)
    return x, w / w.sum()


# ---------------------------------------------------------------- binary 2PL (fit_mmle_2pl, fit_marginal)

@functools.cache
def binary(n=300, j=6, seed=3):
    rng = np.random.default_rng(seed)
    a, b, theta = rng.uniform(0.8, 1.8, j), rng.normal(0, 1, j), rng.normal(size=n)
    return (rng.random((n, j)) < 1 / (1 + np.exp(-(np.outer(theta, a) + b)))).astype(float)


def twopl_loglik(y, a, b, q):
    """Marginal log-likelihood of a 2PL, P = sigma(a theta + b), theta ~ N(0, 1) on q Gauss-Hermite nodes."""
    x, w = gh(q)
    z = x[:, None] * a + b
    return logsumexp(y @ log_expit(z).T + (1 - y) @ log_expit(-z).T + np.log(w), axis=1).sum()


def scipy_max(objective, starts):
    return max(-minimize(lambda v: -objective(v), x0, method="BFGS", options=dict(gtol=1e-9)).fun for x0 in starts)


def mmle(y):
    n, j = y.shape
    a, b, _, trace, converged = _core.fit_mmle_2pl(y.ravel(), np.ones(y.size, bool), n, j, 2000, 1e-9)
    return np.array(a), np.array(b), trace, converged


def marginal(y, **kw):
    n, j = y.shape
    return _core.fit_marginal(y.ravel(), np.ones(y.size, bool), np.zeros(j, np.int64), n, j, 1, 1, "MIRT", 1e-3,
                              **{"max_iter": 2000, **kw})


def kept_as_without(fitted, without, item):
    # every other estimate as in the fit on the responses without the item
    for value, reference in zip(np.delete(fitted, item), without):
        near(value, reference)


def mmle_constant_item():
    y = binary().copy()
    y[:, 1] = 1.0
    a, b, _, converged = mmle(y)
    a0, b0, _, _ = mmle(np.delete(binary(), 1, axis=1))
    assert converged and b[1] > 8  # held finite by the ridge, at no cost to the others
    kept_as_without(a, a0, 1)
    kept_as_without(b, b0, 1)


def mmle_tiny_sample():
    y = binary()[:25]
    j = y.shape[1]
    a, b, _, converged = mmle(y)
    # the fit maximises the likelihood with a ridge of 0.001 on every slope and intercept
    penalised = lambda v: twopl_loglik(y, v[:j], v[j:], 41) - 0.0005 * (v @ v)
    assert converged
    near(penalised(np.r_[a, b]), scipy_max(penalised, [np.r_[np.ones(j), np.zeros(j)], np.r_[a, b]]))


def mmle_slope_at_bound():
    # item 0 splits the persons at the median of their other answers: its slope climbs to the bound of
    # 10, where the likelihood still rises
    y = binary(1000, 10, 1).copy()
    rest = y[:, 1:].sum(1)
    y[:, 0] = rest >= np.median(rest)
    a, b, _, converged = mmle(y)
    assert abs(a[0]) == 10 and not converged


def mmle_ordinary():
    # at the settings of the mixture's pooled pre-fit (500 iterations, tol 1e-4)
    y = binary(400, 8, 7)
    j = y.shape[1]
    a, b, _, _, converged = _core.fit_mmle_2pl(y.ravel(), np.ones(y.size, bool), 400, j, 500, 1e-4)
    penalised = lambda v: twopl_loglik(y, v[:j], v[j:], 41) - 0.0005 * (v @ v)
    assert converged
    near(penalised(np.r_[a, b]), scipy_max(penalised, [np.r_[a, b]]))


def mmle_fit(y, max_iter=500, tol=1e-6):
    a, b, _, trace, converged = _core.fit_mmle_2pl(y.ravel(), np.ones(y.size, bool), *y.shape, max_iter, tol)
    return dict(a=np.array(a), b=np.array(b), loglik_trace=trace, n_iter=len(trace) - 1, converged=converged)


def mmle_capped():
    y = binary(400, 8, 7)
    capped_below_own_stop(lambda cap: mmle_fit(y, 500 if cap is None else cap))


def mmle_near_duplicate():
    # the slopes of the pair run to the bound 10 with the likelihood still rising: the fit ends at the best
    # point of its box (SciPy's over the same box, from the fit's point), not converged, naming a slope
    y = near_duplicate_items()
    j = y.shape[1]
    r = mmle_fit(y)
    penalised = lambda v: twopl_loglik(y, v[:j], v[j:], 41) - 0.0005 * (v @ v)
    v = np.r_[r["a"], r["b"]]
    best = minimize(lambda u: -penalised(u), v, method="L-BFGS-B", bounds=[(-10, 10)] * j + [(None, None)] * j,
                    options=dict(ftol=1e-15, gtol=1e-9))
    assert np.max(np.abs(r["a"][4:])) == 10.0  # a slope of the pair held at the bound
    not_converged(r)
    near(penalised(v), -best.fun)


def mmle_at_max(y):
    j = y.shape[1]
    a, b, _, _, converged = _core.fit_mmle_2pl(y.ravel(), np.ones(y.size, bool), y.shape[0], j, 500, 1e-4)
    penalised = lambda v: twopl_loglik(y, v[:j], v[j:], 41) - 0.0005 * (v @ v)
    assert converged
    near(penalised(np.r_[a, b]), scipy_max(penalised, [np.r_[a, b]]))


def mmle_identical():
    # two identical items pull the slopes to the bound, where the likelihood still rises
    a, _, _, converged = mmle(identical_pair())
    assert np.abs(a).max() == 10 and not converged


def marginal_at_max(y):
    """Single group at the default ridges: a converged fit within 0.01 of SciPy's penalised maximum."""
    n, j = y.shape
    r = _core.fit_marginal(y.ravel(), np.ones(y.size, bool), np.zeros(j, np.int64), n, j, 1, 1, "MIRT", 1e-3)
    penalised = lambda v: twopl_loglik(y, np.exp(v[:j]), v[j:], 21) - 0.125 * (v[j:] @ v[j:]) - 0.5 * (
        (v[:j] - 0.5) @ (v[:j] - 0.5))
    assert r["converged"]
    near(penalised(np.r_[r["alpha"], r["b"]]), scipy_max(penalised, [np.r_[r["alpha"], r["b"]]]))


def used_once():
    y = binary(300, 6, 3).copy()
    y[:, 2] = 0.0
    y[7, 2] = 1.0
    return y


def identical_pair():
    y = binary(300, 6, 3).copy()
    y[:, 5] = y[:, 4]
    return y


def never_observed(fit, centre):
    # with no data the ridge alone places the item, at its centre, and the others are as without it
    y = binary(300, 6, 3)
    observed = np.ones(y.shape, bool)
    observed[:, 2] = False
    slopes, intercepts = fit(y, observed)
    slopes0, intercepts0 = fit(np.delete(y, 2, axis=1), np.ones((300, 5), bool))
    np.testing.assert_allclose([slopes[2], intercepts[2]], centre, atol=1e-6)
    kept_as_without(slopes, slopes0, 2)
    kept_as_without(intercepts, intercepts0, 2)


def mmle_params(y, observed):
    a, b, _, _, converged = _core.fit_mmle_2pl(y.ravel(), observed.ravel(), *y.shape, 500, 1e-6)
    assert converged
    return a, b


def marginal_capped():
    y = binary(400, 8, 7)
    n, j = y.shape
    capped_below_own_stop(lambda cap: _core.fit_marginal(y.ravel(), np.ones(y.size, bool), np.zeros(j, np.int64), n,
                                                         j, 1, 1, "MIRT", 1e-3,
                                                         **({} if cap is None else dict(max_iter=cap))))


def marginal_near_duplicate():
    # the default ridges hold the pair's slopes at the penalised maximum; without them the log slopes run
    # to their bound 3 with the likelihood still rising
    y = near_duplicate_items()
    marginal_at_max(y)
    r = marginal(y, **ZERO_PENALTY)
    assert re.fullmatch(r"slope_at_bound \(item [45]\)", r["termination_reason"]), r["termination_reason"]
    not_converged(r)


def marginal_params(y, observed):
    r = _core.fit_marginal(y.ravel(), observed.ravel(), np.zeros(y.shape[1], np.int64), *y.shape, 1, 1, "MIRT",
                           1e-3, tol=1e-8, max_iter=2000)
    assert r["converged"]
    return r["alpha"], r["b"]


def marginal_constant_item():
    y = binary().copy()
    y[:, 1] = 1.0
    r = marginal(y, **ZERO_PENALTY)
    r0 = marginal(np.delete(binary(), 1, axis=1), **ZERO_PENALTY)
    assert r["converged"] and r["b"][1] > 20
    near(r["loglik_trace"][-1], r0["loglik_trace"][-1])
    kept_as_without(r["alpha"], r0["alpha"], 1)
    kept_as_without(r["b"], r0["b"], 1)


def marginal_slope_at_bound():
    # without ridges item 0, which splits the persons at the median of their other answers, takes its log
    # slope to the bound 3, where the likelihood still rises
    y = binary(1000, 10, 1).copy()
    rest = y[:, 1:].sum(1)
    y[:, 0] = rest >= np.median(rest)
    r = marginal(y, **ZERO_PENALTY)
    assert r["alpha"][0] == 3 and r["termination_reason"] == "slope_at_bound (item 0)"
    not_converged(r)


def marginal_empty_group():
    groups = np.r_[np.ones(60, np.int64), np.full(4, 2)]
    refuses(lambda: marginal(binary()[:64], pop_kind="multigroup", pop_id=groups, n_pop=3),
            r"^the reference group 0 has no persons", "scale is not identified")


def marginal_group_with_no_data():
    # group 1's persons have every response masked: nothing estimates its trait mean and SD
    y, groups = two_groups(300, 300, 4)
    observed = np.ones(y.shape, bool)
    observed[groups == 1] = False
    n, j = y.shape
    refuses(lambda: _core.fit_marginal(y.ravel(), observed.ravel(), np.zeros(j, np.int64), n, j, 1, 1, "MIRT", 1e-3,
                                       pop_kind="multigroup", pop_id=groups, n_pop=2),
            r"^group 1 has no observed responses")


def marginal_tiny_sample():
    y = binary()[:25]
    j = y.shape[1]
    r = marginal(y, **ZERO_PENALTY)
    loglik = lambda v: twopl_loglik(y, np.exp(v[:j]), v[j:], 21)  # slope exp(alpha)
    # an item whose slope runs to its bound with the likelihood still rising is named, else the maximum
    if not r["converged"]:
        assert re.fullmatch(r"slope_at_bound \(item \d\)", r["termination_reason"]), r["termination_reason"]
        alpha = np.asarray(r["alpha"])
        outward = 0.5 * (alpha >= 3.0) - 0.5 * (alpha <= -6.0)  # past the box of ln slope, [-6, 3]
        assert loglik(np.r_[alpha + outward, r["b"]]) > r["loglik_trace"][-1]
        return
    near(r["loglik_trace"][-1], scipy_max(loglik, [np.zeros(2 * j), np.r_[r["alpha"], r["b"]]]))


def two_groups(n0, n1, seed, mu1=0.3, alike=False, all_right=None):
    """8 binary 2PL items, group 0 of n0 persons N(0, 1) and group 1 of n1 persons N(mu1, 1); with `alike`
    group 1 copies its first person's answers, with `all_right` it answers that item right throughout."""
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.8, 1.8, 8), rng.normal(0, 1, 8)
    theta = np.r_[rng.normal(size=n0), rng.normal(mu1, 1, n1)]
    y = (rng.random((n0 + n1, 8)) < 1 / (1 + np.exp(-(np.outer(theta, a) + b)))).astype(float)
    if alike:
        y[n0:] = y[n0]
    if all_right is not None:
        y[n0:, all_right] = 1.0
    return y, np.r_[np.zeros(n0, np.int64), np.ones(n1, np.int64)]


def marginal_groups(y, groups, observed=None, n_pop=None):
    n, j = y.shape
    observed = np.ones(y.shape, bool) if observed is None else observed
    return _core.fit_marginal(y.ravel(), observed.ravel(), np.zeros(j, np.int64), n, j, 1, 1, "MIRT", 1e-3,
                              pop_kind="multigroup", pop_id=groups,
                              n_pop=int(groups.max()) + 1 if n_pop is None else n_pop)


def marginal_penalised(y, groups, v, q=21, observed=None):
    """The objective of fit_marginal's MIRT fit at its default ridges: the marginal log-likelihood of the
    groups (slopes exp(alpha), group g's trait N(mu_g, sd_g), group 0 standard) on q Gauss-Hermite nodes,
    less 0.125 b'b and 0.5 |alpha - 0.5|^2; v = (alpha, b, then mu_g, sd_g of each group after 0)."""
    j = y.shape[1]
    observed = np.ones(y.shape, bool) if observed is None else observed
    alpha, b, moments = v[:j], v[j:2 * j], np.r_[0.0, 1.0, v[2 * j:]].reshape(-1, 2)
    x, w = gh(q)
    total = 0.0
    for g, (m, s) in enumerate(moments):
        z = (m + s * x)[:, None] * np.exp(alpha) + b
        yg, og = y[groups == g], observed[groups == g]
        total += logsumexp((yg * og) @ log_expit(z).T + ((1 - yg) * og) @ log_expit(-z).T + np.log(w),
                           axis=1).sum()
    return total - 0.125 * (b @ b) - 0.5 * ((alpha - 0.5) @ (alpha - 0.5))


def marginal_at_penalised_max(y, groups, observed=None):
    """A converged fit lies within 0.01 of the penalised maximum over the fit's box (SciPy from its point)."""
    r = marginal_groups(y, groups, observed)
    j = y.shape[1]
    v = np.r_[r["alpha"], r["b"], np.c_[r["mu"], r["sigma"]][1:].ravel()]
    bounds = [(-6, 3)] * j + [(None, None)] * j + [(None, None), (0.1, 10)] * (len(r["mu"]) - 1)
    best = minimize(lambda u: -marginal_penalised(y, groups, u, observed=observed), v, method="L-BFGS-B",
                    bounds=bounds, options=dict(ftol=1e-15, gtol=1e-9, maxiter=5000))
    assert r["converged"] and r["termination_reason"] == "tolerance"
    near(marginal_penalised(y, groups, v, observed=observed), -best.fun)


def common_items(seed):
    """500 + 500 persons, 23 binary items (slopes U(0.8, 1.8), intercepts N(0, 1)), group 1's trait
    N(2, 0.5^2): items 0-2 answered by both groups, 3-12 by group 0 only, 13-22 by group 1 only. The EM's
    group moments and the items only one group answers drift together slowly."""
    rng = np.random.default_rng(seed)
    j = 23
    a, b = rng.uniform(0.8, 1.8, j), rng.normal(0, 1, j)
    theta = np.r_[rng.normal(size=500), rng.normal(2, 0.5, 500)]
    y = (rng.random((1000, j)) < 1 / (1 + np.exp(-(np.outer(theta, a) + b)))).astype(float)
    groups = np.repeat([0, 1], 500)
    observed = np.zeros((1000, j), bool)
    observed[:, :3] = True
    observed[groups == 0, 3:13] = True
    observed[groups == 1, 13:] = True
    return np.where(observed, y, 0.0), groups, observed


def marginal_common_items(seed):
    marginal_at_penalised_max(*common_items(seed))


def marginal_empty_free_group():
    y, groups = two_groups(300, 300, 4)
    refuses(lambda: marginal_groups(y, groups, n_pop=3), r"^group 2 has no persons", "nothing estimates")


def marginal_sd_at_floor(n1, seed):
    # a focal group answering alike has no spread: its SD sits at the floor 0.1 while the likelihood still
    # rises towards 0, which is no maximum
    y, groups = two_groups(100, n1, seed, alike=True)
    r = marginal_groups(y, groups)
    assert r["sigma"][1] == 0.1 and r["termination_reason"] == "sd_at_floor (group 1)"
    not_converged(r)


def marginal_ordinary_single():
    y = binary(400, 8, 7)
    j = y.shape[1]
    r = _core.fit_marginal(y.ravel(), np.ones(y.size, bool), np.zeros(j, np.int64), 400, j, 1, 1, "MIRT", 1e-3)
    penalised = lambda v: twopl_loglik(y, np.exp(v[:j]), v[j:], 21) - 0.125 * (v[j:] @ v[j:]) - 0.5 * (
        (v[:j] - 0.5) @ (v[:j] - 0.5))
    assert r["converged"]
    near(penalised(np.r_[r["alpha"], r["b"]]), scipy_max(penalised, [np.r_[r["alpha"], r["b"]]]))


# ---------------------------------------------------------------- graded bifactor and two-tier fits

A_G = np.array([1.5, 1.2, 1.0, 1.3, 0.9, 1.1])
A_S = np.array([0.8, 1.0, 0.7, 0.9, 1.1, 0.6])
D = np.array([[1.5, 0.5, -1.0], [1.0, 0.0, -1.5], [2.0, 0.3, -0.5], [0.8, -0.2, -1.2], [1.2, 0.1, -0.8],
              [1.1, -0.4, -1.9]])
SMAP = np.array([0, 0, 0, 1, 1, 1])
Q = dict(q_general=11, q_specific=7)


@functools.cache
def graded(n=400, seed=5):
    """Bifactor graded responses (n x 6, four categories, two specific factors of three items)."""
    rng = np.random.default_rng(seed)
    tg, ts = rng.standard_normal(n), rng.standard_normal((n, 2))
    eta = tg[:, None] * A_G + ts[:, SMAP] * A_S
    cum = 1 / (1 + np.exp(-(eta[:, :, None] + D)))  # P(Y >= k), k = 1..3
    return (rng.random((n, 6))[:, :, None] < cum).sum(axis=2).astype(np.int64)


def bifactor(y, observed=None, **kw):
    return _core.fit_bifactor_grm(y.ravel(), observed, SMAP, y.shape[0], 6, 2, 4, **Q, **kw)


def bifactor_fipc(y, observed=None, **kw):
    anchor = np.array([True, False, False, True, False, False])  # item 1 is free
    return _core.fit_bifactor_grm_fipc(y.ravel(), observed, SMAP, y.shape[0], 6, 2, 4, anchor, A_G, A_S, D.ravel(),
                                       **Q, **kw)


def bifactor_groups(y, observed=None, groups=None, n_groups=2, **kw):
    groups = np.arange(y.shape[0]) % 2 if groups is None else groups
    return _core.fit_bifactor_grm_multigroup(y.ravel(), observed, groups, n_groups, SMAP, y.shape[0], 6, 2, 4, **Q,
                                             **kw)


def two_tier(y, observed=None, **kw):
    return _core.fit_two_tier_grm(y.ravel(), observed, np.ones(6, bool), SMAP, y.shape[0], 6, 1, 2, 4, q_primary=11,
                                  q_specific=7, **kw)


GRADED_FITS = {"_core.fit_bifactor_grm": bifactor, "_core.fit_bifactor_grm_fipc": bifactor_fipc,
               "_core.fit_bifactor_grm_multigroup": bifactor_groups, "_core.fit_two_tier_grm": two_tier}

# item 1 recoded (category -> category), and the first category the data then lack
RECODES = {
    "constant item": ({0: 2, 1: 2, 3: 2}, 0),
    "extreme item top": ({0: 3, 1: 3, 2: 3}, 0),
    "extreme item bottom": ({1: 0, 2: 0, 3: 0}, 1),
    "unused lowest category": ({0: 1}, 0),
    "unused middle category": ({1: 2}, 1),
    "unused highest category": ({3: 2}, 3),
}


def graded_unused(fit, pattern):
    y = graded().copy()
    if pattern == "unused category masked":
        # category 1 of item 1 occurs only behind the mask
        observed = np.ones(y.shape, bool)
        observed[:, 1] = y[:, 1] != 1
        call, missing = lambda: fit(y, observed.ravel()), 1
    else:
        recode, missing = RECODES[pattern]
        y[:, 1] = [recode.get(v, v) for v in y[:, 1]]
        call = lambda: fit(y)
    refuses(call, rf"\bitem 1 category {missing} is never observed")


def graded_tiny_sample(fit):
    # 30 persons: slopes run off (the likelihood keeps rising as they grow), which no EM reaches
    r = fit(graded()[:30])
    not_converged(r)
    assert r["termination_reason"] == "slope_runaway"


def graded_capped(fit):
    # capped one or two iterations short of where the free fit stops by itself, no fit has converged
    y = graded(400, 3)
    free = fit(y)
    assert free["converged"]
    for cap in (free["n_iter"] - 2, free["n_iter"] - 1):
        r = fit(y, max_iter=cap)
        not_converged(r)
        assert r["n_iter"] == cap and r["termination_reason"].startswith("max_iter_reached")


@functools.cache
def one_group_never_low():
    """Two groups of 1000 (8 items, four categories); group 1 never answers item 2 in categories 0 or 1."""
    rng = np.random.default_rng(11)
    a_g, a_s = rng.uniform(1.0, 1.8, 8), rng.uniform(0.5, 1.0, 8)
    d = -np.sort(rng.normal(0, 1, (8, 3)) + [1.0, 0.0, -1.0], axis=1)
    smap = np.repeat([0, 1], 4)
    ys = []
    for mean in (0.0, 0.3):
        tg, ts = mean + rng.standard_normal(1000), rng.standard_normal((1000, 2))
        cum = 1 / (1 + np.exp(-((tg[:, None] * a_g + ts[:, smap] * a_s)[:, :, None] + d)))
        ys.append((rng.random((1000, 8))[:, :, None] < cum).sum(axis=2))
    ys[1][:, 2] = np.maximum(ys[1][:, 2], 2)
    return np.vstack(ys).astype(np.int64), np.repeat([0, 1], 1000), smap


def groups_unused_in_one_group():
    y, groups, smap = one_group_never_low()
    refuses(lambda: _core.fit_bifactor_grm_multigroup(y.ravel(), None, groups, 2, smap, 2000, 8, 2, 4),
            r"^common item 2: its general slope runs off", r"group 1 never chose categories 0, 1 of it")


def groups_alike_in_one_group():
    y, groups, smap = one_group_never_low()
    y = y.copy()
    y[groups == 1, 2] = 3  # every person of group 1 in the top category of item 2
    refuses(lambda: _core.fit_bifactor_grm_multigroup(y.ravel(), None, groups, 2, smap, 2000, 8, 2, 4),
            r"^common item 2: its general slope runs off", r"group 1 never chose categories 0, 1, 2 of it")


def groups_empty_group():
    y = graded()[:200]
    refuses(lambda: bifactor_groups(y, groups=np.arange(200) % 2, n_groups=3), r"group 2 has none")


def groups_with_no_data():
    y = graded()[:200]
    observed = np.ones(y.shape, bool)
    observed[1::2] = False  # every response of group 1
    refuses(lambda: bifactor_groups(y, observed.ravel()), r"^group 1 has no observed responses")


# The fits' own likelihoods on their own grids (general N(mean, sd), specifics N(0, 1); the two-tier
# primaries on the product rule reweighted to N(0, Phi) and renormalised), for SciPy from the fit's point.

def graded_logp(a_g, a_s, d, tg, ts):
    """ln P(Y = k) of one graded item on the grid tg x ts: (len(tg), len(ts), K)."""
    x = a_g * tg[:, None, None] + a_s * ts[None, :, None] + d
    cum = np.concatenate([np.ones(x.shape[:2] + (1,)), 1 / (1 + np.exp(-x)), np.zeros(x.shape[:2] + (1,))], axis=2)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.log(cum[..., :-1] - cum[..., 1:])


def bifactor_person_logliks(y, smap, a_g, a_s, d, qg=21, qs=11, mean=0.0, sd=1.0, primary=None, specific_sd=None):
    """Per person ln of the marginal likelihood; `primary` (points, log weights) replaces the general rule;
    specific factor s is N(0, specific_sd[s]^2) (standard where not given). Items without a specific
    factor (smap -1) count on the general nodes alone."""
    if primary is None:
        xg, wg = gh(qg)
        points, lwg = (mean + sd * xg)[:, None], np.log(wg)
    else:
        points, lwg = primary
    xs, ws = gh(qs)
    n = y.shape[0]
    total = np.tile(lwg, (n, 1))

    def eta(j):
        return points @ np.atleast_2d(a_g)[:, j] if points.shape[1] > 1 else points[:, 0] * a_g[j]

    for s in range(smap.max() + 1):
        block = np.zeros((n, len(lwg), qs))
        for j in np.where(smap == s)[0]:
            sd_s = 1.0 if specific_sd is None else specific_sd[s]
            block += graded_logp(1.0, a_s[j], d[j], eta(j), sd_s * xs)[:, :, y[:, j]].transpose(2, 0, 1)
        total += logsumexp(block + np.log(ws), axis=2)
    for j in np.where(smap < 0)[0]:
        total += graded_logp(1.0, 0.0, d[j], eta(j), np.zeros(1))[:, 0, y[:, j]].T
    return logsumexp(total, axis=1)


def decreasing(d):
    return np.all(np.diff(d, axis=1) < 0)


def scipy_from(objective, x0):
    """The maximum SciPy reaches from the fit's point (L-BFGS-B, numerical gradient)."""
    safe = lambda v: -objective(v) if np.isfinite(objective(v)) else 1e10
    res = minimize(safe, x0, method="L-BFGS-B", options=dict(maxiter=3000, ftol=1e-11, gtol=1e-5))
    return -res.fun


def items_of(v, j, n_cat=4):
    a_g, a_s, d = v[:j], v[j:2 * j], v[2 * j:2 * j + j * (n_cat - 1)].reshape(j, n_cat - 1)
    return a_g, a_s, d


def at_bifactor_maximum(y, r, smap=SMAP, **grid):
    j = y.shape[1]

    def loglik(v):
        a_g, a_s, d = items_of(v, j)
        return bifactor_person_logliks(y, smap, a_g, a_s, d, **grid).sum() if decreasing(d) else -np.inf

    x0 = np.r_[r["a_general"], r["a_specific"], r["threshold"]]
    assert r["converged"]
    near(r["loglik_trace"][-1], loglik(x0), 1e-6)
    near(r["loglik_trace"][-1], scipy_from(loglik, x0))


def bifactor_ordinary():
    # 300 persons, seed 5: the EM crawls for thousands of steps (item 5's specific slope from 0.75 to 3.6)
    y = graded(300, 5)
    at_bifactor_maximum(y, _core.fit_bifactor_grm(y.ravel(), None, SMAP, 300, 6, 2, 4))


def bifactor_crawling():
    # 600 persons, seed 3: item 4's specific slope crawls from 3.5 to 3.8 along a ridge, the stop test met
    # at every step from the 27th on
    y = graded(600, 3)
    at_bifactor_maximum(y, bifactor(y), qg=11, qs=7)


def bifactor_category_once():
    y = graded().copy()
    top = np.where(y[:, 1] == 3)[0]
    y[top[1:], 1] = 2  # item 1's top category used by one person
    at_bifactor_maximum(y, _core.fit_bifactor_grm(y.ravel(), None, SMAP, 400, 6, 2, 4, **Q), qg=11, qs=7)


def bifactor_identical_items():
    # items 0 and 1 identical in one block: their specific slopes climb together without bound
    y = graded().copy()
    y[:, 1] = y[:, 0]
    r = bifactor(y)
    not_converged(r)
    assert r["termination_reason"] == "slope_runaway"


ANCHOR = np.array([False, False, False, True, True, True])


def fipc_at_maximum(y, a_g):
    n = y.shape[0]
    r = _core.fit_bifactor_grm_fipc(y.ravel(), None, SMAP, n, 6, 2, 4, ANCHOR, a_g, A_S, D.ravel())
    free = ~ANCHOR

    def loglik(v):
        a_gf, a_sf, df = items_of(v[:-2], 3)
        ag, asp, d = a_g.copy(), A_S.copy(), D.copy()
        ag[free], asp[free], d[free] = a_gf, a_sf, df
        if not decreasing(d):
            return -np.inf
        return bifactor_person_logliks(y, SMAP, ag, asp, d, mean=v[-2], sd=np.exp(v[-1])).sum()

    x0 = np.r_[np.array(r["a_general"])[free], np.array(r["a_specific"])[free],
               np.array(r["threshold"]).reshape(6, 3)[free].ravel(), r["general_mean"], np.log(r["general_sd"])]
    assert r["converged"]
    near(r["loglik_trace"][-1], loglik(x0), 1e-6)
    near(r["loglik_trace"][-1], scipy_from(loglik, x0))


def fipc_ordinary():
    fipc_at_maximum(graded(400, 5), A_G)


def fipc_steep_anchors():
    # anchors at general slope 6: the focal mean and SD, held by near-step anchors, move slowly
    a_g = A_G.copy()
    a_g[3:] = 6.0
    rng = np.random.default_rng(8)
    tg, ts = rng.standard_normal(300), rng.standard_normal((300, 2))
    cum = 1 / (1 + np.exp(-((tg[:, None] * a_g + ts[:, SMAP] * A_S)[:, :, None] + D)))
    fipc_at_maximum((rng.random((300, 6))[:, :, None] < cum).sum(axis=2).astype(np.int64), a_g)


def fipc_extreme_persons():
    # a quarter of the persons in the lowest category throughout, a quarter in the highest
    y = graded(300, 8).copy()
    y[:75], y[75:150] = 0, 3
    fipc_at_maximum(y, A_G)


def groups_at_maximum(y, groups, r):
    j = y.shape[1]

    def loglik(v):
        a_g, a_s, d = items_of(v[:-2], j)
        if not decreasing(d):
            return -np.inf
        return sum(bifactor_person_logliks(y[groups == g], SMAP, a_g, a_s, d, mean=m, sd=sd).sum()
                   for g, (m, sd) in enumerate([(0.0, 1.0), (v[-2], np.exp(v[-1]))]))

    x0 = np.r_[r["a_general"][0], r["a_specific"][0], r["threshold"][0], r["general_mean"][1],
               np.log(r["general_sd"][1])]
    assert r["converged"]
    near(r["loglik_trace"][-1], loglik(x0), 1e-6)
    near(r["loglik_trace"][-1], scipy_from(loglik, x0))


def groups_ordinary():
    y = np.vstack([graded(300, 3), graded(300, 103)])  # the second group as the first: mean 0, SD 1
    groups = np.repeat([0, 1], 300)
    groups_at_maximum(y, groups, _core.fit_bifactor_grm_multigroup(y.ravel(), None, groups, 2, SMAP, 600, 6, 2, 4))


def groups_specific_sds():
    # a group of 1000 N(0, 1) and one of 40 N(1, 0.3^2), their specific SDs estimated: moving the nodes to
    # the posterior moments lowered the likelihood near the maximum, and the fit refused the data
    rng = np.random.default_rng(3)
    ys = []
    for n, m, sd in ((1000, 0.0, 1.0), (40, 1.0, 0.3)):
        tg, ts = m + sd * rng.standard_normal(n), rng.standard_normal((n, 2))
        cum = 1 / (1 + np.exp(-((tg[:, None] * A_G + ts[:, SMAP] * A_S)[:, :, None] + D)))
        ys.append((rng.random((n, 6))[:, :, None] < cum).sum(axis=2))
    y, groups = np.vstack(ys).astype(np.int64), np.repeat([0, 1], [1000, 40])
    r = bifactor_groups(y, groups=groups, estimate_specific_vars=True)

    def loglik(v):  # v = (items, then group 1's mean, ln SD and ln specific SDs)
        a_g, a_s, d = items_of(v[:-4], 6)
        if not decreasing(d):
            return -np.inf
        priors = [(0.0, 1.0, None), (v[-4], np.exp(v[-3]), np.exp(v[-2:]))]
        return sum(bifactor_person_logliks(y[groups == g], SMAP, a_g, a_s, d, mean=m, sd=sd, specific_sd=sp, **grid).sum()
                   for g, (m, sd, sp) in enumerate(priors))

    grid = dict(qg=11, qs=7)
    x0 = np.r_[r["a_general"][0], r["a_specific"][0], r["threshold"][0], r["general_mean"][1],
               np.log(r["general_sd"][1]), np.log(r["specific_sd"][1])]
    assert r["converged"]
    near(r["loglik_trace"][-1], loglik(x0), 1e-6)
    near(r["loglik_trace"][-1], scipy_from(loglik, x0))


def groups_tiny_group():
    # a focal group of four persons: its SD and a slope run off, which no EM reaches
    groups = np.r_[np.zeros(396, np.int64), np.ones(4, np.int64)]
    r = bifactor_groups(graded(), groups=groups)
    not_converged(r)
    assert r["termination_reason"] == "slope_runaway"


TT_PRIMARY = np.repeat(np.eye(2, dtype=bool), 4, axis=0)  # items 0-3, 4-7
TT_SPECIFIC = np.array([0, 0, 1, 1, 0, 0, 1, 1])


def two_tier_data(rho, n, seed=3):
    rng = np.random.default_rng(seed)
    a, s = rng.uniform(1.0, 1.8, 8), rng.uniform(0.5, 1.0, 8)
    d = -np.sort(rng.normal(0, 1, (8, 3)), axis=1)
    th = rng.multivariate_normal([0, 0], [[1, rho], [rho, 1]], n)
    eta = th[:, TT_PRIMARY.argmax(1)] * a + rng.standard_normal((n, 2))[:, TT_SPECIFIC] * s
    return (rng.random((n, 8))[:, :, None] < 1 / (1 + np.exp(-(eta[:, :, None] + d)))).sum(axis=2).astype(np.int64)


def two_tier_loglik(y, smap, q, qs):
    """The two-tier log-likelihood of v = (primary slopes, specific slopes, thresholds, atanh of the
    correlation) with items 0-3 on the first primary and 4-7 on the second, on the product rule of q
    nodes reweighted to N(0, Phi) and renormalised, and qs specific nodes."""
    x, w = gh(q)
    pts = np.array([[x[i0], x[i1]] for i1 in range(q) for i0 in range(q)])
    base = np.array([np.log(w[i0]) + np.log(w[i1]) for i1 in range(q) for i0 in range(q)])

    def loglik(v):
        a, a_s, d = items_of(v[:-1], 8)
        inv = np.linalg.inv(np.array([[1, np.tanh(v[-1])], [np.tanh(v[-1]), 1]]))
        lw = base - 0.5 * np.einsum("ga,ab,gb->g", pts, inv - np.eye(2), pts)
        if not decreasing(d):
            return -np.inf
        a_p = (TT_PRIMARY * a[:, None]).T
        return bifactor_person_logliks(y, smap, a_p, a_s, d, primary=(pts, lw - logsumexp(lw)),
                                       qs=qs).sum()

    return loglik


def two_tier_point(r):
    return np.r_[np.array(r["a_primary"]).reshape(8, 2).sum(1), r["a_specific"], r["threshold"], np.arctanh(r["phi"][1])]


def two_tier_at_maximum(rho, n, unit=False):
    y = two_tier_data(rho, n)
    r = _core.fit_two_tier_grm(y.ravel(), None, TT_PRIMARY.ravel(), TT_SPECIFIC, n, 8, 2, 2, 4)
    loglik = two_tier_loglik(y, TT_SPECIFIC, 15, 11)
    phi = r["phi"][1]
    assert r["loglik_trace"][-1] < 0 and abs(phi) < 1  # a proper density on the grid
    if unit and not r["converged"]:
        assert r["termination_reason"] == "correlation_at_bound"
        return
    assert r["converged"]
    x0 = two_tier_point(r)
    near(r["loglik_trace"][-1], loglik(x0), 1e-6)
    # the correlation at its maximum with the items held (a full SciPy run over the 41 parameters on
    # this grid takes minutes)
    profile = minimize_scalar(lambda z: -loglik(np.r_[x0[:-1], z]), bounds=(0.0, 8.0), method="bounded",
                              options=dict(xatol=1e-6))
    near(r["loglik_trace"][-1], -profile.fun)


TT_BRIDGE = np.array([0, 0, 0, 1, 1, 1, -1, -1])  # specific 1 over items 3-5 bridges the primaries


def two_tier_bridged(rho):
    """600 persons, primaries correlated rho, specifics over items 0-2 and 3-5, items 6-7 without one;
    slopes U(0.8, 2), specific slopes U(0.5, 1), thresholds N(0, 1): an EM that crawls for thousands of
    steps at rho 0.8, whose stop test the defaults met 0.013 short of the maximum."""
    rng = np.random.default_rng(2)
    a, s = rng.uniform(0.8, 2.0, 8), rng.uniform(0.5, 1.0, 8)
    d = -np.sort(rng.normal(0, 1, (8, 3)), axis=1)
    th = rng.multivariate_normal([0, 0], [[1, rho], [rho, 1]], 600)
    spec = rng.standard_normal((600, 2))
    eta = th[:, TT_PRIMARY.argmax(1)] * a + np.where(TT_BRIDGE >= 0, spec[:, np.maximum(TT_BRIDGE, 0)], 0.0) * s
    y = (rng.random((600, 8))[:, :, None] < 1 / (1 + np.exp(-(eta[:, :, None] + d)))).sum(axis=2).astype(np.int64)
    r = _core.fit_two_tier_grm(y.ravel(), None, TT_PRIMARY.ravel(), TT_BRIDGE, 600, 8, 2, 2, 4, q_primary=11,
                               q_specific=7)
    loglik = two_tier_loglik(y, TT_BRIDGE, 11, 7)
    x0 = two_tier_point(r)
    assert r["converged"]
    near(r["loglik_trace"][-1], loglik(x0), 1e-6)
    near(r["loglik_trace"][-1], scipy_from(loglik, x0))


def graded_never_observed(fit):
    observed = np.ones((400, 6), bool)
    observed[:, 1] = False
    refuses(lambda: fit(graded(), observed.ravel()), r"^item 1 has no observed responses")


def graded_all_alike(fit):
    y = np.zeros((400, 6), np.int64)
    y[:, 3:] = 3
    refuses(lambda: fit(y), r"^item 0 category 1 is never observed")


# ---------------------------------------------------------------- multilevel fits

def ctar_design(n_resp, n_items, sd, lam, seed=11, n_occ=6):
    rng = np.random.default_rng(seed)
    ro = np.arange(n_resp + 1, dtype=U) * n_occ
    t = np.concatenate([np.cumsum(rng.uniform(0.2, 3.0, n_occ)) * DAY for _ in range(n_resp)]).astype(np.int64)
    sim = _multilevel_core.simulate_hierarchical_ctar_rasch(ro, t, np.linspace(-1.5, 1.5, n_items), 0.5, sd, lam,
                                                            seed)
    return ro, t, np.asarray(sim["responses"], float).reshape(-1, n_items)


def ctar(ro, t, responses):
    return _multilevel_core.fit_hierarchical_ctar_rasch(ro, t, np.ascontiguousarray(responses), 2, 2000, 1e-9, 1e-4)


def ctar_constant_item():
    ro, t, resp = ctar_design(30, 7, 1.2, 0.4)
    resp[:, 2] = 1.0
    out, ref = ctar(ro, t, resp), ctar(ro, t, np.delete(resp, 2, axis=1))
    assert out["excluded_items"] == [2] and out["item_intercepts"][2] == -math.inf
    assert out["observed_count"] == ref["observed_count"] == resp.size - resp.shape[0]
    assert np.array_equal(np.delete(out["item_intercepts"], 2), ref["item_intercepts"])
    assert np.array_equal(out["state"], ref["state"]) and out["status"] == ref["status"]


def ctar_tiny_sample():
    # 30 respondents, 20 items: the objective is unbounded as the sd goes to 0; the optimizer stops past
    # the clamps, which is no maximum
    out = ctar(*ctar_design(30, 20, 1.0, 0.5))
    assert out["status"] == "hyperparameter_at_clamp"
    assert out["population_sd"] == math.exp(-4.0)


def longitudinal_design(n_resp, seed=2, n_occ=5):
    rng = np.random.default_rng(seed)
    ro = np.arange(n_resp + 1) * n_occ
    seq = np.tile(np.arange(n_occ), n_resp)
    t = np.concatenate([np.cumsum(rng.uniform(0.5, 2.0, n_occ)) * DAY for _ in range(n_resp)]).astype(np.int64)
    return ro, seq, t, rng.normal(size=n_resp * n_occ)


def longitudinal(ro, seq, t, v):
    return _multilevel_core.fit_longitudinal_state(np.asarray(ro, U), np.asarray(seq, U), t, v,
                                                   "random_intercept_slope", None, 2)


def longitudinal_matches_polyfit(constant_first):
    ro, seq, t, v = longitudinal_design(25)
    if constant_first:
        v[:5] = 2.5
    fit = longitudinal(ro, seq, t, v)
    for r in range(25):
        days = (t[ro[r]:ro[r + 1]] - t[ro[r]]) / DAY
        slope, intercept = np.polyfit(days, v[ro[r]:ro[r + 1]], 1)
        near(fit["slopes"][r], slope, 1e-9)
        near(fit["intercepts"][r], intercept, 1e-9)
    if constant_first:
        assert fit["slopes"][0] == 0.0 and fit["intercepts"][0] == 2.5


@functools.cache
def crossed(n_persons=30, n_items=6, seed=0, winner=False, empty=False, unanswered=False):
    """Persons in one of 4 schools (effects 0..3) and one or two of 3 neighbourhoods (4..6); with
    `unanswered` the persons of school 3 answer nothing (NaN)."""
    rng = np.random.default_rng(seed)
    ro, ci, w = [0], [], []
    dense = np.zeros((n_persons, 7))
    for p in range(n_persons):
        school = p % 3 if empty else p % 4  # school 3 left empty
        hoods = rng.choice(3, size=rng.integers(1, 3), replace=False)
        for h, weight in [(school, 1.0)] + [(4 + h, 1.0 / len(hoods)) for h in hoods]:
            ci.append(h)
            w.append(weight)
            dense[p, h] = weight
        ro.append(len(ci))
    a, b = rng.uniform(0.8, 1.5, n_items), rng.normal(0, 0.5, n_items)
    eta = dense @ np.array([0.5, -0.5, 0.2, -0.2, 0.4, 0.0, -0.4])
    y = (rng.uniform(size=(n_persons, n_items)) < 1 / (1 + np.exp(-(a * eta[:, None] + b)))).astype(float)
    if winner:
        y[np.arange(n_persons) % 4 == 0] = 1.0  # every person of school 0 answers every item right
    if unanswered:
        y[np.arange(n_persons) % 4 == 3] = np.nan
    return y, ro, ci, w, a, b, dense


def crossed_at_penalised_mode(**design):
    y, ro, ci, w, a, b, dense = crossed(**design)
    prior = 1.0
    fit = _multilevel_core.estimate_crossed_person_effects(
        y.ravel(), np.asarray(ro, U), np.asarray(ci, U), np.asarray(w, float), a, b, np.zeros(0),
        np.array([0, 4, 7], U), y.shape[0], y.shape[1], 7, prior, 100, 1e-10, 2, "cpu")

    def penalised(u):
        z = a * (dense @ u)[:, None] + b
        return np.nansum(y * log_expit(z) + (1 - y) * log_expit(-z)) - 0.5 * prior * (u @ u)

    # the fit reports its mode recentred within each classification
    mode = minimize(lambda u: -penalised(u), np.zeros(7), method="BFGS", options=dict(gtol=1e-10)).x
    mode[:4] -= mode[:4].mean()
    mode[4:] -= mode[4:].mean()
    assert fit["converged"]
    near(fit["loglik"], penalised(mode), 1e-6)
    np.testing.assert_allclose(fit["effects"], mode, atol=1e-5)


# ---------------------------------------------------------------- the rows

GRADED_UNUSED = list(RECODES) + ["unused category masked"]

CASES = [
    Case("_core.fit_mmle_2pl", "constant item", mmle_constant_item),
    Case("_core.fit_mmle_2pl", "tiny sample", mmle_tiny_sample),
    Case("_core.fit_mmle_2pl", "separation", mmle_slope_at_bound),
    Case("_core.fit_mmle_2pl", "ordinary data", mmle_ordinary),
    Case("_core.fit_mmle_2pl", "category used once", lambda: mmle_at_max(used_once())),
    Case("_core.fit_mmle_2pl", "identical items", mmle_identical),
    Case("_core.fit_mmle_2pl", "item never observed", functools.partial(never_observed, mmle_params, [0.0, 0.0])),
    Case("_core.fit_marginal", "category used once", lambda: marginal_at_max(used_once())),
    Case("_core.fit_marginal", "identical items", lambda: marginal_at_max(identical_pair())),
    Case("_core.fit_marginal", "item never observed",
         functools.partial(never_observed, marginal_params, [0.5, 0.0])),
    Case("_core.fit_marginal", "constant item", marginal_constant_item),
    Case("_core.fit_marginal", "empty group", marginal_empty_group),
    Case("_core.fit_marginal", "group with no data", marginal_group_with_no_data),
    Case("_core.fit_marginal", "separation", marginal_slope_at_bound),
    Case("_core.fit_marginal", "tiny sample", marginal_tiny_sample),
    Case("_core.fit_marginal", "tiny group", functools.partial(marginal_sd_at_floor, 5, 16), "5 alike"),
    Case("_core.fit_marginal", "tiny group", functools.partial(marginal_sd_at_floor, 20, 4), "20 alike"),
    Case("_core.fit_marginal", "alike within one group",
         lambda: marginal_at_penalised_max(*two_groups(150, 150, 9, mu1=0.4, all_right=3))),
    Case("_core.fit_marginal", "ordinary data", marginal_ordinary_single, "single"),
    Case("_core.fit_marginal", "ordinary data",
         lambda: marginal_at_penalised_max(*two_groups(300, 300, 4)), "multigroup"),
    *[Case("_core.fit_marginal", "ordinary data", functools.partial(marginal_common_items, seed),
           f"common items, seed {seed}") for seed in (1, 2)],
    Case("_core.fit_marginal", "empty group", marginal_empty_free_group, "free group"),
    Case("_core.fit_marginal", "capped below its own stop", marginal_capped),
    Case("_core.fit_marginal", "near-duplicate items", marginal_near_duplicate),
    Case("_core.fit_mmle_2pl", "capped below its own stop", mmle_capped),
    Case("_core.fit_mmle_2pl", "near-duplicate items", mmle_near_duplicate),
    *[Case(entry, pattern, functools.partial(graded_unused, fit, pattern))
      for entry, fit in GRADED_FITS.items() for pattern in GRADED_UNUSED],
    *[Case(entry, "tiny sample", functools.partial(graded_tiny_sample, fit)) for entry, fit in GRADED_FITS.items()],
    Case("_core.fit_bifactor_grm_multigroup", "unused category one group", groups_unused_in_one_group),
    Case("_core.fit_bifactor_grm_multigroup", "empty group", groups_empty_group),
    Case("_core.fit_bifactor_grm_multigroup", "group with no data", groups_with_no_data),
    Case("_core.fit_bifactor_grm", "ordinary data", bifactor_ordinary),
    Case("_core.fit_bifactor_grm", "ordinary data", bifactor_crawling, "crawling"),
    Case("_core.fit_bifactor_grm", "category used once", bifactor_category_once),
    Case("_core.fit_bifactor_grm", "identical items", bifactor_identical_items),
    Case("_core.fit_bifactor_grm_fipc", "ordinary data", fipc_ordinary),
    Case("_core.fit_bifactor_grm_fipc", "steep anchors", fipc_steep_anchors),
    Case("_core.fit_bifactor_grm_fipc", "steep anchors", fipc_extreme_persons, "extreme persons"),
    Case("_core.fit_bifactor_grm_multigroup", "ordinary data", groups_ordinary),
    Case("_core.fit_bifactor_grm_multigroup", "ordinary data", groups_specific_sds, "specific SDs"),
    Case("_core.fit_bifactor_grm_multigroup", "tiny group", groups_tiny_group),
    Case("_core.fit_bifactor_grm_multigroup", "alike within one group", groups_alike_in_one_group),
    Case("_core.fit_two_tier_grm", "ordinary data", functools.partial(two_tier_at_maximum, 0.9, 500)),
    Case("_core.fit_two_tier_grm", "ordinary data", functools.partial(two_tier_at_maximum, 1.0, 300, True),
         "unit correlation"),
    *[Case("_core.fit_two_tier_grm", "ordinary data", functools.partial(two_tier_bridged, rho), f"bridged {rho}")
      for rho in (0.8, 0.95)],
    Case("_core.fit_two_tier_grm", "correlation near 1", functools.partial(two_tier_at_maximum, 0.99, 500)),
    *[Case(entry, "capped below its own stop", functools.partial(graded_capped, fit))
      for entry, fit in GRADED_FITS.items()],
    *[Case(entry, "item never observed", functools.partial(graded_never_observed, fit))
      for entry, fit in GRADED_FITS.items()],
    *[Case(entry, "every item left out", functools.partial(graded_all_alike, fit))
      for entry, fit in GRADED_FITS.items()],
    Case("_multilevel_core.fit_hierarchical_ctar_rasch", "constant item", ctar_constant_item),
    Case("_multilevel_core.fit_hierarchical_ctar_rasch", "tiny sample", ctar_tiny_sample),
    Case("_multilevel_core.fit_longitudinal_state", "constant column",
         functools.partial(longitudinal_matches_polyfit, True)),
    Case("_multilevel_core.fit_longitudinal_state", "tiny sample",
         functools.partial(longitudinal_matches_polyfit, False)),
    Case("_multilevel_core.estimate_crossed_person_effects", "perfect winner",
         functools.partial(crossed_at_penalised_mode, winner=True)),
    Case("_multilevel_core.estimate_crossed_person_effects", "empty group",
         functools.partial(crossed_at_penalised_mode, empty=True)),
    Case("_multilevel_core.estimate_crossed_person_effects", "group with no data",
         functools.partial(crossed_at_penalised_mode, unanswered=True)),
    Case("_multilevel_core.estimate_crossed_person_effects", "tiny sample", crossed_at_penalised_mode),
]

NO_RATERS = "no raters: every column is an item"
NO_COMPARISONS = "no paired comparisons: nobody wins"
ONE_POPULATION = "one population: there are no groups"
LINKED_BY_PRIOR = ("every person shares one standard normal trait, which links booklets that share no item; "
                   "nothing is disconnected")
LATENT = ("no observed covariate: a pattern that sorts the persons like a step is the slope runaway of the "
          "tiny sample")
BINARY = "binary items: one category throughout is the constant item"
COLUMNS = "no standardised columns; the constant item is the row for a column answered alike"


NEAR_COPY = ("categorical responses: an item within a hair of another differs from it in whole responses, so it "
             "is the identical items' case or an ordinary item")
NO_ANCHORS = "no fixed items: every item is estimated"


def _graded_not_applicable(groups):
    notes = {"constant rater": NO_RATERS, "extreme rater top": NO_RATERS, "extreme rater bottom": NO_RATERS,
             "disconnected design": LINKED_BY_PRIOR, "perfect winner": NO_COMPARISONS, "separation": LATENT,
             "constant column": COLUMNS, "linked through one unit": LINKED_BY_PRIOR, "near-constant item": NEAR_COPY}
    if not groups:
        notes.update({"unused category one group": ONE_POPULATION, "empty group": ONE_POPULATION,
                      "group with no data": ONE_POPULATION,
                      "alike within one group": ONE_POPULATION, "tiny group": ONE_POPULATION})
    return notes


SAME_EM = ("the free items and the prior take the EM, stop check and climb of fit_bifactor_grm, whose rows hold "
           "this pattern")
NO_START = "no caller's start: the EM starts from the data's thresholds and fixed slopes"
GRADED_COPY = ("graded items: two items that differ in a few persons are ordinary items, and two that differ in "
               "none are the identical items row")
ORTHOGONAL = "orthogonal traits: no correlation is estimated"
GRADED_EM = {"start at a boundary": NO_START, "near-duplicate items": GRADED_COPY}


def _binary_not_applicable(groups):
    notes = _graded_not_applicable(groups)
    notes.update({p: BINARY for p in ("extreme item top", "extreme item bottom", "unused lowest category",
                                      "unused middle category", "unused highest category",
                                      "unused category masked", "unused category one group")})
    return notes


_BINARY_NEW = {
    "near-constant item": "binary items: an item a hair from a function of another is the identical items row",
    "every item left out": "no item is left out: a constant binary item is held at a large intercept by its "
                           "ridge (the constant item row)",
}

OCCASIONS = "real values per occasion, not items in categories"
CONTEXTS = ("items have known parameters; only the context effects are estimated, each held by its normal "
            "prior")

NOT_APPLICABLE = {
    "_core.fit_mmle_2pl": {**{k: v for k, v in _binary_not_applicable(False).items() if k != "separation"},
                           **_BINARY_NEW, "alike within one group": ONE_POPULATION, "tiny group": ONE_POPULATION,
                           "linked through one unit": LINKED_BY_PRIOR, "steep anchors": NO_ANCHORS,
                           "start at a boundary": "the fit takes no start: slopes 1, intercepts the logits of the "
                                                  "observed proportions",
                           "correlation near 1": "one trait"},
    "_core.fit_marginal": {**{k: v for k, v in _binary_not_applicable(True).items() if k != "separation"},
                           **_BINARY_NEW,
                           "linked through one unit": LINKED_BY_PRIOR,
                           "start at a boundary": "no start of a bounded parameter is the caller's (only the covariate "
                                                  "effect's, whose box is no boundary of the model)",
                           "correlation near 1": "the traits of several dimensions are independent: no correlation "
                                                 "is estimated",
                           "steep anchors": "anchors fix the scale of one free population; its fits are the "
                                            "fipc rows of the graded fits"},
    "_core.fit_bifactor_grm": {**_graded_not_applicable(False), **GRADED_EM, "correlation near 1": ORTHOGONAL,
                               "steep anchors": NO_ANCHORS},
    "_core.fit_bifactor_grm_fipc": {**_graded_not_applicable(False), **GRADED_EM,
                                    "start at a boundary": "no caller's start: the anchors' parameters are fixed, "
                                                          "not started from",
                                    "correlation near 1": ORTHOGONAL,
                                    "empty group": "one focal group against fixed anchors",
                                    "group with no data": "one focal group: with all its responses masked every "
                                                          "item is the 'item never observed' row",
                                    "alike within one group": "one focal group against fixed anchors",
                                    "tiny group": "one focal group against fixed anchors",
                                    "identical items": SAME_EM, "category used once": SAME_EM},
    "_core.fit_bifactor_grm_multigroup": {
        **_graded_not_applicable(True), **GRADED_EM, "correlation near 1": ORTHOGONAL,
        "steep anchors": "anchor marks the common items, whose parameters are estimated, not fixed",
        "identical items": SAME_EM, "category used once": SAME_EM},
    "_core.fit_two_tier_grm": {**_graded_not_applicable(False), **GRADED_EM, "steep anchors": NO_ANCHORS,
                               "identical items": "the bifactor runaway of two identical items in one block",
                               "category used once": "the items' M-step is the bifactor one, whose row holds it"},
    "_multilevel_core.fit_hierarchical_ctar_rasch": {
        **_binary_not_applicable(False),
        "disconnected design": "one population of respondents, whose states share the prior"},
    "_multilevel_core.fit_longitudinal_state": {
        **{p: OCCASIONS for p in ("constant item", "extreme item top", "extreme item bottom",
                                  "unused lowest category", "unused middle category", "unused highest category",
                                  "unused category masked", "unused category one group", "constant rater",
                                  "extreme rater top", "extreme rater bottom", "separation", "perfect winner")},
        "disconnected design": "each respondent is fitted alone",
        "empty group": "each respondent is fitted alone; a respondent without occasions is refused",
        "group with no data": "each respondent is fitted alone; a respondent without occasions is refused"},
    "_multilevel_core.estimate_crossed_person_effects": {
        **{p: CONTEXTS for p in ("constant item", "extreme item top", "extreme item bottom",
                                 "unused lowest category", "unused middle category", "unused highest category",
                                 "unused category masked", "unused category one group", "constant rater",
                                 "extreme rater top", "extreme rater bottom", "constant column")},
        "separation": "the perfect winner is the context whose persons separate; the prior holds it",
        "disconnected design": CONTEXTS},
}
