import math
import re

import numpy as np
import pytest

from vozo_ortavel import _bifactor_core as bc
from vozo_ortavel import _core as core

from bifactor_reference import grm_log_probs, grm_probs, marginal_loglik, simulate

A_G = np.array([1.2, 1.0, 0.9, 1.1])
A_S = np.array([0.8, 0.7, 0.0, 0.0])
D = np.array([[0.5, -0.5], [1.0, -0.2], [0.2, -0.8], [0.6, -0.6]])
SMAP = np.array([0, 0, -1, -1])


@pytest.fixture(scope="module")
def y():
    return simulate(300, A_G, A_S, D, SMAP, 1, seed=5)


def oakes(data, **kw):
    args = dict(a_general=A_G, a_specific=A_S, threshold=D.ravel(), y=data.ravel(), observed=None, specific_map=SMAP,
                n_persons=300, n_items=4, n_specific=1, n_cat=3, q_general=7, q_specific=5, fd_step=1e-5)
    args.update(kw)
    return core.bifactor_oakes_se(**args)


def test_information_equals_negative_loglik_hessian(y):
    r = oakes(y)
    assert list(r) == ["labels", "information", "vcov", "se", "positive_definite", "non_pd_reason"]
    assert r["labels"][:7] == ["a_general:0", "a_specific:0", "d:0:0", "d:0:1", "a_general:1", "a_specific:1",
                               "d:1:0"]
    assert r["labels"][8:] == ["a_general:2", "d:2:0", "d:2:1", "a_general:3", "d:3:0", "d:3:1"]
    k = 14
    info = np.array(r["information"]).reshape(k, k)

    def ll(x):
        a = x[[0, 4, 8, 11]]
        s = np.array([x[1], x[5], 0.0, 0.0])
        t = np.stack([x[2:4], x[6:8], x[9:11], x[12:14]])
        return marginal_loglik(y, None, SMAP, 1, a, s, t, 7, 5)

    x0 = np.r_[A_G[0], A_S[0], D[0], A_G[1], A_S[1], D[1], A_G[2], D[2], A_G[3], D[3]]
    h = 1e-4
    hess = np.zeros((k, k))
    eye = np.eye(k) * h
    for i in range(k):
        for j in range(i, k):
            hess[i, j] = hess[j, i] = (ll(x0 + eye[i] + eye[j]) - ll(x0 + eye[i] - eye[j]) - ll(x0 - eye[i] + eye[j])
                                       + ll(x0 - eye[i] - eye[j])) / (4 * h * h)
    assert np.allclose(info, -hess, atol=2e-3)
    # these true parameters give an indefinite information for this small sample
    assert not r["positive_definite"] and r["vcov"] is None and r["se"] is None
    assert re.fullmatch(r"observed information is not positive definite \(cholesky pivot \d+ = -?\d\.\d{3}e-?\d+ "
                        r"<= 1e-12\); SEs unavailable", r["non_pd_reason"])


def test_se_at_estimates_are_sqrt_diag_vcov():
    y = simulate(1500, A_G, A_S, D, SMAP, 1, seed=11)
    f = core.fit_bifactor_grm(y.ravel(), None, SMAP, 1500, 4, 1, 3, q_general=7, q_specific=5)
    r = core.bifactor_oakes_se(np.array(f["a_general"]), np.array(f["a_specific"]), np.array(f["threshold"]),
                               y.ravel(), None, SMAP, 1500, 4, 1, 3, 7, 5, 1e-5)
    assert r["positive_definite"] and r["non_pd_reason"] is None
    k = len(r["labels"])
    vcov = np.array(r["vcov"]).reshape(k, k)
    info = np.array(r["information"]).reshape(k, k)
    assert np.allclose(vcov @ info, np.eye(k), atol=1e-8)
    assert np.allclose(r["se"], np.sqrt(np.diag(vcov)))


