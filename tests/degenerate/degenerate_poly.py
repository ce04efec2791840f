"""Degenerate data for the unidimensional polytomous fits: the graded and partial-credit calibration, the
fixed-item calibration, the nominal model, the latent-space model and the likelihood-ratio DIF sweep.

Items answered in one category by everyone are left out (named in `excluded_items`) and the rest equals
the fit without them; a never-chosen category gives the supremum, which is the graded maximum with the
category merged away (by BFGS), the nominal maximum with the category's probability held at 0, or the
latent-space fit of the same answers without the category."""

import functools
import pathlib
import re
import sys

import numpy as np
from scipy.optimize import minimize
from scipy.special import expit, logsumexp

from vozo_ortavel import _core

from degenerate_table import Case, near, not_converged, refuses

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "poly"))
from poly_reference import gh, gpcm_bank, graded_max, grm_bank, marginal_loglik, probs, simulate  # noqa: E402

N, J, K = 300, 5, 4  # item 1 is the one the category patterns change
ANCHOR = np.arange(J) >= 3


@functools.lru_cache(maxsize=None)
def bank(seed=3):
    rng = np.random.default_rng(seed)
    a, c = grm_bank(rng, J, K)
    y = simulate(lambda t: probs("grm", t, a, c), rng.normal(size=N), rng).astype(np.int64)
    return a, c, y


def responses(pattern):
    """(responses, mask) of the base bank with the pattern on item 1 (item 0 for the answered-alike ones)."""
    _, _, y = bank()
    y, obs = y.copy(), np.ones(y.shape, bool)
    if pattern in ("constant item", "extreme item top", "extreme item bottom"):
        y[:, 0] = {"constant item": 2, "extreme item top": K - 1, "extreme item bottom": 0}[pattern]
    elif pattern == "unused lowest category":
        y[:, 1] = np.maximum(y[:, 1], 1)
    elif pattern == "unused middle category":
        y[y[:, 1] == 2, 1] = 1
    elif pattern == "unused highest category":
        y[:, 1] = np.minimum(y[:, 1], K - 2)
    elif pattern == "unused category masked":
        obs = (np.random.default_rng(9).random(y.shape) > 0.05) & (y != 2) | (np.arange(J) != 1)
        y = np.where(obs, y, 7)  # junk behind the mask
    return y, obs


@functools.lru_cache(maxsize=None)
def tiny():
    """40 persons of the same bank, every category of every item chosen, no slope running off."""
    a, c, _ = bank()
    rng = np.random.default_rng(23)
    return simulate(lambda t: probs("grm", t, a, c), rng.normal(size=40), rng).astype(np.int64)


def runs_off(r, reason):
    """Not converged, the reason naming the unit that runs off (a slope or score on the face of its box)."""
    not_converged(r)
    assert re.fullmatch(reason, r["termination_reason"]), r["termination_reason"]


def without(y, items):
    return np.ascontiguousarray(np.delete(y, items, axis=1))


# ---- fit_poly_unidim ----

def unidim(y, obs=None, n=N):
    return _core.fit_poly_unidim(y.ravel(), n, y.shape[1], K, observed=None if obs is None else obs.ravel(),
                                 model="grm", max_iter=20000, tol=1e-12)


def unidim_left_out(pattern):
    def check():
        y, _ = responses(pattern)
        r, rest = unidim(y), unidim(without(y, [0]))
        assert r["excluded_items"] == [0] and np.isnan(r["slope"][0])
        near(r["loglik"], rest["loglik"])
        np.testing.assert_allclose(r["slope"][1:], rest["slope"], atol=1e-6)
    return check


def unidim_at_maximum(pattern):
    def check():
        y, obs = responses(pattern)
        r = unidim(y, obs)
        assert r["converged"]
        ll, _, _ = graded_max(y, obs, [dict(item=j, start=(r["slope"][j], r["cat_params"][j])) for j in range(J)])
        near(r["loglik"], ll)
    return check


def unidim_tiny():
    y = tiny()
    r = unidim(y, n=len(y))
    ll, _, _ = graded_max(y, np.ones(y.shape, bool), [dict(item=j, start=(1.0, np.linspace(1, -1, K - 1)))
                                                    for j in range(J)])
    assert r["converged"]
    near(r["loglik"], ll)


# ---- fit_poly_fipc (items 3 and 4 anchored at the generating values) ----

def fipc(y, obs=None, anchor=ANCHOR, rows=slice(None)):
    a, c, _ = bank()
    return _core.fit_poly_fipc(y.ravel(), y.shape[0], y.shape[1], K, anchor, a[rows], c[rows],
                               observed=None if obs is None else obs.ravel(), max_iter=20000, tol=1e-12)


def fipc_max(y, obs, r, a, c):
    units = [dict(item=j, fixed=(a[j], c[j])) if ANCHOR[j] else dict(item=j, start=(r["slope"][j], r["cat_params"][j]))
             for j in range(J)]
    return graded_max(y, obs, units, free_groups=(0,), pop_start={0: (r["mu"], r["sigma"])})[0]


