"""Bank and item information: closed forms per model code, a finite-difference check, edge values,
argument checks verbatim, the GPU pass against the CPU, its fallback notice and independence from the
worker count."""

import os
import re

import numpy as np
import pytest

from vozo_ortavel import _core

MODELS = ["MIRT", "KVD2PLM", "KVDRM", "ULS2PLM", "ULSRM", "BIFAC2PLM"]
NOTICE = ("vozo-ortavel: GPU bank information requested but no usable GPU adapter was found, the output exceeds "
          "GPU indexing bounds, or f32 arithmetic produced invalid information; falling back to the CPU "
          "implementation.\n")


def make_bank(model="KVD2PLM", n_items=7, n_dims=2, latent_dim=2, seed=1, **changes):
    rng = np.random.default_rng(seed)
    bank = dict(alpha=rng.normal(0, 0.4, n_items), b=rng.normal(0, 1, n_items),
                zeta=rng.normal(0, 1, n_items * latent_dim), tau=-0.3,
                factor_id=(np.arange(n_items) % n_dims).astype(np.int64), model=model, n_dims=n_dims,
                latent_dim=latent_dim, eps_distance=1e-3)
    bank.update(changes)
    return bank


def logits(bank, theta, xi):
    """Item logits at every point, written from the model definitions."""
    n_items, ld = len(bank["b"]), bank["latent_dim"]
    model = bank["model"].upper()
    a = np.ones(n_items) if model in ("KVDRM", "ULSRM") else np.exp(bank["alpha"])
    zeta = bank["zeta"].reshape(n_items, ld)
    th = theta.reshape(-1, bank["n_dims"])[:, bank["factor_id"]]
    x = xi.reshape(-1, ld)
    eta = a * th + bank["b"]
    if model == "BIFAC2PLM":
        eta = eta + x @ zeta.T
    elif model != "MIRT":
        d2 = ((x[:, None, :] - zeta[None, :, :]) ** 2).sum(-1)
        eta = eta - np.exp(bank["tau"]) * np.sqrt(bank["eps_distance"] + d2)
    return a, eta


def points(bank, n_points, seed=2):
    rng = np.random.default_rng(seed)
    return rng.normal(0, 1.2, n_points * bank["n_dims"]), rng.normal(0, 1, n_points * bank["latent_dim"])


@pytest.mark.parametrize("model", MODELS)
def test_information_closed_form(model):
    bank = make_bank(model)
    theta, xi = points(bank, 5)
    r = _core.bank_information(theta, xi, 5, device="cpu", **bank)
    assert list(r) == ["item_info", "test_info"]
    a, eta = logits(bank, theta, xi)
    p = 1 / (1 + np.exp(-eta))
    item = a ** 2 * p * (1 - p)
    test = np.stack([item[:, bank["factor_id"] == d].sum(1) for d in range(bank["n_dims"])], 1)
    np.testing.assert_allclose(np.reshape(r["item_info"], (5, -1)), item, rtol=1e-12, atol=0)
    np.testing.assert_allclose(np.reshape(r["test_info"], (5, -1)), test, rtol=1e-12, atol=0)


def test_information_is_squared_slope_of_the_response_curve():
    # Fisher information of a Bernoulli item: P'(theta)^2 / (P (1 - P)), P' by central differences.
    bank = make_bank("ULS2PLM", n_dims=1, latent_dim=1)
    theta, xi = points(bank, 4)
    info = np.reshape(_core.bank_information(theta, xi, 4, device="cpu", **bank)["item_info"], (4, -1))
    h = 1e-5
    prob = lambda t: 1 / (1 + np.exp(-logits(bank, t, xi)[1]))
    dp = (prob(theta + h) - prob(theta - h)) / (2 * h)
    p = prob(theta)
    np.testing.assert_allclose(info, dp ** 2 / (p * (1 - p)), rtol=1e-7)


