"""The patterns of thin data for the Rasch, diagnosis, comparison, response-time, multilevel, DIF and
factor entries: each case against a reference written here or in its family's file; each pattern an
entry's data cannot express has its reason."""

import re

import numpy as np
from scipy.optimize import minimize
from scipy.special import expit, log_expit, logsumexp

import degenerate_cdm as cdm
import degenerate_cols as cols
import degenerate_connect as connect
import degenerate_cont as cont
from degenerate_table import Case, near, not_converged, refuses
from vozo_ortavel import _core

# ---------------------------------------------------------------- conditional Rasch and its LR test

def cml_near(y):
    r = connect.cml(y)
    assert r["converged"]
    near(r["loglik"], connect.cml_maximum(y)[0])


def rasch_identical():
    y = connect.rasch_data(80, 5, seed=11)
    y[:, 3] = y[:, 1]
    cml_near(y)


def rasch_near_constant():
    y = connect.rasch_data(80, 5, seed=11)
    y[:, 2] = 1
    y[np.argmin(y.sum(1)), 2] = 0  # one person fails it: its difficulty is finite and very low
    cml_near(y)


def andersen_near(y, group):
    r = connect.andersen(y, group)
    assert r["converged"] and r["excluded_items"] == []
    near(r["lr"], connect.andersen_reference(y, group))


def andersen_check(y, group):
    """Left-out items aside, the LR statistic of the CML maxima written here."""
    r = connect.andersen(y, group)
    kept = [j for j in range(y.shape[1]) if j not in r["excluded_items"]]
    assert r["converged"]
    near(r["lr"], connect.andersen_reference(y[:, kept], group))


def andersen_every_item_left_out():
    y = np.tile([1, 0, 1, 0], (40, 1))
    refuses(lambda: connect.andersen(y, np.arange(40) % 2), r"item")


def cml_every_item_left_out():
    refuses(lambda: connect.cml(np.tile([1, 0, 1, 0], (40, 1))), r"item")


def andersen_tiny_group():
    y = connect.rasch_data(60, 4, seed=8)
    andersen_check(y, (np.arange(60) < 5).astype(np.int64))  # a group of five


def andersen_near_constant():
    y = connect.rasch_data(200, 5, seed=9)
    y[:, 2] = 1
    y[np.argmin(y.sum(1)), 2] = 0
    andersen_check(y, np.arange(200) % 2)


def andersen_ordinary():
    y = connect.rasch_data(300, 6, seed=3)
    andersen_near(y, np.arange(300) % 2)


def lltm_item_never_observed():
    y, obs = connect.lltm_data(300, 4)
    obs = obs.copy()
    obs[:, 5] = False
    refuses(lambda: connect.lltm(y, obs, connect.Q), r"item 5")


def lltm_identical():
    y, obs = connect.lltm_data(300, 4)
    y = y.copy()
    y[:, 8] = y[:, 1]
    connect.lltm_near(y, obs)


def lltm_ordinary():
    y, obs = connect.lltm_data(400, 9)
    r = connect.lltm(y, obs, connect.Q, compute_lr=False)
    assert r["converged"]
    near(r["loglik_trace"][-1], connect.lltm_maximum(y, obs, np.c_[np.ones(len(connect.Q)), connect.Q]))


def lltm_every_item_left_out():
    y, obs = connect.lltm_data(100, 4)
    y = np.zeros_like(y)
    y[:, ::2] = 1
    refuses(lambda: connect.lltm(y, obs, connect.Q), r"item")


# ---------------------------------------------------------------- diagnosis fits (free profile prior)

CDM_FITS = {"_core.fit_cdm": _core.fit_cdm, "_core.fit_gdina": _core.fit_gdina, "_core.fit_seq_gdina": _core.fit_seq_gdina}


def cdm_against_tight(entry, change=None, n=400, seed=3):
    """A fit at the default stop that says converged is within 0.01 of the same EM run to tol 1e-12."""
    def check():
        y = cdm.dina_data(n, cdm.Q10, seed)
        if change is not None:
            change(y)
        fn = CDM_FITS[entry]
        r, tight = cdm.call(fn, y, cdm.Q10), cdm.call(fn, y, cdm.Q10, tol=1e-12, max_iter=20000)
        assert tight["converged"]
        if r["converged"]:
            near(cdm.loglik(r), cdm.loglik(tight))
    return check


def cdm_never_observed(entry):
    def check():
        y = cdm.dina_data(200, cdm.Q10, 3)
        obs = np.ones(y.shape, bool)
        obs[:, 4] = False
        refuses(lambda: cdm.call(CDM_FITS[entry], y, cdm.Q10, obs), r"^item 4 has no observed responses")
    return check


