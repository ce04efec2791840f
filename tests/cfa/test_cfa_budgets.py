"""Limits of the confirmatory fits that depend on sizes and settings alone are refused before the
responses are converted or the mask is copied: the arrays below are strided, so a conversion would
fail first as not contiguous, and only a check made up front gives the limit's own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

NODE_CAP = "q 1001: quadrature node count 1001 exceeds the cap 1000"


def strided(n, dtype=float):
    """n zeros that are not contiguous: reading them as one slice fails."""
    return np.zeros(2 * n, dtype)[::2]


def twopl(n_dims=1, **kw):
    return lambda: _core.fit_2pl(strided(6), strided(6, bool), np.ones(2 * n_dims, np.int64), 3, 2, n_dims, **kw)


def poly(name, n_cat=3, **kw):
    return lambda: getattr(_core, name)(strided(6, np.int64), strided(6, bool), np.ones(2, np.int64), 3, 2, 1, n_cat,
                                        **kw)


def mhrm(n_persons=3, **kw):
    return lambda: _core.fit_mhrm(strided(6, np.int64), strided(6, bool), np.ones(2, np.int64), n_persons, 2, 1, **kw)


def mhrm_items(n_persons, n_items, n_dims, **kw):
    """MH-RM of the given shape on strided (unconverted) responses and pattern."""
    return lambda: _core.fit_mhrm(strided(n_persons * n_items, np.int64), None, strided(n_items * n_dims, np.int64),
                                  n_persons, n_items, n_dims, **kw)


def mhrm_state(items, size):
    return f"MH-RM item information matrices of {items} items x {size} x {size} parameters exceed the 100000000-cell budget"


@pytest.mark.parametrize(
    "call, msg",
    [
        (twopl(q=1001), NODE_CAP),
        (twopl(node_rule="qmc", xi_points=200001),
         "xi_points must be in 1..=200000 for the Halton/MonteCarlo rules; got 200001"),
        (twopl(q=448, n_dims=2), "q^n_dims exceeds the node cap 200000"),
        *[(poly(name, q=1001), NODE_CAP) for name in ("fit_grm", "fit_gpcm", "fit_nominal_model")],
        (poly("fit_grm", n_cat=65), "n_cat must be in 2..=64; got 65"),
        (poly("fit_gpcm", node_rule="mc", xi_points=0), "xi_points must be in 1..=200000; got 0"),
        (mhrm(n_persons=100_500_000), "n_persons * n_items = 201000000 exceeds the cap 200000000"),
        (mhrm(max_cycles=100001, burn_in=10), "max_cycles 100001 exceeds the cap 100000"),
        (mhrm(mh_steps=1001), "mh_steps 1001 exceeds the cap 1000"),
        # Each item's running matrices hold (n_dims + intercepts)^2 cells: few persons may bring many items.
        (mhrm_items(2, 25_000_001, 1), mhrm_state(25_000_001, 2)),
        # Every item carries at least one loading and its 63 steps.
        (mhrm_items(1, 24_415, 64, model="gpcm", n_cat=64), mhrm_state(24_415, 64)),
    ],
)
def test_limits_come_before_the_conversions(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


def test_the_item_state_budget_admits_its_largest_shape():
    # 24,414 items x 64^2 cells is within the budget: the call goes on to convert the strided responses.
    with pytest.raises(TypeError, match="not contiguous"):
        mhrm_items(1, 24_414, 64, model="gpcm", n_cat=64)()


def test_the_item_state_budget_counts_the_loadings_of_the_pattern():
    # The matrices are (loadings + steps)^2 per item: items loading all 64 dimensions are refused once the
    # pattern is read, items of simple structure on as many dimensions run.
    d = 64
    full = 6201
    with pytest.raises(ValueError, match=re.escape(
            "MH-RM item information matrices of 6201 items and 100015929 cells in all exceed the 100000000-cell "
            "budget")):
        _core.fit_mhrm(np.arange(full) % 64, None, np.ones(full * d, np.int64), 1, full, d, model="gpcm", n_cat=64)
    j = 24_000  # 24,000 x 65^2 cells if every item loaded every dimension
    pattern = np.zeros((j, d), np.int64)
    pattern[np.arange(j), np.arange(j) % d] = 1
    fit = _core.fit_mhrm(np.r_[np.ones(j, np.int64), np.zeros(j, np.int64)], None, pattern.ravel(), 2, j, d,
                         max_cycles=3, burn_in=1, estimate_se=False)
    assert len(fit["loading"]) == j * d
