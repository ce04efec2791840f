"""Warm's WLE for 4PL and polytomous items: roots of the weighted likelihood equation found by brentq
on plain NumPy estimating functions, boundary and missing-data rules, and every message verbatim."""

import re

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import expit

from vozo_ortavel import _core


def psi_4pl(theta, a, b, c, d, y):
    """Estimating function dlnL/dtheta + J / (2 I) with J = sum P' P'' / (P Q), and I. 1 - P* is
    expit(-eta) and Q = (1 - d) + (d - c) (1 - P*), so that no tail is lost to cancellation."""
    eta = a * (theta - b)
    u, nu = expit(eta), expit(-eta)
    p, q = c + (d - c) * u, (1 - d) + (d - c) * nu
    d1 = (d - c) * a * u * nu
    d2 = (d - c) * a ** 2 * u * nu * (nu - u)
    pq = p * q
    info = (d1 ** 2 / pq).sum()
    return (np.where(y == 1, q, -p) * d1 / pq).sum() + (d1 * d2 / pq).sum() / (2 * info), info


def cat_probs(model, a, params, theta):
    """Category probabilities and their first two theta-derivatives, written from the model formulas."""
    if model == "grm":
        c = np.r_[1.0, expit(a * theta + params), 0.0]
        w = c * (1 - c)
        p = c[:-1] - c[1:]
        dp = a * (w[:-1] - w[1:])
        g = w * (1 - 2 * c)
        d2p = a ** 2 * (g[:-1] - g[1:])
        return p, dp, d2p
    k = np.arange(len(params) + 1)
    z = a * theta * k + np.r_[0.0, params]
    p = np.exp(z - z.max())
    p /= p.sum()
    e = (k * p).sum()
    v = ((k - e) ** 2 * p).sum()
    return p, a * p * (k - e), a ** 2 * p * ((k - e) ** 2 - v)


def psi_poly(theta, model, slope, params, y):
    score = info = j = 0.0
    for i, cat in enumerate(y):
        p, dp, d2p = cat_probs(model, slope[i], params[i], theta)
        score += dp[cat] / p[cat]
        info += (dp ** 2 / p).sum()
        j += (dp * d2p / p).sum()
    return score + j / (2 * info), info


def root(f, lo=-8.0, hi=8.0):
    return brentq(lambda t: f(t)[0], lo, hi, xtol=1e-13)


ITEMS = {
    "2pl": (np.array([1.2, 0.8, 1.5, 2.0, 0.6]), np.array([-1.0, 0.0, 0.5, 1.0, -0.3]), np.zeros(5), np.ones(5)),
    "3pl": (np.array([1.2, 0.8, 1.5, 2.0, 0.6]), np.array([-1.0, 0.0, 0.5, 1.0, -0.3]),
            np.array([0.2, 0.1, 0.25, 0.0, 0.15]), np.ones(5)),
    "4pl": (np.array([1.2, 0.8, 1.5, 2.0, 0.6]), np.array([-1.0, 0.0, 0.5, 1.0, -0.3]),
            np.array([0.2, 0.1, 0.25, 0.0, 0.15]), np.array([0.95, 1.0, 0.9, 0.97, 1.0])),
}
PATTERNS = np.array([[1, 0, 1, 0, 0], [1, 1, 1, 0, 1], [0, 0, 1, 0, 0], [1, 1, 1, 1, 1], [1, 1, 0, 1, 0]], float)


@pytest.mark.parametrize("kind", list(ITEMS))
def test_dichotomous_wle_is_the_root_of_warms_equation(kind):
    a, b, c, d = ITEMS[kind]
    n = len(PATTERNS)
    res = _core.score_wle(a, b, c, d, PATTERNS.ravel(), np.ones(PATTERNS.size, bool), n, 5)
    for p, y in enumerate(PATTERNS):
        f = lambda t: psi_4pl(t, a, b, c, d, y)
        t = root(f, -15, 15)
        assert res["theta"][p] == pytest.approx(t, abs=1e-8)
        assert res["se"][p] == pytest.approx(1 / np.sqrt(f(t)[1]), rel=1e-7)
        assert res["boundary"][p] is False


