import re

import numpy as np
import pytest
from numpy.polynomial import hermite_e

from vozo_ortavel import _core as c

from cdm_reference import args, profiles, simulate_dina

NODES, W = hermite_e.hermegauss(41)
W = W / W.sum()
Q = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1]] * 2)


def log_sig(z):
    return -np.logaddexp(0, -z)


def structural_logprior(a, b, k):
    prof = profiles(k)
    z = b[:, None] + a[:, None] * NODES[None, :]  # K x 41
    return prof @ log_sig(z) + (1 - prof) @ log_sig(-z)  # L x 41


@pytest.fixture(scope="module")
def ho_data():
    rng = np.random.default_rng(21)
    n = 1500
    theta = rng.standard_normal(n)
    alpha = (rng.random((n, 3)) < 1 / (1 + np.exp(-(1.5 * theta[:, None] + np.array([0.5, 0, -0.5]))))).astype(int)
    eta = alpha @ Q.T == Q.sum(1)
    y = (rng.random(eta.shape) < np.where(eta, 0.85, 0.15)).astype(float)
    return y


def test_first_e_step_loglik_matches_grid_integral(ho_data):
    y = ho_data
    slp = structural_logprior(np.ones(3), np.zeros(3), 3)
    prof = profiles(3)

    def first_loglik(p):  # p: L x J success probabilities at the start values
        ell = y @ np.log(p).T + (1 - y) @ np.log(1 - p).T  # N x L
        joint = ell[:, :, None] + slp[None] + np.log(W)[None, None, :]
        m = joint.max(axis=(1, 2))
        return float((m + np.log(np.exp(joint - m[:, None, None]).sum(axis=(1, 2)))).sum())

    ll0 = first_loglik(np.where(prof @ Q.T == Q.sum(1), 0.8, 0.2))
    r = c.fit_ho_cdm(*args(y, Q), max_iter=1)
    assert r["loglik_trace"][0] == pytest.approx(ll0, rel=1e-12)
    assert len(r["loglik_trace"]) == 2 and r["n_iter"] == 1 and not r["converged"]
    assert r["termination_reason"] == "max_iter_reached"
    assert r["final_loglik_change"] == r["loglik_trace"][1] - r["loglik_trace"][0]
    assert r["max_iter"] == 1 and r["stopping_tolerance"] == 1e-6 and r["n_parameters"] == 2 * 14 + 6
    g = c.fit_ho_gdina(*args(y, Q), max_iter=1)
    ll_g = first_loglik(0.2 + 0.6 * (prof @ Q.T) / Q.sum(1))
    assert g["loglik_trace"][0] == pytest.approx(ll_g, rel=1e-12)


def test_ho_cdm_converges_and_reports(ho_data):
    r = c.fit_ho_cdm(*args(ho_data, Q), model="DINA")
    assert list(r) == ["model", "slip", "guess", "attr_slope", "attr_intercept", "profile_prob", "theta",
                       "map_profile", "attr_prob", "loglik_trace", "n_iter", "converged", "max_iter",
                       "termination_reason", "final_loglik_change", "stopping_tolerance", "n_parameters"]
    assert r["model"] == "DINA" and r["converged"] and r["termination_reason"] == "tolerance_met"
    assert len(r["loglik_trace"]) == r["n_iter"] + 1 and abs(r["final_loglik_change"]) < 1e-6
    np.testing.assert_allclose(r["slip"], 0.15, atol=0.06)
    np.testing.assert_allclose(r["guess"], 0.15, atol=0.06)
    assert all(0 <= a <= 10 for a in r["attr_slope"]) and min(r["attr_slope"]) > 0.5
    # profile_prob is the implied distribution of the final structural parameters.
    a, b = np.array(r["attr_slope"]), np.array(r["attr_intercept"])
    pi = (np.exp(structural_logprior(a, b, 3)) * W).sum(1)
    np.testing.assert_allclose(r["profile_prob"], pi, rtol=1e-10)
    assert np.corrcoef(r["theta"], np.array(r["attr_prob"]).reshape(-1, 3).sum(1))[0, 1] > 0.9


def test_ho_gdina_layout_and_relative_stop(ho_data):
    r = c.fit_ho_gdina(*args(ho_data, Q))
    assert list(r) == ["item_off", "item_prob", "item_delta", "k_required", "attr_slope", "attr_intercept",
                       "profile_prob", "theta", "map_profile", "attr_prob", "loglik_trace", "n_iter", "converged",
                       "termination_reason", "final_loglik_change", "final_relative_loglik_change",
                       "stopping_tolerance", "n_parameters"]
    t = r["loglik_trace"]
    assert r["converged"] and len(t) == r["n_iter"] + 1
    assert r["final_relative_loglik_change"] == pytest.approx(abs(t[-1] - t[-2]) / (abs(t[-2]) + 1), rel=1e-12)
    assert r["final_relative_loglik_change"] < 1e-6
    assert r["n_parameters"] == r["item_off"][-1] + 6
    off = r["item_off"]
    assert r["item_delta"][0] == r["item_prob"][0]
    assert r["item_delta"][1] == pytest.approx(r["item_prob"][1] - r["item_prob"][0], abs=1e-15)
    assert off[:4] == [0, 2, 4, 6]


def test_ho_gdina_needs_three_attributes():
    q = np.array([[1, 0], [0, 1], [1, 1]])
    y, _ = simulate_dina(50, q)
    with pytest.raises(ValueError, match=re.escape(
            "higher-order G-DINA requires at least 3 attributes for identified structural parameters")):
        c.fit_ho_gdina(*args(y, q))
    q0 = np.array([[1, 0], [0, 0], [1, 1]])
    with pytest.raises(ValueError, match=re.escape("q_matrix row 1 is all-zero")):
        c.fit_ho_gdina(*args(y, q0))


def test_single_attribute_profile_prob_and_empty_person():
    q = np.ones((5, 1), int)
    y, _ = simulate_dina(200, q, seed=8)
    obs = np.ones(y.shape, bool)
    obs[0] = False
    r = c.fit_ho_cdm(*args(y, q, obs), max_iter=30)
    a, b = r["attr_slope"][0], r["attr_intercept"][0]
    s = 1 / (1 + np.exp(-(b + a * NODES)))
    np.testing.assert_allclose(r["profile_prob"], [(W * (1 - s)).sum(), (W * s).sum()], rtol=1e-12)
    assert abs(r["theta"][0]) < 1e-12
    np.testing.assert_allclose(r["attr_prob"][0], r["profile_prob"][1], rtol=1e-10)


def test_ho_dina_equals_dino_for_single_attribute_items():
    q = np.eye(3, dtype=int).repeat(3, 0)
    y, _ = simulate_dina(300, q, seed=9)
    a = c.fit_ho_cdm(*args(y, q), model="dina", max_iter=20)
    b = c.fit_ho_cdm(*args(y, q), model="dino", max_iter=20)
    assert a["model"] == "dina" and b["model"] == "dino"
    for key in ["slip", "guess", "attr_slope", "loglik_trace", "theta"]:
        assert a[key] == b[key]
