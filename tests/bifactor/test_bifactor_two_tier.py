import itertools
import re

import numpy as np
import pytest

from vozo_ortavel import _core as core

from bifactor_reference import gh, grm_probs

PM = np.zeros((8, 2), bool)
PM[:4, 0] = True
PM[4:, 1] = True
PM[3, 1] = True
SM = np.array([0, 0, 1, 1, 0, 0, 1, 1])


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    n = 1200
    ap = np.where(PM, 1.2, 0.0)
    d = np.tile([0.8, -0.6], (8, 1))
    th = rng.standard_normal((n, 2)) @ np.linalg.cholesky(np.array([[1, 0.5], [0.5, 1]])).T
    ts = rng.standard_normal((n, 2))
    y = np.zeros((n, 8), np.int64)
    for j in range(8):
        eta = th @ ap[j] + 0.7 * ts[:, SM[j]]
        cum = 1 / (1 + np.exp(-(eta[:, None] + d[j])))
        y[:, j] = (rng.random(n)[:, None] < cum).sum(1)
    return y


def two_tier_loglik(y, ap, asp, thr, phi, qp, qs):
    """Marginal log-likelihood over the explicit product grid with normal-density re-weighting."""
    xp, wp = gh(qp)
    xs, ws = gh(qs)
    inv = np.linalg.inv(phi)
    logdet = np.linalg.slogdet(phi)[1]
    pts = np.array([[xp[i0], xp[i1]] for i1, i0 in itertools.product(range(qp), range(qp))])
    w = np.array([wp[i0] * wp[i1] for i1, i0 in itertools.product(range(qp), range(qp))])
    w = w * np.exp(-0.5 * (logdet + np.einsum("ga,ab,gb->g", pts, inv - np.eye(2), pts)))
    w /= w.sum()  # the reweighted grid is a proper distribution
    total = 0.0
    for p in range(y.shape[0]):
        lik = w.copy()
        for s in (0, 1):
            blk = np.ones((len(w), qs))
            for j in np.where(SM == s)[0]:
                eta = pts @ ap[j]
                blk *= grm_probs(1.0, asp[j], thr[j], np.repeat(eta[:, None], qs, 1),
                                 np.repeat(xs[None, :], len(w), 0))[..., y[p, j]]
            lik *= blk @ ws
        total += np.log(lik.sum())
    return total


def test_two_tier_fit_and_loglik(data):
    r = core.fit_two_tier_grm(data.ravel(), None, PM.ravel(), SM, 1200, 8, 2, 2, 3, q_primary=7, q_specific=5)
    assert list(r) == ["a_primary", "a_specific", "threshold", "phi", "theta_p_eap", "theta_p_sd", "category_counts",
                       "loglik_trace", "n_iter", "converged", "termination_reason", "final_loglik_change",
                       "best_start", "n_parameters"]
    assert r["converged"] and len(r["loglik_trace"]) == r["n_iter"] + 1
    assert np.all(np.diff(r["loglik_trace"]) > -1e-9)
    phi = np.array(r["phi"]).reshape(2, 2)
    assert phi[0, 1] == phi[1, 0] and phi[0, 1] == pytest.approx(0.5, abs=0.15)
    ap = np.array(r["a_primary"]).reshape(8, 2)
    # the cross-loading item 3 splits its 1.2 + 1.2 unevenly at the maximum (0.60, 1.23), and item 2 has
    # its primary slope at 1.90 beside a specific slope of 2.65
    assert np.all(ap[~PM] == 0) and np.allclose(ap[PM], 1.2, atol=0.75)
    assert r["n_parameters"] == 1 + 9 + 8 + 16
    counts = np.array(r["category_counts"]).reshape(8, 3)
    assert np.array_equal(counts.sum(axis=1), np.full(8, 1200))
    assert len(r["theta_p_eap"]) == 2400 and min(r["theta_p_sd"]) >= 0


def test_two_tier_loglik_at_start_values(data):
    y = data[:150]
    r = core.fit_two_tier_grm(y.ravel(), None, PM.ravel(), SM, 150, 8, 2, 2, 3, q_primary=5, q_specific=3, max_iter=1)
    # start 0: slopes 1 on the pattern, a_specific 0.8, thresholds the clamped logits, Phi = I
    thr = np.zeros((8, 2))
    for j in range(8):
        c = np.bincount(y[:, j], minlength=3) + 0.001
        v = np.clip([c[1:].sum() / c.sum(), c[2] / c.sum()], 1e-4, 0.9999)
        thr[j] = np.log(v / (1 - v))
    ref = two_tier_loglik(y, PM.astype(float), np.full(8, 0.8), thr, np.eye(2), 5, 3)
    assert r["loglik_trace"][0] == pytest.approx(ref, rel=1e-10)


