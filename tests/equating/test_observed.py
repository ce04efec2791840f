"""Equivalent-groups equating, log-linear presmoothing and continuized (kernel) equating: results
against NumPy/SciPy re-computations, moment preservation, limiting cases and every message verbatim."""

import math
import re

import numpy as np
import pytest
from scipy.optimize import brentq, minimize
from scipy.stats import norm

from vozo_ortavel import _core

from equating_reference import equipercentile, moments, rel_freq

KEYS = ["x_scores", "y_equivalents", "mu_x", "sigma_x", "mu_y", "sigma_y", "mu_eq", "sigma_eq", "slope",
        "intercept", "n_x", "n_y", "h_x", "h_y"]


def f64(v):
    return np.asarray(v, dtype=np.float64)


@pytest.fixture(scope="module")
def forms():
    rng = np.random.default_rng(7)
    x = rng.binomial(20, 0.45, 400).astype(float)
    y = rng.binomial(24, 0.55, 500).astype(float)
    return x, y


# ---------------------------------------------------------------- equivalent groups


@pytest.mark.parametrize("method", ["mean", "linear", "equipercentile"])
def test_equivalent_groups_against_reference(forms, method):
    x, y = forms
    r = _core.equate_observed_scores(x, y, 20, 24, method)
    assert list(r) == KEYS
    fx, fy = rel_freq(x, 20), rel_freq(y, 24)
    mx, sx = moments(fx)
    my, sy = moments(fy)
    pts = np.arange(21.0)
    if method == "mean":
        ref, slope, icpt = pts + my - mx, 1.0, my - mx
    elif method == "linear":
        slope = sy / sx
        icpt = my - slope * mx
        ref = slope * pts + icpt
    else:
        ref, slope, icpt = equipercentile(fx, fy), math.nan, math.nan
    np.testing.assert_allclose(r["y_equivalents"], ref, rtol=0, atol=1e-12)
    assert r["x_scores"] == list(pts)
    np.testing.assert_allclose([r["mu_x"], r["sigma_x"], r["mu_y"], r["sigma_y"]], [mx, sx, my, sy], rtol=1e-13)
    np.testing.assert_allclose([r["mu_eq"], r["sigma_eq"]], moments(fx, ref), rtol=1e-12)
    np.testing.assert_allclose([r["slope"], r["intercept"]], [slope, icpt], rtol=1e-13)
    assert (r["n_x"], r["n_y"]) == (400, 500)
    assert math.isnan(r["h_x"]) and math.isnan(r["h_y"])


def test_equipercentile_small_cases():
    s = f64([0, 1, 2, 3])
    assert _core.equate_observed_scores(s, s, 3, 3)["y_equivalents"] == pytest.approx([0, 1, 2, 3], abs=1e-12)
    # Rounding of scores to points: 2.5 counts for 3, -0.5 for 0, 3.49 for 3.
    r = _core.equate_observed_scores(f64([-0.5, 2.5, 3.49, 1.2]), s, 3, 3, "mean")
    assert r["mu_x"] == pytest.approx((0 + 3 + 3 + 1) / 4)
    # X scores below every observed X score get -0.5; identical data give the identity where f_x > 0.
    x = f64([2, 3, 3, 4, 5, 5, 6])
    r = _core.equate_observed_scores(x, x, 8, 8, "EQUI-percentile")
    eq = np.array(r["y_equivalents"])
    assert list(eq[:2]) == [-0.5, -0.5]
    np.testing.assert_allclose(eq[[2, 3, 4, 5, 6]], [2, 3, 4, 5, 6], atol=1e-12)
    assert math.isnan(r["slope"]) and math.isnan(r["intercept"])


def test_mean_equating_without_spread_and_identity():
    x = f64([4, 4, 4])
    y = f64([1, 2, 6, 7])
    r = _core.equate_observed_scores(x, y, 8, 8, "M")
    assert r["sigma_x"] == 0 and r["y_equivalents"][4] == pytest.approx(4.0)
    with pytest.raises(ValueError, match=re.escape("linear equating needs a positive SD on form X")):
        _core.equate_observed_scores(x, y, 8, 8, "lin")
    r = _core.equate_observed_scores(y, y, 8, 8, "linear")
    assert r["y_equivalents"] == pytest.approx(list(range(9)), abs=1e-12)


