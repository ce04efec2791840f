"""Mixed-format, testlet and confirmatory fits on degenerate data.

The mixed-format fit keeps an item whose categories at an end nobody chose and runs its parameters
off towards the supremum, which is the fit of the same answers coded without those categories; the
confirmatory polytomous fits refuse every declared category no counted answer uses, naming item and
category, and so do the MH-RM and testlet fits for a binary item everyone answers alike; the EM 2PL
fit runs such an item's intercept off and leaves every other estimate as in the fit without it."""

import functools
import re

import numpy as np
from scipy.optimize import minimize

from degenerate_table import Case, near, not_converged, refuses

from vozo_ortavel import _core

K = 4


@functools.lru_cache(maxsize=None)
def graded(n=400, j=5, seed=2, k=K):
    """n persons x j k-category graded answers; every category of every item is chosen."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.8, 2.0, j)
    cuts = np.sort(rng.normal(0, 1, (j, k - 1)), 1)
    y = ((rng.normal(size=n)[:, None, None] - cuts[None]) * a[None, :, None] + rng.logistic(size=(n, j, 1)) > 0).sum(2)
    assert all(len(np.unique(y[:, t])) == k for t in range(j))
    return y.astype(np.int64)


@functools.lru_cache(maxsize=None)
def binary(n=300, j=6, seed=4):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.8, 1.8, j), rng.normal(size=j)
    return (rng.random((n, j)) < 1 / (1 + np.exp(-(a * rng.normal(size=n)[:, None] - b)))).astype(np.int64)


def with_item(y, t, column):
    y = y.copy()
    y[:, t] = column(y[:, t])
    return y


# ---- mixed-format fit ----

def mixed(y, kinds, cats, observed=None, **kw):
    n, j = y.shape
    kinds = [kinds] * j if isinstance(kinds, str) else kinds
    extra = dict(latent_dim=1, q_xi=5, q_theta=15) if any(k.startswith("lsirm") for k in kinds) else {}
    return _core.fit_mixed_items(y.ravel(), n, j, kinds, np.asarray(cats, np.int64),
                                 observed=None if observed is None else observed.ravel(),
                                 max_iter=5000, tol=1e-11, **extra, **kw)


def mixed_against_recoded(kind, change, recode, cats_recoded, masked=False, bank=graded, k=K):
    """Item 2 of `bank` (k categories) changed by `change` against the same answers recoded without the
    unchosen categories: the likelihood's supremum, which the fit must reach."""
    def check():
        y = bank()
        y2 = with_item(y, 2, change)
        obs = None
        if masked:  # category 0 of item 2 only behind the mask, where junk codes stand
            obs = np.ones(y.shape, bool)
            obs[:, 2] = y[:, 2] != 0
            y2 = np.where(obs, y2, 9)
        cats = np.full(y.shape[1], k)
        full = mixed(y2, kind, cats, obs)
        ref = mixed(with_item(y2, 2, lambda c: np.where(c < k, recode(c), c)), kind,
                    np.r_[cats[:2], cats_recoded, cats[3:]], obs)
        assert full["converged"] and ref["converged"]
        near(full["loglik"], ref["loglik"])
    return check


def ggum_logprobs(p, x):
    """Category log-probabilities (node x K) of a GGUM item p = (log slope, location, first threshold, log
    gaps), written from the model's definition."""
    s, d = np.exp(p[0]), p[1]
    tau = np.r_[p[2], p[2] - np.cumsum(np.exp(p[3:]))]
    t = np.r_[0.0, tau, 0.0, -tau[::-1]]
    v = s * (np.arange(2 * K)[None, :] * (x[:, None] - d) - np.cumsum(t)[None, :])
    u = np.logaddexp(v[:, :K], v[:, ::-1][:, :K])
    return u - np.logaddexp.reduce(u, axis=1, keepdims=True)


def ggum_max(y, starts):
    """Largest maximum of the GGUM marginal likelihood on 21 nodes found by L-BFGS-B from `starts`, in the
    fit's box: log slope in [-5, 4], location and first threshold in [-12, 12], log gaps in [-8, 5]."""
    x, w = gh()
    n, j = y.shape

    def negll(v):
        ll = np.log(w)[None, :] + sum(ggum_logprobs(v[t * (K + 1):(t + 1) * (K + 1)], x)[:, y[:, t]].T
                                      for t in range(j))
        m = ll.max(1, keepdims=True)
        return -(m[:, 0] + np.log(np.exp(ll - m).sum(1))).sum()

    bounds = ([(-5, 4), (-12, 12), (-12, 12)] + [(-8, 5)] * (K - 2)) * j
    return max(-minimize(negll, s0, method="L-BFGS-B", bounds=bounds).fun for s0 in starts)


