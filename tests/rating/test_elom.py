"""Multiplayer Elo over events with empty seats, and mean-centred predictions for event rows."""

import re

import numpy as np
import pytest
from vozo_ortavel import _core

from rating_reference import elom as ref_elom

u64 = lambda *x: np.array(x, dtype=np.uint64)  # noqa: E731
i64 = lambda *x: np.array(x, dtype=np.int64)  # noqa: E731
f64 = lambda *x: np.array(x, dtype=np.float64)  # noqa: E731
NAN = np.nan


def elom(periods, players, scores, base, n=6, ratings=None, games=None, lag=None, places=None, mode="scalar",
         k=1.0, gv=1.0, kv=1.0, placing=False):
    nn = len(base)
    ratings = f64(*([1500.0] * n)) if ratings is None else f64(*ratings)
    games = u64(*([0] * n)) if games is None else u64(*games)
    lag = u64(*([0] * n)) if lag is None else u64(*lag)
    places = u64(*([0] * (n * nn))) if places is None else u64(*places)
    return _core.elom_rating(u64(*periods), i64(*players), f64(*scores), f64(*base), ratings, games, lag, places,
                             mode, k, gv, kv, placing)


@pytest.mark.parametrize("base, players, scores, earned", [
    # nn = 4, one empty seat: reduced base (3, 0, -3); two empty seats: (3, 0).
    ((3, 1, -1, -3), (0, 1, -1, 2), (9, 5, NAN, 1), (3, 0, -3)),
    ((3, 1, -1, -3), (-1, 1, -1, 2), (NAN, 5, NAN, 7), (0, 3)),
    # nn = 3, one empty seat: (1, 0).
    ((1, 0.5, 0), (0, -1, 1), (2, NAN, 3), (0, 1)),
    # Ties share the smaller place; the next player takes place 3.
    ((3, 1, -1, -3), (0, 1, 2, 3), (5, 5, 1, 0), (3, 3, -1, -3)),
])
def test_places_and_base_values(base, players, scores, earned):
    # All players equal: corrections vanish and K = 1 gives the base values earned.
    r = elom([1], players, scores, base)
    occupied = [p for p in players if p >= 0]
    np.testing.assert_allclose(r["ratings"][occupied] - 1500, earned, rtol=0, atol=1e-12)


def test_placing_reverses_the_order():
    base = (3, 1, -1, -3)
    points = elom([1], (0, 1, 2, 3), (1, 2, 3, 4), base)
    positions = elom([1], (0, 1, 2, 3), (1, 2, 3, 4), base, placing=True)
    places = lambda r: r["places"].reshape(6, 4)[:4].argmax(axis=1) + 1  # noqa: E731
    np.testing.assert_array_equal(places(points), [4, 3, 2, 1])
    np.testing.assert_array_equal(places(positions), [1, 2, 3, 4])


def test_matches_reference_over_periods():
    rng = np.random.default_rng(3)
    n, nn, g = 7, 4, 30
    players, scores = [], []
    for _ in range(g):
        seats = list(rng.choice(n, nn, replace=False))
        seats[rng.integers(0, nn)] = -1 if rng.random() < 0.4 else seats[0]
        if len(set(s for s in seats if s >= 0)) < sum(s >= 0 for s in seats):
            seats[0] = -1
        players += seats
        scores += [NAN if s < 0 else float(rng.integers(0, 4)) for s in seats]
    periods = sorted(rng.integers(0, 8, g))
    base = [4.0, 1.5, -1.0, -4.5]
    ratings = list(rng.normal(1500, 80, n))
    init_games = list(rng.integers(0, 300, n))
    init_lag = list(rng.integers(0, 3, n))
    init_places = list(rng.integers(0, 5, n * nn))
    for kfac, mode in ((("scalar", 16.0), dict(mode="scalar", k=16.0)),
                       (("kriichi", 400.0, 0.2), dict(mode="kriichi", gv=400.0, kv=0.2))):
        got = elom(periods, players, scores, base, n=n, ratings=ratings, games=init_games, lag=init_lag,
                   places=init_places, **mode)
        want = ref_elom(periods, players, scores, base, ratings, init_games, init_lag, init_places, kfac, False)
        assert list(got) == ["ratings", "games", "places", "lag"]
        np.testing.assert_allclose(got["ratings"], want["ratings"], rtol=1e-13)
        for key in ("games", "places", "lag"):
            assert got[key].dtype == np.uint64
            np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_kriichi_factor_and_period_batching():
    # K = 1 for a new player, 0.6 after 200 events, 0.2 from 400 on; both events of a period use
    # the start-of-period ratings and their sums add.
    base = (1, -1)
    r = elom([1, 1], (0, 1, 2, 3), (1, 0, 1, 0), base, n=4, games=(0, 200, 400, 1000), mode="kriichi", gv=400.0,
             kv=0.2)
    np.testing.assert_allclose(r["ratings"] - 1500, [1, -0.6, 0.2, -0.2], rtol=0, atol=1e-12)
    r = elom([1, 1], (0, 1, 0, 1), (1, 0, 1, 0), base, n=2, k=10.0)
    np.testing.assert_allclose(r["ratings"], [1520, 1480])
    np.testing.assert_array_equal(r["games"], [2, 2])
    np.testing.assert_array_equal(r["places"], [2, 0, 0, 2])


