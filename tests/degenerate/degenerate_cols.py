"""Degenerate data for the entries that standardise data columns (factor extraction, reliability), the
sandwich least squares and logistic-regression DIF."""

import re

import numpy as np
from scipy import optimize

from degenerate_table import Case, near, not_converged, refuses
from vozo_ortavel import _core, _regression_core

ZERO_VARIANCE = re.escape("column 2 has zero variance; Pearson correlation undefined")


def one_factor(n, seed=11, p=5):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=n)
    return f[:, None] * 0.7 + rng.normal(size=(n, p)) * 0.7


def with_constant(x, value=0.1, column=2):
    x = x.copy()
    x[:, column] = value  # 0.1 is no binary fraction: its column mean is rounded
    return np.ascontiguousarray(x).ravel()


def likert(n=100, seed=3, p=5):
    """Five-point responses of one factor; column 2 answered in the top category by everyone."""
    x = np.clip(np.round(one_factor(n, seed, p) * 1.2 + 3.0), 1, 5)
    x[:, 2] = 5.0
    return np.ascontiguousarray(x).ravel()


def corr(x):
    return np.corrcoef(x, rowvar=False)


def uls_one_factor(r):
    """Unweighted least squares of one factor over the off-diagonal correlations (SciPy), communalities
    kept in [0, 0.995] as the fit keeps its uniquenesses in [0.005, 1]."""
    p = r.shape[0]
    iu = np.triu_indices(p, 1)

    def loss(lam):
        return np.sum((r[iu] - np.outer(lam, lam)[iu]) ** 2)

    best = min((optimize.minimize(loss, np.full(p, s), method="L-BFGS-B", bounds=[(-0.9975, 0.9975)] * p,
                                  options={"ftol": 1e-15, "gtol": 1e-12}) for s in (0.3, 0.7)),
               key=lambda o: o.fun)
    return best.x, best.fun


# Factor and reliability entries, called on flat n x 5 data.
DATA_CALLS = {
    "_core.minres_fa_from_data": lambda d, n: _core.minres_fa_from_data(d, n, 5, 1),
    "_core.glb_fa_from_data": lambda d, n: _core.glb_fa_from_data(d, n, 5),
    "_core.omega_total_1f_from_data": lambda d, n: _core.omega_total_1f_from_data(d, n, 5),
    "_core.velicer_map_from_data": lambda d, n: _core.velicer_map_from_data(d, n, 5, 2),
    "_core.parallel_analysis": lambda d, n: _core.parallel_analysis(d, n, 5, 20, 95, 1),
    "_core.guttman_lambdas": lambda d, n: _core.guttman_lambdas(d, n, 5, 100, 1),
}


def refuses_constant(entry, data):
    def check():
        message = re.escape("item 2 has non-positive variance") if entry == "_core.cronbach_alpha" else ZERO_VARIANCE
        call = (lambda: _core.cronbach_alpha(data, 100, 5)) if entry == "_core.cronbach_alpha" else \
            (lambda: DATA_CALLS[entry](data, 100))
        refuses(call, message)
    return check


# Each result against a reference computed here, on 30 persons by default.
def tiny_minres(x=None):
    x = one_factor(30) if x is None else x
    n = len(x)
    _, ref = uls_one_factor(corr(x))
    r = _core.minres_fa_from_data(x.ravel(), n, 5, 1)
    assert r["converged"]
    near(r["objective"], ref, tol=1e-8)


def tiny_omega(x=None):
    x = one_factor(30) if x is None else x
    n = len(x)
    lam, _ = uls_one_factor(corr(x))
    lam *= np.sign(lam.sum())
    s = lam.sum() ** 2
    near(_core.omega_total_1f_from_data(x.ravel(), n, 5)["omega_total"], s / (s + np.sum(1 - lam**2)), tol=1e-4)


def uls_loadings(r, psi, nf):
    w, v = np.linalg.eigh(r - np.diag(psi))
    return v[:, ::-1][:, :nf] * np.sqrt(np.maximum(w[::-1][:nf], 0.0))


def tiny_glb(x=None):
    # Five variables take two factors here; the reference is the same least-squares criterion over the
    # uniquenesses, minimised by SciPy, and the bound's ratio on its communalities.
    x = one_factor(30) if x is None else x
    n = len(x)
    rr = corr(x)
    r = _core.glb_fa_from_data(x.ravel(), n, 5)
    if not r["converged"]:
        return not_converged(r)
    nf = r["nf"]
    iu = np.triu_indices(5, 1)

    def loss(psi):
        lam = uls_loadings(rr, psi, nf)
        return np.sum((rr[iu] - (lam @ lam.T)[iu]) ** 2)

    best = min((optimize.minimize(loss, np.full(5, s), method="L-BFGS-B", bounds=[(0.005, 1.0)] * 5,
                                  options={"ftol": 1e-15, "gtol": 1e-12}) for s in (0.3, 0.6)),
               key=lambda o: o.fun)
    h = np.sum(uls_loadings(rr, best.x, nf) ** 2, axis=1)
    near(r["glb"], (rr.sum() - 5 + h.sum()) / rr.sum(), tol=1e-3)


