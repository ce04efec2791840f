import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

from dif_reference import bh, gappy, simulate


def sib_reference(y, g, j, j_min=5):
    """Straight numpy transcription of uniform SIBTEST for one studied item."""
    n_items = y.shape[1]
    k = n_items - 1
    p = np.array([y[g == gg].mean(axis=0) for gg in (0, 1)])
    x = y.sum(axis=1) - y[:, j]
    rho = []
    for gg in (0, 1):
        var = x[g == gg].var()
        rho.append(k / (k - 1) * (1 - ((p[gg] * (1 - p[gg])).sum() - p[gg, j] * (1 - p[gg, j])) / var))
    levels = np.unique(x)
    M = [x[g == gg].mean() for gg in (0, 1)]
    T = lambda gg, s: (M[gg] + rho[gg] * (s - M[gg])) / k
    ybar = lambda gg, s: y[(x == s) & (g == gg), j].mean()
    cnt = lambda gg, s: ((x == s) & (g == gg)).sum()
    use = []
    for c in range(1, len(levels) - 1):
        s = levels[c]
        ok = all(cnt(gg, s) > j_min and y[(x == s) & (g == gg), j].var(ddof=1) > 0 for gg in (0, 1))
        ok = ok and all(cnt(gg, levels[c + d]) >= 1 for gg in (0, 1) for d in (-1, 1))
        if ok:
            use.append(c)
    W = sum(cnt(0, levels[c]) + cnt(1, levels[c]) for c in use)
    beta = V = 0.0
    for c in use:
        s, lo, hi = levels[c], levels[c - 1], levels[c + 1]
        w = (cnt(0, s) + cnt(1, s)) / W
        tbar = (T(0, s) + T(1, s)) / 2
        ys = [ybar(gg, s) + (tbar - T(gg, s)) * (ybar(gg, hi) - ybar(gg, lo)) / (T(gg, hi) - T(gg, lo)) for gg in (0, 1)]
        beta += w * (ys[0] - ys[1])
        V += w * w * sum(y[(x == s) & (g == gg), j].var(ddof=1) / cnt(gg, s) for gg in (0, 1))
    return beta, np.sqrt(V), rho, len(use)


def test_matches_numpy_and_group_reversal():
    y, g = simulate(n_persons=1200, n_items=10, dif_items=(4,), shift=0.8, seed=21)
    out = _core.sibtest(y, g, 1200, 10)
    assert list(out) == ["item", "beta_uni", "se_beta", "b_uni", "p_value", "alpha_ref", "alpha_focal",
                         "n_strata_used", "flagged_bh"]
    y2 = y.reshape(1200, 10)
    for j in range(10):
        beta, se, rho, m = sib_reference(y2, g, j)
        assert out["beta_uni"][j] == pytest.approx(beta, rel=1e-10, abs=1e-14)
        assert out["se_beta"][j] == pytest.approx(se, rel=1e-10)
        assert out["alpha_ref"][j] == pytest.approx(rho[0], rel=1e-10)
        assert out["alpha_focal"][j] == pytest.approx(rho[1], rel=1e-10)
        assert out["n_strata_used"][j] == m
        assert out["p_value"][j] == pytest.approx(2 * stats.norm.sf(abs(beta / se)), rel=1e-6)
    assert out["beta_uni"][4] > 0 and out["flagged_bh"][4]
    assert out["flagged_bh"] == list(bh(out["p_value"], 0.05))
    rev = _core.sibtest(y, 1 - g, 1200, 10)
    np.testing.assert_allclose(rev["beta_uni"], -np.array(out["beta_uni"]), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(rev["alpha_ref"], out["alpha_focal"], rtol=1e-12)
    np.testing.assert_allclose(rev["se_beta"], out["se_beta"], rtol=1e-9)


def test_gappy_score_levels():
    # Most valid-subtest levels empty, both extremes held: strata are neighbours in the levels seen.
    y, g = gappy()
    out = _core.sibtest(y, g, 400, 120, j_min=2)
    y2 = y.reshape(400, 120)
    for j in range(120):
        beta, se, rho, m = sib_reference(y2, g, j, j_min=2)
        assert out["n_strata_used"][j] == m
        if m:
            assert out["beta_uni"][j] == pytest.approx(beta, rel=1e-10, abs=1e-14)
            assert out["se_beta"][j] == pytest.approx(se, rel=1e-10)
    assert sum(out["n_strata_used"]) > 50


def test_no_usable_stratum_keeps_reliabilities():
    y, g = simulate(n_persons=40, n_items=5, seed=22)
    out = _core.sibtest(y, g, 40, 5, j_min=30)
    assert all(np.isnan(out["beta_uni"])) and out["n_strata_used"] == [0] * 5
    assert not any(out["flagged_bh"]) and np.all(np.isfinite(out["alpha_ref"]))


Y = np.array([0, 1, 1, 0, 1, 0], np.int64)
G = np.array([0, 1], np.int64)


@pytest.mark.parametrize(
    "args,kw,msg",
    [
        ((Y, np.array([0, 2], np.int64), 2, 3), {}, "responses must be 0 or 1"),
        ((np.array([0, 1, 1, 0]), G, 2, 2), {}, "sibtest requires n_items >= 3 (the valid subtest needs >= 2 items)"),
        ((Y, G, 2, 3), {"j_min": 1}, "j_min must be >= 2 (a within-level variance needs two examinees)"),
        ((Y, G, 2, 3), {"fdr_q": 2.0}, "fdr_q must be in (0, 1]"),
        ((Y, G, 3, 3), {}, "y has 6 entries; expected 9"),
    ],
)
def test_messages(args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.sibtest(*args, **kw)


def test_three_items_and_j_min_two_accepted():
    y, g = simulate(n_persons=300, n_items=3, seed=23)
    out = _core.sibtest(y, g, 300, 3, j_min=2)
    assert len(out["item"]) == 3
