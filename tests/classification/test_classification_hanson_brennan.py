import math
import re
from fractions import Fraction

import numpy as np
import pytest
from scipy import integrate, special, stats

from vozo_ortavel import _core as c


def lord_fail(cut, n, k, p):
    """Sum over x < cut of Lord's two-term compound-binomial probabilities, written out directly."""
    b = lambda m, x: stats.binom.pmf(x, m, p) if 0 <= x <= m else 0.0
    return sum(b(n, x) - k * p * (1 - p) * (b(n - 2, x) - 2 * b(n - 2, x - 1) + b(n - 2, x - 2)) for x in range(cut))


def test_from_params_matches_scipy_integration():
    n, k, lo, hi, a, b, cut = 20, 1.5, 0.1, 0.95, 3.0, 2.0, 12
    r = c.hanson_brennan_from_params(n, k, lo, hi, a, b, cut)
    assert len(r) == 21 and all(math.isnan(m) for m in r["true_score_moments"]) and not r["used_two_parameter"]
    F = lambda x: lord_fail(cut, n, k, lo + x * (hi - lo))
    g = stats.beta(a, b).pdf
    xc = (cut / n - lo) / (hi - lo)
    I = lambda fn, l, h: integrate.quad(lambda x: fn(x) * g(x), l, h, epsabs=1e-13, epsrel=1e-12, limit=200)[0]
    assert r["p_tp"] == pytest.approx(I(lambda x: 1 - F(x), xc, 1), rel=1e-8)
    assert r["p_tf"] == pytest.approx(I(F, 0, xc), rel=1e-8)
    ii, ij, jj = (I(lambda x: F(x) ** 2, 0, 1), I(lambda x: F(x) * (1 - F(x)), 0, 1), I(lambda x: (1 - F(x)) ** 2, 0, 1))
    assert r["consistency"] == pytest.approx((ii + jj) / (ii + 2 * ij + jj), rel=1e-8)


def test_zero_k_is_binomial_and_two_items():
    # lords_k = 0, cut = 1: F = (1 - p)^n; with uniform true scores P(both fail) = 1 / (2n + 1).
    r = c.hanson_brennan_from_params(5, 0.0, 0.0, 1.0, 1.0, 1.0, 1)
    total = 1.0  # beta(1,1) mass
    assert r["p_ii"] == pytest.approx((1 / 11) / total, rel=1e-10)
    # n_items = 2 is accepted without moment estimation.
    c.hanson_brennan_from_params(2, 0.4, 0.0, 1.0, 2.0, 2.0, 1)


def test_estimation_path():
    rng = np.random.default_rng(3)
    n = 30
    x = rng.binomial(n, rng.beta(6, 3, 800)).astype(float)
    rel = 0.8
    r = c.hanson_brennan(x, n, rel, 18, False)
    mean, var = x.mean(), x.var(ddof=1)
    vt = rel * var
    k = n * (mean * (n - mean) + ((n - 1) * vt - n * var)) / (2 * (mean * (n - mean) - vt))
    assert r["lords_k"] == pytest.approx(k, rel=1e-12)
    m1 = mean / n
    s2 = (x * (x - 1)).mean()
    m2 = (s2 + 2 * k * m1) / (n * (n - 1) + 2 * k)
    assert r["true_score_moments"][:2] == pytest.approx([m1, m2], rel=1e-12)
    ref = c.hanson_brennan_from_params(n, r["lords_k"], r["lower"], r["upper"], r["alpha"], r["beta"], 18)
    assert ref["kappa"] == pytest.approx(r["kappa"], rel=1e-14)
    two = c.hanson_brennan(x, n, rel, 18, True)
    assert two["used_two_parameter"] and (two["lower"], two["upper"]) == (0.0, 1.0)
    c.hanson_brennan(np.r_[-0.0, x[:20], n], n, rel, n, False)


