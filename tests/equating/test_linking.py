"""IRT scale linking: recovery of a known transformation, the curve criteria against SciPy
minimisers of the same criteria written plainly, the simplex report, and fixed-item parameter
linking against a NumPy re-computation and its logit invariance; messages verbatim."""

import math
import re

import numpy as np
import pytest
from scipy.optimize import minimize

from vozo_ortavel import _core

LINK_KEYS = ["slope", "intercept", "criterion", "n_iter", "converged", "termination_reason", "max_iter",
             "final_objective_span", "objective_tolerance", "final_parameter_span", "parameter_tolerance"]


def f64(v):
    return np.asarray(v, dtype=np.float64)


def quadrature(n=31):
    theta = np.linspace(-4, 4, n)
    return theta, np.exp(-theta ** 2 / 2)


def transformed(a_new, b_new, A, B):
    return a_new / A, b_new - B * a_new / A


def items_on_two_scales(A, B, n=12, seed=0):
    rng = np.random.default_rng(seed)
    a_old = rng.uniform(0.6, 2.0, n)
    d_old = rng.normal(0, 1, n)
    a_new = A * a_old  # theta_old = A theta_new + B: slopes scale by A, difficulties by (d - B) / A
    d_new = (d_old - B) / A
    return a_old, -a_old * d_old, a_new, -a_new * d_new


def criterion(method, a_old, b_old, a_new, b_new, theta, w):
    w = w / w.sum()

    def f(x):
        A, B = x
        a_s, b_s = transformed(a_new, b_new, A, B)
        p_old = 1 / (1 + np.exp(-(np.outer(theta, a_old) + b_old)))
        p_new = 1 / (1 + np.exp(-(np.outer(theta, a_s) + b_s)))
        if method == "haebara":
            return float(w @ ((p_old - p_new) ** 2).sum(1))
        return float(w @ (p_old.sum(1) - p_new.sum(1)) ** 2)

    return f


@pytest.mark.parametrize("method", ["mean_mean", "Mean-Sigma", "HB", "Stocking-Lord", "sl"])
def test_known_transformation_is_recovered(method):
    A, B = 1.3, -0.4
    params = items_on_two_scales(A, B)
    theta, w = quadrature()
    r = _core.irt_link(*params, theta, w, method)
    assert list(r) == LINK_KEYS
    tol = 1e-12 if "mean" in method.lower() else 1e-6
    assert r["slope"] == pytest.approx(A, abs=tol) and r["intercept"] == pytest.approx(B, abs=tol)
    if "mean" in method.lower():
        assert (r["termination_reason"], r["converged"], r["n_iter"], r["max_iter"]) == ("closed_form", True, 0, 0)
        assert [r[k] for k in ("criterion", "final_objective_span", "objective_tolerance", "final_parameter_span",
                               "parameter_tolerance")] == [0.0] * 5
    else:
        assert (r["termination_reason"], r["converged"], r["max_iter"]) == ("tolerance_met", True, 500)
        assert 1 < r["n_iter"] < 500 and r["criterion"] < 1e-20
        assert r["final_parameter_span"] <= r["parameter_tolerance"]
        assert r["final_objective_span"] <= r["objective_tolerance"]
        assert r["parameter_tolerance"] == pytest.approx((max(abs(r["slope"]), abs(r["intercept"])) + 1) * 1e-10)


@pytest.mark.parametrize("method", ["haebara", "stockinglord"])
def test_curve_methods_minimise_their_criterion(method):
    a_old, b_old, a_new, b_new = items_on_two_scales(1.1, 0.3, n=10, seed=5)
    rng = np.random.default_rng(9)
    a_new = a_new * np.exp(rng.normal(0, 0.15, 10))  # noisy new calibration: no exact solution
    b_new = b_new + rng.normal(0, 0.2, 10)
    theta, w = quadrature(21)
    r = _core.irt_link(a_old, b_old, a_new, b_new, theta, 5 * w, method)
    F = criterion(method, a_old, b_old, a_new, b_new, theta, w)
    ref = minimize(F, [1.0, 0.0], method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-14, "maxiter": 4000})
    assert r["criterion"] == pytest.approx(F([r["slope"], r["intercept"]]), rel=1e-10)
    assert r["criterion"] <= ref.fun * (1 + 1e-8)
    np.testing.assert_allclose([r["slope"], r["intercept"]], ref.x, atol=1e-5)
    # Weights are normalised: scaling them does not change the result.
    r1 = _core.irt_link(a_old, b_old, a_new, b_new, theta, w, method)
    assert r1["slope"] == pytest.approx(r["slope"], rel=1e-9)