def tiny_map(x=None):
    x = one_factor(30) if x is None else x
    n = len(x)
    rr = corr(x)
    off = ~np.eye(5, dtype=bool)
    w, v = np.linalg.eigh(rr)
    a = v[:, -1:] * np.sqrt(w[-1])
    c = rr - a @ a.T
    pc = c / np.sqrt(np.outer(np.diag(c), np.diag(c)))
    f2 = _core.velicer_map_from_data(x.ravel(), n, 5, 2)["f2"]
    near(f2[0], np.mean(rr[off] ** 2), tol=1e-12)
    near(f2[1], np.mean(pc[off] ** 2), tol=1e-10)


def tiny_parallel(x=None):
    x = one_factor(30) if x is None else x
    n = len(x)
    r = _core.parallel_analysis(x.ravel(), n, 5, 20, 95, 1)
    np.testing.assert_allclose(r["eigenvalues"], np.sort(np.linalg.eigvalsh(corr(x)))[::-1], atol=1e-10)


def tiny_guttman(x=None):
    x = one_factor(30) if x is None else x
    n = len(x)
    rr = corr(x)
    vt, p = rr.sum(), 5
    s2 = np.sum(rr[~np.eye(p, dtype=bool)] ** 2)
    r = _core.guttman_lambdas(x.ravel(), n, 5, 100, 1)
    near(r["lambda1"], 1 - p / vt, tol=1e-12)
    near(r["lambda2"], (vt - p + np.sqrt(s2 * p / (p - 1))) / vt, tol=1e-12)
    near(r["lambda6"], (vt - p + np.sum(1 - 1 / np.diag(np.linalg.inv(rr)))) / vt, tol=1e-10)


def tiny_alpha(x=None):
    x = one_factor(30) if x is None else x
    n = len(x)
    c = np.cov(x, rowvar=False)
    near(_core.cronbach_alpha(x.ravel(), n, 5), 5 / 4 * (1 - np.trace(c) / c.sum()), tol=1e-12)


TINY = {
    "_core.minres_fa_from_data": tiny_minres, "_core.glb_fa_from_data": tiny_glb,
    "_core.omega_total_1f_from_data": tiny_omega, "_core.velicer_map_from_data": tiny_map,
    "_core.parallel_analysis": tiny_parallel, "_core.guttman_lambdas": tiny_guttman,
    "_core.cronbach_alpha": tiny_alpha,
}

FACTOR_CHECKS = TINY  # each takes its data
FACTOR_ENTRIES = list(DATA_CALLS) + ["_core.cronbach_alpha"]

CASES = []
for _entry in FACTOR_ENTRIES:
    CASES += [
        Case(_entry, "constant column", refuses_constant(_entry, with_constant(one_factor(100)))),
        Case(_entry, "extreme item top", refuses_constant(_entry, likert())),
        Case(_entry, "tiny sample", TINY[_entry]),
    ]


# Least squares: a dummy with one non-zero entry leaves its row a leverage of 1, which rounding brings
# to 1 less an ulp or so; the row is refused by index.
def ols_single_dummy():
    rng = np.random.default_rng(4)
    x = np.column_stack([np.ones(40), rng.normal(size=(40, 2)), np.eye(40)[:, 7] * 2.5])
    y = x[:, 1] + rng.normal(size=40)
    refuses(lambda: _regression_core.fit_ols_hc(x, y, "HC3"), re.escape("hat diagonal out of range at row 7: "))


def ols_tiny():
    rng = np.random.default_rng(2)
    x = np.column_stack([np.ones(25), rng.normal(size=(25, 2))])
    y = x @ [1.0, 0.5, -0.3] + rng.normal(size=25)
    r = _regression_core.fit_ols_hc(x, y, "HC3")
    b, *_ = np.linalg.lstsq(x, y, rcond=None)
    xtx = np.linalg.inv(x.T @ x)
    h = np.einsum("ij,jk,ik->i", x, xtx, x)
    e = y - x @ b
    v = xtx @ (x.T * (e / (1 - h)) ** 2) @ x @ xtx
    np.testing.assert_allclose(r["se"], np.sqrt(np.diag(v)), rtol=1e-10)


