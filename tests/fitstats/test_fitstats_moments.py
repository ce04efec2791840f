import itertools
import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

from fitstats_reference import gh_rule, grm_m2, item_sets, projected


def test_m2_cmle_rasch_matches_brute_force():
    rng = np.random.default_rng(4)
    ni, n = 5, 400
    eps = rng.normal(0, 0.8, ni)
    th = rng.normal(size=n)
    y = (rng.uniform(size=(n, ni)) < 1 / (1 + np.exp(-(th[:, None] + eps)))).astype(float)
    obs_mask = np.ones(y.size, bool)
    r = _core.m2_cmle_rasch_stat(y.ravel(), obs_mask, n, eps)
    assert (r["n_moments"], r["n_parameters"], r["df"], r["null_df"]) == (15, 9, 6.0, 10.0)
    sets = item_sets(ni)
    patterns = np.array(list(itertools.product([0, 1], repeat=ni)))
    scores = patterns.sum(1)
    counts = np.bincount(y.sum(1).astype(int), minlength=ni + 1)
    pis = counts / n

    def cond(e):
        wts = np.exp(patterns @ e)
        tab = np.zeros((ni + 1, len(sets)))
        for rr in range(ni + 1):
            sel = scores == rr
            for s, st in enumerate(sets):
                tab[rr, s] = wts[sel][patterns[sel][:, list(st)].all(1)].sum() / wts[sel].sum()
        return tab

    c = cond(eps)
    em = pis @ c
    delta = np.zeros((15, 9))
    for k in range(ni - 1):
        h = (abs(eps[k]) + 1 + abs(eps[-1])) * 1e-4
        ep, emn = eps.copy(), eps.copy()
        ep[k] += h; ep[-1] -= h; emn[k] -= h; emn[-1] += h
        delta[:, k] = (pis @ cond(ep) - pis @ cond(emn)) / (2 * h)
    for rr in range(ni):
        delta[:, ni - 1 + rr] = c[rr] - c[ni]
    xi = np.zeros((15, 15))
    for a, sa in enumerate(sets):
        for b, sb in enumerate(sets):
            u = sorted(set(sa) | set(sb))
            pu = np.array([
                (np.exp(patterns @ eps)[scores == rr][patterns[scores == rr][:, u].all(1)].sum()
                 / np.exp(patterns @ eps)[scores == rr].sum()) for rr in range(ni + 1)])
            xi[a, b] = pis @ pu - em[a] * em[b]
    o = np.array([np.mean(np.prod(y[:, list(s)], axis=1)) for s in sets])
    assert r["m2"] == pytest.approx(projected(o - em, delta, xi, n), rel=1e-6)
    # a common shift of the easiness values leaves the conditional model unchanged
    assert _core.m2_cmle_rasch_stat(y.ravel(), obs_mask, n, eps + 3.0)["m2"] == pytest.approx(r["m2"], rel=1e-6)


SCORES_1_TO_5 = np.array([[0, 0, 0, 0, 1], [1, 1, 0, 0, 0], [0, 1, 1, 1, 0], [1, 0, 1, 1, 1], [1, 1, 1, 1, 1]], float)


