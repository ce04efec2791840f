import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _regression_core as r


def sandwich_reference(x, y, kind):
    n, k = x.shape
    inv = np.linalg.inv(x.T @ x)
    beta = inv @ x.T @ y
    e = y - x @ beta
    h = np.einsum("ij,jk,ik->i", x, inv, x)
    omega = {"HC0": e ** 2, "HC1": e ** 2 * n / (n - k), "HC2": e ** 2 / (1 - h), "HC3": (e / (1 - h)) ** 2}[kind]
    return beta, e, h, inv @ (x.T * omega) @ x @ inv, e @ e / (n - k)


@pytest.mark.parametrize("kind", ["HC0", "HC1", "HC2", "HC3"])
def test_fit_ols_hc_matches_numpy(kind):
    rng = np.random.default_rng(1)
    n = 30
    x = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(size=n)])
    y = x @ [1.0, 2.0, -1.0] + rng.normal(size=n) * (1 + x[:, 2])
    fit = r.fit_ols_hc(x, y, kind.lower())
    beta, e, h, vcov, s2 = sandwich_reference(x, y, kind)
    assert list(fit) == ["n", "k", "hc", "df", "sigma2", "beta", "residuals", "hat_diagonal", "vcov", "se"]
    assert fit["n"] == 30 and fit["k"] == 3 and fit["hc"] == kind
    assert isinstance(fit["df"], float) and fit["df"] == 27.0
    np.testing.assert_allclose(fit["beta"], beta, rtol=1e-12)
    np.testing.assert_allclose(fit["residuals"], e, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(fit["hat_diagonal"], h, rtol=1e-12)
    np.testing.assert_allclose(fit["vcov"], vcov.ravel(), rtol=1e-10)
    np.testing.assert_allclose(fit["se"], np.sqrt(np.diag(vcov)), rtol=1e-10)
    assert fit["sigma2"] == pytest.approx(s2, rel=1e-12)
    # any memory layout of x gives the same result
    f2 = r.fit_ols_hc(np.asfortranarray(x), y, kind)
    assert np.array_equal(f2["vcov"], fit["vcov"])
    wide = np.zeros((n, 6))
    wide[:, ::2] = x
    assert np.array_equal(r.fit_ols_hc(wide[:, ::2], y, kind)["beta"], fit["beta"])


def test_fit_ols_hc_label_and_type_errors():
    x = np.column_stack([np.ones(5), np.arange(5.0)])
    assert r.fit_ols_hc(x, np.arange(5.0) ** 2, " hc2 ")["hc"] == " HC2 "
    with pytest.raises(TypeError):
        r.fit_ols_hc(x, (np.arange(10.0) ** 2)[::2])


@pytest.mark.parametrize("x, y, hc, msg", [
    (np.ones((3, 2)), np.ones(2), "HC3", "y length must equal x.shape[0]"),
    (np.ones((3, 2)), np.ones(3), "hc4", 'unknown HC type "HC4"; expected HC0..HC3'),
    (np.ones((3, 2)), np.ones(3), "", 'unknown HC type ""; expected HC0..HC3'),
    (np.ones((3, 2)), np.ones(3), 'a"b\\', 'unknown HC type "A\\"B\\\\"; expected HC0..HC3'),
    (np.ones((0, 2)), np.ones(0), "HC3", "n and k must be positive"),
    (np.array([[1.0, np.nan], [1, 2], [1, 3]]), np.ones(3), "HC3", "x and y must be finite"),
    (np.eye(3), np.ones(3), "HC3", "need n > k for OLS (got n=3, k=3)"),
    (np.column_stack([np.arange(4.0), np.arange(4.0)]), np.ones(4), "HC3", "X'X is singular; design is rank deficient"),
    (np.array([[1.0, 0], [1, 0], [0, 1]]), np.ones(3), "HC0", "hat diagonal out of range at row 2: 1"),
])
def test_fit_ols_hc_errors(x, y, hc, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        r.fit_ols_hc(x, y, hc)


def single_entry_dummy(seed, n=30):
    rng = np.random.default_rng(seed)
    d = np.zeros(n)
    row = int(rng.integers(n))
    d[row] = 1.0
    x = rng.normal(size=n)
    return np.column_stack([np.ones(n), x, d]), 1 + x + rng.normal(size=n), row


@pytest.mark.parametrize("kind", ["HC0", "HC1", "HC2", "HC3"])
def test_leverage_one_refused_through_rounding(kind):
    # A dummy with one non-zero entry gives its row leverage 1; computed, it is often 1 less an ulp,
    # and the dummy's sandwich variance (0/0 in exact arithmetic) is then noise.
    for seed in range(60):
        x, y, row = single_entry_dummy(seed)
        with pytest.raises(ValueError, match=re.escape(f"hat diagonal out of range at row {row}: ")):
            r.fit_ols_hc(x, y, kind)


def test_high_leverage_below_one_is_kept():
    # An outlying predictor value leaves its leverage near but not at 1: the fit goes on as the plain
    # formula says.
    rng = np.random.default_rng(3)
    x = np.column_stack([np.ones(30), np.r_[rng.normal(size=29), 1e4]])
    y = x @ [1.0, 2.0] + rng.normal(size=30)
    out = r.fit_ols_hc(x, y, "HC3")
    beta, _, h, vcov, _ = sandwich_reference(x, y, "HC3")
    assert 1 - 1e-6 < h[-1] < 1
    np.testing.assert_allclose(out["se"], np.sqrt(np.diag(vcov)), rtol=1e-6)


def centred_reference(x, y):
    """Least squares of y on an intercept and x, fitted on the centred, scaled predictor through Q and R
    (nothing squared): the slope, the residuals, the leverages and the HC0..HC3 slope standard errors."""
    n = x.size
    xc = x - x.mean()
    scale = np.sqrt(xc @ xc)
    q, rr = np.linalg.qr(np.column_stack([np.ones(n), xc / scale]))
    coef = np.linalg.solve(rr, q.T @ y)
    e = y - q @ (q.T @ y)
    h = (q ** 2).sum(1)
    ri = np.linalg.inv(rr)
    weights = {"HC0": e ** 2, "HC1": e ** 2 * n / (n - 2), "HC2": e ** 2 / (1 - h), "HC3": (e / (1 - h)) ** 2}
    se = {kind: np.sqrt((ri @ ((q * w[:, None]).T @ q) @ ri.T)[1, 1]) / scale for kind, w in weights.items()}
    return coef[1] / scale, e, h, se


EPOCH_MS = 1.7e12


@pytest.mark.parametrize("predictor, slope_rtol", [
    (lambda rng, z: 1e6 + 0.7 * z, 1e-8),
    (lambda rng, z: EPOCH_MS + np.sort(rng.uniform(0, 3.6e6, z.size)), 1e-8),  # milliseconds over an hour
    (lambda rng, z: EPOCH_MS + np.sort(rng.uniform(0, 8.64e7, z.size)), 1e-8),  # and over a day
    (lambda rng, z: 1e-8 * z, 1e-8),
    (lambda rng, z: 1e8 + 0.7 * z, 1e-6),  # condition number 1e8
], ids=["1e6+0.7z", "epoch-ms-hour", "epoch-ms-day", "1e-8z", "1e8+0.7z"])
def test_fit_ols_hc_predictor_far_from_zero_or_tiny(predictor, slope_rtol):
    rng = np.random.default_rng(24)
    n = 500
    z = rng.standard_normal(n)
    x = predictor(rng, z)
    y = 3.0 + 2.0 * (x - x.mean()) / x.std() + rng.standard_normal(n) * (1 + 0.5 * np.abs(z))
    slope, e, h, se = centred_reference(x, y)
    design = np.column_stack([np.ones(n), x])
    for kind in ["HC0", "HC1", "HC2", "HC3"]:
        fit = r.fit_ols_hc(design, y, kind)
        assert fit["beta"][1] == pytest.approx(slope, rel=slope_rtol)
        assert fit["se"][1] == pytest.approx(se[kind], rel=1e-6)
        np.testing.assert_allclose(fit["hat_diagonal"], h, rtol=1e-6)
        np.testing.assert_allclose(fit["residuals"], e, rtol=0, atol=1e-6 * np.abs(e).max())


def test_fit_ols_hc_rank_judged_relative_to_the_design():
    rng = np.random.default_rng(5)
    n = 40
    z, w = rng.standard_normal(n), rng.standard_normal(n)
    # columns 300 orders of magnitude apart are a full-rank design
    x = np.column_stack([1e-150 * z, 1e150 * w])
    y = 2.0 * z - 3.0 * w + 0.1 * rng.standard_normal(n)
    ref = np.linalg.lstsq(np.column_stack([z, w]), y, rcond=None)[0] * [1e150, 1e-150]
    np.testing.assert_allclose(r.fit_ols_hc(x, y, "HC0")["beta"], ref, rtol=1e-12)
    # exactly dependent columns stay refused at any offset or scale
    t = EPOCH_MS + np.sort(rng.uniform(0, 3.6e6, n))
    g = np.arange(n) % 3
    for design in [np.column_stack([np.ones(n), t, t + 3.6e6]),
                   np.column_stack([np.ones(n), 1e-8 * z, 3e-8 * z]),
                   np.column_stack([np.ones(n), g == 0, g == 1, g == 2, z]).astype(float)]:
        with pytest.raises(ValueError, match=re.escape("X'X is singular; design is rank deficient")):
            r.fit_ols_hc(design, y, "HC3")


def test_linear_contrast_against_scipy():
    beta = np.array([0.3, -1.2, 0.8])
    a = np.array([[2.0, 0.3, 0.1], [0.3, 1.0, 0.2], [0.1, 0.2, 0.5]]) * 0.01
    c = np.array([0.0, 1.0, 1.0])
    out = r.linear_contrast(beta, a.ravel(), c, 12.0)
    est, var = c @ beta, c @ a @ c
    t = est / np.sqrt(var)
    assert list(out) == ["estimate", "SE", "se", "wald_chi2", "p_chi2", "t_stat", "p_t", "f_stat", "p_f", "df"]
    assert out["estimate"] == pytest.approx(est) and out["SE"] == out["se"] == pytest.approx(np.sqrt(var))
    assert out["p_chi2"] == pytest.approx(stats.chi2.sf(t * t, 1), rel=1e-10)
    assert out["p_t"] == pytest.approx(stats.t.sf(t, 12), rel=1e-10)
    assert out["p_f"] == pytest.approx(stats.f.sf(t * t, 1, 12), rel=1e-10)
    zero = r.linear_contrast(np.zeros(3), a.ravel(), c, 12.0)
    assert (zero["t_stat"], zero["p_t"], zero["f_stat"], zero["p_f"], zero["wald_chi2"], zero["p_chi2"]) == (
        0.0, 0.5, 0.0, 1.0, 0.0, 1.0)


@pytest.mark.parametrize("beta, vcov, c, df, msg", [
    (np.zeros(2), np.eye(3).ravel(), np.ones(3), 5.0, "contrast length 3 does not match beta length 2"),
    (np.zeros(3), np.eye(2).ravel(), np.ones(3), 5.0, "vcov length 4 does not match k*k = 9"),
    (np.zeros(3), np.eye(3).ravel(), np.zeros(3), 5.0, "contrast variance is not finite positive: 0"),
    (np.zeros(3), np.eye(3).ravel(), np.ones(3), 0.0, "residual df must be positive finite, got 0"),
    (np.zeros(3), np.eye(3).ravel(), np.ones(3), -1.0, "residual df must be positive finite, got -1"),
    (np.zeros(3), np.eye(3).ravel(), np.ones(3), np.nan, "residual df must be positive finite, got NaN"),
    (np.zeros(3), np.eye(3).ravel(), np.ones(3), np.inf, "residual df must be positive finite, got inf"),
])
def test_linear_contrast_errors(beta, vcov, c, df, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        r.linear_contrast(beta, vcov, c, df)


def test_conditional_slopes():
    rng = np.random.default_rng(5)
    beta = rng.normal(size=10)
    m = rng.normal(size=(10, 10))
    vcov = (m @ m.T / 10).ravel()
    x, w, z, e = 0.7, -1.1, 2.0, 0.4
    cx = np.array([0, 1, 0, 0, 0, w, z, 0, e, w * z])
    out = r.conditional_slope(beta, vcov, " x ", np.nan, w, z, e, 20.0)
    assert out["estimate"] == pytest.approx(cx @ beta)
    assert out["se"] == pytest.approx(np.sqrt(cx @ vcov.reshape(10, 10) @ cx))
    cz = np.array([0, 0, 0, 1, 0, 0, x, w, 0, x * w])
    assert r.conditional_slope(beta, vcov, "Z", x, w, np.nan, np.nan, 20.0)["estimate"] == pytest.approx(cz @ beta)
    diff = r.slope_difference(beta, vcov, "X", (x, w, z, e), (x, 0.0, z, e), 20.0)
    assert diff["estimate"] == pytest.approx((cx - np.array([0, 1, 0, 0, 0, 0, z, 0, e, 0])) @ beta)
    assert list(r.xwz_e_design_row(2, 3, 5, 7)) == [1, 2, 3, 5, 7, 6, 10, 15, 14, 30]
    assert r.XWZ_E_K == 10
    assert r.design_row_dot(np.array([1.0, 2.0]), np.array([3.0, 4.0])) == 11.0


@pytest.mark.parametrize("call, msg", [
    (lambda b, v: r.conditional_slope(b[:9], v, "W", 0, 0, 0, 0, 5.0), "conditional_slope expects beta length 10, got 9"),
    (lambda b, v: r.conditional_slope(b, v, "W", 0, 0, 0, 0, 5.0), 'unknown focal "W"; expected "X" or "Z" for XWZ+E'),
    (lambda b, v: r.conditional_slope(b, v, "X", 0, np.inf, 0, 0, 5.0), "non-finite conditional slope weights"),
    (lambda b, v: r.slope_difference(b[:9], v, "X", (0, 0, 0, 0), (0, 0, 0, 0), 5.0),
     "slope_difference expects beta length 10, got 9"),
    (lambda b, v: r.slope_difference(b, v, "X", (1, 2, 3, 4), (1, 2, 3, 4), 5.0), "contrast variance is not finite positive: 0"),
    (lambda b, v: r.slope_difference(b, v, "X", (1, 2, 3), (1, 2, 3, 4), 5.0),
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda b, v: r.design_row_dot(b[:3], b), "design row length 3 does not match beta length 10"),
    (lambda b, v: r.design_row_dot(np.array([1e300, 1e300]), np.array([1e10, 1.0])), "non-finite design_row_dot contribution"),
    (lambda b, v: r.design_row_dot(np.array([1e308, 1e308]), np.array([1.0, 1.0])), "non-finite design_row_dot"),
])
def test_slope_errors(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call(np.ones(10), np.eye(10).ravel())


def test_reference_tails():
    for df in (1.0, 2.5, 30.0):
        for t in (-3.0, -0.4, 0.0, 1.7, 6.0):
            assert r.t_sf(t, df) == pytest.approx(stats.t.sf(t, df), rel=1e-10, abs=1e-300)
        for f, d1 in ((0.3, 1.0), (2.0, 3.0), (9.0, 7.5)):
            assert r.f_sf(f, d1, df) == pytest.approx(stats.f.sf(f, d1, df), rel=1e-9)
    assert r.t_sf(0.0, 7.0) == 0.5
    assert np.isnan(r.t_sf(np.inf, 5.0)) and np.isnan(r.t_sf(1.0, 0.0))
    assert r.f_sf(0, 1, 10) == 1.0 and r.f_sf(-3, 1, 10) == 1.0 and np.isnan(r.f_sf(2, 0, 10))
    assert r.chi2_sf_df1(0.0) == 1.0 and r.chi2_sf_df1(-1.0) == 1.0 and r.chi2_sf_df1(np.nan) == 1.0
    assert r.chi2_sf_df1(3.841458820694124) == pytest.approx(0.05, rel=1e-10)