def fipc_left_out(pattern):
    def check():
        y, _ = responses(pattern)
        r, rest = fipc(y), fipc(without(y, [0]), anchor=ANCHOR[1:], rows=slice(1, None))
        assert r["excluded_items"] == [0] and np.isnan(r["slope"][0])
        near(r["loglik"], rest["loglik"])
        assert abs(r["mu"] - rest["mu"]) < 1e-6 and abs(r["sigma"] - rest["sigma"]) < 1e-6
    return check


def fipc_at_maximum(pattern):
    def check():
        a, c, _ = bank()
        y, obs = responses(pattern)
        r = fipc(y, obs)
        assert r["converged"]
        near(r["loglik"], fipc_max(y, obs, r, a, c))
    return check


def fipc_tiny():
    # 20 persons: the focal moment update lowers the likelihood well before the maximum.
    rng = np.random.default_rng(501)
    a = rng.uniform(0.8, 2, 6)
    d = -a[:, None] * np.sort(rng.normal(0, 1, (6, 4)), 1)
    theta = 0.3 + rng.normal(size=20)
    y = (rng.random((20, 6))[..., None] < expit(a[None, :, None] * theta[:, None, None] + d[None])).sum(2)
    anchor = np.arange(6) >= 3
    r = _core.fit_poly_fipc(y.ravel().astype(np.int64), 20, 6, 5, anchor, a, d, max_iter=20000, tol=1e-12)
    units = [dict(item=j, fixed=(a[j], d[j])) if anchor[j] else dict(item=j, start=(r["slope"][j], r["cat_params"][j]))
             for j in range(6)]
    ll = graded_max(y, np.ones(y.shape, bool), units, free_groups=(0,), pop_start={0: (r["mu"], r["sigma"])})[0]
    assert r["converged"]
    near(r["loglik"], ll)


# ---- fit_nominal ----

def nominal(y, obs=None, k=K):
    return _core.fit_nominal(y.ravel(), y.shape[0], y.shape[1], k, observed=None if obs is None else obs.ravel(),
                             max_iter=20000, tol=1e-12)


def nominal_left_out(pattern):
    def check():
        y, _ = responses(pattern)
        r, rest = nominal(y), nominal(without(y, [0]))
        assert r["excluded_items"] == [0] and np.all(np.isnan(r["scores"][0]))
        near(r["loglik"], rest["loglik"])
        np.testing.assert_allclose(r["intercepts"][1:], rest["intercepts"], atol=1e-6)
    return check


def nominal_max(y, obs, out=None, start=None, k=K, box=False):
    """Maximum of the nominal marginal log-likelihood by BFGS with its analytic gradient; `out` = (item,
    category) is a category nobody chose, held at probability 0 (intercept -inf; where it is the baseline,
    category 1 becomes the baseline): the supremum. `start`: a fit's (scores, intercepts) to start from
    instead of scores k and intercepts 0. `box`: the maximum over scores within the fit's box,
    10 (k - 1) in magnitude (by L-BFGS-B)."""
    x, w = gh(21)
    y = np.where(obs, y, 0)
    n_items = y.shape[1]
    free = np.ones((n_items, k), bool)
    free[:, 0] = False  # baseline score and intercept 0
    if out is not None:
        free[out[0], out[1] if out[1] > 0 else 1] = False

    def negative(v):
        s, c = np.zeros((n_items, k)), np.zeros((n_items, k))
        s[free], c[free] = v[:free.sum()], v[free.sum():]
        if out is not None:
            c[out] = -np.inf
        z = s[None] * x[:, None, None] + c[None]  # Q x J x K
        with np.errstate(invalid="ignore"):
            logp = z - logsumexp(z, axis=2, keepdims=True)
            cell = np.log(w)[None] + sum(np.where(obs[:, j, None], logp[:, j, y[:, j]].T, 0.0) for j in range(n_items))
        ll = logsumexp(cell, axis=1)
        post = np.exp(cell - ll[:, None])
        g_s, g_c = np.zeros((n_items, k)), np.zeros((n_items, k))
        for j in range(n_items):
            r = np.zeros((k, len(x)))
            np.add.at(r, y[obs[:, j], j], post[obs[:, j]])
            resid = r.T - r.sum(0)[:, None] * np.exp(logp[:, j])  # Q x K
            g_s[j], g_c[j] = (resid * x[:, None]).sum(0), resid.sum(0)
        return -ll.sum(), -np.r_[g_s[free], g_c[free]]

    v0 = np.r_[np.tile(np.arange(k, dtype=float), (n_items, 1))[free], np.zeros(free.sum())]
    if start is not None:
        v0 = np.r_[np.c_[np.zeros(n_items), start[0]][free], np.c_[np.zeros(n_items), start[1]][free]]
    if not box:
        return -minimize(negative, v0, jac=True, method="BFGS", options=dict(maxiter=20000, gtol=1e-7)).fun
    bound = 10.0 * (k - 1)
    n_scores = free.sum()
    v0[:n_scores] = np.clip(v0[:n_scores], -bound, bound)
    return -minimize(negative, v0, jac=True, method="L-BFGS-B", bounds=[(-bound, bound)] * n_scores + [(None, None)] * n_scores,
                     options=dict(maxiter=20000, maxfun=50000, ftol=1e-15, gtol=1e-9)).fun


def nominal_unused(pattern, cat):
    def check():
        y, obs = responses(pattern)
        r = nominal(y, obs)
        near(r["loglik"], nominal_max(y, obs, (1, cat)))
    return check


