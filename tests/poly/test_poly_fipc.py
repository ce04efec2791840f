import re

import numpy as np
import pytest
from scipy.special import expit, logsumexp

from vozo_ortavel import _core

from poly_reference import gh, graded_max, grm_bank, grm_probs, marginal_loglik, simulate

N_CAT = 4


@pytest.fixture(scope="module")
def focal():
    rng = np.random.default_rng(21)
    a, d = grm_bank(rng, 9, N_CAT)
    theta = 0.5 + 1.2 * rng.normal(size=4000)
    y = simulate(lambda t: grm_probs(t, a, d), theta, rng)
    anchor = np.zeros(9, bool)
    anchor[:5] = True
    return a, d, y, anchor


def fit(y, anchor, a, d, **kw):
    n, j = y.shape
    return _core.fit_poly_fipc(y.ravel().astype(np.int64), n, j, N_CAT, anchor, a, d, **kw)


def test_recovers_focal_mean_sd_and_new_items(focal):
    a, d, y, anchor = focal
    slope_in = np.where(anchor, a, 7.0)  # non-anchor entries are ignored
    f = fit(y, anchor, slope_in, d, max_iter=500, tol=1e-9)
    assert list(f) == ["slope", "cat_params", "mu", "sigma", "loglik", "n_iter", "converged", "termination_reason",
                       "loglik_trace", "final_delta", "stopping_tolerance", "excluded_items"]
    assert f["excluded_items"] == []
    assert f["converged"] and f["termination_reason"] == "tolerance"
    assert f["mu"] == pytest.approx(0.5, abs=0.1)
    assert f["sigma"] == pytest.approx(1.2, abs=0.1)
    slope, cat = np.array(f["slope"]), np.array(f["cat_params"])
    assert slope[:5].tolist() == a[:5].tolist() and cat[:5].tolist() == d[:5].tolist()  # bit for bit
    assert np.max(np.abs(slope[5:] - a[5:])) < 0.25
    assert np.max(np.abs(cat[5:] - d[5:])) < 0.3
    trace = np.array(f["loglik_trace"])
    assert len(trace) == f["n_iter"] + 1 and np.all(np.diff(trace) >= 0)
    x, w = gh(21)
    ref = marginal_loglik(y, np.ones_like(y, bool), lambda t: grm_probs(f["mu"] + f["sigma"] * t, slope, cat), x, w)
    assert f["loglik"] == pytest.approx(ref, rel=1e-11)


def plain_moment_trace(y, a, d, x, w, n_steps):
    """Log-likelihoods visited by the unguarded posterior-moment update of the focal N(mu, sigma^2)."""
    mu, sd, out = 0.0, 1.0, []
    for _ in range(n_steps):
        theta = mu + sd * x
        logp = np.log(grm_probs(theta, a, d))  # nodes x items x categories
        cell = sum(logp[:, j, y[:, j]].T for j in range(y.shape[1])) + np.log(w)
        ll = logsumexp(cell, axis=1, keepdims=True)
        post = np.exp(cell - ll)
        out.append(ll.sum())
        mean = (post * theta).sum() / len(y)
        mu, sd = mean, np.sqrt((post * theta**2).sum() / len(y) - mean**2)
    return np.array(out)


def test_all_anchors_move_only_the_focal_distribution(focal):
    a, d, y, _ = focal
    f = fit(y, np.ones(9, bool), a, d, max_iter=300, tol=1e-10)
    assert f["slope"] == a.tolist() and f["cat_params"] == d.tolist()
    assert f["mu"] == pytest.approx(0.5, abs=0.1) and f["sigma"] == pytest.approx(1.2, abs=0.1)
    # The unguarded moment update lowers the likelihood after a few steps; the fit shortens such updates,
    # so it climbs monotonically, stops by the tolerance and ends above every value the plain update visits.
    x, w = gh(21)
    plain = plain_moment_trace(y, a, d, x, w, 12)
    assert np.any(np.diff(plain) < -1e-3)
    trace = np.array(f["loglik_trace"])
    assert f["termination_reason"] == "tolerance" and np.all(np.diff(trace) >= 0)
    assert f["loglik"] > plain.max()
    ref = marginal_loglik(y, np.ones_like(y, bool), lambda t: grm_probs(f["mu"] + f["sigma"] * t, a, d), x, w)
    assert f["loglik"] == pytest.approx(ref, rel=1e-11)


