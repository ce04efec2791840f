"""Fits of continuous responses and response times on degenerate but legal data. An item answered with one
value by everyone is left out (excluded_items) and the rest equals the fit without it; a tiny sample lands
at the maximum of the marginal likelihood written out here and maximised by SciPy."""

import numpy as np
import pytest
from scipy import optimize, special, stats

from degenerate_table import Case, capped_below_own_stop, near, not_converged, refuses
from vozo_ortavel import _core

CRM, RT, JOINT = "_core.fit_crm", "_core.fit_rt_lognormal", "_core.fit_speed_accuracy_covariance"


def at_maximum(fit, loglik, objective, starts, bounds=None):
    """The fit converged, its log-likelihood within 0.01 of the best SciPy maximum of `objective` (the
    negative log-likelihood) from `starts`."""
    best = min(optimize.minimize(objective, s, method="L-BFGS-B", bounds=bounds,
                                 options=dict(maxiter=5000, ftol=1e-15, gtol=1e-9)).fun for s in starts)
    assert fit["converged"] is True, fit["termination_reason"]
    near(loglik, -best)


def gauss_hermite(q):
    """Probabilists' rule with weights summing to 1."""
    x, w = np.polynomial.hermite_e.hermegauss(q)
    return x, w / w.sum()


# ---------------------------------------------------------------- continuous response model

def crm_data(seed, n, j=4):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.8, 1.6, j), rng.normal(0, 0.5, j)
    z = rng.normal(size=n)[:, None] * a + b + rng.normal(size=(n, j)) * 0.8
    return 1 / (1 + np.exp(-z)), rng


def crm_without(x, item):
    n, j = x.shape
    fit = _core.fit_crm(x.ravel(), np.ones(x.size, bool), n, j)
    keep = [i for i in range(j) if i != item]
    ref = _core.fit_crm(x[:, keep].ravel(), np.ones(n * len(keep), bool), n, len(keep))
    assert fit["excluded_items"] == [item]
    near(fit["loglik_trace"][-1], ref["loglik_trace"][-1])
    assert [fit["slope"][i] for i in keep] == ref["slope"] and fit["theta"] == ref["theta"]
    assert fit["slope"][item] == 0.0 and fit["resid_sd"][item] == 0.0 and fit["converged"] == ref["converged"]


def crm_constant():
    x, _ = crm_data(707, 300)
    x[:, 1] = 0.5
    crm_without(x, 1)


def crm_extreme(top):
    def check():
        x, rng = crm_data(708, 200)
        # every response beyond the clamp at 1e-6 / 0.999999 is the same logit
        x[:, 2] = 1 - rng.uniform(1e-9, 9e-7, 200) if top else rng.uniform(1e-9, 9e-7, 200)
        crm_without(x, 2)
    return check


def crm_tiny():
    x, _ = crm_data(709, 30)
    n, j = x.shape
    z = np.log(x / (1 - x))
    fit = _core.fit_crm(x.ravel(), np.ones(x.size, bool), n, j)

    x41, w41 = gauss_hermite(41)

    def nll(v):  # the 41-node quadrature of the normal z | theta over a standard normal theta
        a, b, sd = v[:j], v[j:2 * j], np.exp(v[2 * j:])
        e = (z[:, None, :] - a * x41[None, :, None] - b) / sd            # (person, node, item)
        dens = (-0.5 * np.log(2 * np.pi) - np.log(sd) - 0.5 * e ** 2).sum(2)
        return -special.logsumexp(dens + np.log(w41), axis=1).sum()

    found = np.concatenate([fit["slope"], fit["intercept"], np.log(fit["resid_sd"])])
    plain = np.concatenate([np.ones(j), z.mean(0), np.log(z.std(0) / 2)])
    at_maximum(fit, fit["loglik_trace"][-1], nll, [found, plain])


def crm_nll(z, observed, q=41):
    """The fit's own negative log-likelihood of (slopes, intercepts, log residual SDs)."""
    x41, w41 = gauss_hermite(q)
    j = z.shape[1]

    def nll(v):
        a, b, sd = v[:j], v[j:2 * j], np.exp(v[2 * j:])
        e = (z[:, None, :] - a * x41[None, :, None] - b) / sd
        dens = ((-0.5 * np.log(2 * np.pi) - np.log(sd) - 0.5 * e ** 2) * observed[:, None, :]).sum(2)
        return -special.logsumexp(dens + np.log(w41), axis=1)[observed.any(1)].sum()
    return nll