def nominal_tiny():
    # 40 persons give the nominal scores of items 0 and 1 no finite maximum: they run onto the face of
    # their box, where the fit stops short of the supremum (by less than 1e-4 here) and names the item.
    y = tiny()
    r = nominal(y)
    runs_off(r, r"score_at_bound \(item [01], category [1-3]\)")
    near(r["loglik"], nominal_max(y, np.ones(y.shape, bool)))


@functools.lru_cache(maxsize=None)
def six_category_scale(n, seed, kind):
    """n respondents to five items of six categories (seed): graded items (slopes U(0.8, 2.2)) whose lowest
    and highest categories are near-empty (2-4 % of the answers), or nominal ones (scores k slope plus
    N(0, 0.3), slopes U(0.5, 1.2); intercepts favouring the middle categories)."""
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n)
    if kind == "graded":
        a = rng.uniform(0.8, 2.2, 5)
        b = np.sort(np.c_[rng.normal(-2.2, 0.3, 5), rng.normal(-0.9, 0.4, 5), rng.normal(0.0, 0.4, 5),
                          rng.normal(0.9, 0.4, 5), rng.normal(2.2, 0.3, 5)], axis=1)
        star = expit(a[None, :, None] * (theta[:, None, None] - b[None]))
        return (rng.random((n, 5))[..., None] < star).sum(2).astype(np.int64)
    slope = rng.uniform(0.5, 1.2, 5)
    scores = np.arange(6)[None, :] * slope[:, None] + rng.normal(0, 0.3, (5, 6))
    inter = -0.35 * (np.arange(6) - 2.5) ** 2 + rng.normal(0, 0.5, (5, 6))
    z = scores[None] * theta[:, None, None] + inter[None]
    p = np.exp(z - logsumexp(z, axis=2, keepdims=True))
    return (rng.random((n, 5))[..., None] > np.cumsum(p, axis=2)).sum(2).clip(0, 5).astype(np.int64)


def nominal_small_scale(n, seed, kind):
    # The nominal model on a small sample of a six-category scale at the defaults: where a category chosen
    # by few lets its scores run off to a supremum, the fit stops on the face of the box or at max_iter,
    # naming the item; where the likelihood has a maximum, it converges there (the maximum within the box).
    def check():
        y = six_category_scale(n, 1000 * n + seed, kind)
        r = _core.fit_nominal(y.ravel(), n, 5, 6)
        if not r["converged"]:
            assert re.fullmatch(r"score_at_bound \(item \d, category \d\)|max_iter \([a-z ]+: item \d\)",
                                r["termination_reason"]), r["termination_reason"]
            return
        near(r["loglik"], nominal_max(y, np.ones(y.shape, bool), start=(r["scores"], r["intercepts"]), k=6, box=True))
    return check


# ---- fit_poly_lsirm (one latent dimension) ----

def lsirm(y, obs=None, k=K, n=N):
    return _core.fit_poly_lsirm(y.ravel(), n, y.shape[1], k, 1, observed=None if obs is None else obs.ravel(),
                                q_theta=9, q_xi=5, max_iter=3000, tol=1e-12)


def lsirm_penalised(y, slope, cats, zeta, k=K, q=(9, 5), model="grm"):
    """Marginal log-likelihood of the latent-space graded (or partial-credit: category k's logit
    k * eta + cats[k - 1]) model minus the penalties on ln slope and zeta, on q = (theta nodes, xi nodes)."""
    t, wt = gh(q[0])
    xi, wx = gh(q[1])
    total = np.log(wt)[:, None, None] + np.log(wx)[None, :, None] + np.zeros((1, 1, len(y)))
    for j in range(y.shape[1]):
        eta = slope[j] * t[:, None] - np.sqrt(1e-8 + (xi[None, :] - zeta[j]) ** 2)
        if model == "gpcm":
            z = np.arange(k) * eta[..., None] + np.r_[0.0, cats[j]]
            total = total + (z - logsumexp(z, axis=2, keepdims=True))[..., y[:, j]]
            continue
        cum = np.concatenate([np.ones(eta.shape + (1,)), expit(eta[..., None] + np.asarray(cats[j])),
                              np.zeros(eta.shape + (1,))], axis=2)
        with np.errstate(divide="ignore", invalid="ignore"):
            total = total + np.log(cum[..., :-1] - cum[..., 1:])[..., y[:, j]]
    ll = logsumexp(total.reshape(-1, len(y)), axis=0).sum()
    return ll - 0.5 * np.sum(np.log(slope) ** 2) - 0.5 * np.sum(np.asarray(zeta) ** 2)


def lsirm_left_out(pattern):
    def check():
        y, _ = responses(pattern)
        near(lsirm(y)["loglik"], lsirm(without(y, [0]))["loglik"])
    return check


def lsirm_unused(pattern, cat):
    # The items share their categories: here every item goes without the category, and the supremum
    # is the fit of the same answers in K - 1 categories.
    def check():
        _, _, y = bank()
        obs = np.ones(y.shape, bool)
        if pattern == "unused category masked":
            obs = y != cat
            y = np.where(obs, y, 7)
        else:
            y = {0: np.maximum(y, 1), 2: np.where(y == 2, 1, y), K - 1: np.minimum(y, K - 2)}[cat]
        fewer = np.where(obs & (y > cat), y - 1, y)
        near(lsirm(y, obs)["loglik"], lsirm(fewer, obs, k=K - 1)["loglik"])
    return check