def test_identical_scales_and_fallback_start():
    a, b = f64([1.0, 1.5, 0.7]), f64([0.2, -0.5, 1.0])
    theta, w = quadrature(15)
    for m in ("mm", "ms", "hb", "sl"):
        r = _core.irt_link(a, b, a, b, theta, w, m)
        assert r["slope"] == pytest.approx(1.0, abs=1e-7) and r["intercept"] == pytest.approx(0.0, abs=1e-7)
    # Equal difficulties on the new scale: mean/sigma cannot start the search, mean/mean does.
    a_new, b_new = f64([1.0, 2.0, 0.5]), -f64([1.0, 2.0, 0.5]) * 0.3
    with pytest.raises(ValueError, match=re.escape(
            "mean/sigma linking requires non-zero difficulty spread on both scales")):
        _core.irt_link(a, b, a_new, b_new, theta, w, "meansigma")
    r = _core.irt_link(a, b, a_new, b_new, theta, w, "haebara")
    assert r["n_iter"] > 1 and r["slope"] > 0
    # Moment methods ignore the quadrature, even when empty.
    r = _core.irt_link(a, b, a, b, f64([]), f64([]), "mm")
    assert r["termination_reason"] == "closed_form"


def test_search_budget_exhausted_is_reported():
    # Three nodes and widely spread intercepts leave a near-flat valley that the simplex does not
    # close to the parameter tolerance within its budget of 500 steps: reported, not raised.
    a_old = f64([2.7280672344885466, 1.8576655921518679, 2.7367102588298398])
    b_old = f64([-26.831847418494863, 36.835915904694765, 98.77459840157495])
    a_new = f64([0.4205551732389127, 2.1802833034426548, 2.7288476048711825])
    b_new = f64([162.9979552160182, -31.452806494466234, 28.186351095438738])
    theta = f64([1.8077792636360321, -22.932313583102385, 2.7681995342428274])
    weight = f64([0.660496100841534, 0.7597791414559913, 0.1466882319095667])
    r = _core.irt_link(a_old, b_old, a_new, b_new, theta, weight, "stocking_lord")
    assert (r["n_iter"], r["max_iter"], r["termination_reason"], r["converged"]) == (500, 500, "max_iter_reached",
                                                                                     False)
    assert r["final_parameter_span"] > r["parameter_tolerance"]
    F = criterion("stockinglord", a_old, b_old, a_new, b_new, theta, weight)
    assert r["criterion"] == pytest.approx(F([r["slope"], r["intercept"]]), rel=1e-9, abs=1e-25)


@pytest.mark.parametrize("changes, method, msg", [
    ({}, "mean/mean", "unknown linking method: mean/mean"),
    ({}, " sl", "unknown linking method:  sl"),
    (dict(a_old=[1.0], b_old=[0.0], a_new=[1.0], b_new=[0.0]), "mm",
     "need >= 2 common items and matching-length parameter slices"),
    (dict(b_new=[0.0]), "mm", "need >= 2 common items and matching-length parameter slices"),
    (dict(a_new=[1.0, 0.0]), "mm", "slopes must be positive and finite"),
    (dict(a_old=[1.0, math.nan], b_old=[math.nan, 0.0]), "mm", "slopes must be positive and finite"),
    (dict(b_old=[0.0, math.inf]), "mm", "intercepts must be finite"),
    (dict(theta=[]), "sl", "theta and weight must be non-empty and equal length"),
    (dict(theta=[0.0]), "hb", "theta and weight must be non-empty and equal length"),
    (dict(theta=[0.0, math.nan]), "hb", "theta nodes must be finite"),
    (dict(weight=[1.0, -1.0]), "hb", "quadrature weights must be finite and non-negative"),
    (dict(weight=[0.0, -0.0]), "sl", "quadrature weights must have a finite positive sum"),
    (dict(weight=[1e308, 1e308]), "sl", "quadrature weights must have a finite positive sum"),
    (dict(b_old=[0.0, 0.0]), "ms", "mean/sigma linking requires non-zero difficulty spread on both scales"),
    (dict(a_old=[1e-300, 1e-300], a_new=[1e300, 1e300]), "mm",
     "linking coefficients must be finite with a positive slope"),
])
def test_irt_link_messages(changes, method, msg):
    args = dict(a_old=[1.0, 1.2], b_old=[0.0, 0.5], a_new=[1.1, 1.0], b_new=[0.1, 0.2], theta=[-1.0, 1.0],
                weight=[1.0, 1.0])
    args.update(changes)
    arrays = [f64(args[k]) for k in ("a_old", "b_old", "a_new", "b_new", "theta", "weight")]
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.irt_link(*arrays, method)


# ---------------------------------------------------------------- fixed-item parameter linking


def fixed_inputs(seed=0, n_persons=7, n_items=9, n_dims=3):
    rng = np.random.default_rng(seed)
    factors = np.array([0, 0, 0, 1, 1, 1, 2, 2, 2], dtype=np.int64)[:n_items]
    return dict(source_theta=rng.normal(size=(n_persons, n_dims)), source_alpha=rng.normal(0, 0.3, n_items),
                source_b=rng.normal(size=n_items), target_alpha=rng.normal(0, 0.3, n_items),
                target_b=rng.normal(size=n_items), anchors=np.array([0, 2, 4, 3], dtype=np.int64), factors=factors)