def test_edge_values():
    bank = make_bank("MIRT", n_items=3, n_dims=3, latent_dim=1, alpha=np.zeros(3), b=np.array([0.0, 800.0, -800.0]),
                     factor_id=np.array([0, 0, 2], np.int64))
    r = _core.bank_information(np.zeros(3), np.array([5.0]), 1, **bank)
    # eta = 0 with a = 1 gives 1/4; saturated logits give exactly 0, never NaN; dimension 1 has no item.
    assert r["item_info"] == [0.25, 0.0, 0.0]
    assert r["test_info"] == [0.25, 0.0, 0.0]
    # MIRT ignores the latent point; the rasch-type codes ignore alpha.
    assert _core.bank_information(np.zeros(3), np.array([-3.0]), 1, **bank) == r
    rm = make_bank("KVDRM")
    theta, xi = points(rm, 3)
    base = _core.bank_information(theta, xi, 3, **rm)
    assert _core.bank_information(theta, xi, 3, **dict(rm, alpha=rm["alpha"] + 2.0)) == base
    assert _core.bank_information(np.zeros(0), np.zeros(0), 0, **bank) == {"item_info": [], "test_info": []}


def test_cat_item_information_is_the_one_point_form():
    bank = make_bank("BIFAC2PLM")
    theta, xi = points(bank, 1)
    assert _core.cat_item_information(theta, xi, **bank) == _core.bank_information(theta, xi, 1, **bank)["item_info"]
    empty = make_bank("MIRT", n_items=0, n_dims=1, latent_dim=1)
    assert _core.cat_item_information(np.zeros(1), np.zeros(1), **empty) == []


