"""Limits of the marginal latent-space fits that depend on sizes and settings alone (the latent node set's
grid and point caps, the population ids' length) are refused before the responses are read: the
fit's mask is strided, so copying it would fail first as not contiguous, and the responses hold a value
the response scan refuses, so only checks made up front give these messages."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

P, I = 6, 4
BAD = np.full(P * I, 0.5)  # "observed responses must be 0 or 1" once the responses are scanned


def fit_call(**changes):
    kw = dict(y=BAD, observed=np.zeros(2 * P * I, bool)[::2], factor_id=np.zeros(I, np.int64), n_persons=P,
              n_items=I, n_dims=1, latent_dim=1, model="KVD2PLM", eps_distance=1e-3, q_theta=7, q_xi=5, q_u=7,
              max_iter=2)
    kw.update(changes)
    return lambda: _core.fit_marginal(**kw)


def oakes_call(**changes):
    kw = dict(y=BAD, observed=np.ones(P * I, bool), factor_id=np.zeros(I, np.int64), n_persons=P, n_items=I,
              n_dims=1, latent_dim=1, model="KVD2PLM", eps_distance=1e-3, alpha=np.ones(I), b=np.zeros(I),
              zeta=np.zeros(I), tau=0.0, q_theta=7, q_xi=5, q_u=7)
    kw.update(changes)
    return lambda: _core.oakes_standard_errors(**kw)


@pytest.mark.parametrize("call", [fit_call, oakes_call])
@pytest.mark.parametrize(
    "changes, msg",
    [
        (dict(latent_dim=3, q_xi=101, zeta=np.zeros(3 * I)), "q_xi^latent_dim 1030301 exceeds the cap 1000000"),
        (dict(xi_rule="qmc", xi_points=1_000_001), "Halton rule supports at most 1000000 points; got 1000001"),
        (dict(xi_rule="mc", xi_points=1_000_001), "MonteCarlo rule supports at most 1000000 points; got 1000001"),
        (dict(pop_kind="multigroup", pop_id=np.zeros(P - 1, np.int64), n_pop=2), "group_id length must match n_persons"),
        (dict(pop_kind="multilevel", pop_id=np.zeros(P - 1, np.int64), n_pop=2),
         "cluster_id length must match n_persons"),
    ],
)
def test_limits_come_before_the_responses(call, changes, msg):
    if call is fit_call:
        changes = {k: v for k, v in changes.items() if k != "zeta"}
    with pytest.raises(ValueError, match=re.escape(msg)):
        call(**changes)()


def test_the_mirt_model_builds_no_latent_nodes():
    # Its node-set settings are not capped: the responses are what fails.
    with pytest.raises(ValueError, match=re.escape("observed responses must be 0 or 1")):
        oakes_call(model="MIRT", xi_rule="qmc", xi_points=1_000_001)()


@pytest.mark.parametrize("n_items, msg", [
    # 3 parameters an item and tau: P = 10,003 parameters, P x P past the budget.
    (3334, "Oakes information matrices of 10003 x 10003 parameters exceed the 100000000-cell budget"),
    (3333, "observed responses must be 0 or 1"),
])
def test_oakes_information_budget_comes_before_the_responses(n_items, msg):
    call = oakes_call(y=np.full(n_items, 0.5), observed=np.ones(n_items, bool), factor_id=np.zeros(n_items, np.int64),
                      n_persons=1, n_items=n_items, alpha=np.ones(n_items), b=np.zeros(n_items),
                      zeta=np.zeros(n_items))
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


CLUSTER_TABLES = ("multilevel cluster tables of 4000001 clusters x 25 cluster-effect nodes exceed the 100000000-cell "
                  "budget")


@pytest.mark.parametrize("call, n_clusters, error, msg", [
    # Tables of clusters x cluster-effect nodes, whatever the clusters hold.
    (fit_call, 4_000_001, ValueError, CLUSTER_TABLES),
    (oakes_call, 4_000_001, ValueError, CLUSTER_TABLES),
    # At the budget the fit goes on to copy its strided mask, the Oakes call to scan the responses.
    (fit_call, 4_000_000, TypeError, "The given array is not contiguous or is misaligned."),
    (oakes_call, 4_000_000, ValueError, "observed responses must be 0 or 1"),
])
def test_cluster_table_budget_comes_before_the_responses(call, n_clusters, error, msg):
    with pytest.raises(error, match=re.escape(msg)):
        call(pop_kind="multilevel", pop_id=np.zeros(P, np.int64), n_pop=n_clusters, q_u=25)()
