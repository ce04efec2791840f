"""The EM and node limits of the polytomous entries, which depend on sizes and settings alone, are refused
before the responses are converted (strided responses, which the conversion would refuse first as not
contiguous), and the adaptive simulation checks its bank and rule before the pass over the simulees
(which would refuse a NaN first)."""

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
    ],
)
def test_limits_come_before_the_data(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


def test_simulation_without_simulees_needs_no_rule():
    # Nobody is scored, so an unusable rule is not reached (and nothing is simulated).
    r = _core.poly_cat_simulate(np.zeros(0), *bank(4), 4, 3, q_theta=1001)
    assert r["theta_eap"] == [] and r["n_used"] == []
