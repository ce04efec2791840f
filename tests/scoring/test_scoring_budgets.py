"""Tables of the scoring entries whose size is the product of two of the caller's counts are refused
before any pass over the points (zero-page arrays, so the data cost nothing)."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core


def bank_information(n_points, n_items):
    return lambda: _core.bank_information(np.zeros(n_points), np.full(n_points, np.nan), n_points,
                                          alpha=np.zeros(n_items), b=np.zeros(n_items), zeta=np.zeros(n_items),
                                          tau=0.0, factor_id=np.zeros(n_items, np.int64), model="KVD2PLM", n_dims=1,
                                          latent_dim=1, eps_distance=1e-3, device="cpu")


@pytest.mark.parametrize("n_points, msg", [
    (10_001, "bank information tables of 10001 points x 10000 items exceed the 100000000-cell budget"),
    # Within the budget the pass over the points refuses the NaN.
    (10_000, "theta/xi values must be finite"),
])
def test_bank_information_budget_comes_before_the_points(n_points, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        bank_information(n_points, 10_000)()
