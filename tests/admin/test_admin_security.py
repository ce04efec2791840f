import itertools
import math
import re

import numpy as np
import pytest
from scipy import optimize
from scipy.stats import binom, norm, poisson

from vozo_ortavel import _core


def scored_matrix(n_persons=80, n_items=20, seed=3):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n_persons)
    b = np.linspace(-1.5, 1.5, n_items)
    return (rng.random((n_persons, n_items)) < 1 / (1 + np.exp(-(theta[:, None] - b)))).astype(float)


@pytest.mark.parametrize("copier,source", [(0, 1), (5, 2), (10, 40)])
def test_k_index_brute_force(copier, source):
    y = scored_matrix()
    r = _core.py_k_index(y.ravel(), *y.shape, copier, source)
    assert list(r) == ["wc", "ws", "m", "subgroup", "emp_agg", "p", "k_index"]
    wrong = (y == 0).sum(1)
    both = ((y == 0) & (y[source] == 0)).sum(1)
    members = [i for i in range(len(y)) if wrong[i] == wrong[copier]]
    assert (r["wc"], r["ws"], r["m"]) == (wrong[copier], wrong[source], both[copier])
    assert r["subgroup"] == members and r["emp_agg"] == [both[i] for i in members]
    p = np.mean(both[members]) / wrong[source]
    assert r["p"] == pytest.approx(p, rel=1e-14)
    assert r["k_index"] == pytest.approx(binom.sf(both[copier] - 1, wrong[source], p), rel=1e-9)


def test_k_index_degenerate_cases():
    y = np.array([[1, 1, 1, 1], [0, 1, 1, 1], [1, 1, 0, 1]], float)
    assert _core.py_k_index(y.ravel(), 3, 4, 0, 1)["k_index"] == 1.0  # m = 0
    same = np.array([[0, 0, 1, 1], [0, 0, 1, 1], [0, 0, 1, 1]], float)
    r = _core.py_k_index(same.ravel(), 3, 4, 0, 1)
    assert r["p"] == 1.0 and r["k_index"] == 1.0 and r["subgroup"] == [0, 1, 2]


@pytest.mark.parametrize("args,msg", [
    ((np.zeros(4), 1, 4, 0, 0), "k_index: need at least 2 persons"),
    ((np.zeros(0), 2, 0, 0, 1), "k_index: need at least 1 item"),
    ((np.zeros(1), 2 ** 62, 8, 0, 1), "k_index: n_persons * n_items overflows"),
    ((np.zeros(7), 2, 4, 0, 1), "k_index: responses length 7 != n_persons 2 x n_items 4"),
    ((np.zeros(8), 2, 4, 0, 2), "k_index: copier 0 / source 2 out of range (n_persons 2)"),
    ((np.zeros(8), 2, 4, 1, 1), "k_index: copier and source must be distinct"),
    ((np.r_[np.zeros(7), 0.5], 2, 4, 0, 1), "k_index: responses[7] = 0.5 (entries must be exactly 0 or 1)"),
    ((np.r_[np.zeros(4), np.ones(4)], 2, 4, 0, 1),
     "k_index: source has no incorrect responses (ws = 0); the K-index is degenerate"),
])
def test_k_index_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_k_index(*args)


def test_wollack_omega_closed_form():
    probs = np.array([[0.5, 0.3, 0.2], [0.1, 0.6, 0.3], [0.25, 0.25, 0.5], [-0.0, 0.4, 0.6]])
    copier, source = [0, 1, 2, 1], [0, 2, 2, 1]
    r = _core.py_wollack_omega(copier, source, probs.ravel(), 3)
    assert list(r) == ["observed_matches", "expected_matches", "variance", "omega", "p_value"]
    q = probs[np.arange(4), source]
    omega = (3 - q.sum()) / math.sqrt((q * (1 - q)).sum())
    assert r["observed_matches"] == 3 and r["expected_matches"] == pytest.approx(q.sum())
    assert r["omega"] == pytest.approx(omega, rel=1e-12)
    assert r["p_value"] == pytest.approx(norm.sf(omega), abs=1e-7)


