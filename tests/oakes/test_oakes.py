"""oakes_standard_errors: the observed information against a finite-difference Hessian of the penalised
marginal log-likelihood computed plainly with NumPy on the same quadrature, the layout, and every message."""

import inspect
import itertools
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from numpy.polynomial.hermite_e import hermegauss
from scipy.special import logsumexp

from vozo_ortavel import _core

DISTANCE = ("KVD2PLM", "KVDRM", "ULS2PLM", "ULSRM")
PENALTY = dict(lambda_b=0.25, lambda_alpha=1.0, mu_alpha=0.5, lambda_zeta=1.0, lambda_tau=1.0, mu_tau=0.5)
ZERO_PENALTY = {k: 0.0 for k in PENALTY}


# ---------------------------------------------------------------------------------------------------------------
# Reference: the penalised marginal log-likelihood as a function of the packed parameter vector.

def gh(n):
    x, w = hermegauss(n)
    return x, w / w.sum()


def xi_grid(model, latent_dim, q_xi):
    if model == "MIRT":
        return np.zeros((1, latent_dim)), np.ones(1)
    x, w = gh(q_xi)
    idx = np.array(list(itertools.product(range(q_xi), repeat=latent_dim)))
    return x[idx], np.prod(w[idx], axis=1)


def layout(model, n_items, latent_dim):
    free = model not in ("KVDRM", "ULSRM")
    labels = []
    for i in range(n_items):
        labels += [f"alpha:{i}"] * free + [f"b:{i}"]
        labels += [f"zeta:{i}:{j}" for j in range(latent_dim)] * (model != "MIRT")
    return labels + ["tau"] * (model in DISTANCE)


def unpack(p, model, n_items, latent_dim):
    labels = layout(model, n_items, latent_dim)
    get = dict(zip(labels, p))
    alpha = np.array([get.get(f"alpha:{i}", 0.0) for i in range(n_items)])
    b = np.array([get[f"b:{i}"] for i in range(n_items)])
    zeta = np.array([[get.get(f"zeta:{i}:{j}", 0.0) for j in range(latent_dim)] for i in range(n_items)])
    return alpha, b, zeta, get.get("tau", -30.0)


def pack(model, alpha, b, zeta, tau):
    n_items, latent_dim = zeta.shape
    values = {"tau": tau}
    for i in range(n_items):
        values[f"alpha:{i}"], values[f"b:{i}"] = alpha[i], b[i]
        values.update({f"zeta:{i}:{j}": zeta[i, j] for j in range(latent_dim)})
    return np.array([values[k] for k in layout(model, n_items, latent_dim)])


def person_loglik(p, d, mean, sd):
    """Marginal log-likelihood of every person whose dimensions have context means/SDs (N, n_dims)."""
    n_items = d["y"].shape[1]
    alpha, b, zeta, tau = unpack(p, d["model"], n_items, d["latent_dim"])
    a = np.ones(n_items) if d["model"] in ("KVDRM", "ULSRM") else np.exp(alpha)
    t_nodes, t_w = gh(d["q_theta"])
    xi, xi_w = xi_grid(d["model"], d["latent_dim"], d["q_xi"])
    if d["model"] == "MIRT":
        L = np.zeros((n_items, len(xi_w)))
    elif d["model"] == "BIFAC2PLM":
        L = zeta @ xi.T
    else:
        L = -np.exp(tau) * np.sqrt(d["eps"] + ((zeta[:, None, :] - xi[None, :, :]) ** 2).sum(-1))
    y = np.nan_to_num(d["y"])
    total = np.zeros((y.shape[0], len(xi_w)))
    for dim in range(d["n_dims"]):
        items = np.flatnonzero(d["factor_id"] == dim)
        theta = mean[:, dim, None] + sd[:, dim, None] * t_nodes[None, :]  # N, T
        eta = a[items, None, None, None] * theta[None, :, :, None] + b[items, None, None, None] + L[items, None, None, :]
        lp = np.where(y.T[items, :, None, None] == 1.0, -np.logaddexp(0, -eta), -np.logaddexp(0, eta))
        cell = (lp * d["observed"].T[items, :, None, None]).sum(0)  # N, T, K
        total += logsumexp(np.log(t_w)[None, :, None] + cell, axis=1)
    return logsumexp(np.log(xi_w)[None, :] + total, axis=1)