def cdm_every_item_alike(entry):
    def check():
        # Every item at its bound: the supremum, each item adding n ln(1 - eps).
        y = np.zeros((100, len(cdm.Q10)))
        y[:, ::2] = 1
        if entry == "_core.fit_seq_gdina":
            refuses(lambda: cdm.call(CDM_FITS[entry], y, cdm.Q10), r"^item 1 never leaves category 0")
            return
        r = cdm.call(CDM_FITS[entry], y, cdm.Q10)
        near(cdm.loglik(r), y.size * np.log1p(-cdm.EPS), tol=1e-9)
        for j in range(len(cdm.Q10)):
            cdm.at_bound(r, j, int(y[0, j]))
    return check


def _identical(y):
    y[:, 7] = y[:, 0]


def _used_once(y):
    y[:, 3] = 0
    y[5, 3] = 1


def seq_qr_ordinary():
    y = cdm.dina_data(400, cdm.Q10, 3, n_cat=3)
    steps = np.full(len(cdm.Q10), 2)
    r = cdm.call_qr(y, cdm.Q10, steps)
    n, j = y.shape
    obs = np.ones(n * j, bool)
    step_q = np.repeat(cdm.Q10, steps, axis=0)
    tight = _core.fit_seq_gdina_qr(y.ravel(), obs, step_q.ravel().astype(np.int64), steps.astype(np.int64), n, j,
                                   cdm.Q10.shape[1], tol=1e-12, max_iter=20000)
    assert tight["converged"]
    if r["converged"]:
        near(cdm.loglik(r), cdm.loglik(tight))


# ---------------------------------------------------------------- DIF and factor entries

def dif_check(entry, change, n=200, j=10, seed=7):
    def check():
        y, g = cols.dif_data(n, j, seed)
        change(y, g)
        cols.dif_reference_check(entry, y, g)
    return check


def _dif_identical(y, g):
    y[:, 4] = y[:, 1]


def _dif_once(y, g):
    y[:, 2] = 0
    y[7, 2] = 1


def _dif_tiny_group(y, g):
    g[:] = 0
    g[:5] = 1


def dif_every_item_alike(entry):
    def check():
        y, g = cols.dif_data()
        y[:] = 0
        y[:, ::2] = 1
        r = cols.dif_rows(entry, y, g)
        assert not any(r["converged"]) and all(np.isnan(r["chi2_total"]))
    return check


def factor_near_identical(entry):
    def check():
        x = cols.one_factor(100)
        x[:, 3] = x[:, 1] + 1e-3 * np.random.default_rng(1).normal(size=100)
        cols.FACTOR_CHECKS[entry](x)
    return check


def factor_identical(entry):
    def check():
        x = cols.one_factor(100)
        x[:, 3] = x[:, 1]
        if entry in ("_core.minres_fa_from_data", "_core.glb_fa_from_data", "_core.omega_total_1f_from_data",
                     "_core.guttman_lambdas"):
            refuses(lambda: cols.DATA_CALLS[entry](x.ravel(), 100),
                    re.escape("correlation matrix is singular (column 3 is a combination"))
        else:
            cols.FACTOR_CHECKS[entry](x)
    return check


def factor_ordinary(entry):
    return lambda: cols.FACTOR_CHECKS[entry](cols.one_factor(200))


# ---------------------------------------------------------------- comparisons

def bt_loglik(wins, log_a):
    return float(np.sum(wins * (log_a[:, None] - np.logaddexp.outer(log_a, log_a))))


def bt_near(wins):
    r = _core.bradley_terry_mm(wins.ravel(), wins.shape[0])
    o = minimize(lambda x: -bt_loglik(wins, np.r_[0.0, x]), np.zeros(wins.shape[0] - 1), method="BFGS",
                 options={"gtol": 1e-10})
    near(bt_loglik(wins, np.asarray(r["params"])), -o.fun)


def two_blocks_one_link(half, seed):
    """Win counts within objects {0..half-1} and {half..2 half-1}; the blocks meet only through one comparison
    of half-1 and half, each way once."""
    rng = np.random.default_rng(seed)
    wins = np.zeros((2 * half, 2 * half))
    for block in (range(half), range(half, 2 * half)):
        for i in block:
            for j in block:
                if i != j:
                    wins[i, j] = rng.integers(1, 6)
    wins[half - 1, half] = wins[half, half - 1] = 1
    return wins


def bt_two_blocks_one_link():
    bt_near(two_blocks_one_link(5, 3))


def bt_ordinary():
    rng = np.random.default_rng(5)
    s = rng.normal(size=8)
    p = 1 / (1 + np.exp(-(s[:, None] - s[None, :])))
    wins = rng.binomial(20, p).astype(float)
    np.fill_diagonal(wins, 0)
    bt_near(wins)


