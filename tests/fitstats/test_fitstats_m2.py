import itertools
import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

from fitstats_reference import item_sets, mirt_m2, null_m2, projected

KEYS = ["m2", "df", "p_value", "rmsea2", "rmsea2_ci_lower", "rmsea2_ci_upper", "srmsr", "null_m2", "null_df",
        "cfi", "tli", "n_moments", "n_parameters", "n_complete"]


def simulate_2pl(n, ni, seed):
    rng = np.random.default_rng(seed)
    alpha = np.log(rng.uniform(0.7, 1.8, ni))
    b = rng.normal(0, 0.8, ni)
    th = rng.normal(size=n)
    p = 1 / (1 + np.exp(-(np.exp(alpha) * th[:, None] + b)))
    y = (rng.uniform(size=(n, ni)) < p).astype(float)
    return y, alpha, b


def m2_args(y, alpha, b, model="mirt", latent_dim=1, zeta=None, n_dims=1, factor_id=None, **kw):
    n, ni = y.shape
    zeta = np.zeros(ni * latent_dim) if zeta is None else zeta
    factor_id = np.zeros(ni, np.int64) if factor_id is None else factor_id
    return dict(y=y.ravel(), observed=np.ones(y.size, bool), n_persons=n, alpha=alpha, b=b, zeta=zeta, tau=0.0,
                factor_id=factor_id, model=model, n_dims=n_dims, latent_dim=latent_dim, eps_distance=1e-6,
                prior_mean=np.zeros(n_dims), prior_sd=np.ones(n_dims), **kw)


@pytest.fixture(scope="module")
def data6():
    return simulate_2pl(700, 6, 3)


def test_m2_stat_matches_reference_and_summary(data6):
    y, alpha, b = data6
    r = _core.m2_stat(**m2_args(y, alpha, b))
    assert list(r) == KEYS
    ref_m2, ref_null, obs, pi = mirt_m2(y, alpha, b)
    assert r["m2"] == pytest.approx(ref_m2, rel=1e-6)
    assert r["null_m2"] == pytest.approx(ref_null, rel=1e-8)
    assert (r["n_moments"], r["n_parameters"], r["n_complete"]) == (21, 12, 700)
    assert r["df"] == 9.0 and r["null_df"] == 15.0
    assert r["p_value"] == pytest.approx(stats.chi2.sf(r["m2"], 9), rel=1e-6)
    d = 699 * 9
    assert r["rmsea2"] == pytest.approx(math.sqrt(max(r["m2"] - 9, 0) / d))
    # interval ends invert the noncentral chi-square distribution function
    for key, p in (("rmsea2_ci_upper", 0.05), ("rmsea2_ci_lower", 0.95)):
        lam = r[key] ** 2 * d
        if lam > 0:
            assert stats.ncx2.cdf(r["m2"], 9, lam) == pytest.approx(p, abs=1e-6)
    # SRMSR from the observed and model moments
    terms = []
    for k, (i, j) in enumerate(itertools.combinations(range(6), 2)):
        o, e = obs, pi
        ro = (o[6 + k] - o[i] * o[j]) / math.sqrt(o[i] * (1 - o[i]) * o[j] * (1 - o[j]))
        re_ = (e[6 + k] - e[i] * e[j]) / math.sqrt(e[i] * (1 - e[i]) * e[j] * (1 - e[j]))
        terms.append((ro - re_) ** 2)
    assert r["srmsr"] == pytest.approx(math.sqrt(np.mean(terms)), rel=1e-9)
    cfi = min(max(1 - (r["m2"] - 9) / (r["null_m2"] - 15), 0), 1)
    assert r["cfi"] == pytest.approx(cfi)
    rr = r["null_m2"] / 15
    assert r["tli"] == pytest.approx((rr - r["m2"] / 9) / (rr - 1))


