"""Rating-scale, many-facet and mixture fits on degenerate but legal data: a unit whose every response
is in an extreme category is left out (the rest equal to the fit without it), a middle-only unit fits
at the maximum, a category nobody uses is refused by name, and a 2PL slope stopped at its bound is not
converged. Maxima come from SciPy on marginal likelihoods written here in plain NumPy."""

import re

import numpy as np
from scipy.optimize import minimize
from scipy.special import logsumexp

from degenerate_table import Case, capped_below_own_stop, near, near_duplicate_items, not_converged, refuses
from vozo_ortavel import _core

X, W = np.polynomial.hermite_e.hermegauss(41)
LOG_W = np.log(W / W.sum())


def simulate(seed, n, locations, tau):
    """n x len(locations) codes of the rating scale model, ability standard normal."""
    rng = np.random.default_rng(seed)
    k = np.arange(len(tau) + 1)
    eta = k * (rng.normal(size=n)[:, None, None] - np.asarray(locations)[None, :, None]) - np.r_[0, np.cumsum(tau)]
    p = np.exp(eta - eta.max(2, keepdims=True))
    p /= p.sum(2, keepdims=True)
    return (rng.random(p.shape[:2])[..., None] > p.cumsum(2)).sum(2).astype(np.int64)


def rating_loglik(y, obs, locations, tau):
    """Marginal log-likelihood of persons x cells codes, one location per cell column."""
    k = np.arange(len(tau) + 1)
    z = k * (X[None, :, None] - np.asarray(locations)[:, None, None]) - np.r_[0, np.cumsum(tau)]
    lp = z - logsumexp(z, axis=2, keepdims=True)  # cells x nodes x categories
    lpy = lp[np.arange(y.shape[1])[None, :], :, y]  # persons x cells x nodes
    lam = LOG_W + (lpy * obs[..., None]).sum(axis=1)
    return float(logsumexp(lam, axis=1)[obs.any(axis=1)].sum())


def centred(free):
    return np.r_[free, -np.sum(free)]


def rsm_max(y, obs, n_cat):
    j = y.shape[1]
    f = lambda v: -rating_loglik(y, obs, v[:j], centred(v[j:]))
    return -minimize(f, np.zeros(j + n_cat - 2), method="BFGS").fun


def facets_max(y, obs, n_items, n_raters, n_cat):
    def f(v):
        loc = v[:n_items, None] + centred(v[n_items:n_items + n_raters - 1])[None, :]
        return -rating_loglik(y, obs, loc.ravel(), centred(v[n_items + n_raters - 1:]))
    return -minimize(f, np.zeros(n_items + n_raters + n_cat - 3), method="BFGS").fun


def ones(y):
    return np.ones(y.shape, bool)


# --- rating scale model: 300 persons x 4 items, 4 categories -------------------------------------------

RSM_Y = simulate(403, 300, np.linspace(-0.8, 0.8, 4), [-1.0, 0.1, 0.9])


def fit_rsm(y, obs, n_cat=4, **kw):
    return _core.fit_rsm(np.ascontiguousarray(y).ravel(), np.ascontiguousarray(obs).ravel(), y.shape[0], y.shape[1],
                         n_cat, **kw)


def rsm_at_max(y, obs, n_cat=4):
    r = fit_rsm(y, obs, n_cat)
    assert r["converged"] is True
    near(r["loglik_trace"][-1], rsm_max(y, obs, n_cat))


def rsm_middle_item():
    y = RSM_Y.copy()
    y[:, 1] = 1
    rsm_at_max(y, ones(y))


def rsm_extreme_item(code, limit):
    def check():
        y = RSM_Y.copy()
        y[:, 2] = code
        r, ref = fit_rsm(y, ones(y)), fit_rsm(y[:, [0, 1, 3]], ones(y[:, [0, 1, 3]]))
        assert r["excluded_items"] == [2] and r["item_location"][2] == limit
        assert r["item_location"][:2] + r["item_location"][3:] == ref["item_location"]
        assert (r["thresholds"], r["loglik_trace"], r["converged"]) == (ref["thresholds"], ref["loglik_trace"], True)
    return check


