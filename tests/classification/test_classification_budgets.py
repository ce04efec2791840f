"""The conditional indices of the IRT classification entries hold cuts x points values, neither count
bounded by the other: their budget is checked before any pass over the points (zero-page arrays, so
the data cost nothing)."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core


def budget(cuts, points):
    return f"classification tables of {cuts} cuts x {points} points exceed the 100000000-cell budget"


@pytest.mark.parametrize(
    "call, msg",
    [
        # A zero sem or weight would be refused by the passes that come after the budget.
        (lambda: _core.rudner_classification(np.zeros(1_000_000), np.zeros(1_000_000), np.zeros(1_000_000),
                                             list(np.linspace(-3, 3, 101))), budget(101, 1_000_000)),
        (lambda: _core.rudner_classification(np.zeros(50_000_001), np.zeros(50_000_001), np.zeros(50_000_001),
                                             [-1.0, 1.0]), budget(2, 50_000_001)),
        # Probabilities of 0 would be refused by the pass that comes after the budget.
        (lambda: _core.lee_classification(np.zeros(2_000_001 * 50), 2_000_001, 50, np.zeros(2_000_001),
                                          list(range(1, 51))), budget(50, 2_000_001)),
    ],
)
def test_budget_comes_before_the_data(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: _core.rudner_classification(np.zeros(1_000_000), np.zeros(1_000_000), np.zeros(1_000_000),
                                             list(np.linspace(-3, 3, 100))), "sem must be finite and positive"),
        (lambda: _core.lee_classification(np.zeros(2_000_000 * 50), 2_000_000, 50, np.zeros(2_000_000),
                                          list(range(1, 51))), "probs must lie strictly inside (0, 1)"),
    ],
)
def test_budget_admits_its_largest_shapes(call, msg):
    # Just within the budget the call goes on to read the data.
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()
