"""EAP and MAP scoring against a frozen bank: a plain NumPy quadrature and scipy optimisation as
references, edge cases, argument checks verbatim, the GPU pass against the CPU, its fallback notice and worker
independence."""

import re

import numpy as np
import pytest
from scipy.optimize import minimize

from posterior_reference import eap as eap_reference, item_logits, make_bank, make_responses
from vozo_ortavel import _core

EAP_NOTICE = ("vozo-ortavel: GPU scoring requested but no usable GPU adapter was found or the model exceeds GPU "
              "kernel bounds; falling back to the CPU implementation.\n")


def call(fn, bank, y, observed, n_persons, mean, sd, **kw):
    args = dict(bank)
    args.update(kw)
    return fn(y=y, observed=observed, n_persons=n_persons, prior_mean=np.asarray(mean, float),
              prior_sd=np.asarray(sd, float), **args)


CASES = [
    ("MIRT", 2, 2, [0.0, 0.5], [1.0, 1.5]),
    ("KVD2PLM", 2, 2, [0.3, -0.2], [0.8, 1.2]),
    ("KVDRM", 1, 1, [0.0], [1.0]),
    ("ULS2PLM", 1, 2, [-0.5], [2.0]),
    ("BIFAC2PLM", 2, 1, [0.0, 0.0], [1.0, 1.0]),
]


@pytest.mark.parametrize("model,n_dims,latent_dim,mean,sd", CASES)
def test_eap_matches_numpy_quadrature(model, n_dims, latent_dim, mean, sd):
    bank = make_bank(model, n_dims=n_dims, latent_dim=latent_dim)
    y, observed = make_responses(bank, 6)
    observed[:len(bank["b"])] = False  # first person has no observed item
    res = call(_core.score_bank_eap, bank, y, observed, 6, mean, sd, q_theta=15, q_xi=5, device="cpu")
    te, ts, xe, ll = eap_reference(bank, y, observed, mean, sd, q_theta=15, q_xi=5)
    np.testing.assert_allclose(res["theta_eap"], te, rtol=0, atol=1e-11)
    np.testing.assert_allclose(res["theta_sd"], ts, rtol=0, atol=1e-11)
    np.testing.assert_allclose(res["xi_eap"], xe, rtol=0, atol=1e-11)
    np.testing.assert_allclose(res["loglik"], ll, rtol=0, atol=1e-11)
    # The person without responses gets the prior back.
    np.testing.assert_allclose(res["theta_eap"][:n_dims], mean, atol=1e-12)
    np.testing.assert_allclose(res["theta_sd"][:n_dims], sd, atol=1e-9)
    np.testing.assert_allclose(res["xi_eap"][:latent_dim], 0.0, atol=1e-12)
    assert abs(res["loglik"][0]) < 1e-12


def test_eap_edges_empty_input_and_mirt_ignores_node_rule():
    bank = make_bank("MIRT", n_dims=1, latent_dim=9)
    empty = call(_core.score_bank_eap, bank, np.zeros(0), np.zeros(0, bool), 0, [0.0], [1.0])
    assert empty == {"theta_eap": [], "theta_sd": [], "xi_eap": [], "loglik": []}
    y, observed = make_responses(bank, 3)
    res = call(_core.score_bank_eap, bank, y, observed, 3, [0.0], [1.0], xi_rule="qmc", xi_points=5)
    assert res["xi_eap"] == [0.0] * 27
    assert list(res) == ["theta_eap", "theta_sd", "xi_eap", "loglik"]


def test_eap_independent_of_worker_count(one_cpu_eap):
    multi, single = one_cpu_eap
    assert multi == single


@pytest.fixture
def one_cpu_eap(request):
    bank = make_bank("KVD2PLM", n_items=12)
    y, observed = make_responses(bank, 301)
    run = lambda: call(_core.score_bank_eap, bank, y, observed, 301, [0.0, 0.0], [1.0, 1.0], q_xi=5, device="cpu")
    multi = run()
    request.getfixturevalue("one_cpu")
    return multi, run()