@pytest.mark.parametrize(
    "y, observed, n, eps, msg",
    [
        (np.zeros(0), np.zeros(0, bool), 0, np.zeros(4), "CMLE M2 needs at least 5 items for positive degrees of freedom"),
        (np.zeros(10), np.ones(9, bool), 2, np.zeros(5), "y and observed must both have length n_persons * n_items"),
        (np.zeros(10), np.ones(10, bool), 2, np.array([0, 0, math.nan, 0, 0]),
         "item_easiness must be a finite vector of length 5"),
        (np.full(10, 2.0), np.ones(10, bool), 2, np.zeros(5), "CMLE M2 needs complete binary response rows"),
        (np.zeros(10), np.zeros(10, bool), 2, np.zeros(5), "CMLE M2 needs complete binary response rows"),
        # scores 1..5 (1..4) in rows where every item takes both values
        (SCORES_1_TO_5.ravel(), np.ones(25, bool), 5, np.zeros(5),
         "CMLE M2 needs every raw-score category represented; missing scores [0]"),
        (SCORES_1_TO_5[:4].ravel(), np.ones(20, bool), 4, np.zeros(5),
         "CMLE M2 needs every raw-score category represented; missing scores [0, 5]"),
        (np.vstack([np.tril(np.ones((6, 5)), -1), np.ones(5)]).ravel(), np.ones(35, bool), 7, np.zeros(5),
         "CMLE M2 needs more moments/cases than parameters (15, 7, 9)"),
        (np.vstack([np.tril(np.ones((62, 61)), -1)] * 2).ravel(), np.ones(124 * 61, bool), 124, np.zeros(61),
         "projected M2 workspace exceeds supported element budget"),
    ],
)
def test_m2_cmle_rasch_messages(y, observed, n, eps, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.m2_cmle_rasch_stat(y, observed, n, eps)


def simulate_grm(n, ni, k, seed):
    rng = np.random.default_rng(seed)
    slope = rng.uniform(0.8, 1.6, ni)
    cp = -np.sort(rng.normal(0, 1, (ni, k - 1)), axis=1)
    th = rng.normal(size=n)
    y = np.empty((n, ni), np.int64)
    for i in range(ni):
        pc = 1 / (1 + np.exp(-(slope[i] * th[:, None] + cp[i])))
        y[:, i] = (rng.uniform(size=n)[:, None] < pc).sum(1)
    return y, slope, cp.ravel()


def test_poly_m2_two_categories_equals_binary_m2():
    # a two-category graded item is a 2PL item; M2 does not depend on the parametrization
    y, slope, cp = simulate_grm(500, 5, 2, 2)
    r = _core.poly_m2(y.ravel(), 500, 5, 2, slope, cp)
    b = _core.m2_stat(y.astype(float).ravel(), np.ones(y.size, bool), 500, np.log(slope), cp, np.zeros(5), 0.0,
                      np.zeros(5, np.int64), "mirt", 1, 1, 1e-6, np.zeros(1), np.ones(1))
    for key in ("m2", "df", "null_m2", "null_df", "srmsr", "n_moments", "n_parameters"):
        assert r[key] == pytest.approx(b[key], rel=1e-5), key


def test_poly_m2_three_categories_counts_and_mask():
    y, slope, cp = simulate_grm(300, 3, 3, 5)
    r = _core.poly_m2(y.ravel(), 300, 3, 3, slope, cp, model="GRM")
    assert (r["n_moments"], r["n_parameters"], r["df"], r["null_df"]) == (18, 9, 9.0, 12.0)
    mask = np.ones(y.size, bool)
    mask[0] = False
    y2 = y.ravel().copy()
    y2[0] = 99
    assert _core.poly_m2(y2, 300, 3, 3, slope, cp, observed=mask)["n_complete"] == 299
    g = _core.poly_m2(y.ravel(), 300, 3, 3, slope, cp, model="GpCm")
    assert np.isfinite(g["m2"])


@pytest.mark.parametrize(
    "change, msg",
    [
        (dict(model="grm "), "model must be grm or gpcm, got grm "),
        (dict(observed=np.ones(5, bool)), "observed must have the same length as responses"),
        (dict(n_items=2, y=np.zeros(600, np.int64)), "M2 needs at least 3 items"),
        (dict(n_persons=299), "y must have length n_persons * n_items"),
        (dict(slope=np.ones(2)), "slope/cat_params must match n_items and n_cat"),
        (dict(cat_params=np.zeros(6)), "GRM thresholds must be strictly decreasing within each item"),
        (dict(q_theta=0), "quadrature size 0: quadrature node count must be >= 1"),
    ],
)
def test_poly_m2_messages(change, msg):
    y, slope, cp = simulate_grm(300, 3, 3, 5)
    args = dict(y=y.ravel(), n_persons=300, n_items=3, n_cat=3, slope=slope, cat_params=cp)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.poly_m2(**args)


@pytest.mark.parametrize("model, gap, degenerate", [
    # the usual difference step (about 1e-4) would cross the neighbouring threshold
    ("grm", 1e-5, False),
    # the category between the two thresholds is empty: its two cumulative moments coincide
    ("grm", 1e-10, True),
    # a partial-credit middle category that no trait value reaches
    ("gpcm", None, True),
])
def test_poly_m2_close_thresholds_and_empty_middle_category(model, gap, degenerate):
    y, slope, cp = simulate_grm(2000, 4, 4, 3)
    cp = cp.reshape(4, 3).copy()
    if model == "grm":
        cp[1, 1] = cp[1, 0] - gap
    else:
        cp[1] = [-40.0, 0.0, -1.0]
    call = lambda: _core.poly_m2(y.ravel(), 2000, 4, 4, slope, cp.ravel(), model=model)
    if degenerate:
        # moment 3 is item 1's indicator of category 1 or higher
        with pytest.raises(ValueError, match=re.escape("degenerate moment 3 (empty/boundary category); M2 df invalid: item 1 category 1") + "$"):
            call()
        return
    r = call()
    ref_m2, ref_null = grm_m2(y, slope, cp)
    assert r["m2"] == pytest.approx(ref_m2, rel=1e-6)
    assert r["null_m2"] == pytest.approx(ref_null, rel=1e-9)


def test_poly_m2_thresholds_too_close_to_probe_are_refused():
    # one ulp apart at about 1.4e8, where a slope of 2e8 centres the item on a heavy node: the category
    # between them keeps about 1e-9 of probability, but no difference probe fits between the two
    z, w = gh_rule(21)
    t = z[np.argmax(w * (z < 0))]
    v = -2e8 * t
    slope = np.array([2e8, 1.0, 1.2, 0.8])
    cp = np.array([v, np.nextafter(v, -np.inf), 0.5, -0.5, 0.3, -0.3, 0.8, -0.2])
    y = np.random.default_rng(0).integers(0, 3, (500, 4))
    with pytest.raises(ValueError, match=re.escape("degenerate moment 0 (empty/boundary category); M2 df invalid: item 0 category 1") + "$"):
        _core.poly_m2(y.ravel(), 500, 4, 3, slope, cp)


def test_poly_m2_df_and_case_messages():
    y, slope, cp = simulate_grm(300, 3, 2, 1)
    with pytest.raises(ValueError, match=re.escape("M2 df non-positive: 6 moments <= 6 parameters (need more items)")):
        _core.poly_m2(y.ravel(), 300, 3, 2, slope, cp)
    y, slope, cp = simulate_grm(10, 3, 3, 1)
    with pytest.raises(ValueError, match=re.escape("too few complete cases for M2: 10")):
        _core.poly_m2(y.ravel(), 10, 3, 3, slope, cp)


def test_poly_local_dependence_matches_tables():
    y, slope, cp = simulate_grm(400, 3, 3, 9)
    r = _core.poly_local_dependence(y.ravel(), 400, 3, 3, slope, cp)
    assert list(r) == ["item_i", "item_j", "x2", "g2", "df", "p_value", "cramers_v", "max_abs_std_resid", "n_pair"]
    assert r["item_i"] == [0, 0, 1] and r["item_j"] == [1, 2, 2] and r["df"] == 4.0
    z, w = gh_rule(21)
    cps = cp.reshape(3, 2)

    def probs(i):
        cum = 1 / (1 + np.exp(-(slope[i] * z[:, None] + cps[i])))
        cum = np.hstack([np.ones((21, 1)), cum, np.zeros((21, 1))])
        return cum[:, :-1] - cum[:, 1:]

    for k, (i, j) in enumerate([(0, 1), (0, 2), (1, 2)]):
        e = (probs(i) * w[:, None]).T @ probs(j) * 400
        o = np.zeros((3, 3))
        np.add.at(o, (y[:, i], y[:, j]), 1)
        x2 = np.sum((o - e) ** 2 / e)
        assert r["x2"][k] == pytest.approx(x2, rel=1e-9)
        nz = o > 0
        assert r["g2"][k] == pytest.approx(2 * np.sum(o[nz] * np.log(o[nz] / e[nz])), rel=1e-9)
        assert r["p_value"][k] == pytest.approx(stats.chi2.sf(x2, 4), rel=1e-6)
        assert r["cramers_v"][k] == pytest.approx(math.sqrt(x2 / (2 * 400)))
        assert r["max_abs_std_resid"][k] == pytest.approx(np.max(np.abs(o - e) / np.sqrt(e)))
    few = _core.poly_local_dependence(y.ravel()[:51], 17, 3, 3, slope, cp)
    assert few["n_pair"] == [17] * 3 and all(math.isnan(v) for v in few["x2"])
    with pytest.raises(ValueError, match=re.escape("local dependence needs at least 2 items")):
        _core.poly_local_dependence(np.zeros(3, np.int64), 3, 1, 3, slope[:1], cp[:2])


def test_factorized_moments():
    rng = np.random.default_rng(1)
    q, ns, ni = 4, 3, 3
    probs = rng.uniform(0.1, 0.9, ni * q * ns)
    tw = rng.uniform(0.1, 1, q)
    sw = rng.uniform(0.1, 1, ns)
    fid = np.array([0, 2, 0], np.int64)
    vals = np.array([0, 1, 0, 2, 2], np.int64)
    offs = np.array([0, 0, 1, 3, 5], np.int64)
    got = _core.factorized_trait_moments_stat(probs, tw, sw, q, fid, vals, offs)
    p = probs.reshape(ni, q, ns)
    want = [sw.sum(),
            np.sum(sw * (tw @ p[0])),
            np.sum(sw * (tw @ p[0]) * (tw @ p[1])),
            np.sum(sw * (tw @ (p[2] * p[2])))]  # a repeated item enters twice
    assert got == pytest.approx(want)
    ml = _core.factorized_multilevel_moments_stat(probs, np.array([1.0]), tw, sw, 1, q, fid, vals, offs)
    assert ml == pytest.approx(got)
    two = _core.factorized_multilevel_moments_stat(np.concatenate([probs, probs * 0.5]), np.array([0.3, 0.7]), tw, sw,
                                                   2, q, fid, vals[:1], np.array([0, 1], np.int64))
    assert two[0] == pytest.approx(0.3 * want[1] + 0.7 * 0.5 * want[1])
    assert _core.factorized_trait_moments_stat(probs, tw, sw, q, fid, np.zeros(0, np.int64),
                                               np.array([0], np.int64)) == []


@pytest.mark.parametrize(
    "change, msg",
    [
        (dict(factor_id=np.array([0, -1, 0], np.int64)), "factor_id values must be non-negative"),
        (dict(item_offsets=np.array([1, 2], np.int64)), "item-set offsets must start at zero"),
        (dict(item_offsets=np.array([0, 1], np.int64)), "item-set offsets must end at the item-value length"),
        (dict(item_offsets=np.array([0, 3, 2], np.int64)), "item-set offsets must be monotone"),
        (dict(item_values=np.array([0, -2], np.int64)), "item-set indices must be non-negative"),
        (dict(q_theta=3), "trait weights must have positive length q_theta"),
        (dict(space_weights=np.zeros(0)), "space weights must be non-empty"),
        (dict(probs=np.zeros(5)), "probability grid length does not match item and node dimensions"),
        (dict(trait_weights=np.array([1, math.nan, 1, 1])), "factorized moment inputs must be finite"),
        (dict(item_values=np.array([0, 3], np.int64)), "item-set indices must be within the item bank"),
    ],
)
def test_factorized_messages(change, msg):
    args = dict(probs=np.full(36, 0.5), trait_weights=np.ones(4), space_weights=np.ones(3), q_theta=4,
                factor_id=np.array([0, 1, 0], np.int64), item_values=np.array([0, 1], np.int64),
                item_offsets=np.array([0, 2], np.int64))
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.factorized_trait_moments_stat(**args)


def test_cluster_moment_covariance():
    rng = np.random.default_rng(2)
    nr, nm, g = 30, 3, 5
    z = rng.normal(size=(nr, nm))
    mm = rng.normal(size=nm)
    cid = np.arange(nr) % 4  # cluster 4 has no rows
    t = np.zeros((g, nm))
    np.add.at(t, cid, z - mm)
    d = t - t.mean(0)
    want = g / (nr * (g - 1)) * d.T @ d
    got = _core.cluster_moment_covariance_stat(z.ravel(), mm, cid.astype(np.int64), nr, nm, g)
    assert np.array(got).reshape(nm, nm) == pytest.approx(want)
    # Clusters without rows need no table of their own: 2^40 clusters, 4 of them with rows.
    big = 2**40
    t = np.zeros((4, nm))
    np.add.at(t, cid, z - mm)
    tbar = t.sum(0) / big
    d = t - tbar
    want = big / (nr * (big - 1.0)) * (d.T @ d + (big - 4) * np.outer(tbar, tbar))
    got = _core.cluster_moment_covariance_stat(z.ravel(), mm, cid.astype(np.int64), nr, nm, big)
    assert np.array(got).reshape(nm, nm) == pytest.approx(want, rel=1e-9)
    with pytest.raises(ValueError, match=re.escape("cluster-robust M2 needs more clusters than moments (3 <= 3)")):
        _core.cluster_moment_covariance_stat(z.ravel(), mm, cid.astype(np.int64) % 3, nr, nm, 3)
    with pytest.raises(ValueError, match=re.escape("cluster ids must be non-negative")):
        _core.cluster_moment_covariance_stat(z.ravel(), mm, -np.ones(nr, np.int64), nr, nm, g)
    with pytest.raises(ValueError, match=re.escape("cluster ids must be within the compact cluster range")):
        _core.cluster_moment_covariance_stat(z.ravel(), mm, np.full(nr, 5, np.int64), nr, nm, g)
    with pytest.raises(ValueError, match=re.escape("cluster covariance row dimensions are inconsistent")):
        _core.cluster_moment_covariance_stat(z.ravel(), mm, cid.astype(np.int64), 0, nm, g)


def test_vuong_chi2_bh():
    rng = np.random.default_rng(3)
    la, lb = rng.normal(-1, 0.3, 50), rng.normal(-1.1, 0.3, 50)
    r = _core.vuong_nonnested(la, lb, 3, 5)
    d = la - lb
    c = 0.5 * (3 - 5) * math.log(50)
    z = (d.sum() - c) / (math.sqrt(50) * d.std())
    assert list(r) == ["z", "p_two_sided", "omega", "mean_diff"]
    assert r["z"] == pytest.approx(z) and r["omega"] == pytest.approx(d.std())
    assert r["p_two_sided"] == pytest.approx(2 * stats.norm.sf(abs(z)), abs=1e-6)
    s = _core.vuong_nonnested(lb, la, 5, 3)
    assert s["z"] == pytest.approx(-r["z"]) and s["mean_diff"] == pytest.approx(-r["mean_diff"])
    assert _core.vuong_nonnested(la, lb, 3, 5, bic_correction=False)["z"] == pytest.approx(d.sum() / (math.sqrt(50) * d.std()))
    for args, msg in [((la[:1], lb[:1], 1, 1), "casewise log-likelihood vectors must be equal-length with n >= 2"),
                      ((la[:5], lb[:6], 1, 1), "casewise log-likelihood vectors must be equal-length with n >= 2"),
                      ((np.array([1, math.nan]), lb[:2], 1, 1), "casewise log-likelihoods must be finite"),
                      ((np.array([1e308, 1.0]), np.array([-1e308, 0.0]), 1, 1),
                       "casewise log-likelihood differences must be finite"),
                      ((la, la + 2.0, 1, 1), "models are indistinguishable on this sample (omega^2 = 0)")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.vuong_nonnested(*args)
    assert _core.chi2_sf(0.0, 3.0) == 1.0
    assert _core.chi2_sf(5.0, 3.0) == pytest.approx(stats.chi2.sf(5.0, 3.0), rel=1e-7)
    assert math.isnan(_core.chi2_sf(1.0, 0.0))
    assert _core.benjamini_hochberg(np.zeros(0), 0.05) == []
    assert _core.benjamini_hochberg(np.array([0.01, math.nan, 0.04, 0.03, 0.5]), 0.05) == [True, False, False, False, False]