def crm_at_max(x, observed=None):
    """A converged fit within 0.01 of SciPy's maximum from the fit's own point, inside its box (residual
    SDs at least 1e-6); each item's slope and intercept are scaled by its residual SD so that an item of
    tiny spread is not lost in the optimiser's tolerance."""
    n, j = x.shape
    observed = np.ones(x.shape, bool) if observed is None else observed
    fit = _core.fit_crm(x.ravel(), observed.ravel(), n, j)
    xc = np.clip(x, 1e-6, 0.999999)
    z = np.where(observed, np.log(xc / (1 - xc)), 0.0)
    scale = np.r_[fit["resid_sd"], fit["resid_sd"], np.ones(j)]
    nll = crm_nll(z, observed)
    start = np.r_[fit["slope"], fit["intercept"], np.log(fit["resid_sd"])] / scale
    bounds = [(None, None)] * 2 * j + [(np.log(1e-6), None)] * j
    at_maximum(fit, fit["loglik_trace"][-1], lambda u: nll(u * scale), [start], bounds)


def crm_near_constant(seed, n):
    """Item 2 is 0.5 + 1e-6 (z0 - mean z0), z0 the logit of item 0: a hair's copy of it, whose residual SD
    belongs below the floor 1e-6 (the likelihood rises by 100 and more beyond it). The fit ends there, not
    converged, naming the item."""
    def check():
        rng = np.random.default_rng(seed)
        a, b, sd = np.linspace(0.8, 1.5, 4), np.linspace(-0.5, 0.6, 4), np.linspace(0.5, 0.9, 4)
        x = 1 / (1 + np.exp(-(rng.normal(size=(n, 1)) * a + b + sd * rng.normal(size=(n, 4)))))
        z0 = np.log(x[:, 0] / (1 - x[:, 0]))
        x[:, 2] = 0.5 + 1e-6 * (z0 - z0.mean())
        fit = _core.fit_crm(x.ravel(), np.ones(x.size, bool), n, 4)
        not_converged(fit)
        assert fit["termination_reason"] == "var_floor_reached (item 2)" and fit["resid_sd"][2] == 1e-6
    return check


def crm_linked():
    # Persons 0-149 answer items 0 and 1, persons 150-299 items 2 and 3, person 0 every item.
    x, _ = crm_data(710, 300)
    obs = np.ones(x.shape, bool)
    obs[:150, 2:] = obs[150:, :2] = False
    obs[0] = True
    crm_at_max(x, obs)


def crm_ordinary():
    crm_at_max(crm_data(711, 300)[0])


def crm_refusal(change, *names):
    def check():
        x, _ = crm_data(712, 100)
        obs = np.ones(x.shape, bool)
        change(x, obs)
        with_names = lambda: _core.fit_crm(x.ravel(), obs.ravel(), *x.shape)
        refuses(with_names, *names)
    return check


def _hide_item_2(x, obs):
    obs[:, 2] = False


def _every_item_constant(x, obs):
    x[:] = np.linspace(0.2, 0.8, x.shape[1])


# ---------------------------------------------------------------- lognormal response times

def rt_data(seed, n, j):
    rng = np.random.default_rng(seed)
    tau = rng.normal(0, 0.4, n)
    beta, alpha = rng.normal(4, 0.3, j), rng.uniform(1.5, 3, j)
    return np.exp(beta[None] - tau[:, None] + rng.normal(size=(n, j)) / alpha[None]), rng


def rt_constant():
    t, _ = rt_data(3, 400, 6)
    t[:, 0] = 30.0
    fit = _core.fit_rt_lognormal(t.ravel(), None, 400, 6)
    ref = _core.fit_rt_lognormal(t[:, 1:].ravel(), None, 400, 5)
    assert fit["excluded_items"] == [0] and fit["alpha"][0] == np.inf
    near(fit["loglik"], ref["loglik"])
    assert fit["alpha"][1:] == ref["alpha"] and fit["sigma_tau"] == ref["sigma_tau"]
    assert fit["tau_eap"] == ref["tau_eap"] and fit["converged"] == ref["converged"]


