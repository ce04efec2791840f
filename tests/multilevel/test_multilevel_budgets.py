"""Limits of the response-time entries and of the regression design that depend on sizes alone are
refused before any array is copied: the masks below are strided (a copy would fail first as not
contiguous) and the design is a broadcast array of many terabytes (a copy would fail first for want of
memory), so only a check made up front gives the limit's own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core
from vozo_ortavel import _regression_core as regression

AXES = "response-time axes must be <= 100000"
CELLS = "response-time evidence exceeds the 20000000-cell budget"


def strided(n, dtype=bool):
    """n zeros that are not contiguous: reading them as one slice fails."""
    return np.zeros(2 * n, dtype)[::2]


def person_fit(n_persons, n_items):
    return lambda: _core.rt_person_fit(np.ones(4), strided(4), n_persons, n_items, np.ones(n_items),
                                       np.zeros(n_items))


def lognormal(n_persons, n_items):
    return lambda: _core.fit_rt_lognormal(np.ones(4), strided(4), n_persons, n_items)


def joint(n_persons, n_items):
    items = [np.ones(n_items)] * 4
    return lambda: _core.fit_speed_accuracy_covariance(np.ones(4), np.ones(4), strided(4), *items, n_persons, n_items)


@pytest.mark.parametrize(
    "call, msg",
    [
        (person_fit(100_001, 2), AXES),
        (person_fit(2, 100_001), AXES),
        (person_fit(5000, 5000), CELLS),
        (lognormal(100_001, 2), AXES),
        (lognormal(5000, 5000), CELLS),
        (joint(100_001, 2), AXES),
        (lambda: regression.fit_ols_hc(np.broadcast_to(0.0, (3, 2**40)), np.zeros(3)),
         "need n > k for OLS (got n=3, k=1099511627776)"),
    ],
)
def test_limits_come_before_the_copies(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()