@pytest.mark.parametrize("kind, y, lo, hi", [
    ("2pl", 1.0, 0.0, 15.0), ("2pl", 0.0, -15.0, 0.0), ("4pl", 1.0, 0.0, 15.0), ("4pl", 0.0, -15.0, 0.0),
])
def test_extreme_pattern_on_steep_items_keeps_the_far_items_information(kind, y, lo, hi):
    # A perfect (or null) score on 1,000 items with slopes up to 10: at the estimate most items sit
    # at logits of tens, where P* or 1 - P* is far below any probability clamp.
    rng = np.random.default_rng(3)
    n = 1000
    a, b = rng.uniform(0.5, 10.0, n), rng.normal(size=n)
    c, d = (np.zeros(n), np.ones(n)) if kind == "2pl" else (rng.uniform(0, 0.25, n), rng.uniform(0.9, 1.0, n))
    res = _core.score_wle(a, b, c, d, np.full(n, y), np.ones(n, bool), 1, n, tol=1e-10)
    f = lambda t: psi_4pl(t, a, b, c, d, np.full(n, y))
    t = root(f, lo, hi)
    assert res["theta"][0] == pytest.approx(t, abs=1e-9)
    assert res["se"][0] == pytest.approx(1 / np.sqrt(f(t)[1]), rel=1e-9)
    assert res["boundary"][0] is False


def test_dichotomous_boundary_missing_and_masked_items():
    a, b, c, d = ITEMS["2pl"]
    y = np.r_[np.ones(5), np.full(5, np.nan), [1, 0, 1, 0, 1]]
    obs = np.r_[np.ones(5, bool), np.zeros(5, bool), [True, True, False, False, True]]
    res = _core.score_wle(a, b, c, d, y, obs, 3, 5, theta_bound=1.0)
    # All correct: the root lies beyond the bound, so the estimate is the bound itself.
    assert res["theta"][0] == 1.0 and res["boundary"][0] is True
    assert res["se"][0] == pytest.approx(1 / np.sqrt(psi_4pl(1.0, a, b, c, d, np.ones(5))[1]), rel=1e-12)
    assert np.isnan(res["theta"][1]) and np.isnan(res["se"][1]) and res["boundary"][1] is True
    keep = obs[10:]
    t = root(lambda t: psi_4pl(t, a[keep], b[keep], c[keep], d[keep], y[10:][keep]), -1, 1)
    assert res["theta"][2] == pytest.approx(t, abs=1e-8)
    # All incorrect on a narrow interval gives the lower bound.
    res = _core.score_wle(a, b, c, d, np.zeros(5), np.ones(5, bool), 1, 5, theta_bound=0.5)
    assert res["theta"] == [-0.5] and res["boundary"] == [True]


def test_coarse_tol_stops_at_the_bracket_midpoint():
    a, b, c, d = ITEMS["2pl"]
    res = _core.score_wle(a, b, c, d, PATTERNS[0], np.ones(5, bool), 1, 5, theta_bound=20.0, tol=1.0)
    h = 40.0 / 512
    grid = -20.0 + h * np.arange(513)
    t = root(lambda t: psi_4pl(t, a, b, c, d, PATTERNS[0]))
    assert np.min(np.abs(grid - res["theta"][0])) < 1e-12  # the mode's grid point (bracket midpoint)
    assert abs(res["theta"][0] - t) < h


def wle_args(**change):
    a, b, c, d = ITEMS["3pl"]
    args = dict(a=a, b=b, c=c, d=d, y=PATTERNS[:2].ravel(), observed=np.ones(10, bool), n_persons=2, n_items=5)
    args.update(change)
    return args


