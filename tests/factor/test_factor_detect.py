import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core as c


def ccov(score, a, b, n):
    total = 0.0
    for s in np.unique(score):
        g = score == s
        if g.sum() >= 2:
            total += g.sum() / n * np.mean((a[g] - a[g].mean()) * (b[g] - b[g].mean()))
    return total


def responses(n=600, seed=8):
    rng = np.random.default_rng(seed)
    th = rng.standard_normal((n, 2)) @ np.array([[1, 0.4], [0, 0.9]])
    load = np.zeros((2, 10))
    load[0, :5] = 1.2
    load[1, 5:] = 1.2
    p = 1 / (1 + np.exp(-(th @ load - np.linspace(-1, 1, 10))))
    return (rng.uniform(size=p.shape) < p).astype(float)


def test_detect_matches_plain_computation():
    x = responses()
    n, j = x.shape
    cl = [0] * 5 + [1] * 5
    r = c.detect_analysis(x.ravel(), n, j, cl)
    assert list(r) == ["detect", "assi", "ratio", "madcov100", "mcov100", "n_pairs", "pair_i", "pair_j", "ccov"]
    S = x.sum(axis=1)
    ref = []
    for i in range(j):
        for k in range(i + 1, j):
            rest = S - x[:, i] - x[:, k]
            ref.append((ccov(S, x[:, i], x[:, k], n) + ccov(rest, x[:, i], x[:, k], n)) / 2)
    ref = np.array(ref)
    np.testing.assert_allclose(r["ccov"], ref, rtol=1e-10, atol=1e-15)
    iu = np.triu_indices(j, 1)
    assert r["pair_i"] == list(iu[0]) and r["pair_j"] == list(iu[1]) and r["n_pairs"] == 45
    delta = np.where(np.array(cl)[iu[0]] == np.array(cl)[iu[1]], 1, -1)
    assert r["detect"] == pytest.approx(100 * (delta * ref).mean(), rel=1e-10)
    assert r["assi"] == pytest.approx((delta * np.sign(ref)).mean(), rel=1e-12)
    assert r["ratio"] == pytest.approx((delta * ref).sum() / np.abs(ref).sum(), rel=1e-10)
    assert r["madcov100"] == pytest.approx(100 * np.abs(ref).mean(), rel=1e-10)
    assert r["mcov100"] == pytest.approx(100 * ref.mean(), rel=1e-9)
    assert r["detect"] > 0
    relabelled = c.detect_analysis(x.ravel(), n, j, [7] * 5 + [-3] * 5)
    assert relabelled == r


