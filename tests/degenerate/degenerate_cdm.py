"""Cognitive diagnosis fits on degenerate but legal data.

An item every respondent fails (or passes) has its maximum with its success probabilities at the bound,
where it adds the same term to every profile: the other items and the log-likelihood are those of the
fit without it (plus its own term, n * ln(1 - 1e-6)). A Q column of zeros is refused by name. On tiny
samples a converged fit is at a maximum of a likelihood written plainly here: SciPy started from the
fitted point finds nothing higher.
"""

import re

import numpy as np
from numpy.polynomial import hermite_e
from scipy.optimize import minimize

from degenerate_table import Case, near, refuses
from vozo_ortavel import _core

EPS = 1e-6
Q10 = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1],
                [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]])
NODES, WEIGHTS = hermite_e.hermegauss(41)
WEIGHTS = WEIGHTS / WEIGHTS.sum()


def profiles(k):
    return (np.arange(2 ** k)[:, None] >> np.arange(k)) & 1


def dina_data(n, q, seed, slip=0.1, guess=0.2, n_cat=2):
    """DINA responses (continuation steps of one mastery pattern when n_cat > 2), profiles uniform."""
    rng = np.random.default_rng(seed)
    k = q.shape[1]
    alpha = profiles(k)[rng.choice(2 ** k, size=n, p=np.full(2 ** k, 2.0 ** -k))]
    p = np.where((alpha @ q.T) == q.sum(1), 1 - slip, guess)
    y = np.zeros(p.shape)
    for step in range(n_cat - 1):
        y += (rng.random(p.shape) < p) & (y == step)
    return y


def call(fn, y, q, observed=None, **kw):
    n, j = y.shape
    obs = np.ones(n * j, bool) if observed is None else np.asarray(observed, bool).ravel()
    return fn(y.ravel(), obs, np.asarray(q).ravel().astype(np.int64), n, j, q.shape[1], **kw)


def call_qr(y, q, steps, observed=None):
    n, j = y.shape
    obs = np.ones(n * j, bool) if observed is None else np.asarray(observed, bool).ravel()
    step_q = np.repeat(np.asarray(q), steps, axis=0)
    return _core.fit_seq_gdina_qr(y.ravel(), obs, step_q.ravel().astype(np.int64), np.asarray(steps, np.int64),
                                  n, j, q.shape[1])


def loglik(r):
    return r["loglik_trace"][-1]


# ---------------------------------------------------------------- item parameters, keyed by item

def item_params(r, item):
    """The fitted parameters of one item, whichever form the result has."""
    if "slip" in r:
        return np.array([r["slip"][item], r["guess"][item]])
    if "item_prob" in r:
        off = r["item_off"]
        return np.array(r["item_prob"][off[item]:off[item + 1]])
    if "s_off" in r:
        off = r["s_off"]
        return np.array(r["step_prob"][off[item]:off[item + 1]])
    spo, so = r["spo"], r["step_off"]
    return np.array(r["step_prob"][spo[so[item]]:spo[so[item + 1]]])


def n_items(r):
    return len(r["slip"]) if "slip" in r else len(r.get("item_off", r.get("cat_off"))) - 1


def structural(r):
    return np.array(r.get("attr_slope", []) + r.get("attr_intercept", []))


def same_as_without(full, reduced, item, n_observed, recoded=False):
    """`full` (with the degenerate item) equals `reduced` (the data without it): log-likelihood, profile
    distribution and every other item's parameters. With `recoded` the item stays in `reduced` with its
    unused step removed, so only the other items are compared."""
    near(loglik(full), loglik(reduced) + n_observed * np.log1p(-EPS))
    assert full["converged"] == reduced["converged"] and full["n_iter"] == reduced["n_iter"]
    np.testing.assert_allclose(full["profile_prob"], reduced["profile_prob"], atol=1e-8)
    # The attribute slopes are weakly determined on 40 to 60 persons: the EM amplifies the two fits'
    # rounding differences along its path, so they agree to 1e-6 only.
    np.testing.assert_allclose(structural(full), structural(reduced), atol=1e-6)
    others = [i for i in range(n_items(full)) if i != item]
    for pos, i in enumerate(others):
        np.testing.assert_allclose(item_params(full, i), item_params(reduced, pos + (recoded and pos >= item)),
                                   atol=1e-8)