def penalised_loglik(p, d):
    n_persons, n_items = d["y"].shape
    ones = np.ones((n_persons, d["n_dims"]))
    kind = d["pop_kind"]
    if kind == "single":
        ll = person_loglik(p, d, 0 * ones, ones).sum()
    elif kind == "multigroup":
        g = d["pop_id"]
        mu, sigma = (np.reshape(d[k], (-1, d["n_dims"])) for k in ("mu", "sigma"))
        ll = person_loglik(p, d, mu[g], sigma[g]).sum()
    else:
        u_nodes, u_w = gh(d["q_u"])
        node_ll = np.column_stack([person_loglik(p, d, d["sigma_u"] * u * ones, ones) for u in u_nodes])
        h = np.tile(np.log(u_w), (d["n_pop"], 1))
        np.add.at(h, d["pop_id"], node_ll)
        ll = logsumexp(h, axis=1).sum()
    alpha, b, zeta, tau = unpack(p, d["model"], n_items, d["latent_dim"])
    pen = d["penalty"]
    ll -= 0.5 * pen["lambda_b"] * (b ** 2).sum()
    if d["model"] not in ("KVDRM", "ULSRM"):
        ll -= 0.5 * pen["lambda_alpha"] * ((alpha - pen["mu_alpha"]) ** 2).sum()
    if d["model"] != "MIRT":
        ll -= 0.5 * pen["lambda_zeta"] * (zeta ** 2).sum()
    if d["model"] in DISTANCE:
        ll -= 0.5 * pen["lambda_tau"] * (tau - pen["mu_tau"]) ** 2
    return ll


def fd_hessian(f, p, step=1e-4):
    n = len(p)
    e = np.eye(n) * step
    H = np.empty((n, n))
    for i in range(n):
        for j in range(i, n):
            H[i, j] = H[j, i] = (f(p + e[i] + e[j]) - f(p + e[i] - e[j]) - f(p - e[i] + e[j])
                                 + f(p - e[i] - e[j])) / (4 * step * step)
    return H


# ---------------------------------------------------------------------------------------------------------------

def responses(n_persons, n_items, seed, slope=1.0, missing=0.1):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n_persons)
    y = (rng.random((n_persons, n_items)) < 1 / (1 + np.exp(-(slope * theta[:, None] + rng.normal(size=n_items)))))
    observed = rng.random((n_persons, n_items)) >= missing
    y = y.astype(float)
    y[~observed] = np.nan
    return y, observed


def call(d, alpha, b, zeta, tau, **kw):
    n_persons, n_items = d["y"].shape
    extra = {k: d[k] for k in ("pop_kind", "pop_id", "n_pop", "mu", "sigma", "sigma_u", "q_theta", "q_xi", "q_u")
             if k in d}
    extra.update(d["penalty"])
    extra.update(kw)
    return _core.oakes_standard_errors(d["y"].ravel(), d["observed"].ravel(), d["factor_id"], n_persons, n_items,
                                       d["n_dims"], d["latent_dim"], d["model"], d["eps"], np.asarray(alpha, float),
                                       np.asarray(b, float), np.asarray(zeta, float).ravel(), tau, **extra)


def check_against_reference(d, r, p0, rel):
    P = len(p0)
    info = np.array(r["information"]).reshape(P, P)
    H = fd_hessian(lambda p: penalised_loglik(p, d), p0)
    np.testing.assert_array_equal(info, info.T)
    assert np.abs(info + H).max() <= rel * np.abs(H).max()
    # Away from an optimum some variances may be negative: they have no standard error (NaN).
    variance = np.diag(np.linalg.inv(-H))
    np.testing.assert_allclose(r["se"], np.sqrt(np.where(variance >= 0.0, variance, np.nan)), rtol=10 * rel)


