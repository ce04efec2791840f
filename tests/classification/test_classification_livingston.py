import math
import re

import numpy as np
import pytest
from scipy import integrate, stats

from vozo_ortavel import _core as c


def reference(scores, rel, lo, hi, cut):
    x = np.asarray(scores, float)
    mean, var = x.mean(), x.var(ddof=1)
    etl = ((mean - lo) * (hi - mean) - rel * var) / ((1 - rel) * var)
    y = etl * (x - lo) / (hi - lo)
    m = []
    for r in range(1, 5):
        phi = np.where(y >= r, np.prod([y - k for k in range(r)], axis=0), 0.0)
        m.append(phi.mean() / np.prod([etl - k for k in range(r)]))
    m1, m2, m3, m4 = m
    v = m2 - m1**2
    s = (m3 - 3 * m1 * m2 + 2 * m1**3) / v**1.5
    k = (m4 - 4 * m1 * m3 + 6 * m1**2 * m2 - 3 * m1**4) / v**2
    r = 6 * (k - s**2 - 1) / (6 + 3 * s**2 - 2 * k)
    D = 1 - 24 * (r + 1) / ((r + 2) * (r + 3) * k - 3 * (r + 1) * (r - 6))
    q = math.sqrt(D)
    a, b = (r / 2 * (1 + q), r / 2 * (1 - q)) if s < 0 else (r / 2 * (1 - q), r / 2 * (1 + q))
    w = math.sqrt(v * (a + b + 1)) / math.sqrt(a * b)
    lower, upper = m1 - a * w, m1 + b * w
    assert 0 <= lower and upper <= 1
    n = round(etl)
    uc = (cut - lo) / (hi - lo)
    cc = round(uc * n)
    xc = min(max((uc - lower) / (upper - lower), 0), 1)
    F = lambda t: stats.binom.cdf(cc - 1, n, min(max(lower + t * (upper - lower), 0), 1))
    g = stats.beta(a, b).pdf
    I = lambda fn, l, h: integrate.quad(lambda t: fn(t) * g(t), l, h, epsabs=1e-13, epsrel=1e-12)[0]
    out = dict(etl=etl, n=n, a=a, b=b, lower=lower, upper=upper)
    out["p_tp"] = I(lambda t: 1 - F(t), xc, 1)
    out["p_tf"] = I(F, 0, xc)
    ii, ij, jj = I(lambda t: F(t) ** 2, 0, 1), I(lambda t: F(t) * (1 - F(t)), 0, 1), I(lambda t: (1 - F(t)) ** 2, 0, 1)
    tot = ii + 2 * ij + jj
    out["consistency"] = (ii + jj) / tot
    pc = ((ii + ij) / tot) ** 2 + ((ij + jj) / tot) ** 2
    out["kappa"] = (out["consistency"] - pc) / (1 - pc)
    return out


def scores(seed=2, n=500):
    rng = np.random.default_rng(seed)
    t = rng.beta(5, 3, n)
    return rng.binomial(40, t).astype(float)


def test_matches_scipy_integration():
    x = scores()
    r = c.livingston_lewis(x, 0.85, 0.0, 40.0, 25.0)
    ref = reference(x, 0.85, 0.0, 40.0, 25.0)
    assert list(r)[:7] == ["effective_test_length", "etl_rounded", "lower", "upper", "alpha", "beta", "used_two_parameter"]
    assert len(r) == 21 and not r["used_two_parameter"]
    assert r["effective_test_length"] == pytest.approx(ref["etl"], rel=1e-12)
    assert r["etl_rounded"] == ref["n"]
    for k in ("a", "b", "lower", "upper"):
        assert r[{"a": "alpha", "b": "beta"}.get(k, k)] == pytest.approx(ref[k], rel=1e-9)
    for k in ("p_tp", "p_tf", "consistency", "kappa"):
        assert r[k] == pytest.approx(ref[k], rel=1e-7, abs=1e-10)
    assert r["accuracy"] == pytest.approx(r["p_tp"] + r["p_tf"], rel=1e-15)
    assert r["p_ij"] == r["p_ji"]
    assert r["p_tp"] + r["p_fp"] + r["p_tf"] + r["p_ff"] == pytest.approx(1, abs=1e-9)


def test_cut_at_bottom_makes_everyone_pass():
    x = scores()
    r = c.livingston_lewis(x, 0.85, 0.0, 40.0, 0.01)
    assert r["p_tf"] == 0 and r["p_ff"] == 0 and r["p_ii"] == 0 and r["p_ij"] == 0
    assert r["p_jj"] == pytest.approx(1, abs=1e-12) and math.isnan(r["kappa"])


def test_two_parameter_fallback():
    rng = np.random.default_rng(0)
    x = rng.binomial(20, rng.uniform(size=300)).astype(float)  # flat true scores: 4-parameter bounds spill
    r = c.livingston_lewis(x, 0.9, 0.0, 20.0, 10.0)
    if r["used_two_parameter"]:
        assert (r["lower"], r["upper"]) == (0.0, 1.0)
    assert 0 < r["consistency"] <= 1


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.arange(9.0), 0.8, 0, 10, 5), "at least 10 observed scores are required"),
        ((np.arange(10.0), 0.8, 10, 10, 5), "min and max must be finite with min < max"),
        ((np.r_[np.arange(9.0), np.nan], 0.8, 0, 10, 5), "scores must be finite and within [min, max]"),
        ((np.r_[np.arange(9.0), 11], 0.8, 0, 10, 5), "scores must be finite and within [min, max]"),
        ((np.arange(10.0), 0.8, 0, 10, 10), "cut must be strictly inside (min, max)"),
        ((np.arange(10.0), 1.0, 0, 10, 5), "reliability must be in the open interval (0, 1)"),
        ((np.full(10, 3.0), 0.8, 0, 10, 5), "observed-score variance must be positive"),
        ((np.r_[np.zeros(5), np.full(5, 10.0)], 0.1, 0, 10, 5),
         "effective test length 0.8889 is not usable (needs >= 2); check the reliability and score bounds"),
    ],
)
def test_failures(args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.livingston_lewis(*args)


def test_bounds_are_valid_scores():
    x = np.r_[0.0, 40.0, scores()[:50]]
    c.livingston_lewis(x, 0.85, 0.0, 40.0, 20.0)


@pytest.mark.parametrize("score", [20.1, 40 / 3, 25.0])
def test_livingston_lewis_constant_scores_refused(score):
    # 20.1 and 40/3 are no binary fractions: their mean is rounded and the sum of squares is not 0.
    with pytest.raises(ValueError, match=re.escape("observed-score variance must be positive")):
        c.livingston_lewis(np.full(50, score), 0.85, 0.0, 40.0, 25.0)