def test_two_tier_seed_and_starts(data):
    y = data[:300]
    args = (y.ravel(), None, PM.ravel(), SM, 300, 8, 2, 2, 3)
    a = core.fit_two_tier_grm(*args, q_primary=5, q_specific=3, max_iter=2, seed=1)
    b = core.fit_two_tier_grm(*args, q_primary=5, q_specific=3, max_iter=2, seed=2 ** 64 - 1)
    assert a == b
    m = core.fit_two_tier_grm(*args, q_primary=5, q_specific=3, max_iter=2, n_starts=3)
    assert m["best_start"] in (0, 1, 2)
    with pytest.raises(OverflowError):
        core.fit_two_tier_grm(*args, seed=2 ** 64)


PRIMARY_MSG = ("primary dimension {} has {} loading item(s); at least two loading items per primary dimension are "
               "required (implementation stability choice \u2014 fewer leave the primary correlation weakly "
               "identified; see the module docs)")

BLOCK_MSG = ("specific factor {} has {} item(s); at least two items per specific factor are required "
             "(implementation stability choice \u2014 smaller blocks leave the primary/specific split weakly "
             "identified; see the module docs)")


@pytest.mark.parametrize("kw,msg", [
    ({"n_primary": 0}, "n_primary must be >= 1"),
    ({"n_specific": 0}, "n_specific must be >= 1"),
    ({"q_primary": 0}, "q_primary 0: quadrature node count must be >= 1"),
    ({"n_starts": 0}, "n_starts must be >= 1"),
    ({"primary_map": np.ones(7, bool)}, "primary_map must have length n_items * n_primary (row-major)"),
    ({"primary_map": np.array([1, 0, 1, 0, 0, 1, 0, 0], bool), "n_primary": 2}, PRIMARY_MSG.format(1, 1)),
    ({"specific_map": np.array([0, 0, -2, -1])}, "specific_map[2] must be -1 (specific-free) or in 0..1; got -2"),
    # More specific factors than the items can fill: the first short one is named.
    ({"n_specific": 5}, BLOCK_MSG.format(1, 0)),
    ({"n_specific": 5, "specific_map": np.array([0, 0, 4, -1])}, BLOCK_MSG.format(1, 0)),
    ({"n_specific": 5, "specific_map": np.array([0, 0, 5, -1])},
     "specific_map[2] must be -1 (specific-free) or in 0..5; got 5"),
    ({"y": np.array([0, 1, 0, 1, 1, 0, 1, 2, 0, 0, 1, 1, 1, 1, 0, 0])},
     "item 0 category 2 is never observed (unidentified GRM boundary); every declared category must be observed"),
    ({"n_cat": 100000},
     "item 0 category 2 is never observed (unidentified GRM boundary); every declared category must be observed"),
    ({"q_primary": 1000, "q_specific": 101}, "q_primary^n_primary * q_specific 101000 exceeds the cap 100000"),
    ({"n_starts": 101}, "n_starts 101 exceeds the cap 100"),
    ({"max_iter": 100001}, "max_iter 100001 exceeds the cap 100000"),
])
def test_two_tier_messages(kw, msg):
    args = dict(y=np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 0]]).ravel(), observed=None,
                primary_map=np.array([1, 1, 1, 1], bool), specific_map=np.array([0, 0, -1, -1]), n_persons=4,
                n_items=4, n_primary=1, n_specific=1, n_cat=2)
    if "y" in kw:
        args["n_cat"] = 3
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        core.fit_two_tier_grm(**args)


def test_two_tier_unidimensional_primary():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, size=(80, 4))
    r = core.fit_two_tier_grm(y.ravel(), None, np.ones(4, bool), np.array([0, 0, -1, -1]), 80, 4, 1, 1, 2,
                              q_primary=5, q_specific=3, max_iter=3)
    assert r["phi"] == [1.0]
    assert r["n_parameters"] == 4 * 2 + 2
    with pytest.raises(ValueError, match="y categories must be non-negative"):
        core.fit_two_tier_grm(np.r_[-1, y.ravel()[1:]], None, np.ones(4, bool), np.array([0, 0, -1, -1]), 80, 4, 1,
                              1, 2)
    with pytest.raises(TypeError):
        core.fit_two_tier_grm(y.ravel(), None, np.ones(4), np.array([0, 0, -1, -1]), 80, 4, 1, 1, 2)


def test_two_tier_loglik_at_estimates(data):
    y = data[:300]
    r = core.fit_two_tier_grm(y.ravel(), None, PM.ravel(), SM, 300, 8, 2, 2, 3, q_primary=7, q_specific=5)
    assert r["converged"]
    ref = two_tier_loglik(y, np.array(r["a_primary"]).reshape(8, 2), np.array(r["a_specific"]),
                          np.array(r["threshold"]).reshape(8, 2), np.array(r["phi"]).reshape(2, 2), 7, 5)
    assert r["loglik_trace"][-1] == pytest.approx(ref, rel=1e-10)