def test_structured_counts_and_fixed_items(data6):
    y, alpha, b = data6
    base = _core.m2_stat(**m2_args(y, alpha, b))
    same = _core.m2_structured_stat(**m2_args(y, alpha, b), fixed_items=np.zeros(6, bool))
    assert same == base
    # every item fixed: no parameters, M2 = n e' Xi^-1 e
    allfixed = _core.m2_structured_stat(**m2_args(y, alpha, b), fixed_items=np.ones(6, bool))
    assert allfixed["n_parameters"] == 0 and allfixed["df"] == 21.0
    _, _, obs, pi = mirt_m2(y, alpha, b)
    assert allfixed["m2"] > base["m2"]
    # an estimated population needs a fixed item to anchor its scale: one fixed item, 5 free ones and
    # the mean and sd
    anchor = np.eye(6, dtype=bool)[0]
    pop = _core.m2_structured_stat(**m2_args(y, alpha, b), fixed_items=anchor, estimate_population=True)
    assert pop["n_parameters"] == 12 and pop["df"] == 9.0
    # distance model: tau_fixed removes exactly one parameter
    zeta = np.linspace(-0.5, 0.5, 6)
    kw = dict(model="kvd2plm", zeta=zeta, q_theta=9, q_xi=5)
    y8, a8, b8 = simulate_2pl(300, 8, 5)
    zeta8 = np.linspace(-0.5, 0.5, 8)
    free = _core.m2_structured_stat(**m2_args(y8, a8, b8, model="kvd2plm", zeta=zeta8, q_theta=9, q_xi=5))
    fixed = _core.m2_structured_stat(**m2_args(y8, a8, b8, model="kvd2plm", zeta=zeta8, q_theta=9, q_xi=5),
                                     tau_fixed=True)
    assert free["n_parameters"] == 8 * 3 + 1 and fixed["n_parameters"] == 8 * 3
    assert fixed["df"] == free["df"] + 1


@pytest.mark.parametrize("n_items, factor_id, fixed", [
    (6, [0] * 6, [0]),
    (6, [0, 0, 0, 1, 1, 1], [0, 3]),
    # a dimension of two items has only three moments of its own: both items fixed leaves its mean and sd
    (5, [0, 0, 1, 1, 1], [0, 1, 2]),
])
def test_estimated_population_matches_independent_m2(n_items, factor_id, fixed):
    y, alpha, b = simulate_2pl(400, n_items, 8)
    fid = np.array(factor_id, np.int64)
    nd = int(fid.max()) + 1
    r = _core.m2_structured_stat(**m2_args(y, alpha, b, n_dims=nd, factor_id=fid),
                                 fixed_items=np.isin(np.arange(n_items), fixed), estimate_population=True)
    ref, ref_null, _, _ = mirt_m2(y, alpha, b, factor_id=fid, fixed=fixed, mean=(0.0,) * nd, sd=(1.0,) * nd,
                                  estimate_population=True)
    assert r["n_parameters"] == 2 * (n_items - len(fixed)) + 2 * nd
    assert r["m2"] == pytest.approx(ref, rel=1e-10)
    assert r["null_m2"] == pytest.approx(ref_null, rel=1e-10)


@pytest.mark.parametrize("fixed, dim", [(None, 0), ([True, True, False, False, False], 1)])
def test_estimated_population_without_an_anchor_on_a_dimension_is_refused(fixed, dim):
    # all items of a dimension free: its prior mean (sd) column is a combination of their intercept
    # (slope) columns, so df would be too small
    y, alpha, b = simulate_2pl(400, 5, 8)
    args = m2_args(y, alpha, b, n_dims=2, factor_id=np.array([0, 0, 1, 1, 1], np.int64))
    if fixed is not None:
        args["fixed_items"] = np.array(fixed)
    msg = (f"dimension {dim} has no fixed item: each dimension needs at least one fixed item when the population "
           "is estimated")
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.m2_structured_stat(**args, estimate_population=True)
    # without the population estimated the same call is fine
    assert _core.m2_structured_stat(**args)["df"] > 0


def test_mirt_ignores_node_rule_and_two_dimensions_factorize():
    y, alpha, b = simulate_2pl(400, 5, 8)
    r1 = _core.m2_stat(**m2_args(y, alpha, b, xi_rule="qmc", xi_points=0))
    r2 = _core.m2_stat(**m2_args(y, alpha, b))
    assert r1 == r2
    # items on separate dimensions with the default structure still count 2 parameters each
    fid = np.array([0, 0, 1, 1, 1], np.int64)
    r3 = _core.m2_stat(**m2_args(y, alpha, b, n_dims=2, factor_id=fid))
    assert r3["n_parameters"] == 10