def rt_marginal(logt, alpha, beta, sigma_tau):
    cov = np.diag(1 / alpha ** 2) + sigma_tau ** 2
    return stats.multivariate_normal(beta, cov).logpdf(logt).sum()


def rt_at_max(t, observed=None):
    n, j = t.shape
    fit = _core.fit_rt_lognormal(t.ravel(), None if observed is None else observed.ravel(), n, j)
    logt = np.log(t)
    if observed is None:
        nll = lambda v: -rt_marginal(logt, np.exp(v[:j]), v[j:2 * j], np.exp(v[2 * j]))
    else:
        def nll(v):
            alpha, beta, s = np.exp(v[:j]), v[j:2 * j], np.exp(v[2 * j])
            total = 0.0
            for row, seen in zip(logt, observed):
                cov = np.diag(1 / alpha[seen] ** 2) + s ** 2
                total += stats.multivariate_normal(beta[seen], cov).logpdf(row[seen]) if seen.any() else 0.0
            return -total
    found = np.concatenate([np.log(fit["alpha"]), fit["beta"], [np.log(fit["sigma_tau"])]])
    plain = np.concatenate([np.zeros(j), np.nanmean(np.where(observed if observed is not None else True, logt,
                                                              np.nan), 0), [np.log(0.3)]])
    at_maximum(fit, fit["loglik"], nll, [found, plain])


def rt_tiny():
    rt_at_max(rt_data(4, 25, 5)[0])


def rt_ordinary():
    rt_at_max(rt_data(5, 300, 8)[0])


def rt_linked():
    # Persons 0-39 answer items 0-2, persons 40-79 items 3-5, person 0 every item.
    t, _ = rt_data(6, 80, 6)
    obs = np.ones(t.shape, bool)
    obs[:40, 3:] = obs[40:, :3] = False
    obs[0] = True
    rt_at_max(t, obs)


def rt_refusal(change, *names):
    def check():
        t, _ = rt_data(7, 50, 4)
        obs = np.ones(t.shape, bool)
        change(t, obs)
        refuses(lambda: _core.fit_rt_lognormal(t.ravel(), obs.ravel(), *t.shape), *names)
    return check


def rt_at_floor(change, item):
    """Times of one item within a hair of (or equal to) another's: its residual variance belongs below any
    floor, so the fit is held at var_floor and says so."""
    def check():
        t, _ = rt_data(3, 400, 6)
        change(t)
        fit = _core.fit_rt_lognormal(t.ravel(), None, 400, 6)
        not_converged(fit)
        assert fit["termination_reason"] == f"var_floor_reached (item {item})" and fit["alpha"][item] == 100.0
    return check


def _near_copy(t):
    lt = np.log(t[:, 1])
    t[:, 0] = 30 * np.exp(1e-7 * (lt - lt.mean()))


def _copy(t):
    t[:, 0] = t[:, 1]


def crm_identical():
    x, _ = crm_data(713, 300)
    x[:, 3] = x[:, 0]
    crm_at_max(x)


def _every_time_constant(t, obs):
    t[:] = np.arange(1.0, t.shape[1] + 1.0) * 10.0


# ---------------------------------------------------------------- joint speed-accuracy covariance

def joint_data(seed, n, j, rho=0.5, sigma_tau=0.4):
    rng = np.random.default_rng(seed)
    c = rho * sigma_tau
    theta, tau = rng.multivariate_normal([0, 0], [[1, c], [c, sigma_tau ** 2]], size=n).T
    alpha, beta = rng.uniform(1.5, 2.5, j), rng.normal(4, 0.3, j)
    a, b = rng.uniform(0.8, 2.0, j), rng.normal(0, 0.8, j)
    t = np.exp(beta - tau[:, None] + rng.normal(size=(n, j)) / alpha)
    u = (rng.uniform(size=(n, j)) < special.expit(a * theta[:, None] + b)).astype(float)
    return u, t, a, b, alpha, beta


