import re

import numpy as np
import pytest

from vozo_ortavel import _core

from dif_reference import mh_reference, simulate

META = ["anchor", "n_anchor", "rounds", "purify_converged", "purify_termination_reason"]


def test_mh_purified_uses_anchor_rows():
    y, g = simulate(n_persons=1000, n_items=10, dif_items=(0, 1), shift=1.5, seed=7)
    plain = _core.mantel_haenszel_dif(y, g, 1000, 10)
    out = _core.mantel_haenszel_dif_purified(y, g, 1000, 10)
    assert list(out)[-5:] == META and list(out)[:9] == list(plain)
    flagged0 = [c in ("B", "C") for c in plain["ets_class"]]
    assert any(flagged0) and out["rounds"] >= 1
    anchor = out["anchor"]
    assert out["n_anchor"] == sum(anchor) and not anchor[0] and not anchor[1]
    ref = mh_reference(y, g, anchor=anchor)
    np.testing.assert_allclose(out["chi2_mh"], [r["chi2_mh"] for r in ref], rtol=1e-12)
    np.testing.assert_allclose(out["std_p_dif"], [r["std_p_dif"] for r in ref], rtol=1e-12, atol=1e-15)
    if out["purify_converged"]:
        assert out["purify_termination_reason"] == "stable_flag_set"
        assert [c in ("B", "C") for c in out["ets_class"]] == [not a for a in anchor]


def test_nothing_flagged_and_insufficient_anchor():
    y, g = simulate(n_persons=300, n_items=6, dif_items=(), seed=8)
    out = _core.mantel_haenszel_dif_purified(y, g, 300, 6, min_anchor_items=100)
    plain = _core.mantel_haenszel_dif(y, g, 300, 6)
    if not any(c in ("B", "C") for c in plain["ets_class"]):
        assert out["purify_termination_reason"] == "stable_flag_set" and out["purify_converged"]
        assert out["rounds"] == 0 and out["anchor"] == [True] * 6 and out["n_anchor"] == 6
        assert out["chi2_mh"] == plain["chi2_mh"]
    y2, g2 = simulate(n_persons=1000, n_items=6, dif_items=(0,), shift=1.5, seed=9)
    out2 = _core.mantel_haenszel_dif_purified(y2, g2, 1000, 6, min_anchor_items=6)
    assert out2["purify_termination_reason"] == "insufficient_anchor_items"
    assert out2["rounds"] == 0 and out2["anchor"] == [True] * 6 and not out2["purify_converged"]
    assert out2["chi2_mh"] == _core.mantel_haenszel_dif(y2, g2, 1000, 6)["chi2_mh"]


def test_logistic_purified_and_round_limit():
    y, g = simulate(n_persons=1000, n_items=8, dif_items=(0, 2), shift=1.2, seed=10)
    out = _core.logistic_dif_purified(y, g, 1000, 8, max_rounds=1, min_anchor_items=0)
    assert list(out)[-5:] == META and "converged" in out
    assert out["rounds"] == 1
    assert out["purify_termination_reason"] in ("stable_flag_set", "max_rounds_reached")
    assert out["purify_converged"] == (out["purify_termination_reason"] == "stable_flag_set")
    assert not out["anchor"][0] and not out["anchor"][2] and out["n_anchor"] == sum(out["anchor"])


Y = np.array([0, 1, 1, 0], np.int64)
G = np.array([0, 1], np.int64)


@pytest.mark.parametrize("fn", [_core.mantel_haenszel_dif_purified, _core.logistic_dif_purified])
@pytest.mark.parametrize(
    "args,kw,msg",
    [
        ((Y, np.array([0, 2], np.int64), 2, 2), {}, "responses must be 0 or 1"),
        ((np.array([3, 0, 0, 0], np.int64), G, 2, 2), {}, "responses must be 0 or 1"),
        ((Y, G, 0, 2), {"max_rounds": 0}, "max_rounds must be >= 1"),
        ((Y, np.array([1, 1], np.int64), 2, 2), {}, "both a reference (0) and a focal (1) group must be present"),
    ],
)
def test_messages(fn, args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        fn(*args, **kw)