def lsirm_tiny():
    # The penalised likelihood is not concave in the positions (the distance to each grid point has a
    # kink there), so the reference is the local maximum that BFGS reaches from the fit's estimates.
    y = tiny()
    r = lsirm(y, n=len(y))
    cats = np.array(r["cat_params"])

    def negative(v):
        v = v.reshape(J, K + 1)
        cat = v[:, 1:2] - np.c_[np.zeros(J), np.cumsum(np.exp(v[:, 2:K]), axis=1)]
        f = lsirm_penalised(y, np.exp(v[:, 0]), cat, v[:, K])
        return -f if np.isfinite(f) else 1e10

    v0 = np.c_[np.log(r["slope"]), cats[:, :1], np.log(-np.diff(cats, axis=1)), r["zeta"]].ravel()
    ref = minimize(negative, v0, method="BFGS", options=dict(maxiter=5000, gtol=1e-6))
    near(-negative(v0), -ref.fun)


# ---- poly_dif (graded items, two groups of alternate persons; item 1 studied) ----

GROUP = (np.arange(N) % 2).astype(np.int64)


def dif(y, obs=None, studied=(1,), group=GROUP, n_groups=2):
    return _core.poly_dif(y.ravel(), group, n_groups, y.shape[0], y.shape[1], K,
                          observed=None if obs is None else obs.ravel(), model="grm",
                          studied_items=np.array(studied, np.int64), tol=1e-10, max_iter=20000)


def dif_reference(y, obs, item, group=GROUP):
    """Half the likelihood ratio from the graded maxima of the compact and the augmented model."""
    one = unidim(y, obs, n=len(y))
    compact = [dict(item=j, start=(one["slope"][j], one["cat_params"][j])) for j in range(y.shape[1])]
    ll_c = graded_max(y, obs, compact, group=group, free_groups=(1,))[0]
    aug = [u for u in compact if u["item"] != item] + [dict(compact[item], rows=group == h) for h in (0, 1)]
    return graded_max(y, obs, aug, group=group, free_groups=(1,))[0] - ll_c


def dif_left_out(pattern):
    def check():
        y, _ = responses(pattern)
        r, rest = dif(y, studied=(0, 1, 3)), dif(without(y, [0]), studied=(0, 2))
        assert r["excluded_items"] == [0] and np.isnan(r["lr"][0])
        for key in ("lr", "p_value"):
            np.testing.assert_allclose(r[key][1:], rest[key], atol=1e-6)
    return check


def dif_at_maximum(pattern):
    def check():
        y, obs = responses(pattern)
        if pattern == "unused category one group":
            y[(GROUP == 1) & (y[:, 1] == 2), 1] = 1
        near(dif(y, obs)["lr"][0] / 2, dif_reference(y, obs, 1))
    return check


def dif_empty_group():
    _, _, y = bank()
    refuses(lambda: dif(y, group=np.where(GROUP == 1, 2, 0), n_groups=3), r"group 1 is empty")


def dif_group_with_no_data():
    # every response of group 1 masked: the fits would hold its mean and SD at their start, every lr 0
    _, _, y = bank()
    refuses(lambda: dif(y, np.repeat(GROUP[:, None] == 0, y.shape[1], axis=1)), r"^group 1 has no observed responses")


def dif_tiny():
    y = tiny()
    g = GROUP[:len(y)]
    near(dif(y, group=g)["lr"][0] / 2, dif_reference(y, np.ones(y.shape, bool), 1, group=g))


LEFT_OUT = ["constant item", "extreme item top", "extreme item bottom"]
UNUSED = [("unused lowest category", 0), ("unused middle category", 2), ("unused highest category", K - 1),
          ("unused category masked", 2)]

CASES = (
    [Case("_core.fit_poly_unidim", p, unidim_left_out(p)) for p in LEFT_OUT]
    + [Case("_core.fit_poly_unidim", p, unidim_at_maximum(p)) for p, _ in UNUSED]
    + [Case("_core.fit_poly_unidim", "tiny sample", unidim_tiny)]
    + [Case("_core.fit_poly_fipc", p, fipc_left_out(p)) for p in LEFT_OUT]
    + [Case("_core.fit_poly_fipc", p, fipc_at_maximum(p)) for p, _ in UNUSED]
    + [Case("_core.fit_poly_fipc", "tiny sample", fipc_tiny)]
    + [Case("_core.fit_nominal", p, nominal_left_out(p)) for p in LEFT_OUT]
    + [Case("_core.fit_nominal", p, nominal_unused(p, cat)) for p, cat in UNUSED]
    + [Case("_core.fit_nominal", "tiny sample", nominal_tiny)]
    + [Case("_core.fit_nominal", "tiny sample", nominal_small_scale(n, seed, kind), f"six categories, {kind} {n} s{seed}")
       for n, seed, kind in ((80, 7, "nominal"), (80, 9, "graded"), (70, 1, "nominal"), (40, 3, "graded"),
                             (60, 5, "nominal"), (60, 19, "nominal"))]
    + [Case("_core.fit_poly_lsirm", p, lsirm_left_out(p)) for p in LEFT_OUT]
    + [Case("_core.fit_poly_lsirm", p, lsirm_unused(p, cat)) for p, cat in UNUSED]
    + [Case("_core.fit_poly_lsirm", "tiny sample", lsirm_tiny)]
    + [Case("_core.poly_dif", p, dif_left_out(p)) for p in LEFT_OUT]
    + [Case("_core.poly_dif", p, dif_at_maximum(p)) for p, _ in UNUSED + [("unused category one group", 2)]]
    + [Case("_core.poly_dif", "empty group", dif_empty_group), Case("_core.poly_dif", "tiny sample", dif_tiny),
       Case("_core.poly_dif", "group with no data", dif_group_with_no_data)]
)