def test_fixed_item_linking_against_numpy():
    inp = fixed_inputs()
    r = _core.link_fixed_item_parameters(**inp)
    assert list(r) == ["theta", "alpha", "b", "scale", "shift"]
    scale, shift = np.ones(3), np.zeros(3)
    for k in range(3):
        anc = [j for j in inp["anchors"] if inp["factors"][j] == k]
        if anc:
            t = np.exp(inp["target_alpha"][anc])
            scale[k] = np.exp(np.mean(inp["source_alpha"][anc] - inp["target_alpha"][anc]))
            shift[k] = np.mean((inp["source_b"][anc] - inp["target_b"][anc]) / t)
    np.testing.assert_allclose(r["scale"], scale, rtol=1e-13)
    np.testing.assert_allclose(r["shift"], shift, rtol=1e-13, atol=1e-15)
    assert r["scale"][2] == 1.0 and r["shift"][2] == 0.0  # dimension 2 has no anchor
    theta = np.array(r["theta"])
    assert isinstance(r["theta"][0], list) and theta.shape == (7, 3)
    np.testing.assert_allclose(theta, shift + scale * inp["source_theta"], rtol=1e-13)
    np.testing.assert_array_equal(theta[:, 2], inp["source_theta"][:, 2])
    # Every item's logit at the linked theta equals its source logit at the source theta.
    f = inp["factors"]
    src = np.exp(inp["source_alpha"]) * inp["source_theta"][:, f] + inp["source_b"]
    lin = np.exp(np.array(r["alpha"])) * theta[:, f] + np.array(r["b"])
    np.testing.assert_allclose(lin, src, rtol=1e-12, atol=1e-12)


def test_fixed_item_linking_identity_and_doubling():
    inp = fixed_inputs(n_dims=1, n_items=3)
    inp["factors"] = np.zeros(3, dtype=np.int64)
    inp["source_theta"] = inp["source_theta"][:, :1].copy()
    inp["anchors"] = np.array([1, 0], dtype=np.int64)
    inp["target_alpha"], inp["target_b"] = inp["source_alpha"].copy(), inp["source_b"].copy()
    r = _core.link_fixed_item_parameters(**inp)
    assert r["scale"] == pytest.approx([1.0]) and r["shift"] == pytest.approx([0.0], abs=1e-15)
    np.testing.assert_allclose(r["alpha"], inp["source_alpha"], atol=1e-15)
    inp["source_alpha"] = inp["target_alpha"] + math.log(2)
    r = _core.link_fixed_item_parameters(**inp)
    assert r["scale"] == pytest.approx([2.0], rel=1e-15) and r["shift"] == pytest.approx([0.0], abs=1e-15)
    np.testing.assert_allclose(np.array(r["theta"])[:, 0], 2 * inp["source_theta"][:, 0], rtol=1e-15)
    np.testing.assert_allclose(r["alpha"], inp["target_alpha"], atol=1e-15)


@pytest.mark.parametrize("changes, msg", [
    (dict(source_theta=np.zeros((0, 3))), "source theta shape must be non-empty"),
    (dict(target_b=np.zeros(8)), "source and target item parameters must have matching shapes"),
    (dict(factors=np.zeros(8, dtype=np.int64)), "source and target item parameters must have matching shapes"),
    (dict(anchors=np.array([], dtype=np.int64)), "anchor_items must be a non-empty 1D array"),
    (dict(anchors=np.array([-1], dtype=np.int64), factors=np.full(9, 7, dtype=np.int64)),
     "anchor_items must be finite non-negative integers"),
    (dict(anchors=np.array([1, 9], dtype=np.int64)), "anchor_items must reference existing items"),
    (dict(anchors=np.array([3, 3], dtype=np.int64)), "anchor_items must be unique"),
    (dict(factors=np.array([0, 0, 0, 1, 1, 1, 2, 2, 3], dtype=np.int64)), "factor_id values must be in 0..n_dims-1"),
    (dict(source_alpha=np.r_[np.zeros(8), np.inf]), "source.alpha must be finite"),
    (dict(source_b=np.r_[np.nan, np.zeros(8)]), "source.b must be finite"),
    (dict(target_alpha=np.r_[np.zeros(8), -np.inf]), "target.alpha must be finite"),
    (dict(target_b=np.r_[np.nan, np.zeros(8)], source_theta=np.full((2, 3), np.nan)), "target.b must be finite"),
    (dict(source_theta=np.full((2, 3), np.nan)), "source.theta must be finite"),
    (dict(target_alpha=np.full(9, -800.0)), "target anchor slopes must be positive"),
    (dict(source_alpha=np.full(9, -400.0), target_alpha=np.full(9, 400.0)),
     "non-finite or non-positive linking coefficients (check anchor parameters)"),
    (dict(source_alpha=np.full(9, 700.0), target_alpha=np.full(9, -100.0)),
     "non-finite or non-positive linking coefficients (check anchor parameters)"),
])
def test_fixed_item_messages(changes, msg):
    inp = fixed_inputs()
    inp.update(changes)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.link_fixed_item_parameters(**inp)