CASES += [
    Case("_regression_core.fit_ols_hc", "constant column", ols_single_dummy, "dummy with one non-zero entry"),
    Case("_regression_core.fit_ols_hc", "tiny sample", ols_tiny),
]


# Logistic DIF.
def dif_data(n=200, j=10, seed=7):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n)
    group = rng.integers(0, 2, n)
    b = rng.normal(size=j)
    y = (rng.random((n, j)) < 1 / (1 + np.exp(-(theta[:, None] - b)))).astype(np.int64)
    return y, group.astype(np.int64)


def dif_rows(entry, y, group):
    n, j = y.shape
    fn = _core.logistic_dif if entry == "_core.logistic_dif" else _core.logistic_dif_purified
    return fn(y.ravel(), group, n, j)


def left_out(entry, y, group, item=0):
    r = dif_rows(entry, y, group)
    not_converged({"converged": r["converged"][item]})
    assert np.isnan(r["chi2_total"][item]) and np.isnan(r["p_total"][item]) and r["flagged_bh"][item] is False
    return r


def dif_extreme(entry, value):
    def check():
        y, g = dif_data()
        y[:, 0] = value
        left_out(entry, y, g)
    return check


def dif_one_group(entry):
    def check():
        y, g = dif_data()
        y[g == 1, 0] = 1  # every focal person right: the group coefficient has no finite maximum
        left_out(entry, y, g)
    return check


def dif_score_separation(entry):
    def check():
        # In the focal group, item 0 is right exactly for the persons above the median total score: the
        # focal slope runs off however the reference group answers.
        y, g = dif_data()
        total = y.sum(axis=1)
        cut = np.median(total[g == 1])
        y[g == 1, 0] = (total[g == 1] > cut).astype(np.int64)
        y[(g == 1) & (total == cut), 0] = 0
        left_out(entry, y, g)
    return check


def logit_max(x, y):
    def nll(b):
        eta = x @ b
        return -np.sum(y * eta - np.logaddexp(0, eta))
    return -optimize.minimize(nll, np.zeros(x.shape[1]), method="BFGS", options={"gtol": 1e-10}).fun


def dif_reference_check(entry, y, g):
    """Each item is either left out (a group with its responses separated) or its omnibus statistic is the
    one of the likelihoods maximised here, on the matching score of the final anchor (every item, when
    nothing is purified away)."""
    n, j = y.shape
    r = dif_rows(entry, y, g)
    anchor = np.asarray(r.get("anchor", [True] * j))
    checked = 0
    for t in range(j):
        if not r["converged"][t]:
            continue
        s = (y[:, anchor].sum(axis=1) + (0 if anchor[t] else y[:, t])).astype(float)
        c = s - s.mean()
        x0 = np.column_stack([np.ones(n), c])
        x2 = np.column_stack([x0, g, c * g])
        near(r["chi2_total"][t], 2 * (logit_max(x2, y[:, t]) - logit_max(x0, y[:, t])), tol=1e-4)
        checked += 1
    assert checked >= 1


def dif_tiny(entry):
    return lambda: dif_reference_check(entry, *dif_data(n=40, j=6, seed=2))


LOGISTIC = ["_core.logistic_dif", "_core.logistic_dif_purified"]
for _entry in LOGISTIC:
    CASES += [
        Case(_entry, "extreme item top", dif_extreme(_entry, 1)),
        Case(_entry, "extreme item bottom", dif_extreme(_entry, 0)),
        Case(_entry, "unused category one group", dif_one_group(_entry)),
        Case(_entry, "separation", dif_score_separation(_entry)),
        Case(_entry, "empty group", lambda e=_entry: refuses(
            lambda: dif_rows(e, *dif_data()[:1], np.zeros(200, dtype=np.int64)),
            re.escape("both a reference (0) and a focal (1) group must be present"))),
        Case(_entry, "tiny sample", dif_tiny(_entry)),
    ]


