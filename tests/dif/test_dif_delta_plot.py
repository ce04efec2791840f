import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

from dif_reference import simulate

KEYS = ["props", "adj_props", "deltas", "dist", "axis_par", "thresholds", "dif_items", "n_iter", "converged"]


def data(seed=31, n=800, n_items=12):
    y, g = simulate(n_persons=n, n_items=n_items, dif_items=(1, 3), shift=1.2, seed=seed)
    return y.astype(float), g.astype(np.uint8), n, n_items


def one_pass(dx, dy, stats_from, alpha):
    m = np.cov(np.vstack([dx, dy]), ddof=1)
    vx, vy, cxy = m[0, 0], m[1, 1], m[0, 1]
    d = vy - vx
    r = np.sqrt(d * d + 4 * cxy * cxy)
    b = max((d - r) / (2 * cxy), (d + r) / (2 * cxy))
    a = dy.mean() - b * dx.mean()
    sx, sy, sc = stats_from if stats_from is not None else (vx, vy, cxy)
    thr = stats.norm.ppf(1 - alpha / 2) * np.sqrt((b * b * sx - 2 * b * sc + sy) / (b * b + 1))
    return a, b, thr, (vx, vy, cxy)


def test_first_pass_matches_numpy():
    y, g, n, k = data()
    out = _core.py_delta_plot(y, g, n, k, "constraint", 0.0, 1.0, "norm", 0.05, None, 10)
    assert list(out) == KEYS and out["n_iter"] == 1 and out["converged"] is True
    yy = y.reshape(n, k)
    p = np.column_stack([yy[g == 0].mean(axis=0), yy[g == 1].mean(axis=0)])
    np.testing.assert_allclose(out["props"].reshape(k, 2), p, rtol=1e-14)
    deltas = 4 * stats.norm.ppf(1 - p) + 13
    np.testing.assert_allclose(out["deltas"].reshape(k, 2), deltas, rtol=1e-7)
    a, b, thr, _ = one_pass(deltas[:, 0], deltas[:, 1], None, 0.05)
    np.testing.assert_allclose(out["axis_par"], [a, b], rtol=1e-6)
    assert out["thresholds"][0] == pytest.approx(thr, rel=1e-6)
    dist = (a + b * deltas[:, 0] - deltas[:, 1]) / np.sqrt(b * b + 1)
    np.testing.assert_allclose(out["dist"], dist, rtol=1e-6, atol=1e-8)
    assert out["dif_items"] == [int(j) for j in np.flatnonzero(np.abs(dist) > thr)]


@pytest.mark.parametrize("scheme", ["IPP1", "IPP2", "IPP3"])
def test_purification_passes(scheme):
    y, g, n, k = data(seed=32)
    out = _core.py_delta_plot(y, g, n, k, "constraint", 0.0, 1.0, "fixed" if scheme == "IPP1" else "norm",
                              1.0 if scheme == "IPP1" else 0.1, scheme, 10)
    it = out["n_iter"]
    assert out["dist"].shape == (it * k,) and out["axis_par"].shape == (2 * it,) and out["thresholds"].shape == (it,)
    deltas = out["deltas"].reshape(k, 2)
    flagged = [int(j) for j in np.flatnonzero(np.abs(out["dist"][:k]) > out["thresholds"][0])]
    _, _, _, all_stats = one_pass(deltas[:, 0], deltas[:, 1], None, 0.1)
    for m in range(1, it):
        keep = [j for j in range(k) if j not in flagged]
        a, b, thr, s_stats = one_pass(deltas[keep, 0], deltas[keep, 1], all_stats if scheme == "IPP2" else None, 0.1)
        np.testing.assert_allclose(out["axis_par"][2 * m:2 * m + 2], [a, b], rtol=1e-9)
        expect_thr = {"IPP1": 1.0, "IPP2": thr, "IPP3": thr}[scheme]
        assert out["thresholds"][m] == pytest.approx(expect_thr, rel=1e-6)
        dist = out["dist"][m * k:(m + 1) * k]
        flagged = [int(j) for j in np.flatnonzero(np.abs(dist) > out["thresholds"][m])]
    assert out["dif_items"] == flagged


def test_extreme_adjustments_and_fixed_threshold():
    y, g, n, k = data(n=80, n_items=4)
    yy = y.reshape(n, k)
    yy[g == 0, 0] = 1.0
    yy[0, 1] = np.nan
    add = _core.py_delta_plot(yy.ravel(), g, n, k, "add", 1.0, 0.0, "fixed", -1.5, None, 0)
    assert add["adj_props"][0] == pytest.approx(41 / 42) and add["props"][0] == 1.0
    assert add["thresholds"][0] == 1.5
    con = _core.py_delta_plot(yy.ravel(), g, n, k, "constraint", 0.01, 0.99, "fixed", 1.5, None, 0)
    assert con["adj_props"][0] == 0.99
    with pytest.raises(ValueError, match="one set of Delta scores is probably constant"):
        _core.py_delta_plot(yy.ravel(), g, n, k, "constraint", 0.0, 1.0, "fixed", 1.5, None, 0)


