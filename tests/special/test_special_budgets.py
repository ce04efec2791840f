"""Category, rule, grid and evaluation-point limits of the special models, which depend on sizes and
settings alone, are refused before the responses are converted or copied: each call passes responses
that the conversion would refuse first (a negative code, or a strided array that is not contiguous), so
only a check made up front gives the limit's own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

NEGATIVE = np.full(6, -1, np.int64)  # 3 persons x 2 items, refused by the code conversion


def strided(n, dtype=np.int64):
    """n zeros that are not contiguous: reading them as one slice fails."""
    return np.zeros(2 * n, dtype)[::2]


def mixed(models=("grm", "2pl"), cats=(3, 2), **kw):
    return lambda: _core.fit_mixed_items(NEGATIVE, 3, 2, list(models), np.array(cats, np.int64), **kw)


@pytest.mark.parametrize(
    "call, msg",
    [
        (mixed(cats=(65, 2)), "item 0: n_categories 65 exceeds the cap 64"),
        (mixed(cats=(3, 1)), "item 1: n_categories must be >= 2"),
        (mixed(q_theta=1001), "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"),
        (mixed(models=("lsirm", "2pl"), q_xi=1001), "q_xi 1001: quadrature node count 1001 exceeds the cap 1000"),
        (mixed(models=("lsirm", "2pl"), latent_dim=4), "latent_dim must be in 1..=3 when LSIRM items are present"),
        (mixed(models=("lsirm", "2pl"), latent_dim=3, q_xi=59), "q_xi ** latent_dim exceeds the tensor-grid limit"),
        # Every item's categories at every grid cell: 66 x 21 x 58^3 cells; with 40^3 latent nodes the tables
        # fit and the conversion refuses the codes.
        (mixed(models=("lsirm", "grm"), cats=(2, 64), latent_dim=3, q_xi=58),
         "mixed-item tables of 66 item categories x 21 theta nodes x 195112 latent nodes exceed the 100000000-cell "
         "budget"),
        (mixed(models=("lsirm", "grm"), cats=(2, 64), latent_dim=3, q_xi=40),
         "responses must be non-negative integer categories"),
        (lambda: _core.fit_poly_lsirm(strided(6), 3, 2, 65, 1), "n_cat must be in 2..=64"),
        (lambda: _core.fit_poly_lsirm(strided(6), 3, 2, 3, 3, q_xi=59),
         "q_xi ** latent_dim exceeds the tensor-grid limit"),
        (lambda: _core.fit_poly_lsirm(strided(6), 3, 2, 3, 1, q_theta=1001),
         "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"),
        (lambda: _core.fit_poly_lsirm(strided(30), 3, 10, 3, 3, q_theta=21, q_xi=58),
         "polytomous LSIRM tables of 10 items x 3 categories x 21 theta nodes x 195112 latent nodes exceed the "
         "100000000-cell budget"),
        (lambda: _core.ksirt_occ(strided(6, float), 3, 2, nevalpoints=10001), "nevalpoints 10001 exceeds the cap 10000"),
    ],
)
def test_limits_come_before_the_conversions(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


def test_poly_lsirm_tables_within_the_budget_go_on_to_the_conversion():
    # 10 items x 3 categories x 21 x 50^3 cells fit the budget.
    with pytest.raises(TypeError, match="not contiguous"):
        _core.fit_poly_lsirm(strided(30), 3, 10, 3, 3, q_theta=21, q_xi=50)


@pytest.mark.parametrize("n_items, msg", [
    # One person's responses: the Rasch reference design has items x items cells.
    (10_001, "LLTM Rasch reference designs of 10001 items x 10001 items exceed the 100000000-cell budget"),
    (10_000, "y[0] must be 0 or 1 where observed; got 0.5"),
])
def test_lltm_reference_budget_comes_before_the_responses(n_items, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_lltm(np.full(n_items, 0.5), np.ones(n_items, bool), np.ones(n_items), 1, n_items, 1)


def test_lltm_without_the_reference_needs_no_budget():
    with pytest.raises(ValueError, match=re.escape("y[0] must be 0 or 1 where observed; got 0.5")):
        _core.fit_lltm(np.full(10_001, 0.5), np.ones(10_001, bool), np.ones(10_001), 1, 10_001, 1, compute_lr=False)