def at_bound(r, item, response):
    """A constant dichotomous item sits at the bound: success probability eps (or 1 - eps) everywhere."""
    target = 1 - EPS if response == 1 else EPS
    if "slip" in r:
        np.testing.assert_allclose([1 - r["slip"][item], r["guess"][item]], [target, target], atol=1e-12)
    else:
        np.testing.assert_allclose(item_params(r, item), target, atol=1e-12)


# ---------------------------------------------------------------- the dichotomous fits

DICHOTOMOUS = {
    "_core.fit_cdm": lambda y, q, obs=None: call(_core.fit_cdm, y, q, obs),
    "_core.fit_cdm/dino": lambda y, q, obs=None: call(_core.fit_cdm, y, q, obs, model="dino"),
    "_core.fit_gdina": lambda y, q, obs=None: call(_core.fit_gdina, y, q, obs),
    "_core.fit_ho_cdm": lambda y, q, obs=None: call(_core.fit_ho_cdm, y, q, obs),
    "_core.fit_ho_gdina": lambda y, q, obs=None: call(_core.fit_ho_gdina, y, q, obs),
}


def reported_data():
    """N 40, ten items, DINA slip 0.1 guess 0.2, item 6 failed by everyone."""
    y = dina_data(40, Q10, 5)
    y[:, 6] = 0
    return y


def constant_case(fit, make, item, response, masked=False):
    def check():
        y = make()
        obs = np.ones(y.shape, bool)
        if masked:
            obs = np.random.default_rng(8).random(y.shape) > 0.15
            obs[:3] = True
            # The item's other answer occurs only behind the mask.
            y[:, item] = response
            y[~obs[:, item], item] = 1 - response
        else:
            y[:, item] = response
        keep = [i for i in range(y.shape[1]) if i != item]
        full = fit(y, Q10, obs)
        reduced = fit(y[:, keep], Q10[keep], obs[:, keep])
        at_bound(full, item, response)
        same_as_without(full, reduced, item, obs[:, item].sum())
    return check


def unmeasured_attribute(fit, message):
    def check():
        q = np.array(Q10)
        q[:, 2] = 0
        q[q.sum(1) == 0, 0] = 1  # every item keeps an attribute
        refuses(lambda: fit(dina_data(40, Q10, 5), q), re.escape(message))
    return check


# ---------------------------------------------------------------- plain likelihoods for tiny samples

def log_sig(z):
    return -np.logaddexp(0.0, -z)


def plain_loglik(y, log_cat, log_pi):
    """sum_i ln sum_l pi_l prod_j P(y_ij | l); log_cat[j] is L x categories."""
    n, j = y.shape
    rows = np.tile(log_pi, (n, 1))
    for i in range(j):
        rows += log_cat[i][:, y[:, i].astype(int)].T
    m = rows.max(1)
    return float((m + np.log(np.exp(rows - m[:, None]).sum(1))).sum())


def free_prior(z):
    z = np.append(z, 0.0)
    return z - np.logaddexp.reduce(z)


def ho_prior(a, b, k):
    z = b[:, None] + a[:, None] * NODES[None, :]
    prof = profiles(k)
    joint = prof @ log_sig(z) + (1 - prof) @ log_sig(-z) + np.log(WEIGHTS)[None, :]
    return np.logaddexp.reduce(joint, axis=1)


def groups_of(q, k):
    prof = profiles(k)
    return [(prof[:, np.flatnonzero(row)] << np.arange(row.sum())).sum(1) for row in q]