def test_lag_and_idle_players():
    r = elom([1, 2, 3], (0, 1, 0, 2, 0, 1), (1, 0, 1, 0, 1, 0), (1, -1), n=4, games=(0, 0, 0, 5))
    np.testing.assert_array_equal(r["lag"], [0, 0, 1, 3])
    assert r["ratings"][3] == 1500.0 and r["games"][3] == 5


def test_kfac_mode_is_matched_exactly():
    with pytest.raises(ValueError, match=re.escape('elom_rating: kfac_mode "Scalar" must be "scalar" or "kriichi"')):
        elom([1], (0, 1), (1, 0), (1, -1), mode="Scalar")
    msg = 'elom_rating: kfac_mode "a\\"b\\\\c\\n" must be "scalar" or "kriichi"'
    with pytest.raises(ValueError, match=re.escape(msg)):
        elom([1], (0, 1), (1, 0), (1, -1), mode='a"b\\c\n')
    # The factors of the other mode are not checked.
    elom([1], (0, 1), (1, 0), (1, -1), mode="scalar", k=1.0, gv=np.nan, kv=-5.0)


BIG = 2**64 - 1


@pytest.mark.parametrize("kwargs, msg", [
    (dict(n=1), "elom_rating: at least two players are required"),
    (dict(n=10001), "elom_rating: n = 10001 exceeds the supported cap of 10000"),
    (dict(base=(1,)), "elom_rating: base length 1 must be in 2..=64 (seats per event)"),
    (dict(base=tuple(range(65))), "elom_rating: base length 65 must be in 2..=64 (seats per event)"),
    (dict(base=(1, np.inf)), "elom_rating: base scores must be finite"),
    (dict(periods=[]), "elom_rating: at least one event is required"),
    (dict(scores=(1, 0, 2)), "elom_rating: players (len 2) and scores (len 3) must both have g * nn = 2 entries"),
    (dict(ratings=(1500, np.nan)), "elom_rating: init_ratings must be finite"),
    (dict(games=(0,)), "elom_rating: init_games (len 1) and init_lag (len 2) must have length n = 2"),
    (dict(places=(0,)), "elom_rating: init_places (len 1) must have n * nn = 4 entries"),
    (dict(periods=[1, 1, 0], players=(0, 1) * 3, scores=(1, 0) * 3),
     "elom_rating: periods must be non-decreasing"),
    (dict(lag=(0, BIG)), "elom_rating: init_games/init_lag for player 1 is too large to update without u64 overflow"),
    (dict(places=(0, 0, BIG, 0)), "elom_rating: an init_places count is too large to update without u64 overflow"),
    (dict(mode="kriichi", gv=0.0), "elom_rating: kriichi gv 0 must be finite and > 0"),
    (dict(mode="kriichi", gv=10.0, kv=1.5), "elom_rating: kriichi kv 1.5 must be finite and in (0, 1]"),
    (dict(mode="kriichi", gv=10.0, kv=np.nan), "elom_rating: kriichi kv NaN must be finite and in (0, 1]"),
    (dict(k=-2.0), "elom_rating: scalar K-factor -2 must be finite and > 0"),
    (dict(players=(0, -1), scores=(1, 0.5)),
     "elom_rating: event 0 seat 1 is empty (player -1) but has a non-NaN score 0.5; empty seats require NaN scores"),
    (dict(scores=(np.inf, 0)), "elom_rating: event 0 seat 0 (player 0) has non-finite score inf"),
    (dict(players=(0, -3)), "elom_rating: event 0 seat 1 has player -3 outside 0..2 (or -1 for an empty seat)"),
    (dict(players=(0, 2)), "elom_rating: event 0 seat 1 has player 2 outside 0..2 (or -1 for an empty seat)"),
    (dict(players=(0, -1), scores=(1, NAN)), "elom_rating: event 0 has 1 empty seats; at most nn - 2 = 0 are supported"),
    (dict(players=(1, 1)), "elom_rating: event 0 lists player 1 more than once"),
])
def test_elom_validation(kwargs, msg):
    args = dict(periods=[1], players=(0, 1), scores=(1, 0), base=(1, -1), n=2)
    args.update(kwargs)
    with pytest.raises(ValueError, match=re.escape(msg)):
        elom(**args)