def test_fitted_2pl_matches_the_inverse_finite_difference_hessian():
    # Defaults throughout: the fit and the SEs share q_theta = 21 and the ridge penalties.
    y, observed = responses(300, 5, seed=1, slope=1.3)
    d = dict(y=y, observed=observed, factor_id=np.zeros(5, np.int64), n_dims=1, latent_dim=1, model="MIRT",
             eps=1e-3, q_theta=21, q_xi=11, pop_kind="single", penalty=PENALTY)
    fit = _core.fit_marginal(y.ravel(), observed.ravel(), d["factor_id"], 300, 5, 1, 1, "MIRT", 1e-3)
    assert fit["converged"]
    zeta = np.array([7.0] * 5)  # not part of a MIRT bank: ignored apart from the finiteness check
    r = _core.oakes_standard_errors(y.ravel(), observed.ravel(), d["factor_id"], 300, 5, 1, 1, "MIRT", 1e-3,
                                    np.array(fit["alpha"]), np.array(fit["b"]), zeta, 2.0)
    assert list(r) == ["labels", "se", "information"]
    assert r["labels"] == ["alpha:0", "b:0", "alpha:1", "b:1", "alpha:2", "b:2", "alpha:3", "b:3", "alpha:4", "b:4"]
    check_against_reference(d, r, pack("MIRT", np.array(fit["alpha"]), np.array(fit["b"]), np.zeros((5, 1)), 0), 1e-5)
    # mu/sigma are read only for multigroup.
    again = _core.oakes_standard_errors(y.ravel(), observed.ravel(), d["factor_id"], 300, 5, 1, 1, "MIRT", 1e-3,
                                        np.array(fit["alpha"]), np.array(fit["b"]), zeta, 2.0, mu=np.ones(3),
                                        sigma=np.zeros(1))
    assert again == r


GROUPS = np.repeat([0, 1], 75).astype(np.int64)
CLUSTERS = (np.arange(150) // 15).astype(np.int64)  # ten clusters; n_pop 11 leaves the last one empty
DESIGNS = [
    ("KVD2PLM", 1, 2, dict(pop_kind="single")),
    ("KVDRM", 1, 1, dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=2, mu=np.array([0.0, 0.6]),
                         sigma=np.array([1.0, 1.3]))),
    ("BIFAC2PLM", 2, 1, dict(pop_kind="multilevel", pop_id=CLUSTERS, n_pop=11, sigma_u=0.5, q_u=7)),
    ("ULSRM", 1, 2, dict(pop_kind="single")),
    ("MIRT", 2, 1, dict(pop_kind="multigroup", pop_id=GROUPS, n_pop=2, mu=np.array([0.0, 0.0, -0.4, 0.3]),
                        sigma=np.array([1.0, 1.0, 0.8, 1.2]))),
]


@pytest.mark.parametrize("model,n_dims,latent_dim,design", DESIGNS, ids=[m for m, *_ in DESIGNS])
def test_latent_space_designs_match_the_finite_difference_hessian(model, n_dims, latent_dim, design):
    n_items = 4
    y, observed = responses(150, n_items, seed=7)
    d = dict(y=y, observed=observed, factor_id=(np.arange(n_items) % n_dims).astype(np.int64), n_dims=n_dims,
             latent_dim=latent_dim, model=model, eps=1e-2, q_theta=9, q_xi=5,
             penalty=dict(PENALTY, lambda_b=0.1, lambda_tau=0.3), **design)
    rng = np.random.default_rng(3)
    alpha, b = rng.normal(0.2, 0.3, n_items), rng.normal(0.0, 0.8, n_items)
    zeta, tau = rng.normal(0.0, 0.7, (n_items, latent_dim)), 0.2
    r = call(d, alpha, b, zeta, tau)
    assert r["labels"] == layout(model, n_items, latent_dim)
    assert len(r["se"]) == len(r["labels"]) and len(r["information"]) == len(r["labels"]) ** 2
    check_against_reference(d, r, pack(model, alpha, b, zeta, tau), 1e-4)