def ggum_unused_lowest():
    y = with_item(graded(), 2, lambda c: np.maximum(c, 1))
    r = mixed(y, "ggum", np.full(y.shape[1], K))
    assert r["converged"]
    at_fit = np.concatenate([np.r_[np.log(it["slope"]), it["location"], it["thresholds"][0],
                                   np.log(-np.diff(it["thresholds"]))] for it in r["items"]])
    default = np.tile(np.r_[0.0, 0.0, 1.0, np.log(0.5) * np.ones(K - 2)], y.shape[1])
    near(r["loglik"], ggum_max(y, [at_fit, default]))


def mixed_refuses(column, kind="grm"):
    return lambda: refuses(lambda: mixed(with_item(graded(), 2, column), kind, np.full(5, K)),
                           r"^item 2: at least two observed categories are required$")


LOWEST = [("grm", 2), ("pcm", 1), ("gpcm", 2), ("nominal", 1), ("sequential", 2), ("tutz", 1), ("lsirm_grm", 1),
          ("lsirm_gpcm", 1)]

CASES = [
    Case("_core.fit_mixed_items", "unused lowest category",
         mixed_against_recoded(kind, lambda c, d=drop: np.maximum(c, d), lambda c, d=drop: c - d, K - drop),
         f"{kind}-{drop}")
    for kind, drop in LOWEST
] + [
    Case("_core.fit_mixed_items", "unused highest category",
         mixed_against_recoded(kind, lambda c: np.minimum(c, K - 2), lambda c: c, K - 1), kind)
    for kind in ("grm", "pcm", "nominal", "sequential", "tutz")
] + [
    # Only the nominal model nests the merged item (free category slopes).
    Case("_core.fit_mixed_items", "unused middle category",
         mixed_against_recoded("nominal", lambda c: np.where(c == 1, 2, c), lambda c: c - (c > 1), K - 1)),
    # On this bank the latent-space fit used to settle at another local maximum, 3.95 below the fit
    # without the category, while it said converged.
    Case("_core.fit_mixed_items", "unused lowest category",
         mixed_against_recoded("lsirm_gpcm", lambda c: np.maximum(c, 1), lambda c: c - 1, 4,
                               bank=lambda: graded(600, 8, 5, k=5), k=5), "lsirm_gpcm-1-of-5"),
    Case("_core.fit_mixed_items", "unused category masked",
         mixed_against_recoded("gpcm", lambda c: c, lambda c: c - 1, K - 1, masked=True)),
    # The unfolding model does not nest the item without its category: the reference is its own maximum.
    Case("_core.fit_mixed_items", "unused lowest category", ggum_unused_lowest, "ggum-1"),
    Case("_core.fit_mixed_items", "constant item", mixed_refuses(lambda c: np.full_like(c, 1))),
    Case("_core.fit_mixed_items", "extreme item top", mixed_refuses(lambda c: np.full_like(c, K - 1), "pcm")),
    Case("_core.fit_mixed_items", "extreme item bottom", mixed_refuses(lambda c: np.zeros_like(c), "gpcm")),
]


# ---- binary fits: a constant item and a tiny sample ----

def gh(q=21):
    x, w = np.polynomial.hermite_e.hermegauss(q)
    return x, w / w.sum()


def twopl_max(y):
    """Maximum of the unidimensional 2PL marginal likelihood on 21 Gauss-Hermite nodes, by BFGS."""
    x, w = gh()
    j = y.shape[1]

    def negll(v):
        z = v[:j, None] * x[None] + v[j:, None]  # item x node
        lp1, lp0 = -np.logaddexp(0, -z), -np.logaddexp(0, z)
        ll = y @ lp1 + (1 - y) @ lp0 + np.log(w)
        m = ll.max(1, keepdims=True)
        return -(m[:, 0] + np.log(np.exp(ll - m).sum(1))).sum()

    best = min((minimize(negll, np.r_[s * np.ones(j), np.zeros(j)], method="BFGS") for s in (1.0, -1.0)),
               key=lambda r: r.fun)
    return -best.fun


def fit_2pl(y):
    n, j = y.shape
    return _core.fit_2pl(y.astype(float).ravel(), np.ones(n * j, bool), np.ones(j, np.int64), n, j, 1,
                         max_iter=5000, tol=1e-12)


