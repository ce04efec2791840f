import math
import re

import numpy as np
import pytest
from scipy import integrate
from scipy.stats import norm

from vozo_ortavel import _core

A = np.array([1.0, 1.3, 0.7, 1.8])
B = np.array([-0.5, 0.2, 1.0, -1.2])
C = np.array([0.0, 0.2, 0.1, 0.0])
U8 = np.uint8


def kl(a, b, c, t, t0):
    p0 = c + (1 - c) / (1 + math.exp(-a * (t0 - b)))
    p1 = c + (1 - c) / (1 + math.exp(-a * (t - b)))
    return p0 * math.log(p0 / p1) + (1 - p0) * math.log((1 - p0) / (1 - p1))


def test_kl_information_matches_quadrature():
    got = _core.py_kl_information(A, B, C, 0.3, 0.8)
    want = [integrate.quad(lambda t: kl(a, b, c, t, 0.3), -0.5, 1.1)[0] for a, b, c in zip(A, B, C)]
    np.testing.assert_allclose(got, want, rtol=1e-10)


def test_kl_select_delta_and_ties():
    adm = np.array([False, True, False, False])
    r = _core.py_kl_select(A, B, C, adm, 0.0, 4, 1.0)
    assert list(r) == ["index", "selected", "delta"] and r["delta"] == 0.5
    idx = _core.py_kl_information(A, B, C, 0.0, 0.5)
    np.testing.assert_array_equal(r["index"], idx)
    assert r["selected"] == max((i for i in range(4) if not adm[i]), key=lambda i: (idx[i], -i))
    same = np.ones(2)
    assert _core.py_kl_select(same, np.zeros(2), np.zeros(2), np.zeros(2, bool), 0.0, 1, 1.0)["selected"] == 0


@pytest.mark.parametrize("args,msg", [
    ((A, B, C, np.zeros(3, bool), 0.0, 1, 1.0), "kl_select: administered mask length 3 != pool size 4"),
    ((A, B, C, np.zeros(4, bool), 0.0, 0, 1.0), "kl_select: n_administered must be >= 1 (delta = r / sqrt(n) is "
     "undefined at n = 0; use kl_information with an explicit delta for the first item)"),
    ((A, B, C, np.zeros(4, bool), 0.0, 1, 0.0), "kl_select: r must be finite and > 0"),
    ((A, B[:2], C, np.ones(4, bool), 0.0, 1, 1.0), "kl_select: all items already administered"),
    ((A, B, C, np.zeros(4, bool), math.inf, 1, 1.0), "kl_information: theta0 must be finite"),
])
def test_kl_select_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_kl_select(*args)


@pytest.mark.parametrize("args,msg", [
    ((A[:0], B, C, 0.0, 1.0), "kl_information: empty item pool"),
    ((A, B[:3], C, 0.0, 1.0), "kl_information: length mismatch (a=4, b=3, c=4)"),
    ((A, B, C, 0.0, -1.0), "kl_information: delta must be finite and > 0"),
    ((A, np.r_[B[:2], np.nan, B[3]], C, 0.0, 1.0), "kl_information: non-finite parameter (item 2)"),
    ((np.r_[A[:1], -1.0, A[2:]], B, C, 0.0, 1.0), "kl_information: a must be > 0 (item 1)"),
    ((A, B, np.r_[C[:3], 1.0], 0.0, 1.0), "kl_information: c must be in [0, 1) (item 3)"),
])
def test_kl_information_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_kl_information(*args)


def owen_reference(correct, a, b, c, mu, s2):
    s = 1 / a ** 2 + s2
    d = (mu - b) / math.sqrt(s)
    m = s2 / math.sqrt(s)
    if correct:
        lam = (1 - c) * norm.pdf(d) / (c + (1 - c) * norm.cdf(d))
        return mu + m * lam, s2 - s2 ** 2 / s * lam * (d + lam)
    lam = norm.pdf(d) / norm.cdf(-d)
    return mu - m * lam, s2 - s2 ** 2 / s * lam * (lam - d)


