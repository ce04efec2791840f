import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core


def poly_data(n=500, n_items=4, seed=12):
    rng = np.random.default_rng(seed)
    group = (np.arange(n) % 2).astype(np.uint8)
    theta = rng.normal(size=n)
    y = np.clip(np.round(theta[:, None] + rng.normal(size=(n, n_items)) + 1.5 - 0.5 * group[:, None] * (np.arange(n_items) == 0)), 0, 3)
    y[:, -1] *= 3  # codes 0, 3, 6, 9: need not be consecutive
    return y.astype(np.int64), group


def strata(y, g):
    t = y.sum(axis=1)
    return [t == k for k in np.unique(t) if (g[t == k] == 0).any() and (g[t == k] == 1).any()]


def gmh_ref(y, g, i):
    used = strata(y, g)
    cats = np.unique(np.concatenate([y[s, i] for s in used]))
    L = len(cats) - 1
    d, V = np.zeros(L), np.zeros((L, L))
    for s in used:
        nr, nf = (g[s] == 0).sum(), (g[s] == 1).sum()
        T = nr + nf
        m = np.array([(y[s, i] == c).sum() for c in cats[:L]], float)
        A = np.array([((y[s, i] == c) & (g[s] == 0)).sum() for c in cats[:L]], float)
        d += A - nr / T * m
        V += nr * nf / (T * T * (T - 1)) * (T * np.diag(m) - np.outer(m, m))
    chi2 = d @ np.linalg.solve(V, d)
    return chi2, stats.chi2.sf(chi2, L), L, len(used)


def smd_ref(y, g, i):
    used = strata(y, g)
    num = var = 0.0
    smd_terms = []
    for s in used:
        x, gg = y[s, i].astype(float), g[s]
        nr, nf = (gg == 0).sum(), (gg == 1).sum()
        N = nr + nf
        num += x[gg == 1].sum() - nf * x.sum() / N
        var += nr * nf * (N * (x**2).sum() - x.sum() ** 2) / (N * N * (N - 1))
        smd_terms.append((nf, x[gg == 1].mean() - x[gg == 0].mean()))
    ft = sum(w for w, _ in smd_terms)
    return num**2 / var, stats.chi2.sf(num**2 / var, 1), sum(w / ft * v for w, v in smd_terms), len(used)


# 70000 persons: the score levels and categories are gathered from several sorted blocks and merged.
@pytest.mark.parametrize("n", [500, 70000])
def test_gmh_and_smd_match_numpy(n):
    y, g = poly_data(n=n)
    gm = _core.py_gmh_dif(y.ravel(), g, n, 4)
    sm = _core.py_mantel_smd_dif(y.ravel(), g, n, 4)
    assert list(gm) == ["chi2", "p_value", "df", "n_strata_used"]
    assert list(sm) == ["chi2", "p_value", "smd", "n_strata_used"]
    for i in range(4):
        np.testing.assert_allclose([gm[k][i] for k in gm], gmh_ref(y, g, i), rtol=1e-9)
        np.testing.assert_allclose([sm[k][i] for k in sm], smd_ref(y, g, i), rtol=1e-9)
    assert gm["df"][3] == 3 and gm["p_value"][0] < 0.05 and sm["smd"][0] < 0


def test_constant_item_and_no_used_strata():
    y, g = poly_data(n=100, n_items=3)
    y[:, 1] = 2
    gm = _core.py_gmh_dif(y.ravel(), g, 100, 3)
    sm = _core.py_mantel_smd_dif(y.ravel(), g, 100, 3)
    assert gm["df"][1] == 0 and np.isnan(gm["chi2"][1]) and np.isnan(sm["chi2"][1]) and sm["smd"][1] == 0
    # totals separate the groups completely
    y2 = np.array([[0], [0], [1], [1]], np.int64)
    g2 = np.array([0, 0, 1, 1], np.uint8)
    gm2 = _core.py_gmh_dif(y2.ravel(), g2, 4, 1)
    sm2 = _core.py_mantel_smd_dif(y2.ravel(), g2, 4, 1)
    assert gm2["n_strata_used"][0] == 0 and gm2["df"][0] == 0 and np.isnan(sm2["smd"][0])


def test_category_cap():
    n = 260
    g = (np.arange(n) % 2).astype(np.uint8)
    y = np.zeros((n, 2), np.int64)
    y[:, 0] = np.arange(n) // 2 % 65  # 65 codes, totals from the item alone: pair (0, 1) share a stratum
    with pytest.raises(ValueError, match=re.escape("item 0 has 65 categories in used strata; the GMH cap is 64") + "$"):
        _core.py_gmh_dif(y.ravel(), g, n, 2)
    y[:, 0] = np.arange(n) // 2 % 64
    assert _core.py_gmh_dif(y.ravel(), g, n, 2)["df"][0] == 63


Y = np.array([0, 1, 1, 0], np.int64)
G = np.array([0, 1], np.uint8)


@pytest.mark.parametrize("fn", [_core.py_gmh_dif, _core.py_mantel_smd_dif])
@pytest.mark.parametrize(
    "args,msg",
    [
        ((Y, G, 1, 2), "need n_persons >= 2 and n_items >= 1"),
        ((Y, G, 2**40, 2**40), "n_persons * n_items overflow"),
        ((Y, G, 3, 2), "y has 4 entries; expected 6"),
        ((Y, G, 4, 1), "group has 2 entries; expected 4"),
        ((np.array([0, -1, 1, 0], np.int64), G, 2, 2), "item scores must be non-negative integers (no missing-data support)"),
        ((Y, np.array([0, 2], np.uint8), 2, 2), "group labels must be 0 (reference) or 1 (focal)"),
        ((Y, np.array([1, 1], np.uint8), 2, 2), "both a reference (0) and a focal (1) group must be present"),
        ((np.array([2**62, 2**62, 0, 0], np.int64), G, 2, 2), "total score overflow"),
    ],
)
def test_messages(fn, args, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        fn(*args)