def twopl_without_constant_item(value):
    def check():
        y = with_item(binary(), 2, lambda c: np.full_like(c, value))
        full, ref = fit_2pl(y), fit_2pl(np.delete(y, 2, 1))
        assert full["converged"]
        keep = np.r_[0, 1, 3, 4, 5]
        np.testing.assert_allclose(np.ravel(full["loading"])[keep], np.ravel(ref["loading"]), atol=1e-3)
        np.testing.assert_allclose(np.asarray(full["intercept"])[keep], ref["intercept"], atol=1e-3)
        assert abs(np.ravel(full["loading"])[2]) < 1e-3 and abs(full["intercept"][2]) > 8
    return check


def twopl_tiny():
    y = binary(n=30, seed=7)
    r = fit_2pl(y)
    if r["converged"]:
        near(r["loglik_trace"][-1], twopl_max(y))
    else:
        not_converged(r)


def mixed_2pl_tiny():
    y = binary(n=30, seed=7)
    r = mixed(y, "2pl", np.full(y.shape[1], 2), q_theta=21)
    if r["converged"]:
        near(r["loglik"], twopl_max(y))
    else:
        assert r["termination_reason"].startswith("slope_at_bound (item ")


def mhrm(y, model="2pl", n_cat=2, observed=None):
    n, j = y.shape
    obs = np.ones(y.shape, bool) if observed is None else observed
    return _core.fit_mhrm(y.ravel(), obs.ravel(), np.ones(j, np.int64), n, j, 1, max_cycles=2000,
                          estimate_se=False, model=model, n_cat=n_cat)


def mhrm_tiny():
    not_converged(mhrm(binary(n=30, seed=7)))


def testlet(y, model):
    n, j = y.shape
    tid = np.arange(j) % 2
    return _core.fit_testlet(y.astype(float).ravel(), np.ones(n * j, bool), tid.astype(np.int64), n, j, 2,
                             model=model, max_iter=5000, tol=1e-12)


def testlet_negll(y, tid, twopl=False, ridge=0.0):
    """Negative marginal log-likelihood of the testlet model (41 theta nodes, 21 testlet-effect nodes) of
    p = (slopes if twopl, intercepts, variances), less ridge/2 times the squared item parameters."""
    x, w = gh(41)
    z, v = gh(21)
    j, n_t = y.shape[1], tid.max() + 1

    def negll(p):
        a, beta = (p[:j], p[j:2 * j]) if twopl else (np.ones(j), p[:j])
        s = np.sqrt(np.maximum(p[-n_t:], 0.0))
        lj = np.log(w)[None, :].repeat(len(y), 0)  # person x theta node
        for t in range(n_t):
            items = np.flatnonzero(tid == t)
            eta = a[items, None, None] * (x[None, :, None] - s[t] * z[None, None, :]) + beta[items, None, None]
            lp1, lp0 = -np.logaddexp(0, -eta), -np.logaddexp(0, eta)
            ll = np.einsum("pi,ikg->pkg", y[:, items], lp1) + np.einsum("pi,ikg->pkg", 1 - y[:, items], lp0)
            ll += np.log(v)
            m = ll.max(2, keepdims=True)
            lj += m[..., 0] + np.log(np.exp(ll - m).sum(2))
        m = lj.max(1, keepdims=True)
        return -(m[:, 0] + np.log(np.exp(lj - m).sum(1))).sum() + 0.5 * ridge * (
            (a ** 2).sum() * twopl + (beta ** 2).sum())

    return negll


def testlet_rasch_max(y, tid):
    """Maximum of the Rasch testlet marginal likelihood, by BFGS over the intercepts and the log testlet
    variances."""
    j, negll = y.shape[1], testlet_negll(y, tid)
    return -minimize(lambda p: negll(np.r_[p[:j], np.exp(p[j:])]),
                     np.r_[np.zeros(j), np.log(0.5) * np.ones(tid.max() + 1)], method="BFGS").fun


def testlet_box_max(y, tid, fit):
    """Maximum of the testlet fit's penalised objective (its ridges 0.001) in its box (2PL slopes in
    [-10, 10], variances in [0, 100]), by L-BFGS-B from the fit's point; and the fit's own objective."""
    twopl = fit["model"].lower() != "rasch"
    j, negll = y.shape[1], testlet_negll(y, tid, twopl=twopl, ridge=0.001)
    at_fit = np.r_[fit["a"] if twopl else [], fit["beta"], fit["sigma2"]]
    bounds = [(-10, 10)] * j * twopl + [(None, None)] * j + [(0, 100)] * (tid.max() + 1)
    return -minimize(negll, at_fit, method="L-BFGS-B", bounds=bounds).fun, -negll(at_fit)


