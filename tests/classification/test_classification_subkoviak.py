import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core as c


def test_subkoviak_matches_scipy_binomial():
    x = np.array([3, 5, 7, 8, 10, 12, 12, 14, 15, 18, 19, 20], float)
    n, cuts = 20, np.array([8.0, 14.0])
    r = c.subkoviak_agreement(x, n, cuts)
    assert list(r) == ["alpha", "p_hat", "per_person", "agreement", "chance_agreement", "kappa"]
    m, s2 = x.mean(), x.var()
    kr21 = min(max(n / (n - 1) * (1 - m * (n - m) / (s2 * n)), 0), 1)
    assert r["alpha"] == pytest.approx(kr21, rel=1e-14)
    p = kr21 * x / n + (1 - kr21) * m / n
    np.testing.assert_allclose(r["p_hat"], p, rtol=1e-14)
    edges = [0, 8, 14, 21]
    P = np.array([[stats.binom.pmf(np.arange(edges[j], edges[j + 1]), n, pi).sum() for j in range(3)] for pi in p])
    np.testing.assert_allclose(r["per_person"], (P**2).sum(1), rtol=1e-11)
    pc = (P.mean(0) ** 2).sum()
    assert r["chance_agreement"] == pytest.approx(pc, rel=1e-11)
    assert r["kappa"] == pytest.approx((r["agreement"] - pc) / (1 - pc), rel=1e-10)


def test_subkoviak_edges():
    x = np.array([0.0, 4, 10, -0.0])
    r = c.subkoviak_agreement(x, 10, np.array([5.0]), alpha=1.0)
    np.testing.assert_allclose(r["p_hat"], x / 10)
    assert r["per_person"][0] == 1 and r["per_person"][2] == 1
    same = c.subkoviak_agreement(np.full(5, 4.0), 10, np.array([5.0]), 0.7)
    assert same["agreement"] == pytest.approx(same["chance_agreement"], rel=1e-14) and same["kappa"] == pytest.approx(0, abs=1e-12)


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.ones(3), 1, np.ones(1)), "n_items must be at least 2"),
        ((np.ones(1), 5, np.ones(1)), "at least 2 observed scores are required"),
        ((np.array([1.0, 2.5]), 5, np.ones(1)), "scores must be integers in [0, n_items]"),
        ((np.array([1.0, 6]), 5, np.ones(1)), "scores must be integers in [0, n_items]"),
        ((np.array([1.0, 2]), 5, np.ones(0)), "cuts must be nonempty"),
        ((np.array([1.0, 2]), 5, np.array([3.5])), "cuts must be integers in 1..=n_items"),
        ((np.array([1.0, 2]), 5, np.array([0.0])), "cuts must be integers in 1..=n_items"),
        ((np.array([1.0, 2]), 5, np.array([3.0, 3.0])), "cuts must be strictly increasing"),
        ((np.array([1.0, 2]), 5, np.array([3.0]), 1.5), "alpha must be finite and in [0, 1]"),
        ((np.array([2.0, 2]), 5, np.array([3.0])), "observed-score variance is zero; supply alpha explicitly"),
        ((np.array([0.0, 0]), 5, np.array([3.0]), 0.5), "chance agreement is 1; kappa is undefined (all mass in one category)"),
        # n_items + 1 sizes every binomial table: capped before use (2^64 - 1 wrapped to an empty table).
        ((np.array([1.0, 2]), 100001, np.array([3.0])), "n_items 100001 exceeds the cap 100000"),
        ((np.array([1.0, 2]), 2**64 - 1, np.array([3.0])), "n_items 18446744073709551615 exceeds the cap 100000"),
    ],
)
def test_subkoviak_failures(args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.subkoviak_agreement(*args)


def test_livingston_k2():
    x = np.array([2.0, 4, 6, 8, 10])
    r = c.livingston_k2(x, 6.0, 0.7, np.array([1.0, 2.0]))
    assert list(r) == ["mean", "var", "msd", "k2"]
    assert r["k2"][0] == pytest.approx(0.7) and r["k2"][1] == pytest.approx(1.4 / 1.7)
    r = c.livingston_k2(x, 3.0, 0.7, np.array([1.0]))
    d2, v = 9.0, x.var()
    assert r["msd"] == pytest.approx(d2 + v) and r["k2"][0] == pytest.approx((d2 + 0.7 * v) / (d2 + v))
    assert c.livingston_k2(np.full(3, 5.0), 3.0, 0.2, np.ones(1))["k2"][0] == 1.0
    assert np.isnan(c.livingston_k2(np.full(3, 5.0), 5.0, 0.2, np.ones(2))["k2"]).all()


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.ones(1), 1.0, 0.5, np.ones(1)), "at least 2 observed scores are required"),
        ((np.array([1.0, np.nan]), 1.0, 0.5, np.ones(1)), "scores must be finite"),
        ((np.ones(2), np.inf, 0.5, np.ones(1)), "cut must be finite"),
        ((np.ones(2), 1.0, 1.5, np.ones(1)), "reliability must be finite and in [0, 1]"),
        ((np.ones(2), 1.0, 0.5, np.ones(0)), "n_lengths must be nonempty"),
        ((np.ones(2), 1.0, 0.5, np.zeros(1)), "n_lengths must be finite and positive"),
    ],
)
def test_k2_failures(args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.livingston_k2(*args)