def test_fitted_latent_space_bank_has_positive_standard_errors():
    rng = np.random.default_rng(5)
    theta, xi = rng.normal(size=500), rng.normal(size=500)
    alpha, b, zeta = rng.normal(0.2, 0.2, 8), rng.normal(0.0, 0.7, 8), rng.normal(0.0, 1.0, 8)
    eta = np.exp(alpha) * theta[:, None] + b - np.exp(0.3) * np.sqrt(1e-2 + (xi[:, None] - zeta) ** 2)
    y = (rng.random((500, 8)) < 1 / (1 + np.exp(-eta))).astype(float).ravel()
    observed, factor_id = np.ones(4000, bool), np.zeros(8, np.int64)
    fit = _core.fit_marginal(y, observed, factor_id, 500, 8, 1, 1, "KVD2PLM", 1e-2, q_theta=11, q_xi=7,
                             max_iter=1000, tol=1e-7)
    r = _core.oakes_standard_errors(y, observed, factor_id, 500, 8, 1, 1, "KVD2PLM", 1e-2, np.array(fit["alpha"]),
                                    np.array(fit["b"]), np.array(fit["zeta"]), fit["tau"], q_theta=11, q_xi=7)
    assert r["labels"] == layout("KVD2PLM", 8, 1)
    assert r["labels"][:4] == ["alpha:0", "b:0", "zeta:0:0", "alpha:1"] and r["labels"][-1] == "tau"
    assert len(r["se"]) == 8 * 3 + 1 and np.isfinite(r["se"]).all() and min(r["se"]) > 0


def test_negative_variance_gives_nan_and_a_silent_item_is_singular():
    y, observed = responses(200, 4, seed=2, slope=1.5, missing=0.0)
    base = dict(y=y, observed=observed, factor_id=np.zeros(4, np.int64), n_dims=1, latent_dim=1, model="MIRT",
                eps=1e-3, q_theta=15, penalty=ZERO_PENALTY)
    # Far too flat slopes: the log-likelihood is convex in alpha there, so those variances are negative.
    r = call(base, np.full(4, -4.0), np.zeros(4), np.zeros(4), 0.0)
    info = np.array(r["information"]).reshape(8, 8)
    variances = np.diag(np.linalg.inv(info))
    assert (variances[0::2] < 0).all() and (variances[1::2] > 0).all()
    # No standard error exists there; 0.0 would claim perfect precision.
    assert np.isnan(r["se"][0::2]).all()
    np.testing.assert_allclose(r["se"][1::2], np.sqrt(variances[1::2]), rtol=1e-9)
    # An item nobody answered, alone on its dimension, carries no information without its ridge terms.
    observed = observed.copy()
    observed[:, 2] = False
    silent = dict(base, observed=observed, n_dims=2, factor_id=np.array([0, 0, 1, 0]))
    with pytest.raises(ValueError, match=re.escape("observed information is singular; SEs unavailable")):
        call(silent, np.zeros(4), np.zeros(4), np.zeros(4), 0.0)
    # With the ridge the same bank is fine: the silent item's SEs come from the penalty alone.
    r = call(dict(silent, penalty=PENALTY), np.zeros(4), np.zeros(4), np.zeros(4), 0.0)
    np.testing.assert_allclose(r["se"][4:6], [1.0, 2.0], rtol=1e-9)


# ---------------------------------------------------------------------------------------------------------------
# Argument checks, verbatim and in the order they run.

P_, I_ = 6, 3


def args(**changes):
    kw = dict(y=np.array([1.0, 0.0, 1.0] * P_), observed=np.ones(P_ * I_, bool), factor_id=np.zeros(I_, np.int64),
              n_persons=P_, n_items=I_, n_dims=1, latent_dim=1, model="KVD2PLM", eps_distance=1e-3,
              alpha=np.zeros(I_), b=np.zeros(I_), zeta=np.zeros(I_), tau=0.0, q_theta=5, q_xi=3, q_u=3)
    kw.update(changes)
    return kw


GROUP = dict(pop_kind="multigroup", pop_id=np.array([0, 0, 0, 1, 1, 1]), n_pop=2)
LEVEL = dict(pop_kind="multilevel", pop_id=np.array([0, 0, 0, 1, 1, 1]), n_pop=2)
STEP = "Oakes finite-difference step h must be positive and finite"
FINITE = "Oakes parameters must be finite"
LENGTHS = "alpha/b must match n_items and zeta must match n_items * latent_dim"
MG_LEN = "multigroup mu/sigma must match n_groups * n_dims"
MG_POS = "multigroup mu must be finite and sigma positive finite"
SIGMA_U = "multilevel sigma_u must be finite and non-negative"
POP_KIND = "pop_kind must be one of ['single', 'singlefree', 'multigroup', 'multilevel']"