def testlet_constant(value):
    def check():
        y = with_item(binary(), 2, lambda c: np.full_like(c, value))
        side = "right" if value else "wrong"
        refuses(lambda: testlet(y, "2pl"), "^" + re.escape(
            f"item 2 is answered {side} by every person who answered it: its intercept has no finite estimate "
            "(leave the item out)") + "$")
    return check


def testlet_tiny():
    y = binary(n=30, seed=7)
    r = testlet(y, "rasch")
    if r["converged"]:
        near(r["loglik_trace"][-1], testlet_rasch_max(y, np.arange(6) % 2))
    else:
        not_converged(r)


def mhrm_constant(value):
    def check():
        y = with_item(binary(), 2, lambda c: np.full_like(c, value))
        refuses(lambda: mhrm(y), "^" + re.escape(
            f"item 2 category {1 - value} is never observed (unidentified 2PL intercept); every declared "
            "category must be observed") + "$")
    return check


CASES += [
    Case("_core.fit_mhrm", "constant item", mhrm_constant(1), "2pl all 1"),
    Case("_core.fit_mhrm", "extreme item bottom", mhrm_constant(0), "2pl all 0"),
    Case("_core.fit_2pl", "constant item", twopl_without_constant_item(1), "all 1"),
    Case("_core.fit_2pl", "constant item", twopl_without_constant_item(0), "all 0"),
    Case("_core.fit_2pl", "tiny sample", twopl_tiny),
    Case("_core.fit_mixed_items", "tiny sample", mixed_2pl_tiny),
    Case("_core.fit_mhrm", "tiny sample", mhrm_tiny),
    Case("_core.fit_testlet", "constant item", testlet_constant(1), "all 1"),
    Case("_core.fit_testlet", "constant item", testlet_constant(0), "all 0"),
    Case("_core.fit_testlet", "tiny sample", testlet_tiny),
]


# ---- confirmatory polytomous fits: every declared category must be used ----

POLY = {
    "_core.fit_grm": ("unidentified GRM boundary", {}),
    "_core.fit_gpcm": ("unidentified GPCM step", {}),
    "_core.fit_nominal_model": ("under-identified nominal category", {}),
    "_core.fit_mhrm": ("unidentified GPCM step", {"model": "gpcm"}),
}

POLY_PATTERNS = {
    "unused lowest category": (lambda c: np.maximum(c, 1), 0, False),
    "unused middle category": (lambda c: np.where(c == 1, 2, c), 1, False),
    "unused highest category": (lambda c: np.minimum(c, K - 2), K - 1, False),
    "unused category masked": (lambda c: c, 1, True),
    "constant item": (lambda c: np.full_like(c, 1), 0, False),
    "extreme item top": (lambda c: np.full_like(c, K - 1), 0, False),
    "extreme item bottom": (lambda c: np.zeros_like(c), 1, False),
}


def poly_call(entry, y, observed):
    n, j = y.shape
    if entry == "_core.fit_mhrm":
        return mhrm(y, n_cat=K, observed=observed, **POLY[entry][1])
    fn = getattr(_core, entry.split(".")[1])
    obs = np.ones(y.shape, bool) if observed is None else observed
    return fn(y.ravel(), obs.ravel(), np.ones(j, np.int64), n, j, 1, K, max_iter=50)


def poly_refuses(entry, change, category, masked):
    def check():
        y = with_item(graded(), 2, change)
        obs = None
        if masked:  # category 1 of item 2 only behind the mask
            obs = np.ones(y.shape, bool)
            obs[:, 2] = y[:, 2] != 1
        refuses(lambda: poly_call(entry, y, obs),
                "^" + re.escape(f"item 2 category {category} is never observed ({POLY[entry][0]}); "
                                "every declared category must be observed") + "$")
    return check


def poly_logprobs(kind, p, x):
    """Node x K category log-probabilities of a graded (slope, first threshold, log gaps), partial-credit
    (slope, intercepts) or nominal (slopes, intercepts) item."""
    if kind == "grm":
        tau = np.r_[p[1], p[1] - np.cumsum(np.exp(p[2:]))]
        ge = np.c_[np.ones_like(x), 1 / (1 + np.exp(-(p[0] * x[:, None] + tau))), np.zeros_like(x)]
        return np.log(ge[:, :-1] - ge[:, 1:])
    slopes = p[0] * np.arange(K) if kind == "gpcm" else np.r_[0.0, p[:K - 1]]
    z = slopes[None, :] * x[:, None] + np.r_[0.0, p[-(K - 1):]]
    return z - np.logaddexp.reduce(z, axis=1, keepdims=True)