@pytest.mark.parametrize("change,message", [
    (dict(n_items=4), "a length must equal n_items"),
    (dict(n_items=4, b=np.zeros(2)), "a length must equal n_items"),
    (dict(a=np.zeros(0), n_items=0), "need at least one item"),
    (dict(c=np.zeros(4)), "a, b, c, d must have equal length"),
    (dict(b=np.r_[np.nan, np.zeros(4)]), "item parameters must be finite"),
    (dict(c=np.full(5, 0.3), d=np.full(5, 0.3)), "require 0 <= c_i < d_i <= 1"),
    (dict(c=np.ones(5), d=np.ones(5)), "require 0 <= c_i < d_i <= 1"),
    (dict(d=np.full(5, 1.5)), "require 0 <= c_i < d_i <= 1"),
    (dict(c=np.full(5, -0.1)), "require 0 <= c_i < d_i <= 1"),
    (dict(theta_bound=0.0), "theta_bound must be finite and positive"),
    (dict(theta_bound=np.inf), "theta_bound must be finite and positive"),
    (dict(tol=0.0), "tol must be finite and positive"),
    (dict(tol=np.nan), "tol must be finite and positive"),
    (dict(n_persons=3), "y and observed must both have length n_persons * n_items"),
    (dict(y=np.r_[0.5, np.zeros(9)]), "observed responses must be 0 or 1"),
    (dict(a=np.zeros(5)), "at least one item must have nonzero discrimination"),
    (dict(a=np.full(5, 500.0)), "theta_bound and item discrimination require more than 65536 WLE grid intervals"),
    (dict(a=np.full(5, 2.0), theta_bound=5000.0),
     "theta_bound and item discrimination require more than 65536 WLE grid intervals"),
    (dict(tol=1e-300, y=PATTERNS[1:3].ravel()), "WLE root refinement did not converge for person 0"),
    (dict(tol=1e-300, y=PATTERNS[0:2].ravel()), "WLE root refinement did not converge for person 1"),
])
def test_dichotomous_messages(change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.score_wle(**wle_args(**change))


def test_accepted_edges_of_the_parameter_checks():
    # d = 1, c = 0, an unobserved NaN and a zero slope next to nonzero ones are all accepted.
    y = PATTERNS[:2].ravel().copy()
    y[3] = np.nan
    obs = np.ones(10, bool)
    obs[3] = False
    _core.score_wle(**wle_args(a=np.array([0.0, 1, 1, 1, 1]), y=y, observed=obs))


# ---- polytomous ----

def poly_bank(model, n_items=4, n_cat=4, seed=5):
    rng = np.random.default_rng(seed)
    slope = rng.uniform(0.6, 1.8, n_items)
    if model == "grm":
        params = np.sort(rng.normal(0, 1, (n_items, n_cat - 1)), axis=1)[:, ::-1]  # decreasing intercepts
    else:
        params = rng.normal(0, 1, (n_items, n_cat - 1))
    return slope, params


@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_polytomous_wle_is_the_root_of_warms_equation(model):
    slope, params = poly_bank(model)
    y = np.array([[0, 1, 2, 3], [3, 3, 2, 3], [1, 0, 0, 2], [2, 2, 1, 1]])
    res = _core.score_wle_poly(y.ravel().astype(np.int64), 4, 4, 4, slope, params.ravel(), model=model.upper())
    for p in range(4):
        f = lambda t: psi_poly(t, model, slope, params, y[p])
        t = root(f, -15, 15)
        assert res["theta"][p] == pytest.approx(t, abs=1e-8)
        assert res["se"][p] == pytest.approx(1 / np.sqrt(f(t)[1]), rel=1e-7)
        assert res["boundary"][p] is False


def test_two_category_graded_equals_dichotomous_2pl():
    a = np.array([1.2, 0.8, 1.5, 2.0, 0.6])
    delta = np.array([1.0, 0.0, -0.75, -2.0, 0.2])
    y = PATTERNS[:3]
    poly = _core.score_wle_poly(y.ravel().astype(np.int64), 3, 5, 2, a, delta)
    dich = _core.score_wle(a, -delta / a, np.zeros(5), np.ones(5), y.ravel(), np.ones(15, bool), 3, 5)
    np.testing.assert_allclose(poly["theta"], dich["theta"], atol=1e-8)
    np.testing.assert_allclose(poly["se"], dich["se"], rtol=1e-8)


def test_polytomous_mask_rules():
    slope, params = poly_bank("gpcm")
    y = np.array([[0, 1, 2, 3], [9, 9, 9, 9], [1, 9, 0, 2]], np.int64)
    obs = y != 9
    res = _core.score_wle_poly(y.ravel(), 3, 4, 4, slope, params.ravel(), observed=obs.ravel(), model="gpcm")
    assert np.isnan(res["theta"][1]) and np.isnan(res["se"][1]) and res["boundary"][1] is True
    keep = obs[2]
    t = root(lambda t: psi_poly(t, "gpcm", slope[keep], params[keep], y[2][keep]), -15, 15)
    assert res["theta"][2] == pytest.approx(t, abs=1e-8)


def poly_args(**change):
    slope, params = poly_bank("grm", n_items=3, n_cat=3)
    args = dict(y=np.array([0, 1, 2, 2, 1, 0], np.int64), n_persons=2, n_items=3, n_cat=3, slope=slope,
                cat_params=params.ravel())
    args.update(change)
    return args


@pytest.mark.parametrize("change,message", [
    (dict(model="rasch"), "model must be grm or gpcm, got rasch"),
    (dict(model="GRM "), "model must be grm or gpcm, got grm "),
    (dict(observed=np.ones(5, bool)), "observed must have the same length as responses"),
    (dict(y=np.array([0, 1, 3, 2, 1, 0], np.int64)), "observed responses must be integer categories in 0..n_cat-1"),
    (dict(n_cat=1, y=np.zeros(6, np.int64)), "n_cat must be >= 2"),
    (dict(n_items=0), "need at least one item"),
    (dict(n_persons=2**63), "n_persons * n_items overflows usize"),
    (dict(n_persons=3), "y must have length n_persons * n_items"),
    (dict(cat_params=np.zeros(5)), "slope/cat_params sizes inconsistent with n_items/n_cat"),
    (dict(slope=np.ones(2)), "slope/cat_params sizes inconsistent with n_items/n_cat"),
    (dict(slope=np.array([1.0, np.inf, 1.0])), "slope and cat_params must be finite"),
    (dict(theta_bound=-1.0), "theta_bound must be finite and positive"),
    (dict(tol=np.inf), "tol must be finite and positive"),
    (dict(slope=np.zeros(3)), "at least one item must have nonzero discrimination"),
    (dict(slope=np.full(3, 150.0), n_cat=5, cat_params=np.tile([2.0, 1.0, 0.0, -1.0], 3)),
     "theta_bound and item discrimination require more than 65536 WLE grid intervals"),
    # Increasing graded thresholds give negative category probabilities.
    (dict(cat_params=np.array([-1.0, 1.0, 1.0, -1.0, 1.0, -1.0])),
     "non-finite WLE estimating function for person 0"),
])
def test_polytomous_messages(change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.score_wle_poly(**poly_args(**change))


def test_masked_out_code_beyond_range_is_accepted():
    obs = np.ones(6, bool)
    obs[2] = False
    res = _core.score_wle_poly(**poly_args(y=np.array([0, 1, 3, 2, 1, 0], np.int64), observed=obs))
    assert list(res) == ["theta", "se", "boundary"] and len(res["theta"]) == 2


@pytest.mark.parametrize("kind", ["3pl", "grm", "gpcm"])
def test_each_person_scores_alike_alone_and_in_a_group(kind):
    rng = np.random.default_rng(11)
    if kind == "3pl":
        a, b, c, d = ITEMS["3pl"]
        y = (rng.random(40) < 0.6).astype(float)
        obs = rng.random(40) < 0.8
        run = lambda sl, n: _core.score_wle(a, b, c, d, y[sl], obs[sl], n, 5)
    else:
        slope, params = poly_bank(kind)
        y = rng.integers(0, 4, 32).astype(np.int64)
        obs = rng.random(32) < 0.8
        run = lambda sl, n: _core.score_wle_poly(y[sl], n, 4, 4, slope, params.ravel(), observed=obs[sl], model=kind)
    width = 5 if kind == "3pl" else 4
    n = len(y) // width
    together = run(slice(None), n)
    for p in range(n):
        alone = run(slice(p * width, (p + 1) * width), 1)
        for key in ("theta", "se", "boundary"):
            np.testing.assert_array_equal(alone[key], together[key][p:p + 1])  # bit for bit, NaN included
