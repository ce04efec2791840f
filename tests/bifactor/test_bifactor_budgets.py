"""Node, pair, grid and table limits of the bifactor and two-tier entries, which depend on sizes and
settings alone, are refused before the responses are converted: the responses below are strided, so
their conversion would fail first as not contiguous, and only a check made up front gives the limit's
own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

N, J = 3, 4
SMAP = np.array([0, 0, 1, 1], np.int64)


def strided(n, dtype=np.int64):
    """n zeros that are not contiguous: reading them as one slice fails."""
    return np.zeros(2 * n, dtype)[::2]


def single(n_items=J, **kw):
    return lambda: _core.fit_bifactor_grm(strided(N * n_items), None, strided(n_items), N, n_items, 2, 3, **kw)


def multigroup(n_groups=2, n_items=J, **kw):
    return lambda: _core.fit_bifactor_grm_multigroup(strided(N * n_items), None, strided(N), n_groups,
                                                     strided(n_items), N, n_items, 2, 3, **kw)


def fipc(**kw):
    return lambda: _core.fit_bifactor_grm_fipc(strided(N * J), None, SMAP, N, J, 2, 3, strided(J, bool), np.ones(J),
                                               np.ones(J), np.zeros(J * 2), **kw)


def oakes(q_general=7, q_specific=5, n_items=J):
    return lambda: _core.bifactor_oakes_se(np.ones(n_items), np.ones(n_items), np.tile([1.0, -1.0], n_items),
                                           strided(N * n_items), None, strided(n_items), N, n_items, 2, 3, q_general,
                                           q_specific, 1e-4)


def tables(items, groups=None):
    shape = f"{groups} groups x " if groups else ""
    return (f"bifactor tables of {shape}{items} items x 100 general nodes x 100 specific nodes x 3 categories exceed "
            "the 100000000-cell budget")


def two_tier(n_primary=1, n_items=J, **kw):
    return lambda: _core.fit_two_tier_grm(strided(N * n_items), None, np.ones(n_items * n_primary, bool),
                                          np.arange(n_items) % 2, N, n_items, n_primary, 2, 3, **kw)


@pytest.mark.parametrize(
    "call, msg",
    [
        (single(q_general=1001), "q_general 1001: quadrature node count 1001 exceeds the cap 1000"),
        (single(q_specific=1001), "q_specific 1001: quadrature node count 1001 exceeds the cap 1000"),
        (single(q_general=101, q_specific=100), "q_general * q_specific 10100 exceeds the cap 10000"),
        (single(n_starts=101), "n_starts 101 exceeds the cap 100"),
        (multigroup(q_general=1001), "q_general 1001: quadrature node count 1001 exceeds the cap 1000"),
        # The group count against the persons, before the labels are read.
        (multigroup(n_groups=4), "every group 0..n_groups-1 must contain at least one person"),
        (fipc(q_general=1001), "q_general 1001: quadrature node count 1001 exceeds the cap 1000"),
        (oakes(q_specific=1001), "q_specific 1001: quadrature node count 1001 exceeds the cap 1000"),
        # Tables of items x nodes x categories (x groups), and the Oakes k x k matrices of k = items x
        # (categories + 1) parameters: sizes no response bounds.
        (single(n_items=3334, q_general=100, q_specific=100), tables(3334)),
        (multigroup(n_items=1667, q_general=100, q_specific=100), tables(1667, groups=2)),
        (oakes(n_items=2501), "Oakes information matrices of 10004 x 10004 parameters exceed the 100000000-cell budget"),
        (two_tier(q_primary=1001), "q_primary 1001: quadrature node count 1001 exceeds the cap 1000"),
        (two_tier(n_primary=3, q_primary=41, q_specific=11),
         "q_primary^n_primary * q_specific 758131 exceeds the cap 100000"),
        # A one-node primary rule leaves the grid at one point whatever n_primary is.
        (two_tier(n_primary=17, q_primary=1, q_specific=1), "n_primary 17 exceeds the cap 16"),
        # Item tables of items x grid x categories, held with the E-step counts beside them.
        (two_tier(n_items=334, q_primary=1000, q_specific=100),
         "two-tier quadrature needs 100200000 table values; at most 100000000 are supported"),
    ],
)
def test_limits_come_before_the_conversions(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


@pytest.mark.parametrize("call", [
    single(n_items=3333, q_general=100, q_specific=100),
    multigroup(n_items=1666, q_general=100, q_specific=100),
    oakes(n_items=2500),
    two_tier(n_items=333, q_primary=1000, q_specific=100),
])
def test_the_budgets_admit_their_largest_shapes(call):
    # Just within the budgets the call goes on to convert the strided responses.
    with pytest.raises(TypeError, match="not contiguous"):
        call()
