import re

import numpy as np
import pytest

from vozo_ortavel import _core

from dif_reference import bh, breslow_day_reference, gappy, simulate

KEYS = ["alpha_mh", "chi2", "df", "p_value", "n_strata_used", "flagged_bh"]


@pytest.mark.parametrize("exclude", [False, True])
def test_matches_root_search(exclude):
    y, g = simulate(n_persons=800, n_items=6, dif_items=(2,), shift=1.0, seed=11)
    y8, g8 = y.astype(np.uint8), g.astype(np.uint8)
    out = _core.py_breslow_day_dif(y8, g8, 800, 6, exclude, 0.05)
    assert list(out) == KEYS and out["n_strata_used"].dtype == np.float64
    ref = breslow_day_reference(y, g, exclude)
    for k in KEYS[:5]:
        np.testing.assert_allclose(out[k], [r[k] for r in ref], rtol=1e-9)
    assert out["flagged_bh"] == list(bh(out["p_value"], 0.05))


@pytest.mark.parametrize("exclude", [False, True])
def test_gappy_score_levels(exclude):
    # Most score levels empty, both extremes held: the strata seen must be all the strata there are.
    y, g = gappy()
    out = _core.py_breslow_day_dif(y.astype(np.uint8), g.astype(np.uint8), 400, 120, exclude, 0.05)
    ref = breslow_day_reference(y, g, exclude)
    for k in KEYS[:5]:
        np.testing.assert_allclose(out[k], [r[k] for r in ref], rtol=1e-9)
    assert np.isfinite(out["chi2"]).sum() > 100


def test_single_and_no_used_stratum():
    # one item, rest score: a single stratum, df 0; an item all correct: no stratum used.
    item0 = np.array([1, 0, 1, 1, 0, 1, 0, 0] * 3, np.uint8)
    g = np.array([0, 0, 0, 0, 1, 1, 1, 1] * 3, np.uint8)
    y = np.column_stack([item0, np.ones(24, np.uint8)]).ravel()
    out = _core.py_breslow_day_dif(item0, g, 24, 1, True, 0.05)
    assert out["df"][0] == 0 and np.isnan(out["chi2"][0]) and np.isfinite(out["alpha_mh"][0])
    two = _core.py_breslow_day_dif(y, g, 24, 2, True, 0.05)
    assert two["n_strata_used"][1] == 0 and np.isnan(two["alpha_mh"][1]) and np.isnan(two["df"][1])


@pytest.mark.parametrize(
    "y,g,msg",
    [
        (np.array([0, 2], np.uint8), np.array([0, 1], np.uint8), "y responses must be 0 or 1"),
        (np.array([0, 1], np.uint8), np.array([0, 2], np.uint8), "group labels must be 0 (reference) or 1 (focal)"),
    ],
)
def test_messages(y, g, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.py_breslow_day_dif(y, g, 2, 1, False, 0.05)


def test_int64_refused():
    with pytest.raises(TypeError):
        _core.py_breslow_day_dif(np.array([0, 1]), np.array([0, 1], np.uint8), 2, 1, False, 0.05)