@pytest.mark.parametrize("model,n_dims,latent_dim,mean,sd", CASES)
def test_eap_gpu_runs_and_agrees_with_the_cpu(webgpu, capfd, model, n_dims, latent_dim, mean, sd):
    # Two items far from every node (logits beyond +-19) and a first person without any observed item.
    bank = make_bank(model, n_dims=n_dims, latent_dim=latent_dim)
    bank["b"][:2] = [20.0, -20.0]
    y, observed = make_responses(bank, 40)
    observed[:len(bank["b"])] = False
    kw = dict(q_theta=15, q_xi=3)
    cpu = call(_core.score_bank_eap, bank, y, observed, 40, mean, sd, device="cpu", **kw)
    capfd.readouterr()
    for device in (" GPU ", "auto"):
        res = call(_core.score_bank_eap, bank, y, observed, 40, mean, sd, device=device, **kw)
        # Silent; under "gpu" the kernel ran ("auto" takes it only on a hardware adapter), in f32.
        assert capfd.readouterr().err == ""
        if device != "auto":
            assert res["loglik"] != cpu["loglik"]
        # Measured on llvmpipe: means 4.7e-6, SDs 1.2e-6, latent means 1.6e-6, log-likelihoods 3.3e-7
        # relative.
        for key, tol in (("theta_eap", 2e-5), ("theta_sd", 5e-5), ("xi_eap", 2e-5)):
            np.testing.assert_allclose(res[key], cpu[key], rtol=0, atol=tol, err_msg=key)
        np.testing.assert_allclose(res["loglik"], cpu["loglik"], rtol=1e-5, atol=1e-5)
        # The person without responses keeps the prior.
        np.testing.assert_allclose(res["theta_eap"][:n_dims], mean, atol=2e-5)
        np.testing.assert_allclose(res["theta_sd"][:n_dims], sd, atol=2e-5)


def drawn_responses(bank, n_persons, mean, sd, seed):
    """Complete answers drawn from the bank at traits drawn from the prior (latent position 0)."""
    rng = np.random.default_rng(seed)
    theta = np.asarray(mean) + np.asarray(sd) * rng.normal(size=(n_persons, bank["n_dims"]))
    eta = item_logits(bank, theta[:, bank["factor_id"]].T, np.zeros((1, bank["latent_dim"])))[:, :, 0]
    y = (rng.random(eta.shape) < 1 / (1 + np.exp(-eta))).T.astype(float).ravel()
    return y, np.ones(y.size, bool)


@pytest.mark.parametrize("model,n_dims,mean,sd,seed", [
    ("ULS2PLM", 1, [0.0], [3.0], 3),
    ("ULS2PLM", 1, [10.0], [5.0], 2),  # posteriors narrow around nodes 16.8 and 24.3
    ("MIRT", 2, [-6.0, 12.0], [4.0, 6.0], 6),
    ("KVD2PLM", 2, [-6.0, 12.0], [4.0, 4.0], 5),
])
def test_eap_gpu_sd_of_narrow_posteriors_far_from_zero(webgpu, capfd, model, n_dims, mean, sd, seed):
    # 662 persons x 74 steep items on 5 x 5 nodes: many posteriors sit almost on one node, where
    # E[theta^2] - E[theta]^2 in f32 loses every digit of the SD (errors up to 0.012 where the CPU
    # has 3e-7). Every SD agrees within 1e-3 of its value plus 1e-5 (measured at most 0.17 of that
    # over random designs).
    rng = np.random.default_rng(seed)
    bank = make_bank(model, n_items=74, n_dims=n_dims, latent_dim=1, seed=seed, alpha=rng.normal(1.0, 0.5, 74),
                     b=rng.normal(0, 2, 74))
    y, observed = drawn_responses(bank, 662, mean, sd, seed)
    kw = dict(q_theta=5, q_xi=5)
    cpu = call(_core.score_bank_eap, bank, y, observed, 662, mean, sd, device="cpu", **kw)
    capfd.readouterr()
    gpu = call(_core.score_bank_eap, bank, y, observed, 662, mean, sd, device="gpu", **kw)
    assert capfd.readouterr().err == ""
    assert gpu["loglik"] != cpu["loglik"]
    want = np.array(cpu["theta_sd"])
    assert (want < 0.06).sum() > 40
    np.testing.assert_allclose(gpu["theta_sd"], want, rtol=1e-3, atol=1e-5)