def poly_max(y, kind):
    """Maximum of the unidimensional marginal likelihood on 21 Gauss-Hermite nodes, by BFGS."""
    x, w = gh()
    n, j = y.shape
    size = K if kind != "nominal" else 2 * K - 2

    def negll(v):
        ll = np.log(w)[None, :] + sum(poly_logprobs(kind, v[t * size:(t + 1) * size], x)[:, y[:, t]].T
                                      for t in range(j))
        m = ll.max(1, keepdims=True)
        return -(m[:, 0] + np.log(np.exp(ll - m).sum(1))).sum()

    start = {"grm": np.r_[1.0, 1.0, np.zeros(K - 2)], "gpcm": np.r_[1.0, np.zeros(K - 1)],
             "nominal": np.r_[np.arange(1.0, K), np.zeros(K - 1)]}[kind]
    return -minimize(negll, np.tile(start, j), method="BFGS").fun


def poly_tiny(entry, kind):
    def check():
        y = graded(n=40, j=5, seed=5)
        n, j = y.shape
        r = getattr(_core, entry.split(".")[1])(y.ravel(), np.ones(n * j, bool), np.ones(j, np.int64), n, j, 1, K,
                                                 max_iter=5000, tol=1e-10)
        if r["converged"]:
            near(r["loglik_trace"][-1], poly_max(y, kind))
        else:
            not_converged(r)
    return check


def poly_ordinary(entry, kind):
    def check():
        y = graded(n=1500, j=5, seed=2)
        n, j = y.shape
        r = getattr(_core, entry.split(".")[1])(y.ravel(), np.ones(n * j, bool), np.ones(j, np.int64), n, j, 1, K)
        assert r["converged"]  # default settings
        near(r["loglik_trace"][-1], poly_max(y, kind))
    return check


CASES += [
    Case(entry, pattern, poly_refuses(entry, *spec))
    for entry in POLY for pattern, spec in POLY_PATTERNS.items()
] + [
    Case(entry, pattern, check(entry, kind))
    for entry, kind in (("_core.fit_grm", "grm"), ("_core.fit_gpcm", "gpcm"), ("_core.fit_nominal_model", "nominal"))
    for pattern, check in (("tiny sample", poly_tiny), ("ordinary data", poly_ordinary))
]


# ---- a design that is not connected: even persons answer items 0..1, odd persons items 2..4 ----
# With one N(0, 1) population the likelihood splits: the fit is the two blocks' fits side by side.

def split_fit(entry):
    def run(y, obs):
        n, j = y.shape
        if entry == "_core.fit_mixed_items":
            r = mixed(np.where(obs, y, 0), "gpcm", np.full(j, K), obs)
            return r["converged"], r["loglik"], [it["slope"] for it in r["items"]]
        if entry == "_core.fit_2pl":
            yb = (y >= 2).astype(float)
            r = _core.fit_2pl(yb.ravel(), obs.ravel(), np.ones(j, np.int64), n, j, 1, max_iter=5000, tol=1e-12)
        else:
            r = getattr(_core, entry.split(".")[1])(y.ravel(), obs.ravel(), np.ones(j, np.int64), n, j, 1, K,
                                                     max_iter=5000, tol=1e-12)
        return r["converged"], r["loglik_trace"][-1], list(np.ravel(r["loading" if entry == "_core.fit_2pl" else "slope"]))

    def check():
        y = graded()
        blocks = ((np.arange(0, 400, 2), np.arange(2)), (np.arange(1, 400, 2), np.arange(2, 5)))
        obs = np.zeros(y.shape, bool)
        for rows, cols in blocks:
            obs[np.ix_(rows, cols)] = True
        converged, ll, slopes = run(y, obs)
        if not converged:
            return
        parts = [run(y[np.ix_(rows, cols)], np.ones((len(rows), len(cols)), bool)) for rows, cols in blocks]
        assert parts[0][0] and parts[1][0]
        near(ll, parts[0][1] + parts[1][1])
        # (the two-item block leaves its slopes nearly flat in the likelihood: only its share is compared)
        np.testing.assert_allclose(slopes[2:], parts[1][2], rtol=2e-3, atol=2e-3)
    return check


CASES += [
    Case(entry, "disconnected design", split_fit(entry))
    for entry in ("_core.fit_mixed_items", "_core.fit_2pl", "_core.fit_grm", "_core.fit_gpcm", "_core.fit_nominal_model")
]


