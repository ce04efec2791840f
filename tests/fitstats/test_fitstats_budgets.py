"""Limits that depend on sizes alone are refused before the responses are read: each call below also
carries data that a pass over the responses would reject first (too few complete cases, a category or
score out of range, a missing raw score), so only a limit checked up front gives its own message."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

BUDGET = "projected M2 workspace exceeds supported element budget"
NODE_CAP = "quadrature node count 1001 exceeds the cap 1000"
TABLES = "{} exceed the 100000000-cell budget"
CODES = "observed responses must be integer categories in 0..n_cat-1"


def bank(ni):
    return dict(alpha=np.zeros(ni), b=np.zeros(ni), zeta=np.zeros(ni), tau=0.0, factor_id=np.zeros(ni, np.int64),
                model="mirt", n_dims=1, latent_dim=1, eps_distance=1e-6)


def binary_call(entry, ni, n=3, value=0.0, observed=True, prior=True, **kw):
    y = np.full(n * ni, value)
    if prior:
        kw.update(prior_mean=np.zeros(1), prior_sd=np.ones(1))
    return lambda: getattr(_core, entry)(y, np.full(n * ni, observed), n, **bank(ni), **kw)


def latent_call(entry, ni, xi_points, n=3):
    # a latent-space bank on a Halton grid of the caller's size; the responses are out of range
    lb = dict(bank(ni), zeta=np.zeros(2 * ni), model="KVD2PLM", latent_dim=2)
    return lambda: getattr(_core, entry)(np.full(n * ni, 2.0), np.ones(n * ni, bool), n, **lb,
                                         prior_mean=np.zeros(1), prior_sd=np.ones(1), q_theta=41, xi_rule="qmc",
                                         xi_points=xi_points)


def poly_call(entry, ni, k, n=3, **kw):
    y = np.full(n * ni, 9, np.int64)  # no category of a k < 9 item
    cut = np.linspace(1, -1, k - 1)
    return lambda: getattr(_core, entry)(y, n, ni, k, np.ones(ni), np.tile(cut, ni), **kw)


@pytest.mark.parametrize(
    "call, msg",
    [
        # 62 items: 1953 moments; the fitted model's 124 parameters exceed the budget
        (binary_call("m2_stat", 62, observed=False), BUDGET),
        # with 60 fixed items the fitted model has 4 parameters, the independence model 62
        (binary_call("m2_structured_stat", 62, observed=False, fixed_items=np.arange(62) < 60), BUDGET),
        (lambda: _core.m2_cmle_rasch_stat(np.zeros(124), np.ones(124, bool), 2, np.zeros(62)), BUDGET),
        # 21 graded items of 4 categories: 1953 moments and 84 parameters
        (poly_call("poly_m2", 21, 4), BUDGET),
        (binary_call("m2_stat", 4, observed=False, q_theta=1001), NODE_CAP),
        (binary_call("adjusted_chi2_pairs", 4, value=2.0, q_theta=1001), NODE_CAP),
        (binary_call("s_x2_stat", 4, value=2.0, q_theta=1001), NODE_CAP),
        (poly_call("poly_m2", 4, 3, q_theta=1001), NODE_CAP),
        (poly_call("poly_local_dependence", 4, 3, q_theta=1001), NODE_CAP),
        (poly_call("poly_item_fit_sx2", 4, 3, q_theta=1001), NODE_CAP),
        (binary_call("residual_item_fit", 4, n=20, value=2.0, prior=False, theta=np.zeros(20), xi=np.zeros(20), n_bins=5),
         "n_bins requires at least five persons per bin"),
        # a negative code, which the conversion refuses, under a category count over U3poly's cap
        (lambda: _core.u3_person_fit(np.full(12, -1, np.int64), 3, 4, 257), "n_cat 257 exceeds the cap 256"),
        # Tables the item, category and node counts size alone: the S-X2 counts (items x summed scores x
        # categories), the local-dependence rows (item pairs) and category table (items x nodes x categories);
        # just within them the conversion refuses the codes.
        (poly_call("poly_item_fit_sx2", 4083, 3), TABLES.format(
            "polytomous S-X2 tables of 4083 items x 8167 summed scores x 3 categories")),
        (poly_call("poly_item_fit_sx2", 4082, 3), CODES),
        (poly_call("poly_local_dependence", 14_143, 3), TABLES.format("local dependence tables of 100005153 item pairs")),
        (poly_call("poly_local_dependence", 14_142, 3), CODES),
        # The items' curves over the theta x latent nodes, sized by the node counts alone.
        *[(latent_call(entry, 30, 100_000), TABLES.format(
            "marginal tables of 1 contexts x 31 items and dimensions x 41 theta nodes x 100000 xi nodes"))
          for entry in ("s_x2_stat", "m2_stat")],
        (poly_call("poly_local_dependence", 2000, 51, q_theta=1000), TABLES.format(
            "local dependence tables of 2000 items x 1000 theta nodes x 51 categories")),
    ],
)
def test_size_limits_come_before_the_data_pass(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()