def unused(fit, data, k, masked=False):
    """Category k merged into its neighbour, or left only in cells behind the mask."""
    def check():
        y = data.copy()
        y[y == k] = k + 1 if k == 0 else k - 1
        obs = ones(y)
        if masked:
            obs[:20, 0] = False
            y[:20, 0] = k
        refuses(lambda: fit(y, obs), rf"^category {k} is never observed \(unidentified threshold\)")
    return check


def rsm_disconnected():
    # Persons 0-149 answer items 0 and 1 only, persons 150-299 items 2 and 3 only.
    obs = ones(RSM_Y)
    obs[:150, 2:] = obs[150:, :2] = False
    rsm_at_max(RSM_Y, obs)


def rsm_tiny():
    rsm_at_max(RSM_Y[:30], ones(RSM_Y[:30]))


# --- many-facet model: 200 persons x 3 items x 3 raters, 3 categories ---------------------------------

FAC_D, FAC_C = np.array([-0.5, 0.0, 0.5]), np.array([-0.3, 0.0, 0.3])
FAC_Y = simulate(404, 200, (FAC_D[:, None] + FAC_C[None, :]).ravel(), [-0.8, 0.8]).reshape(200, 3, 3)


def fit_facets(y, obs, n_cat=3, **kw):
    n, j, r = y.shape
    return _core.fit_facets(np.ascontiguousarray(y).ravel(), np.ascontiguousarray(obs).ravel(), n, j, r, n_cat, **kw)


def facets_at_max(y, obs, connected=True):
    r = fit_facets(y, obs)
    assert r["connected"] is connected and r["converged"] is True
    near(r["loglik_trace"][-1], facets_max(y.reshape(len(y), -1), obs.reshape(len(y), -1), 3, 3, 3))


def facets_middle(axis):
    def check():
        y = FAC_Y.copy()
        if axis == "item":
            y[:, 1, :] = 1
        else:
            y[:, :, 1] = 1
        facets_at_max(y, ones(y))
    return check


def facets_extreme(axis, code, limit):
    def check():
        y = FAC_Y.copy()
        kept = [0, 2]
        if axis == "item":
            y[:, 1, :] = code
            ref = fit_facets(y[:, kept, :], ones(y[:, kept, :]))
        else:
            y[:, :, 1] = code
            ref = fit_facets(y[:, :, kept], ones(y[:, :, kept]))
        r = fit_facets(y, ones(y))
        key, other = ("item_difficulty", "rater_severity") if axis == "item" else ("rater_severity", "item_difficulty")
        assert r[f"excluded_{axis}s"] == [1] and r[key][1] == limit
        assert [r[key][0], r[key][2]] == ref[key] and r[other] == ref[other]
        assert (r["thresholds"], r["loglik_trace"], r["converged"]) == (ref["thresholds"], ref["loglik_trace"], True)
    return check


def facets_disconnected():
    # Persons 0-99 meet item 0 by rater 0 and item 1 by rater 1; persons 100-199 item 2 by rater 2.
    obs = np.zeros(FAC_Y.shape, bool)
    obs[:100, 0, 0] = obs[:100, 1, 1] = obs[100:, 2, 2] = True
    facets_at_max(FAC_Y, obs, connected=False)


def facets_tiny():
    facets_at_max(FAC_Y[:25], ones(FAC_Y[:25]))


# --- the stop rule: slow EMs whose change per step falls below tol short of the maximum -----------------


def at_max_from_fit(r, nll, start):
    """A converged fit within 0.01 of the SciPy maximum started from its own point (BFGS from zero stops
    early on data of thousands of persons)."""
    assert r["converged"] is True
    near(r["loglik_trace"][-1], -minimize(nll, start, method="BFGS", options=dict(gtol=1e-8)).fun)


def rsm_at_max_from_fit(y, obs, n_cat):
    r = fit_rsm(y, obs, n_cat)
    j = y.shape[1]
    at_max_from_fit(r, lambda v: -rating_loglik(y, obs, v[:j], centred(v[j:])),
                    np.r_[r["item_location"], r["thresholds"][:-1]])