NOT_APPLICABLE = {
    entry: {
        "constant rater": "no raters", "extreme rater top": "no raters", "extreme rater bottom": "no raters",
        "unused category one group": "no groups", "empty group": "no groups", "group with no data": "no groups",
        "perfect winner": "no comparisons", "separation": "no covariates",
        "constant column": "no columns are standardised",
    }
    for entry in ("_core.fit_mixed_items", "_core.fit_testlet", "_core.fit_2pl", "_core.fit_grm", "_core.fit_gpcm",
                  "_core.fit_nominal_model", "_core.fit_mhrm")
}
NOT_APPLICABLE["_core.fit_testlet"]["disconnected design"] = (
    "persons of the blocks share the testlet variances, so the blocks' fits are no reference")
NOT_APPLICABLE["_core.fit_mhrm"]["disconnected design"] = (
    "a stochastic fit: no deterministic reference within 0.01 (its refusals are covered)")
for entry in ("_core.fit_2pl", "_core.fit_testlet"):
    NOT_APPLICABLE[entry].update({p: "binary items: a category nobody chose is a constant item" for p in (
        "unused lowest category", "unused middle category", "unused highest category", "unused category masked",
        "extreme item top", "extreme item bottom")})


# ---- the stop rule: a fit that says converged is at the maximum of its own objective ----

def mixed_default(kind, y):
    n, j = y.shape
    return _core.fit_mixed_items(y.ravel(), n, j, [kind] * j, np.full(j, K))


def mixed_at_max(kind, bank, must_converge=True):
    """At the default settings the fit is converged at the SciPy maximum (or, on degenerate data, says it is
    not converged)."""
    def check():
        y = bank()
        r = mixed_default(kind, y)
        if not r["converged"] and not must_converge:
            return not_converged(r)
        assert r["converged"], r["termination_reason"]
        near(r["loglik"], poly_max(y, kind))
    return check


def identical_items():
    return with_item(graded(), 4, lambda c: graded()[:, 3])


def category_used_once():
    y = graded()
    col = np.minimum(y[:, 2], K - 2)
    col[np.flatnonzero(y[:, 2] == K - 1)[0]] = K - 1
    return with_item(y, 2, lambda c: col)


def ggum_answers(n=500, j=6, seed=1):
    """GGUM answers drawn from the model: log slopes, locations, first thresholds and log gaps at random."""
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n)
    y = np.zeros((n, j), np.int64)
    for t in range(j):
        p = np.r_[np.log(rng.uniform(0.8, 1.5)), rng.normal(0, 1), rng.uniform(0.8, 1.6),
                  np.log(rng.uniform(0.3, 0.6, K - 2))]
        y[:, t] = (np.exp(ggum_logprobs(p, theta)).cumsum(1) < rng.random(n)[:, None]).sum(1)
    return y


# At the defaults these EMs end at max_iter (100), 0.015 and 50 short; they converge at 129 and 290 iterations.
GGUM_SLOW = "the unfolding EM needs 129 and 290 iterations here, past the default max_iter 100"


def ggum_at_max(bank):
    """A GGUM fit at the default settings: converged, and SciPy from the fit's point, in the same box, gains
    nothing."""
    def check():
        y = bank()
        r = mixed_default("ggum", y)
        assert r["converged"], r["termination_reason"]
        at_fit = np.concatenate([np.r_[np.log(it["slope"]), it["location"], it["thresholds"][0],
                                       np.log(-np.diff(it["thresholds"]))] for it in r["items"]])
        near(r["loglik"], ggum_max(y, [at_fit]))
    return check


CASES += [
    Case("_core.fit_mixed_items", "ordinary data", mixed_at_max(kind, graded), kind)
    for kind in ("grm", "gpcm", "nominal")
] + [
    Case("_core.fit_mixed_items", "identical items", mixed_at_max("gpcm", identical_items, must_converge=False)),
    Case("_core.fit_mixed_items", "category used once", mixed_at_max("nominal", category_used_once,
                                                                     must_converge=False)),
    # The GGUM fit used to say converged with entries stuck where their gradient is flat (a gap's log
    # beyond its clamp), far below the maximum in the box.
    Case("_core.fit_mixed_items", "ordinary data", ggum_at_max(ggum_answers), "ggum", known_fault=GGUM_SLOW),
    Case("_core.fit_mixed_items", "ordinary data", ggum_at_max(lambda: graded(200, 6, 1)), "ggum-graded",
         known_fault=GGUM_SLOW),
]


# ---- testlet fit: two identical items forming a testlet, a variance that belongs at 0 ----

TESTLET_IDS = np.array([0, 0, 0, 1, 1, 1, 2, 2])