@pytest.mark.parametrize("correct,a,b,c,mu,s2", [
    (True, 1.0, 0.0, 0.0, 0.0, 1.0), (False, 1.0, 0.0, 0.0, 0.0, 1.0), (True, 1.7, 0.5, 0.25, -0.3, 0.6),
    (False, 0.8, -1.0, 0.3, 0.4, 2.0),
])
def test_owen_update_closed_form(correct, a, b, c, mu, s2):
    got = _core.py_owen_update(a, b, c, correct, mu, s2)
    np.testing.assert_allclose(got, owen_reference(correct, a, b, c, mu, s2), rtol=2e-6)
    if c == 0.0:
        assert got[1] < s2  # with guessing a correct answer can widen the posterior


def test_owen_update_mirror_and_degenerate():
    up = _core.py_owen_update(1.2, 0.0, 0.0, True, 0.0, 1.0)
    down = _core.py_owen_update(1.2, 0.0, 0.0, False, 0.0, 1.0)
    assert up[0] == pytest.approx(-down[0]) and up[1] == pytest.approx(down[1])
    msg = "owen_update: degenerate posterior (mu' = NaN, sig2' = NaN); inputs are too extreme for the normal approximation"
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_owen_update(1.0, 0.0, 0.0, True, -500.0, 1.0)
    assert _core.py_owen_update(1.0, 0.0, 0.2, True, -500.0, 1.0) == (-500.0, 1.0)


@pytest.mark.parametrize("args,msg", [
    ((0.0, 0, 0, True, 0, 1), "owen_update: a must be finite positive, got 0"),
    ((1.0, math.nan, 0, True, 0, 1), "owen_update: b must be finite"),
    ((1.0, 0, math.nan, True, 0, 1), "owen_update: c must be in [0, 1), got NaN"),
    ((1.0, 0, 0, True, math.inf, 1), "owen_update: mu must be finite"),
    ((1.0, 0, 0, True, 0, -2.5), "owen_update: sig2 must be finite positive, got -2.5"),
])
def test_owen_update_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_owen_update(*args)


def test_owen_cat_replays_updates_and_stops():
    y = np.array([1, 0, 1, 1], U8)
    r = _core.py_owen_cat(A, B, C, y, 0.0, 1.0, 4)
    mu, s2, used = 0.0, 1.0, []
    for _ in range(4):
        j = min((i for i in range(4) if i not in used), key=lambda i: (abs(B[i] - mu), i))
        used.append(j)
        mu, s2 = owen_reference(y[j] == 1, A[j], B[j], C[j], mu, s2)
    assert r["administered"] == used
    assert r["mu"] == pytest.approx(mu, rel=1e-5) and r["sig2"] == pytest.approx(s2, rel=1e-5)
    short = _core.py_owen_cat(A, B, C, y, 0.0, 1.0, 4, sig2_stop=0.99)
    assert len(short["administered"]) == 1 and short["sig2_trace"][0] == short["sig2"]


@pytest.mark.parametrize("change,msg", [
    (dict(a=A[:0], b=B[:0], c=C[:0], responses=np.array([], U8)), "owen_cat: empty item pool"),
    (dict(responses=np.array([1, 0], U8)), "owen_cat: length mismatch (a=4, b=4, c=4, responses=2)"),
    (dict(c=np.r_[C[:2], 1.0, 0.0], responses=np.array([1, 2, 0, 0], U8)), "owen_cat: responses[1] must be 0 or 1"),
    (dict(sig2_0=0.0), "owen_cat: sig2_0 must be finite positive"),
    (dict(test_length=5), "owen_cat: test_length must be in 1..=4, got 5"),
    (dict(sig2_stop=-1.0), "owen_cat: sig2_stop must be finite positive"),
])
def test_owen_cat_messages(change, msg):
    args = dict(a=A, b=B, c=C, responses=np.array([1, 0, 1, 0], U8), mu0=0.0, sig2_0=1.0, test_length=2)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_owen_cat(**args)


def test_epv_select():
    adm = np.array([True, False, False, False])
    r = _core.py_epv_select(A, B, C, adm, 0.2, 0.8)
    assert list(r) == ["selected", "epv", "predictive"]
    for i in range(4):
        p = C[i] + (1 - C[i]) * norm.cdf((0.2 - B[i]) / math.sqrt(0.8 + 1 / A[i] ** 2))
        assert r["predictive"][i] == pytest.approx(p, abs=1e-6)
        want = p * owen_reference(True, A[i], B[i], C[i], 0.2, 0.8)[1] + (1 - p) * owen_reference(
            False, A[i], B[i], C[i], 0.2, 0.8)[1]
        assert r["epv"][i] == pytest.approx(want, rel=1e-5)
    assert r["selected"] == min(range(1, 4), key=lambda i: (r["epv"][i], i))
    with pytest.raises(ValueError, match=re.escape("epv_select: all items administered")):
        _core.py_epv_select(A, B, C, np.ones(4, bool), 0.0, 1.0)
    with pytest.raises(ValueError, match=re.escape("epv_select: length mismatch (a=4, b=4, c=4, administered=1)")):
        _core.py_epv_select(A, B, C, np.ones(1, bool), 0.0, 1.0)