def facets_at_max_from_fit(y, obs, n_cat):
    n, n_items, n_raters = y.shape
    r = fit_facets(y, obs, n_cat)
    y2, o2 = y.reshape(n, -1), obs.reshape(n, -1)

    def f(v):
        loc = v[:n_items, None] + centred(v[n_items:n_items + n_raters - 1])[None, :]
        return -rating_loglik(y2, o2, loc.ravel(), centred(v[n_items + n_raters - 1:]))
    at_max_from_fit(r, f, np.r_[r["item_difficulty"], r["rater_severity"][:-1], r["thresholds"][:-1]])


def top_once(y):
    """Every answer in the top category but the first moved one down."""
    y = y.copy()
    top = y.max()
    first = tuple(np.argwhere(y == top)[0])
    y[y == top] = top - 1
    y[first] = top
    return y


def rsm_top_once():
    y = top_once(simulate(5, 3000, np.linspace(-1, 1, 10), [-1.0, 0.0, 1.0]))
    rsm_at_max_from_fit(y, ones(y), 4)


def rsm_bottom_by_three():
    # Category 0 only in three persons who answer every item 0.
    y = simulate(4, 3000, np.linspace(-1, 1, 6), [-1.2, -0.4, 0.4, 1.2])
    y[y == 0] = 1
    y[:3] = 0
    rsm_at_max_from_fit(y, ones(y), 5)


def rsm_linked():
    # Persons 0-149 answer items 0 and 1, persons 150-299 items 2 and 3, person 0 every item.
    obs = ones(RSM_Y)
    obs[:150, 2:] = obs[150:, :2] = False
    obs[0] = True
    rsm_at_max_from_fit(RSM_Y, obs, 4)


def rsm_identical():
    y = RSM_Y.copy()
    y[:, 3] = y[:, 0]
    rsm_at_max_from_fit(y, ones(y), 4)


def rsm_ordinary():
    rsm_at_max_from_fit(RSM_Y, ones(RSM_Y), 4)


def refusal(fit, data, change, *names):
    def check():
        y, obs = data.copy(), ones(data)
        change(y, obs)
        refuses(lambda: fit(y, obs), *names)
    return check


def facets_data(seed, n, n_items=3, n_raters=4, n_cat=4):
    d, c = np.linspace(-0.5, 0.5, n_items), np.linspace(-0.3, 0.3, n_raters)
    loc = (d[:, None] + c[None, :]).ravel()
    return simulate(seed, n, loc, np.linspace(-0.8, 0.8, n_cat - 1)).reshape(n, n_items, n_raters)


