"""Every refusal of the confirmatory EM fits (fit_2pl, fit_grm, fit_gpcm, fit_nominal_model), verbatim,
and the published signatures of the subsystem's functions."""

import inspect
import re

import numpy as np
import pytest

from vozo_ortavel import _core

Y2 = np.array([0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0])  # 4 persons x 2 items
OBS2 = np.ones(8, bool)
PAT2 = np.array([1, 1], np.int64)  # 2 items, 1 trait


def call_2pl(y=Y2, observed=OBS2, pattern=PAT2, n_persons=4, n_items=2, n_dims=1, **kw):
    return _core.fit_2pl(y, observed, pattern, n_persons, n_items, n_dims, **kw)


def flip(arr, index, value):
    out = arr.copy()
    out[index] = value
    return out


TWO_PL_CASES = [
    (dict(n_persons=0), "n_persons and n_items must be >= 1"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(max_iter=100001), "max_iter must be in 1..=100000"),
    (dict(tol=0.0), "tol must be finite and positive"),
    (dict(tol=float("nan")), "tol must be finite and positive"),
    (dict(node_rule="qmc", n_dims=7), "n_dims must be in 1..=6 for the Halton/MonteCarlo rules"),
    (dict(node_rule="mc", xi_points=0), "xi_points must be in 1..=200000 for the Halton/MonteCarlo rules; got 0"),
    (dict(node_rule="qmc", xi_points=200001),
     "xi_points must be in 1..=200000 for the Halton/MonteCarlo rules; got 200001"),
    (dict(n_dims=4),
     "n_dims must be in 1..=3 for the Gauss-Hermite grid; use xi_rule Halton/MonteCarlo for D up to 6"),
    (dict(q=0), "q must be >= 1 (Gauss-Hermite rules); got 0"),
    (dict(q=448, n_dims=2), "q^n_dims exceeds the node cap 200000"),
    (dict(q=2**40, n_dims=2), "q^n_dims exceeds the node cap 200000"),
    # q = 447 (199,809 nodes) passes the node cap and stops at the length check.
    (dict(q=447, n_dims=2, y=Y2[:7]), "y and observed must have length n_persons * n_items"),
    (dict(node_rule="qmc", xi_points=200000, n_items=301),
     "node * item table has 60200000 cells, exceeding the cap 60000000; reduce nodes or items"),
    (dict(node_rule="qmc", xi_points=200000, n_items=300),
     "y and observed must have length n_persons * n_items"),
    (dict(n_persons=2**62, n_items=4), "n_persons * n_items overflows usize"),
    (dict(observed=OBS2[:7]), "y and observed must have length n_persons * n_items"),
    (dict(pattern=np.array([1], np.int64)), "loading_pattern must have length n_items * n_dims"),
    (dict(y=flip(Y2, 3, 0.5)), "y[3] must be 0 or 1 where observed; got 0.5"),
    (dict(y=flip(Y2, 5, float("nan"))), "y[5] must be 0 or 1 where observed; got NaN"),
    (dict(pattern=np.array([1, 0], np.int64)), "item 1 loads no dimension (all-zero loading_pattern row)"),
    (dict(observed=np.array([True, False] * 4)), "item 1 has no observed responses"),
    (dict(pattern=np.array([1, 1, 1, 1], np.int64), n_dims=2),
     "dimension 0 has no pure single-loading anchor item (needed for identification; "
     "rotationally-degenerate pattern)"),
    (dict(pattern=np.array([1, 0, 1, 1], np.int64), n_dims=2),
     "dimension 1 has no pure single-loading anchor item (needed for identification; "
     "rotationally-degenerate pattern)"),
    (dict(pattern=np.array([1, 2], np.int64)), "loading_pattern entries must be 0 or 1"),
    (dict(node_rule="halton2"), "node_rule must be one of ['gh', 'qmc', 'mc']"),
    (dict(node_rule=""), "node_rule must be one of ['gh', 'qmc', 'mc']"),
    # The entry converts the pattern before it parses the node rule.
    (dict(pattern=np.array([1, -1], np.int64), node_rule="bad"), "loading_pattern entries must be 0 or 1"),
]