def info3pl(a, b, c, t):
    p = c + (1 - c) / (1 + math.exp(-a * (t - b)))
    return a * a * ((p - c) / (1 - c)) ** 2 * (1 - p) / p


def test_ccat_select_lagging_group():
    groups = np.array([0, 0, 0, 1, 1, 0], np.uint64)
    a = np.array([1.0, 1.2, 0.9, 0.8, 1.5, 2.0])
    b = np.array([0.0, 0.3, -0.4, 0.2, 0.1, 0.0])
    c = np.array([0.0, 0.1, 0.0, 0.2, 0.0, 0.0])
    adm = np.array([True, True, True, False, True, False])
    r = _core.py_ccat_select(a, b, c, groups, np.array([0.5, 0.5]), adm, 0.4)
    assert list(r) == ["selected", "group", "discrepancy", "info"]
    np.testing.assert_allclose(r["discrepancy"], [-0.25, 0.25])
    assert r["group"] == 1 and r["selected"] == 3
    np.testing.assert_allclose(r["info"], [info3pl(*p, 0.4) for p in zip(a, b, c)], rtol=1e-12)
    fresh = _core.py_ccat_select(a, b, c, groups, np.array([0.3, 0.7]), np.zeros(6, bool), 0.0)
    assert fresh["group"] == 0 and fresh["selected"] == 5
    np.testing.assert_array_equal(fresh["discrepancy"], [0.3, 0.7])
    # A target of 1 + 5e-9 in sum is accepted; a group without items is never chosen.
    empty = _core.py_ccat_select(a, b, c, np.zeros(6, np.uint64), np.array([0.5, 0.5 + 5e-9]), adm, 0.0)
    assert empty["group"] == 0


@pytest.mark.parametrize("change,msg", [
    (dict(groups=np.zeros(2, np.uint64)), "ccat_select: length mismatch (a: 4, b: 4, c: 4, groups: 2, administered: 4)"),
    (dict(targets=np.array([])), "ccat_select: targets must be non-empty"),
    (dict(theta0=math.nan), "ccat_select: theta0 must be finite"),
    (dict(targets=np.array([1.0, 0.0])), "ccat_select: targets must be finite positive, got targets[1] = 0"),
    (dict(targets=np.array([0.5, 0.6])), "ccat_select: targets must sum to 1, got 1.1"),
    (dict(a=np.r_[A[:2], -1.5, A[3]]), "ccat_select: a must be finite positive, got a[2] = -1.5"),
    (dict(c=np.r_[C[:1], 1.0, C[2:]]), "ccat_select: c must be in [0, 1), got c[1] = 1"),
    (dict(groups=np.array([0, 2, 0, 0], np.uint64)), "ccat_select: groups[1] = 2 out of range for 2 targets"),
    (dict(administered=np.ones(4, bool)), "ccat_select: all items administered"),
])
def test_ccat_select_messages(change, msg):
    args = dict(a=A, b=B, c=C, groups=np.array([0, 1, 0, 1], np.uint64), targets=np.array([0.5, 0.5]),
                administered=np.zeros(4, bool), theta0=0.0)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_ccat_select(**args)


def llr_increment(a, b, c, y, tp, tm):
    def p(t):
        return c + (1 - c) / (1 + math.exp(-a * (t - b)))
    return math.log(p(tp) / p(tm)) if y else math.log((1 - p(tp)) / (1 - p(tm)))


