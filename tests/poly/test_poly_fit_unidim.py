import re

import numpy as np
import pytest

from vozo_ortavel import _core

from poly_reference import gh, gpcm_bank, grm_bank, marginal_loglik, probs, simulate


def simulated(model, n_persons=3000, n_items=8, n_cat=4, seed=11, p_missing=0.0):
    rng = np.random.default_rng(seed)
    a, c = grm_bank(rng, n_items, n_cat) if model == "grm" else gpcm_bank(rng, n_items, n_cat)
    theta = rng.normal(size=n_persons)
    y = simulate(lambda t: probs(model, t, a, c), theta, rng)
    observed = rng.random(y.shape) >= p_missing
    return a, c, y, observed


@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_recovery_and_marginal_likelihood(model):
    a, c, y, observed = simulated(model, p_missing=0.1)
    n, j = y.shape
    y_in = np.where(observed, y, -3)  # masked-out cells may hold anything
    fit = _core.fit_poly_unidim(y_in.ravel().astype(np.int64), n, j, 4, observed=observed.ravel(), model=model,
                                max_iter=500, tol=1e-8)
    assert list(fit) == ["slope", "cat_params", "loglik", "n_iter", "converged", "termination_reason",
                         "loglik_trace", "final_delta", "stopping_tolerance", "excluded_items"]
    assert fit["excluded_items"] == []
    assert fit["converged"] and fit["termination_reason"] == "tolerance"
    slope, cat = np.array(fit["slope"]), np.array(fit["cat_params"])
    # Sampling error of a few thousand persons: slopes within ~0.15, category parameters within ~0.25.
    assert np.max(np.abs(slope - a)) < 0.2
    assert np.max(np.abs(cat - c)) < 0.3
    if model == "grm":
        assert np.all(np.diff(cat, axis=1) < 0)

    trace = np.array(fit["loglik_trace"])
    assert len(trace) == fit["n_iter"] + 1 and fit["loglik"] == trace[-1]
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[:-1]))
    assert fit["final_delta"] == pytest.approx(trace[-1] - trace[-2], rel=1e-9, abs=1e-12)
    assert fit["stopping_tolerance"] == pytest.approx(1e-8 * (abs(trace[-2]) + 1), rel=1e-12)

    nodes, weights = gh(21)
    ref = marginal_loglik(y, observed, lambda t: probs(model, t, slope, cat), nodes, weights)
    assert fit["loglik"] == pytest.approx(ref, rel=1e-11)


def test_max_iter_one_and_reflection_sign():
    a, c, y, observed = simulated("gpcm", n_persons=400, n_items=4, n_cat=3, seed=5)
    # Reverse-keyed data: every true slope negative; the fit reports the orientation with positive slopes.
    y_rev = 2 - y
    fit = _core.fit_poly_unidim(y_rev.ravel().astype(np.int64), 400, 4, 3, model="gpcm", max_iter=1)
    assert fit["n_iter"] == 1 and len(fit["loglik_trace"]) == 2
    assert fit["termination_reason"] == "max_iter" and not fit["converged"]
    long = _core.fit_poly_unidim(y_rev.ravel().astype(np.int64), 400, 4, 3, model="gpcm", max_iter=300)
    slope = np.array(long["slope"])
    assert slope[np.argmax(np.abs(slope))] > 0
    nodes, weights = gh(21)
    ref = marginal_loglik(y_rev, np.ones_like(y_rev, bool),
                          lambda t: probs("gpcm", t, slope, np.array(long["cat_params"])), nodes, weights)
    assert long["loglik"] == pytest.approx(ref, rel=1e-11)


def test_unobserved_category_gets_finite_start():
    y = np.array([[0, 1], [1, 0], [0, 1], [1, 1], [0, 0]], dtype=np.int64)  # category 2 never used
    fit = _core.fit_poly_unidim(y.ravel(), 5, 2, 3, model="grm", max_iter=3)
    assert np.all(np.isfinite(fit["cat_params"]))


Y = np.zeros(6, dtype=np.int64)


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_persons=0), "n_persons and n_items must be >= 1"),
    (dict(n_cat=1), "n_cat must be in 2..=64"),
    (dict(n_cat=65), "n_cat must be in 2..=64"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(max_iter=100001), "max_iter must be in 1..=100000"),
    (dict(tol=0.0), "tol must be finite and > 0"),
    (dict(tol=float("nan")), "tol must be finite and > 0"),
    (dict(n_persons=2**40, n_items=2**40), "n_persons * n_items overflows usize"),
    (dict(n_persons=4), "y must have length n_persons * n_items"),
    (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
    (dict(model="pcm"), "model must be grm or gpcm, got pcm"),
    (dict(y=np.array([0, 1, 2, 3, 0, 1])), "observed responses must be integer categories in 0..n_cat-1"),
    (dict(observed=np.ones(5, bool)), "observed must have the same length as responses"),
])
def test_messages(kwargs, message):
    args = dict(y=Y, n_persons=3, n_items=2, n_cat=3)
    args.update(kwargs)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _core.fit_poly_unidim(**args)


def test_model_text_is_lower_cased():
    fit = _core.fit_poly_unidim(np.array([0, 1, 2, 1, 0, 2], dtype=np.int64), 3, 2, 3, model="GPCM", max_iter=2)
    assert len(fit["cat_params"][0]) == 2
