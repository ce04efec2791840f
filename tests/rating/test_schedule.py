"""Game schedules shared by the Elo, FIDE and Glicko engines: validation, ordering, counters, lag."""

import re

import numpy as np
import pytest
from vozo_ortavel import _core

from rating_reference import elo as ref_elo


def u64(*x):
    return np.array(x, dtype=np.uint64)


def f64(*x):
    return np.array(x, dtype=np.float64)


def run(engine, periods, white, black, score, gamma, n=4):
    """Calls one engine on a schedule with neutral parameters for n players."""
    sched = (periods, white, black, score, gamma)
    if engine == "elo_rating":
        return _core.elo_rating(*sched, n, 1500.0, 32.0)
    if engine == "fide_rating":
        return _core.fide_rating(*sched, n, 1500.0, 10.0, 20.0, 40.0)
    return _core.glicko_rating(*sched, np.full(n, 1500.0), np.full(n, 200.0), 30.0, 350.0)


ENGINES = ["elo_rating", "fide_rating", "glicko_rating"]
OK = (u64(1), u64(0), u64(1), f64(1.0), f64(0.0))


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("sched, n, msg", [
    ((u64(), u64(0, 1, 2), u64(1), f64(1), f64(0)), 4, "{}: at least one game is required"),
    ((u64(1, 1), u64(0, 1), u64(1), f64(1, 1), f64(0, 0)), 4,
     "{}: length mismatch (periods 2, white 2, black 1, score 2, gamma 2)"),
    (OK, 1, "{}: at least two players are required"),
    (OK, 10001, "{}: n = 10001 exceeds the supported cap of 10000"),
    ((u64(1, 1), u64(0, 4), u64(1, 0), f64(1, 1), f64(0, 0)), 4,
     "{}: game 1 has player index out of range (white 4, black 0, n 4)"),
    ((u64(1), u64(2), u64(2), f64(1), f64(0)), 4, "{}: game 0 has white == black == 2 (self-play is not supported)"),
    ((u64(1), u64(0), u64(1), f64(np.nan), f64(0)), 4, "{}: game 0 has score NaN outside [0, 1]"),
    ((u64(1), u64(0), u64(1), f64(1.5), f64(0)), 4, "{}: game 0 has score 1.5 outside [0, 1]"),
    ((u64(1), u64(0), u64(1), f64(-0.25), f64(0)), 4, "{}: game 0 has score -0.25 outside [0, 1]"),
    ((u64(1), u64(0), u64(1), f64(np.inf), f64(0)), 4, "{}: game 0 has score inf outside [0, 1]"),
    ((u64(1), u64(0), u64(1), f64(1), f64(np.inf)), 4, "{}: game 0 has non-finite gamma"),
    # The first invalid game in input order is named, not the first in period order, and an
    # out-of-range index outranks a bad score of the same game.
    ((u64(9, 1, 0), u64(0, 7, 0), u64(1, 1, 0), f64(1, 2, 1), f64(0, 0, np.nan)), 4,
     "{}: game 1 has player index out of range (white 7, black 1, n 4)"),
])
def test_validation_messages(engine, sched, n, msg):
    with pytest.raises(ValueError, match=re.escape(msg.format(engine))):
        run(engine, *sched, n=n)


@pytest.mark.parametrize("engine", ENGINES)
def test_player_cap_boundary(engine):
    r = run(engine, *OK, n=10000)
    assert len(r["ratings"]) == 10000


def random_schedule(seed, n=6, g=40, labels=(3, 9, 4, 100)):
    rng = np.random.default_rng(seed)
    white = rng.integers(0, n, g)
    black = (white + rng.integers(1, n, g)) % n
    score = rng.choice([0.0, 0.5, 1.0, 0.25], g)
    return (u64(*rng.choice(labels, g)), u64(*white), u64(*black), f64(*score), f64(*rng.normal(0, 30, g)))


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("labels", [(3, 9, 4, 100), (3, 2**40 + 1, 300, 2**63 + 5, 256, 2**40)])
def test_period_order_is_a_stable_sort(engine, labels):
    sched = random_schedule(1, labels=labels)
    order = np.argsort(sched[0], kind="stable")
    a = run(engine, *sched, n=6)
    b = run(engine, *(x[order] for x in sched), n=6)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])
        assert a[key].dtype == (np.float64 if key in ("ratings", "deviations", "opponent") else np.uint64)


def test_elo_matches_reference_and_counters():
    sched = random_schedule(2)
    got = _core.elo_rating(*sched, 6, 1500.0, 24.0)
    want = ref_elo(*(list(x) for x in sched), 6, 1500.0, 24.0)
    assert list(got) == ["ratings", "games", "wins", "draws", "losses", "lag"]
    np.testing.assert_allclose(got["ratings"], want["ratings"], rtol=0, atol=1e-9)
    for key in ("games", "wins", "draws", "losses", "lag"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


@pytest.mark.parametrize("engine", ENGINES)
def test_lag_fractional_score_and_idle_player(engine):
    # Labels 1, 5, 100 are three consecutive periods; player 0 plays only in the first.
    # Player 3 never plays; the 0.75 game counts in games only.
    sched = (u64(1, 5, 100), u64(0, 1, 2), u64(1, 2, 1), f64(0.75, 1.0, 0.5), f64(0, 0, 0))
    r = run(engine, *sched, n=4)
    np.testing.assert_array_equal(r["lag"], [2, 0, 0, 0])
    np.testing.assert_array_equal(r["games"], [1, 3, 2, 0])
    np.testing.assert_array_equal(r["wins"], [0, 1, 0, 0])
    np.testing.assert_array_equal(r["draws"], [0, 1, 1, 0])
    np.testing.assert_array_equal(r["losses"], [0, 0, 1, 0])
    assert r["ratings"][3] == 1500.0


def test_arguments_are_typed():
    with pytest.raises(TypeError):
        _core.elo_rating(np.array([1], dtype=np.int64), *OK[1:], 2, 1500.0, 32.0)
    with pytest.raises(OverflowError):
        _core.elo_rating(*OK, -1, 1500.0, 32.0)
    with pytest.raises(ValueError, match=re.escape("fide_rating: game 0 has player index out of range")):
        _core.fide_rating(u64(1), u64(2**64 - 1), u64(1), f64(1), f64(0), 2, 1500.0, 1.0, 1.0, 1.0)