X = np.arange(10.0)


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.hanson_brennan, (X[:9], 10, 0.8, 5, False), "at least 10 observed scores are required"),
        (c.hanson_brennan, (X % 3, 3, 0.8, 2, False), "n_items must be at least 4 for moment estimation"),
        (c.hanson_brennan, (X, 10, 0.8, 0, False), "cut must be in 1..=n_items"),
        (c.hanson_brennan, (X, 10, 0.8, 11, False), "cut must be in 1..=n_items"),
        (c.hanson_brennan, (X, 10, 0.0, 5, False), "reliability must be in the open interval (0, 1)"),
        (c.hanson_brennan, (np.r_[X[:9], 2.5], 10, 0.8, 5, False), "scores must be integers in [0, n_items]"),
        (c.hanson_brennan, (np.r_[X[:9], 11], 10, 0.8, 5, False), "scores must be integers in [0, n_items]"),
        (c.hanson_brennan, (np.r_[X[:9], -1], 10, 0.8, 5, False), "scores must be integers in [0, n_items]"),
        (c.hanson_brennan, (np.full(10, 4.0), 10, 0.8, 5, False), "observed-score variance must be positive"),
        (c.hanson_brennan_from_params, (1, 0.0, 0.0, 1.0, 1.0, 1.0, 1), "n_items must be at least 2"),
        (c.hanson_brennan_from_params, (5, 0.0, 0.0, 1.0, 1.0, 1.0, 6), "cut must be in 1..=n_items"),
        (c.hanson_brennan_from_params, (5, np.inf, 0.0, 1.0, 1.0, 1.0, 2), "lords_k must be finite"),
        (c.hanson_brennan_from_params, (5, 0.0, 0.5, 0.5, 1.0, 1.0, 2), "beta bounds must satisfy 0 <= lower < upper <= 1"),
        (c.hanson_brennan_from_params, (5, 0.0, 0.0, 1.5, 1.0, 1.0, 2), "beta bounds must satisfy 0 <= lower < upper <= 1"),
        (c.hanson_brennan_from_params, (5, 0.0, 0.0, 1.0, 0.0, 1.0, 2), "beta shape parameters must be positive and finite"),
        (c.hanson_brennan_from_params, (5, 0.0, 0.0, 1.0, 1.0, np.inf, 2), "beta shape parameters must be positive and finite"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)


def rising(a, m):
    r = Fraction(1)
    for i in range(m):
        r *= a + i
    return r


def exact_binomial_beta(n, cut, a, b):
    """Accuracy and consistency for Beta(a, b) true scores with integer shapes, binomial errors and the
    true cut cut / n, in exact rational arithmetic: the beta moments are rising factorials and the
    incomplete beta a binomial tail."""
    xc = Fraction(cut, n)

    def above(p, q):  # 1 - I_xc(p, q)
        m = p + q - 1
        return sum(math.comb(m, i) * xc ** i * (1 - xc) ** (m - i) for i in range(p))

    mass = [math.comb(n, j) * rising(a, j) * rising(b, n - j) / rising(a + b, n) for j in range(n + 1)]
    tail = [above(a + j, b + n - j) for j in range(n + 1)]
    accuracy = sum(mass[j] * tail[j] for j in range(cut, n + 1)) + sum(mass[j] * (1 - tail[j]) for j in range(cut))
    tot2 = rising(a + b, 2 * n)

    def both(scores):
        return sum(math.comb(n, i) * math.comb(n, j) * rising(a, i + j) * rising(b, 2 * n - i - j) / tot2
                   for i in scores for j in scores)
    return float(accuracy), float(both(range(cut)) + both(range(cut, n + 1)))


@pytest.mark.parametrize("shape", [20, 600])
def test_from_params_large_shapes_against_exact_sums(shape):
    # Past some 540 the beta function and the density's powers underflow; the density is of order 10.
    r = c.hanson_brennan_from_params(40, 0.0, 0.0, 1.0, float(shape), float(shape), 20)
    acc, cons = exact_binomial_beta(40, 20, shape, shape)
    assert (r["accuracy"], r["consistency"]) == pytest.approx((acc, cons), rel=1e-10)


