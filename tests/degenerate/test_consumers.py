"""Every entry that takes item parameters, fed the estimates of a fit that left an item out (its entries
+-inf or NaN), refuses naming the item and its first non-finite value; the same call on the fit's other
items runs.

The banks are the fits' own results: the graded and partial-credit calibration with item 1 answered in
one category by everyone (slope NaN, thresholds at +-inf), the conditional Rasch fit with item 1 right for
everyone (difficulty -inf), the lognormal response-time fit with item 0 taking one time (alpha +inf)."""

import functools
import re
import sys
from pathlib import Path
from typing import Callable, NamedTuple, Optional

import numpy as np
import pytest

from vozo_ortavel import _core, _multilevel_core

from degenerate_table import refuses

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "robustness"))
import calls  # noqa: E402

N, J, K = 300, 5, 4
LEFT_OUT = 1


class PolyBank(NamedTuple):
    y: np.ndarray       # N x items, categories 0..K-1
    slope: np.ndarray
    cat: np.ndarray     # items x (K - 1)
    model: str

    def drop(self, j):
        return PolyBank(np.delete(self.y, j, 1), np.delete(self.slope, j), np.delete(self.cat, j, 0), self.model)

    def args(self, **kw):
        n, m = self.y.shape
        return dict(y=self.y.ravel(), n_persons=n, n_items=m, n_cat=K, slope=self.slope,
                    cat_params=self.cat.ravel(), model=self.model, **kw)

    def params(self, **kw):
        return dict(slope=self.slope, cat_params=self.cat.ravel(), n_items=len(self.slope), n_cat=K,
                    model=self.model, **kw)


@functools.lru_cache(maxsize=None)
def poly_bank(model):
    y = calls.graded(N, J, K, seed=4).reshape(N, J)
    y[:, LEFT_OUT] = 2
    r = _core.fit_poly_unidim(y.ravel(), N, J, K, model=model)
    assert r["excluded_items"] == [LEFT_OUT]
    return PolyBank(y, np.array(r["slope"]), np.array(r["cat_params"]), model)


class BinaryBank(NamedTuple):
    y: np.ndarray       # N x items, 0/1
    beta: np.ndarray    # Rasch difficulties
    se: np.ndarray

    def drop(self, j):
        return BinaryBank(np.delete(self.y, j, 1), np.delete(self.beta, j), np.delete(self.se, j))

    def bank(self, suffix=""):
        m = len(self.beta)
        return {f"alpha{suffix}": np.zeros(m), f"b{suffix}": -self.beta, f"zeta{suffix}": np.zeros(m),
                f"tau{suffix}": 0.0}

    def frame(self, **kw):
        m = len(self.beta)
        return dict(factor_id=np.zeros(m, np.int64), model="MIRT", n_dims=1, latent_dim=1, eps_distance=1e-6, **kw)

    def data(self):
        n = self.y.shape[0]
        return dict(y=self.y.ravel().astype(float), observed=np.ones(self.y.size, bool), n_persons=n)

    def scored(self, **kw):
        n = self.y.shape[0]
        return dict(**self.data(), **self.bank(), **self.frame(), theta=np.zeros(n), xi=np.zeros(n), **kw)

    def with_prior(self, **kw):
        return dict(**self.bank(), **self.frame(), prior_mean=np.zeros(1), prior_sd=np.ones(1), **kw)


@functools.lru_cache(maxsize=None)
def binary_bank():
    y = calls.binary(N, 6, seed=2, dtype="i8").reshape(N, 6)
    y[:, LEFT_OUT] = 1
    r = _core.fit_rasch_cml(y.ravel(), N, 6)
    assert r["excluded_items"] == [LEFT_OUT] and r["beta"][LEFT_OUT] == -np.inf
    return BinaryBank(y, np.array(r["beta"]), np.array(r["se"]))


class TimeBank(NamedTuple):
    times: np.ndarray   # N x items
    alpha: np.ndarray
    beta: np.ndarray

    def drop(self, j):
        return TimeBank(np.delete(self.times, j, 1), np.delete(self.alpha, j), np.delete(self.beta, j))


@functools.lru_cache(maxsize=None)
def time_bank():
    rng = np.random.default_rng(6)
    times = np.exp(rng.normal(0.5, 0.4, (60, 4)) - 0.3 * rng.normal(size=(60, 1)))
    times[:, 0] = 2.0
    r = _core.fit_rt_lognormal(times.ravel(), np.ones(times.size, bool), 60, 4)
    assert r["excluded_items"] == [0] and r["alpha"][0] == np.inf
    return TimeBank(times, np.array(r["alpha"]), np.array(r["beta"]))


BANKS = {"grm": lambda: poly_bank("grm"), "gpcm": lambda: poly_bank("gpcm"), "rasch": binary_bank,
         "times": time_bank}


def settled(bank):
    """The bank with its left-out item at a finite difficulty: a second calibration to compare with."""
    return bank._replace(beta=np.nan_to_num(bank.beta, neginf=-3.0))