# ---- items nobody answered, nothing left to fit, ordinary data at the defaults, steep anchors ----

def never_observed(fit):
    """Item 2 masked in every row (seed 31, 400 x 5 x 4): a start value is no estimate, so the fit refuses."""
    def check():
        y = np.random.default_rng(31).integers(0, K, (400, J)).astype(np.int64)
        obs = np.ones(y.shape, bool)
        obs[:, 2] = False
        refuses(lambda: fit(y, obs), r"^item 2 has no observed responses$")
    return check


def all_alike():
    """Item 0 all in category 0, item 1 all in 3, item 2 all in 2 (200 persons)."""
    y = np.zeros((200, 3), np.int64)
    y[:, 1], y[:, 2] = K - 1, 2
    return y


def nothing_left(fit):
    def check():
        refuses(lambda: fit(all_alike()), r"no response is left to fit after leaving out items 0, 1, 2 \(")
    return check


def lsirm_nothing_left():
    # The latent-space fit leaves no item out: every item runs to its supremum, where every cell has
    # probability 1.
    y = all_alike()
    near(_core.fit_poly_lsirm(y.ravel(), len(y), 3, K, 1)["loglik"], 0.0)


def default_unidim(model):
    def fit(y, obs=None):
        return _core.fit_poly_unidim(y.ravel(), len(y), y.shape[1], K, observed=None if obs is None else obs.ravel(),
                                     model=model)
    return fit


def default_nominal(y, obs=None):
    return _core.fit_nominal(y.ravel(), len(y), y.shape[1], K, observed=None if obs is None else obs.ravel())


def default_fipc(y, obs=None):
    a, c, _ = bank()
    return _core.fit_poly_fipc(y.ravel(), len(y), y.shape[1], K, ANCHOR, a, c,
                               observed=None if obs is None else obs.ravel())


def default_lsirm(y, obs=None, model="grm"):
    return _core.fit_poly_lsirm(y.ravel(), len(y), y.shape[1], K, 1, observed=None if obs is None else obs.ravel(),
                                model=model)


def gpcm_max(y, r):
    """Maximum of the partial-credit marginal log-likelihood (21-node rule) by BFGS from the fit's point."""
    x, w = gh(21)
    obs = np.ones(y.shape, bool)

    def negative(v):
        v = v.reshape(y.shape[1], K)
        with np.errstate(divide="ignore", invalid="ignore"):
            f = marginal_loglik(y, obs, lambda t: probs("gpcm", t, v[:, 0], v[:, 1:]), x, w)
        return -f if np.isfinite(f) else 1e10

    v0 = np.c_[r["slope"], r["cat_params"]].ravel()
    return -minimize(negative, v0, method="BFGS", options=dict(maxiter=5000, gtol=1e-6)).fun


def used_once(y):
    """Item 1's top category chosen by one person."""
    y = y.copy()
    y[:, 1] = np.minimum(y[:, 1], K - 2)
    y[0, 1] = K - 1
    return y


def identical(y):
    y = y.copy()
    y[:, 2] = y[:, 1]
    return y


def identical_runs_off(fit, reason):
    """Items 1 and 2 alike: the likelihood rises as their slopes (scores) run off together, to a supremum
    where the trait is a step function of their answers; the fit stops on the face of the box naming one."""
    def check():
        runs_off(fit(identical(bank()[2])), reason)
    return check


def graded_at_maximum(change=lambda y: y):
    def check():
        y = change(bank()[2])
        r = default_unidim("grm")(y)
        assert r["converged"]
        ll, _, _ = graded_max(y, np.ones(y.shape, bool),
                              [dict(item=j, start=(r["slope"][j], r["cat_params"][j])) for j in range(J)])
        near(r["loglik"], ll)
    return check


def partial_credit_at_maximum():
    rng = np.random.default_rng(11)
    a, c = gpcm_bank(rng, J, K)
    y = simulate(lambda t: probs("gpcm", t, a, c), rng.normal(size=N), rng).astype(np.int64)
    r = default_unidim("gpcm")(y)
    assert r["converged"]
    near(r["loglik"], gpcm_max(y, r))


def nominal_at_maximum(change=lambda y: y):
    def check():
        y = change(bank()[2])
        r = default_nominal(y)
        assert r["converged"]
        obs = np.ones(y.shape, bool)
        near(r["loglik"], max(nominal_max(y, obs), nominal_max(y, obs, start=(r["scores"], r["intercepts"]))))
    return check


