"""Argument checks of fit_marginal: every message verbatim, in the order the checks run."""

import inspect
import re

import numpy as np
import pytest

from vozo_ortavel import _core

P, I = 6, 4


def base(**changes):
    rng = np.random.default_rng(0)
    kw = dict(y=(rng.random(P * I) < 0.5).astype(float), observed=np.ones(P * I, bool),
              factor_id=np.zeros(I, np.int64), n_persons=P, n_items=I, n_dims=1, latent_dim=1, model="KVD2PLM",
              eps_distance=1e-3, q_theta=7, q_xi=5, q_u=7, max_iter=2)
    kw.update(changes)
    return kw


def anchors(**changes):
    kw = dict(anchor_fixed=np.array([True, True, False, False]), anchor_alpha=np.zeros(I), anchor_b=np.zeros(I),
              anchor_zeta=np.zeros(I))
    kw.update(changes)
    return kw


GROUPS = np.array([0, 0, 1, 1, 2, 2], np.int64)
BUDGET = ("marginal tables of {} contexts x 5 items and dimensions x {} theta nodes x {} xi nodes exceed the "
          "100000000-cell budget")
HALF = np.array([0.5] + [0.0] * (P * I - 1))

CASES = [
    (dict(device="tpu"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(model=" MIRT"), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
    (dict(factor_id=np.array([0, 1, 0, 0])), "factor_id values must be in 0..n_dims-1"),
    (dict(factor_id=np.array([0, -1, 0, 0])), "factor_id values must be in 0..n_dims-1"),
    (dict(pop_id=np.array([0, -1, 0, 0, 0, 0])), "population ids must be >= 0"),
    (dict(pop_kind="multigroup"), "multigroup requires pop_id"),
    (dict(pop_kind="multilevel"), "multilevel requires pop_id"),
    (dict(pop_kind="Single"), "pop_kind must be one of ['single', 'singlefree', 'multigroup', 'multilevel']"),
    (dict(pop_kind=" single"), "pop_kind must be one of ['single', 'singlefree', 'multigroup', 'multilevel']"),
    (dict(xi_rule="monte carlo"), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
    (dict(anchor_fixed=np.ones(I, bool)), "anchors require anchor_fixed, anchor_alpha, anchor_b and anchor_zeta together"),
    (anchors(anchor_zeta=None), "anchors require anchor_fixed, anchor_alpha, anchor_b and anchor_zeta together"),
    (dict(anchor_b=np.zeros(I)), "anchors require anchor_fixed, anchor_alpha, anchor_b and anchor_zeta together"),
    (dict(n_persons=2**62, n_items=8, factor_id=np.zeros(8, np.int64)), "n_persons * n_items overflows"),
    (dict(observed=np.ones(P * I - 1, bool)), "y and observed must both have length n_persons * n_items"),
    (dict(n_persons=P + 1), "y and observed must both have length n_persons * n_items"),
    (dict(factor_id=np.zeros(I + 1, np.int64)), "factor_id length must match number of items"),
    (dict(model="ulsrm", n_dims=2), "unidimensional models require n_dims == 1"),
    (dict(latent_dim=0), "parameter dimensions must be positive"),
    (dict(model="MIRT", latent_dim=0), "parameter dimensions must be positive"),
    (dict(latent_dim=7, xi_rule="qmc"), "marginal estimator supports latent_dim <= 6"),
    (dict(latent_dim=4), "tensor Gauss-Hermite supports latent_dim <= 3; use xi_rule Halton/MonteCarlo"),
    (dict(eps_distance=0.0), "eps_distance must be positive and finite"),
    (dict(eps_distance=float("nan"), model="MIRT"), "eps_distance must be positive and finite"),
    (dict(eps_distance=float("inf")), "eps_distance must be positive and finite"),
    (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
    (dict(q_u=0), "q_u 0: quadrature node count must be >= 1"),
    (dict(q_xi=0), "q_xi 0: quadrature node count must be >= 1"),
    (dict(xi_rule="MC", xi_points=0), "xi_points must be >= 1 for the Halton/MonteCarlo rules"),
    (dict(y=HALF), "observed responses must be 0 or 1"),
    (dict(pop_kind="multigroup", pop_id=GROUPS[:5], n_pop=3), "group_id length must match n_persons"),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=0), "group_id values must be in 0..n_groups-1"),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=2), "group_id values must be in 0..n_groups-1"),
    (dict(pop_kind="multilevel", pop_id=GROUPS[:5], n_pop=3), "cluster_id length must match n_persons"),
    (dict(pop_kind="multilevel", pop_id=GROUPS, n_pop=2), "cluster_id values must be in 0..n_clusters-1"),
    (anchors(anchor_alpha=np.zeros(I + 1)), "anchors arrays must match n_items (zeta: n_items * latent_dim)"),
    (anchors(anchor_zeta=np.zeros(2 * I)), "anchors arrays must match n_items (zeta: n_items * latent_dim)"),
    (anchors(anchor_fixed=np.zeros(I, bool)), "anchors provided but no item is fixed"),
    (anchors(anchor_b=np.array([0.0, np.inf, 0, 0])),
     "fixed anchor alpha/b/zeta values must be finite (item 1: b inf)"),
    (anchors(anchor_zeta=np.array([np.nan, 0, 0, 0])),
     "fixed anchor alpha/b/zeta values must be finite (item 0: zeta nan)"),
    (anchors(anchor_tau=float("nan")), "fixed anchor tau must be finite"),
    (anchors(pop_kind="singlefree", n_dims=2, factor_id=np.array([0, 1, 0, 1])),
     "PopulationSpec::SingleFree requires at least two fixed anchor items per trait dimension; dimension 0 has 1"),
    (anchors(pop_kind="singlefree", n_dims=2, factor_id=np.array([0, 0, 1, 1])),
     "PopulationSpec::SingleFree requires at least two fixed anchor items per trait dimension; dimension 1 has 0"),
    (dict(pop_kind="singlefree"), "PopulationSpec::SingleFree (FIPC) requires anchors for identification"),
    (dict(pop_kind="multilevel", pop_id=GROUPS, n_pop=3, covariate_w=np.zeros(I)),
     "item covariates with a multilevel structure are not supported"),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=3, covariate_w=np.zeros(I)),
     "covariate w must be n_ctx x n_items (contexts = groups)"),
    (dict(covariate_w=np.zeros(3 * I)), "covariate w must be n_ctx x n_items (contexts = groups)"),
    (dict(covariate_w=np.zeros(I)),
     "a single-context item covariate is collinear with b; use multigroup contexts (booklets) or anchors"),
    (dict(pop_kind="multigroup", pop_id=np.zeros(P, np.int64), n_pop=1, covariate_w=np.zeros(I)),
     "a single-context item covariate is collinear with b; use multigroup contexts (booklets) or anchors"),
    (dict(xi_rule="qmc", xi_points=1_000_001), "Halton rule supports at most 1000000 points; got 1000001"),
    # Sizes no data bounds are capped before anything is built.
    (dict(q_theta=10**9), "q_theta 1000000000: quadrature node count 1000000000 exceeds the cap 1000"),
    (dict(q_xi=1001), "q_xi 1001: quadrature node count 1001 exceeds the cap 1000"),
    (dict(n_dims=1001), "n_dims 1001 exceeds the cap 1000"),
    (dict(max_iter=100001), "max_iter 100001 exceeds the cap 100000"),
    (dict(n_dims=2**64 - 1), "n_dims 18446744073709551615 exceeds the cap 1000"),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=2**63, n_dims=2), "n_groups * n_dims overflows"),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=500001, n_dims=2), "n_groups * n_dims 1000002 exceeds the cap 1000000"),
    (dict(pop_kind="multilevel", pop_id=GROUPS, n_pop=10**7 + 1), "n_clusters 10000001 exceeds the cap 10000000"),
    # The tables grow with the node counts, which no data bounds: past the budget nothing is built, not
    # even the pass over the responses, and every context (group, cluster-effect node) counts.
    (dict(xi_rule="qmc", xi_points=1_000_000, q_theta=61), BUDGET.format(1, 61, 1000000)),
    (dict(xi_rule="mc", xi_points=1_000_000, q_theta=61, y=HALF), BUDGET.format(1, 61, 1000000)),
    (dict(latent_dim=3, q_xi=60, q_theta=101), BUDGET.format(1, 101, 216000)),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=3, xi_rule="qmc", xi_points=1_000_000),
     BUDGET.format(3, 7, 1000000)),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=2, xi_rule="qmc", xi_points=1_000_000),
     "group_id values must be in 0..n_groups-1"),
    (dict(pop_kind="multilevel", pop_id=GROUPS, n_pop=3, q_u=15, xi_rule="qmc", xi_points=500_000),
     BUDGET.format(15, 7, 500000)),
    # Group 0 sets the scale: empty and without anchors, nothing ties the fit to it.
    (dict(pop_kind="multigroup", pop_id=GROUPS + 1, n_pop=4),
     "the reference group 0 has no persons: its trait mean 0 and sd 1 set the scale of every other group, so "
     "without persons in it (and without anchors) the scale is not identified; relabel the groups so that group "
     "0 has persons, or fix anchor items"),
    # A free group without persons (n_pop 4, labels 0..2): nothing estimates its moments, with or without anchors.
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=4),
     "group 3 has no persons (n_pop is 4 and no pop_id is 3): nothing estimates its trait mean and SD"),
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=4, **anchors()),
     "group 3 has no persons (n_pop is 4 and no pop_id is 3): nothing estimates its trait mean and SD"),
    # Persons without an observed response leave their group's moments (here the scale) resting on nothing.
    (dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=3, observed=np.repeat(GROUPS != 0, I)),
     "group 0 has no observed responses (every response of its persons is unobserved)"),
    (dict(pop_kind="singlefree", observed=np.zeros(P * I, bool), **anchors()),
     "the population has no observed responses (every response is unobserved)"),
    # A node count past the node-set cap keeps that cap's message.
    (dict(latent_dim=3, q_xi=101, q_theta=101), "q_xi^latent_dim 1030301 exceeds the cap 1000000"),
]