def test_detect_two_items_signs():
    x = responses()[:, :2]
    one = c.detect_analysis(x.ravel(), x.shape[0], 2, [1, 1])
    two = c.detect_analysis(x.ravel(), x.shape[0], 2, [1, 2])
    assert one["detect"] == pytest.approx(100 * one["ccov"][0]) and two["detect"] == -one["detect"]
    assert abs(one["ratio"]) == 1.0 and two["ratio"] == -one["ratio"]


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.zeros(2), 1, 2, [0, 0]), "need n_persons >= 2, n_items >= 2, and one cluster label per item"),
        ((np.zeros(6), 2, 3, [0, 0]), "need n_persons >= 2, n_items >= 2, and one cluster label per item"),
        ((np.zeros(5), 2, 3, [0, 0, 1]), "x has 5 entries, expected n_persons * n_items = 6"),
        ((np.array([0, 1, 0.5, 1]), 2, 2, [0, 0]), "detect: responses must be exactly 0 or 1 (missing data not supported)"),
        ((np.array([0, 1, np.nan, 1]), 2, 2, [0, 0]), "detect: responses must be exactly 0 or 1 (missing data not supported)"),
        ((np.tile([1.0, 0.0, 1.0], 4), 4, 3, [0, 0, 1]), "detect: all conditional covariances are zero; RATIO is undefined (0/0)"),
    ],
)
def test_detect_failures(args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.detect_analysis(*args)


def dimtest_stat(groups, x, at):
    total = 0.0
    for g in groups:
        xs = x[g][:, at]
        y = xs.sum(1)
        s2 = y.var()
        m4 = ((y - y.mean()) ** 4).mean()
        p = xs.mean(0)
        s2u = (p * (1 - p)).sum()
        d4 = (p * (1 - p) * (1 - 2 * p) ** 2).sum()
        gg = max(m4 - s2**2, 0)
        total += (s2 - s2u) / math.sqrt((math.sqrt(gg) + math.sqrt(d4)) ** 2 / len(g))
    return total / math.sqrt(len(groups))


def test_dimtest_matches_plain_computation():
    x = responses(n=1500)
    at1, at2 = [5, 6, 7, 8], [0, 1, 2, 3]
    r = c.py_dimtest(x.ravel(), 1500, 10, at1, at2)
    assert list(r) == ["t", "t_l", "t_b", "p_value", "groups_used", "n_discarded", "retained_pt_scores"]
    pt = x[:, [4, 9]].sum(1).astype(int)
    groups = [np.flatnonzero(pt == s) for s in np.unique(pt) if (pt == s).sum() >= 20]
    assert r["retained_pt_scores"] == [s for s in np.unique(pt) if (pt == s).sum() >= 20]
    assert sum(map(len, groups)) + r["n_discarded"] == 1500 and r["groups_used"] == len(groups)
    tl, tb = dimtest_stat(groups, x, at1), dimtest_stat(groups, x, at2)
    assert r["t_l"] == pytest.approx(tl, rel=1e-10) and r["t_b"] == pytest.approx(tb, rel=1e-10)
    t = (tl - tb) / math.sqrt(2)
    assert r["t"] == pytest.approx(t, rel=1e-10)
    assert r["p_value"] == pytest.approx(0.5 * math.erfc(t / math.sqrt(2)), rel=1e-6)


X40 = np.tile([1.0, 0, 1, 0, 1, 0, 1, 0, 1], 30)


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.zeros(0), 0, 9, [0, 1, 2, 3], [4, 5, 6, 7]), "dimtest: need at least 1 person"),
        ((np.zeros(5), 1, 9, [0, 1, 2, 3], [4, 5, 6, 7]), "dimtest: responses length 5 != n_persons 1 x n_items 9"),
        ((np.full(9, 2.0), 1, 9, [0, 1, 2, 3], [4, 5, 6, 7]), "dimtest: responses must be exactly 0 or 1 (missing data not supported)"),
        ((X40, 30, 9, [0, 1, 2], [4, 5, 6]), "dimtest: AT1 and AT2 must have equal length >= 4 items"),
        ((np.full(9, 2.0), 1, 9, [0, 1, 2], [4, 5, 6]), "dimtest: AT1 and AT2 must have equal length >= 4 items"),
        ((X40, 30, 9, [0, 1, 2, 3], [4, 5, 6, 7, 8]), "dimtest: AT1 and AT2 must have equal length >= 4 items"),
        ((X40, 30, 9, [0, 1, 2, 9], [4, 5, 6, 7]), "dimtest: AT1 index 9 out of range"),
        ((X40, 30, 9, [0, 1, 2, 1], [4, 5, 6, 7]), "dimtest: duplicate AT1 index 1"),
        ((X40, 30, 9, [0, 1, 2, 3], [4, 5, 6, 10]), "dimtest: AT2 index 10 out of range"),
        ((X40, 30, 9, [0, 1, 2, 3], [4, 5, 2, 7]), "dimtest: AT2 index 2 duplicates AT1/AT2"),
        ((np.tile(X40[:8], 30), 30, 8, [0, 1, 2, 3], [4, 5, 6, 7]), "dimtest: partitioning subtest PT is empty"),
        ((X40, 30, 9, [0, 1, 2, 3], [4, 5, 6, 7]), "dimtest: only 1 PT-score group(s) with >= 20 examinees; need at least 2"),
        ((np.r_[np.tile(X40[:9], 20), np.tile(1 - X40[:9], 20)], 40, 9, [0, 1, 2, 3], [4, 5, 6, 7]),
         "dimtest: a retained group has zero standard error (S_k = 0)"),
    ],
)
def test_dimtest_failures(args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.py_dimtest(*args)