@pytest.mark.parametrize("changes,kw", [
    (dict(n_dims=9), {}),
    (dict(model="MIRT", n_dims=1, latent_dim=9), {}),
    ({}, dict(q_theta=42)),
])
def test_eap_gpu_beyond_the_kernel_bounds_falls_back_with_notice_and_auto_is_silent(capfd, changes, kw):
    bank = make_bank(**{"n_items": 9, **changes})
    y, observed = make_responses(bank, 5)
    mean, sd = [0.0] * bank["n_dims"], [1.0] * bank["n_dims"]
    kw = dict(q_xi=3, **kw)
    cpu = call(_core.score_bank_eap, bank, y, observed, 5, mean, sd, device="cpu", **kw)
    capfd.readouterr()
    gpu = call(_core.score_bank_eap, bank, y, observed, 5, mean, sd, device=" GPU ", **kw)
    assert capfd.readouterr().err == EAP_NOTICE
    auto = call(_core.score_bank_eap, bank, y, observed, 5, mean, sd, device="auto", **kw)
    assert capfd.readouterr().err == ""
    assert gpu == cpu == auto


# Shared bank, prior and response checks, run through every bank scoring entry.
BANK_ERRORS = [
    (dict(latent_dim=2**64 - 1), None, "n_items * latent_dim overflows usize"),
    (dict(alpha=np.zeros(7)), None, "item bank arrays have inconsistent lengths"),
    (dict(zeta=np.zeros(3)), None, "item bank arrays have inconsistent lengths"),
    (dict(latent_dim=0, zeta=np.zeros(0)), None, "parameter dimensions must be positive"),
    (dict(alpha=np.r_[np.nan, np.zeros(7)]), None, "item bank parameters must be finite"),
    (dict(tau=np.inf), None, "item bank parameters must be finite"),
    (dict(eps_distance=0.0), None, "eps_distance must be positive and finite"),
    (dict(eps_distance=np.nan), None, "eps_distance must be positive and finite"),
    ({}, dict(prior_mean=np.zeros(1)), "prior mean/sd must have one entry per trait dimension"),
    ({}, dict(prior_sd=np.array([1.0, 0.0]), prior_mean=np.array([np.nan, 0.0])),
     "prior sds must be positive and finite"),
    ({}, dict(prior_mean=np.array([0.0, np.inf])), "prior means must be finite"),
    ({}, dict(n_persons=2**63), "n_persons * n_items overflows usize"),
    ({}, dict(n_persons=3), "y and observed must both have length n_persons * n_items"),
    ({}, dict(observed=np.ones(15, bool)), "y and observed must both have length n_persons * n_items"),
    ({}, dict(y=np.r_[0.5, np.zeros(15)]), "observed responses must be 0 or 1"),
    ({}, dict(y=np.r_[np.nan, np.zeros(15)]), "observed responses must be 0 or 1"),
    ({}, dict(factor_id=np.array([0, 1, 2, 0, 1, 0, 1, 0])), "factor_id values must be in 0..n_dims-1"),
    ({}, dict(model="RASCH"), None),  # model-code message of the shared parser (any text)
]


def base_args(model="MIRT"):
    bank = make_bank(model, n_items=8, n_dims=2, latent_dim=2)
    y = np.tile([0.0, 1.0], 8)
    observed = np.ones(16, bool)
    return dict(bank, y=y, observed=observed, n_persons=2, prior_mean=np.zeros(2), prior_sd=np.ones(2))


@pytest.mark.parametrize("entry", ["score_bank_eap", "score_bank_map", "plausible_values"])
@pytest.mark.parametrize("bank_change,other_change,message", BANK_ERRORS)
def test_shared_validation_messages(entry, bank_change, other_change, message):
    args = base_args()
    args.update(bank_change)
    args.update(other_change or {})
    with pytest.raises(ValueError, match=re.escape(message) if message else None):
        getattr(_core, entry)(**args)


def test_unobserved_nan_is_accepted():
    args = base_args()
    args["y"][0] = np.nan
    args["observed"][0] = False
    _core.score_bank_eap(**args)
    _core.score_bank_map(**args)