def bratt_near(wins, ties):
    r = _core.bratt_mm(wins.ravel(), ties.ravel(), wins.shape[0])
    o = minimize(lambda x: -connect.bratt_loglik(wins, ties, np.r_[0.0, x]), np.zeros(wins.shape[0]),
                 method="BFGS", options={"gtol": 1e-10})
    near(r["log_likelihood"], -o.fun)


def bratt_ordinary():
    rng = np.random.default_rng(6)
    wins = rng.integers(1, 8, (6, 6)).astype(float)
    np.fill_diagonal(wins, 0)
    ties = rng.integers(0, 3, (6, 6)).astype(float)
    ties = np.triu(ties, 1) + np.triu(ties, 1).T
    bratt_near(wins, ties)


def bratt_one_link():
    ties = np.zeros((8, 8))
    ties[0, 1] = ties[1, 0] = 1
    bratt_near(two_blocks_one_link(4, 7), ties)


# ---------------------------------------------------------------- response times with fixed items

def joint_identical():
    u, t, a, b, alpha, beta = cont.joint_data(24, 150, 6)
    u[:, 4], t[:, 4] = u[:, 2], t[:, 2]
    a[4], b[4], alpha[4], beta[4] = a[2], b[2], alpha[2], beta[2]
    cont.joint_check(u, t, a, b, alpha, beta)


def joint_ordinary():
    cont.joint_check(*cont.joint_data(25, 300, 8))


def joint_steep():
    u, t, a, b, alpha, beta = cont.joint_data(26, 150, 6)
    a = np.full_like(a, 6.0)
    cont.joint_check(u, t, a, b, alpha, beta)


# ---------------------------------------------------------------- the table

CASES = [
    Case("_core.fit_rasch_cml", "identical items", lambda: rasch_identical()),
    Case("_core.fit_rasch_cml", "near-constant item", rasch_near_constant),
    Case("_core.fit_rasch_cml", "category used once", rasch_near_constant),
    Case("_core.fit_rasch_cml", "ordinary data", lambda: cml_near(connect.rasch_data(300, 6, seed=3))),
    Case("_core.fit_rasch_cml", "every item left out", cml_every_item_left_out),
    Case("_core.andersen_lr_test", "every item left out", andersen_every_item_left_out),
    Case("_core.andersen_lr_test", "tiny group", andersen_tiny_group),
    Case("_core.andersen_lr_test", "ordinary data", andersen_ordinary),
    Case("_core.andersen_lr_test", "near-constant item", andersen_near_constant),
    Case("_core.andersen_lr_test", "identical items", lambda: andersen_near(
        *(lambda y: (np.c_[y, y[:, 1]], np.arange(len(y)) % 2))(connect.rasch_data(200, 4, seed=6)))),
    Case("_core.fit_lltm", "item never observed", lltm_item_never_observed),
    Case("_core.fit_lltm", "identical items", lltm_identical),
    Case("_core.fit_lltm", "ordinary data", lltm_ordinary),
    Case("_core.fit_lltm", "every item left out", lltm_every_item_left_out),
    Case("_core.bradley_terry_mm", "linked through one unit", bt_two_blocks_one_link),
    Case("_core.bradley_terry_mm", "ordinary data", bt_ordinary),
    Case("_core.bratt_mm", "linked through one unit", bratt_one_link),
    Case("_core.bratt_mm", "ordinary data", bratt_ordinary),
    Case("_core.fit_speed_accuracy_covariance", "identical items", joint_identical),
    Case("_core.fit_speed_accuracy_covariance", "ordinary data", joint_ordinary),
    Case("_core.fit_speed_accuracy_covariance", "steep anchors", joint_steep),
    Case("_core.fit_seq_gdina_qr", "ordinary data", seq_qr_ordinary),
]
for _entry in CDM_FITS:
    CASES += [
        Case(_entry, "item never observed", cdm_never_observed(_entry)),
        Case(_entry, "every item left out", cdm_every_item_alike(_entry)),
        Case(_entry, "identical items", cdm_against_tight(_entry, _identical)),
        Case(_entry, "near-constant item", cdm_against_tight(_entry, _used_once)),
        Case(_entry, "ordinary data", cdm_against_tight(_entry)),
    ]
for _entry in cols.LOGISTIC:
    CASES += [
        Case(_entry, "identical items", dif_check(_entry, _dif_identical)),
        Case(_entry, "near-constant item", dif_check(_entry, _dif_once)),
        Case(_entry, "category used once", dif_check(_entry, _dif_once)),
        Case(_entry, "tiny group", dif_check(_entry, _dif_tiny_group)),
        Case(_entry, "ordinary data", dif_check(_entry, lambda y, g: None)),
        Case(_entry, "every item left out", dif_every_item_alike(_entry)),
        Case(_entry, "alike within one group", dif_check(_entry, lambda y, g: y.__setitem__((g == 0, 3), 0))),
    ]
