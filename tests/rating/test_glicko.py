"""Glicko rating and white's expected score for two-player game rows."""

import math
import re

import numpy as np
import pytest
from vozo_ortavel import _core

from rating_reference import G3, glicko as ref_glicko

u64 = lambda *x: np.array(x, dtype=np.uint64)  # noqa: E731
i64 = lambda *x: np.array(x, dtype=np.int64)  # noqa: E731
f64 = lambda *x: np.array(x, dtype=np.float64)  # noqa: E731


def test_glickman_worked_example():
    # Glickman's example: 1500 (RD 200) beats 1400 (30), loses to 1550 (100) and to 1700 (300):
    # new rating 1464, new RD 151.4.
    sched = (u64(1, 1, 1), u64(0, 0, 0), u64(1, 2, 3), f64(1, 0, 0), f64(0, 0, 0))
    r = _core.glicko_rating(*sched, f64(1500, 1400, 1550, 1700), f64(200, 30, 100, 300), 0.0, 350.0)
    assert list(r) == ["ratings", "deviations", "games", "wins", "draws", "losses", "lag"]
    assert abs(r["ratings"][0] - 1464) < 0.5
    assert abs(r["deviations"][0] - 151.4) < 0.2


def test_matches_reference_with_growth_and_cap():
    rng = np.random.default_rng(11)
    n, g = 6, 60
    white = rng.integers(0, n, g)
    black = (white + rng.integers(1, n, g)) % n
    sched = (u64(*rng.choice([1, 2, 3, 7, 8], g)), u64(*white), u64(*black), f64(*rng.choice([0, 0.5, 1, 0.3], g)),
             f64(*rng.normal(0, 40, g)))
    init_r, init_d = rng.normal(1500, 150, n), rng.uniform(50, 300, n)
    got = _core.glicko_rating(*sched, init_r, init_d, 60.0, 300.0)
    want = ref_glicko(*(list(x) for x in sched), list(init_r), list(init_d), 60.0, 300.0)
    for key in ("ratings", "deviations"):
        np.testing.assert_allclose(got[key], want[key], rtol=1e-12, err_msg=key)
    for key in ("games", "wins", "draws", "losses", "lag"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_deviation_growth_uses_lag_and_cap():
    # A player who stops playing keeps the deviation of the last period played.
    sched = (u64(1, 2, 3, 4), u64(0, 1, 1, 0), u64(1, 2, 2, 2), f64(1, 0.5, 0.5, 1), f64(0, 0, 0, 0))
    init_r, init_d = f64(1500, 1500, 1500), f64(100, 100, 350)
    head = _core.glicko_rating(*(x[:1] for x in sched), init_r, init_d, 20.0, 350.0)
    upto3 = _core.glicko_rating(*(x[:3] for x in sched), init_r, init_d, 20.0, 350.0)
    assert upto3["deviations"][0] == head["deviations"][0]
    assert upto3["lag"][0] == 2
    # Before period 4 player 0 gets 3 * cval^2; the reference spells the rule out independently.
    full = _core.glicko_rating(*sched, init_r, init_d, 20.0, 350.0)
    want = ref_glicko(*(list(x) for x in sched), list(init_r), list(init_d), 20.0, 350.0)
    np.testing.assert_allclose(full["deviations"], want["deviations"], rtol=1e-12)
    np.testing.assert_array_equal(full["lag"], [0, 1, 0])


def test_growth_is_capped_at_rdmax():
    Q = math.log(10) / 400
    r = _core.glicko_rating(u64(1), u64(0), u64(1), f64(1.0), f64(0.0), f64(1500, 1500), f64(350, 100), 20.0, 350.0)
    g_opp = 1 / math.sqrt(1 + G3 * (100 ** 2 + 20 ** 2))
    var = 1 / (1 / 350 ** 2 + Q * Q * g_opp ** 2 * 0.25)
    np.testing.assert_allclose(r["deviations"][0], math.sqrt(var), rtol=1e-13)
    np.testing.assert_allclose(r["ratings"][0], 1500 + Q * var * g_opp * 0.5, rtol=1e-14)


def test_equal_players_move_symmetrically():
    r = _core.glicko_rating(u64(1), u64(0), u64(1), f64(1.0), f64(0.0), f64(1500, 1500), f64(350, 350), 0.0, 350.0)
    np.testing.assert_allclose(r["ratings"] - 1500, np.array([1, -1]) * (r["ratings"][0] - 1500), rtol=1e-14)
    assert r["deviations"][0] == r["deviations"][1] < 350
    # With an advantage for white, a draw moves white down and black up.
    d = _core.glicko_rating(u64(1), u64(0), u64(1), f64(0.5), f64(50.0), f64(1500, 1500), f64(350, 350), 0.0, 350.0)
    assert d["ratings"][0] < 1500 < d["ratings"][1]


SCHED = (u64(1), u64(0), u64(1), f64(1), f64(0))


@pytest.mark.parametrize("init_r, init_d, cval, rdmax, msg", [
    (f64(1500, 1500), f64(200), 0.0, 350.0, "glicko_rating: init_rating (len 2) and init_dev (len 1) must match"),
    (f64(1500, 1500), f64(200, 200), 0.0, 0.0, "glicko_rating: rdmax 0 must be finite and > 0"),
    (f64(1500, 1500), f64(200, 200), 0.0, np.inf, "glicko_rating: rdmax inf must be finite and > 0"),
    (f64(1500, 1500), f64(200, 200), -0.5, 350.0, "glicko_rating: cval -0.5 must be finite and >= 0"),
    (f64(1500, np.nan), f64(200, 0.0), 0.0, 350.0, "glicko_rating: init_rating[1] is not finite"),
    (f64(1500, 1500), f64(200, 0.0), 0.0, 350.0, "glicko_rating: init_dev[1] = 0 must be finite and > 0"),
    (f64(1500, 1500), f64(351, 200), 0.0, 350.0, "glicko_rating: init_dev[0] = 351 exceeds rdmax 350"),
])
def test_glicko_validation(init_r, init_d, cval, rdmax, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.glicko_rating(*SCHED, init_r, init_d, cval, rdmax)


def test_negative_zero_cval_passes():
    _core.glicko_rating(*SCHED, f64(1500, 1500), f64(200, 200), -0.0, 350.0)


def predict(ratings, white, black, gamma=None, deviations=None, games=None, tng=0, trat_rating=None,
            trat_deviation=None, thresh=None):
    ratings = f64(*ratings)
    games = u64(*([10] * len(ratings))) if games is None else u64(*games)
    gamma = f64(*([0.0] * len(white))) if gamma is None else f64(*gamma)
    dev = None if deviations is None else f64(*deviations)
    return _core.predict_rating_two(ratings, dev, games, i64(*white), i64(*black), gamma, tng, trat_rating,
                                    trat_deviation, thresh)


def logistic(x):
    return 1 / (1 + 10 ** (x / 400))


def test_predict_two_closed_forms():
    p = predict([1600, 1400, np.nan], [0, 1, 0, -1, -1], [1, 0, 2, 1, -1], gamma=[0, 50, 0, 0, 0])
    assert p.dtype == np.float64 and p.shape == (5,)
    np.testing.assert_allclose(p[:2], [logistic(-200), logistic(200 - 50)], rtol=1e-15)
    assert np.isnan(p[2:]).all()
    # A replacement fills the unmatched and unrated sides; deviations attenuate the difference.
    p = predict([1600, 1400, np.nan], [0, -1, 2], [1, 0, 1], trat_rating=1500.0)
    np.testing.assert_allclose(p, [logistic(-200), logistic(100), logistic(-100)], rtol=1e-15)
    p = predict([1600, 1400], [0], [1], deviations=[100, 200])
    att = 1 / math.sqrt((100 ** 2 + 200 ** 2) * G3 + 1)
    np.testing.assert_allclose(p, [logistic(-200 * att)], rtol=1e-15)
    p = predict([1600, 1400], [0, -1], [1, 0], deviations=[100, np.nan], trat_rating=1500.0, trat_deviation=50.0)
    att = 1 / math.sqrt((100 ** 2 + 50 ** 2) * G3 + 1)
    np.testing.assert_allclose(p, [logistic(-200 * att), logistic(100 * att)], rtol=1e-15)


def test_predict_two_tng_and_thresh():
    p = predict([1600, 1400], [0, 0], [1, 1], games=[4, 9], tng=5)
    assert np.isnan(p).all()
    p = predict([1500, 1500, 1400], [0, 2, 0], [1, 0, 2], thresh=0.5)
    np.testing.assert_array_equal(p, [1.0, 0.0, 1.0])  # exactly 0.5 becomes 1
    p = predict([1500, 1500], [0, -1], [1, 0], thresh=0.5)
    assert p[0] == 1.0 and np.isnan(p[1])


@pytest.mark.parametrize("kwargs, msg", [
    (dict(ratings=[1500]), "predict_rating_two: number of players must be in 2..=10000, got 1"),
    (dict(games=[1, 2, 3]), "predict_rating_two: games length 3 != number of players 2"),
    (dict(deviations=[1.0]), "predict_rating_two: deviations length 1 != number of players 2"),
    (dict(deviations=[1.0, np.inf], ratings=[np.inf, 1]),
     "predict_rating_two: deviations must not be infinite (NaN = missing)"),
    (dict(ratings=[-np.inf, np.nan]), "predict_rating_two: ratings must not be infinite (NaN = missing)"),
    (dict(white=[], black=[]), "predict_rating_two: at least one game row is required"),
    (dict(black=[1, 0]), "predict_rating_two: white/black/gamma lengths must match, got 1/2/1"),
    (dict(gamma=[np.nan]), "predict_rating_two: gamma must be finite"),
    (dict(trat_rating=np.inf), "predict_rating_two: trat rating must be finite"),
    (dict(trat_rating=1500.0, deviations=[1.0, 1.0]), "predict_rating_two: trat deviation must be finite"),
    (dict(thresh=np.nan), "predict_rating_two: thresh must be finite"),
    (dict(white=[0, -2], black=[1, 5]), "predict_rating_two: player index -2 out of range (-1 = unmatched, else 0..2)"),
    (dict(white=[0, 1], black=[2, 1]), "predict_rating_two: player index 2 out of range (-1 = unmatched, else 0..2)"),
    (dict(white=[1, 0], black=[1, 7]), "predict_rating_two: self-play rows are not allowed"),
])
def test_predict_two_validation(kwargs, msg):
    args = dict(ratings=[1500, 1500], white=[0], black=[1])
    args.update(kwargs)
    if "gamma" not in args:
        args["gamma"] = [0.0] * len(args["white"])
    with pytest.raises(ValueError, match=re.escape(msg)):
        predict(**args)


def test_predict_two_accepts_unmatched_rows_and_nan():
    p = predict([np.nan, 1500], [-1, 0], [-1, 1])
    assert np.isnan(p).all()
