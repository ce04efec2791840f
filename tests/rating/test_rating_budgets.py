"""The schedule lengths and the player cap of the five period-based engines are checked before any
schedule array is borrowed or its player indices copied: the arrays below are strided, so borrowing them
would fail first as not contiguous, and only a check made up front gives the engine's own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core


def strided(n, dtype=np.uint64):
    """n zeros that are not contiguous: reading them as one slice fails."""
    return np.zeros(2 * n, dtype)[::2]


def games(g=3, white=3):
    return strided(g), strided(white), strided(g), strided(g, float), strided(g, float)


def players(n):
    return np.full(n, 1500.0), np.full(n, 100.0)


ENGINES = {
    "elo_rating": lambda s, n: _core.elo_rating(*s, n, 1500.0, 20.0),
    "fide_rating": lambda s, n: _core.fide_rating(*s, n, 1500.0, 40.0, 20.0, 10.0),
    "glicko_rating": lambda s, n: _core.glicko_rating(*s, *players(n), 15.0, 350.0),
    "glicko2_rating": lambda s, n: _core.glicko2_rating(*s, *players(n), np.full(n, 0.06), 0.5, 350.0),
    "stephenson_rating": lambda s, n: _core.stephenson_rating(*s, *players(n), np.zeros(n, np.uint64),
                                                              np.zeros(n, np.uint64), 10.0, 10.0, 0.0, 2.0, 350.0),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    "schedule, n, msg",
    [
        (games(), 10001, "{}: n = 10001 exceeds the supported cap of 10000"),
        (games(), 1, "{}: at least two players are required"),
        (games(white=2), 10, "{}: length mismatch (periods 3, white 2, black 3, score 3, gamma 3)"),
    ],
)
def test_schedule_limits_come_before_the_borrow(engine, schedule, n, msg):
    with pytest.raises(ValueError, match=re.escape(msg.format(engine))):
        ENGINES[engine](schedule, n)