def joint_loglik(u, t, a, b, alpha, beta, rho, sigma_tau, q=21):
    """The marginal likelihood over q Gauss-Hermite nodes x_k of theta: given theta = x_k, the log-times
    less beta are normal with mean -rho sigma_tau x_k and covariance diag(1 / alpha^2) + sigma_tau^2 (1 -
    rho^2) (tau given theta integrated out)."""
    x, w = gauss_hermite(q)
    c = rho * sigma_tau
    logit = a[None] * x[:, None] + b[None]                                        # (k, i)
    acc = u @ -np.logaddexp(0, -logit).T + (1 - u) @ -np.logaddexp(0, logit).T    # (person, k)
    cov = np.diag(1 / alpha ** 2) + max(sigma_tau ** 2 - c ** 2, 1e-12)
    d = np.log(t) - beta
    speed = stats.multivariate_normal(np.zeros(len(alpha)), cov).logpdf(d[:, None, :] + c * x[None, :, None])
    return special.logsumexp(np.log(w)[None] + acc + speed.reshape(len(u), q), axis=1).sum()


def joint_check(u, t, a, b, alpha, beta):
    n, j = u.shape
    fit = _core.fit_speed_accuracy_covariance(u.ravel(), t.ravel(), None, a, b, alpha, beta, n, j)

    nll = lambda v: -joint_loglik(u, t, a, b, alpha, beta, v[0], v[1])
    at_maximum(fit, fit["loglik"], nll, [[fit["rho"], fit["sigma_tau"]], [0.0, 0.3]],
               bounds=[(-0.999, 0.999), (0.01, None)])


def joint_constant():
    u, t, a, b, alpha, beta = joint_data(21, 150, 6)
    t[:, 3] = 55.0
    joint_check(u, t, a, b, alpha, beta)


def joint_extreme_top():
    u, t, a, b, alpha, beta = joint_data(22, 150, 6)
    u[:, 1] = 1.0
    joint_check(u, t, a, b, alpha, beta)


def joint_tiny():
    joint_check(*joint_data(23, 30, 6))


def joint_rho_at_bound():
    # tau = 0.4 theta: the likelihood rises up to rho 1, past the clamp at 0.999, with sigma_tau free or fixed.
    u, t, a, b, alpha, beta = joint_data(0, 300, 8, 1.0, 0.4)
    for fixed in (None, 0.4):
        fit = _core.fit_speed_accuracy_covariance(u.ravel(), t.ravel(), None, a, b, alpha, beta, 300, 8,
                                                  fix_sigma_tau=fixed)
        not_converged(fit)
        assert fit["termination_reason"] == "rho_floor_reached" and fit["rho"] == pytest.approx(0.999, abs=1e-12)


# A fit capped a few iterations short of where it converges by itself.
def crm_capped():
    x = crm_data(711, 300)[0]
    capped_below_own_stop(lambda m: _core.fit_crm(x.ravel(), np.ones(x.size, bool), *x.shape, **budget(m)),
                          r"max_iter( \(.*\))?")


def rt_capped():
    t = rt_data(5, 300, 8)[0]
    capped_below_own_stop(lambda m: _core.fit_rt_lognormal(t.ravel(), None, *t.shape, **budget(m)),
                          r"max_iter_reached( \(.*\))?")


def joint_capped():
    u, t, a, b, alpha, beta = joint_data(24, 300, 8)
    capped_below_own_stop(lambda m: _core.fit_speed_accuracy_covariance(u.ravel(), t.ravel(), None, a, b, alpha, beta,
                                                                        300, 8, **budget(m)),
                          r"max_iter_reached( \(.*\))?")


def budget(max_iter):
    return {} if max_iter is None else dict(max_iter=max_iter)