def dichotomous_model(q, kind, higher_order):
    """(number of bounded item parameters, parameters -> log-likelihood pieces) of one model."""
    k = q.shape[1]
    prof = profiles(k)
    groups = groups_of(q, k)
    if kind == "gdina":
        sizes = [2 ** row.sum() for row in q]
    else:
        sizes = [2] * len(q)
        ideal = (prof @ q.T == q.sum(1)) if kind == "dina" else (prof @ q.T > 0)
    offs = np.concatenate([[0], np.cumsum(sizes)])
    b = 1e-3

    def tables(u):
        out = []
        for i in range(len(q)):
            v = u[offs[i]:offs[i + 1]]
            if kind == "gdina":
                p = v[groups[i]]
            else:  # guess, then slip within the monotone region slip + guess <= 1 - 1e-3
                g = EPS + (1 - b - 2 * EPS) * v[0]
                s = EPS + (1 - b - g - EPS) * v[1]
                p = np.where(ideal[:, i], 1 - s, g)
            out.append(np.log(np.stack([1 - p, p], 1)))
        return out

    def prior(z):
        return ho_prior(z[:k], z[k:], k) if higher_order else free_prior(z)

    free_bounds = [(0.0, 10.0)] * k + [(None, None)] * k if higher_order else [(None, None)] * (2 ** k - 1)
    return offs[-1], free_bounds, tables, prior


def local_maximum(y, n_box, free_bounds, tables, prior, start):
    """L-BFGS-B from `start` (box parameters in [eps, 1 - eps], then the structural ones). EM runs from one
    start and finds a local maximum; a point is at one when no point near it is higher."""
    bounds = [(EPS, 1 - EPS)] * n_box + list(free_bounds)
    objective = lambda x: -plain_loglik(y, tables(x[:n_box]), prior(x[n_box:]))
    return -minimize(objective, start, method="L-BFGS-B", bounds=bounds).fun


def start_from(r, q, kind, higher_order):
    """The fitted point in the coordinates of `dichotomous_model`."""
    if kind == "gdina":
        box = np.array(r["item_prob"])
    else:
        g, s = np.array(r["guess"]), np.array(r["slip"])
        box = np.stack([(g - EPS) / (1 - 1e-3 - 2 * EPS), (s - EPS) / (1 - 1e-3 - g - EPS)], 1).ravel()
    box = np.clip(box, EPS, 1 - EPS)
    if higher_order:
        free = np.array(r["attr_slope"] + r["attr_intercept"])
    else:
        lp = np.log(r["profile_prob"])
        free = lp[:-1] - lp[-1]
    return np.concatenate([box, free])


Q6 = np.array([[1, 0], [0, 1], [1, 1], [1, 0], [0, 1], [1, 1]])
Q7 = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1]])


def at_maximum(r, best):
    """A converged fit is within 0.01 of the local maximum next to it."""
    if r["converged"]:
        near(loglik(r), best)


def tiny_case(entry, kind, higher_order, q):
    def check():
        y = dina_data(25, q, 11)
        r = DICHOTOMOUS[entry](y, q)
        n_box, free_bounds, tables, prior = dichotomous_model(q, kind, higher_order)
        at_maximum(r, local_maximum(y, n_box, free_bounds, tables, prior, start_from(r, q, kind, higher_order)))
    return check


# ---------------------------------------------------------------- the sequential fits

QS = np.array([[1, 0], [0, 1], [1, 1], [1, 0], [0, 1], [1, 1]])
SEQ = {
    "_core.fit_seq_gdina": lambda y, q, steps, obs=None: call(_core.fit_seq_gdina, y, q, obs),
    "_core.fit_seq_gdina_qr": lambda y, q, steps, obs=None: call_qr(y, q, steps, obs),
}


def seq_data():
    return dina_data(80, QS, 3, slip=0.2, guess=0.3, n_cat=3)


def seq_top_case(entry, value=2):
    """Item 5 answered `value` by everyone, its top category: the fit without it."""
    def check():
        y = seq_data()
        y[:, 5] = value
        full = SEQ[entry](y, QS, [2] * 5 + [value])
        reduced = SEQ[entry](y[:, :5], QS[:5], [2] * 5)
        np.testing.assert_allclose(item_params(full, 5), 1 - EPS, atol=1e-12)
        same_as_without(full, reduced, 5, value * len(y))
    return check