def test_any_memory_layout_of_anchor_cat_params(focal):
    a, d, y, anchor = focal
    ref = fit(y, anchor, a, d, max_iter=5)
    fortran = np.asfortranarray(d)
    wide = np.zeros((9, 2 * (N_CAT - 1)))
    wide[:, ::2] = d
    for view in (fortran, wide[:, ::2], d[::-1][::-1]):
        assert fit(y, anchor, a, view, max_iter=5) == ref


ONE = np.ones(3, bool)
GOOD = np.array([[1.0, 0.0], [0.5, -0.5], [1.0, -1.0]])


@pytest.mark.parametrize("change, message", [
    (dict(n_persons=0), "n_persons and n_items must be >= 1"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(tol=-1.0), "tol must be finite and > 0"),
    (dict(anchor=np.zeros(3, bool)), "at least one anchor item is required to pin the FIPC scale"),
    (dict(anchor=np.ones(2, bool)), "anchor must have length n_items"),
    (dict(anchor_slope=np.ones(2)), "anchor_slope must have length n_items"),
    (dict(anchor_slope=np.array([1.0, np.inf, 1.0])), "anchor_slope[1] must be finite"),
    (dict(anchor_cat_params=np.array([[1.0, 0.0], [0.5, np.nan], [1.0, -1.0]])), "anchor_cat_params[1] must be finite"),
    (dict(anchor_cat_params=np.array([[1.0, 0.0], [0.5, -0.5], [1.0, 1.0]])),
     "anchor_cat_params[2] must be strictly decreasing (GRM thresholds)"),
    (dict(anchor_cat_params=np.zeros((3, 3))), "anchor_cat_params must have shape (n_items, n_cat - 1)"),
    (dict(anchor_cat_params=np.zeros((2, 2))), "anchor_cat_params must have shape (n_items, n_cat - 1)"),
    (dict(y=np.zeros(5, dtype=np.int64)), "y must have length n_persons * n_items"),
    (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
])
def test_messages(change, message):
    args = dict(y=np.array([0, 1, 2, 2, 1, 0], dtype=np.int64), n_persons=2, n_items=3, n_cat=3, anchor=ONE,
                anchor_slope=np.ones(3), anchor_cat_params=GOOD)
    args.update(change)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _core.fit_poly_fipc(**args)


def test_unordered_row_of_a_free_item_is_accepted():
    bad = np.array([[1.0, 0.0], [1.0, 1.0], [1.0, -1.0]])
    anchor = np.array([True, False, True])
    f = _core.fit_poly_fipc(np.array([0, 1, 2, 2, 1, 0], dtype=np.int64), 2, 3, 3, anchor, np.ones(3), bad,
                            max_iter=2)
    assert f["cat_params"][0] == [1.0, 0.0]


def test_small_sample_reaches_the_maximum_where_the_moment_update_stalls():
    # 40 persons: the moment update of the focal distribution lowers the likelihood at every length
    # before the maximum, where the gradient in (mu, ln sigma) is still far from zero.
    rng = np.random.default_rng(505)
    a = rng.uniform(0.8, 2, 6)
    d = -a[:, None] * np.sort(rng.normal(0, 1, (6, N_CAT)), 1)
    n_cat = N_CAT + 1
    theta = 0.3 + rng.normal(size=40)
    y = (rng.random((40, 6))[..., None] < expit(a[None, :, None] * theta[:, None, None] + d[None])).sum(2)
    anchor = np.arange(6) >= 3
    f = _core.fit_poly_fipc(y.ravel().astype(np.int64), 40, 6, n_cat, anchor, a, d, max_iter=20000, tol=1e-12)
    units = [dict(item=j, fixed=(a[j], d[j])) if anchor[j] else dict(item=j, start=(1.0, np.linspace(1, -1, N_CAT)))
             for j in range(6)]
    ll, _, pops = graded_max(y, np.ones(y.shape, bool), units, free_groups=(0,), pop_start={0: (0.3, 1.0)})
    assert f["converged"] and f["loglik"] == pytest.approx(ll, abs=0.01)
    assert f["mu"] == pytest.approx(pops[0][0], abs=0.01) and f["sigma"] == pytest.approx(pops[0][1], abs=0.01)
