import math
import re
from fractions import Fraction

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core as c


def test_livingston_correlation():
    rng = np.random.default_rng(2)
    x = rng.normal(50, 10, 40)
    y = x + rng.normal(0, 5, 40)
    assert c.livingston_correlation(x, x, 45.0, 45.0) == pytest.approx(1, rel=1e-14)
    assert c.livingston_correlation(x, y, x.mean(), y.mean()) == pytest.approx(np.corrcoef(x, y)[0, 1], rel=1e-12)
    dx, dy = x - 40, y - 55
    ref = dx.mean() * dy.mean() + np.cov(x, y, bias=True)[0, 1]
    ref /= np.sqrt((dx.mean() ** 2 + x.var()) * (dy.mean() ** 2 + y.var()))
    assert c.livingston_correlation(x, y, 40.0, 55.0) == pytest.approx(ref, rel=1e-12)
    assert np.isnan(c.livingston_correlation(np.full(3, 2.0), np.arange(3.0), 2.0, 1.0))


def test_woodruff_sawyer_sb():
    r = c.woodruff_sawyer_sb(np.array([30.0, 8, 12, 50]))
    assert list(r) == ["pass_rate", "phi_half", "theta_half", "phi", "theta", "pi00", "pi01", "pi11"]
    p = 0.5 + 0.1
    q = 1 - p
    ph = 1 - 0.1 / (p * q)
    assert r["pass_rate"] == pytest.approx(p) and r["phi_half"] == pytest.approx(ph)
    assert r["phi"] == pytest.approx(2 * ph / (1 + ph), rel=1e-12)
    assert r["pi00"] + 2 * r["pi01"] + r["pi11"] == pytest.approx(1, rel=1e-14)
    assert r["theta"] == pytest.approx(r["pi00"] + r["pi11"], rel=1e-14)
    perfect = c.woodruff_sawyer_sb(np.array([10.0, 0, 0, 10]))
    assert perfect["phi"] == 1 and perfect["theta"] == 1 and perfect["pi01"] == 0


def test_woodruff_sawyer_normal_and_bvn():
    r = c.woodruff_sawyer_normal(50.0, 10.0, 45.0, 0.6)
    rsb = 1.2 / 1.6
    z = -0.5
    mvn = stats.multivariate_normal(mean=[0, 0], cov=[[1, rsb], [rsb, 1]])
    both_fail = mvn.cdf([z, z])
    both_pass = mvn.cdf([-z, -z])
    assert r["pi00"] == pytest.approx(both_fail, abs=2e-6)
    assert r["pi11"] == pytest.approx(both_pass, abs=2e-6)
    assert np.isnan(r["phi_half"]) and np.isnan(r["theta_half"])
    assert r["pass_rate"] == pytest.approx(1 - stats.norm.cdf(z), abs=2e-7)
    zero = c.woodruff_sawyer_normal(50.0, 10.0, 45.0, 0.0)
    F = stats.norm.cdf(z)
    assert zero["pi00"] == pytest.approx(F**2, abs=1e-6) and zero["phi"] == pytest.approx(0, abs=1e-5)
    mid = c.woodruff_sawyer_normal(50.0, 10.0, 50.0, 0.5)
    assert mid["pi00"] == pytest.approx(mid["pi11"], abs=1e-12) and mid["pass_rate"] == pytest.approx(0.5, abs=1e-7)


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.livingston_correlation, (np.ones(1), np.ones(1), 0.0, 0.0), "at least 2 observed scores are required"),
        (c.livingston_correlation, (np.ones(2), np.ones(3), 0.0, 0.0), "x and y must have the same length"),
        (c.livingston_correlation, (np.ones(2), np.array([1.0, np.nan]), 0.0, 0.0), "scores must be finite"),
        (c.livingston_correlation, (np.ones(2), np.ones(2), np.inf, 0.0), "cuts must be finite"),
        (c.livingston_correlation, (np.array([1.0, 2]), np.array([1.0, 2]), -1e200, 0.0),
         "criterion offset too large: squared deviation overflows f64"),
        (c.woodruff_sawyer_sb, (np.ones(3),), "counts must have exactly 4 entries [n00, n01, n10, n11]"),
        (c.woodruff_sawyer_sb, (np.array([1.0, -1, 0, 0]),), "counts must be finite and non-negative"),
        (c.woodruff_sawyer_sb, (np.zeros(4),), "total count must be finite and positive"),
        (c.woodruff_sawyer_sb, (np.array([10.0, 0, 0, 0]),), "a smoothed pass/fail margin is zero; phi is undefined"),
        (c.woodruff_sawyer_sb, (np.array([0.0, 5, 5, 0]),), "phi = -1 singularity: 2*p*q equals the smoothed off-diagonal"),
        (c.woodruff_sawyer_normal, (np.nan, 1.0, 0.0, 0.5), "mean and cut must be finite"),
        (c.woodruff_sawyer_normal, (0.0, 0.0, 0.0, 0.5), "sd must be finite and positive"),
        (c.woodruff_sawyer_normal, (0.0, 1.0, 0.0, 1.5), "r_half must be finite and in [-1, 1]"),
        (c.woodruff_sawyer_normal, (0.0, 1.0, 0.0, -0.5),
         "Spearman-Brown stepped-up correlation r_SB = -2 must be strictly inside (-1, 1)"),
        (c.woodruff_sawyer_normal, (0.0, 1.0, 0.0, 1.0),
         "Spearman-Brown stepped-up correlation r_SB = 1 must be strictly inside (-1, 1)"),
        (c.woodruff_sawyer_normal, (0.0, 1.0, 0.0, 0.9999999999),
         "r_SB too close to +/-1 for the BVN quadrature (sqrt(1-rho^2) < 1e-4)"),
        (c.woodruff_sawyer_normal, (0.0, 1e-308, 1e300, 0.5), "standardized cut (cut - mean)/sd is not finite"),
        (c.woodruff_sawyer_normal, (0.0, 1.0, 40.0, 0.5), "cut is outside the resolvable score range (fail rate rounds to 0 or 1)"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)


@pytest.mark.parametrize("shift", [0.0, 2.0 ** 46, 2.0 ** 50])
def test_livingston_correlation_exact_under_a_common_shift(shift):
    # Scores and cuts far from zero: the means round at their magnitude, and neither their distance
    # from the cuts nor the centred sums may take that rounding (exact rational reference).
    rng = np.random.default_rng(21)
    t = rng.normal(0, 1, 200)
    x, y = (np.clip(np.round(3 + t + 0.8 * rng.normal(0, 1, 200)), 1, 5) + shift for _ in range(2))
    cut = 3.0 + shift
    fx, fy, fc = [Fraction(v) for v in x], [Fraction(v) for v in y], Fraction(cut)
    mx, my = sum(fx) / len(fx), sum(fy) / len(fy)
    num = (mx - fc) * (my - fc) + sum((a - mx) * (b - my) for a, b in zip(fx, fy)) / len(fx)
    vx = (mx - fc) ** 2 + sum((a - mx) ** 2 for a in fx) / len(fx)
    vy = (my - fc) ** 2 + sum((b - my) ** 2 for b in fy) / len(fy)
    assert c.livingston_correlation(x, y, cut, cut) == pytest.approx(float(num) / math.sqrt(float(vx * vy)), rel=1e-12)