def seq_unused_case(entry, unused, masked=False):
    """Item 0 never answered in category `unused` (or only behind the mask): its step into that category's
    successor is passed by everyone who reached it, and the other items are those of the fit with the
    category merged into the next one."""
    def check():
        y = seq_data()
        obs = np.ones(y.shape, bool)
        if masked:
            obs = np.random.default_rng(4).random(y.shape) > 0.2
            y[(y[:, 0] == unused) & obs[:, 0], 0] = unused + 1
        else:
            y[y[:, 0] == unused, 0] = unused + 1
        merged = y.copy()
        merged[obs[:, 0] & (y[:, 0] > unused), 0] -= 1
        full = SEQ[entry](y, QS, [2] * 6, obs)
        reduced = SEQ[entry](merged, QS, [1] + [2] * 5, obs)
        # Item 0 has two groups and two steps: step-major per group (seq_gdina), group-major per step (qr).
        params = item_params(full, 0)
        bound = params.reshape(2, 2)[:, unused] if entry.endswith("gdina") else params.reshape(2, 2)[unused]
        np.testing.assert_allclose(bound, 1 - EPS, atol=1e-12)
        passed_everywhere = obs[:, 0] & (y[:, 0] > unused)
        near(loglik(full), loglik(reduced) + passed_everywhere.sum() * np.log1p(-EPS))
        assert full["converged"] == reduced["converged"] and full["n_iter"] == reduced["n_iter"]
        np.testing.assert_allclose(full["profile_prob"], reduced["profile_prob"], atol=1e-8)
        for i in range(1, 6):
            np.testing.assert_allclose(item_params(full, i), item_params(reduced, i), atol=1e-8)
    return check


def seq_refusal(entry, y_fix, steps, *names):
    def check():
        y = seq_data()
        y_fix(y)
        refuses(lambda: SEQ[entry](y, QS, steps), *names)
    return check


def seq_unmeasured(entry, message):
    def check():
        q = np.array(QS)
        q[:, 1] = 0
        q[q.sum(1) == 0, 0] = 1
        refuses(lambda: SEQ[entry](seq_data(), q, [2] * 6), re.escape(message))
    return check


def seq_model(q, n_steps):
    """Step probabilities of every item, group-major then step, and the free profile prior."""
    k = q.shape[1]
    groups = groups_of(q, k)
    sizes = [2 ** row.sum() * n_steps for row in q]
    offs = np.concatenate([[0], np.cumsum(sizes)])

    def tables(u):
        out = []
        for i in range(len(q)):
            st = u[offs[i]:offs[i + 1]].reshape(-1, n_steps)[groups[i]]  # L x steps
            passed = np.cumprod(np.hstack([np.ones((len(st), 1)), st]), 1)  # P(reach step t + 1)
            stop = np.hstack([1 - st, np.ones((len(st), 1))])
            out.append(np.log(passed * stop))
        return out

    return offs[-1], [(None, None)] * (2 ** k - 1), tables, free_prior


def seq_start(r, entry):
    lp = np.log(r["profile_prob"])
    box = [item_params(r, i) if entry.endswith("gdina") else item_params(r, i).reshape(2, -1).T.ravel()
           for i in range(n_items(r))]
    return np.concatenate([np.clip(np.concatenate(box), EPS, 1 - EPS), lp[:-1] - lp[-1]])


def seq_tiny_case(entry):
    def check():
        y = dina_data(25, QS, 21, slip=0.2, guess=0.3, n_cat=3)
        r = SEQ[entry](y, QS, [2] * 6)
        n_box, free_bounds, tables, prior = seq_model(QS, 2)
        at_maximum(r, local_maximum(y, n_box, free_bounds, tables, prior, seq_start(r, entry)))
    return check


# ---------------------------------------------------------------- the checks run on a G-DINA calibration