@pytest.mark.parametrize("change,message", [
    (dict(q_theta=0), "unsupported quadrature size 0"),
    (dict(model="KVD2PLM", latent_dim=4, zeta=np.zeros(32)),
     "tensor Gauss-Hermite supports latent_dim <= 3; use Halton/MonteCarlo"),
    (dict(model="KVD2PLM", latent_dim=3, zeta=np.zeros(24), q_xi=101),
     "q_xi^latent_dim 1030301 exceeds the cap 1000000"),
    (dict(xi_rule="sobol"), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
    (dict(device="tpu"), "unknown device: tpu"),
    (dict(device=" tpu"), "unknown device:  tpu"),
])
def test_eap_grid_rule_and_device_messages(change, message):
    args = base_args()
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.score_bank_eap(**args)


@pytest.mark.parametrize("entry", ["score_bank_eap", "plausible_values"])
@pytest.mark.parametrize("y", [np.array([1.0, 0.0]), np.array([0.5, 0.0])], ids=["responses", "invalid responses"])
def test_node_tables_past_the_budget_are_refused_before_the_responses_are_read(entry, y):
    # Items x theta nodes x xi nodes: no data bounds the node counts (1e6 Halton nodes for two items).
    bank = make_bank("KVD2PLM", n_items=2, n_dims=1, latent_dim=2)
    message = ("marginal tables of 1 contexts x 3 items and dimensions x 41 theta nodes x 1000000 xi nodes exceed "
               "the 100000000-cell budget")
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(_core, entry)(**bank, y=y, observed=np.ones(2, bool), n_persons=1, prior_mean=np.zeros(1),
                              prior_sd=np.ones(1), q_theta=41, xi_rule="qmc", xi_points=1_000_000)


# ---- MAP ----

def log_posterior(x, bank, yp, op, mean, sd):
    nd, ld = bank["n_dims"], bank["latent_dim"]
    theta = x[:nd]
    xi = x[nd:] if bank["model"] != "MIRT" else np.zeros(ld)
    fid = bank["factor_id"]
    eta = item_logits(bank, theta[fid][:, None], xi[None, :])[:, 0, 0]
    ll = np.where(op, np.where(yp == 1.0, -np.logaddexp(0, -eta), -np.logaddexp(0, eta)), 0.0).sum()
    prior = -0.5 * (((theta - mean) / sd) ** 2).sum()
    if bank["model"] != "MIRT":
        prior -= 0.5 * (xi ** 2).sum()
    return ll + prior


def fd_hessian(f, x, h=1e-4):
    n = len(x)
    out = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            ei, ej = np.eye(n)[i] * h, np.eye(n)[j] * h
            out[i, j] = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h * h)
    return out


@pytest.mark.parametrize("model,n_dims,latent_dim,mean,sd", CASES)
def test_map_matches_scipy_mode_and_curvature(model, n_dims, latent_dim, mean, sd):
    bank = make_bank(model, n_dims=n_dims, latent_dim=latent_dim)
    n_items = len(bank["b"])
    y, observed = make_responses(bank, 4, seed=8)
    mean, sd = np.asarray(mean), np.asarray(sd)
    res = call(_core.score_bank_map, bank, y, observed, 4, mean, sd)
    n_par = n_dims + (latent_dim if model != "MIRT" else 0)
    for p in range(4):
        yp, op = y[p * n_items:(p + 1) * n_items], observed[p * n_items:(p + 1) * n_items]
        f = lambda x: log_posterior(x, bank, yp, op, mean, sd)
        ref = minimize(lambda x: -f(x), np.zeros(n_par), method="BFGS", options=dict(gtol=1e-10))
        x_map = np.r_[res["theta_map"][p * n_dims:(p + 1) * n_dims], res["xi_map"][p * latent_dim:(p + 1) * latent_dim]]
        np.testing.assert_allclose(x_map[:n_par], ref.x, atol=1e-5)
        assert res["log_posterior"][p] == pytest.approx(f(x_map[:n_par]), abs=1e-12)
        assert res["log_posterior"][p] == pytest.approx(-ref.fun, abs=1e-10)
        cov = np.linalg.inv(-fd_hessian(f, x_map[:n_par]))
        np.testing.assert_allclose(res["theta_se"][p * n_dims:(p + 1) * n_dims], np.sqrt(np.diag(cov)[:n_dims]),
                                   rtol=1e-5)
        assert res["converged"][p] is True
    if model == "MIRT":
        assert res["xi_map"] == [0.0] * (4 * latent_dim)


