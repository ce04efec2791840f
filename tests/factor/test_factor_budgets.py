"""Tables of items x items (pair tables, correlation matrices and their eigen decompositions) that a few
persons' data can ask for are refused before the data are read: the data below hold a value the first
pass refuses, so only a check made up front gives the budget's message, and just within the budget that
pass's message comes instead."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

N = 3
OVER, WITHIN = 10_001, 10_000  # 10,000^2 cells is the budget


def budget(shape):
    return shape + " exceed the 100000000-cell budget"


def correlations(p):
    return budget(f"correlation matrices of {p} variables x {p} variables")


def mokken(p):
    return budget(f"Mokken pair tables of {p} items x {p} items")


def nan_data(p):
    return np.full(N * p, np.nan)


def negative_codes(p):
    return np.full(N * p, -1, np.int64)


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: _core.mokken_coef_h(negative_codes(OVER), N, OVER), mokken(OVER)),
        (lambda: _core.mokken_aisp(negative_codes(OVER), N, OVER), mokken(OVER)),
        (lambda: _core.mokken_coef_h(negative_codes(WITHIN), N, WITHIN), "scores must be nonnegative integers"),
        (lambda: _core.parallel_analysis(nan_data(OVER), N, OVER, 1, 95, 1), correlations(OVER)),
        (lambda: _core.parallel_analysis(nan_data(WITHIN), N, WITHIN, 1, 95, 1),
         "data must be finite (no NaN/inf; complete data required)"),
        (lambda: _core.minres_fa_from_data(nan_data(OVER), N, OVER, 1), correlations(OVER)),
        (lambda: _core.minres_fa_from_data(nan_data(WITHIN), N, WITHIN, 1),
         "minres_fa: data must be finite (complete data required)"),
        # One result row per item pair.
        (lambda: _core.detect_analysis(np.full(2 * 14_143, 0.5), 2, 14_143, np.zeros(14_143, np.int64)),
         budget("detect: pair tables of 100005153 item pairs")),
        (lambda: _core.detect_analysis(np.full(2 * 14_142, 0.5), 2, 14_142, np.zeros(14_142, np.int64)),
         "detect: responses must be exactly 0 or 1 (missing data not supported)"),
    ],
)
def test_items_squared_budgets_come_before_the_data(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()