CASES = [
    Case(CRM, "constant item", crm_constant),
    Case(CRM, "extreme item top", crm_extreme(True)),
    Case(CRM, "extreme item bottom", crm_extreme(False)),
    Case(CRM, "tiny sample", crm_tiny),
    Case(CRM, "near-constant item", crm_near_constant(1, 300), "300 persons"),
    Case(CRM, "near-constant item", crm_near_constant(3, 500), "500 persons"),
    Case(CRM, "linked through one unit", crm_linked),
    Case(CRM, "ordinary data", crm_ordinary),
    Case(CRM, "item never observed", crm_refusal(_hide_item_2, r"^item 2 has no observed responses")),
    Case(CRM, "every item left out", crm_refusal(_every_item_constant, r"\bitem 0\b", "no item is left to fit")),
    Case(RT, "constant item", rt_constant),
    Case(RT, "tiny sample", rt_tiny),
    Case(CRM, "identical items", crm_identical),
    Case(RT, "near-constant item", rt_at_floor(_near_copy, 0)),
    Case(RT, "identical items", rt_at_floor(_copy, 0)),
    Case(RT, "ordinary data", rt_ordinary),
    Case(RT, "linked through one unit", rt_linked),
    Case(RT, "item never observed", rt_refusal(_hide_item_2, "every item must be observed by at least one person")),
    Case(RT, "every item left out", rt_refusal(_every_time_constant, r"\bitem 0\b", "no item is left to fit")),
    Case(JOINT, "constant item", joint_constant),
    Case(JOINT, "extreme item top", joint_extreme_top),
    Case(JOINT, "tiny sample", joint_tiny),
    # rho 0.99 and a speed spread of 0.02: slow EMs on two parameters
    Case(JOINT, "correlation near 1", lambda: joint_check(*joint_data(2, 300, 8, 0.99, 0.4)), "rho .99"),
    Case(JOINT, "correlation near 1", joint_rho_at_bound, "rho 1: held at the clamp"),
    Case(JOINT, "ordinary data", lambda: joint_check(*joint_data(2, 300, 8, 0.3, 0.02)), "sigma_tau .02"),
    Case(CRM, "capped below its own stop", crm_capped),
    Case(RT, "capped below its own stop", rt_capped),
    Case(JOINT, "capped below its own stop", joint_capped),
]

_CONTINUOUS = "responses are continuous values in (0, 1): there are no categories"
_TIMES = "response times are positive reals: there are no categories"
_NO_RATERS = "the design has persons and items only: no raters"
_NO_GROUPS = "the fit has no groups"
_NO_COMPARISONS = "the fit does not compare pairs: no winner and no linking design"
_ONE_SCALE = "one continuous scale per item: nothing can separate"


def _not_applicable(categories, extreme, constant_item_kind):
    notes = {
        "constant rater": _NO_RATERS, "extreme rater top": _NO_RATERS, "extreme rater bottom": _NO_RATERS,
        "unused lowest category": categories, "unused middle category": categories,
        "unused highest category": categories, "unused category masked": categories,
        "unused category one group": categories,
        "disconnected design": _NO_COMPARISONS, "perfect winner": _NO_COMPARISONS,
        "separation": _ONE_SCALE, "empty group": _NO_GROUPS, "group with no data": _NO_GROUPS,
        "constant column": constant_item_kind,
    }
    notes.update(extreme)
    return notes


_FREE_ITEMS = {"alike within one group": _NO_GROUPS, "tiny group": _NO_GROUPS,
               "steep anchors": "no item is fixed: every item is estimated"}
_NO_START = "the fit takes no caller's start: it starts from the data's moments"
_ONE_TRAIT = "one trait: no correlation is estimated"

NOT_APPLICABLE = {
    CRM: _not_applicable(_CONTINUOUS, {**_FREE_ITEMS, "category used once": _CONTINUOUS,
                                       "start at a boundary": _NO_START, "correlation near 1": _ONE_TRAIT,
                                       "near-duplicate items": "continuous responses: a copy within a hair is "
                                                               "the near-constant item row"},
                         "a column is an item here: the constant item case"),
    RT: _not_applicable(_TIMES, {"extreme item top": "times have no highest value",
                                 "extreme item bottom": "times have no lowest value (any positive time is legal)",
                                 **_FREE_ITEMS, "category used once": _TIMES,
                                 "start at a boundary": _NO_START + " (fix_sigma_tau fixes, it does not start)",
                                 "correlation near 1": "one speed trait: no correlation is estimated",
                                 "near-duplicate items": "times: a copy within a hair is the near-constant item row"},
                        "a column is an item here: the constant item case"),
    JOINT: _not_applicable(
        "the 0/1 responses have only two categories (the extreme item cases) and the times none",
        {"extreme item bottom": "the item parameters are fixed inputs: an item everyone fails is the mirror of "
                                "the extreme item top case",
         "start at a boundary": "the fit takes no caller's start (fix_sigma_tau fixes sigma_tau, it does not start)",
         "near-duplicate items": "the item parameters are fixed inputs: a copy of an item is the identical items row"},
        "a column is an item here: the constant item case"),
}