def fipc_reference(y, r, a, anchor_c, anchor):
    """Maximum of the fixed-item marginal log-likelihood (21-node rule moved to N(mu, sigma^2)) over the free
    items and (mu, ln sigma), by BFGS on numerical gradients from the fit's point: beside steep anchors
    the analytic-gradient search of graded_max stalls where the fit's own EM did."""
    x, w = gh(21)
    obs, free = np.ones(y.shape, bool), ~np.asarray(anchor)

    def negative(v):
        slope, cats = np.array(a, float), np.array(anchor_c, float)
        u = v[:-2].reshape(free.sum(), K)
        slope[free] = u[:, 0]
        cats[free] = u[:, 1:2] - np.c_[np.zeros(len(u)), np.cumsum(np.exp(u[:, 2:]), axis=1)]
        with np.errstate(divide="ignore", invalid="ignore"):
            f = marginal_loglik(y, obs, lambda t: probs("grm", t, slope, cats), v[-2] + np.exp(v[-1]) * x, w)
        return -f if np.isfinite(f) else 1e10

    c0 = np.array(r["cat_params"])[free]
    v0 = np.r_[np.c_[np.array(r["slope"])[free], c0[:, :1], np.log(-np.diff(c0, axis=1))].ravel(),
               r["mu"], np.log(r["sigma"])]
    return -minimize(negative, v0, method="BFGS", options=dict(maxiter=5000, gtol=1e-6)).fun


def fipc_at_maximum_default(change=lambda y: y):
    def check():
        a, c, y = bank()
        y = change(y)
        r = default_fipc(y)
        assert r["converged"]
        near(r["loglik"], fipc_reference(y, r, a, c, ANCHOR))
    return check


