import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core

from special_reference import rasch_marginal_loglik, brute_testlet, brute_testlet_loglik, simulate_testlet_routes

KEYS = ["model", "a", "b", "beta", "sigma2", "theta", "loglik_trace", "n_iter", "converged", "termination_reason",
        "final_loglik_change", "n_parameters"]


def simulate(n, sig, per=3, seed=0, slopes=None):
    rng = np.random.default_rng(seed)
    t = len(sig)
    tid = np.repeat(np.arange(t), per)
    j = len(tid)
    a = np.ones(j) if slopes is None else slopes
    beta = rng.normal(scale=0.8, size=j)
    th = rng.normal(size=n)
    g = rng.normal(size=(n, t)) * np.sqrt(sig)
    p = 1 / (1 + np.exp(-(a * (th[:, None] - g[:, tid]) + beta)))
    y = (rng.random((n, j)) < p).astype(float)
    return y, np.ones(y.shape, bool), tid


def call(y, obs, tid, n_testlets, **kw):
    n, j = y.shape
    return _core.fit_testlet(y.ravel(), obs.ravel(), tid.astype(np.int64), n, j, n_testlets, **kw)


@pytest.mark.parametrize("model", ["rasch", "TwoPl"])
def test_reported_loglik_matches_brute_force_and_dependence_is_found(model):
    y, obs, tid = simulate(300, [0.0, 2.0], seed=4)
    obs[5, 2] = False
    r = call(y, obs, tid, 2, model=model, q_gamma=11, max_iter=40)
    assert list(r) == KEYS and r["model"] == model
    assert r["n_parameters"] == (6 if model == "rasch" else 12) + 2
    ref = brute_testlet_loglik(y, obs, tid, np.array(r["a"]), np.array(r["beta"]), np.array(r["sigma2"]), 11)
    assert r["loglik_trace"][-1] == pytest.approx(ref, abs=1e-6)
    np.testing.assert_allclose(r["b"], -np.array(r["beta"]) / np.array(r["a"]), rtol=1e-14)
    if model == "rasch":
        assert r["sigma2"][1] > 1.0 > r["sigma2"][0]
    assert max(r["a"], key=abs) >= 0
    assert r["final_loglik_change"] == abs(r["loglik_trace"][-1] - r["loglik_trace"][-2])
    assert r["termination_reason"] == "converged" if r["converged"] else r["termination_reason"].startswith(
        "max_iter_reached")


@pytest.mark.parametrize("model,kw", [("2pl", {"q_gamma": 9, "max_iter": 3000, "tol": 1e-12}),
                                      ("rasch", {"q_gamma": 5, "max_iter": 7, "estimate_sigma": False})])
def test_both_integration_routes_match_brute_force(model, kw):
    y, obs, tid = simulate_testlet_routes()
    r = call(y, obs, tid, 4, model=model, **kw)
    a, beta, s2 = np.array(r["a"]), np.array(r["beta"]), np.array(r["sigma2"])
    ll, eap = brute_testlet(y, obs, tid, a, beta, s2, kw["q_gamma"])
    # The last trace entry and the abilities belong to the returned estimates.
    assert r["loglik_trace"][-1] == pytest.approx(ll, rel=1e-11)
    np.testing.assert_allclose(r["theta"], eap, atol=1e-9)
    if model == "rasch":
        return
    # Converged: the expected counts of both routes make the item estimates stationary for the penalised
    # likelihood (the variances converge too slowly for a tight check; their order is checked instead).
    assert r["converged"] and s2[3] == 0.0 and s2[2] > s2[1] > s2[0]

    def objective(v):
        return brute_testlet(y, obs, tid, v[:15], v[15:], s2, kw["q_gamma"])[0] - 0.0005 * (v @ v)

    v, h = np.r_[a, beta], 1e-5
    grad = [(objective(v + h * e) - objective(v - h * e)) / (2 * h) for e in np.eye(len(v))]
    np.testing.assert_allclose(grad, 0.0, atol=1e-5)


def test_single_item_testlets_are_a_plain_rasch_fit():
    y, obs, _ = simulate(200, [0.0] * 5, per=1, seed=2)
    tid = np.arange(5)
    r = call(y, obs, tid, 5, tol=1e-10)
    assert r["converged"] and r["sigma2"] == [0.0] * 5 and r["n_parameters"] == 5 and r["a"] == [1.0] * 5
    beta = np.array(r["beta"])
    assert r["loglik_trace"][-1] == pytest.approx(rasch_marginal_loglik(y, obs, beta), abs=1e-8)

    def objective(b):
        return rasch_marginal_loglik(y, obs, b) - 0.0005 * b @ b

    h = 1e-5
    grad = [(objective(beta + h * e) - objective(beta - h * e)) / (2 * h) for e in np.eye(5)]
    np.testing.assert_allclose(grad, 0.0, atol=1e-4)