def selection_constant_case():
    """Wald selection with item 6 failed by everyone: the other items' tests are those without it."""
    def check():
        y = reported_data()
        keep = [i for i in range(10) if i != 6]
        full = call(_core.gdina_wald_selection, y, Q10)
        reduced = call(_core.gdina_wald_selection, y[:, keep], Q10[keep])
        stat = np.array(full["wald_stat"]).reshape(10, 5)
        np.testing.assert_allclose(stat[keep], np.array(reduced["wald_stat"]).reshape(9, 5), rtol=1e-6, atol=1e-9)
        assert [full["selected"][i] for i in keep] == reduced["selected"]
    return check


def q_validation_constant_case():
    """Q-matrix validation with item 6 failed by everyone: the other items as without it, the constant item
    keeps its q-vector (it has no variance to account for)."""
    def check():
        y = reported_data()
        keep = [i for i in range(10) if i != 6]
        full = call(_core.validate_q_matrix, y, Q10)
        reduced = call(_core.validate_q_matrix, y[:, keep], Q10[keep])
        for key in ("provisional_pvaf", "suggested_pvaf", "flagged"):
            np.testing.assert_allclose(np.array(full[key], float)[keep], np.array(reduced[key], float), atol=1e-8)
        suggested = np.array(full["suggested_q"]).reshape(10, 3)
        np.testing.assert_array_equal(suggested[keep], np.array(reduced["suggested_q"]).reshape(9, 3))
        np.testing.assert_array_equal(suggested[6], Q10[6])
        assert full["provisional_pvaf"][6] == 0.0 and not full["flagged"][6]
    return check


# ---------------------------------------------------------------- the higher-order fits at their maximum

RIDGE = 1e-3  # the attribute ridge: the higher-order fits maximise the log-likelihood less RIDGE / 2 |a, b|^2


def ho_penalised_at_max(entry, kind, q, y, converges=False):
    """A converged higher-order fit is within 0.01 of the maximum of its own objective, the log-likelihood
    less the attribute ridge, found by L-BFGS-B from the fitted point (with `converges`, the fit must say
    converged)."""
    r = (call(_core.fit_ho_cdm, y, q, model=kind) if entry == "_core.fit_ho_cdm" else DICHOTOMOUS[entry](y, q))
    assert r["converged"] or not converges
    n_box, free_bounds, tables, prior = dichotomous_model(q, kind, True)
    objective = lambda x: -(plain_loglik(y, tables(x[:n_box]), prior(x[n_box:]))
                            - 0.5 * RIDGE * np.sum(x[n_box:] ** 2))
    start = start_from(r, q, kind, True)
    best = minimize(objective, start, method="L-BFGS-B", bounds=[(EPS, 1 - EPS)] * n_box + list(free_bounds),
                    options=dict(maxiter=20000, ftol=1e-15, gtol=1e-10)).fun
    if r["converged"]:
        structural = np.array(r["attr_slope"] + r["attr_intercept"])
        near(loglik(r) - 0.5 * RIDGE * np.sum(structural ** 2), -best)


def one_item_attribute(q):
    """Attribute 2 required by item 2 alone (an item left without an attribute requires attribute 0)."""
    q = np.array(q)
    q[:, 2] = 0
    q[2, 2] = 1
    q[q.sum(1) == 0, 0] = 1
    return q


Q4_ALL = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [1, 1, 0, 0], [0, 0, 1, 1],
                   [1, 0, 1, 0], [0, 1, 0, 1], [1, 1, 1, 1]])
HO_KIND = {"_core.fit_ho_cdm": "dina", "_core.fit_ho_gdina": "gdina"}


def ho_case(entry, make, q, kind=None, converges=False):
    def check():
        ho_penalised_at_max(entry, kind or HO_KIND[entry], q, make(), converges)
    return check


def with_change(n, q, seed, change):
    def make():
        y = dina_data(n, q, seed)
        change(y)
        return y
    return make


def _copy_item(y):
    y[:, 9] = y[:, 0]


def _near_copy_item(y):
    y[:, 9] = y[:, 0]
    y[0, 9] = 1 - y[0, 9]


