"""One table over the fits on degenerate but legal data.

Each `degenerate_<family>.py` beside this file defines CASES, a list of Case, and may define
NOT_APPLICABLE, a dict from "module.function" to the patterns its data cannot express and why.
A case is one (entry, pattern): its `check` makes a small data set with the pattern, calls the entry
and asserts one of the three sound outcomes:

- a ValueError whose message names the unit (`refuses`);
- a result that says `converged: False` (`not_converged`);
- a result within 0.01 of an independent maximum, or equal to the fit without the unit (`near`).

Patterns are named from PATTERNS so that the table reads as one grid.
"""

import importlib
import pathlib
import re
from typing import Callable, NamedTuple

import numpy as np
import pytest

PATTERNS = {
    "constant item",           # every response to one item is the same value
    "extreme item top",        # one item answered in its highest category by everyone
    "extreme item bottom",     # one item answered in its lowest category by everyone
    "constant rater",          # a rater who gives one middle category to everyone
    "extreme rater top",
    "extreme rater bottom",
    "unused lowest category",
    "unused middle category",
    "unused highest category",
    "unused category masked",  # the category occurs only behind the mask
    "unused category one group",
    "disconnected design",
    "perfect winner",
    "separation",
    "empty group",
    "group with no data",      # a group whose persons have no observed response (every cell masked)
    "tiny sample",             # 20-40 persons
    "constant column",
    "item never observed",     # a whole column behind the mask
    "every item left out",     # every item answered alike, so nothing is left to fit
    "alike within one group",  # an item answered alike by every person of one group
    "linked through one unit", # two blocks of the design share one person (or rater, item)
    "steep anchors",           # fixed items steep or far from the persons
    "near-constant item",      # an item within a hair of a function of another
    "identical items",         # two items with the same responses
    "category used once",
    "tiny group",              # a group of 3-5 persons, or one answering alike
    "ordinary data",           # default settings: a converged fit is at the maximum
    "capped below its own stop",  # max_iter a few iterations short of where the free fit stops: not converged
    "start at a boundary",     # a caller's start on the boundary of the box (a variance at 0)
    "correlation near 1",      # two traits correlated 0.95 or more
    "near-duplicate items",    # two binary items that differ in a few persons
}

# Every fitting entry, and the entries that standardise columns or estimate from comparisons.
ENTRIES = [
    "_core.fit_mmle_2pl", "_core.fit_2pl", "_core.fit_mhrm", "_core.fit_grm", "_core.fit_gpcm",
    "_core.fit_nominal_model", "_core.fit_marginal", "_core.fit_mixed_items", "_core.fit_mixture",
    "_core.fit_nominal", "_core.fit_poly_unidim", "_core.fit_poly_fipc", "_core.fit_poly_lsirm", "_core.poly_dif",
    "_core.fit_testlet", "_core.fit_bifactor_grm", "_core.fit_bifactor_grm_fipc",
    "_core.fit_bifactor_grm_multigroup", "_core.fit_two_tier_grm",
    "_core.fit_rasch_cml", "_core.andersen_lr_test", "_core.fit_rsm", "_core.fit_facets", "_core.fit_lltm",
    "_core.fit_cdm", "_core.fit_gdina", "_core.fit_ho_cdm", "_core.fit_ho_gdina", "_core.fit_seq_gdina",
    "_core.fit_seq_gdina_qr",
    "_core.fit_crm", "_core.fit_rt_lognormal", "_core.fit_speed_accuracy_covariance",
    "_multilevel_core.fit_hierarchical_ctar_rasch", "_multilevel_core.fit_longitudinal_state",
    "_multilevel_core.estimate_crossed_person_effects",
    "_regression_core.fit_ols_hc", "_core.bradley_terry_mm", "_core.bratt_mm",
    "_core.logistic_dif", "_core.logistic_dif_purified",
    "_core.minres_fa_from_data", "_core.glb_fa_from_data", "_core.omega_total_1f_from_data",
    "_core.velicer_map_from_data", "_core.parallel_analysis", "_core.guttman_lambdas",
    "_core.cronbach_alpha",
]


class Case(NamedTuple):
    entry: str       # "module.function"
    pattern: str     # one of PATTERNS
    check: Callable[[], None]
    label: str = ""  # tells two cases of one (entry, pattern) apart
    known_fault: str = ""  # a fault not mended yet: the case is expected to fail, and says why


def case_id(case):
    return f"{case.entry.split('.')[1]}-{case.pattern.replace(' ', '_')}" + (f"-{case.label}" if case.label else "")


def load():
    """All cases and not-applicable notes of the degenerate_<family>.py files, in file order."""
    cases, not_applicable = [], {}
    for path in sorted(pathlib.Path(__file__).parent.glob("degenerate_*.py")):
        if path.stem == "degenerate_table":
            continue
        module = importlib.import_module(path.stem)
        cases.extend(module.CASES)
        for entry, notes in getattr(module, "NOT_APPLICABLE", {}).items():
            not_applicable.setdefault(entry, {}).update(notes)
    return cases, not_applicable


def refuses(call, *names):
    """The call raises ValueError and its message matches every regular expression in `names` (the
    unit's index, its kind, the reason)."""
    with pytest.raises(ValueError) as info:
        call()
    message = str(info.value)
    for name in names:
        assert re.search(name, message), f"{name!r} not in {message!r}"
    return message


def not_converged(result, key="converged"):
    assert result[key] is False or result[key] == 0, f"{key} is {result[key]!r}"


def near_duplicate_items(n=300, j=6, seed=3, flips=3):
    """Binary 2PL responses (slopes U(0.8, 2), intercepts N(0, 1), standard normal traits) whose last item
    is a copy of the one before but for `flips` persons (chosen with seed 0)."""
    rng = np.random.default_rng(seed)
    a, b, theta = rng.uniform(0.8, 2.0, j), rng.normal(0, 1, j), rng.normal(size=n)
    y = (rng.random((n, j)) < 1 / (1 + np.exp(-(np.outer(theta, a) + b)))).astype(float)
    y[:, -1] = y[:, -2]
    flipped = np.random.default_rng(0).choice(n, flips, replace=False)
    y[flipped, -1] = 1 - y[flipped, -1]
    return y


def near(value, reference, tol=0.01):
    """A log-likelihood (or any objective) within `tol` of an independent maximum: not short of it by
    more than tol, and not above it by more than tol either (a value above the maximum is a wrong model)."""
    assert np.isfinite(value), value
    assert abs(value - reference) <= tol, f"{value} against {reference} (difference {value - reference:+.4g})"


def capped_below_own_stop(fit, reason=None):
    """`fit(max_iter)` (None: the entry's default) on ordinary data: the free run converges by itself at
    n_iter N; capped at N - 1 and N - 2 iterations the fit says converged False (and, where the entry has
    one, a termination_reason matching `reason`) after exactly that many."""
    free = fit(None)
    assert free["converged"] is True and free["n_iter"] >= 3, (free["converged"], free["n_iter"])
    for cap in (free["n_iter"] - 1, free["n_iter"] - 2):
        r = fit(cap)
        not_converged(r)
        assert r["n_iter"] == cap and len(r["loglik_trace"]) == cap + 1
        if reason is not None:
            assert re.fullmatch(reason, r["termination_reason"]), r["termination_reason"]
