import re

import numpy as np
import pytest

from vozo_ortavel import _core

from poly_reference import gh, marginal_loglik, nominal_probs, simulate


def test_nominal_fit_recovers_and_matches_marginal_likelihood():
    rng = np.random.default_rng(8)
    n, j, k = 4000, 6, 4
    scores = np.sort(rng.uniform(-0.5, 2.5, (j, k - 1)), axis=1)
    intercepts = rng.normal(0.0, 0.6, (j, k - 1))
    y = simulate(lambda t: nominal_probs(t, scores, intercepts), rng.normal(size=n), rng)
    observed = rng.random(y.shape) >= 0.05
    f = _core.fit_nominal(np.where(observed, y, 9).ravel().astype(np.int64), n, j, k, observed=observed.ravel(),
                          max_iter=1000, tol=1e-9)
    assert list(f) == ["scores", "intercepts", "loglik", "n_iter", "converged", "termination_reason",
                       "loglik_trace", "final_delta", "stopping_tolerance", "excluded_items"]
    assert f["excluded_items"] == []
    assert f["converged"] and f["termination_reason"] == "tolerance"
    s, c = np.array(f["scores"]), np.array(f["intercepts"])
    # The scale orientation is fixed by the start (a_k = k), so the scores come back unreflected.
    assert np.max(np.abs(s - scores)) < 0.35
    assert np.max(np.abs(c - intercepts)) < 0.3
    trace = np.array(f["loglik_trace"])
    assert len(trace) == f["n_iter"] + 1 and f["loglik"] == trace[-1]
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[:-1]))
    assert f["final_delta"] == trace[-1] - trace[-2]
    x, w = gh(21)
    ref = marginal_loglik(y, observed, lambda t: nominal_probs(t, s, c), x, w)
    assert f["loglik"] == pytest.approx(ref, rel=1e-11)


def test_single_category_item_and_max_iter_one():
    y = np.array([[0, 1], [0, 0], [0, 1], [0, 1]], dtype=np.int64)  # item 0 always in category 0
    f = _core.fit_nominal(y.ravel(), 4, 2, 3, max_iter=1)
    # Item 0 is left out at its supremum (every intercept -inf against category 0); item 1 stays finite.
    assert f["excluded_items"] == [0] and f["intercepts"][0] == [-np.inf, -np.inf]
    assert np.all(np.isnan(f["scores"][0])) and np.all(np.isfinite(f["intercepts"][1]))
    assert f["n_iter"] == 1 and len(f["loglik_trace"]) == 2
    assert f["final_delta"] == f["loglik_trace"][1] - f["loglik_trace"][0]


@pytest.mark.parametrize("change, message", [
    (dict(n_items=0, y=np.zeros(0, dtype=np.int64)), "n_persons and n_items must be >= 1"),
    (dict(n_cat=65), "n_cat must be in 2..=64"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(tol=0.0), "tol must be finite and > 0"),
    (dict(tol=float("inf")), "tol must be finite and > 0"),
    (dict(n_persons=3), "y must have length n_persons * n_items"),
    (dict(observed=np.array([1, 1, 0, 1, 1, 0], bool)), "item 2 has no observed responses"),
    (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
    (dict(y=np.array([0, 1, 3, 0, 1, 2], dtype=np.int64)), "observed responses must be integer categories in 0..n_cat-1"),
    (dict(observed=np.ones(4, bool)), "observed must have the same length as responses"),
])
def test_messages(change, message):
    args = dict(y=np.array([0, 1, 2, 0, 1, 2], dtype=np.int64), n_persons=2, n_items=3, n_cat=3)
    args.update(change)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _core.fit_nominal(**args)


def test_tiny_positive_tol_is_accepted():
    f = _core.fit_nominal(np.array([0, 1, 2, 1, 2, 0], dtype=np.int64), 2, 3, 3, max_iter=2, tol=5e-324)
    assert f["n_iter"] <= 2
