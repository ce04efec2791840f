"""Limits that depend on sizes and settings alone are refused before the responses are converted or the
mask is copied: every call below passes arrays that a conversion would refuse first (a strided array,
which the copies reject as not contiguous, or a code the conversion rejects), so only a check made up
front gives the limit's own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core


def strided(n, dtype=float):
    """n zeros that are not contiguous: reading them as one slice fails."""
    return np.zeros(2 * n, dtype)[::2]


ONES = np.ones(6, bool)


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: _core.fit_rasch_cml(strided(303, np.int64), 3, 101), "n_items 101 exceeds the cap 100"),
        (lambda: _core.fit_rasch_cml(np.full(6, 2), 3, 2, max_iter=100001), "max_iter 100001 exceeds the cap 100000"),
        (lambda: _core.andersen_lr_test(strided(303, np.int64), np.zeros(3, np.int64), 2, 3, 101),
         "n_items 101 exceeds the cap 100"),
        (lambda: _core.fit_rsm(np.full(6, -1), ONES, 3, 2, 65), "n_cat must be in 2..=64"),
        (lambda: _core.fit_rsm(np.full(6, -1), ONES, 3, 2, 3, q_theta=1001),
         "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"),
        (lambda: _core.fit_facets(np.full(12, -1), np.ones(12, bool), 3, 2, 2, 65), "n_cat must be in 2..=64"),
        (lambda: _core.fit_facets(np.full(12, -1), np.ones(12, bool), 3, 2, 2, 3, q_theta=1001),
         "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"),
        (lambda: _core.fit_crm(np.full(6, 0.5), strided(6, bool), 3, 2, q_theta=1001),
         "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"),
        (lambda: _core.fit_mixture(np.zeros(6), strided(6, bool), 3, 2, 65), "n_classes must be in 1..=64"),
        (lambda: _core.fit_mixture(np.zeros(6), strided(6, bool), 3, 2, 2, n_starts=100, max_iter=100000),
         "mixture work 20000000 exceeds the cap 10000000"),
        (lambda: _core.fit_mmle_2pl(np.zeros(6), strided(6, bool), 3, 2, 100001, 1e-6),
         "max_iter must be in 0..=100000"),
    ],
)
def test_limits_come_before_the_conversions(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()