def testlet_pair(seed, n=300, identical=True):
    """Testlet answers (variances 0.5) whose items 6 and 7, the two-item testlet 2, are identical (or as
    drawn)."""
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.8, 1.6, 8), rng.normal(0, 1, 8)
    theta, gamma = rng.normal(size=n), rng.normal(size=(n, 3)) * np.sqrt(0.5)
    y = (rng.random((n, 8)) < 1 / (1 + np.exp(-(a * (theta[:, None] - gamma[:, TESTLET_IDS]) + b)))).astype(float)
    if identical:
        y[:, 7] = y[:, 6]
    return y


def testlet_default(y, tid, model, **kw):
    n, j = y.shape
    return _core.fit_testlet(y.ravel(), np.ones(n * j, bool), tid.astype(np.int64), n, j, int(tid.max()) + 1,
                             model=model, **kw)


def testlet_identical_2pl(seed):
    """The log-likelihood used to fall from -1345 to -1.7e8 with converged True: now it never falls, and
    the fit says it is not converged (the pair's variance and slopes run to their box)."""
    def check():
        r = testlet_default(testlet_pair(seed), TESTLET_IDS, "2pl")
        trace = np.asarray(r["loglik_trace"])
        assert trace[-1] >= trace.max() - 1e-6 * abs(trace.max())
        not_converged(r)
    return check


def testlet_identical_rasch(seed):
    """The pair's variance runs to its clamp 100 while the objective still rises beyond it."""
    def check():
        y = testlet_pair(seed)
        r = testlet_default(y, TESTLET_IDS, "rasch")
        assert r["sigma2"][2] == 100.0
        not_converged(r)
        assert r["termination_reason"] == "hyperparameter_at_clamp (testlet 2)"
    return check


def testlet_ordinary(model, seed=3, **kw):
    # With a loose tol (1e-3 per step) the test is met while the steps' slowly decaying gains still add up
    # to 0.05-0.1: a converged fit is still at the maximum.
    def check():
        y = testlet_pair(seed, identical=False)
        r = testlet_default(y, TESTLET_IDS, model, **kw)
        assert r["converged"], r["termination_reason"]
        if model == "rasch":
            near(r["loglik_trace"][-1], testlet_rasch_max(y, TESTLET_IDS))
        else:
            near(*testlet_box_max(y, TESTLET_IDS, r)[::-1])
    return check


def testlet_wrong_once():
    """Item 0 right for all but one person: the variances belong at 0, where they used to creep (0.0013,
    0.0024 after 500 steps, 0.08 short), and item 2's slope at its box. The fit reaches the box's maximum
    and says the slope is at its bound."""
    y = binary(n=60, seed=2).astype(float)
    y[:, 0] = 1
    y[0, 0] = 0
    tid = np.arange(6) // 3
    r = testlet_default(y, tid, "2pl")
    box_max, at_fit = testlet_box_max(y, tid, r)
    near(at_fit, box_max)
    if r["converged"]:
        return
    j = int(np.argmax(np.abs(r["a"])))
    assert r["termination_reason"] == f"slope_at_bound (item {j})" and abs(r["a"][j]) == 10.0


CASES += [
    Case("_core.fit_testlet", "identical items", testlet_identical_2pl(seed), f"2pl-seed-{seed}") for seed in (1, 7, 8)
] + [
    Case("_core.fit_testlet", "identical items", testlet_identical_rasch(seed), f"rasch-seed-{seed}") for seed in (1, 7)
] + [
    Case("_core.fit_testlet", "ordinary data", testlet_ordinary(model), model) for model in ("rasch", "2pl")
] + [
    Case("_core.fit_testlet", "ordinary data", testlet_ordinary(model, seed, tol=1e-3), f"{model} tol 1e-3")
    for model, seed in (("rasch", 6), ("2pl", 3))
] + [
    Case("_core.fit_testlet", "category used once", testlet_wrong_once),
]


# ---- testlet fit: the EM's stop ----

def testlet_capped(model):
    """Capped one and two iterations short of where the free fit stops by itself: not converged, and never
    more iterations than allowed (it used to count an extrapolation cycle as three and end at max_iter + 1)."""
    def check():
        y = testlet_pair(3, identical=False)
        free = testlet_default(y, TESTLET_IDS, model)
        assert free["converged"] and len(free["loglik_trace"]) == free["n_iter"] + 1
        for cap in (free["n_iter"] - 1, free["n_iter"] - 2):
            r = testlet_default(y, TESTLET_IDS, model, max_iter=cap)
            assert r["n_iter"] == cap and len(r["loglik_trace"]) == cap + 1
            not_converged(r)
    return check