def _one_success(y):
    y[:, 3] = 0
    y[5, 3] = 1


def ho_every_item_constant(entry):
    """Every item failed by everyone: every item at its bound, the log-likelihood n * J * ln(1 - eps)."""
    def check():
        y = np.zeros((60, 10))
        r = DICHOTOMOUS[entry](y, Q10)
        assert r["converged"]
        near(loglik(r), y.size * np.log1p(-EPS))
    return check


def ho_never_observed(entry):
    def check():
        obs = np.ones((60, 10), bool)
        obs[:, 4] = False
        refuses(lambda: DICHOTOMOUS[entry](dina_data(60, Q10, 3), Q10, obs), r"^item 4 has no observed responses")
    return check


HO_CASES = []
for entry in HO_KIND:
    HO_CASES += [
        Case(entry, "ordinary data", ho_case(entry, lambda: dina_data(200, Q10, 31), Q10)),
        Case(entry, "identical items", ho_case(entry, with_change(150, Q10, 32, _copy_item), Q10)),
        Case(entry, "near-constant item", ho_case(entry, with_change(150, Q10, 33, _near_copy_item), Q10)),
        Case(entry, "category used once", ho_case(entry, with_change(150, Q10, 34, _one_success), Q10)),
        Case(entry, "every item left out", ho_every_item_constant(entry)),
        Case(entry, "item never observed", ho_never_observed(entry)),
    ]
HO_CASES += [
    # The attribute slope of an attribute measured by one item runs to its bound 10.
    Case("_core.fit_ho_cdm", "constant column", ho_case(
        "_core.fit_ho_cdm", lambda: dina_data(20, one_item_attribute(Q10), 1), one_item_attribute(Q10), "dino"),
        "one item dino"),
    # Attribute 2 and its one item move together along a direction plain DINO crosses in about 48,000 steps
    # (the stop test was met 0.079 short); at N 40 the climb leaves a local maximum 0.017 below another.
    Case("_core.fit_ho_cdm", "constant column", ho_case(
        "_core.fit_ho_cdm", lambda: dina_data(80, one_item_attribute(Q10), 4), one_item_attribute(Q10), "dino",
        converges=True), "one item dino, slow"),
    Case("_core.fit_ho_gdina", "ordinary data", ho_case("_core.fit_ho_gdina", lambda: dina_data(300, Q4_ALL, 2),
                                                         Q4_ALL), "all four required"),
    # Slow EMs: the items of a weakly measured attribute and its structural slope move together, a direction
    # plain EM crosses in about 12,000 steps (the stop test was met 0.076 and 0.235 short).
    Case("_core.fit_ho_gdina", "constant column", ho_case(
        "_core.fit_ho_gdina", lambda: dina_data(200, one_item_attribute(Q10), 2), one_item_attribute(Q10),
        converges=True), "one item"),
    Case("_core.fit_ho_gdina", "ordinary data", ho_case("_core.fit_ho_gdina", lambda: dina_data(300, Q4_ALL, 1),
                                                         Q4_ALL, converges=True), "all four required, seed 1"),
]


# ---------------------------------------------------------------- the table

def dichotomous_cases(entry):
    fit = DICHOTOMOUS[entry]
    name, _, label = entry.partition("/")
    return [
        Case(name, "constant item", constant_case(fit, reported_data, 6, 0), label),
        Case(name, "extreme item top", constant_case(fit, lambda: dina_data(60, Q10, 6), 3, 1), label),
        Case(name, "extreme item bottom", constant_case(fit, lambda: dina_data(60, Q10, 7), 9, 0), label),
        Case(name, "unused category masked", constant_case(fit, lambda: dina_data(60, Q10, 9), 4, 0, masked=True),
             label),
        Case(name, "constant column", unmeasured_attribute(
            fit, "q_matrix column 2 is all-zero (attribute measured by no item)"), label),
        Case(name, "tiny sample", tiny_case(entry, *TINY[entry]), label),
    ]