@pytest.mark.parametrize("args,msg", [
    (([], [], np.zeros(0), 2), "wollack_omega: need at least 1 item"),
    (([0], [0, 1], np.zeros(2), 2), "wollack_omega: copier has 1 items but source has 2"),
    (([0], [0], np.zeros(2), 0), "wollack_omega: n_options must be positive"),
    (([0], [0], np.zeros(3), 2), "wollack_omega: probs length 3 != n_items 1 x n_options 2"),
    (([0, 2], [3, 0], np.full(4, 0.5), 2), "wollack_omega: copier response 2 on item 1 out of range (n_options 2)"),
    (([0, 1], [3, 0], np.full(4, 0.5), 2), "wollack_omega: source response 3 on item 0 out of range (n_options 2)"),
    (([0, 1], [0, 0], np.array([0.5, 0.5, np.nan, 1.0]), 2),
     "wollack_omega: probability row 1 has a nonfinite or negative entry"),
    (([0], [0], np.array([0.25, 0.75 + 2 ** -18]), 2),
     "wollack_omega: probability row 0 sums to 1.0000038146972656 (must be 1 within 1e-6)"),
    (([0, 1], [0, 1], np.array([1.0, 0.0, 0.0, 1.0]), 2), "wollack_omega: match-count variance is zero (all "
     "source-option probabilities degenerate); normal approximation undefined"),
])
def test_wollack_omega_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_wollack_omega(*args)


def test_gbt_matches_enumeration():
    w = np.array([0.1, 0.45, 0.7, 0.3, 0.9])
    matches = np.array([1.0, 0.0, 1.0, 1.0, 0.0])
    r = _core.py_gbt(matches, w)
    assert list(r) == ["observed_matches", "match_dist", "p_value"]
    dist = np.zeros(6)
    for pattern in itertools.product([0, 1], repeat=5):
        dist[sum(pattern)] += np.prod(np.where(pattern, w, 1 - w))
    np.testing.assert_allclose(r["match_dist"], dist, atol=1e-15)
    assert r["observed_matches"] == 3 and r["p_value"] == pytest.approx(dist[3:].sum())
    zero = _core.py_gbt(np.array([0.0, 0.0]), np.zeros(2))
    assert zero["match_dist"].tolist() == [1.0, 0.0, 0.0] and zero["p_value"] == 1.0
    assert _core.py_gbt(np.array([1.0, 0.0]), np.zeros(2))["p_value"] == 0.0
    assert _core.py_gbt(np.array([1.0]), np.array([0.3]))["match_dist"].tolist() == pytest.approx([0.7, 0.3])


@pytest.mark.parametrize("args,msg", [
    ((np.zeros(0), np.zeros(0)), "gbt: need at least 1 item"),
    ((np.zeros(2), np.zeros(3)), "gbt: matches length 2 != match_probs length 3"),
    ((np.array([0.0, 2.0]), np.zeros(2)), "gbt: matches[1] = 2 (entries must be exactly 0 or 1)"),
    ((np.zeros(2), np.array([0.5, 1.25])), "gbt: match_probs[1] = 1.25 (must be finite and in [0, 1])"),
])
def test_gbt_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_gbt(*args)


def poisson_fit(x, y):
    def nll(beta):
        eta = np.clip(beta[0] + beta[1] * x, -500, 500)
        return -(y * eta - np.exp(eta)).sum()
    return optimize.minimize(nll, [math.log(max(y.mean(), 1e-9)), 0.0], method="Nelder-Mead",
                             options=dict(xatol=1e-10, fatol=1e-12, maxiter=20000)).x


