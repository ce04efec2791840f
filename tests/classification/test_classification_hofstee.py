import re

import numpy as np
import pytest

from vozo_ortavel import _core as c


def test_all_fifty():
    r = c.py_hofstee(np.full(20, 50.0), 40, 60, 0, 100)
    assert list(r) == ["cut_score", "fail_rate", "failed", "cum_freq_percent"]
    assert r["cut_score"] == pytest.approx(5200 / 105, rel=1e-14)
    assert r["fail_rate"] == pytest.approx(100 * 55 / 105, rel=1e-13) and not r["failed"]
    cum = r["cum_freq_percent"]
    assert isinstance(cum, np.ndarray) and cum.shape == (101,)
    assert (cum[:50] == 0).all() and (cum[50:] == 100).all()


def test_curve_bins_and_intersection_geometry():
    rng = np.random.default_rng(5)
    s = np.round(rng.uniform(20, 90, 300), 1)
    r = c.py_hofstee(s, 40, 70, 10, 60)
    ref = np.array([100 * (np.where(s <= 0, 0, np.ceil(s)) <= i).mean() for i in range(101)])
    np.testing.assert_allclose(r["cum_freq_percent"], ref, rtol=1e-14)
    # The cut lies on the diagonal and on the piecewise-linear curve.
    x, y = r["cut_score"], r["fail_rate"]
    assert y == pytest.approx(60 + (x - 40) * (10 - 60) / 30, abs=1e-9)
    assert y == pytest.approx(np.interp(x, np.arange(101), ref), abs=1e-9) and not r["failed"]


@pytest.mark.parametrize(
    "scores,box,cut,rate",
    [
        (np.zeros(10), (40, 60, 10, 30), 40.0, 100.0),
        (np.full(10, 100.0), (40, 60, 10, 30), 60.0, 0.0),
    ],
)
def test_fallbacks(scores, box, cut, rate):
    r = c.py_hofstee(scores, *box)
    assert (r["cut_score"], r["fail_rate"], r["failed"]) == (cut, rate, True)


def test_vertical_diagonal():
    s = np.arange(0.0, 100.0, 1.0)
    r = c.py_hofstee(s, 45, 45, 10, 90)
    assert r["cut_score"] == 45 and not r["failed"]


@pytest.mark.parametrize(
    "scores,box,msg",
    [
        (np.zeros(0), (40, 60, 10, 30), "scores must be non-empty"),
        (np.array([np.nan]), (40, 60, 10, 30), "scores must be finite"),
        (np.array([100.5]), (40, 60, 10, 30), "scores must lie in [0, 100]"),
        (np.array([50.0]), (101, 60, 10, 30), "min_cut must be finite and in [0, 100]"),
        (np.array([50.0]), (40, 60, 10, np.inf), "max_fail must be finite and in [0, 100]"),
        (np.array([50.0]), (60, 40, 10, 30), "min_cut must not exceed max_cut"),
        (np.array([50.0]), (40, 60, 30, 10), "min_fail must not exceed max_fail"),
        (np.array([50.0]), (40, 40, 10, 10), "zero-length Hofstee diagonal (min_cut == max_cut and min_fail == max_fail) is unsupported"),
        (np.full(4, 100.0), (20, 30, 0, 0), "collinear overlap between score ogive and Hofstee diagonal is unsupported"),
    ],
)
def test_failures(scores, box, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.py_hofstee(scores, *box)