@pytest.mark.parametrize(
    "change, msg",
    [
        (dict(b=np.zeros(2), alpha=np.zeros(2)), "M2 needs at least 3 items"),
        (dict(prior_sd=np.ones(2)), "prior mean/sd must have one entry per trait dimension"),
        (dict(prior_sd=np.array([0.0])), "prior sds must be positive and finite"),
        (dict(n_persons=3), "y and observed must both have length n_persons * n_items"),
        (dict(b=np.zeros(3), alpha=np.zeros(3), y=np.zeros(30), observed=np.ones(30, bool), n_persons=10),
         "M2 df non-positive: 6 moments <= 6 parameters (need more items)"),
        (dict(y=np.zeros(36), observed=np.ones(36, bool), n_persons=9), "too few complete cases for M2: 9"),
        (dict(q_theta=0), "quadrature size 0: quadrature node count must be >= 1"),
        (dict(factor_id=np.array([0, 0, 0, 1], np.int64)), "factor_id values must be in 0..n_dims-1"),
        (dict(model="rasch"), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
        (dict(xi_rule="grid"), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
        (dict(q_theta=1001), "quadrature size 1001: quadrature node count 1001 exceeds the cap 1000"),
        (dict(latent_dim=2**31, model="kvd2plm"), "item bank arrays are too short for the model"),
    ],
)
def test_m2_stat_messages(change, msg):
    y, alpha, b = simulate_2pl(60, 4, 1)
    args = m2_args(y, alpha, b)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.m2_stat(**args)


def test_structured_messages():
    y, alpha, b = simulate_2pl(60, 4, 1)
    with pytest.raises(ValueError, match=re.escape("fixed_items must have length n_items")):
        _core.m2_structured_stat(**m2_args(y, alpha, b), fixed_items=np.zeros(3, bool))
    one = m2_args(y[:1], alpha, b)
    with pytest.raises(ValueError, match=re.escape("each population needs at least two complete cases for M2")):
        _core.m2_structured_stat(**one, fixed_items=np.zeros(4, bool))
    with pytest.raises(ValueError, match=re.escape("too few complete cases for M2: 1")):
        _core.m2_stat(**one)


def test_projected_m2_entry():
    rng = np.random.default_rng(0)
    m, p = 7, 3
    a = rng.normal(size=(m, m))
    xi = a @ a.T + m * np.eye(m)
    delta = rng.normal(size=(m, p))
    e = rng.normal(size=m) * 0.1
    want = projected(e, delta, xi, 250.0)
    assert _core.projected_m2(e, delta, xi, 250.0) == pytest.approx(want, rel=1e-10)
    # strided and Fortran-ordered matrices are read by index
    assert _core.projected_m2(e, np.asfortranarray(delta), xi[:, :], 250.0) == pytest.approx(want, rel=1e-10)
    assert _core.projected_m2(e, np.zeros((m, 0)), xi, 2.0) == pytest.approx(2.0 * e @ np.linalg.solve(xi, e))
    assert _core.projected_m2(np.zeros(0), np.zeros((0, 0)), np.zeros((0, 0)), 5.0) == 0.0
    assert _core.projected_m2(np.zeros(m), delta, xi, 5.0) == 0.0


@pytest.mark.parametrize(
    "args, msg",
    [
        ((np.zeros(3), np.zeros((2, 1)), np.eye(3), 1.0), "delta rows must match residual length"),
        ((np.zeros(3), np.zeros((3, 1)), np.eye(2), 1.0), "xi must be residual_len x residual_len"),
        ((np.zeros(2000), np.zeros((2000, 1)), np.zeros((2000, 2000)), 1.0),
         "projected M2 workspace exceeds supported element budget"),
        ((np.zeros(3), np.zeros((3, 1)), np.eye(3), math.nan), "n must be finite"),
        ((np.array([0, math.inf, 0]), np.zeros((3, 1)), np.eye(3), 1.0), "residual values must be finite"),
        ((np.zeros(3), np.full((3, 1), math.nan), np.eye(3), 1.0), "delta values must be finite"),
        ((np.zeros(3), np.zeros((3, 1)), np.full((3, 3), math.inf), 1.0), "xi values must be finite"),
        ((np.zeros(3), np.ones((3, 1)), np.eye(3), -1.0), "n must be positive"),
        ((np.zeros(2), np.ones((2, 1)), -np.eye(2), 1.0), "matrix is not positive definite (degenerate margins?)"),
    ],
)
def test_projected_m2_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.projected_m2(*args)


def test_singular_xi_takes_a_ridge():
    # positive semidefinite of rank 1: the first ridge that makes every pivot positive is used
    xi = np.ones((2, 2))
    v = _core.projected_m2(np.array([1.0, -1.0]), np.zeros((2, 0)), xi, 1.0)
    assert np.isfinite(v) and v > 1e6


def test_latent_dim_is_unused_without_a_latent_space():
    # The node grid of a model without latent positions has one point: latent_dim sizes nothing.
    y, alpha, b = simulate_2pl(60, 4, 1)
    huge = dict(m2_args(y, alpha, b), latent_dim=2**63)
    assert _core.m2_stat(**huge) == _core.m2_stat(**m2_args(y, alpha, b))


CONSTANT = ("item 2 is answered the same way by every counted person (constant item); its moments carry no "
            "information and M2 is not defined with it: leave the item out")


def constant_item_call(entry, y, observed):
    """`entry` on persons x 6 items (0/1, or categories 0..2 for poly_m2) with a plain bank."""
    n, ni = y.shape
    b = np.linspace(-1, 1, ni)
    if entry == "poly_m2":
        return _core.poly_m2(y.ravel(), n, ni, 3, np.ones(ni), np.tile([0.5, -0.5], ni), observed=observed.ravel())
    if entry == "m2_cmle_rasch_stat":
        return _core.m2_cmle_rasch_stat(y.ravel(), observed.ravel(), n, b)
    args = dict(m2_args(y, np.zeros(ni), b), observed=observed.ravel())
    if entry == "m2_structured_stat":
        args.update(fixed_items=np.arange(ni) == 2, estimate_population=True)
    return getattr(_core, entry)(**args)


BINARY_ENTRIES = ["m2_stat", "m2_structured_stat", "m2_cmle_rasch_stat"]


@pytest.mark.parametrize("entry, case", [
    *[(e, c) for e in BINARY_ENTRIES + ["poly_m2"] for c in ("top", "bottom", "counted only")],
    ("poly_m2", "middle"),
    # any response other than 0 counts as a 1
    ("m2_stat", "nonzero codes"),
])
def test_constant_item_is_refused_by_name(entry, case):
    if entry == "poly_m2":
        y = simulate_2pl(400, 12, 11)[0].reshape(400, 6, 2).sum(2).astype(np.int64)
        top = 2
    else:
        y = simulate_2pl(400, 6, 11)[0]
        top = 1
    observed = np.ones(y.shape, bool)
    constant_item_call(entry, y, observed)  # the data themselves are fine
    y = y.copy()
    if case == "nonzero codes":
        y[:, 2] = np.where(np.arange(400) % 2 == 0, 1.0, 2.0)
    else:
        y[:, 2] = {"top": top, "middle": 1}.get(case, 0)
    if case == "counted only":
        # item 2 varies, but only in persons with an unobserved cell, who are not counted
        y[:20, 2] = top
        observed[:20, 4] = False
    with pytest.raises(ValueError, match=re.escape(CONSTANT)):
        constant_item_call(entry, y, observed)


def test_m2_without_constant_items_equals_m2_of_the_reduced_data():
    # A calibration puts an item everyone answers and one nobody does at zero loading and the penalised
    # intercept bound; their moments would add nothing to M2 and 11 to its df.
    rng = np.random.default_rng(5)
    n, ni = 1000, 8
    alpha = np.log(rng.uniform(.7, 1.8, ni))
    b = rng.normal(0, .8, ni)
    th = rng.normal(size=n)
    y = (rng.random((n, ni)) < 1 / (1 + np.exp(-(np.exp(alpha) * th[:, None] + b)))).astype(float)
    y[:, 1] = 1.0
    y[:, 2] = 0.0
    fit = _core.fit_2pl(y.ravel(), np.ones(n * ni, bool), np.ones(ni, np.int64), n, ni, 1, max_iter=2000)
    a_fit = np.log(np.maximum(np.asarray(fit["loading"]), 1e-12))
    b_fit = np.asarray(fit["intercept"])
    with pytest.raises(ValueError, match=re.escape(CONSTANT.replace("item 2", "item 1"))):
        _core.m2_stat(**m2_args(y, a_fit, b_fit))
    keep = [0, 3, 4, 5, 6, 7]
    r = _core.m2_stat(**m2_args(y[:, keep], a_fit[keep], b_fit[keep]))
    assert r["df"] == 9.0 and r["n_moments"] == 21
    assert r["m2"] == pytest.approx(4.826, abs=1e-3)