def test_iteration_limits_and_fixed_variances():
    y, obs, tid = simulate(100, [0.5, 0.5], seed=1)
    # n_iter counts the points moved to, never more than max_iter; the trace holds the start and each point.
    for kw in ({}, {"estimate_sigma": False}):
        for max_iter in (1, 3):
            r = call(y, obs, tid, 2, max_iter=max_iter, q_gamma=7, **kw)
            assert r["n_iter"] == max_iter and len(r["loglik_trace"]) == max_iter + 1 and not r["converged"]
            assert r["final_loglik_change"] == abs(r["loglik_trace"][-1] - r["loglik_trace"][-2])
            assert (r["sigma2"] == [0.5, 0.5]) == ("estimate_sigma" in kw)
    r = call(y, obs, tid, 2, max_iter=5, q_gamma=7, estimate_sigma=False, model="2pl")
    assert r["sigma2"] == [0.5, 0.5] and r["n_parameters"] == 12


def test_negative_largest_slope_is_reflected():
    slopes = np.array([0.6, 0.6, 0.6, 0.6, 0.6, -4.0])
    y, obs, tid = simulate(400, [0.3, 0.3], seed=7, slopes=slopes)
    r = call(y, obs, tid, 2, model="2PL", q_gamma=7, max_iter=60)
    # The dominant item keeps a positive slope; the others and the abilities change sign with it.
    assert r["a"][5] > 0 and all(a < 0 for a in r["a"][:5])
    assert np.corrcoef(r["theta"], y[:, :5].sum(axis=1))[0, 1] < 0
    ref = brute_testlet_loglik(y, obs, tid, np.array(r["a"]), np.array(r["beta"]), np.array(r["sigma2"]), 7)
    assert r["loglik_trace"][-1] == pytest.approx(ref, abs=1e-6)


Y = np.array([[0, 1, 1, 0], [1, 1, 0, 0], [1, 0, 1, 1]], float)
OBS = np.ones(Y.shape, bool)
TID = np.array([0, 0, 1, 1])


@pytest.mark.parametrize("y,tid,dims,kw,msg", [
    (Y, TID, (3, 4, 2), {"model": "Twopl"}, "model must be 'rasch' or '2pl'; got Twopl"),
    (Y, np.array([0, -1, 1, 1]), (0, 4, 2), {}, "testlet_id entries must be non-negative"),
    (Y, TID, (3, 4, 0), {}, "n_persons, n_items and n_testlets must be >= 1"),
    (Y, TID, (3, 4, 5), {}, "n_testlets must not exceed n_items"),
    (Y, TID, (3, 4, 2), {"max_iter": 0}, "max_iter must be in 1..=100000"),
    (Y, TID, (3, 4, 2), {"tol": -1e-3}, "tol must be finite and non-negative"),
    (Y, TID, (3, 4, 2), {"init_sigma2": float("inf")}, "init_sigma2 must be finite and non-negative"),
    (Y, TID, (3, 4, 2), {"q_gamma": 0}, "q_gamma must be >= 1; got 0"),
    (Y, TID, (2, 4, 2), {}, "y and observed must have length n_persons * n_items"),
    (Y, TID[:3], (3, 4, 2), {}, "testlet_id must have length n_items"),
    (np.where(np.arange(12).reshape(3, 4) == 6, 0.5, Y), TID, (3, 4, 2), {},
     "y[6] must be 0 or 1 where observed; got 0.5"),
    (Y, np.array([0, 0, 1, 4]), (3, 4, 4), {}, "testlet_id[3] = 4 out of range 0..4"),
    (Y, np.array([0, 0, 2, 2]), (3, 4, 3), {}, "testlet 1 has no items"),
])
def test_messages(y, tid, dims, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_testlet(y.ravel(), OBS.ravel(), tid.astype(np.int64), *dims, **kw)


def test_item_without_responses_and_dtype():
    obs = OBS.copy()
    obs[:, 2] = False
    with pytest.raises(ValueError, match=re.escape("item 2 has no observed responses")):
        _core.fit_testlet(Y.ravel(), obs.ravel(), TID.astype(np.int64), 3, 4, 2)
    with pytest.raises(TypeError):
        _core.fit_testlet(Y.ravel(), OBS.ravel(), TID.astype(np.int32), 3, 4, 2)


@pytest.mark.parametrize("value,side", [(1.0, "right"), (0.0, "wrong")])
def test_item_answered_alike_by_everyone_who_answered_it_is_refused(value, side):
    # Item 1's other answers are behind the mask: only the observed cells count. Its intercept has no
    # finite estimate, and the ridge alone held it short of the supremum.
    y, obs = Y.copy(), OBS.copy()
    y[:, 1] = np.where(np.arange(3) == 2, 1.0 - value, value)
    obs[2, 1] = False
    with pytest.raises(ValueError, match="^" + re.escape(
            f"item 1 is answered {side} by every person who answered it: its intercept has no finite estimate "
            "(leave the item out)") + "$"):
        _core.fit_testlet(y.ravel(), obs.ravel(), TID.astype(np.int64), 3, 4, 2)