def test_k_variants_against_plain_regressions():
    y = scored_matrix(120, 20, seed=5)
    copier, source = 4, 9
    r = _core.py_k_variants(y.ravel(), *y.shape, copier, source)
    assert list(r) == ["wc", "ws", "m", "mm", "pr", "pj", "p1", "p2", "s1", "s2", "k1", "k2", "s1_index", "s2_index"]
    n_items = y.shape[1]
    wrong = (y == 0).sum(1)
    src = y[source]
    ws, wc = wrong[source], wrong[copier]
    m = int(((y[copier] == 0) & (src == 0)).sum())
    pr = np.full(n_items + 1, np.nan)
    pj = np.full(n_items + 1, np.nan)
    copier_w = None
    for g in range(n_items + 1):
        members = [i for i in range(len(y)) if i != source and wrong[i] == g]
        if not members:
            continue
        sub = y[members]
        pr[g] = ((sub == 0) & (src == 0)).sum() / len(members) / ws
        q = np.where(src == 1, (sub == 1).mean(0), 0.0)
        w = 4.077422742688567 ** (q * -5.999999999999999)
        pj[g] = (((sub == 1) & (src == 1)) * w).sum() / len(members)
        if g == wc:
            copier_w = w
    np.testing.assert_allclose(r["pr"], pr, rtol=1e-13)
    np.testing.assert_allclose(r["pj"], pj, rtol=1e-12)
    valid = ~np.isnan(pr)
    r_vals = np.arange(n_items + 1)[valid].astype(float)
    x = r_vals / n_items
    lin = np.polyfit(x, pr[valid], 1)[::-1]
    quad = np.polyfit(x, pr[valid], 2)[::-1]
    xc = wc / n_items
    p1 = min(max(lin[0] + xc * lin[1], 0.001), 0.999)
    p2 = min(max(quad[0] + xc * quad[1] + xc * xc * quad[2], 0.001), 0.999)
    assert (r["wc"], r["ws"], r["m"]) == (wc, ws, m)
    assert r["p1"] == pytest.approx(p1, rel=1e-9) and r["p2"] == pytest.approx(p2, rel=1e-9)
    assert r["k1"] == pytest.approx(binom.sf(m - 1, ws, p1), rel=1e-8)
    a0, a1 = poisson_fit(r_vals, pr[valid] * ws)
    s1 = min(math.exp(a0 + a1 * wc), ws)
    assert r["s1"] == pytest.approx(s1, rel=1e-5)
    assert r["s1_index"] == pytest.approx(poisson.cdf(ws, r["s1"]) - poisson.cdf(m - 1, r["s1"]), rel=1e-6)
    mm = m + math.ceil((copier_w * ((y[copier] == 1) & (src == 1))).sum())
    assert r["mm"] == mm
    d0, d1 = poisson_fit(r_vals, pr[valid] * ws + np.ceil(pj[valid]))
    assert r["s2"] == pytest.approx(min(math.exp(d0 + d1 * wc), n_items), rel=1e-5)


@pytest.mark.parametrize("y,copier,source,msg", [
    # Everyone but the source shares the copier's score: one valid group.
    ([[0, 1, 1], [0, 0, 1], [1, 0, 1]], 0, 1, "k_variants: 1 complete design points cannot identify 2 coefficients"),
    ([[0, 1, 1], [0, 0, 1], [1, 0, 1], [0, 0, 0]], 0, 1,
     "k_variants: 2 complete design points cannot identify 3 coefficients"),
    ([[0, 1], [1, 1]], 0, 1, "k_variants: source has no incorrect responses (ws = 0); the indices are degenerate"),
    ([[0, 1], [1, 1]], 0, 0, "k_variants: copier and source must be distinct"),
    ([[0, 1], [1, 0.5]], 0, 1, "k_variants: responses[3] = 0.5 (entries must be exactly 0 or 1)"),
])
def test_k_variants_messages(y, copier, source, msg):
    y = np.array(y, float)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_k_variants(y.ravel(), *y.shape, copier, source)


@pytest.mark.parametrize("args,msg", [
    ((np.zeros(2), 1, 2, 0, 0), "k_variants: need at least 2 persons"),
    ((np.zeros(0), 2, 0, 0, 1), "k_variants: need at least 1 item"),
    ((np.zeros(5), 2, 3, 0, 1), "k_variants: responses length 5 != n_persons 2 x n_items 3"),
    ((np.zeros(6), 2, 3, 3, 1), "k_variants: copier 3 / source 1 out of range (n_persons 2)"),
])
def test_k_variants_shape_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_k_variants(*args)
