"""Kendall's coefficient of agreement and circular triads."""
import itertools
import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core


def f64(x):
    return np.asarray(x, dtype=np.float64)


def random_tournament(n, rng):
    upper = np.triu(rng.integers(0, 2, size=(n, n)), 1)
    return (upper + np.triu(1 - upper, 1).T).astype(float)


def brute_triads(t):
    n = t.shape[0]
    return sum(1 for i, j, k in itertools.combinations(range(n), 3)
               if (t[i, j] and t[j, k] and t[k, i]) or (t[j, i] and t[k, j] and t[i, k]))


# ---- kendall_u ----

def test_kendall_u_unanimous_three_judges():
    r = _core.kendall_u(f64([0, 3, 0, 0]), 2)
    assert list(r) == ["sigma", "u", "min_u", "chi2", "df", "p_value"]
    assert (r["sigma"], r["u"], r["chi2"], r["df"]) == (3.0, 1.0, 8.0, 6.0)
    assert r["min_u"] == pytest.approx(-1 / 3)
    assert r["p_value"] == pytest.approx(13 * math.exp(-4), rel=1e-9)
    r = _core.kendall_u(f64([0, 3, 0, 0]), 2, correct=False)
    assert r["chi2"] == 12.0 and r["p_value"] == pytest.approx(25 * math.exp(-6), rel=1e-9)


@pytest.mark.parametrize("m", [4, 5])
def test_kendall_u_from_individual_judges(m):
    """u counts the agreeing pairs of judges over all object pairs."""
    rng = np.random.default_rng(m)
    n = 6
    judges = [random_tournament(n, rng) for _ in range(m)]
    agreements = sum(np.sum(np.triu(a * b + (1 - a) * (1 - b), 1))
                     for a, b in itertools.combinations(judges, 2))
    pairs_j, pairs_o = m * (m - 1) / 2, n * (n - 1) / 2
    r = _core.kendall_u(np.sum(judges, axis=0).ravel(), n)
    assert r["u"] == pytest.approx(2 * agreements / (pairs_j * pairs_o) - 1, rel=1e-12)
    assert r["min_u"] == pytest.approx(-1 / (m if m % 2 else m - 1))
    df = pairs_o * m * (m - 1) / (m - 2) ** 2
    chi2 = 4 / (m - 2) * (r["sigma"] - 1 - 0.5 * pairs_o * pairs_j * (m - 3) / (m - 2))
    assert r["df"] == pytest.approx(df) and r["chi2"] == pytest.approx(chi2)
    assert r["p_value"] == pytest.approx(stats.chi2.sf(max(chi2, 0.0), df), rel=1e-7, abs=1e-12)