class Consumer(NamedTuple):
    entry: Callable
    bank: str                       # key of BANKS
    kwargs: Callable                # bank -> keyword arguments
    message: str                    # the refusal, up to the named unit
    where: str                      # the named unit and its value, after the message
    left_out: int = LEFT_OUT        # the item the fit left out
    without: Optional[bool] = True  # the call on the other items runs


def poly_rows(model):
    at = "(item 1: slope nan)"
    finite = "slope/cat_params must be finite"
    theta = np.linspace(-2, 2, 5)
    return [
        Consumer(_core.score_poly_eap, model, lambda b: b.args(), finite, at),
        Consumer(_core.poly_information_curves, model, lambda b: b.params(theta=theta), finite, at),
        Consumer(_core.polytomous_predictions, model, lambda b: b.params(theta=theta), finite, at),
        Consumer(_core.poly_cat_simulate, model, lambda b: b.params(true_theta=theta, max_items=3, min_items=1),
                 finite, at),
        Consumer(_core.poly_m2, model, lambda b: b.args(), finite, at),
        Consumer(_core.poly_local_dependence, model, lambda b: b.args(), finite, at),
        Consumer(_core.poly_item_fit_sx2, model, lambda b: b.args(), finite, at),
        Consumer(_core.poly_person_fit, model, lambda b: b.args(), finite, at),
        Consumer(_core.u3_bootstrap_cutoff, model,
                 lambda b: {k: v for k, v in b.args(n_rep=20).items() if k != "y"}, finite, at),
        Consumer(_core.score_wle_poly, model, lambda b: b.args(), "slope and cat_params must be finite", at),
    ]


