import re

import numpy as np
import pytest

from vozo_ortavel import _core

from dif_reference import bh, ets_class, gappy, mh_reference, simulate

KEYS = ["item", "alpha_mh", "chi2_mh", "p_value", "mh_d_dif", "se_d_dif", "std_p_dif", "ets_class", "flagged_bh"]
FIELDS = KEYS[1:7]


@pytest.mark.parametrize("exclude", [False, True])
def test_matches_hand_computation(exclude):
    y, g = simulate(n_items=8, dif_items=(0, 3), shift=1.2)
    out = _core.mantel_haenszel_dif(y, g, 600, 8, exclude_studied_item=exclude)
    assert list(out) == KEYS
    ref = mh_reference(y, g, exclude=exclude)
    for f in FIELDS:
        np.testing.assert_allclose(out[f], [r[f] for r in ref], rtol=1e-12, atol=1e-14)
    assert out["item"] == list(range(8))
    assert out["ets_class"] == [ets_class(r["mh_d_dif"], r["p_value"], r["se_d_dif"]) for r in ref]
    assert out["flagged_bh"] == list(bh(out["p_value"], 0.05))
    assert out["flagged_bh"][0] and out["mh_d_dif"][0] < -1  # harder for the focal group: alpha > 1


@pytest.mark.parametrize("exclude", [False, True])
def test_gappy_score_levels_plain_and_purified(exclude):
    # Most score levels empty, both extremes held: the strata seen must be all the strata there are.
    y, g = gappy()
    out = _core.mantel_haenszel_dif(y, g, 400, 120, exclude_studied_item=exclude)
    ref = mh_reference(y, g, exclude=exclude)
    for f in FIELDS:
        np.testing.assert_allclose(out[f], [r[f] for r in ref], rtol=1e-12, atol=1e-14)
    pur = _core.mantel_haenszel_dif_purified(y, g, 400, 120, exclude_studied_item=exclude)
    assert pur["rounds"] >= 1 and not all(pur["anchor"])
    ref = mh_reference(y, g, exclude=exclude, anchor=pur["anchor"])
    for f in FIELDS:
        np.testing.assert_allclose(pur[f], [r[f] for r in ref], rtol=1e-12, atol=1e-14)


def test_single_stratum_two_by_two():
    # exclude_studied_item with one item: the whole sample is one 2x2 table.
    y = np.array([1] * 30 + [0] * 10 + [1] * 15 + [0] * 25, np.int64)
    g = np.array([0] * 40 + [1] * 40, np.int64)
    out = _core.mantel_haenszel_dif(y, g, 80, 1, True)
    A, B, C, D = 30.0, 10.0, 15.0, 25.0
    assert out["alpha_mh"][0] == pytest.approx(A * D / (B * C), rel=1e-14)
    e = 40 * 45 / 80
    v = 40 * 40 * 45 * 35 / (80**2 * 79)
    assert out["chi2_mh"][0] == pytest.approx((abs(A - e) - 0.5) ** 2 / v, rel=1e-14)
    assert out["std_p_dif"][0] == pytest.approx(15 / 40 - 30 / 40)


def test_uninformative_item_and_alpha_one():
    # item 0 answered correctly by all; item 1 identical tables in both groups.
    y = np.array([[1, 1], [1, 0], [1, 1], [1, 0]] * 5, np.int64).ravel()
    g = np.array([0, 0, 1, 1] * 5, np.int64)
    out = _core.mantel_haenszel_dif(y, g, 20, 2, True)
    for f in ["alpha_mh", "chi2_mh", "p_value", "mh_d_dif", "se_d_dif"]:
        assert np.isnan(out[f][0])
    assert out["std_p_dif"][0] == 0.0 and out["ets_class"][0] == "U" and out["flagged_bh"][0] is False
    assert out["alpha_mh"][1] == 1.0 and out["mh_d_dif"][1] == 0.0
    assert out["chi2_mh"][1] == 0.0 and out["p_value"][1] == 1.0 and out["ets_class"][1] == "A"


def test_bc_zero_gives_finite_chi2_but_undefined_alpha():
    # reference all correct, focal all wrong: B = C = 0 in the single stratum.
    y = np.array([1] * 10 + [0] * 10, np.int64)
    g = np.array([0] * 10 + [1] * 10, np.int64)
    out = _core.mantel_haenszel_dif(y, g, 20, 1, True)
    assert np.isfinite(out["chi2_mh"][0]) and out["p_value"][0] < 1e-3
    assert np.isnan(out["alpha_mh"][0]) and out["ets_class"][0] == "U" and out["flagged_bh"][0] is True


Y2 = np.array([0, 1, 1, 0], np.int64)
G2 = np.array([0, 1], np.int64)


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.array([0, 2], np.int64), G2, 5, 5), "y responses must be 0 or 1"),
        ((Y2, np.array([0, 3], np.int64), 2, 2), "group labels must be 0 (reference) or 1 (focal)"),
        ((Y2, G2, 0, 2), "n_persons and n_items must be >= 1"),
        ((Y2, G2, 2**40, 2**40), "n_persons * n_items overflow"),
        ((Y2, G2, 200001, 1000), "n_persons * n_items = 200001000 exceeds the cap 200000000"),
        ((Y2, G2, 2, 3), "y has 4 entries; expected 6"),
        ((Y2, G2, 4, 1), "group has 2 entries; expected 4"),
        ((Y2, np.array([0, 0], np.int64), 2, 2), "both a reference (0) and a focal (1) group must be present"),
        ((Y2, G2, 2, 2, False, 0.0), "fdr_q must be in (0, 1]"),
        ((Y2, G2, 2, 2, False, float("nan")), "fdr_q must be in (0, 1]"),
        ((Y2, G2, 2, 2, False, 1.5), "fdr_q must be in (0, 1]"),
    ],
)
def test_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.mantel_haenszel_dif(*args)


@pytest.mark.parametrize("entry", ["mantel_haenszel_dif", "mantel_haenszel_dif_purified", "logistic_dif",
                                   "logistic_dif_purified", "sibtest"])
@pytest.mark.parametrize("n_persons,n_items,msg", [
    (200001, 1000, "n_persons * n_items = 200001000 exceeds the cap 200000000"),
    (2**40, 2**40, "n_persons * n_items overflow"),
])
def test_cell_budget_comes_before_the_responses(entry, n_persons, n_items, msg):
    # The budget depends on the sizes alone: it refuses before the responses (invalid here) are read.
    bad = np.array([2, 3], np.int64)
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        getattr(_core, entry)(bad, bad, n_persons, n_items)


def test_fdr_q_one_accepted():
    assert len(_core.mantel_haenszel_dif(Y2, G2, 2, 2, False, 1.0)["item"]) == 2