BIG = 2 ** 62
CHECKS = [
    (dict(device="tpu"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(model="2PL"), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
    (dict(factor_id=np.array([0, 1, 2], np.int64)), "factor_id values must be in 0..n_dims-1"),
    (dict(factor_id=np.array([0, -1, 0], np.int64)), "factor_id values must be in 0..n_dims-1"),
    (dict(latent_dim=2 ** 63, xi=np.zeros(0)), "n_items * latent_dim overflows usize"),
    (dict(alpha=np.zeros(2)), "item bank arrays have inconsistent lengths"),
    (dict(zeta=np.zeros(4)), "item bank arrays have inconsistent lengths"),
    (dict(latent_dim=0, zeta=np.zeros(0), xi=np.zeros(0)), "parameter dimensions must be positive"),
    (dict(b=np.array([0.0, np.inf, 0.0])), "item bank parameters must be finite (item 1: b inf)"),
    (dict(zeta=np.array([0.0, np.nan, 0.0])), "item bank parameters must be finite (item 1: zeta nan)"),
    (dict(tau=np.nan), "item bank parameters must be finite (tau nan)"),
    (dict(eps_distance=0.0), "eps_distance must be positive and finite"),
    (dict(eps_distance=0.0, model="MIRT"), "eps_distance must be positive and finite"),
    (dict(n_points=2 ** 63), "n_points * n_dims overflows"),
    (dict(n_points=BIG, latent_dim=8, zeta=np.zeros(24)), "n_points * latent_dim overflows"),
    (dict(n_points=2), "theta/xi shapes must match n_points"),
    (dict(xi=np.zeros(2)), "theta/xi shapes must match n_points"),
    (dict(theta=np.array([0.0, np.nan])), "theta/xi values must be finite"),
    (dict(xi=np.array([np.inf])), "theta/xi values must be finite"),
]


@pytest.mark.parametrize("changes,message", CHECKS)
def test_bank_information_messages(changes, message):
    kw = dict(theta=np.zeros(2), xi=np.zeros(1), n_points=1,
              **make_bank("KVD2PLM", n_items=3, n_dims=2, latent_dim=1))
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.bank_information(**kw)


@pytest.mark.parametrize("theta,xi", [(np.zeros(3), np.zeros(1)), (np.zeros(2), np.zeros(2))])
def test_cat_item_information_shapes(theta, xi):
    # The latent point is required with latent_dim values also for MIRT.
    with pytest.raises(ValueError, match=re.escape("theta/xi shapes must match n_points")):
        _core.cat_item_information(theta, xi, **make_bank("MIRT", n_items=3, n_dims=2, latent_dim=1))


@pytest.mark.parametrize("model", MODELS)
def test_gpu_agrees_with_cpu(webgpu, capfd, model):
    # The scoring context binds 7 storage buffers, within the 8 every WebGPU adapter offers, so the
    # pass runs under "gpu" (no notice, f32 values). The kernels work in f32: item values agree to
    # 1e-6 absolute or 1e-5 relative, test values (sums of at most 4 of them here) to the same.
    bank = make_bank(model, n_items=9)
    theta, xi = points(bank, 300)
    cpu = _core.bank_information(theta, xi, 300, device="cpu", **bank)
    gpu = _core.bank_information(theta, xi, 300, device="gpu", **bank)
    item_cpu = _core.cat_item_information(theta[:2], xi[:2], device="cpu", **bank)
    item_gpu = _core.cat_item_information(theta[:2], xi[:2], device="gpu", **bank)
    assert capfd.readouterr().err == ""
    for key in cpu:
        np.testing.assert_allclose(gpu[key], cpu[key], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(item_gpu, item_cpu, rtol=1e-5, atol=1e-6)
    assert gpu != cpu  # the values did come from f32 arithmetic


@pytest.mark.parametrize("model", ["MIRT", "KVD2PLM", "BIFAC2PLM"])
def test_gpu_keeps_relative_accuracy_far_from_the_items(webgpu, capfd, model):
    # Logits of 17..24 in size, of both signs: P rounds to 1 or 0 in f32, so information formed as
    # P (1 - P) would come back as 0 against true values of 4e-11..4e-8. The kernel's f32 logit is off
    # by up to a few of its ulps (2e-6 at 20), which is the relative error of exp(-|eta|): 1e-5.
    bank = make_bank(model, n_items=8, alpha=np.zeros(8), zeta=np.zeros(16),
                     b=np.array([20.0, -20.0, 24.0, -17.0, 21.5, -23.0, 17.5, -19.0]))
    theta, xi = points(bank, 3)
    theta, xi = 0.01 * theta, 0.01 * xi
    cpu = _core.bank_information(theta, xi, 3, device="cpu", **bank)
    gpu = _core.bank_information(theta, xi, 3, device="gpu", **bank)
    assert capfd.readouterr().err == ""
    assert 1e-11 < min(cpu["item_info"]) < 1e-10 and 1e-8 < max(cpu["item_info"]) < 1e-7
    for key in cpu:
        np.testing.assert_allclose(gpu[key], cpu[key], rtol=1e-5, atol=0)


def test_gpu_declines_beyond_the_loop_budget(webgpu, capfd):
    # The test-information kernel loops over the items. An adapter that silently ends an invocation's
    # loops early (llvmpipe: after 65535 passes) would return 70,000 items' sums finite but short of
    # the last items: there the pass declines with its notice and returns the CPU result. Elsewhere it
    # runs, and the f32 sums of 70,000 values agree to 1e-4 relative (3e-6 measured in f32 emulation).
    bank = make_bank("MIRT", n_items=70000, n_dims=1, latent_dim=1)
    theta, xi = points(bank, 2)
    cpu = _core.bank_information(theta, xi, 2, device="cpu", **bank)
    assert capfd.readouterr().err == ""
    gpu = _core.bank_information(theta, xi, 2, device="gpu", **bank)
    err = capfd.readouterr().err
    if err:
        assert err == NOTICE and gpu == cpu
    else:
        np.testing.assert_allclose(gpu["test_info"], cpu["test_info"], rtol=1e-4)


def test_gpu_declines_to_the_cpu_with_a_notice(capfd):
    # exp(89) overflows f32, so the kernels return non-finite information: the pass declines, "gpu"
    # writes the notice and returns the CPU result (so it does with no adapter at all). An empty
    # request declines as well. "auto" falls back silently.
    bank = make_bank("KVD2PLM")
    bank["alpha"][3] = 89.0
    theta, xi = points(bank, 4)
    cpu = _core.bank_information(theta, xi, 4, device="cpu", **bank)
    assert capfd.readouterr().err == ""
    assert _core.bank_information(theta, xi, 4, device=" GPU ", **bank) == cpu
    assert _core.cat_item_information(theta[:2], xi[:2], device="gpu", **bank) == cpu["item_info"][:7]
    assert _core.bank_information(np.zeros(0), np.zeros(0), 0, device="gpu", **bank) == dict(item_info=[], test_info=[])
    assert capfd.readouterr().err == NOTICE * 3
    assert _core.bank_information(theta, xi, 4, device="auto", **bank) == cpu
    assert capfd.readouterr().err == ""


def on_one_cpu(fn):
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, saved)


def test_independent_of_worker_count():
    bank = make_bank("KVD2PLM", n_items=30)
    theta, xi = points(bank, 301)
    run = lambda: _core.bank_information(theta, xi, 301, **bank)
    assert on_one_cpu(run) == run()