@pytest.mark.parametrize("mat, n, msg", [
    ([0.0], 1, "kendall_u needs at least 2 objects"),
    ([0.0], 10001, "kendall_u: n = 10001 exceeds the 10000-object cap"),
    ([0, 3, 0], 2, "kendall_u: mat has 3 entries, expected n*n = 4"),
    ([np.nan, 3, 0, 0], 2, "kendall_u: diagonal entry (0,0) must be 0"),
    ([1, 2.5, 0, 0], 2, "kendall_u: diagonal entry (0,0) must be 0"),
    ([0, 2.5, 1, 0], 2, "kendall_u: entries must be nonnegative integers <= 1000000 (entry (0,1))"),
    ([0, 1000001, 0, 0], 2, "kendall_u: entries must be nonnegative integers <= 1000000 (entry (0,1))"),
    ([0, 3, -1, 0], 2, "kendall_u: entries must be nonnegative integers <= 1000000 (entry (1,0))"),
    ([0, 3, 1, 0, 0, 3, 3, 0, 0], 3, "kendall_u: unequal observations per pair (pair (0,2) has 4, expected 3)"),
    ([0, 1, 1, 0], 2, "kendall_u: needs at least 3 judges per pair, got 2"),
])
def test_kendall_u_validation(mat, n, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.kendall_u(f64(mat), n)


# ---- circular_triads ----

CYCLE3 = [0, 1, 0, 0, 0, 1, 1, 0, 0]
ORDER3 = [0, 1, 1, 0, 0, 1, 0, 0, 0]


@pytest.mark.parametrize("mat, alt, p", [
    (CYCLE3, "two.sided", 0.25), (CYCLE3, "greater", 0.25), (CYCLE3, "less", 1.0),
    (ORDER3, "two.sided", 1.0), (ORDER3, "less", 0.75), (ORDER3, "greater", 1.0),
])
def test_circular_triads_three_objects(mat, alt, p):
    r = _core.circular_triads(f64(mat), 3, alternative=alt)
    assert list(r) == ["t", "t_max", "t_exp", "zeta", "chi2", "df", "p_value", "exact"]
    assert r["t"] == (1.0 if mat is CYCLE3 else 0.0) and r["t_max"] == 1.0 and r["t_exp"] == 0.25
    assert r["zeta"] == 1.0 - r["t"] and r["exact"] is True
    assert math.isnan(r["chi2"]) and math.isnan(r["df"])
    assert r["p_value"] == p


def brute_distribution(n):
    """Counts of circular triads over all tournaments on n objects."""
    pairs = list(itertools.combinations(range(n), 2))
    counts = {}
    for bits in range(2 ** len(pairs)):
        t = np.zeros((n, n))
        for k, (i, j) in enumerate(pairs):
            if bits >> k & 1:
                t[i, j] = 1
            else:
                t[j, i] = 1
        # a_c: how often c was beaten; t = C(n,3) - sum C(a_c, 2)
        a = t.sum(axis=0)
        c = math.comb(n, 3) - int(sum(x * (x - 1) // 2 for x in a))
        counts[c] = counts.get(c, 0) + 1
    return counts


@pytest.mark.parametrize("n", [5, 6])
def test_circular_triads_exact_p_values_by_enumeration(n):
    dist = brute_distribution(n)
    total = 2 ** (n * (n - 1) // 2)
    rng = np.random.default_rng(n)
    seen = set()
    for _ in range(40):
        t = random_tournament(n, rng)
        r = _core.circular_triads(t.ravel(), n, alternative="less")
        k = int(r["t"])
        assert k == brute_triads(t)
        if k in seen:
            continue
        seen.add(k)
        lower = sum(v for c, v in dist.items() if c <= k)
        upper = sum(v for c, v in dist.items() if c >= k)
        assert r["p_value"] == pytest.approx(lower / total, rel=1e-14)
        g = _core.circular_triads(t.ravel(), n, alternative="greater")
        assert g["p_value"] == pytest.approx(upper / total, rel=1e-14)
        two = _core.circular_triads(t.ravel(), n)["p_value"]
        assert min(lower, upper) / total <= two + 1e-15 and two <= min(1.0, 2 * min(lower, upper) / total) + 1e-15


@pytest.mark.parametrize("n", range(3, 11))
def test_circular_triads_table_totals(n):
    """A transitive tournament is one of n! orderings among 2^C(n,2) tournaments."""
    order = np.triu(np.ones((n, n)), 1)
    r = _core.circular_triads(order.ravel(), n, alternative="less")
    assert r["t"] == 0.0 and r["zeta"] == 1.0
    assert r["p_value"] == pytest.approx(math.factorial(n) / 2 ** (n * (n - 1) // 2), rel=1e-14)
    tmax = n * (n * n - 1) // 24 if n % 2 else n * (n * n - 4) // 24
    assert r["t_max"] == tmax


@pytest.mark.parametrize("n, alt, correct", [(11, "two.sided", True), (12, "less", True), (13, "greater", False),
                                             (11, "less", False)])
def test_circular_triads_chi_square_branch(n, alt, correct):
    rng = np.random.default_rng(n)
    t = random_tournament(n, rng)
    r = _core.circular_triads(t.ravel(), n, alternative=alt, correct=correct)
    tri = brute_triads(t)
    texp = math.comb(n, 3) / 4
    df = n * (n - 1) * (n - 2) / (n - 4) ** 2
    cc = 0.0 if not correct else {"less": -0.5, "greater": 0.5}.get(alt, 0.5 if tri > texp else -0.5)
    chi2 = df + 8 / (n - 4) * (texp - tri + cc)
    q = stats.chi2.sf(chi2, df)
    p = {"less": q, "greater": 1 - q, "two.sided": min(1.0, 2 * min(q, 1 - q))}[alt]
    assert r["exact"] is False and r["t"] == tri
    assert r["df"] == pytest.approx(df) and r["chi2"] == pytest.approx(chi2)
    assert r["p_value"] == pytest.approx(p, rel=1e-7, abs=1e-12)
    if n == 11:
        assert r["df"] == pytest.approx(9 * 110 / 49)


@pytest.mark.parametrize("mat, n, alt, msg", [
    ([0.0], 2, "Less", "alternative must be one of 'two.sided', 'less', 'greater'; got 'Less'"),
    ([0.0], 2, " less", "alternative must be one of 'two.sided', 'less', 'greater'; got ' less'"),
    ([0, 1, 0, 0], 2, "less", "circular_triads needs at least 3 objects (n = 2 has T_max = 0)"),
    ([0.0], 10001, "less", "circular_triads: n = 10001 exceeds the 10000-object cap"),
    ([0.0] * 4, 3, "less", "circular_triads: mat has 4 entries, expected n*n = 9"),
    ([0, 1, 0, 0, 1, 1, 1, 0, 0], 3, "less", "circular_triads: diagonal entry (1,1) must be 0"),
    ([0, 0.5, 0, 0, 0, 1, 1, 0, 0], 3, "less", "circular_triads: off-diagonal entries must be 0 or 1 (pair (0,1))"),
    ([0, 1, np.nan, 0, 0, 1, 1, 0, 0], 3, "less", "circular_triads: off-diagonal entries must be 0 or 1 (pair (0,2))"),
    ([0, 1, 0, 1, 0, 1, 1, 0, 0], 3, "less", "circular_triads: incomplete tournament, mat[0,1] + mat[1,0] != 1"),
])
def test_circular_triads_validation(mat, n, alt, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.circular_triads(f64(mat), n, alternative=alt)