def scipy_indexes(F, lo, hi, a, b, xc):
    """Accuracy and consistency by adaptive quadrature of the log-space beta density."""
    g = lambda t: math.exp((a - 1) * math.log(t) + (b - 1) * math.log1p(-t) - special.betaln(a, b))
    mode = stats.beta(a, b).median()
    p = lambda t: F(lo + t * (hi - lo))

    def I(fn, l, h):
        pts = [mode] if l < mode < h else None
        return integrate.quad(lambda t: fn(t) * g(t), l, h, epsabs=0, epsrel=1e-12, limit=400, points=pts)[0]
    ii, ij = I(lambda t: p(t) ** 2, 0, 1), I(lambda t: p(t) * (1 - p(t)), 0, 1)
    jj = I(lambda t: (1 - p(t)) ** 2, 0, 1)
    return I(lambda t: 1 - p(t), xc, 1) + I(p, 0, xc), (ii + jj) / (ii + 2 * ij + jj)


@pytest.mark.parametrize("method", ["hanson_brennan", "livingston_lewis"])
def test_scores_with_large_fitted_shapes(method):
    # Scores concentrated at mid-scale with a low reliability fit beta shapes near 890: every index
    # once came back NaN.
    rng = np.random.default_rng(3)
    x = np.round(20 + 0.8 * rng.normal(0, 1, 400))
    if method == "hanson_brennan":
        r = c.hanson_brennan(x, 40, 0.3, 20, False)
        k = r["lords_k"]
        pmf = lambda m, j, p: stats.binom.pmf(j, m, p) if 0 <= j <= m else 0.0
        F = lambda p: stats.binom.cdf(19, 40, p) - k * p * (1 - p) * (pmf(38, 19, p) - pmf(38, 18, p))
    else:
        r = c.livingston_lewis(x, 0.3, 0.0, 40.0, 20.0)
        n = r["etl_rounded"]
        F = lambda p: stats.binom.cdf(round(0.5 * n) - 1, n, p)
    assert min(r["alpha"], r["beta"]) > 800
    xc = min(max((0.5 - r["lower"]) / (r["upper"] - r["lower"]), 0), 1)
    ref = scipy_indexes(F, r["lower"], r["upper"], r["alpha"], r["beta"], xc)
    assert (r["accuracy"], r["consistency"]) == pytest.approx(ref, rel=1e-9)
    assert all(math.isfinite(r[key]) for key in ("p_tp", "p_fp", "p_tf", "p_ff", "kappa", "p_ii", "p_jj"))


@pytest.mark.parametrize("a, b", [(1e4, 9e3), (1e5, 1e5), (2e6, 1e6)])
def test_from_params_very_large_shapes(a, b):
    # The mass sits within a few thousandths of the mode; the reference integrates in standard units
    # about the mode with the density normalised by its own integral (the log of B(a, b) loses some
    # 1e-9 to cancellation at these shapes).
    ab = a + b
    sd, mode = math.sqrt(a * b / (ab * ab * (ab + 1))), (a - 1) / (ab - 2)
    h = lambda z: math.exp((a - 1) * math.log1p(sd * z / mode) + (b - 1) * math.log1p(-sd * z / (1 - mode)))
    F = lambda z: stats.binom.cdf(19, 40, mode + sd * z)
    zc = (0.5 - mode) / sd

    def I(fn, lo, hi):
        lo, hi = max(lo, -40.0), min(hi, 40.0)
        if lo >= hi:
            return 0.0
        pts = [0.0] if lo < 0.0 < hi else None
        return integrate.quad(lambda z: fn(z) * h(z), lo, hi, epsabs=0, epsrel=1e-13, limit=400, points=pts)[0]
    mass = I(lambda z: 1.0, -40, 40)
    acc = (I(lambda z: 1 - F(z), zc, 40) + I(F, -40, zc)) / mass
    ii, jj = I(lambda z: F(z) ** 2, -40, 40), I(lambda z: (1 - F(z)) ** 2, -40, 40)
    ij = I(lambda z: F(z) * (1 - F(z)), -40, 40)
    r = c.hanson_brennan_from_params(40, 0.0, 0.0, 1.0, a, b, 20)
    assert (r["accuracy"], r["consistency"]) == pytest.approx((acc, (ii + jj) / (ii + 2 * ij + jj)), rel=1e-10)