NO_RATERS = "one score per person and variable: no raters"
NO_COMPARISONS = "no paired comparisons"
CONTINUOUS = {
    "constant item": "the same data as 'constant column' (an item is a data column)",
    "extreme item bottom": "the same column as 'extreme item top' (a constant column at either end)",
    "constant rater": NO_RATERS, "extreme rater top": NO_RATERS, "extreme rater bottom": NO_RATERS,
    "unused lowest category": "columns are standardised, categories are not modelled",
    "unused middle category": "columns are standardised, categories are not modelled",
    "unused highest category": "columns are standardised, categories are not modelled",
    "unused category masked": "complete data only: no mask",
    "unused category one group": "no groups",
    "disconnected design": NO_COMPARISONS, "perfect winner": NO_COMPARISONS,
    "separation": "no response model", "empty group": "no groups", "group with no data": "no groups",
}
BINARY = {
    "constant item": "0/1 responses: a constant item is one answered in an extreme category (top, bottom)",
    "constant column": "0/1 responses: a constant item is one answered in an extreme category (top, bottom)",
    "constant rater": "no raters", "extreme rater top": "no raters", "extreme rater bottom": "no raters",
    "unused lowest category": "0/1 items: the lowest unused is 'extreme item top'",
    "unused highest category": "0/1 items: the highest unused is 'extreme item bottom'",
    "unused middle category": "0/1 items have no middle category",
    "unused category masked": "complete 0/1 data: no mask",
    "disconnected design": NO_COMPARISONS, "perfect winner": NO_COMPARISONS,
    "group with no data": "complete 0/1 data: every person of a group answers every item",
}
OLS = {
    "constant item": "a design of regressors, no items", "extreme item top": "no items",
    "extreme item bottom": "no items", "constant rater": "no raters", "extreme rater top": "no raters",
    "extreme rater bottom": "no raters", "unused lowest category": "no categories",
    "unused middle category": "no categories", "unused highest category": "no categories",
    "unused category masked": "no mask", "unused category one group": "no groups",
    "disconnected design": NO_COMPARISONS, "perfect winner": NO_COMPARISONS,
    "separation": "least squares: no response model to separate", "empty group": "no groups",
    "group with no data": "no groups",
}
NOT_APPLICABLE = {e: CONTINUOUS for e in FACTOR_ENTRIES}
NOT_APPLICABLE.update({e: BINARY for e in LOGISTIC})
NOT_APPLICABLE["_regression_core.fit_ols_hc"] = OLS


# Coefficient alpha on the newer patterns: identical or near-dependent items leave alpha defined (its
# closed form on the sample covariance), items answered alike leave nothing to sum, and a shift that
# puts the spread within rounding of the magnitude is a constant column.
def alpha_closed_form(x):
    c = np.cov(x, rowvar=False)
    p = x.shape[1]
    return p / (p - 1) * (1 - np.trace(c) / c.sum())


def alpha_near(make, shift=0.0):
    def check():
        x = make()  # the reference on the values less the shift (exact), where NumPy's sums are exact
        near(_core.cronbach_alpha(np.ascontiguousarray(x).ravel(), *x.shape), alpha_closed_form(x - shift),
             tol=1e-12)
    return check


def alpha_identical():
    x = np.clip(np.round(one_factor(100) * 1.2 + 3.0), 1, 5)
    x[:, 4] = x[:, 1]
    return x


def alpha_near_constant():
    x = one_factor(100)
    x[:, 3] = 0.5 + 1e-6 * (x[:, 0] - x[:, 0].mean())
    return x


def alpha_shifted():
    return np.clip(np.round(one_factor(100) * 1.2 + 3.0), 1, 5) + 2.0 ** 46


CASES += [
    Case("_core.cronbach_alpha", "ordinary data", alpha_near(lambda: one_factor(100))),
    Case("_core.cronbach_alpha", "ordinary data", alpha_near(alpha_shifted, 2.0 ** 46), "shifted to 2^46"),
    Case("_core.cronbach_alpha", "identical items", alpha_near(alpha_identical)),
    Case("_core.cronbach_alpha", "near-constant item", alpha_near(alpha_near_constant)),
    Case("_core.cronbach_alpha", "every item left out",
         lambda: refuses(lambda: _core.cronbach_alpha(np.tile([1.0, 3.0, 2.0, 4.0, 5.0], 100), 100, 5),
                         re.escape("item 0 has non-positive variance"))),
    Case("_core.cronbach_alpha", "constant column",
         lambda: refuses(lambda: _core.cronbach_alpha(
             (np.clip(np.round(one_factor(100) * 1.2 + 3.0), 1, 5) + 2.0 ** 50).ravel(), 100, 5),
             re.escape("item 0 has non-positive variance")), "spread within rounding at 2^50"),
]
NOT_APPLICABLE["_core.cronbach_alpha"] = dict(
    CONTINUOUS, **{
        "item never observed": "complete data only: no mask",
        "alike within one group": "no groups", "tiny group": "no groups",
        "linked through one unit": "one persons x items table: no linked design",
        "steep anchors": "no anchors: nothing is fixed",
        "category used once": "columns are summed, categories are not modelled",
    })