TINY = {  # entry: (item model, higher order, Q-matrix)
    "_core.fit_cdm": ("dina", False, Q6),
    "_core.fit_cdm/dino": ("dino", False, Q6),
    "_core.fit_gdina": ("gdina", False, Q6),
    "_core.fit_ho_cdm": ("dina", True, Q6),
    "_core.fit_ho_gdina": ("gdina", True, Q7),
}


CASES = [case for entry in DICHOTOMOUS for case in dichotomous_cases(entry)] + HO_CASES
for entry in SEQ:
    qr = entry.endswith("_qr")
    CASES += [
        Case(entry, "extreme item top", seq_top_case(entry)),
        Case(entry, "unused lowest category", seq_unused_case(entry, 0)),
        Case(entry, "unused middle category", seq_unused_case(entry, 1)),
        Case(entry, "unused category masked", seq_unused_case(entry, 1, masked=True)),
        Case(entry, "extreme item bottom", seq_refusal(
            entry, lambda y: y.__setitem__((slice(None), 4), 0), [2] * 6, r"\bitem 4\b",
            "declared n_steps 2" if qr else re.escape("never leaves category 0"))),
        Case(entry, "tiny sample", seq_tiny_case(entry)),
        Case(entry, "constant column", seq_unmeasured(
            entry, "attribute 1 is required by no step" if qr else
            "q_matrix column 1 is all-zero (attribute measured by no item)")),
    ]
CASES += [
    Case("_core.fit_seq_gdina", "constant item", seq_top_case("_core.fit_seq_gdina", value=1)),
    Case("_core.fit_seq_gdina_qr", "unused highest category", seq_refusal(
        "_core.fit_seq_gdina_qr", lambda y: None, [2] * 5 + [3], r"\bitem 5\b", re.escape("a declared step is unreached"))),
    Case("_core.fit_seq_gdina_qr", "constant item", seq_refusal(
        "_core.fit_seq_gdina_qr", lambda y: y.__setitem__((slice(None), 2), 1), [2] * 6, r"\bitem 2\b",
        re.escape("max observed category 1 != declared n_steps 2"))),
    Case("_core.gdina_wald_selection", "constant item", selection_constant_case()),
    Case("_core.validate_q_matrix", "constant item", q_validation_constant_case()),
]

NO_RATERS = "persons answer items; there are no raters"
NO_GROUPS = "one profile distribution for all persons; there are no groups"
NO_DESIGN = "every person is scored on the same profiles; there is no design of links or comparisons"
NO_WINNER = "there are no paired comparisons"
NO_SEPARATION = "the profiles are latent; no observed covariate can separate the responses"
COMMON = {
    "constant rater": NO_RATERS, "extreme rater top": NO_RATERS, "extreme rater bottom": NO_RATERS,
    "unused category one group": NO_GROUPS, "empty group": NO_GROUPS, "group with no data": NO_GROUPS,
    "disconnected design": NO_DESIGN,
    "perfect winner": NO_WINNER, "separation": NO_SEPARATION,
}
TWO_CATEGORIES = "responses are 0/1: an unused category makes the item constant (the constant and extreme item cases)"
NOT_APPLICABLE = {
    entry: {**COMMON, "unused lowest category": TWO_CATEGORIES, "unused middle category": TWO_CATEGORIES,
            "unused highest category": TWO_CATEGORIES}
    for entry in ("_core.fit_cdm", "_core.fit_gdina", "_core.fit_ho_cdm", "_core.fit_ho_gdina")
}
for entry in HO_KIND:
    NOT_APPLICABLE[entry].update({
        "alike within one group": NO_GROUPS, "tiny group": NO_GROUPS, "linked through one unit": NO_DESIGN,
        "steep anchors": "no item is fixed: every item is estimated"})
NOT_APPLICABLE["_core.fit_seq_gdina"] = {
    **COMMON, "unused highest category": "an item's top category is its largest observed one"}
NOT_APPLICABLE["_core.fit_seq_gdina_qr"] = dict(COMMON)