BANK = "item bank parameters must be finite"
AT_B = "(item 1: b inf)"
ROWS = poly_rows("grm") + poly_rows("gpcm") + [
    Consumer(_core.score_bank_eap, "rasch", lambda b: dict(**b.data(), **b.with_prior()), BANK, AT_B),
    Consumer(_core.score_bank_map, "rasch", lambda b: dict(**b.data(), **b.with_prior()), BANK, AT_B),
    Consumer(_core.eapsum_tables, "rasch", lambda b: b.with_prior(), BANK, AT_B),
    Consumer(_core.plausible_values, "rasch", lambda b: dict(**b.data(), **b.with_prior(n_draws=2)), BANK, AT_B),
    Consumer(_core.s_x2_stat, "rasch", lambda b: dict(**b.data(), **b.with_prior()), BANK, AT_B),
    Consumer(_core.adjusted_chi2_pairs, "rasch", lambda b: dict(**b.data(), **b.with_prior()), BANK, AT_B),
    Consumer(_core.m2_stat, "rasch", lambda b: dict(**b.data(), **b.with_prior()), BANK, AT_B),
    Consumer(_core.m2_structured_stat, "rasch", lambda b: dict(**b.data(), **b.with_prior()), BANK, AT_B),
    Consumer(_core.person_fit_stat, "rasch", lambda b: b.scored(), BANK, AT_B),
    Consumer(_core.infit_outfit_stat, "rasch", lambda b: b.scored(), BANK, AT_B),
    Consumer(_core.residual_item_fit, "rasch", lambda b: b.scored(), BANK, AT_B),
    Consumer(_core.person_fit_resampling, "rasch", lambda b: b.scored(n_replicates=20), BANK, AT_B),
    Consumer(_core.bank_information, "rasch",
             lambda b: dict(**b.bank(), **b.frame(), theta=np.zeros(1), xi=np.zeros(1), n_points=1), BANK, AT_B),
    Consumer(_core.cat_item_information, "rasch",
             lambda b: dict(**b.bank(), **b.frame(), theta=np.zeros(1), xi_mean=np.zeros(1)), BANK, AT_B),
    Consumer(_core.cat_select_item, "rasch",
             lambda b: dict(**b.bank(), **b.frame(), theta=np.zeros(1), xi_mean=np.zeros(1),
                            administered=np.array([0], np.int64)), BANK, AT_B),
    Consumer(_core.cat_next_item, "rasch",
             lambda b: dict(**b.with_prior(), y=b.y[0].astype(float),
                            administered=np.arange(len(b.beta)) == 0), BANK, AT_B),
    Consumer(_core.cat_ability_eap, "rasch",
             lambda b: dict(**b.with_prior(), xi_mean=np.zeros(1), administered=np.array([0, 2], np.int64),
                            responses=np.array([1.0, 0.0])), BANK, AT_B),
    Consumer(_core.cat_ability_mle, "rasch",
             lambda b: dict(**b.bank(), **b.frame(), xi_mean=np.zeros(1), administered=np.array([0, 2], np.int64),
                            responses=np.array([1.0, 0.0])), BANK, AT_B),
    Consumer(_core.cat_ability_standard_error, "rasch",
             lambda b: dict(**b.bank(), **b.frame(), xi_mean=np.zeros(1), theta=np.zeros(1), administered=None),
             BANK, AT_B),
    Consumer(_core.tcc_drift, "rasch",
             lambda b: dict(**b.bank("_old"), **settled(b).bank("_new"), **b.frame(), prior_mean=np.zeros(1),
                            prior_sd=np.ones(1)),
             BANK, "(item 1: b_old inf)"),
    Consumer(_core.oakes_standard_errors, "rasch",
             lambda b: dict(**b.data(), **b.bank(), factor_id=np.zeros(len(b.beta), np.int64), n_items=len(b.beta),
                            n_dims=1, latent_dim=1, model="MIRT", eps_distance=1e-6, q_theta=9),
             "Oakes parameters must be finite", AT_B),
    Consumer(_core.score_wle, "rasch",
             lambda b: dict(a=np.ones(len(b.beta)), b=-b.beta, c=np.zeros(len(b.beta)), d=np.ones(len(b.beta)),
                            y=b.y.ravel().astype(float), observed=np.ones(b.y.size, bool), n_persons=b.y.shape[0],
                            n_items=len(b.beta)),
             "item parameters must be finite", AT_B),
    Consumer(_core.m2_cmle_rasch_stat, "rasch",
             lambda b: dict(**b.data(), item_easiness=-b.beta),
             "item_easiness must be a finite vector of length 6", "(item 1: easiness inf)"),
    Consumer(_core.irt_link, "rasch",
             lambda b: dict(a_old=np.ones(len(b.beta)), b_old=-b.beta, a_new=np.full(len(b.beta), 1.1),
                            b_new=np.nan_to_num(-b.beta, posinf=0.0) + 0.2, theta=np.linspace(-3, 3, 7),
                            weight=np.full(7, 1 / 7)),
             "intercepts must be finite", "(item 1: b_old inf)"),
    Consumer(_core.link_fixed_item_parameters, "rasch",
             lambda b: dict(source_theta=np.zeros((4, 1)), source_alpha=np.zeros(len(b.beta)), source_b=-b.beta,
                            target_alpha=np.zeros(len(b.beta)), target_b=np.nan_to_num(-b.beta, posinf=0.0),
                            anchors=np.array([0, 2], np.int64), factors=np.zeros(len(b.beta), np.int64)),
             "source.b must be finite", AT_B),
    Consumer(_core.py_a_stratified, "rasch",
             lambda b: dict(a=np.ones(len(b.beta)), b=b.beta, c=np.zeros(len(b.beta)), n_strata=2, test_length=2,
                            n_simulees=20, seed=1, q_theta=11),
             "difficulties b must be finite", "(item 1: b -inf)"),
    Consumer(_core.py_sympson_hetter, "rasch",
             lambda b: dict(a=np.ones(len(b.beta)), b=b.beta, c=np.zeros(len(b.beta)), r_max=0.5, test_length=2,
                            n_simulees=20, max_iter=2, tol=1e-3, seed=1, q_theta=11),
             "difficulties b must be finite", "(item 1: b -inf)"),
    Consumer(_core.separation_reliability, "rasch",
             lambda b: dict(measures=b.beta, se=np.nan_to_num(b.se, nan=0.5)),
             "separation_reliability: measures must be finite", "(measure 1: value -inf)"),
    Consumer(_multilevel_core.simulate_hierarchical_ctar_rasch, "rasch",
             lambda b: dict(row_offsets=np.array([0, 1, 2], np.uint64),
                            time_offsets_milliseconds=np.array([0, 0], np.int64), item_intercepts=-b.beta,
                            population_mean=0.0, population_sd=1.0, decay_rate=0.3, seed=5),
             "item_intercepts must be finite", "(item 1: intercept inf)"),
    Consumer(_core.rt_person_fit, "times",
             lambda b: dict(times=b.times.ravel(), observed=np.ones(b.times.size, bool), n_persons=b.times.shape[0],
                            n_items=b.times.shape[1], alpha=b.alpha, beta=b.beta),
             "alpha values must have finite positive squares", "(item 0: alpha inf)", left_out=0),
    Consumer(_core.fit_speed_accuracy_covariance, "times",
             lambda b: dict(responses=(b.times.ravel() > 1.5).astype(float), times=b.times.ravel(), observed=None,
                            a=np.ones(b.times.shape[1]), b=np.zeros(b.times.shape[1]), alpha=b.alpha, beta=b.beta,
                            n_persons=b.times.shape[0], n_items=b.times.shape[1], max_iter=3),
             "alpha must be positive with finite squares; otherwise the joint likelihood is non-finite",
             "(item 0: alpha inf)", left_out=0),
]


def row_id(row):
    return f"{row.entry.__name__}-{row.bank}"


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_a_left_out_item_is_refused_by_name(row):
    bank = BANKS[row.bank]()
    refuses(lambda: row.entry(**row.kwargs(bank)), "^" + re.escape(f"{row.message} {row.where}") + "$")
    if row.without:
        row.entry(**row.kwargs(bank.drop(row.left_out)))