def test_map_without_responses_and_iteration_limit():
    bank = make_bank("KVD2PLM", n_dims=1, latent_dim=2)
    n_items = len(bank["b"])
    none_seen = np.zeros(n_items, bool)
    res = call(_core.score_bank_map, bank, np.zeros(n_items), none_seen, 1, [2.0], [1.0])
    assert res["theta_map"] == pytest.approx([2.0], abs=1e-12)
    assert res["theta_se"] == pytest.approx([1.0], abs=1e-12)
    assert res["xi_map"] == [0.0, 0.0] and res["converged"] == [True]
    assert res["log_posterior"] == pytest.approx([0.0], abs=1e-20)
    # Prior mean 0: the start is the mode, converged even with max_iter = 1.
    res = call(_core.score_bank_map, bank, np.zeros(n_items), none_seen, 1, [0.0], [1.0], max_iter=1)
    assert res["converged"] == [True] and res["theta_map"] == [0.0]
    # One step lands on the mode but the gradient test is never made after the last step.
    res = call(_core.score_bank_map, bank, np.zeros(n_items), none_seen, 1, [2.0], [1.0], max_iter=1)
    assert res["converged"] == [False] and res["theta_map"] == pytest.approx([2.0])
    empty = call(_core.score_bank_map, bank, np.zeros(0), np.zeros(0, bool), 0, [0.0], [1.0])
    assert empty == {"theta_map": [], "theta_se": [], "xi_map": [], "log_posterior": [], "converged": []}


@pytest.mark.parametrize("change,message", [
    (dict(max_iter=0), "max_iter must be positive"),
    (dict(tol=0.0), "tol must be positive and finite"),
    (dict(tol=-1.0), "tol must be positive and finite"),
    (dict(tol=np.nan), "tol must be positive and finite"),
    (dict(max_iter=0, observed=np.ones(3, bool)), "y and observed must both have length n_persons * n_items"),
])
def test_map_control_messages(change, message):
    args = base_args()
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.score_bank_map(**args)


@pytest.mark.parametrize("entry", [_core.score_bank_eap, _core.score_bank_map])
def test_empty_bank_caps_the_person_count(entry):
    # Without items no data bounds n_persons, which sizes every per-person output.
    args = dict(base_args(), alpha=np.zeros(0), b=np.zeros(0), zeta=np.zeros(0), factor_id=np.zeros(0, np.int64),
                n_dims=4, prior_mean=np.zeros(4), prior_sd=np.ones(4), y=np.zeros(0), observed=np.zeros(0, bool))
    for n in (10**7 + 1, 2**62):
        with pytest.raises(ValueError, match=re.escape(f"n_persons {n} exceeds the cap 10000000")):
            entry(**dict(args, n_persons=n))
    assert len(entry(**dict(args, n_persons=3))["theta_" + ("eap" if entry is _core.score_bank_eap else "map")]) == 12


def test_map_standard_error_of_an_indefinite_curvature_is_nan():
    # One Newton step stops at a point where the exact curvature is indefinite and the trait's entry of
    # its inverse is negative: no standard error exists there (it used to read as 0).
    bank = dict(alpha=np.array([0.21396253, -0.03731959]), b=np.array([-0.10527769, -1.12660859]),
                zeta=np.array([-0.03444065, -0.05478903]), tau=0.8019067652696337, factor_id=np.zeros(2, np.int64),
                model="KVD2PLM", n_dims=1, latent_dim=1, eps_distance=1.6580168229001605e-4)
    y, observed = np.array([1.0, 0.0]), np.ones(2, bool)
    res = call(_core.score_bank_map, bank, y, observed, 1, [0.0], [1.0], max_iter=1)
    assert res["converged"] == [False]
    x = np.array([res["theta_map"][0], res["xi_map"][0]])
    cov = np.linalg.inv(-fd_hessian(lambda v: log_posterior(v, bank, y, observed, np.zeros(1), np.ones(1)), x))
    assert cov[0, 0] < 0
    assert np.isnan(res["theta_se"][0])
