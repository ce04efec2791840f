import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

from fitstats_reference import gh_rule


def grm_table(slope, cps, z):
    cum = 1 / (1 + np.exp(-(slope[:, None, None] * z[None, :, None] + cps[:, None, :])))
    ones = np.ones(cum.shape[:2] + (1,))
    cum = np.concatenate([ones, cum, 0 * ones], axis=2)
    return cum[:, :, :-1] - cum[:, :, 1:]  # items x nodes x K


def recursion(tab):
    dist = np.ones((1, tab.shape[1]))
    k = tab.shape[2]
    for item in tab:
        new = np.zeros((dist.shape[0] + k - 1, tab.shape[1]))
        for c in range(k):
            new[c:c + dist.shape[0]] += dist * item[:, c]
        dist = new
    return dist


def sx2_reference(y, slope, cps, k, min_expected):
    n, ni = y.shape
    z, w = gh_rule(21)
    tab = grm_table(slope, cps, z)
    m, big = k - 1, ni * (k - 1)
    pis = recursion(tab) @ w
    score = y.sum(1)
    out = []
    for it in range(ni):
        rest = recursion(np.delete(tab, it, axis=0))
        nb = big - 2 * m + 1
        bo, be, bn = np.zeros((nb, k)), np.zeros((nb, k)), np.zeros(nb)
        for s in range(1, big):
            g = min(max(s, m), big - m) - m
            sel = score == s
            bn[g] += sel.sum()
            for c in range(k):
                bo[g, c] += np.sum(y[sel, it] == c)
                if c <= s and s - c <= big - m:
                    be[g, c] += sel.sum() * np.sum(tab[it, :, c] * rest[s - c] * w) / pis[s]
        x2, cells = 0.0, 0
        for g in range(nb):
            if bn[g] == 0:
                continue
            cl, o, e = [], 0.0, 0.0
            for c in range(k):
                o, e = o + bo[g, c], e + be[g, c]
                if e >= min_expected:
                    cl.append([o, e]); o = e = 0.0
            if o > 0 or e > 0:
                if cl:
                    cl[-1][0] += o; cl[-1][1] += e
                else:
                    cl.append([o, e])
            x2 += sum((a - b) ** 2 / b for a, b in cl if b > 0)
            cells += max(len(cl) - 1, 0)
        out.append((x2, cells))
    return out


def test_poly_item_fit_sx2_reference():
    rng = np.random.default_rng(3)
    n, ni, k = 500, 5, 3
    slope = rng.uniform(0.8, 1.6, ni)
    cps = -np.sort(rng.normal(0, 1, (ni, k - 1)), axis=1)
    th = rng.normal(size=n)
    y = np.array([(rng.uniform(size=n)[:, None] < 1 / (1 + np.exp(-(slope[i] * th[:, None] + cps[i])))).sum(1)
                  for i in range(ni)]).T.astype(np.int64)
    r = _core.poly_item_fit_sx2(y.ravel(), n, ni, k, slope, cps.ravel(), min_expected=2.0)
    assert list(r) == ["statistic", "df", "p_value", "n_cells"]
    for it, (x2, cells) in enumerate(sx2_reference(y, slope, cps, k, 2.0)):
        assert r["statistic"][it] == pytest.approx(x2, rel=1e-9)
        assert r["n_cells"][it] == cells
        assert r["df"][it] == cells - k
        assert r["p_value"][it] == pytest.approx(stats.chi2.sf(x2, cells - k), rel=1e-6)
    nan = _core.poly_item_fit_sx2(y.ravel(), n, ni, k, slope, cps.ravel(), min_expected=math.nan)
    assert nan["n_cells"] == [0] * ni and all(math.isnan(v) for v in nan["df"])
    nobody = _core.poly_item_fit_sx2(y.ravel(), n, ni, k, slope, cps.ravel(), observed=np.zeros(y.size, bool))
    assert nobody["statistic"] == [0.0] * ni and nobody["n_cells"] == [0] * ni


@pytest.mark.parametrize(
    "change, msg",
    [
        (dict(n_items=1, y=np.zeros(10, np.int64), slope=np.ones(1), cat_params=np.array([1.0, -1.0])),
         "n_items must be >= 2"),
        (dict(n_persons=11), "y must have length n_persons * n_items"),
        (dict(cat_params=np.zeros(4)), "GRM thresholds must be strictly decreasing within each item"),
        (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
    ],
)
def test_poly_item_fit_sx2_messages(change, msg):
    args = dict(y=np.zeros(20, np.int64), n_persons=10, n_items=2, n_cat=3, slope=np.ones(2),
                cat_params=np.array([1.0, -1.0, 0.5, -0.5]))
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.poly_item_fit_sx2(**args)
