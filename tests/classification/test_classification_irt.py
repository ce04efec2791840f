import itertools
import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core as c


def brute_scores(p):
    """Summed-score distribution by enumerating every response pattern."""
    out = np.zeros(len(p) + 1)
    for pat in itertools.product([0, 1], repeat=len(p)):
        out[sum(pat)] += np.prod([pi if x else 1 - pi for pi, x in zip(p, pat)])
    return out


def test_lee_matches_brute_force():
    rng = np.random.default_rng(1)
    n_points, n_items = 5, 6
    P = rng.uniform(0.1, 0.9, (n_points, n_items))
    w = rng.uniform(0.5, 2, n_points)
    cuts = [2.5, 4.0]
    r = c.lee_classification(P.ravel(), n_points, n_items, w, cuts)
    assert list(r) == ["per_cut_accuracy", "per_cut_consistency", "simultaneous_accuracy", "simultaneous_consistency",
                       "conditional_accuracy", "conditional_consistency", "conditional_simultaneous_accuracy",
                       "conditional_simultaneous_consistency"]
    wn = w / w.sum()
    ca, cc, sa, sc = [], [], [], []
    for k, cut in enumerate(cuts):
        for i in range(n_points):
            s = brute_scores(P[i])
            above = s[math.ceil(cut):].sum()
            tau = P[i].sum()
            ca.append(above if tau >= cut else 1 - above)
            cc.append(above**2 + (1 - above) ** 2)
    for i in range(n_points):
        s = brute_scores(P[i])
        cats = [s[:3].sum(), s[3:4].sum(), s[4:].sum()]
        t = sum(P[i].sum() >= cu for cu in cuts)
        sa.append(cats[t])
        sc.append(sum(x * x for x in cats))
    np.testing.assert_allclose(r["conditional_accuracy"], ca, rtol=1e-12)
    np.testing.assert_allclose(r["conditional_consistency"], cc, rtol=1e-12)
    np.testing.assert_allclose(r["conditional_simultaneous_accuracy"], sa, rtol=1e-12)
    np.testing.assert_allclose(r["conditional_simultaneous_consistency"], sc, rtol=1e-12)
    np.testing.assert_allclose(r["per_cut_accuracy"], np.array(ca).reshape(2, -1) @ wn, rtol=1e-12)
    assert r["simultaneous_consistency"] == pytest.approx(np.dot(sc, wn), rel=1e-12)


def test_single_cut_and_one_item():
    p = np.array([0.2, 0.7, 0.9])
    r = c.lee_classification(p, 3, 1, np.ones(3), [1.0])
    np.testing.assert_allclose(r["conditional_consistency"], p**2 + (1 - p) ** 2, rtol=1e-14)
    assert r["per_cut_accuracy"][0] == pytest.approx(r["simultaneous_accuracy"], rel=1e-15)
    assert r["per_cut_consistency"][0] == pytest.approx(r["simultaneous_consistency"], rel=1e-15)


def test_rudner_normal_probabilities():
    theta = np.array([-1.0, 0.0, 0.5, 2.0])
    sem = np.array([0.3, 0.4, 0.5, 0.3])
    cuts = [-0.5, 1.0]
    r = c.rudner_classification(theta, sem, np.array([1.0, 2, 3, 4]), cuts)
    F = stats.norm.cdf((np.array(cuts)[:, None] - theta) / sem)
    cats = np.vstack([F[0], F[1] - F[0], 1 - F[1]])
    t = (theta[None, :] >= np.array(cuts)[:, None]).sum(0)
    np.testing.assert_allclose(r["conditional_simultaneous_accuracy"], cats[t, range(4)], atol=3e-7)
    np.testing.assert_allclose(r["conditional_simultaneous_consistency"], (cats**2).sum(0), atol=3e-7)
    on_cut = c.rudner_classification(np.array([1.0]), np.array([1e-6]), np.ones(1), [1.0])
    assert on_cut["conditional_accuracy"][0] == pytest.approx(0.5, abs=1e-7)
    w2 = c.rudner_classification(theta, sem, np.array([0.1, 0.2, 0.3, 0.4]), cuts)
    assert w2["simultaneous_accuracy"] == pytest.approx(r["simultaneous_accuracy"], rel=1e-14)


P4 = np.full(4, 0.5)


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.lee_classification, (P4, 0, 4, np.ones(0), [1.0]), "at least one evaluation point and one item are required"),
        (c.lee_classification, (P4, 2, 3, np.ones(2), [1.0]), "probs length must equal n_points * n_items"),
        (c.lee_classification, (np.r_[P4[:3], 1.0], 2, 2, np.ones(2), [1.0]), "probs must lie strictly inside (0, 1)"),
        (c.lee_classification, (P4, 2, 2, np.ones(2), []), "at least one cutscore is required"),
        (c.lee_classification, (P4, 2, 2, np.ones(2), [np.nan]), "cutscores must be finite"),
        (c.lee_classification, (P4, 2, 2, np.ones(2), [1.5, 1.5]), "cutscores must be strictly increasing"),
        (c.lee_classification, (P4, 2, 2, np.ones(2), [3.0]), "raw cutscores must lie in (0, n_items]"),
        (c.lee_classification, (P4, 2, 2, np.ones(2), [0.0]), "raw cutscores must lie in (0, n_items]"),
        (c.lee_classification, (np.full(20, 0.5), 2, 10, np.ones(2), [9.2, 9.8]), "ceil-mapped raw cutscores must be strictly increasing"),
        (c.lee_classification, (P4, 2, 2, np.ones(3), [1.0]), "weights length must match the number of evaluation points"),
        (c.lee_classification, (P4, 2, 2, np.array([1.0, -1]), [1.0]), "weights must be finite and non-negative"),
        (c.lee_classification, (P4, 2, 2, np.array([1e308, 1e308]), [1.0]), "weights sum overflows f64"),
        (c.lee_classification, (P4, 2, 2, np.zeros(2), [1.0]), "weights must not all be zero"),
        (c.rudner_classification, (np.ones(0), np.ones(0), np.ones(0), [1.0]), "at least one evaluation point is required"),
        (c.rudner_classification, (np.ones(2), np.ones(1), np.ones(2), [1.0]), "theta and sem lengths differ"),
        (c.rudner_classification, (np.array([np.inf]), np.ones(1), np.ones(1), [1.0]), "theta must be finite"),
        (c.rudner_classification, (np.ones(1), np.zeros(1), np.ones(1), [1.0]), "sem must be finite and positive"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)