@functools.lru_cache(maxsize=None)
def testlet_three_by_three(seed=2, n=500, var=0.8):
    """Three testlets of three Rasch items, 500 persons, testlet variances 0.8."""
    rng = np.random.default_rng(seed)
    tid = np.arange(9) // 3
    theta, gamma, b = rng.normal(size=n), rng.normal(size=(n, 3)) * np.sqrt(var), rng.normal(0, 1, 9)
    return (rng.random((n, 9)) < 1 / (1 + np.exp(-(theta[:, None] + gamma[:, tid] + b)))).astype(float), tid


@functools.lru_cache(maxsize=None)
def testlet_three_by_three_max(model):
    """The SciPy maximum in the box, from the fit at the default start."""
    y, tid = testlet_three_by_three()
    return testlet_box_max(y, tid, testlet_default(y, tid, model))[0]


def testlet_boundary_start(model, init):
    """Every variance started at (or next to) 0, where its EM step stops: the fit used to say converged there
    after 10-16 iterations, 20.5 (Rasch) and 18.7 (2PL) below the maximum. It moves off, to the maximum."""
    def check():
        y, tid = testlet_three_by_three()
        r = testlet_default(y, tid, model, init_sigma2=init)
        assert r["converged"], r["termination_reason"]
        near(testlet_box_max(y, tid, r)[1], testlet_three_by_three_max(model))
    return check


def testlet_near_duplicate(model, reason):
    """Items 6 and 7, the two-item testlet 2, answered alike but by 3 persons: the pair's variance (Rasch) or
    slopes (2PL) run to the box. The fit ends at its best point, not converged, naming the unit."""
    def check():
        y = testlet_pair(1, identical=False)
        y[:, 7] = y[:, 6]
        flip = np.random.default_rng(0).choice(len(y), 3, replace=False)
        y[flip, 7] = 1 - y[flip, 7]
        r = testlet_default(y, TESTLET_IDS, model)
        not_converged(r)
        assert r["termination_reason"] == reason
        # the EM climbs the penalised objective: its log-likelihood may give back what the ridges gain
        assert r["loglik_trace"][-1] >= max(r["loglik_trace"]) - 1e-4
    return check


CASES += [
    Case("_core.fit_testlet", "capped below its own stop", testlet_capped(model), model) for model in ("rasch", "2pl")
] + [
    Case("_core.fit_testlet", "start at a boundary", testlet_boundary_start(model, init), f"{model}-{init:g}")
    for model in ("rasch", "2pl") for init in (0.0, 1e-6)
] + [
    Case("_core.fit_testlet", "near-duplicate items", testlet_near_duplicate(model, reason), model)
    for model, reason in (("rasch", "hyperparameter_at_clamp (testlet 2)"), ("2pl", "slope_at_bound (item 6)"))
]
NOT_APPLICABLE["_core.fit_testlet"]["correlation near 1"] = (
    "one ability, and testlet effects independent of it and of each other: the fit estimates no correlation")


# ---- mixed-format fit: the EM's stop ----

def mixed_capped(kind):
    """Capped one and two iterations short of where the free fit stops by itself: not converged."""
    def check():
        y = graded()
        n, j = y.shape
        free = mixed_default(kind, y)
        assert free["converged"]
        for cap in (free["n_iter"] - 1, free["n_iter"] - 2):
            r = _core.fit_mixed_items(y.ravel(), n, j, [kind] * j, np.full(j, K), max_iter=cap)
            assert r["n_iter"] == cap and len(r["loglik_trace"]) == cap + 1
            not_converged(r)
    return check


def mixed_near_duplicate(seed):
    """Items 4 and 5 answered alike but by 3 persons: their slopes run to the face 10 (the likelihood rises
    past it), and the fit says so, naming the item."""
    def check():
        y = binary().copy()
        y[:, 5] = y[:, 4]
        flip = np.random.default_rng(seed).choice(len(y), 3, replace=False)
        y[flip, 5] = 1 - y[flip, 5]
        n, j = y.shape
        r = _core.fit_mixed_items(y.ravel(), n, j, ["2pl"] * j, np.full(j, 2))
        not_converged(r)
        assert r["termination_reason"] == "slope_at_bound (item 4)" and r["items"][4]["at_bound"] == ["slope"]
    return check


CASES += [
    Case("_core.fit_mixed_items", "capped below its own stop", mixed_capped(kind), kind) for kind in ("grm", "nominal")
] + [
    Case("_core.fit_mixed_items", "near-duplicate items", mixed_near_duplicate(seed), f"seed-{seed}") for seed in (0, 2)
]
NOT_APPLICABLE["_core.fit_mixed_items"].update({
    "start at a boundary": "the fit takes no caller's start",
    "correlation near 1": "one ability, and latent positions independent standard normal: no correlation is estimated",
})