G = np.array([0, 1], np.uint8)
R = np.array([0.0, 1.0, 1.0, 0.0])


@pytest.mark.parametrize(
    "args,msg",
    [
        ((R, G, 2, 2, "add", 0.5, 0, "norm", 0.05, None, 1), "nr_add must be a positive integer >= 1"),
        ((R, G, 2, 2, "Add", 1, 0, "norm", 0.05, None, 1), "unknown extreme adjustment 'Add' (use 'constraint' or 'add')"),
        ((R, G, 2, 2, "add", 1, 0, "Norm", 0.05, None, 1), "unknown threshold 'Norm' (use 'norm' or 'fixed')"),
        ((R, G, 2, 2, "add", 1, 0, "norm", 0.05, "ipp1", 1), "unknown purification 'ipp1' (use 'IPP1', 'IPP2', or 'IPP3')"),
        ((R, G, 2, 1, "add", 1, 0, "norm", 0.05, None, 1), "delta_plot: need at least 1 person and 2 items"),
        ((R, G, 3, 2, "add", 1, 0, "norm", 0.05, None, 1), "delta_plot: responses length != n_persons * n_items"),
        ((R, G, 1, 4, "add", 1, 0, "norm", 0.05, None, 1), "delta_plot: group length != n_persons"),
        ((R, np.array([0, 2], np.uint8), 2, 2, "add", 1, 0, "norm", 0.05, None, 1),
         "delta_plot: group entries must be 0 (reference) or 1 (focal)"),
        ((R, np.array([1, 1], np.uint8), 2, 2, "add", 1, 0, "norm", 0.05, None, 1), "delta_plot: both groups must be non-empty"),
        ((np.array([0, 0.5, 1, 0]), G, 2, 2, "add", 1, 0, "norm", 0.05, None, 1), "delta_plot: responses must be 0, 1, or NaN"),
        ((R, G, 2, 2, "constraint", 0.5, 0.5, "norm", 0.05, None, 1),
         "delta_plot: constraint range must satisfy 0 <= lo < hi <= 1"),
        ((R, G, 2, 2, "add", 1, 0, "norm", 1.0, None, 1), "delta_plot: alpha must be in (0, 1)"),
        ((R, G, 2, 2, "add", 1, 0, "norm", 0.05, "IPP2", 0), "delta_plot: max_iter must be >= 1"),
        ((np.array([np.nan, 1, 1, 0]), G, 2, 2, "add", 1, 0, "norm", 0.05, None, 1),
         "delta_plot: item 0 has no non-missing responses in group 0"),
    ],
)
def test_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.py_delta_plot(*args)


def counts_responses(correct_ref, correct_foc, n=10):
    """n reference then n focal examinees; item j answered correctly by the first correct_*[j] of each group."""
    y = np.zeros((2 * n, len(correct_ref)))
    for j, (cr, cf) in enumerate(zip(correct_ref, correct_foc)):
        y[:cr, j] = 1.0
        y[n:n + cf, j] = 1.0
    return y.ravel(), np.repeat([0, 1], n).astype(np.uint8), 2 * n, len(correct_ref)


@pytest.mark.parametrize("correct_ref, correct_foc, n_kept", [
    ((3, 5, 7), (2, 6, 7), 1),        # one item left: its variances have divisor 0
    ((5, 5, 2, 8), (4, 6, 5, 3), 2),  # the two items left share a reference delta: zero covariance
])
@pytest.mark.parametrize("max_iter", [2, 5])
def test_purification_pass_without_axis_fails(correct_ref, correct_foc, n_kept, max_iter):
    y, g, n, k = counts_responses(correct_ref, correct_foc)
    first = np.sort(np.abs(_core.py_delta_plot(y, g, n, k, "constraint", 0.01, 0.99, "fixed", 1.0, None, 0)["dist"]))
    # Flag every item but the n_kept closest to the axis in pass 1.
    thr = (first[n_kept - 1] + first[n_kept]) / 2
    out = _core.py_delta_plot(y, g, n, k, "constraint", 0.01, 0.99, "fixed", thr, None, 0)
    assert len(out["dif_items"]) == k - n_kept
    with pytest.raises(ValueError, match="^delta_plot: perpendicular distances cannot be computed - one set of Delta "
                                         "scores is probably constant$"):
        _core.py_delta_plot(y, g, n, k, "constraint", 0.01, 0.99, "fixed", thr, "IPP1", max_iter)