@pytest.mark.parametrize("x, k_x, method, msg", [
    ([1.0], 3, " mean", "unknown equating method:  mean"),
    ([1.0], 3, "mean/linear", "unknown equating method: mean/linear"),
    ([1.0], 0, "mean", "k_x and k_y must be positive"),
    ([], 3, "mean", "score vector must be non-empty"),
    ([1.0, math.nan], 3, "mean", "scores must be finite"),
    ([1.0, math.inf], 3, "mean", "scores must be finite"),
    ([10.5], 10, "mean", "score 10.5 outside 0..=10"),
    ([12.0, -3.0], 10, "mean", "score 12 outside 0..=10"),
    ([-0.5000001], 10, "mean", "score -0.5000001 outside 0..=10"),
])
def test_equate_observed_scores_messages(x, k_x, method, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.equate_observed_scores(f64(x), f64([1.0, 2.0]), k_x, 3, method)


def test_form_x_checked_before_form_y_and_method_before_arrays():
    with pytest.raises(ValueError, match=re.escape("score 9 outside 0..=3")):
        _core.equate_observed_scores(f64([9.0]), f64([math.nan]), 3, 3)
    strided = np.arange(10.0)[::2]
    with pytest.raises(ValueError, match="unknown equating method"):
        _core.equate_observed_scores(strided, strided, 9, 9, "nope")
    with pytest.raises(TypeError):
        _core.equate_observed_scores(strided, strided, 9, 9)


# ---------------------------------------------------------------- log-linear presmoothing


def scipy_loglinear(counts, degree):
    """Maximum-likelihood Poisson fit with a raw polynomial basis (the fitted frequencies do not depend
    on the basis)."""
    a = len(counts)
    x = 2 * np.arange(a) / (a - 1) - 1
    X = np.vander(x, degree + 1, increasing=True)

    def f(b):
        eta = X @ b
        return -(counts @ eta - np.exp(eta).sum())

    def g(b):
        return -(X.T @ (counts - np.exp(X @ b)))

    def h(b):
        return X.T @ (np.exp(X @ b)[:, None] * X)

    b0 = np.zeros(degree + 1)
    b0[0] = np.log(counts.mean())
    res = minimize(f, b0, jac=g, hess=h, method="trust-exact", options={"gtol": 1e-11})
    m = np.exp(X @ res.x)
    return m / m.sum(), counts @ (X @ res.x) - m.sum()


@pytest.mark.parametrize("degree", [1, 3, 6])
def test_loglinear_against_scipy(degree):
    counts = f64([2, 5, 11, 20, 34, 41, 38, 30, 19, 10, 4, 3, 1])
    r = _core.loglinear_smooth(counts, degree)
    assert list(r) == ["probs", "log_lik", "aic", "bic", "moments", "converged", "iters", "termination_reason",
                       "final_gradient_max", "gradient_tolerance"]
    probs, ll = scipy_loglinear(counts, degree)
    np.testing.assert_allclose(r["probs"], probs, rtol=1e-6)
    assert r["log_lik"] == pytest.approx(ll, rel=1e-9)
    p = degree + 1
    N = counts.sum()
    assert r["aic"] == pytest.approx(-2 * r["log_lik"] + 2 * p, rel=1e-14)
    assert r["bic"] == pytest.approx(-2 * r["log_lik"] + p * math.log(N), rel=1e-14)
    assert r["converged"] and r["termination_reason"] in ("gradient_tolerance", "log_likelihood_tolerance")
    assert r["gradient_tolerance"] == pytest.approx(1e-9 * N)
    # The fit preserves the first `degree` moments of the observed distribution.
    u = np.arange(len(counts)) / (len(counts) - 1)
    obs = [(counts / N * u ** k).sum() for k in range(1, degree + 1)]
    np.testing.assert_allclose(r["moments"], obs, rtol=1e-7)
    assert sum(r["probs"]) == pytest.approx(1.0, abs=1e-14)


def test_loglinear_uniform_and_symmetric_cases():
    r = _core.loglinear_smooth(np.ones(5), 2)
    assert (r["iters"], r["termination_reason"], r["converged"]) == (1, "gradient_tolerance", True)
    assert r["probs"] == pytest.approx([0.2] * 5, abs=1e-15)
    r = _core.loglinear_smooth(f64([3, 1, 4, 1, 3]), 1)
    assert r["probs"] == pytest.approx([0.2] * 5, abs=1e-9)
    assert r["moments"] == pytest.approx([0.5], abs=1e-9)
    assert _core.loglinear_smooth(f64([1, -0.0, 2, 5]), 3)["converged"]  # -0 and degree = k accepted


@pytest.mark.parametrize("counts, degree", [
    ([0, 0, 1, 3, 0, 2, 1, 0, 0], 7),
    ([268, 0, 0, 268, 0, 0, 0], 5),
    ([0, 0, 0, 0, 190, 0, 0, 0, 0], 7),
])
def test_loglinear_near_singular_newton_system_is_not_converged(counts, degree):
    # Empty score points at the ends put the maximum at infinite coefficients; the fitted frequencies
    # there vanish and the information matrix loses rank. Its partly reduced solve once served as a
    # direction and the fit ended "converged" with a score vector thousands of times the tolerance.
    r = _core.loglinear_smooth(f64(counts), degree)
    assert (r["converged"], r["termination_reason"]) == (False, "line_search_stalled")
    assert r["final_gradient_max"] > r["gradient_tolerance"]
    x = np.repeat(np.arange(len(counts), dtype=float), counts)
    with pytest.raises(ValueError, match=re.escape("log-linear presmoothing did not converge: reason=line_search_stalled")):
        _core.equate_observed_scores_ext(x, x, len(counts) - 1, len(counts) - 1, smooth_degree_x=degree)


@pytest.mark.parametrize("counts, degree, msg", [
    ([5.0], 0, "counts must cover at least two scores"),
    ([1, 2, 3, 4, 5, 6], 6, "degree must be in 1..=k"),
    ([1, 2, 3], 0, "degree must be in 1..=k"),
    ([1, 2, 3], 3, "degree must be in 1..=k"),
    ([1, math.nan, 3], 1, "counts must be finite and non-negative"),
    ([1, -1e-300, 3], 1, "counts must be finite and non-negative"),
    ([0, 0, 0], 1, "counts must sum to a positive total"),
])
def test_loglinear_messages(counts, degree, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.loglinear_smooth(f64(counts), degree)


def test_loglinear_default_degree():
    with pytest.raises(ValueError, match=re.escape("degree must be in 1..=k")):
        _core.loglinear_smooth(np.ones(6))
    assert len(_core.loglinear_smooth(np.arange(1.0, 8.0))["moments"]) == 6


# ---------------------------------------------------------------- continuized and kernel equating


def kernel_cdf(r, h, t, upper=False):
    """F_h(t), or 1 - F_h(t) computed directly from the normal upper tail when `upper` is set."""
    j = np.arange(len(r))
    mu, var = moments(r)
    var = var ** 2
    a = math.sqrt(var / (var + h * h))
    z = (t - a * j - (1 - a) * mu) / (h * a)
    return float(np.sum(r * (norm.sf(z) if upper else norm.cdf(z))))


def kernel_quantile(r, h, p, q):
    """The t with F_h(t) = p, solved on the lower tail when p <= q = 1 - p and on the upper tail otherwise."""
    if p <= q:
        return brentq(lambda t: kernel_cdf(r, h, t) - p, -10, 40, xtol=1e-13, rtol=1e-15)
    return brentq(lambda t: q - kernel_cdf(r, h, t, upper=True), -10, 40, xtol=1e-13, rtol=1e-15)


def kernel_pdf(r, h, t):
    j = np.arange(len(r))
    mu, sd = moments(r)
    a = math.sqrt(sd ** 2 / (sd ** 2 + h * h))
    return np.sum(r * norm.pdf((t - a * j - (1 - a) * mu) / (h * a)) / (h * a))


def penalty(r, h):
    """PEN1 plus one for each score point where the continuized density has a local minimum."""
    pts = np.arange(len(r), dtype=float)
    pen = sum((r[i] - kernel_pdf(r, h, i)) ** 2 for i in range(len(r)))
    eps = 1e-6
    for i in pts:
        left = (kernel_pdf(r, h, i - 0.001) - kernel_pdf(r, h, i - 0.001 - eps)) / eps
        right = (kernel_pdf(r, h, i + 0.001 + eps) - kernel_pdf(r, h, i + 0.001)) / eps
        pen += 1.0 if (left < 0 and right > 0) else 0.0
    return pen


def test_uniform_matches_equipercentile(forms):
    x, y = forms
    ext = _core.equate_observed_scores_ext(x, y, 20, 24, "K-B", bandwidth_x=-1.0)
    base = _core.equate_observed_scores(x, y, 20, 24)
    assert list(ext) == KEYS
    for key in KEYS:
        np.testing.assert_equal(ext[key], base[key])


def test_gaussian_with_given_bandwidths_against_scipy(forms):
    x, y = forms
    r = _core.equate_observed_scores_ext(x, y, 20, 24, "Kernel", bandwidth_x=0.6, bandwidth_y=0.9)
    assert (r["h_x"], r["h_y"]) == (0.6, 0.9)
    fx, fy = rel_freq(x, 20), rel_freq(y, 24)
    p = np.array([kernel_cdf(fx, 0.6, xs) for xs in range(21)])
    q = np.array([kernel_cdf(fx, 0.6, xs, upper=True) for xs in range(21)])
    # Both tails are reached: the X scores 0 and 20 lie far outside the observed X range.
    assert p[0] < 1e-10 and q[20] < 1e-10
    ref = np.array([kernel_quantile(fy, 0.9, pi, qi) for pi, qi in zip(p, q)])
    # The library's normal distribution function is a Chebyshev fit with a relative error near 1e-7,
    # which moves t by at most about 1e-7 kernel widths, in the centre and in both tails alike.
    np.testing.assert_allclose(r["y_equivalents"], ref, atol=1e-6, rtol=0)
    assert np.all(np.diff(r["y_equivalents"]) > 0)
    np.testing.assert_allclose([r["mu_eq"], r["sigma_eq"]], moments(fx, r["y_equivalents"]), rtol=1e-12)
    assert math.isnan(r["slope"]) and math.isnan(r["intercept"])


@pytest.mark.parametrize("lo, hi", [(8, 20), (0, 12), (5, 14)])
def test_gaussian_identical_forms_equate_by_identity(lo, hi):
    # Tail probabilities of 1e-43 (below the scores) or 1 - 1e-40 (above them) still fix the equivalent.
    x = np.repeat(np.arange(lo, hi + 1, dtype=float), 3)
    r = _core.equate_observed_scores_ext(x, x, 20, 20, "gaussian", bandwidth_x=0.6, bandwidth_y=0.6)
    np.testing.assert_allclose(r["y_equivalents"], np.arange(21.0), atol=1e-6, rtol=0)


def test_gaussian_large_bandwidth_approaches_linear(forms):
    x, y = forms
    r = _core.equate_observed_scores_ext(x, y, 20, 24, "normal", bandwidth_x=1e4, bandwidth_y=1e4)
    lin = _core.equate_observed_scores(x, y, 20, 24, "linear")
    np.testing.assert_allclose(r["y_equivalents"], lin["y_equivalents"], atol=1e-4)


def test_penalty_chosen_bandwidth_is_no_worse_than_any_grid_value():
    rng = np.random.default_rng(11)
    x = rng.binomial(12, 0.5, 300).astype(float)
    r = _core.equate_observed_scores_ext(x, x, 12, 12, "gaussian", bandwidth_y=0.8)
    assert r["h_y"] == 0.8
    fx = rel_freq(x, 12)
    grid = np.arange(41) * 2.9 / 40 + 0.1
    pens = np.array([penalty(fx, h) for h in grid])
    best = grid[np.argmin(pens)]
    assert abs(r["h_x"] - best) <= 0.0725 + 1e-12
    assert penalty(fx, r["h_x"]) <= pens.min() + 1e-9


def test_presmoothing_is_used_and_reported():
    rng = np.random.default_rng(5)
    x = rng.binomial(15, 0.5, 200).astype(float)
    y = rng.binomial(15, 0.6, 250).astype(float)
    r = _core.equate_observed_scores_ext(x, y, 15, 15, smooth_degree_x=3, smooth_degree_y=4)
    sx = np.array(_core.loglinear_smooth(np.bincount(x.astype(int), minlength=16).astype(float), 3)["probs"])
    sy = np.array(_core.loglinear_smooth(np.bincount(y.astype(int), minlength=16).astype(float), 4)["probs"])
    np.testing.assert_allclose(r["y_equivalents"], equipercentile(sx, sy), atol=1e-12)
    assert r["mu_x"] == pytest.approx(moments(sx)[0], rel=1e-13)
    assert (r["n_x"], r["n_y"]) == (200, 250)


@pytest.mark.parametrize("kwargs, msg", [
    (dict(continuization="gauss"), "unknown continuization: gauss"),
    (dict(k_x=0), "k_x and k_y must be positive"),
    (dict(x=[1.0, 99.0]), "score 99 outside 0..=6"),
    (dict(y=[math.nan]), "scores must be finite"),
    (dict(smooth_degree_x=0), "degree must be in 1..=k"),
    (dict(smooth_degree_y=7), "degree must be in 1..=k"),
    (dict(continuization="gaussian", bandwidth_x=0.0), "bandwidth_x must be positive and finite"),
    (dict(continuization="gaussian", bandwidth_x=math.nan, bandwidth_y=-1.0),
     "bandwidth_x must be positive and finite"),
    (dict(continuization="gaussian", bandwidth_y=math.inf), "bandwidth_y must be positive and finite"),
    (dict(continuization="gaussian", y=[3.0, 3.0]), "gaussian kernel equating needs a positive SD on both forms"),
])
def test_ext_messages(kwargs, msg):
    args = dict(x=[0.0, 1.0, 2.0, 4.0], y=[1.0, 2.0, 5.0], k_x=6, k_y=6)
    args.update(kwargs)
    x, y, k_x, k_y = f64(args.pop("x")), f64(args.pop("y")), args.pop("k_x"), args.pop("k_y")
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.equate_observed_scores_ext(x, y, k_x, k_y, **args)


def test_ext_accepts_subnormal_bandwidth_and_uniform_without_y_spread():
    x, y = f64([0.0, 1.0, 2.0, 4.0]), f64([3.0, 3.0])
    assert _core.equate_observed_scores_ext(x, y, 6, 6)["y_equivalents"][1] == pytest.approx(2.5 + 0.375)
    r = _core.equate_observed_scores_ext(x, f64([1.0, 2.0, 5.0]), 6, 6, "gaussian", bandwidth_x=5e-324,
                                         bandwidth_y=1.0)
    assert r["h_x"] == 5e-324


def test_presmoothing_failure_message_format():
    # All mass on one inner score point: the cubic fit drives its coefficients apart until the line
    # search stalls.
    x = f64([2.0] * 10)
    fit = _core.loglinear_smooth(f64([0, 0, 10, 0, 0]), 3)
    assert not fit["converged"] and fit["termination_reason"] == "line_search_stalled"

    def exp3(v):
        mant, ex = f"{v:.3e}".split("e")
        return f"{mant}e{int(ex)}"

    msg = (f"log-linear presmoothing did not converge: reason=line_search_stalled, iterations={fit['iters']}, "
           f"max|score|={exp3(fit['final_gradient_max'])}, tolerance={exp3(fit['gradient_tolerance'])}")
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.equate_observed_scores_ext(x, f64([1.0, 3.0]), 4, 4, smooth_degree_x=3)


def test_loglinear_degree_is_capped():
    counts = np.arange(1.0, 203.0) % 17 + 1
    assert len(_core.loglinear_smooth(counts, 100)["probs"]) == 202
    with pytest.raises(ValueError, match=re.escape("degree 101 exceeds the cap 100")):
        _core.loglinear_smooth(counts, 101)