for _entry in cols.FACTOR_ENTRIES:
    CASES += [
        Case(_entry, "near-constant item", factor_near_identical(_entry)),
        Case(_entry, "identical items", factor_identical(_entry)),
        Case(_entry, "ordinary data", factor_ordinary(_entry)),
    ]

NO_GROUPS = "no groups"
NO_ANCHORS = "no fixed items: every item parameter is estimated"
NO_DESIGN = "every person answers every item: no design of links"
BINARY_ONCE = "0/1 responses: a category used once is the near-constant item case"
COMPLETE = "complete data only: no mask"
CONTINUOUS = "continuous columns: no categories"

_RASCH = {"item never observed": "complete 0/1 data: no mask", "alike within one group": NO_GROUPS,
          "linked through one unit": "the separated and unlinked designs are the 'disconnected design' rows",
          "steep anchors": NO_ANCHORS, "tiny group": NO_GROUPS}
_CDM = {"alike within one group": cdm.NO_GROUPS, "linked through one unit": cdm.NO_DESIGN,
        "steep anchors": NO_ANCHORS, "tiny group": cdm.NO_GROUPS}
_COMPARISONS = {p: connect.COMPARISONS for p in (
    "item never observed", "every item left out", "alike within one group", "steep anchors", "near-constant item",
    "identical items", "category used once", "tiny group")}
_FACTOR = {"item never observed": COMPLETE,
           "every item left out": "a constant column is refused by name (the 'constant column' row): none is left out",
           "alike within one group": NO_GROUPS, "linked through one unit": NO_DESIGN, "steep anchors": NO_ANCHORS,
           "category used once": CONTINUOUS, "tiny group": NO_GROUPS}

NOT_APPLICABLE = {
    "_core.fit_rasch_cml": {**_RASCH, "alike within one group": NO_GROUPS},
    "_core.andersen_lr_test": {**{k: v for k, v in _RASCH.items() if k not in ("tiny group",)},
                               "alike within one group": "the 'unused category one group' rows: an item alike in "
                                                         "one group is left out of every fit",
                               "category used once": BINARY_ONCE},
    "_core.fit_lltm": {"alike within one group": NO_GROUPS, "tiny group": NO_GROUPS,
                       "linked through one unit": "the normal ability distribution links every item",
                       "steep anchors": "items are tied through the design, none is fixed",
                       "near-constant item": "the 'extreme item' rows hold an item fitted through the design",
                       "category used once": BINARY_ONCE},
    "_core.bradley_terry_mm": _COMPARISONS,
    "_core.bratt_mm": _COMPARISONS,
    "_core.fit_speed_accuracy_covariance": {
        "item never observed": "the item parameters are given: an unobserved item adds nothing",
        "every item left out": "the item parameters are given: nothing is left out",
        "alike within one group": NO_GROUPS, "tiny group": NO_GROUPS,
        "linked through one unit": NO_DESIGN,
        "near-constant item": "the 'constant item' row (times of one item all equal)",
        "category used once": "0/1 responses and continuous times: the constant and extreme item rows"},
    "_core.fit_seq_gdina_qr": {**_CDM,
                               "item never observed": "the fit_seq_gdina row: one validation serves both",
                               "every item left out": "the fit_seq_gdina row: one validation serves both",
                               "identical items": "the fit_seq_gdina row: the same EM on a reparametrised Q",
                               "near-constant item": "the fit_seq_gdina row: the same EM on a reparametrised Q",
                               "category used once": "the fit_seq_gdina row: the same EM on a reparametrised Q"},
}
for _entry in CDM_FITS:
    NOT_APPLICABLE[_entry] = {**_CDM, "category used once": BINARY_ONCE}
NOT_APPLICABLE["_core.fit_seq_gdina"]["category used once"] = "the near-constant item row: its item uses category 1 once"
for _entry in cols.LOGISTIC:
    NOT_APPLICABLE[_entry] = {"item never observed": COMPLETE, "linked through one unit": NO_DESIGN,
                              "steep anchors": "the matching score is the observed total: no fixed items"}
for _entry in cols.FACTOR_ENTRIES:
    NOT_APPLICABLE[_entry] = dict(_FACTOR)


# ---------------------------------------------------------------- confirmatory fits

import degenerate_bifac as bifac  # noqa: E402
import degenerate_mixed as mixed  # noqa: E402
from vozo_ortavel import _multilevel_core, _regression_core  # noqa: E402

CFA = ("_core.fit_2pl", "_core.fit_grm", "_core.fit_gpcm", "_core.fit_nominal_model")


