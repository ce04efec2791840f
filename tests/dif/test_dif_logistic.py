import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

from dif_reference import bh, logistic_lr_reference, simulate

KEYS = ["item", "chi2_uniform", "p_uniform", "chi2_nonuniform", "p_nonuniform", "chi2_total", "p_total",
        "delta_r2", "delta_r2_uniform", "jg_class", "flagged_bh", "converged"]
STATS = KEYS[1:9]


@pytest.mark.parametrize("exclude", [False, True])
def test_lr_statistics_match_scipy_fits(exclude):
    y, g = simulate(n_persons=400, n_items=6, dif_items=(1,), shift=1.0, seed=3)
    out = _core.logistic_dif(y, g, 400, 6, exclude_studied_item=exclude)
    assert list(out) == KEYS
    for j in range(6):
        l00, l0, l1, l2 = logistic_lr_reference(y, g, j, exclude)
        n = 400
        r2 = lambda l: (1 - np.exp(2 * (l00 - l) / n)) / (1 - np.exp(2 * l00 / n))
        expect = {
            "chi2_uniform": max(2 * (l1 - l0), 0), "chi2_nonuniform": max(2 * (l2 - l1), 0),
            "chi2_total": max(2 * (l2 - l0), 0), "delta_r2": r2(l2) - r2(l0), "delta_r2_uniform": r2(l1) - r2(l0),
        }
        for k, v in expect.items():
            assert out[k][j] == pytest.approx(v, rel=1e-5, abs=1e-7), (j, k)
        assert out["p_total"][j] == pytest.approx(stats.chi2.sf(out["chi2_total"][j], 2), rel=1e-10)
        assert out["p_uniform"][j] == pytest.approx(stats.chi2.sf(out["chi2_uniform"][j], 1), rel=1e-10)
    assert out["converged"] == [True] * 6 and out["jg_class"] == ["U"] * 6
    assert out["flagged_bh"] == list(bh(out["p_total"], 0.05))
    assert out["flagged_bh"][1]


def nan_row(out, j):
    return all(np.isnan(out[k][j]) for k in STATS) and not out["converged"][j] and not out["flagged_bh"][j]


def test_unfitted_items():
    y, g = simulate(n_persons=200, n_items=5, seed=4)
    y = y.reshape(200, 5)
    y[:, 2] = 1  # no variation
    out = _core.logistic_dif(y.ravel(), g, 200, 5)
    assert nan_row(out, 2) and all(out["converged"][j] for j in (0, 1, 3, 4))
    assert out["jg_class"][2] == "U"
    # max_iter = 1 never converges
    out1 = _core.logistic_dif(y.ravel(), g, 200, 5, max_iter=1)
    assert all(nan_row(out1, j) for j in range(5))
    # 19 persons: nothing is fitted; 20 persons: fitted
    y19, g19 = y[:19].ravel(), np.array([0, 1] * 9 + [0], np.int64)
    assert all(nan_row(_core.logistic_dif(y19, g19, 19, 5), j) for j in range(5))
    y20, g20 = y[:20].ravel(), np.array([0, 1] * 10, np.int64)
    assert _core.logistic_dif(y20, g20, 20, 5)["converged"][0] in (True, False)
    # a single item with the rest score: constant criterion, rank-deficient
    one = _core.logistic_dif(y[:, 0].copy(), g, 200, 1, True)
    assert nan_row(one, 0)


def test_separated_item_not_fitted():
    y, g = simulate(n_persons=200, n_items=5, seed=5)
    y = y.reshape(200, 5)
    s = y[:, 1:].sum(axis=1)
    y[:, 0] = (s >= 3).astype(np.int64)
    out = _core.logistic_dif(y.ravel(), g, 200, 5, True)
    assert nan_row(out, 0)


def separate_in_group(y, g, kind):
    """Item 0 reshaped so that one group's responses have no finite coefficient (the other group and the
    other items untouched)."""
    y = y.copy()
    s = y.sum(axis=1)
    if kind == "focal all right":
        y[g == 1, 0] = 1
    elif kind == "reference all wrong":
        y[g == 0, 0] = 0
    else:  # focal responses split by the score, the boundary score level holding both answers
        cut = int(np.median(s[g == 1]))
        focal = g == 1
        y[focal, 0] = (s[focal] > cut).astype(np.int64)
        at_cut = np.flatnonzero(focal & (s == cut))
        y[at_cut[: len(at_cut) // 2], 0] = 1
    return y


@pytest.mark.parametrize("kind", ["focal all right", "reference all wrong", "focal split by score with ties"])
@pytest.mark.parametrize("purified", [False, True])
def test_separation_within_a_group_is_not_fitted(kind, purified):
    # Newton stops short of the coefficient bound on these (a likelihood still rising), so the
    # separation must be seen in the data.
    y, g = simulate(n_persons=200, n_items=10, dif_items=(), seed=7)
    y = separate_in_group(y.reshape(200, 10), g, kind)
    fn = _core.logistic_dif_purified if purified else _core.logistic_dif
    out = fn(y.ravel(), g, 200, 10)
    assert nan_row(out, 0)
    assert all(out["converged"][1:])


def test_one_answer_short_of_separation_is_fitted_at_the_maximum():
    # One focal person wrong: the coefficients are finite, and the statistics are those of SciPy's fits.
    y, g = simulate(n_persons=200, n_items=10, dif_items=(), seed=7)
    y = y.reshape(200, 10)
    y[g == 1, 0] = 1
    y[np.flatnonzero(g == 1)[0], 0] = 0
    out = _core.logistic_dif(y.ravel(), g, 200, 10)
    l00, l0, l1, l2 = logistic_lr_reference(y.ravel(), g, 0)
    assert out["converged"][0]
    assert out["chi2_total"][0] == pytest.approx(2 * (l2 - l0), abs=1e-3)
    assert out["chi2_uniform"][0] == pytest.approx(2 * (l1 - l0), abs=1e-3)


Y = np.array([0, 1, 1, 0], np.int64)
G = np.array([0, 1], np.int64)


@pytest.mark.parametrize(
    "args,kw,msg",
    [
        ((np.array([0, 2], np.int64), G, 1, 2), {}, "responses must be 0 or 1"),
        ((Y, np.array([0, 2], np.int64), 2, 2), {}, "group labels must be 0 (reference) or 1 (focal)"),
        ((Y, G, 2, 2), {"max_iter": 0, "fdr_q": 0.0}, "max_iter must be >= 1"),
        ((Y, G, 2, 2), {"fdr_q": 0.0}, "fdr_q must be in (0, 1]"),
        ((Y, G, 3, 2), {}, "y has 4 entries; expected 6"),
    ],
)
def test_messages(args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.logistic_dif(*args, **kw)