CASES = [
    (dict(model="mirt "), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
    (dict(factor_id=np.array([0, 1, 0])), "factor_id values must be in 0..n_dims-1"),
    (dict(pop_id=np.array([0, -1])), "population ids must be >= 0"),
    (dict(pop_kind="multigroup"), "multigroup requires pop_id"),
    (dict(pop_kind="multilevel"), "multilevel requires pop_id"),
    (dict(pop_kind="Single", h=0.0), POP_KIND),
    (dict(xi_rule="halton!", h=0.0), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
    (dict(h=0.0), STEP),
    (dict(h=-1e-5), STEP),
    (dict(h=float("inf")), STEP),
    (dict(h=float("nan")), STEP),
    (dict(h=0.0, n_persons=P_ + 1, alpha=np.zeros(1)), STEP),
    (dict(n_persons=P_ + 1), "y and observed must both have length n_persons * n_items"),
    (dict(q_u=0), "q_u 0: quadrature node count must be >= 1"),
    (dict(eps_distance=0.0, model="MIRT"), "eps_distance must be positive and finite"),
    (dict(y=np.array([2.0] + [0.0] * (P_ * I_ - 1))), "observed responses must be 0 or 1"),
    (dict(pop_kind="singlefree"), "Oakes SEs with fixed-item anchors are not supported yet"),
    (dict(pop_kind="singlefree", y=np.zeros(P_ * I_ - 1)), "y and observed must both have length n_persons * n_items"),
    (dict(GROUP, n_pop=0), "group_id values must be in 0..n_groups-1"),
    (dict(alpha=np.zeros(I_ + 1)), LENGTHS),
    (dict(b=np.zeros(I_ - 1)), LENGTHS),
    (dict(zeta=np.zeros(2 * I_)), LENGTHS),
    (dict(model="MIRT", zeta=np.zeros(0)), LENGTHS),
    (dict(alpha=np.array([0.0, np.nan, 0.0])), FINITE + " (item 1: alpha nan)"),
    (dict(b=np.array([0.0, 0.0, np.inf])), FINITE + " (item 2: b inf)"),
    (dict(model="MIRT", zeta=np.array([0.0, -np.inf, 0.0])), FINITE + " (item 1: zeta -inf)"),
    (dict(model="KVDRM", alpha=np.array([np.nan, 0.0, 0.0])), FINITE + " (item 0: alpha nan)"),
    (dict(model="MIRT", tau=np.inf), FINITE + " (tau inf)"),
    (dict(model="BIFAC2PLM", tau=np.nan), FINITE + " (tau nan)"),
    (dict(GROUP), MG_LEN),
    (dict(GROUP, mu=np.zeros(2)), MG_LEN),
    (dict(GROUP, mu=np.zeros(2), sigma=np.ones(3)), MG_LEN),
    (dict(GROUP, pop_id=np.zeros(6, np.int64), n_pop=2**63, n_dims=2, factor_id=np.array([0, 1, 0]), model="MIRT"),
     "n_groups * n_dims overflows"),
    (dict(GROUP, mu=np.zeros(2), sigma=np.array([1.0, 0.0])), MG_POS),
    (dict(GROUP, mu=np.zeros(2), sigma=np.array([1.0, -2.0])), MG_POS),
    (dict(GROUP, mu=np.zeros(2), sigma=np.array([np.inf, 1.0])), MG_POS),
    (dict(GROUP, mu=np.array([np.nan, 0.0]), sigma=np.ones(2)), MG_POS),
    (dict(LEVEL, sigma_u=-1e-300), SIGMA_U),
    (dict(LEVEL, sigma_u=np.nan), SIGMA_U),
    (dict(LEVEL, sigma_u=np.inf), SIGMA_U),
    (dict(xi_rule="qmc", xi_points=1_000_000, q_theta=41, y=np.array([2.0] + [0.0] * (P_ * I_ - 1))),
     "marginal tables of 1 contexts x 4 items and dimensions x 41 theta nodes x 1000000 xi nodes exceed the "
     "100000000-cell budget"),
]


@pytest.mark.parametrize("changes,message", CASES)
def test_validation_messages(changes, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.oakes_standard_errors(**args(**changes))


NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


@pytest.mark.parametrize("changes,error,message", [
    (dict(zeta=np.zeros(2 * I_)[::2]), TypeError, NOT_CONTIGUOUS),
    (dict(mu=np.zeros(4)[::2]), TypeError, NOT_CONTIGUOUS),
    (dict(mu=np.zeros(4)[::2], pop_kind="Single"), ValueError, POP_KIND),
    (dict(alpha=np.zeros(I_, np.float32)), TypeError, None),
    (dict(tau=None), TypeError, None),
    (dict(h=None), TypeError, None),
    (dict(q_theta=-1), OverflowError, None),
])
def test_argument_kinds_and_layouts(changes, error, message):
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        _core.oakes_standard_errors(**args(**changes))


def test_signature_and_accepted_edge_values():
    sig = ('(y, observed, factor_id, n_persons, n_items, n_dims, latent_dim, model, eps_distance, alpha, b, zeta, '
           "tau, pop_kind='single', pop_id=None, n_pop=0, mu=None, sigma=None, sigma_u=0.0, q_theta=21, q_xi=11, "
           "q_u=15, xi_rule='gh', xi_points=256, xi_seed=0, lambda_b=0.25, lambda_alpha=1.0, mu_alpha=0.5, "
           "lambda_zeta=1.0, lambda_tau=1.0, mu_tau=0.5, h=1e-05)")
    assert str(inspect.signature(_core.oakes_standard_errors)) == sig
    assert _core.oakes_standard_errors.__doc__.startswith(
        "Oakes-identity observed-information SEs for a fitted marginal model\n")
    # sigma_u = -0.0 is not negative; the model code is upper-cased; xi_rule is trimmed and folded.
    r = _core.oakes_standard_errors(**args(**LEVEL, sigma_u=-0.0, model="kvd2plm", xi_rule=" GH "))
    assert len(r["se"]) == 3 * I_ + 1 and r["labels"][-1] == "tau"


# ---------------------------------------------------------------------------------------------------------------

SCRIPT = r"""
import hashlib
import numpy as np
from vozo_ortavel import _core
rng = np.random.default_rng(4)
n, n_items = 600, 20
y = (rng.random((n, n_items)) < 0.5).astype(float)
o = rng.random((n, n_items)) > 0.1
out = []
# 15 cluster contexts x 20 items x 21 x 11 cells: threaded table fill; 600 persons: threaded E-step.
out.append(_core.oakes_standard_errors(y.ravel(), o.ravel(), np.zeros(n_items, np.int64), n, n_items, 1, 1,
                                       "KVD2PLM", 1e-3, rng.normal(0, .2, n_items), rng.normal(0, 1, n_items),
                                       rng.normal(0, .5, n_items), 0.1, pop_kind="multilevel",
                                       pop_id=np.arange(n, dtype=np.int64) // 20, n_pop=30, sigma_u=0.4))
out.append(_core.oakes_standard_errors(y.ravel(), o.ravel(), np.arange(n_items, dtype=np.int64) % 2, n, n_items,
                                       2, 2, "BIFAC2PLM", 1e-3, rng.normal(0, .2, n_items),
                                       rng.normal(0, 1, n_items), rng.normal(0, .5, 2 * n_items), 0.0,
                                       pop_kind="multigroup", pop_id=np.arange(n, dtype=np.int64) % 3, n_pop=3,
                                       mu=np.array([0, 0, .3, -.2, .1, .5]), sigma=np.array([1, 1, .8, 1.2, 1, .9]),
                                       xi_rule="qmc", xi_points=64, xi_seed=5))
print(hashlib.sha256(repr(out).encode()).hexdigest(), len(repr(out)))
"""


def run_script(one_cpu):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cmd = [sys.executable, "-c", SCRIPT]
    preexec = None
    if one_cpu:
        if shutil.which("taskset"):
            cmd = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] + cmd
        else:
            preexec = lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # noqa: E731
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, preexec_fn=preexec, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two or more processors")
def test_identical_on_one_processor_and_on_all():
    assert run_script(one_cpu=True) == run_script(one_cpu=False)