def cfa(entry, y, obs=None, **kw):
    n, j = y.shape
    obs = np.ones(y.shape, bool) if obs is None else obs
    if entry == "_core.fit_2pl":
        return _core.fit_2pl(y.astype(float).ravel(), obs.ravel(), np.ones(j, np.int64), n, j, 1, **kw)
    return getattr(_core, entry.split(".")[1])(y.ravel(), obs.ravel(), np.ones(j, np.int64), n, j, 1,
                                              int(y.max()) + 1, **kw)


def cfa_data(entry):
    return mixed.binary() if entry == "_core.fit_2pl" else mixed.graded()


def _cfa_identical(y):
    y[:, 3] = y[:, 1]


def _cfa_once(y):
    top = y.max()
    y[:, 2] = np.minimum(y[:, 2], top - 1)
    y[0, 2] = top  # the top category of item 2 used once


def _linked_by_one(y):
    obs = np.zeros(y.shape, bool)
    j = y.shape[1]
    obs[: len(y) // 2, : j // 2 + 1] = True
    obs[len(y) // 2:, j // 2:] = True
    obs[0] = True  # one person answers every item
    return obs


def mhrm_never_observed():
    y = mixed.binary()
    obs = np.ones(y.shape, bool)
    obs[:, 2] = False
    refuses(lambda: mixed.mhrm(y, observed=obs), r"item 2")


# ---------------------------------------------------------------- multilevel fits and least squares

def ctar_never_observed():
    ro, t, resp = bifac.ctar_design(30, 6, 1.2, 0.4)
    resp[:, 3] = np.nan
    refuses(lambda: bifac.ctar(ro, t, resp), re.escape("each item must have at least one observed response (item 3)"))


def ctar_every_item_alike():
    ro, t, resp = bifac.ctar_design(30, 6, 1.2, 0.4)
    resp[:] = 0.0
    resp[:, ::2] = 1.0
    refuses(lambda: bifac.ctar(ro, t, resp), r"item")


def ols_check(x):
    rng = np.random.default_rng(8)
    y = x[:, 1] + rng.normal(size=len(x))
    r = _regression_core.fit_ols_hc(x, y, "HC3")
    b, *_ = np.linalg.lstsq(x, y, rcond=None)
    np.testing.assert_allclose(r["beta"], b, rtol=1e-8, atol=1e-10)


def ols_design(n=200, seed=4):
    rng = np.random.default_rng(seed)
    return np.column_stack([np.ones(n), rng.normal(size=(n, 3))])


def ols_identical():
    x = ols_design()
    x[:, 3] = x[:, 1]
    refuses(lambda: _regression_core.fit_ols_hc(x, np.ascontiguousarray(x[:, 2]), "HC3"),
            re.escape("(column 3 is a combination"))


def ols_near_identical():
    x = ols_design()
    x[:, 3] = x[:, 1] + 1e-3 * np.random.default_rng(1).normal(size=len(x))
    ols_check(x)


def crossed_never_observed():
    y, ro, ci, w, a, b, dense = bifac.crossed()
    y = y.copy()
    y[:, 2] = np.nan
    fit = _multilevel_core.estimate_crossed_person_effects(
        y.ravel(), np.asarray(ro, np.uint64), np.asarray(ci, np.uint64), np.asarray(w, float), a, b, np.zeros(0),
        np.array([0, 4, 7], np.uint64), y.shape[0], y.shape[1], 7, 1.0, 100, 1e-10, 2, "cpu")
    ref = _multilevel_core.estimate_crossed_person_effects(
        np.delete(y, 2, 1).ravel(), np.asarray(ro, np.uint64), np.asarray(ci, np.uint64), np.asarray(w, float),
        np.delete(a, 2), np.delete(b, 2), np.zeros(0), np.array([0, 4, 7], np.uint64), y.shape[0], y.shape[1] - 1, 7,
        1.0, 100, 1e-10, 2, "cpu")
    np.testing.assert_allclose(fit["effects"], ref["effects"], atol=1e-10)


CASES += [
    Case("_core.fit_mhrm", "item never observed", mhrm_never_observed),
    Case("_core.fit_mhrm", "every item left out", lambda: refuses(
        lambda: mixed.mhrm(np.tile([1, 0, 1, 0, 1, 0], (100, 1))), r"item")),
    Case("_multilevel_core.fit_hierarchical_ctar_rasch", "item never observed", ctar_never_observed),
    Case("_multilevel_core.fit_hierarchical_ctar_rasch", "every item left out", ctar_every_item_alike),
    Case("_multilevel_core.fit_longitudinal_state", "ordinary data", lambda: bifac.longitudinal_matches_polyfit(False)),
    Case("_multilevel_core.estimate_crossed_person_effects", "ordinary data", bifac.crossed_at_penalised_mode),
    Case("_multilevel_core.estimate_crossed_person_effects", "item never observed", crossed_never_observed),
    Case("_regression_core.fit_ols_hc", "identical items", ols_identical),
    Case("_regression_core.fit_ols_hc", "near-constant item", ols_near_identical),
    Case("_regression_core.fit_ols_hc", "ordinary data", lambda: ols_check(ols_design())),
]
STOCHASTIC = "a stochastic fit: no deterministic reference within 0.01 (its refusals are covered)"
NOT_APPLICABLE["_core.fit_mhrm"] = {
    "alike within one group": NO_GROUPS, "tiny group": NO_GROUPS, "steep anchors": NO_ANCHORS,
    "linked through one unit": STOCHASTIC, "near-constant item": STOCHASTIC, "identical items": STOCHASTIC,
    "category used once": STOCHASTIC, "ordinary data": STOCHASTIC}
JOINT_MAP = ("a joint MAP fit by L-BFGS whose status is the optimizer's own gradient test, not an EM stop rule "
             "(its clamp status is the 'tiny sample' row)")
NOT_APPLICABLE["_multilevel_core.fit_hierarchical_ctar_rasch"] = {
    "alike within one group": NO_GROUPS, "tiny group": NO_GROUPS, "steep anchors": NO_ANCHORS,
    "linked through one unit": "every respondent shares the item intercepts and the population",
    "near-constant item": JOINT_MAP, "identical items": JOINT_MAP, "ordinary data": JOINT_MAP,
    "category used once": "0/1 responses: the near-constant item case"}
NO_ITEMS = "one value per occasion: no items"
NOT_APPLICABLE["_multilevel_core.fit_longitudinal_state"] = {
    p: NO_ITEMS for p in ("item never observed", "every item left out", "alike within one group", "steep anchors",
                          "near-constant item", "identical items", "category used once")}
NOT_APPLICABLE["_multilevel_core.fit_longitudinal_state"].update({
    "linked through one unit": "each respondent is fitted alone", "tiny group": "each respondent is fitted alone"})
GIVEN = "the item parameters are given: only the person effects are estimated"
NOT_APPLICABLE["_multilevel_core.estimate_crossed_person_effects"] = {
    "every item left out": GIVEN, "alike within one group": GIVEN, "steep anchors": GIVEN,
    "near-constant item": GIVEN, "identical items": GIVEN, "category used once": GIVEN,
    "linked through one unit": "the 'disconnected design' row: the prior links every classification",
    "tiny group": "the 'empty group' row"}
NOT_APPLICABLE["_regression_core.fit_ols_hc"] = {
    "item never observed": "complete data: no mask", "every item left out": "regressors, no items",
    "alike within one group": NO_GROUPS, "linked through one unit": "no design of links",
    "steep anchors": "no fixed parameters", "category used once": "no categories", "tiny group": NO_GROUPS}


# ---------------------------------------------------------------- mixed-format and testlet fits

def mixed_default(y, obs=None, **kw):
    n, j = y.shape
    return _core.fit_mixed_items(y.ravel(), n, j, ["gpcm"] * j, np.full(j, int(y.max()) + 1, np.int64),
                                 observed=None if obs is None else obs.ravel(), **kw)


def testlet_default(y, obs=None, **kw):
    n, j = y.shape
    obs = np.ones(y.shape, bool) if obs is None else obs
    return _core.fit_testlet(y.astype(float).ravel(), obs.ravel(), (np.arange(j) % 2).astype(np.int64), n, j, 2,
                             model="rasch", **kw)


def _trace_end(r):
    return r["loglik_trace"][-1]


# entry: (fit(y, observed=None, **settings), its data, the log-likelihood of a result)
THIN = {entry: (lambda y, obs=None, e=entry, **kw: cfa(e, y, obs, **kw), lambda e=entry: cfa_data(e), _trace_end)
        for entry in CFA}
THIN["_core.fit_mixed_items"] = (mixed_default, mixed.graded, lambda r: r["loglik"])
THIN["_core.fit_testlet"] = (testlet_default, mixed.binary, _trace_end)


def thin_against_tight(entry, change=None, obs_of=None):
    """Converged at the defaults => within 0.01 of the same fit run to tol 1e-11 (or it says not converged)."""
    def check():
        fit, data, loglik = THIN[entry]
        y = data().copy()
        if change is not None:
            change(y)
        obs = None if obs_of is None else obs_of(y)
        r, tight = fit(y, obs), fit(y, obs, max_iter=20000, tol=1e-11)
        if r["converged"] and tight["converged"]:
            near(loglik(r), loglik(tight))
    return check


def thin_never_observed(entry):
    def check():
        fit, data, _ = THIN[entry]
        y = data()
        obs = np.ones(y.shape, bool)
        obs[:, 2] = False
        refuses(lambda: fit(y, obs), r"item 2")
    return check


def thin_every_item_alike(entry):
    def check():
        fit, data, _ = THIN[entry]
        y = np.zeros_like(data())
        y[:, ::2] = 1
        refuses(lambda: fit(y), r"item")
    return check


for _entry in THIN:
    CASES += [
        Case(_entry, "item never observed", thin_never_observed(_entry)),
        Case(_entry, "every item left out", thin_every_item_alike(_entry)),
        Case(_entry, "linked through one unit", thin_against_tight(_entry, obs_of=_linked_by_one)),
        Case(_entry, "near-constant item", thin_against_tight(_entry, _cfa_once)),
    ]
    NOT_APPLICABLE.setdefault(_entry, {}).update(
        {"alike within one group": NO_GROUPS, "tiny group": NO_GROUPS, "steep anchors": NO_ANCHORS})


# ---------------------------------------------------------------- confirmatory fits: the EM's stop

def cfa_ordinary(entry):
    """Ordinary data at the defaults: converged, within 0.01 of the same fit run to tol 1e-11."""
    def check():
        y = cfa_data(entry)
        r, tight = cfa(entry, y), cfa(entry, y, max_iter=20000, tol=1e-11)
        assert r["converged"] and tight["converged"]
        near(r["loglik_trace"][-1], tight["loglik_trace"][-1])
    return check


def cfa_capped(entry):
    """The free fit stops by itself after N iterations; capped at N - 2 or N - 1 it is not converged."""
    def check():
        y = cfa_data(entry)
        free = cfa(entry, y)
        assert free["converged"]
        for cap in (free["n_iter"] - 2, free["n_iter"] - 1):
            capped = cfa(entry, y, max_iter=cap)
            not_converged(capped)
            assert capped["n_iter"] == cap and capped["termination_reason"].startswith("max_iter_reached")
    return check


def _cfa_near_duplicate(y):
    """Item 3 a copy of item 1 but for three persons."""
    y[:, 3] = y[:, 1]
    rows = np.random.default_rng(0).choice(len(y), 3, replace=False)
    y[rows, 3] = (y[rows, 3] + 1) % (y.max() + 1)


def twopl_1d_penalised(y, loading, intercept, q=21, ridge=0.001):
    """fit_2pl's objective with one trait: the marginal log-likelihood less ridge/2 of the squared
    loadings and intercepts."""
    return (bifac.twopl_loglik(y.astype(float), loading, intercept, q)
            - 0.5 * ridge * (np.sum(loading ** 2) + np.sum(intercept ** 2)))


def cfa_held(entry, change):
    """Items 1 and 3 alike (but for a few persons): the likelihood rises as their slopes grow, so the fit
    holds item 1's at the box and says so; for the 2PL, steeper loadings of both items gain on NumPy's
    penalised objective."""
    def check():
        y = cfa_data(entry).copy()
        change(y)
        r = cfa(entry, y)
        not_converged(r)
        word = "loading" if entry == "_core.fit_2pl" else "slope"
        assert r["termination_reason"] == f"{word}_at_bound (item 1)"
        if entry == "_core.fit_2pl":
            a, b = np.array(r["loading"]), np.array(r["intercept"])
            assert abs(a[1]) == 10.0
            steeper = a.copy()
            steeper[[1, 3]] *= 1.01
            assert twopl_1d_penalised(y, steeper, b) > twopl_1d_penalised(y, a, b) + 1e-3
    return check


def two_traits(n, rho, seed, j=12):
    """Two traits correlated rho (the same trait where rho is 1), items split between them: slopes
    U(0.8, 2), intercepts N(0, 1)."""
    rng = np.random.default_rng(seed)
    if rho == 1.0:
        theta = np.repeat(rng.normal(size=(n, 1)), 2, axis=1)
    else:
        theta = rng.multivariate_normal([0, 0], [[1, rho], [rho, 1]], size=n)
    a, b = rng.uniform(0.8, 2.0, j), rng.normal(0, 1, j)
    pattern = np.repeat(np.eye(2, dtype=np.int64), j // 2, axis=0)
    y = (rng.random((n, j)) < 1 / (1 + np.exp(-(theta[:, pattern.argmax(1)] * a + b)))).astype(float)
    return y, pattern


def twopl_2d_max(y, pattern, r, q, ridge=0.001):
    """The maximum of fit_2pl's penalised objective with two correlated traits (the q x q Gauss-Hermite
    grid mapped through the correlation's Cholesky factor), by L-BFGS-B with the analytic gradient from
    the fit's point; loadings in [-10, 10], the correlation in [-0.999, 0.999]."""
    x, w = bifac.gh(q)
    z = np.stack(np.meshgrid(x, x, indexing="ij"), -1).reshape(-1, 2)
    log_w = np.log(np.outer(w, w)).ravel()
    free = pattern.astype(bool)
    nf, j = free.sum(), y.shape[1]

    def negative(v):
        a = np.zeros(pattern.shape)
        a[free] = v[:nf]
        b, rho = v[nf:nf + j], v[-1]
        s = np.sqrt(1 - rho * rho)
        theta = np.c_[z[:, 0], rho * z[:, 0] + s * z[:, 1]]
        eta = theta @ a.T + b
        cell = y @ log_expit(eta).T + (1 - y) @ log_expit(-eta).T + log_w
        per = logsumexp(cell, axis=1)
        post = np.exp(cell - per[:, None])
        resid = post.T @ y - post.sum(0)[:, None] * expit(eta)  # nodes x items
        ga = resid.T @ theta
        gr = (resid @ a[:, 1]) @ (z[:, 0] - rho / s * z[:, 1])
        value = per.sum() - 0.5 * ridge * (np.sum(v[:nf] ** 2) + np.sum(b ** 2))
        grad = np.r_[ga[free] - ridge * v[:nf], resid.sum(0) - ridge * b, gr]
        return -value, -grad

    start = np.r_[np.array(r["loading"])[free.ravel()], r["intercept"], r["corr"][1]]
    res = minimize(negative, start, jac=True, method="L-BFGS-B",
                   bounds=[(-10, 10)] * nf + [(None, None)] * j + [(-0.999, 0.999)],
                   options=dict(maxiter=5000, ftol=1e-15, gtol=1e-9))
    return -res.fun, -negative(start)[0]


def corr_fit(y, pattern, **kw):
    n, j = y.shape
    return _core.fit_2pl(y.ravel(), np.ones(y.size, bool), pattern.ravel(), n, j, 2, estimate_corr=True, **kw)


def corr_high(seed=3, tol=None, cap=None):
    """Traits correlated 0.95 (600 persons): the correlation step's EM crawls, and still the free fit ends
    within 0.01 of its maximum; capped below where it stops by itself it is not converged."""
    def check():
        y, pattern = two_traits(600, 0.95, seed)
        kw = {} if tol is None else dict(tol=tol)
        r = corr_fit(y, pattern, **kw)
        assert r["converged"]
        near(*reversed(twopl_2d_max(y, pattern, r, 21)))
        if cap is not None:
            assert cap < r["n_iter"]
            not_converged(corr_fit(y, pattern, max_iter=cap, **kw))
    return check


def corr_creeping():
    """The two traits are one (2000 persons, q 11, max_iter 5000): converged only at the maximum."""
    y, pattern = two_traits(2000, 1.0, 1)
    r = corr_fit(y, pattern, q=11, max_iter=5000)
    if r["converged"]:
        near(*reversed(twopl_2d_max(y, pattern, r, 11)))


def corr_at_one():
    """The two traits are one: the correlation's maximum lies on the clamp 0.999, which the EM creeps
    towards; at the defaults the fit runs out of iterations, given more it names the pair held there."""
    y, pattern = two_traits(1000, 1.0, 2, j=8)
    not_converged(corr_fit(y, pattern))
    r = corr_fit(y, pattern, max_iter=5000)
    not_converged(r)
    assert r["termination_reason"] == "correlation_at_bound (traits 0, 1)" and r["corr"][1] == 0.999


for _entry in CFA:
    CASES += [
        Case(_entry, "identical items", cfa_held(_entry, _cfa_identical)),
        Case(_entry, "ordinary data", cfa_ordinary(_entry)),
        Case(_entry, "capped below its own stop", cfa_capped(_entry)),
    ]
    NOT_APPLICABLE[_entry].update({
        "category used once": "the near-constant item row: its top category is used once",
        "start at a boundary": "the entry takes no start from the caller"})
CASES += [
    Case("_core.fit_2pl", "near-duplicate items", cfa_held("_core.fit_2pl", _cfa_near_duplicate)),
    *(Case("_core.fit_2pl", "correlation near 1", corr_high(seed), f"defaults seed {seed}") for seed in (2, 3, 5)),
    Case("_core.fit_2pl", "correlation near 1", corr_high(tol=1e-2, cap=73), "tol 1e-2"),
    Case("_core.fit_2pl", "correlation near 1", corr_at_one, "traits alike"),
    Case("_core.fit_2pl", "correlation near 1", corr_creeping, "creeping to the clamp",
         known_fault="the correlation creeps to its clamp gaining about 1.5e-6 per iteration for some 18,000 "
                     "iterations; a plain step gaining less than tol after an extrapolation passes the check, "
                     "which looks no further than 1,000 iterations ahead: converged at 0.9966, 0.019 short"),
]
for _entry in CFA[1:]:
    NOT_APPLICABLE[_entry].update({
        "correlation near 1": "the traits are independent N(0, 1): no correlation is estimated",
        "near-duplicate items": "graded items: a copy but for a few persons is held at the slope box as the identical "
                                "items row is"})
