"""Elo with a constant K-factor and the FIDE K-factor schedule with elite flags and opponent means."""

import re

import numpy as np
import pytest
from vozo_ortavel import _core

from rating_reference import fide as ref_fide

u64 = lambda *x: np.array(x, dtype=np.uint64)  # noqa: E731
f64 = lambda *x: np.array(x, dtype=np.float64)  # noqa: E731


@pytest.mark.parametrize("gamma, score, kfac, moves", [
    (0.0, 1.0, 32.0, (16.0, -16.0)),
    (400.0, 1.0, 11.0, (1.0, -1.0)),        # E_w = 10/11
    (400.0, 0.0, 11.0, (-10.0, 10.0)),
    (0.0, 1.0, 0.0, (0.0, 0.0)),
    (0.0, 1.0, -32.0, (-16.0, 16.0)),       # negative K moves winners down
])
def test_elo_single_game_closed_forms(gamma, score, kfac, moves):
    r = _core.elo_rating(u64(1), u64(0), u64(1), f64(score), f64(gamma), 2, 1500.0, kfac)
    np.testing.assert_allclose(r["ratings"] - 1500.0, moves, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(r["games"], [1, 1])


def test_elo_games_of_a_period_use_its_start_ratings():
    # Two wins in one period: both at E = 0.5, so +2 * 16; in two periods the second win is worth less.
    one = _core.elo_rating(u64(1, 1), u64(0, 0), u64(1, 1), f64(1, 1), f64(0, 0), 2, 1500.0, 32.0)
    two = _core.elo_rating(u64(1, 2), u64(0, 0), u64(1, 1), f64(1, 1), f64(0, 0), 2, 1500.0, 32.0)
    np.testing.assert_allclose(one["ratings"], [1532.0, 1468.0], rtol=0, atol=1e-12)
    second = 32 * (1 - 1 / (1 + 10 ** (-32 / 400)))
    np.testing.assert_allclose(two["ratings"], [1516 + second, 1484 - second], rtol=0, atol=1e-9)


@pytest.mark.parametrize("fn, args, msg", [
    (_core.elo_rating, (2, np.inf, 32.0), "elo_rating: init must be finite"),
    (_core.elo_rating, (2, 1500.0, np.nan), "elo_rating: kfac must be finite"),
    (_core.fide_rating, (2, np.nan, 1.0, 1.0, 1.0), "fide_rating: init must be finite"),
    (_core.fide_rating, (2, 1500.0, 1.0, np.inf, 1.0), "fide_rating: all kv components must be finite"),
])
def test_parameter_checks_come_before_game_checks(fn, args, msg):
    bad_games = (u64(1), u64(0), u64(0), f64(2.0), f64(0))
    with pytest.raises(ValueError, match=re.escape(msg)):
        fn(*bad_games, *args)


def schedule(seed, n, g, n_periods):
    rng = np.random.default_rng(seed)
    white = rng.integers(0, n, g)
    black = (white + rng.integers(1, n, g)) % n
    return (u64(*np.sort(rng.integers(0, n_periods, g))), u64(*white), u64(*black),
            f64(*rng.choice([0.0, 0.5, 1.0], g)), f64(*rng.normal(0, 20, g)))


def test_fide_matches_reference_over_the_thresholds():
    # Strong K-factors push ratings across 2400 and game counts across 30 within the schedule.
    sched = schedule(6, 5, 300, 12)
    got = _core.fide_rating(*sched, 5, 2350.0, 10.0, 20.0, 40.0)
    want = ref_fide(*(list(x) for x in sched), 5, 2350.0, 10.0, 20.0, 40.0)
    assert list(got) == ["ratings", "games", "wins", "draws", "losses", "lag", "elite", "opponent"]
    assert got["elite"].dtype == np.uint64 and set(got["elite"]) <= {0, 1}
    assert 0 < got["elite"].sum() < 5
    assert (got["ratings"][got["elite"] == 1] < 2400).any()  # elite is never cleared
    np.testing.assert_allclose(got["ratings"], want["ratings"], rtol=0, atol=1e-8)
    np.testing.assert_allclose(got["opponent"], want["opponent"], rtol=1e-13)
    for key in ("games", "wins", "draws", "losses", "lag", "elite"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_fide_equal_factors_reduce_to_elo():
    sched = schedule(6, 7, 120, 9)
    fide = _core.fide_rating(*sched, 7, 2390.0, 24.0, 24.0, 24.0)
    elo = _core.elo_rating(*sched, 7, 2390.0, 24.0)
    np.testing.assert_array_equal(fide["ratings"], elo["ratings"])


def test_fide_k_factor_schedule():
    # Period 1: every player uses kv2, even at init 2400; player 0 ends at 2420 and is elite from then on.
    r = _core.fide_rating(u64(1, 2), u64(0, 0), u64(1, 1), f64(1, 1), f64(0, 0), 3, 2400.0, 10.0, 20.0, 40.0)
    e = 1 / (1 + 10 ** ((2380 - 2420) / 400))
    np.testing.assert_allclose(r["ratings"][:2], [2420 + 10 * (1 - e), 2380 - 40 * (1 - e)], rtol=0, atol=1e-9)
    # Idle player 2 stays at 2400, which qualifies at the end of a period.
    np.testing.assert_array_equal(r["elite"], [1, 0, 1])
    assert r["opponent"][2] == 0.0 and r["lag"][2] == 0
    np.testing.assert_allclose(r["opponent"][:2], [(2380 + r["ratings"][1]) / 2, (2420 + r["ratings"][0]) / 2])


def test_fide_game_count_is_taken_before_the_period():
    # 29 draws at equal ratings change nothing; the win of period 2 still uses kv2 (29 earlier
    # games), the win of period 3 uses kv1 (31 earlier games).
    n_games = 31
    periods = [1] * 29 + [2, 3]
    sched = (u64(*periods), u64(*([0] * n_games)), u64(*([1] * n_games)), f64(*([0.5] * 29 + [1, 1])),
             f64(*([0] * n_games)))
    r = _core.fide_rating(*sched, 2, 1500.0, 5.0, 7.0, 9.0)
    a0, b0 = 1500 + 9 * 0.5, 1500 - 9 * 0.5
    e = 1 / (1 + 10 ** ((b0 - a0) / 400))
    np.testing.assert_allclose(r["ratings"], [a0 + 7 * (1 - e), b0 - 7 * (1 - e)], rtol=0, atol=1e-9)