@pytest.mark.parametrize("kwargs,message", TWO_PL_CASES)
def test_fit_2pl_refusals(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call_2pl(**kwargs)


def test_fit_2pl_accepts():
    # Unused parameters are not checked, unobserved cells are not read, rule names are trimmed and folded.
    call_2pl(node_rule=" Halton ", q=0, max_iter=2)
    call_2pl(node_rule="GH", xi_points=0, max_iter=2)
    call_2pl(y=flip(Y2, 3, 0.5), observed=flip(OBS2, 3, False), max_iter=2)
    with pytest.raises(TypeError):
        call_2pl(observed=None)


# ---- polytomous fits: 4 persons x 2 items, 3 categories, every category seen for both items
YP = np.array([0, 2, 1, 0, 2, 1, 1, 2], np.int64)
PATP = np.array([1, 1], np.int64)
POLY = ["fit_grm", "fit_gpcm", "fit_nominal_model"]


def call_poly(name, y=YP, observed=None, pattern=PATP, n_persons=4, n_items=2, n_dims=1, n_cat=3, **kw):
    return getattr(_core, name)(y, observed, pattern, n_persons, n_items, n_dims, n_cat, **kw)


POLY_CASES = [
    (dict(n_items=0), "n_persons and n_items must be >= 1"),
    (dict(n_cat=1), "n_cat must be in 2..=64; got 1"),
    (dict(n_cat=65), "n_cat must be in 2..=64; got 65"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(tol=float("inf")), "tol must be finite and positive"),
    (dict(node_rule="qmc", n_dims=7), "n_dims must be in 1..=6 for the Halton/MonteCarlo rules"),
    (dict(node_rule="mc", xi_points=0), "xi_points must be in 1..=200000; got 0"),
    (dict(n_dims=4), "n_dims must be in 1..=3 for the Gauss-Hermite grid; use node_rule qmc/mc for D up to 6"),
    (dict(q=0), "q must be >= 1; got 0"),
    (dict(q=2**22, n_dims=3), "q^n_dims overflows usize (q=4194304, n_dims=3)"),
    (dict(q=2**21, n_dims=3), "node * item * category count-table size overflows usize"),
    (dict(q=61, n_dims=3, n_items=140, n_cat=2),
     "count table 63554680 cells exceeds the cap 60000000; reduce nodes/items/categories"),
    (dict(q=61, n_dims=3, n_items=10, n_cat=2), "y must have length n_persons * n_items"),
    (dict(n_persons=2**62, n_items=8, n_cat=2, q=1), "n_persons * n_items overflows usize"),
    (dict(y=YP[:7]), "y must have length n_persons * n_items"),
    (dict(observed=np.ones(7, bool)), "observed must have length n_persons * n_items"),
    (dict(pattern=np.array([1, 1, 1], np.int64)), "loading_pattern must have length n_items * n_dims"),
    (dict(y=flip(YP, 4, 3)), "observed response categories must be < n_cat"),
    (dict(pattern=np.array([0, 1], np.int64)), "item 0 loads no dimension (all-zero loading_pattern row)"),
    (dict(observed=np.array([True, False] * 4)), "item 1 has no observed responses"),
    (dict(pattern=np.array([1, 1, 1, 1], np.int64), n_dims=2),
     "dimension 0 has no pure single-loading anchor item (needed for identification)"),
    (dict(y=flip(YP, 0, -1)), "y categories must be non-negative"),
    (dict(y=flip(YP, 0, -1), observed=flip(np.ones(8, bool), 0, False)), "y categories must be non-negative"),
    (dict(pattern=np.array([3, 1], np.int64)), "loading_pattern entries must be 0 or 1"),
    (dict(node_rule="simpson"), "node_rule must be one of ['gh', 'qmc', 'mc']"),
    # y is converted before the pattern, the pattern before the node rule.
    (dict(y=flip(YP, 0, -1), pattern=np.array([3, 1], np.int64)), "y categories must be non-negative"),
    (dict(pattern=np.array([3, 1], np.int64), node_rule="simpson"), "loading_pattern entries must be 0 or 1"),
]


@pytest.mark.parametrize("name", POLY)
@pytest.mark.parametrize("kwargs,message", POLY_CASES)
def test_polytomous_refusals(name, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call_poly(name, **kwargs)


@pytest.mark.parametrize("name,wording", [
    ("fit_grm", "unidentified GRM boundary"),
    ("fit_gpcm", "unidentified GPCM step"),
    ("fit_nominal_model", "under-identified nominal category"),
])
def test_unobserved_category(name, wording):
    y = np.array([0, 2, 0, 0, 2, 1, 0, 2], np.int64)  # item 0 never takes category 1
    message = f"item 0 category 1 is never observed ({wording}); every declared category must be observed"
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call_poly(name, y=y)
    # Hiding the only category-1 response of item 1 makes item 1 fail the same way.
    with pytest.raises(ValueError, match=re.escape(message.replace("item 0", "item 1")) + "$"):
        call_poly(name, observed=flip(np.ones(8, bool), 5, False))


@pytest.mark.parametrize("name", POLY)
def test_polytomous_accepts(name):
    # A code >= n_cat in an unobserved cell is ignored; q is unused under qmc, xi_points under gh.
    observed = np.ones(10, bool)
    observed[9] = False
    y = np.concatenate([YP, [0, 9]])
    call_poly(name, y=y, observed=observed, n_persons=5, max_iter=2)
    call_poly(name, node_rule="QMC", q=0, max_iter=2)
    call_poly(name, node_rule=" gauss-hermite ", xi_points=0, max_iter=2)


@pytest.mark.parametrize("name,signature", [
    ("fit_2pl", "(y, observed, loading_pattern, n_persons, n_items, n_dims, q=21, estimate_corr=False, "
                "max_iter=500, tol=1e-06, node_rule='gh', xi_points=4000, xi_seed=11400714819323198485)"),
    ("fit_grm", "(y, observed, loading_pattern, n_persons, n_items, n_dims, n_cat, q=21, max_iter=500, "
                "tol=1e-06, node_rule='gh', xi_points=4000, xi_seed=11400714819323198485)"),
    ("fit_gpcm", "(y, observed, loading_pattern, n_persons, n_items, n_dims, n_cat, q=21, max_iter=500, "
                 "tol=1e-06, node_rule='gh', xi_points=4000, xi_seed=11400714819323198485)"),
    ("fit_nominal_model", "(y, observed, loading_pattern, n_persons, n_items, n_dims, n_cat, q=21, max_iter=500, "
                          "tol=1e-06, node_rule='gh', xi_points=4000, xi_seed=11400714819323198485)"),
    ("fit_mhrm", "(y, observed, loading_pattern, n_persons, n_items, n_dims, max_cycles=2000, burn_in=200, "
                 "mh_steps=5, proposal_sd=1.0, target_accept=0.3, tol=0.001, seed=11400714819323198485, "
                 "estimate_se=True, estimate_corr=False, model='2pl', n_cat=2)"),
    ("observed_information", "(n, step, base, diag_plus, diag_minus, off_pp, off_pm, off_mp, off_mm)"),
    ("second_order_test", "(hessian, tol=1e-08)"),
    ("vcov_from_hessian", "(hessian, rcond)"),
    ("standard_errors_from_vcov", "(vcov)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(_core, name))) == signature
