"""The EM and node limits and the table budget of the polytomous entries, which depend on sizes and
settings alone, are refused before the responses are converted (strided responses, which the conversion
would refuse first as not contiguous), and the adaptive simulation checks its bank and rule before the
pass over the simulees (which would refuse a NaN first)."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

NODE_CAP = "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"
Y = np.zeros(12, np.int64)[::2]  # 3 persons x 2 items, not contiguous


def bank(n_items=2, n_cat=3):
    return np.ones(n_items), np.tile(np.linspace(1, -1, n_cat - 1), n_items)


def fipc(**kw):
    return lambda: _core.fit_poly_fipc(Y, 3, 2, 3, np.ones(2, bool), np.ones(2), np.array([[1.0, -1.0]] * 2), **kw)


def strided(n, dtype=np.int64):
    """n zeros that are not contiguous (free pages)."""
    return np.zeros(2 * n, dtype)[::2]


def tables(items, q=21, groups=None):
    shape = f"{groups} groups x " if groups else ""
    return f"polytomous tables of {shape}{items} items x 2 categories x {q} theta nodes exceed the 100000000-cell budget"


# One person and the fewest items whose tables (items x 2 categories x 21 nodes) pass 1e8 cells.
OVER = 2_380_953


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: _core.fit_poly_unidim(Y, 3, 2, 65), "n_cat must be in 2..=64"),
        (lambda: _core.fit_poly_unidim(Y, 3, 2, 3, q_theta=1001), NODE_CAP),
        (lambda: _core.fit_poly_unidim(Y, 3, 2, 3, max_iter=100001), "max_iter must be in 1..="),
        (fipc(q_theta=1001), NODE_CAP),
        (lambda: _core.fit_nominal(Y, 3, 2, 65), "n_cat must be in 2..=64"),
        (lambda: _core.score_poly_eap(Y, 3, 2, 3, *bank(), q_theta=1001), NODE_CAP),
        (lambda: _core.poly_dif(Y, np.array([0, 1, 0]), 2, 3, 2, 65), "n_cat must be in 2..=64"),
        (lambda: _core.poly_cat_simulate(np.full(3, np.nan), *bank(4), 4, 3, q_theta=1001), NODE_CAP),
        (lambda: _core.poly_cat_simulate(np.full(3, np.nan), *bank(1), 1, 3), "CAT needs a bank of at least 2 items"),
        # The tables' cells are items x categories x nodes (x groups), sizes no response bounds.
        (lambda: _core.fit_poly_unidim(strided(OVER), 1, OVER, 2), tables(OVER)),
        (lambda: _core.fit_nominal(strided(OVER), 1, OVER, 2), tables(OVER)),
        (lambda: _core.fit_poly_fipc(strided(OVER), 1, OVER, 2, np.ones(OVER, bool), np.ones(OVER),
                                     np.zeros((OVER, 1))), tables(OVER)),
        (lambda: _core.score_poly_eap(strided(819_673), 1, 819_673, 2, np.zeros(819_673), np.zeros(819_673),
                                      q_theta=61), tables(819_673, q=61)),
        (lambda: _core.poly_dif(strided(2 * 1_190_477), np.array([0, 1]), 2, 2, 1_190_477, 2),
         tables(1_190_477, groups=2)),
        (lambda: _core.poly_cat_simulate(np.zeros(1), np.zeros(OVER), np.zeros(OVER), OVER, 2), tables(OVER)),
        # Points x items, both the caller's; a NaN slope would be refused by the bank's pass after it.
        (lambda: _core.poly_information_curves(np.zeros(10_001), np.full(10_000, np.nan), np.zeros(10_000), 10_000, 2),
         "polytomous information tables of 10001 points x 10000 items exceed the 100000000-cell budget"),
        (lambda: _core.poly_information_curves(np.zeros(10_000), np.full(10_000, np.nan), np.zeros(10_000), 10_000, 2),
         "slope/cat_params must be finite"),
    ],
)
def test_limits_come_before_the_data(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


def test_simulation_without_simulees_needs_no_rule():
    # Nobody is scored, so an unusable rule is not reached (and nothing is simulated).
    r = _core.poly_cat_simulate(np.zeros(0), *bank(4), 4, 3, q_theta=1001)
    assert r["theta_eap"] == [] and r["n_used"] == []


@pytest.mark.parametrize("call", [
    lambda: _core.fit_poly_unidim(strided(OVER - 1), 1, OVER - 1, 2),
    lambda: _core.poly_dif(strided(2 * 1_190_476), np.array([0, 1]), 2, 2, 1_190_476, 2),
])
def test_the_table_budget_admits_its_largest_shapes(call):
    # Just within the budget the call goes on to convert the strided responses.
    with pytest.raises(TypeError, match="not contiguous"):
        call()