def test_sprt_trace_and_first_crossing():
    a = np.full(8, 1.5)
    b = np.zeros(8)
    c = np.array([0.0, 0.2] * 4)
    y = np.array([1, 1, 1, 1, 1, 0, 0, 0], U8)
    r = _core.py_sprt_classify(a, b, c, y, 0.0, 1.0, 0.05, 0.05)
    trace = np.cumsum([llr_increment(a[j], b[j], c[j], y[j], 1.0, -1.0) for j in range(8)])
    np.testing.assert_allclose(r["llr_trace"], trace, rtol=1e-12)
    first = int(np.argmax(trace >= math.log(19))) + 1
    assert r["decision"] == "above" and r["n_used"] == first and r["llr"] == r["llr_trace"][-1]
    none = _core.py_sprt_classify(a, b, c, y, 0.0, 1e-6, 0.05, 0.05)
    assert none["decision"] == "continue" and none["n_used"] == 8
    wrong = _core.py_sprt_classify(a, b, c, np.zeros(8, U8), 0.0, 1.0, 0.05, 0.05)
    assert wrong["decision"] == "below"
    extreme = _core.py_sprt_classify(np.array([1.0]), np.array([0.0]), np.array([0.0]), np.array([0], U8),
                                     300.0, 1.0, 0.05, 0.05)
    assert math.isfinite(extreme["llr"])


@pytest.mark.parametrize("change,msg", [
    (dict(a=A[:0], b=B[:0], c=C[:0], responses=np.array([], U8)), "sprt_classify: item pool is empty"),
    (dict(c=C[:3]), "sprt_classify: length mismatch (a: 4, b: 4, c: 3, responses: 4)"),
    (dict(b=np.r_[B[:3], math.inf]), "sprt_classify: b[3] must be finite"),
    (dict(responses=np.array([0, 0, 3, 0], U8)), "sprt_classify: responses[2] must be 0 or 1"),
    (dict(delta=0.0), "sprt_classify: delta must be finite and > 0"),
    (dict(alpha=0.0), "sprt_classify: alpha must be finite and in (0, 1)"),
    (dict(beta=1.0), "sprt_classify: beta must be finite and in (0, 1)"),
    (dict(alpha=0.6, beta=0.4), "sprt_classify: alpha + beta must be < 1"),
    (dict(a=np.r_[A[:3], 1e308], delta=1e308), "sprt_classify: non-finite log-likelihood-ratio increment at item 3"),
])
def test_sprt_messages(change, msg):
    args = dict(a=A, b=B, c=C, responses=np.array([1, 0, 1, 0], U8), theta_cut=0.0, delta=0.5, alpha=0.05,
                beta=0.05)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_sprt_classify(**args)


def test_ci_classify_grid_posterior():
    y = np.array([1, 1, 0, 1], U8)
    r = _core.py_ci_classify(A, B, C, y, -1.5, 1.96)
    grid = np.arange(41) * 8 / 40 - 4
    logpost = -grid ** 2 / 2
    first = None
    for j in range(4):
        p = np.clip(C[j] + (1 - C[j]) / (1 + np.exp(-A[j] * (grid - B[j]))), 1e-12, 0.999999999999)
        logpost = logpost + (np.log(p) if y[j] else np.log1p(-p))
        w = np.exp(logpost - logpost.max())
        m = (w * grid).sum() / w.sum()
        se = math.sqrt((w * (grid - m) ** 2).sum() / w.sum())
        assert r["theta_trace"][j] == pytest.approx(m, abs=1e-12)
        assert r["se_trace"][j] == pytest.approx(se, abs=1e-12)
        if first is None and -1.5 < m - 1.96 * se:
            first = j + 1
    assert r["decision"] == ("above" if first else "continue")
    assert r["n_used"] == (first or 4)
    np.testing.assert_allclose(r["upper_trace"] - r["lower_trace"], 2 * 1.96 * r["se_trace"])


@pytest.mark.parametrize("change,msg", [
    (dict(a=np.r_[A[:1], 0.0, A[2:]]), "ci_classify: a[1] must be finite and > 0"),
    (dict(c=np.r_[C[:3], -0.1]), "ci_classify: c[3] must be finite and in [0, 1)"),
    (dict(theta_cut=math.nan), "ci_classify: theta_cut must be finite"),
    (dict(z_crit=0.0), "ci_classify: z_crit must be finite and > 0"),
])
def test_ci_messages(change, msg):
    args = dict(a=A, b=B, c=C, responses=np.array([1, 0, 1, 0], U8), theta_cut=0.0, z_crit=1.96)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_ci_classify(**args)