def test_overflow_bound_is_exact():
    elom([1], (0, 1), (1, 0), (1, -1), n=2, games=(BIG - 1, 0), places=(0, 0, 0, BIG - 1))
    with pytest.raises(ValueError, match="player 0 is too large"):
        elom([1], (0, 1), (1, 0), (1, -1), n=2, games=(BIG, 0))


def multi(ratings, players, nr, np_, games=None, tng=0, trat=None, placing=False):
    games = u64(*([10] * len(ratings))) if games is None else u64(*games)
    return _core.predict_rating_multi(f64(*ratings), games, i64(*players), nr, np_, tng, trat, placing)


def test_predict_multi_rows():
    p = multi([1600, 1400, 1500], [0, 1, 1, -1, 2, 0, 1, 2], 2, 4)
    assert p.dtype == np.float64 and p.shape == (8,)
    m0 = (1600 + 1400 + 1400) / 3
    np.testing.assert_allclose(p[:3], [(1600 - m0) / 40, (1400 - m0) / 40, (1400 - m0) / 40], rtol=1e-14)
    assert np.isnan(p[3])
    np.testing.assert_allclose(p[4:], [0, 2.5, -2.5, 0], atol=1e-12)
    np.testing.assert_allclose(multi([1600, 1400], [0, 1], 1, 2), [2.5, -2.5])
    np.testing.assert_array_equal(multi([1600, 1400], [0, 1], 1, 2, placing=True), [1, 2])
    # Ties take the smaller rank; NaN stays NaN.
    r = multi([1600, 1400, 1600], [0, 1, 2, -1], 1, 4, placing=True)
    np.testing.assert_array_equal(r[:3], [1, 3, 1])
    assert np.isnan(r[3])


def test_predict_multi_missing_and_replacement():
    # An empty seat and an under-played player are missing, or take trat.
    p = multi([1600, 1400, 1700], [0, -1, 1, 2], 1, 4, games=(10, 10, 2), tng=5)
    np.testing.assert_allclose(p[[0, 2]], [2.5, -2.5])
    assert np.isnan(p[[1, 3]]).all()
    p = multi([1600, 1400, np.nan], [0, -1, 1, 2], 1, 4, trat=1500.0)
    np.testing.assert_allclose(p, [2.5, 0, -2.5, 0], atol=1e-12)
    p = multi([np.nan, np.nan], [0, 1], 1, 2)
    assert np.isnan(p).all()


@pytest.mark.parametrize("kwargs, msg", [
    (dict(ratings=[1500]), "predict_rating_multi: number of players must be in 2..=10000, got 1"),
    (dict(games=(1,)), "predict_rating_multi: games length 1 != number of players 2"),
    (dict(ratings=[1500, np.inf]), "predict_rating_multi: ratings must not be infinite (NaN = missing)"),
    (dict(nr=0), "predict_rating_multi: at least one event row is required"),
    (dict(np_=1), "predict_rating_multi: seats per event must be in 2..=1000, got 1"),
    (dict(np_=1001), "predict_rating_multi: seats per event must be in 2..=1000, got 1001"),
    (dict(nr=2**63, np_=4), "predict_rating_multi: nr * np overflows usize (nr = 9223372036854775808, np = 4)"),
    (dict(nr=2), "predict_rating_multi: players length 2 != nr*np = 4"),
    (dict(trat=np.nan), "predict_rating_multi: trat must be finite"),
    (dict(players=[0, -2]), "predict_rating_multi: player index -2 out of range (-1 = empty, else 0..2)"),
    (dict(players=[2, 0]), "predict_rating_multi: player index 2 out of range (-1 = empty, else 0..2)"),
])
def test_predict_multi_validation(kwargs, msg):
    args = dict(ratings=[1500, 1500], players=[0, 1], nr=1, np_=2)
    args.update(kwargs)
    with pytest.raises(ValueError, match=re.escape(msg)):
        multi(**args)