def facets_linked(seed, n):
    """Raters 0-1 rate items 0-1 of the first half of the persons, raters 2-3 item 2 of the rest, and
    person 0 is rated on every pair: only that person ties the two blocks' items to their raters."""
    def check():
        y = facets_data(seed, n)
        obs = np.zeros(y.shape, bool)
        obs[:n // 2, :2, :2] = obs[n // 2:, 2:, 2:] = True
        obs[0] = True
        facets_at_max_from_fit(y, obs, 4)
    return check


def facets_rater_top_but_one():
    y = facets_data(8, 400)
    y[:, :, 3] = 3
    y[5, 0, 3] = 2
    facets_at_max_from_fit(y, ones(y), 4)


def facets_top_once():
    y = top_once(facets_data(9, 400))
    facets_at_max_from_fit(y, ones(y), 4)


def facets_identical():
    y = FAC_Y.copy()
    y[:, 2, :] = y[:, 0, :]
    facets_at_max_from_fit(y, ones(y), 3)


def facets_ordinary():
    y = facets_data(7, 400)
    facets_at_max_from_fit(y, ones(y), 4)


def _hide_item(index):
    def change(y, obs):
        obs[:, index] = False
    return change


def every_item_extreme(fit, shape):
    """Two categories, item 1 all in the top one and every other item all in the bottom one: both
    categories are used and every item is left out."""
    def check():
        y = np.zeros(shape, np.int64)
        y[:, 1] = 1
        refuses(lambda: fit(y, ones(y), 2), r"no response is left to fit after leaving out items 0, 1, 2")
    return check


def capped(fit, y, n_cat):
    """The fit on ordinary data capped a few iterations short of where it converges by itself."""
    def check():
        capped_below_own_stop(lambda m: fit(y, ones(y), n_cat, **({} if m is None else dict(max_iter=m))))
    return check


STOP_RULE_CASES = [
    Case("_core.fit_rsm", "category used once", rsm_top_once, "top"),
    Case("_core.fit_rsm", "category used once", rsm_bottom_by_three, "bottom by three alike"),
    Case("_core.fit_rsm", "linked through one unit", rsm_linked),
    Case("_core.fit_rsm", "identical items", rsm_identical),
    Case("_core.fit_rsm", "ordinary data", rsm_ordinary),
    Case("_core.fit_rsm", "item never observed",
         refusal(fit_rsm, RSM_Y, _hide_item(2), r"^item 2 has no observed responses")),
    Case("_core.fit_rsm", "every item left out", every_item_extreme(fit_rsm, (300, 4))),
    Case("_core.fit_facets", "linked through one unit", facets_linked(3, 1500), "1500 persons"),
    Case("_core.fit_facets", "linked through one unit", facets_linked(1, 600), "600 persons"),
    Case("_core.fit_facets", "extreme rater top", facets_rater_top_but_one, "but one rating"),
    Case("_core.fit_facets", "category used once", facets_top_once),
    Case("_core.fit_facets", "identical items", facets_identical),
    Case("_core.fit_facets", "ordinary data", facets_ordinary),
    Case("_core.fit_facets", "item never observed",
         refusal(fit_facets, FAC_Y, _hide_item(2), r"^item 2 has no observed responses")),
    Case("_core.fit_facets", "every item left out", every_item_extreme(fit_facets, (200, 3, 3))),
    Case("_core.fit_rsm", "capped below its own stop", capped(fit_rsm, RSM_Y, 4)),
    Case("_core.fit_facets", "capped below its own stop", capped(fit_facets, facets_data(7, 400), 4)),
]


# --- mixture: binary responses, 200 persons x 5 items, two latent classes --------------------------------


def binary(seed, n, n_items):
    rng = np.random.default_rng(seed)
    easy = np.where(rng.random(n) < 0.6, 1.0, -1.0)[:, None] * np.linspace(-1, 1, n_items)
    return (rng.random((n, n_items)) < 1 / (1 + np.exp(-(rng.normal(size=(n, 1)) + easy)))).astype(float)


MIX_Y = binary(625, 200, 5)


def fit_mixture(y, n_classes, model="rasch"):
    return _core.fit_mixture(np.ascontiguousarray(y).ravel(), np.ones(y.size, bool), y.shape[0], y.shape[1],
                             n_classes, model=model, max_iter=300)


def rasch_max(y):
    """Largest marginal log-likelihood of the one-class Rasch model (slopes 1, intercepts b)."""
    def f(b):
        z = X[:, None] + b[None, :]
        lam = LOG_W + y @ (-np.logaddexp(0, -z)).T + (1 - y) @ (-np.logaddexp(0, z)).T
        return -logsumexp(lam, axis=1).sum()
    return -minimize(f, np.zeros(y.shape[1]), method="BFGS").fun


def mixture_extreme_item(value, limit):
    def check():
        y = MIX_Y.copy()
        y[:, 1] = value
        r, ref = fit_mixture(y, 2), fit_mixture(y[:, [0, 2, 3, 4]], 2)
        b = np.array(r["b"]).reshape(2, 5)
        assert r["excluded_items"] == [1] and np.all(b[:, 1] == limit)
        assert np.delete(b, 1, axis=1).ravel().tolist() == ref["b"]
        assert (r["pi"], r["loglik_trace"], r["converged"]) == (ref["pi"], ref["loglik_trace"], ref["converged"])
    return check


def mixture_separation():
    # Guttman data: the 2PL likelihood rises without bound in the slopes, which stop at their bound.
    rng = np.random.default_rng(3)
    y = (rng.normal(size=(200, 1)) > np.linspace(-1, 1, 5)).astype(float)
    not_converged(fit_mixture(y, 1, "2pl"))


def mixture_tiny():
    y = binary(626, 30, 6)
    r = fit_mixture(y, 1)
    assert r["converged"]
    near(r["loglik_trace"][-1], rasch_max(y))


def two_classes(seed, two_pl):
    """800 persons x 10 items, 30% in a class whose intercepts are turned by -2 .. 2 (slopes 0.6 - 1.8 for
    the 2PL)."""
    rng = np.random.default_rng(seed)
    cls = rng.random(800) < 0.3
    base = rng.normal(0, 1, 10)
    b = np.where(cls[:, None], base, base + 2 * np.linspace(-1, 1, 10))
    a = rng.uniform(0.6, 1.8, 10) if two_pl else np.ones(10)
    return (rng.random((800, 10)) < 1 / (1 + np.exp(-(rng.normal(size=(800, 1)) * a + b)))).astype(float)


def mixture_penalised(y, v, n_classes, two_pl):
    """The mixture's objective: marginal log-likelihood over the 41-node rule with class weights softmax(0, v
    tail), less the ridge 0.0005 on every intercept (and slope); v = (b, a for the 2PL, log weight ratios)."""
    j = y.shape[1]
    cut = n_classes * j
    b = v[:cut].reshape(n_classes, j)
    a = v[cut:2 * cut].reshape(n_classes, j) if two_pl else np.ones((n_classes, j))
    log_pi = np.r_[0.0, v[(2 if two_pl else 1) * cut:]]
    log_pi -= logsumexp(log_pi)
    per_class = []
    for c in range(n_classes):
        z = X[:, None] * a[c] + b[c]
        per_class.append(log_pi[c] + logsumexp(LOG_W + y @ (-np.logaddexp(0, -z)).T
                                               + (1 - y) @ (-np.logaddexp(0, z)).T, axis=1))
    return logsumexp(per_class, axis=0).sum() - 0.0005 * ((b ** 2).sum() + (a ** 2).sum() * two_pl)


def mixture_ordinary(model, seed, edit=lambda y: y):
    def check():
        y = edit(two_classes(seed, model == "2pl"))
        n, j = y.shape
        r = _core.fit_mixture(y.ravel(), np.ones(y.size, bool), n, j, 2, model=model)  # default settings
        pi = np.array(r["pi"])
        v = np.r_[r["b"], r["a"] if model == "2pl" else [], np.log(pi[1:] / pi[0])]
        f = lambda u: mixture_penalised(y, u, 2, model == "2pl")
        assert r["converged"] and r["termination_reason"] == "tolerance"
        near(f(v), -minimize(lambda u: -f(u), v, method="BFGS", options=dict(gtol=1e-8)).fun)
    return check


def weak_classes(seed, n, spread):
    """n persons x 10 Rasch items in two even classes whose intercept profiles differ by spread (-1 .. 1)."""
    rng = np.random.default_rng(seed)
    cls = rng.random(n) < 0.5
    base = rng.normal(0, 1, 10)
    b = np.where(cls[:, None], base, base + spread * np.linspace(-1, 1, 10))
    return (rng.random((n, 10)) < 1 / (1 + np.exp(-(rng.normal(size=(n, 1)) + b)))).astype(float)


def mixture_loose_tol(seed, n, spread):
    # Weakly separated classes: the EM's gains per step decay slowly, or stall on a plateau and grow again,
    # long after they fall below a tol of 1e-3; the fit still ends converged at the maximum.
    def check():
        y = weak_classes(seed, n, spread)
        r = _core.fit_mixture(y.ravel(), np.ones(y.size, bool), n, 10, 2, tol=1e-3)
        assert r["converged"], r["termination_reason"]
        pi = np.array(r["pi"])
        v = np.r_[r["b"], np.log(pi[1:] / pi[0])]
        f = lambda u: mixture_penalised(y, u, 2, False)
        near(f(v), -minimize(lambda u: -f(u), v, method="BFGS", options=dict(gtol=1e-8)).fun)
        assert r["termination_reason"] == "tolerance"
    return check


def used_once(y):
    y = y.copy()
    y[:, 3] = 0.0
    y[11, 3] = 1.0
    return y


def mixture_capped():
    y = two_classes(0, False)
    capped_below_own_stop(lambda cap: _core.fit_mixture(y.ravel(), np.ones(y.size, bool), *y.shape, 2,
                                                        **({} if cap is None else dict(max_iter=cap))))


def mixture_near_duplicate(model):
    # Rasch classes: the intercepts' ridge holds the pair, and the fit ends at the maximum; 2PL classes:
    # a slope of the pair runs to its bound 10 with the likelihood still rising
    def check():
        y = near_duplicate_items()
        n, j = y.shape
        r = _core.fit_mixture(y.ravel(), np.ones(y.size, bool), n, j, 2, model=model)
        if model == "2pl":
            assert re.fullmatch(r"slope_at_bound \(class [01], item [45]\)", r["termination_reason"])
            not_converged(r)
            return
        pi = np.array(r["pi"])
        v = np.r_[r["b"], np.log(pi[1:] / pi[0])]
        f = lambda u: mixture_penalised(y, u, 2, False)
        assert r["converged"] and r["termination_reason"] == "tolerance"
        near(f(v), -minimize(lambda u: -f(u), v, method="BFGS", options=dict(gtol=1e-8)).fun)
    return check


def identical(y):
    y = y.copy()
    y[:, 6] = y[:, 5]
    return y


# Two of the weakly separated designs at tol 1e-3: the EM driver consults the stop test at an
# extrapolated point, where its check sees neither the class weight still creeping off the saddle of
# equal classes nor the gains of the plain steps, and the fit ends converged 7.8 and 1.2 short.
def mixture_refuses(edit, *names):
    def check():
        y, observed = edit(two_classes(0, False))
        refuses(lambda: _core.fit_mixture(y.ravel(), observed.ravel(), *y.shape, 2), *names)
    return check


def never_observed(y):
    observed = np.ones(y.shape, bool)
    observed[:, 2] = False
    return y, observed


def all_alike(y):
    y = np.ones_like(y)
    y[:, 4] = 0.0
    return y, np.ones(y.shape, bool)


CASES = [
    Case("_core.fit_rsm", "constant item", rsm_middle_item),
    Case("_core.fit_rsm", "extreme item top", rsm_extreme_item(3, -np.inf)),
    Case("_core.fit_rsm", "extreme item bottom", rsm_extreme_item(0, np.inf)),
    Case("_core.fit_rsm", "disconnected design", rsm_disconnected),
    Case("_core.fit_rsm", "tiny sample", rsm_tiny),
    Case("_core.fit_facets", "constant item", facets_middle("item")),
    Case("_core.fit_facets", "constant rater", facets_middle("rater")),
    Case("_core.fit_facets", "extreme item top", facets_extreme("item", 2, -np.inf)),
    Case("_core.fit_facets", "extreme item bottom", facets_extreme("item", 0, np.inf)),
    Case("_core.fit_facets", "extreme rater top", facets_extreme("rater", 2, -np.inf)),
    Case("_core.fit_facets", "extreme rater bottom", facets_extreme("rater", 0, np.inf)),
    Case("_core.fit_facets", "disconnected design", facets_disconnected),
    Case("_core.fit_facets", "tiny sample", facets_tiny),
    Case("_core.fit_mixture", "extreme item top", mixture_extreme_item(1.0, np.inf)),
    Case("_core.fit_mixture", "extreme item bottom", mixture_extreme_item(0.0, -np.inf)),
    Case("_core.fit_mixture", "separation", mixture_separation),
    Case("_core.fit_mixture", "tiny sample", mixture_tiny),
    Case("_core.fit_mixture", "ordinary data", mixture_ordinary("rasch", 0), "rasch"),
    Case("_core.fit_mixture", "ordinary data", mixture_ordinary("2pl", 3), "2pl"),
    *[Case("_core.fit_mixture", "ordinary data", mixture_loose_tol(*args), f"tol 1e-3, {args}")
      for args in ((5, 300, 0.3), (6, 400, 0.4), (4, 600, 0.5), (8, 500, 0.3))],
    Case("_core.fit_mixture", "capped below its own stop", mixture_capped),
    *[Case("_core.fit_mixture", "near-duplicate items", mixture_near_duplicate(model), model)
      for model in ("rasch", "2pl")],
    Case("_core.fit_mixture", "category used once", mixture_ordinary("rasch", 0, used_once)),
    Case("_core.fit_mixture", "identical items", mixture_ordinary("rasch", 0, identical)),
    Case("_core.fit_mixture", "item never observed",
         mixture_refuses(never_observed, r"^item 2 has no observed responses")),
    Case("_core.fit_mixture", "every item left out",
         mixture_refuses(all_alike, r"constant items 0, 1, 2, 3, 4, 5", "no item is left to fit")),
] + STOP_RULE_CASES + [
    Case(entry, pattern, unused(fit, data, k, masked))
    for entry, fit, data, top in (("_core.fit_rsm", fit_rsm, RSM_Y, 3), ("_core.fit_facets", fit_facets, FAC_Y, 2))
    for pattern, k, masked in (("unused lowest category", 0, False), ("unused middle category", top - 1, False),
                               ("unused highest category", top, False), ("unused category masked", top, True))
]

_NO_GROUPS = "no groups: every person is fitted under one ability distribution"
_NO_COMPARISONS = "responses to items, not comparisons between players"
_NO_COLUMNS = "no column is standardised"
_NO_PREDICTOR = "no predictor to separate on; an all-top person has a finite posterior mean under the normal ability"

_NO_ANCHORS = "no item is fixed: every location is estimated"
_NEAR_CONSTANT = ("categories: an item within a hair of another differs from it in a rating or two (the category "
                  "used once and identical item rows)")
_NEW_PATTERNS = {"alike within one group": _NO_GROUPS, "tiny group": _NO_GROUPS, "steep anchors": _NO_ANCHORS,
                 "near-constant item": _NEAR_CONSTANT,
                 "start at a boundary": "the fit takes no caller's start: it starts from the items' mean ratings",
                 "correlation near 1": "one ability: no correlation is estimated",
                 "near-duplicate items": "rating items with no slope to run off on a copy: the identical items rows"}

NOT_APPLICABLE = {
    "_core.fit_rsm": {
        **_NEW_PATTERNS,
        "constant rater": "no raters", "extreme rater top": "no raters", "extreme rater bottom": "no raters",
        "unused category one group": _NO_GROUPS, "empty group": _NO_GROUPS, "group with no data": _NO_GROUPS,
        "perfect winner": _NO_COMPARISONS,
        "separation": _NO_PREDICTOR, "constant column": _NO_COLUMNS,
    },
    "_core.fit_mixture": {
        **{p: "binary responses: an unused category makes the item all right or all wrong (extreme item rows)"
           for p in ("constant item", "unused lowest category", "unused middle category", "unused highest category",
                     "unused category masked", "unused category one group")},
        "empty group": "the classes are latent: no data leave one empty",
        "group with no data": "the classes are latent: no observed group has its responses masked",
        "disconnected design": "one facet: every item is on the normal ability scale of its class",
        "constant rater": "no raters", "extreme rater top": "no raters", "extreme rater bottom": "no raters",
        "perfect winner": _NO_COMPARISONS, "constant column": _NO_COLUMNS,
        "near-constant item": "binary items: an item a hair from a function of another is the identical items row",
        "alike within one group": "the classes are latent: no observed group answers alike",
        "tiny group": "the classes are latent: no observed group is small",
        "linked through one unit": "one facet: every item is on the normal ability scale of its class",
        "steep anchors": "no anchor items: every item is free",
        "start at a boundary": "the fit takes no start: the classes start from the pooled 2PL fit, spread apart",
        "correlation near 1": "one trait in every class",
    },
    "_core.fit_facets": {
        **_NEW_PATTERNS,
        "unused category one group": _NO_GROUPS, "empty group": _NO_GROUPS, "group with no data": _NO_GROUPS,
        "perfect winner": _NO_COMPARISONS,
        "separation": _NO_PREDICTOR, "constant column": _NO_COLUMNS,
    },
}