@pytest.mark.parametrize("kw,msg", [
    ({"q_general": 0}, "q_general must be >= 1; got 0"),
    ({"q_specific": 0}, "q_specific must be >= 1; got 0"),
    ({"fd_step": 0.0}, "fd_step must be finite and positive"),
    ({"fd_step": float("nan")}, "fd_step must be finite and positive"),
    ({"a_general": A_G[:3]}, "a_general/a_specific must have length n_items"),
    ({"threshold": D.ravel()[:7]}, "thresholds must have length n_items * (n_cat - 1)"),
    ({"threshold": np.r_[np.inf, D.ravel()[1:]]}, "parameters must be finite (item 0: threshold 0 inf)"),
    ({"a_specific": np.array([0.8, 0.7, 1e-300, 0.0])},
     "a_specific[2] must be exactly 0.0 for general-only items (specific_map[2] == -1); got 0.000"),
    ({"threshold": np.r_[D.ravel()[:2], 1.0, 1.0, D.ravel()[4:]]}, "thresholds of item 1 must be strictly decreasing"),
    ({"specific_map": np.array([0, 0, -2, -1])}, "specific_map[2] must be -1 (general-only) or in 0..1; got -2"),
])
def test_oakes_messages(y, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        oakes(y, **kw)


def test_oakes_conversions_and_negative_zero(y):
    r = oakes(y, a_specific=np.array([0.8, 0.7, -0.0, 0.0]))
    assert len(r["information"]) == 14 ** 2
    bad = y.ravel().copy()
    bad[0] = -1
    with pytest.raises(ValueError, match="y categories must be non-negative when observed is None"):
        oakes(y, y=bad)
    with pytest.raises(ValueError, match=re.escape("y categories must be non-negative")):
        oakes(y, y=bad, observed=np.ones(1200, bool))


# ---- bifactor indices ----

def strict_pattern():
    lam = np.zeros((6, 3))
    lam[:, 0] = [0.7, 0.6, 0.5, 0.6, 0.5, 0.4]
    lam[:3, 1] = [0.4, 0.3, 0.5]
    lam[3:, 2] = [0.3, 0.4, 0.2]
    return lam, 1.0 - (lam ** 2).sum(axis=1)


def test_indices_closed_forms():
    lam, u = strict_pattern()
    r = bc.bifactor_indices(lam, u, 0, 0.0)
    assert list(r) == ["factor_item_counts", "is_strict_bifactor", "puc", "ecv_ss", "ecv_sg", "ecv_gs", "item_ecv",
                       "omega_total", "omega_hierarchical", "construct_replicability"]
    assert r["factor_item_counts"] == [6, 3, 3] and r["is_strict_bifactor"]
    assert r["puc"] == pytest.approx(0.6)
    sq = lam ** 2
    h = sq.sum(axis=1)
    assert r["ecv_ss"][0] == pytest.approx(sq[:, 0].sum() / h.sum())
    assert r["ecv_ss"][1] == pytest.approx(sq[:3, 1].sum() / h[:3].sum())
    assert r["ecv_sg"][2] == pytest.approx(sq[3:, 2].sum() / h.sum())
    assert r["ecv_gs"][1] == pytest.approx(sq[:3, 0].sum() / h[:3].sum())
    assert r["item_ecv"] == pytest.approx((sq[:, 0] / h).tolist())
    col = lam.sum(axis=0)
    denom = (col ** 2).sum() + u.sum()
    assert r["omega_total"][0] == pytest.approx((col ** 2).sum() / denom)
    assert r["omega_hierarchical"][0] == pytest.approx(col[0] ** 2 / denom)
    c1 = lam[:3].sum(axis=0)
    assert r["omega_hierarchical"][1] == pytest.approx(c1[1] ** 2 / ((c1 ** 2).sum() + u[:3].sum()))
    for f in range(3):
        s = (sq[:, f] / (1 - sq[:, f])).sum()
        assert r["construct_replicability"][f] == pytest.approx(1 / (1 + 1 / s))


def test_indices_non_strict_and_logit_conversion():
    lam, u = strict_pattern()
    lam2 = lam.copy()
    lam2[0, 2] = 0.2
    u2 = 1.0 - (lam2 ** 2).sum(axis=1)
    r = bc.bifactor_indices(lam2, u2, 0, 0.0)
    assert not r["is_strict_bifactor"] and r["puc"] is None and r["factor_item_counts"] == [6, 3, 4]
    # a tolerance equal to a loading makes it inactive
    assert bc.bifactor_indices(lam2, u2, 0, 0.2)["factor_item_counts"] == [6, 3, 2]
    slopes = np.array([[1.5, 0.8, 0.0], [1.2, 0.6, 0.0], [1.0, 0.0, 0.9], [1.1, 0.0, 0.7]])
    c2 = math.pi ** 2 / 3
    denom = np.sqrt(c2 + (slopes ** 2).sum(axis=1))
    ref = bc.bifactor_indices(slopes / denom[:, None], c2 / denom ** 2, 0, 0.0)
    got = bc.bifactor_indices_from_logit_slopes(slopes, 0, 0.0)
    for key in ref:
        assert got[key] == pytest.approx(ref[key])


@pytest.mark.parametrize("lam,u,gf,tol,msg", [
    (np.full((1, 2), 0.5), np.array([0.5]), 0, 0.0, "bifactor indices require at least two items"),
    (np.full((3, 1), 0.5), np.full(3, 0.75), 0, 0.0, "bifactor indices require at least two factors"),
    (np.full((3, 65), 0.01), np.ones(3), 0, 0.0, "bifactor indices support at most 64 factors"),
    (np.full((3, 2), 0.5), np.full(3, 0.5), 2, 0.0, "general_factor must be in 0..2"),
    (np.full((3, 2), 0.5), np.full(3, 0.5), 0, -1.0, "zero_tolerance must be finite and non-negative"),
    (np.full((3, 2), 0.5), np.full(2, 0.5), 0, 0.0, "uniquenesses length must equal n_items (3); got 2"),
    (np.array([[np.nan, 0.5], [0.5, 0.5], [0.5, 0.5]]), np.full(3, 0.5), 0, 0.0,
     "standardized loadings must be finite"),
    (np.array([[1.0, 0.0], [0.5, 0.5], [0.5, 0.5]]), np.full(3, 0.5), 0, 0.0,
     "standardized loadings must have absolute value below 1"),
    (np.full((3, 2), 0.5), np.array([0.5, 0.5, 1.5]), 0, 0.0, "uniquenesses must be between zero and one"),
    (np.full((3, 2), 0.5), np.array([0.5, 0.5, 0.4]), 0, 0.0,
     "squared loadings plus uniqueness must sum to one for item 2; got 0.900000000000"),
    (np.array([[0.5, 0.5], [0.0, 0.5], [0.5, 0.5]]), np.array([0.5, 0.75, 0.5]), 0, 0.0,
     "every item must have an active loading on the declared general factor; item 1 does not"),
    (np.array([[0.5, 0.0], [0.5, 0.0], [0.5, 0.0]]), np.full(3, 0.75), 0, 0.0,
     "every factor must have at least one loading above zero_tolerance; factor 1 has none"),
    (np.array([[0.5, 1e-170], [0.5, 0.5], [0.5, 0.5]]), np.array([0.75, 0.5, 0.5]), 0, 0.0,
     "loading magnitude is too small for stable squaring at item 0, factor 1"),
])
def test_indices_messages(lam, u, gf, tol, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        bc.bifactor_indices(lam, u, gf, tol)


def test_indices_array_rules():
    lam, u = strict_pattern()
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        bc.bifactor_indices(np.asfortranarray(lam), u, 0, 0.0)
    with pytest.raises(ValueError, match=re.escape("logit slopes must be finite")):
        bc.bifactor_indices_from_logit_slopes(np.array([[1.0, np.inf], [1.0, 1.0]]), 0, 0.0)
    with pytest.raises(OverflowError):
        bc.bifactor_indices(lam, u, -1, 0.0)


# ---- summed-score distributions ----

def bank(n_items=3, n_cat=3, seed=0):
    rng = np.random.default_rng(seed)
    a_g = rng.uniform(0.8, 1.6, n_items)
    a_s = rng.uniform(0.3, 1.0, n_items)
    thr = np.sort(rng.normal(size=(n_items, n_cat - 1)), axis=1)[:, ::-1].ravel().copy()
    return a_g, a_s, thr


def test_lord_wingersky_matches_enumeration_and_brute_force():
    a_g, a_s, thr = bank(4, 3)
    dom = np.array([0, 0, 1, 2])  # domain 2 holds one item, domain 3 none
    tg = np.linspace(-2, 2, 5)
    ts, ws = np.polynomial.hermite_e.hermegauss(5)
    ws = ws / ws.sum()
    lw = bc.bifactor_lord_wingersky(a_g, a_s, thr, dom, 3, 4, tg, ts, ws)
    en = bc.direct_enumeration_bifactor(a_g, a_s, thr, dom, 3, 4, tg, ts, ws)
    assert isinstance(lw, np.ndarray) and lw.shape == (5 * 9,)
    assert np.allclose(lw, en, atol=1e-14)
    assert np.allclose(lw.reshape(5, 9).sum(axis=1), 1.0)
    # brute force for one node: per-domain mixtures convolved
    g = 3
    rows = []
    for d in range(3):
        items = np.where(dom == d)[0]
        mix = np.zeros(len(items) * 2 + 1)
        for q in range(5):
            dist = np.array([1.0])
            for i in items:
                p = grm_probs(a_g[i], a_s[i], thr[2 * i:2 * i + 2], tg[g], ts[q])
                dist = np.convolve(dist, p)
            mix += ws[q] * dist
        rows.append(mix)
    ref = np.convolve(np.convolve(rows[0], rows[1]), rows[2])
    assert np.allclose(lw.reshape(5, 9)[g], ref, atol=1e-14)


def log_domain_summed_scores(a_g, a_s, thr, dom, n_cat, tg, ts, ws):
    """ln P(summed score | general node): the recursion, mixture and convolution held in logs."""
    def convolve(a, b):
        out = np.full(len(a) + len(b) - 1, -np.inf)
        for i, v in enumerate(a):
            out[i:i + len(b)] = np.logaddexp(out[i:i + len(b)], v + b)
        return out

    k = n_cat - 1
    rows = []
    for g in tg:
        total = np.zeros(1)
        for d in np.unique(dom):
            mix = []
            for t, w in zip(ts, ws):
                dist = np.zeros(1)
                for i in np.flatnonzero(dom == d):
                    dist = convolve(dist, grm_log_probs(a_g[i], a_s[i], thr[k * i:k * i + k], g, t))
                mix.append(dist + np.log(w))
            total = convolve(total, np.logaddexp.reduce(np.array(mix), axis=0))
        rows.append(total)
    return np.array(rows)


def test_summed_scores_with_near_certain_categories():
    # Thresholds near 40 leave the low categories of three items with probabilities near 1e-17, where
    # sigma(x) - sigma(x') of the rounded sigmoids keeps no digits: every score agrees with the
    # log-domain distribution, the ones held only by those categories (1e-36 to 1e-16) included.
    a_g, a_s = np.array([1.0, 1.0, 1.2, 0.9, 1.1]), np.array([0.5, 0.8, 0.6, 0.7, 0.4])
    thr = np.array([40.0, 38.0, 41.0, 39.5, 0.5, -0.5, 1.0, -1.0, 39.0, 0.0])
    dom = np.array([0, 0, 1, 1, 1])
    tg = np.linspace(-3, 3, 5)
    ts, ws = np.polynomial.hermite_e.hermegauss(7)
    ws = ws / ws.sum()
    want = np.exp(log_domain_summed_scores(a_g, a_s, thr, dom, 3, tg, ts, ws)).ravel()
    assert want.min() < 1e-35
    for fn in (bc.bifactor_lord_wingersky, bc.direct_enumeration_bifactor):
        np.testing.assert_allclose(fn(a_g, a_s, thr, dom, 3, 2, tg, ts, ws), want, rtol=1e-12, atol=0)


def test_summed_score_edges_and_messages():
    a_g, a_s, thr = bank(3, 3)
    dom = np.zeros(3, np.int64)
    tg = np.array([0.0, 1.0])
    ts = np.array([-1.0, 1.0])
    half = bc.bifactor_lord_wingersky(a_g, a_s, thr, dom, 3, 1, tg, ts, np.array([0.25, 0.25]))
    assert np.allclose(half.reshape(2, 7).sum(axis=1), 0.5)
    zero = bc.bifactor_lord_wingersky(a_g, a_s, thr, dom, 3, 1, tg, ts, np.zeros(2))
    assert np.all(zero == 0)
    empty = bc.bifactor_lord_wingersky(np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0, np.int64), 3, 1, tg, ts,
                                       np.ones(2))
    assert empty.tolist() == [1.0, 1.0]
    assert bc.bifactor_lord_wingersky(a_g, a_s, thr, dom, 3, 1, np.zeros(0), ts, np.ones(2)).size == 0
    w = np.ones(2)
    for fn in (bc.bifactor_lord_wingersky, bc.direct_enumeration_bifactor):
        with pytest.raises(ValueError, match="weights_specific length must match theta_specific length"):
            fn(a_g, a_s, thr, dom, 3, 1, tg, ts, np.ones(1))
        with pytest.raises(ValueError, match=re.escape("item_domains contains invalid domain 18446744073709551615 >= "
                                                       "n_domains 1")):
            fn(a_g, a_s, thr, np.array([0, -1, 0]), 3, 1, tg, ts, w)
        with pytest.raises(ValueError, match="n_cat must be at least 2"):
            fn(a_g, a_s, thr, dom, 1, 1, tg, ts, w)
        with pytest.raises(ValueError, match="Parameter vector lengths do not match n_items"):
            fn(a_g, a_s[:2], thr, dom, 3, 1, tg, ts, w)
        with pytest.raises(ValueError, match=re.escape("thresholds length does not match n_items * (n_cat - 1)")):
            fn(a_g, a_s, thr[:5], dom, 3, 1, tg, ts, w)
    a13 = np.ones(13)
    with pytest.raises(ValueError, match="Direct enumeration requested for 13 items, which would exceed combinatorial"
                                         " limits"):
        bc.direct_enumeration_bifactor(a13, a13, np.zeros(2), np.zeros(1, np.int64), 3, 1, tg, ts, w)


def test_domain_counts_and_patterns_beyond_the_caps():
    # Domains without items are left out, so a huge n_domains sizes nothing and changes nothing.
    a_g, a_s, thr = bank(4, 3)
    dom = np.array([0, 0, 5, 9])
    tg = np.linspace(-2, 2, 3)
    ts, ws = np.polynomial.hermite_e.hermegauss(5)
    ws = ws / ws.sum()
    for fn in (bc.bifactor_lord_wingersky, bc.direct_enumeration_bifactor):
        assert np.array_equal(fn(a_g, a_s, thr, dom, 3, 2**64 - 1, tg, ts, ws), fn(a_g, a_s, thr, dom, 3, 10, tg, ts, ws))
    # n_cat - 1 times n_items wrapping to the thresholds length is refused.
    with pytest.raises(ValueError, match=re.escape("thresholds length does not match n_items * (n_cat - 1)")):
        bc.bifactor_lord_wingersky(np.ones(4), np.ones(4), np.zeros(0), np.zeros(4, np.int64), 2**62 + 1, 1, tg, ts, ws)
    # 12 items of 4 categories (16.7 million patterns) exceed the enumeration limit; 10 of 3 do not.
    a12, thr12 = np.ones(12), np.tile([1.0, 0.0, -1.0], 12)
    with pytest.raises(ValueError, match="Direct enumeration requested for 12 items, which would exceed combinatorial"):
        bc.direct_enumeration_bifactor(a12, a12, thr12, np.zeros(12, np.int64), 4, 1, tg, ts, ws)
    a10 = np.ones(10)
    out = bc.direct_enumeration_bifactor(a10, a10, np.tile([0.5, -0.5], 10), np.zeros(10, np.int64), 3, 1, tg, ts, ws)
    assert np.allclose(out.reshape(3, 21).sum(axis=1), 1.0)