def steep_anchors(slope=6.0, bounds=(-1, 0, 1), intercepts=None, mu=0.0, extremes=False):
    """300 persons N(mu, 1), 6 graded items, items 3-5 anchored at `slope` with boundaries `bounds`
    (or intercept-form thresholds `intercepts`), at the default settings (seed 5)."""
    def check():
        rng = np.random.default_rng(5)
        n, jj = 300, 6
        theta = mu + rng.normal(size=n)
        a = np.r_[rng.uniform(0.8, 2.0, 3), np.full(3, slope)]
        free = -np.sort(-(np.array([1.0, 0.0, -1.0]) + rng.normal(0, 0.3, (3, K - 1))), axis=1)
        fixed = -slope * np.asarray(bounds, float) if intercepts is None else np.asarray(intercepts, float)
        c = np.r_[free, np.tile(fixed, (3, 1))]
        y = (rng.random((n, jj))[..., None] < expit(a[None, :, None] * theta[:, None, None] + c[None])).sum(2)
        if extremes:
            y[: n // 4], y[n // 4: n // 2] = 0, K - 1
        anchor = np.arange(jj) >= 3
        r = _core.fit_poly_fipc(y.ravel().astype(np.int64), n, jj, K, anchor, a, c)
        assert r["converged"]
        near(r["loglik"], fipc_reference(y, r, a, c, anchor))
    return check


def lsirm_at_local_maximum(change=lambda y: y, model="grm", seed=3, must_converge=True):
    # The penalised likelihood is not concave in the positions: the reference is the local maximum that
    # BFGS reaches from the fit's estimates, on the default rules (11 x 11). must_converge asks that the fit
    # converge, else that it be at the maximum where it says it did.
    def check():
        y = change(bank(seed)[2])
        r = default_lsirm(y, model=model)
        if not r["converged"]:
            assert not must_converge, r["termination_reason"]
            return not_converged(r)
        cats = np.array(r["cat_params"])
        graded = model == "grm"

        def negative(v):
            v = v.reshape(J, K + 1)
            cat = v[:, 1:2] - np.c_[np.zeros(J), np.cumsum(np.exp(v[:, 2:K]), axis=1)] if graded else v[:, 1:K]
            with np.errstate(divide="ignore", invalid="ignore"):
                f = lsirm_penalised(y, np.exp(v[:, 0]), cat, v[:, K], q=(11, 11), model=model)
            return -f if np.isfinite(f) else 1e10

        free_cats = np.c_[cats[:, :1], np.log(-np.diff(cats, axis=1))] if graded else cats
        v0 = np.c_[np.log(r["slope"]), free_cats, r["zeta"]].ravel()
        near(-negative(v0), -minimize(negative, v0, method="BFGS", options=dict(maxiter=5000, gtol=1e-6)).fun)
    return check


def near_duplicate(y):
    """Item 2 answered as item 1 but by 3 persons, who take the next category."""
    y = y.copy()
    y[:, 2] = y[:, 1]
    flip = np.random.default_rng(0).choice(len(y), 3, replace=False)
    y[flip, 2] = (y[flip, 2] + 1) % K
    return y


def lsirm_capped():
    """Capped one and two iterations short of where the free fit stops by itself: not converged."""
    y = bank(3)[2]
    free = default_lsirm(y)
    assert free["converged"]
    for cap in (free["n_iter"] - 1, free["n_iter"] - 2):
        r = _core.fit_poly_lsirm(y.ravel(), len(y), y.shape[1], K, 1, max_iter=cap)
        assert r["n_iter"] == cap and r["termination_reason"].startswith("max_iter_reached")
        not_converged(r)


def fipc_shifted_focal():
    """Ordinary anchors and a focal group N(0.8, 1.5^2) (seed 8, 2000 x 10, anchors 7-9) at the defaults:
    the moment update's fixed point lies 0.92 below the maximum."""
    rng = np.random.default_rng(8)
    a, c = grm_bank(rng, 10, K)
    y = simulate(lambda t: probs("grm", t, a, c), 0.8 + 1.5 * rng.normal(size=2000), rng).astype(np.int64)
    anchor = np.arange(10) >= 7
    r = _core.fit_poly_fipc(y.ravel(), len(y), 10, K, anchor, a, c)
    assert r["converged"]
    near(r["loglik"], fipc_reference(y, r, a, c, anchor))


STEEP = [dict(label="slope 6"), dict(bounds=(-3, 0, 3), label="boundaries 3"), dict(slope=4.0, label="slope 4"),
         dict(slope=1.5, extremes=True, label="extreme persons"),
         dict(slope=1.5, intercepts=(6, 0, -6), mu=3.0, label="focal mean 3")]

CASES += (
    [Case("_core.fit_poly_unidim", "item never observed", never_observed(default_unidim(m)), m) for m in ("grm", "gpcm")]
    + [Case("_core.fit_poly_unidim", "every item left out", nothing_left(default_unidim(m)), m) for m in ("grm", "gpcm")]
    + [Case("_core.fit_poly_unidim", "ordinary data", graded_at_maximum(), "grm"),
       Case("_core.fit_poly_unidim", "ordinary data", partial_credit_at_maximum, "gpcm"),
       Case("_core.fit_poly_unidim", "category used once", graded_at_maximum(used_once)),
       Case("_core.fit_poly_unidim", "identical items",
            identical_runs_off(default_unidim("grm"), r"slope_at_bound \(item [12]\)"))]
    + [Case("_core.fit_nominal", "item never observed", never_observed(default_nominal)),
       Case("_core.fit_nominal", "every item left out", nothing_left(default_nominal)),
       Case("_core.fit_nominal", "ordinary data", nominal_at_maximum()),
       Case("_core.fit_nominal", "category used once", nominal_at_maximum(used_once)),
       Case("_core.fit_nominal", "identical items",
            identical_runs_off(default_nominal, r"score_at_bound \(item [12], category [1-3]\)"))]
    + [Case("_core.fit_poly_fipc", "item never observed", never_observed(default_fipc)),
       Case("_core.fit_poly_fipc", "ordinary data", fipc_at_maximum_default()),
       Case("_core.fit_poly_fipc", "ordinary data", fipc_shifted_focal, "shifted focal group"),
       Case("_core.fit_poly_fipc", "category used once", fipc_at_maximum_default(used_once)),
       Case("_core.fit_poly_fipc", "identical items", identical_runs_off(default_fipc, r"slope_at_bound \(item [12]\)"))]
    + [Case("_core.fit_poly_fipc", "steep anchors", steep_anchors(**{k: v for k, v in s.items() if k != "label"}),
            s["label"]) for s in STEEP]
    + [Case("_core.fit_poly_lsirm", "item never observed", never_observed(default_lsirm)),
       Case("_core.fit_poly_lsirm", "every item left out", lsirm_nothing_left),
       Case("_core.fit_poly_lsirm", "ordinary data", lsirm_at_local_maximum()),
       Case("_core.fit_poly_lsirm", "category used once", lsirm_at_local_maximum(used_once)),
       Case("_core.fit_poly_lsirm", "identical items", lsirm_at_local_maximum(identical)),
       Case("_core.fit_poly_lsirm", "identical items",
            lsirm_at_local_maximum(identical, "gpcm", seed=4, must_converge=False), "partial credit"),
       Case("_core.fit_poly_lsirm", "capped below its own stop", lsirm_capped),
       Case("_core.fit_poly_lsirm", "near-duplicate items",
            lsirm_at_local_maximum(near_duplicate, must_converge=False))]
)

# ---- the EM's own stop: capped below it; two binary items that differ in three persons ----

def capped_below_own_stop(fit):
    """`fit(max_iter)` on the base bank: free (at the default max_iter) it converges at n_iter N; capped at
    N - 1 or N - 2 iterations it says it did not converge, at its max_iter reason."""
    def check():
        free = fit(None)
        assert free["converged"]
        n = free["n_iter"]
        for cap in (n - 1, n - 2):
            r = fit(cap)
            not_converged(r)
            assert r["n_iter"] == cap and r["termination_reason"].startswith("max_iter"), (cap, r["termination_reason"])
    return check


def at_max_iter(m):
    return {} if m is None else dict(max_iter=m)


def capped_unidim(model):
    y = bank()[2]
    return capped_below_own_stop(
        lambda m: _core.fit_poly_unidim(y.ravel(), N, J, K, model=model, **at_max_iter(m)))


def capped_nominal():
    y = bank()[2]
    return capped_below_own_stop(lambda m: _core.fit_nominal(y.ravel(), N, J, K, **at_max_iter(m)))


def capped_fipc():
    a, c, y = bank()
    return capped_below_own_stop(lambda m: _core.fit_poly_fipc(y.ravel(), N, J, K, ANCHOR, a, c, **at_max_iter(m)))


@functools.lru_cache(maxsize=None)
def near_duplicate():
    """300 persons x 6 binary items (slopes U(0.8, 2), intercepts N(0, 1), seed 3), item 5 the answers of
    item 4 but for 3 persons (seed 0): the likelihood rises as both slopes run off, past slopes of 30."""
    rng = np.random.default_rng(3)
    a, b = rng.uniform(0.8, 2, 6), rng.normal(0, 1, 6)
    y = (rng.random((300, 6)) < expit(a * rng.normal(size=300)[:, None] + b)).astype(np.int64)
    y[:, 5] = y[:, 4]
    flip = np.random.default_rng(0).choice(300, 3, replace=False)
    y[flip, 5] = 1 - y[flip, 5]
    return a, b, y


def near_duplicate_runs_off(fit, reason):
    def check():
        runs_off(fit(*near_duplicate()), reason)
    return check


def near_duplicate_dif():
    y = near_duplicate()[2]
    refuses(lambda: _core.poly_dif(y.ravel(), GROUP, 2, 300, 6, 2, model="grm", studied_items=np.array([1], np.int64)),
            r"^compact multi-group fit did not converge: reason=slope_at_bound \(item [45]\), ")


_SLOPE_45 = r"slope_at_bound \(item [45]\)"
CASES += (
    [Case("_core.fit_poly_unidim", "capped below its own stop", capped_unidim(m), m) for m in ("grm", "gpcm")]
    + [Case("_core.fit_nominal", "capped below its own stop", capped_nominal()),
       Case("_core.fit_poly_fipc", "capped below its own stop", capped_fipc())]
    + [Case("_core.fit_poly_unidim", "near-duplicate items",
            near_duplicate_runs_off(lambda a, b, y: _core.fit_poly_unidim(y.ravel(), 300, 6, 2, model=m), _SLOPE_45), m)
       for m in ("grm", "gpcm")]
    + [Case("_core.fit_nominal", "near-duplicate items",
            near_duplicate_runs_off(lambda a, b, y: _core.fit_nominal(y.ravel(), 300, 6, 2),
                                    r"score_at_bound \(item [45], category 1\)")),
       Case("_core.fit_poly_fipc", "near-duplicate items",
            near_duplicate_runs_off(lambda a, b, y: _core.fit_poly_fipc(y.ravel(), 300, 6, 2, np.arange(6) < 3, a,
                                                                        b[:, None]), _SLOPE_45)),
       Case("_core.poly_dif", "near-duplicate items", near_duplicate_dif)]
)

_NO_RATERS = "items answered by persons; there are no raters"
_NO_COMPARISONS = "a marginal model of persons answering items: no paired comparisons, and no person parameter to separate"
_NO_GROUPS = "one population: the fit takes no groups"
_COLUMN = "a column is an item here: see constant item"
_COMMON = {
    "constant rater": _NO_RATERS, "extreme rater top": _NO_RATERS, "extreme rater bottom": _NO_RATERS,
    "disconnected design": _NO_COMPARISONS, "perfect winner": _NO_COMPARISONS, "separation": _NO_COMPARISONS,
    "constant column": _COLUMN,
}
NOT_APPLICABLE = {
    entry: dict(_COMMON, **({} if entry == "_core.poly_dif" else
                            {"empty group": _NO_GROUPS, "group with no data": _NO_GROUPS,
                             "unused category one group": _NO_GROUPS}))
    for entry in ["_core.fit_poly_unidim", "_core.fit_poly_fipc", "_core.fit_nominal", "_core.fit_poly_lsirm",
                  "_core.poly_dif"]
}
_ONE_POPULATION = {
    "alike within one group": _NO_GROUPS, "tiny group": _NO_GROUPS,
    "linked through one unit": "one population answering one bank: there are no blocks of a design to link",
    "near-constant item": "categorical answers: an item tied to another is an identical item (see identical items)",
}
NOT_APPLICABLE["_core.fit_poly_lsirm"].update({
    "start at a boundary": "the fit takes no caller's start",
    "correlation near 1": "one ability, and latent positions independent standard normal: no correlation is estimated",
})
for _entry in ["_core.fit_poly_unidim", "_core.fit_poly_fipc", "_core.fit_nominal", "_core.fit_poly_lsirm"]:
    NOT_APPLICABLE[_entry].update(_ONE_POPULATION)
    if _entry != "_core.fit_poly_fipc":
        NOT_APPLICABLE[_entry]["steep anchors"] = "no item is fixed: every item is estimated"
NOT_APPLICABLE["_core.fit_poly_fipc"]["group with no data"] = (
    "one focal group: with all its responses masked every free item is the 'item never observed' row")
NOT_APPLICABLE["_core.fit_poly_fipc"]["every item left out"] = (
    "anchors always count (their parameters are given): with every free item answered alike the anchors are "
    "still fitted, which the rows of constant items show")
_NO_START = ("the fit takes no caller's start: it starts from the data (category proportions, slopes 1, the groups "
             "at N(0, 1))")
for _entry in ["_core.fit_poly_unidim", "_core.fit_poly_fipc", "_core.fit_nominal", "_core.poly_dif"]:
    NOT_APPLICABLE[_entry]["start at a boundary"] = _NO_START
    NOT_APPLICABLE[_entry]["correlation near 1"] = "one trait: no trait correlation is estimated"
