"""Model codes and population designs of fit_marginal, checked against NumPy re-computations."""

import numpy as np
import pytest
from scipy.special import logsumexp

import marginal_reference as ref

MODELS = ["MIRT", "KVD2PLM", "KVDRM", "ULS2PLM", "ULSRM", "BIFAC2PLM"]


def random_responses(n_persons, n_items, seed, missing=0.15):
    rng = np.random.default_rng(seed)
    y = (rng.random((n_persons, n_items)) < rng.uniform(0.2, 0.8, n_items)).astype(float)
    observed = rng.random((n_persons, n_items)) >= missing
    return y, observed


def cells_at(r, y, observed, factor_id, n_dims, model, q_theta, q_xi, mean=None, sd=None, eps=1e-3):
    p, n_items = y.shape
    ld = len(r["zeta"]) // n_items
    mean = np.zeros((p, n_dims)) if mean is None else mean
    sd = np.ones((p, n_dims)) if sd is None else sd
    return ref.person_cell_loglik(y, observed, factor_id, n_dims, np.array(r["alpha"]), np.array(r["b"]),
                                  np.array(r["zeta"]).reshape(n_items, ld), r["tau"], model, eps, q_theta, q_xi,
                                  mean, sd)


@pytest.mark.parametrize("model", MODELS)
def test_loglik_and_posteriors_of_every_model_code(model):
    n_dims = 1 if model.startswith("ULS") else 2
    y, observed = random_responses(150, 8, seed=3)
    factor_id = np.arange(8) % n_dims
    r = ref.fit(y, observed, n_dims=n_dims, latent_dim=1, model=model, factor_id=factor_id, q_theta=11, q_xi=7,
                max_iter=3)
    assert len(r["loglik_trace"]) == 4 and r["n_iter"] == 3 and not r["converged"]
    cells = cells_at(r, y, observed, factor_id, n_dims, model, 11, 7)
    assert r["loglik_trace"][-1] == pytest.approx(ref.marginal_loglik_persons(cells, 11, model, 1, 7).sum(),
                                                  rel=1e-11)
    m1, sd, xi = ref.eap(cells, 11, model, 1, 7, np.zeros((150, n_dims)), np.ones((150, n_dims)))
    np.testing.assert_allclose(r["theta_eap"], m1.ravel(), rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(r["theta_sd"], sd.ravel(), rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(r["xi_eap"], xi.ravel(), rtol=1e-8, atol=1e-10)


def test_two_latent_dimensions_with_an_anchor_match_numpy():
    # An anchor switches the alignment off, so the returned positions are the fitted ones.
    y, observed = random_responses(120, 6, seed=5)
    fixed = np.zeros(6, bool)
    fixed[0] = True
    r = ref.fit(y, observed, latent_dim=2, model="KVD2PLM", q_theta=7, q_xi=5, max_iter=4,
                anchor_fixed=fixed, anchor_alpha=np.full(6, 0.2), anchor_b=np.full(6, -0.3),
                anchor_zeta=np.full(12, 0.4), anchor_tau=0.1)
    assert (r["alpha"][0], r["b"][0], r["zeta"][:2], r["tau"]) == (0.2, -0.3, [0.4, 0.4], 0.1)
    cells = cells_at(r, y, observed, np.zeros(6, int), 1, "KVD2PLM", 7, 5)
    assert r["loglik_trace"][-1] == pytest.approx(ref.marginal_loglik_persons(cells, 7, "KVD2PLM", 2, 5).sum(),
                                                  rel=1e-11)
    assert r["n_parameters"] == 5 * 4  # five free items, tau held by the anchor


def test_multigroup_recovers_a_mean_shift():
    ya, oa, alpha, b, _ = ref.simulate_2pl(3000, 20, seed=21)
    rng = np.random.default_rng(22)
    theta = 0.7 + 1.3 * rng.normal(size=3000)
    yb = (rng.random((3000, 20)) < 1 / (1 + np.exp(-(np.outer(theta, np.exp(alpha)) + b)))).astype(float)
    y, observed = np.vstack([ya, yb]), np.vstack([oa, np.ones_like(oa)])
    group = np.repeat([0, 1], 3000).astype(np.int64)
    r = ref.fit(y, observed, pop_kind="multigroup", pop_id=group, n_pop=2, tol=1e-6, **ref.ZERO_PENALTY)
    assert r["converged"]
    assert r["mu"][:1] == [0.0] and r["sigma"][:1] == [1.0]
    assert r["mu"][1] == pytest.approx(0.7, abs=0.1) and r["sigma"][1] == pytest.approx(1.3, abs=0.12)
    assert r["n_parameters"] == 40 + 2
    mean = np.array(r["mu"])[group][:, None]
    sd = np.array(r["sigma"])[group][:, None]
    # The last trace value is the likelihood at the returned parameters, group contexts included.
    cells = cells_at(r, y, observed, np.zeros(20, int), 1, "MIRT", 21, 11, mean, sd)
    assert r["loglik_trace"][-1] == pytest.approx(ref.marginal_loglik_persons(cells, 21, "MIRT", 1, 11).sum(),
                                                  rel=1e-11)


def test_multilevel_likelihood_integrates_the_cluster_effect():
    rng = np.random.default_rng(31)
    n_clusters, size, n_items = 40, 25, 12
    u = 0.6 * rng.normal(size=n_clusters)
    cluster = np.repeat(np.arange(n_clusters), size)
    theta = u[cluster] + rng.normal(size=n_clusters * size)
    b = rng.normal(size=n_items)
    y = (rng.random((len(theta), n_items)) < 1 / (1 + np.exp(-(theta[:, None] + b)))).astype(float)
    observed = np.ones_like(y, bool)
    r = ref.fit(y, observed, pop_kind="multilevel", pop_id=cluster.astype(np.int64), n_pop=n_clusters, q_theta=15,
                q_u=9, max_iter=60, **ref.ZERO_PENALTY)
    assert 0.35 < r["sigma_u"] < 0.85
    assert len(r["u_eap"]) == n_clusters and np.corrcoef(r["u_eap"], u)[0, 1] > 0.6
    assert r["n_parameters"] == 2 * n_items + 1 and r["mu"] == [] and r["sigma"] == []
    # loglik = sum over clusters of ln sum_t w_t prod_{p in c} L_p(sigma_u x u_t).
    u_nodes, u_w = ref.gh(9)
    per_node = []
    for t in range(9):
        mean = np.full((len(theta), 1), r["sigma_u"] * u_nodes[t])
        cells = cells_at(r, y, observed, np.zeros(n_items, int), 1, "MIRT", 15, 11, mean)
        per_node.append(ref.marginal_loglik_persons(cells, 15, "MIRT", 1, 11))
    per_node = np.array(per_node).T  # persons x nodes
    h = np.log(u_w)[None, :] + np.array([per_node[cluster == c].sum(axis=0) for c in range(n_clusters)])
    assert r["loglik_trace"][-1] == pytest.approx(logsumexp(h, axis=1).sum(), rel=1e-11)
    post = np.exp(h - logsumexp(h, axis=1, keepdims=True))
    np.testing.assert_allclose(r["u_eap"], r["sigma_u"] * post @ u_nodes, rtol=1e-8, atol=1e-12)


def test_fixed_item_calibration_estimates_the_population():
    y, observed, alpha, b, _ = ref.simulate_2pl(4000, 20, seed=41, mean=0.5, sd=1.25)
    fixed = np.zeros(20, bool)
    fixed[:6] = True
    r = ref.fit(y, observed, pop_kind="singlefree", anchor_fixed=fixed, anchor_alpha=alpha, anchor_b=b,
                anchor_zeta=np.zeros(20), tol=1e-6, **ref.ZERO_PENALTY)
    assert r["alpha"][:6] == list(alpha[:6]) and r["b"][:6] == list(b[:6])
    assert r["mu"][0] == pytest.approx(0.5, abs=0.08) and r["sigma"][0] == pytest.approx(1.25, abs=0.1)
    assert np.max(np.abs(np.array(r["b"][6:]) - b[6:])) < 0.25
    assert r["n_parameters"] == 14 * 2 + 2


def test_max_iter_zero_returns_the_start_values_and_their_posteriors():
    y, observed = random_responses(200, 7, seed=51, missing=0.3)
    y[:, 3] = np.where(observed[:, 3], 1.0, y[:, 3])  # an item answered 1 by everyone observed
    r = ref.fit(y, observed, max_iter=0)
    assert (len(r["loglik_trace"]), r["n_iter"], r["converged"]) == (1, 0, False)
    p = np.array([y[observed[:, i], i].mean() for i in range(7)]).clip(0.02, 0.98)
    assert r["alpha"] == [0.0] * 7
    np.testing.assert_allclose(r["b"], np.log(p / (1 - p)), rtol=1e-14)
    assert r["b"][3] == pytest.approx(np.log(0.98 / 0.02))
    assert (r["tau"], r["zeta"]) == (-30.0, [0.0] * 7)
    cells = cells_at(r, y, observed, np.zeros(7, int), 1, "MIRT", 21, 11)
    assert r["loglik_trace"][0] == pytest.approx(ref.marginal_loglik_persons(cells, 21, "MIRT", 1, 11).sum(),
                                                 rel=1e-12)
    assert r["ic"]["aic"] == pytest.approx(-2 * r["loglik_trace"][0] + 2 * 14)
    # Distance codes start on a circle of radius 0.5 (already on its principal axes).
    k = ref.fit(y, observed, latent_dim=2, model="KVD2PLM", max_iter=0)
    angle = np.arange(7) * 2 * np.pi / 7
    np.testing.assert_allclose(np.array(k["zeta"]).reshape(7, 2), 0.5 * np.c_[np.cos(angle), np.sin(angle)],
                               atol=1e-12)
    assert k["tau"] == 0.0


@pytest.mark.parametrize(
    "kw, expected",
    [
        (dict(model="KVD2PLM", latent_dim=2), 20 * 4 + 1),
        (dict(model="MIRT", latent_dim=2), 20 * 2),
        (dict(model="KVDRM", latent_dim=2), 20 * 3 + 1),
        (dict(model="BIFAC2PLM", latent_dim=2), 20 * 4),
        (dict(model="ULSRM", latent_dim=1), 20 * 2 + 1),
        (dict(model="KVD2PLM", latent_dim=2, zero_inflation=True), 20 * 4 + 2),
        (dict(model="MIRT", latent_dim=1, n_dims=2, pop_kind="multigroup", pop_id="groups", n_pop=3), 40 + 8),
        (dict(model="MIRT", latent_dim=1, pop_kind="multigroup", pop_id="groups", n_pop=3, covariate_w="w"),
         40 + 4 + 1),
        (dict(model="MIRT", latent_dim=1, pop_kind="multilevel", pop_id="groups", n_pop=3), 40 + 1),
    ],
)
def test_parameter_count(kw, expected):
    y, observed = random_responses(90, 20, seed=61)
    kw = dict(kw)
    if kw.get("pop_id") == "groups":
        kw["pop_id"] = np.arange(90, dtype=np.int64) % 3
    if kw.get("covariate_w") == "w":
        kw["covariate_w"] = np.tile(np.arange(20) % 2, 3).astype(float)
    n_dims = kw.pop("n_dims", 1)
    r = ref.fit(y, observed, n_dims=n_dims, factor_id=np.arange(20) % n_dims, max_iter=2, **kw)
    assert r["n_parameters"] == expected == r["ic"]["n_parameters"]


def test_item_covariate_recovers_its_effect():
    rng = np.random.default_rng(71)
    n, n_items, delta = 3000, 16, -0.6
    b = rng.normal(size=n_items)
    group = np.repeat([0, 1], n)
    w = np.zeros((2, n_items))
    w[1, : n_items // 2] = 1.0  # booklet 1 presents the first half of the items in a harder form
    theta = rng.normal(size=2 * n) + 0.3 * group
    eta = theta[:, None] + b + delta * w[group]
    y = (rng.random(eta.shape) < 1 / (1 + np.exp(-eta))).astype(float)
    r = ref.fit(y, np.ones_like(y, bool), pop_kind="multigroup", pop_id=group.astype(np.int64), n_pop=2,
                covariate_w=w.ravel(), tol=1e-6, **ref.ZERO_PENALTY)
    assert r["delta"] == pytest.approx(delta, abs=0.12)
    assert r["mu"][1] == pytest.approx(0.3, abs=0.1)


def test_zero_inflation_estimates_the_structural_zero_class():
    y, observed, _, _, _ = ref.simulate_2pl(3000, 15, seed=81)
    zero = np.random.default_rng(82).random(3000) < 0.15
    y[zero] = 0.0
    r = ref.fit(y, observed, zero_inflation=True, **ref.ZERO_PENALTY)
    assert r["pi_zero"] == pytest.approx(0.15, abs=0.04)
    resp = np.array(r["zero_responsibility"])
    has_positive = (y == 1).any(axis=1)
    assert np.all(resp[has_positive] == 0.0)
    assert np.all(resp[~has_positive] > 0.5)
    assert r["n_parameters"] == 30 + 1


def test_latent_positions_are_aligned_to_principal_axes():
    y, observed = random_responses(400, 12, seed=91)
    r = ref.fit(y, observed, latent_dim=2, model="KVD2PLM", q_theta=11, q_xi=7, max_iter=5)
    z = np.array(r["zeta"]).reshape(12, 2)
    c = z.T @ z
    assert abs(c[0, 1]) < 1e-9 * c[0, 0] and c[0, 0] >= c[1, 1]
    for j in range(2):
        assert z[np.argmax(np.abs(z[:, j])), j] > 0


NOTICE = ("vozo-ortavel: GPU device requested but no usable GPU adapter was found; falling back to the CPU "
          "implementation.\n")

DESIGNS = [
    dict(),
    dict(pop_kind="multigroup", pop_id=np.arange(100, dtype=np.int64) % 3, n_pop=3, zero_inflation=True),
    dict(pop_kind="multilevel", pop_id=np.arange(100, dtype=np.int64) % 4, n_pop=5, q_u=5, zero_inflation=True),
]
ESTIMATES = ["alpha", "b", "zeta", "tau", "mu", "sigma", "sigma_u", "u_eap", "pi_zero", "zero_responsibility",
             "theta_eap", "theta_sd", "xi_eap"]


def assert_f32_fit(got, want):
    """A fit whose E-steps ran in f32: the trace to 1e-6 relative (measured 5e-8 on llvmpipe), estimates
    and person scores to 2e-5 (measured 6e-7)."""
    np.testing.assert_allclose(got["loglik_trace"], want["loglik_trace"], rtol=1e-6, atol=0)
    for key in ESTIMATES:
        np.testing.assert_allclose(got[key], want[key], rtol=0, atol=2e-5, err_msg=key)


@pytest.mark.parametrize("design", DESIGNS + [dict(latent_dim=2, model="KVD2PLM", q_xi=5)])
def test_device_gpu_runs_every_e_step_of_a_short_fit(webgpu, capfd, design):
    y, observed = random_responses(100, 6, seed=95)
    cpu = ref.fit(y, observed, max_iter=10, **design)
    capfd.readouterr()
    gpu = ref.fit(y, observed, max_iter=10, device=" GPU ", **design)
    # No notice: every E-step ran on the adapter, in f32, so the trace leaves the CPU's in its low bits.
    assert capfd.readouterr().err == ""
    assert gpu["loglik_trace"] != cpu["loglik_trace"]
    assert_f32_fit(gpu, cpu)
    # "auto" is silent and takes the kernels only on a hardware adapter.
    auto = ref.fit(y, observed, max_iter=10, device="auto", **design)
    assert capfd.readouterr().err == ""
    assert_f32_fit(auto, cpu)


@pytest.mark.parametrize("design", DESIGNS[:2])
def test_device_gpu_fit_runs_to_the_maximum(webgpu, design):
    # the kernels' single-precision sums are no falls of the EM (taken for falls, these data end
    # "loglik_decreased"): the fit ends where the CPU's does
    y, observed = random_responses(100, 6, seed=93)
    cpu = ref.fit(y, observed, **design)
    gpu = ref.fit(y, observed, device="gpu", **design)
    assert cpu["converged"] and gpu["converged"] and gpu["termination_reason"] == "tolerance"
    assert gpu["loglik_trace"][-1] == pytest.approx(cpu["loglik_trace"][-1], abs=1e-3)


@pytest.mark.parametrize("design", DESIGNS)
def test_device_gpu_beyond_41_theta_nodes_falls_back_with_one_notice_per_e_step(capfd, design):
    y, observed = random_responses(100, 6, seed=95)
    cpu = ref.fit(y, observed, max_iter=3, q_theta=42, **design)
    capfd.readouterr()
    gpu = ref.fit(y, observed, max_iter=3, q_theta=42, device=" GPU ", **design)
    assert capfd.readouterr().err == NOTICE * len(gpu["loglik_trace"])
    auto = ref.fit(y, observed, max_iter=3, q_theta=42, device="auto", **design)
    assert capfd.readouterr().err == ""
    assert gpu == cpu == auto


def cluster_loglik(y, cluster, r, sigma_u, q_theta=21, q_u=15):
    """Marginal log-likelihood of a multilevel MIRT fit: cluster c's trait sigma_u z + x, z and x on
    Gauss-Hermite nodes."""
    z, wz = ref.gh(q_u)
    n, j = y.shape
    per_node = np.stack([ref.marginal_loglik_persons(
        ref.person_cell_loglik(y, np.ones(y.shape, bool), np.zeros(j, np.int64), 1, np.array(r["alpha"]),
                               np.array(r["b"]), np.zeros((j, 1)), 0.0, "MIRT", 1e-3, q_theta, 1,
                               np.full((n, 1), sigma_u * zs), np.ones((n, 1))), q_theta, "MIRT", 1, 1) for zs in z])
    by_cluster = np.stack([per_node[:, cluster == c].sum(axis=1) for c in np.unique(cluster)])
    return logsumexp(by_cluster + np.log(wz), axis=1).sum()


@pytest.mark.parametrize("sd_u", [30, 100])
def test_the_cluster_sd_reaches_its_maximum_or_is_named_at_its_ceiling(sd_u):
    # ten clusters of twenty: with cluster effects of SD 100 the likelihood still rises through the
    # ceiling 10 of the cluster SD, which ends the fit unconverged and says so; with SD 30 its maximum on
    # the quadrature lies inside the box
    rng = np.random.default_rng(3)
    n_clusters, per, n_items = 10, 20, 8
    cluster = np.repeat(np.arange(n_clusters), per)
    theta = rng.normal(0, sd_u, n_clusters)[cluster] + rng.normal(size=n_clusters * per)
    y = (rng.random((n_clusters * per, n_items)) < 1 / (1 + np.exp(-(theta[:, None] + rng.normal(0, 1, n_items)))))
    y = y.astype(float)
    r = ref.fit(y, np.ones(y.shape, bool), pop_kind="multilevel", pop_id=cluster.astype(np.int64),
                n_pop=n_clusters, max_iter=300)
    at = cluster_loglik(y, cluster, r, r["sigma_u"])
    assert at == pytest.approx(r["loglik_trace"][-1], rel=1e-10)
    rise = cluster_loglik(y, cluster, r, r["sigma_u"] + 1e-4) - at  # the ridges do not move with sigma_u
    if sd_u == 100:
        assert r["sigma_u"] == 10.0 and rise > 0 and not r["converged"]
        assert r["termination_reason"] == "sd_at_ceiling (cluster sd)"
    else:
        fall = cluster_loglik(y, cluster, r, r["sigma_u"] - 1e-4) - at
        assert r["converged"] and r["sigma_u"] < 10.0 and rise < 1e-9 and fall < 1e-9