@pytest.mark.parametrize("changes, message", CASES, ids=[m[:40] + str(i) for i, (_, m) in enumerate(CASES)])
def test_messages(changes, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _core.fit_marginal(**base(**changes))


@pytest.mark.parametrize(
    "changes, error",
    [
        (dict(y=[0.0] * (P * I)), TypeError),
        (dict(observed=np.ones(P * I)), TypeError),
        (dict(factor_id=np.zeros(I)), TypeError),
        (dict(y=np.zeros((P, I))), TypeError),
        (dict(device=None), TypeError),
        (dict(zero_inflation=1), TypeError),
        (dict(q_theta=7.0), TypeError),
        (dict(n_persons=-1), OverflowError),
        (dict(tol=None), TypeError),
    ],
)
def test_argument_kinds(changes, error):
    with pytest.raises(error):
        _core.fit_marginal(**base(**changes))


def test_non_contiguous_arrays_fail_where_they_are_read():
    strided = np.zeros(2 * I, np.int64)[::2]
    with pytest.raises(TypeError, match="not contiguous"):
        _core.fit_marginal(**base(factor_id=strided))
    # An earlier check's ValueError wins over the later read of a strided array.
    with pytest.raises(ValueError, match="device"):
        _core.fit_marginal(**base(factor_id=strided, device="x"))
    with pytest.raises(TypeError, match="not contiguous"):
        _core.fit_marginal(**base(y=np.zeros(2 * P * I)[::2]))


def test_lenient_inputs_run():
    kw = base()
    y = kw["y"].copy()
    observed = kw["observed"].copy()
    observed[[1, 5]] = False
    y[1], y[5] = np.nan, 2.0  # unobserved cells are not inspected
    r = _core.fit_marginal(**base(y=y, observed=observed, device=" CPU ", xi_rule="GH", pop_id=np.array([0, 5]),
                                  anchor_tau=3.0, covariate_init_delta=4.0))
    assert r["delta"] == 0.0 and r["tau"] != 3.0 and len(r) == 20


@pytest.mark.parametrize(
    "changes",
    [
        dict(n_persons=0, y=np.zeros(0), observed=np.zeros(0, bool)),
        dict(n_items=0, y=np.zeros(0), observed=np.zeros(0, bool), factor_id=np.zeros(0, np.int64)),
        dict(observed=np.zeros(P * I, bool)),
        dict(pop_kind="multilevel", pop_id=GROUPS, n_pop=5, zero_inflation=True),
        dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=3, zero_inflation=True, model="BIFAC2PLM"),
        # anchors hold the scale, so group 0 (always N(0, 1)) needs no data, as when it has no persons
        dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=3, observed=np.repeat(GROUPS != 0, I), **anchors()),
        dict(m_steps=0, max_iter=0, q_theta=1, q_xi=1),
        dict(lambda_b=-1.0, lambda_alpha=-1e-8, lambda_zeta=-1e-8, lambda_tau=-1.0, model="KVDRM"),
    ],
)
def test_edge_designs_return_complete_results(changes):
    r = _core.fit_marginal(**base(**changes))
    assert len(r) == 20 and len(r["loglik_trace"]) == r["n_iter"] + 1
    assert list(r)[-2:] == ["converged", "termination_reason"]
    assert r["termination_reason"] == "tolerance" if r["converged"] else r["termination_reason"] != "tolerance"
    if changes.get("pop_kind") == "multilevel":
        # Clusters 3 and 4 have no persons: their posterior is the prior, whose mean is 0.
        assert r["u_eap"][3:] == pytest.approx([0.0, 0.0], abs=1e-12)


def test_signature_and_docstring():
    sig = inspect.signature(_core.fit_marginal)
    assert list(sig.parameters)[:9] == ["y", "observed", "factor_id", "n_persons", "n_items", "n_dims",
                                        "latent_dim", "model", "eps_distance"]
    defaults = {k: v.default for k, v in sig.parameters.items() if v.default is not inspect.Parameter.empty}
    assert defaults == dict(
        pop_kind="single", pop_id=None, n_pop=0, q_theta=21, q_xi=11, q_u=15, max_iter=200, tol=1e-5, m_steps=4,
        lambda_b=0.25, lambda_alpha=1.0, mu_alpha=0.5, lambda_zeta=1.0, lambda_tau=1.0, mu_tau=0.5, device="cpu",
        xi_rule="gh", xi_points=256, xi_seed=0, anchor_fixed=None, anchor_alpha=None, anchor_b=None,
        anchor_zeta=None, anchor_tau=None, zero_inflation=False, covariate_w=None, covariate_init_delta=0.0)
    assert len(sig.parameters) == 36
    assert _core.fit_marginal.__doc__.startswith("Marginal (MMLE-EM) calibration of the latent-space model family")
