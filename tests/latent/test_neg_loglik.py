"""Penalized joint likelihood of the latent-space family."""
import re

import numpy as np
import pytest

from vozo_ortavel import _core

MODELS = ["MIRT", "KVD2PLM", "KVDRM", "ULS2PLM", "ULSRM", "BIFAC2PLM"]
PEN = dict(lambda_theta=0.3, lambda_xi=0.2, lambda_zeta=0.4, lambda_b=0.1, lambda_alpha=0.5, lambda_tau=0.7,
           mu_alpha=0.2, mu_tau=-0.3)
ZERO_PEN = {k: 0.0 for k in PEN}


def problem(n_persons, n_items, n_dims, latent_dim, seed=0, masked=True):
    rng = np.random.default_rng(seed)
    mask = rng.random((n_persons, n_items)) < 0.8 if masked else None
    return dict(
        y=(rng.random((n_persons, n_items)) < 0.5).astype(float), mask=mask,
        factor_id=rng.integers(0, n_dims, n_items).astype(np.int64),
        theta=rng.normal(size=(n_persons, n_dims)), alpha=rng.normal(size=n_items) * 0.3,
        b=rng.normal(size=n_items), xi=rng.normal(size=(n_persons, latent_dim)),
        zeta=rng.normal(size=(n_items, latent_dim)), tau=0.2, eps_distance=0.05)


def reference(p, model, pen):
    """Plain NumPy objective: sum of per-cell losses plus the ridge penalty."""
    free = model not in ("KVDRM", "ULSRM")
    latent = model != "MIRT"
    a = np.exp(p["alpha"]) if free else np.ones_like(p["alpha"])
    th = p["theta"][:, p["factor_id"]]
    r = np.sqrt(p["eps_distance"] + ((p["xi"][:, None, :] - p["zeta"][None, :, :]) ** 2).sum(-1))
    eta = a * th + p["b"] - (np.exp(p["tau"]) * r if latent else 0.0)
    loss = np.logaddexp(0.0, eta) - eta * p["y"]
    if p["mask"] is not None:
        loss = np.where(p["mask"], loss, 0.0)
    value = loss.sum()
    penalty = 0.5 * pen["lambda_theta"] * (p["theta"] ** 2).sum() + 0.5 * pen["lambda_b"] * (p["b"] ** 2).sum()
    if free:
        penalty += 0.5 * pen["lambda_alpha"] * ((p["alpha"] - pen["mu_alpha"]) ** 2).sum()
    if latent:
        penalty += 0.5 * pen["lambda_xi"] * (p["xi"] ** 2).sum() + 0.5 * pen["lambda_zeta"] * (p["zeta"] ** 2).sum()
        penalty += 0.5 * pen["lambda_tau"] * (p["tau"] - pen["mu_tau"]) ** 2
    return value + penalty, -value


def call(p, model, pen, device="cpu"):
    return _core.neg_loglik_and_grad(**p, model=model, **pen, device=device)


@pytest.mark.parametrize("model", MODELS)
def test_objective_and_gradients(model):
    n_dims = 1 if model.startswith("ULS") else 2
    p = problem(7, 5, n_dims, 2, seed=MODELS.index(model))
    obj, grads, ll = call(p, model, PEN)
    ref_obj, ref_ll = reference(p, model, PEN)
    assert obj == pytest.approx(ref_obj, rel=1e-12)
    assert ll == pytest.approx(ref_ll, rel=1e-12)
    assert set(grads) == {"theta", "alpha", "b", "xi", "zeta", "tau"}
    h = 1e-6
    for key in ["theta", "alpha", "b", "xi", "zeta", "tau"]:
        flat = np.array(p[key], dtype=float).ravel()
        fd = np.empty(flat.size)
        for k in range(flat.size):
            up, dn = flat.copy(), flat.copy()
            up[k] += h
            dn[k] -= h
            pu, pd = dict(p), dict(p)
            shape = np.shape(p[key])
            pu[key] = up.reshape(shape) if shape else float(up[0])
            pd[key] = dn.reshape(shape) if shape else float(dn[0])
            fd[k] = (call(pu, model, PEN)[0] - call(pd, model, PEN)[0]) / (2 * h)
        np.testing.assert_allclose(grads[key], fd, rtol=1e-6, atol=1e-7, err_msg=key)


def test_mirt_leaves_latent_gradients_zero_and_rasch_leaves_alpha():
    p = problem(6, 4, 1, 2)
    _, g, _ = call(p, "MIRT", PEN)
    assert g["xi"] == [0.0] * 12 and g["zeta"] == [0.0] * 8 and g["tau"] == [0.0]
    _, g, _ = call(p, "KVDRM", PEN)
    assert g["alpha"] == [0.0] * 4


def test_bifac2plm_takes_the_distance_term_here():
    p = problem(5, 3, 1, 2)
    assert call(p, "BIFAC2PLM", PEN)[0] == call(p, "KVD2PLM", PEN)[0]


def test_no_mask_equals_all_true_mask_and_empty_mask_leaves_only_the_penalty():
    p = problem(4, 3, 1, 1, masked=False)
    a = call(p, "KVD2PLM", PEN)
    b = call(dict(p, mask=np.ones((4, 3), dtype=bool)), "KVD2PLM", PEN)
    assert a == b
    obj, _, ll = call(dict(p, mask=np.zeros((4, 3), dtype=bool)), "KVD2PLM", PEN)
    assert ll == 0.0 and obj == pytest.approx(reference(dict(p, y=p["y"] * 0, mask=np.zeros((4, 3), bool)),
                                                        "KVD2PLM", PEN)[0])


def test_single_cell_at_eta_zero():
    p = dict(y=np.ones((1, 1)), mask=None, factor_id=np.zeros(1, np.int64), theta=np.zeros((1, 1)),
             alpha=np.zeros(1), b=np.zeros(1), xi=np.zeros((1, 1)), zeta=np.zeros((1, 1)), tau=0.0,
             eps_distance=1.0)
    obj, g, ll = call(p, "MIRT", ZERO_PEN)
    assert obj == pytest.approx(np.log(2.0)) and g["theta"] == [-0.5]


def test_threaded_result_matches_single_processor(one_cpu_result):
    multi, single = one_cpu_result
    assert repr(multi) == repr(single)  # every float to the last bit


@pytest.fixture
def one_cpu_result(request):
    p = problem(1500, 30, 2, 2, seed=5)
    multi = call(p, "KVD2PLM", PEN)
    request.getfixturevalue("one_cpu")
    single = call(p, "KVD2PLM", PEN)
    return multi, single


NOTICE = ("vozo-ortavel: GPU device requested but no usable GPU adapter was found; falling back to the CPU "
          "implementation.\n")
PERSON_KEYS, ITEM_KEYS = ("theta", "xi"), ("alpha", "b", "zeta")


@pytest.mark.parametrize("model", MODELS)
def test_gpu_agrees_with_cpu(webgpu, capfd, model):
    # The device sums in f32 from f32 inputs; the host sums the per-cell parts in f64 and adds the
    # penalty in f64. Measured on the software adapter (300 persons x 7 items): objective, loglik and
    # tau to 3e-8 relative; person gradients (sums over 7 items, up to 7) to 9e-7 absolute; item
    # gradients (sums over 300 persons, up to 1.5e2) to 6e-5 absolute.
    p = problem(300, 7, 1 if model.startswith("ULS") else 2, 2, seed=MODELS.index(model))
    cpu_obj, cpu_g, cpu_ll = cpu = call(p, model, PEN)
    gpu_obj, gpu_g, gpu_ll = gpu = call(p, model, PEN, device=" GPU\t")
    assert capfd.readouterr().err == ""
    assert gpu != cpu  # the values did come from f32 arithmetic
    assert gpu_obj == pytest.approx(cpu_obj, rel=1e-5)
    assert gpu_ll == pytest.approx(cpu_ll, rel=1e-5)
    assert gpu_g["tau"][0] == pytest.approx(cpu_g["tau"][0], rel=1e-5, abs=1e-12)
    for key in PERSON_KEYS:
        np.testing.assert_allclose(gpu_g[key], cpu_g[key], rtol=1e-5, atol=1e-5, err_msg=key)
    for key in ITEM_KEYS:
        np.testing.assert_allclose(gpu_g[key], cpu_g[key], rtol=1e-5, atol=1e-4, err_msg=key)
    # Gradients the model does not have are exactly the penalty's, as on the CPU.
    exact = (["xi", "zeta", "tau"] if model == "MIRT" else []) + (["alpha"] if model.endswith("RM") else [])
    for key in exact:
        assert gpu_g[key] == cpu_g[key], key


@pytest.mark.parametrize("model, b_high, b_low", [("MIRT", 20.0, -20.0), ("KVD2PLM", 23.0, -17.0)])
def test_gpu_keeps_the_small_residuals_of_extreme_items(webgpu, capfd, model, b_high, b_low):
    # Every person answers an item with eta in 16..24 correctly and one with eta in -25..-16 wrongly:
    # the residuals are 4e-11..1e-7. In f32 P rounds to 1 for the first item, so P - 1 would be 0; the
    # kernel takes 1 - P from eta instead. Both items' gradients agree with the CPU to 1e-5 relative
    # (measured: 3e-6), which also shows that they are not 0.
    p = problem(300, 4, 1, 2, seed=3, masked=False)
    p["b"][:2] = b_high, b_low
    p["y"][:, 0], p["y"][:, 1] = 1.0, 0.0
    _, cpu_g, _ = cpu = call(p, model, ZERO_PEN)
    _, gpu_g, _ = gpu = call(p, model, ZERO_PEN, device="gpu")
    assert capfd.readouterr().err == ""
    assert gpu != cpu
    assert -1e-5 < cpu_g["b"][0] < -1e-7 and 1e-7 < cpu_g["b"][1] < 1e-5
    for key, n in [("b", 2), ("alpha", 2), ("zeta", 4)]:  # the first two items (MIRT: zeta is 0)
        np.testing.assert_allclose(gpu_g[key][:n], cpu_g[key][:n], rtol=1e-5, err_msg=key)


def test_gpu_with_every_cell_unobserved_returns_the_penalty_alone(webgpu, capfd):
    # The kernels write zeros for unobserved cells, so the f32 sums are exactly 0 and the result, the
    # penalty added on the host, is bit-equal to the CPU's: value 0, loglik -0.0.
    p = dict(problem(20, 3, 1, 2), mask=np.zeros((20, 3), dtype=bool))
    cpu = call(p, "KVD2PLM", PEN)
    gpu = call(p, "KVD2PLM", PEN, device="gpu")
    assert capfd.readouterr().err == ""
    assert repr(gpu) == repr(cpu)
    assert repr(gpu[2]) == "-0.0"


@pytest.mark.parametrize("model", ["MIRT", "KVD2PLM"])
def test_gpu_declines_a_non_finite_result_with_a_notice(capfd, model):
    # A NaN parameter makes the read-back non-finite: the pass declines, "gpu" writes the notice on
    # every call and returns the CPU result (as it does with no adapter at all); "auto" is silent.
    p = problem(30, 4, 1, 2, seed=1)
    p["theta"][3, 0] = np.nan
    cpu = call(p, model, PEN)
    assert np.isnan(cpu[0])
    for _ in range(2):
        assert repr(call(p, model, PEN, device="gpu")) == repr(cpu)
        assert capfd.readouterr().err == NOTICE
    assert repr(call(p, model, PEN, device="Auto")) == repr(cpu)
    assert capfd.readouterr().err == ""


def base(**changes):
    p = problem(3, 4, 1, 2, masked=False)
    p.update(changes)
    p.setdefault("model", "KVD2PLM")
    return p


@pytest.mark.parametrize("changes, message", [
    (dict(device="tpu"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(factor_id=np.zeros(3, np.int64)), "factor_id length must match number of items"),
    (dict(theta=np.zeros((2, 1))), "theta row count must match number of persons"),
    (dict(alpha=np.zeros(5)), "alpha length must match number of items"),
    (dict(b=np.zeros(3)), "b length must match number of items"),
    (dict(xi=np.zeros((4, 2))), "xi row count must match number of persons"),
    (dict(zeta=np.zeros((4, 3))), "zeta shape must match number of items and xi latent dimension"),
    (dict(theta=np.zeros((3, 0))), "parameter dimensions must be positive"),
    (dict(mask=np.ones((3, 5), bool)), "mask shape must match responses"),
    (dict(factor_id=np.array([0, 1, 0, 0])), "factor_id values must be in 0..n_dims-1"),
    (dict(factor_id=np.array([0, -1, 0, 0])), "factor_id values must be in 0..n_dims-1"),
    (dict(model=" MIRT"), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
    (dict(model="uls2plm", theta=np.zeros((3, 2))), "ULS2PLM requires one trait dimension"),
])
def test_entry_messages(changes, message):
    p = base(**changes)
    device = p.pop("device", "cpu")
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        _core.neg_loglik_and_grad(**p, **PEN, device=device)
    assert str(info.value) == message


@pytest.mark.parametrize("text", ["kvd2plm", "Bifac2plm", "mirt", "m\u0131rt"])
def test_model_codes_are_upper_cased_by_unicode_rules(text):
    _core.neg_loglik_and_grad(**base(model=text), **PEN)


def test_non_contiguous_y_is_refused_after_the_value_checks():
    p = base(y=np.asfortranarray(np.zeros((3, 4))), model="nope")
    with pytest.raises(ValueError):
        _core.neg_loglik_and_grad(**p, **PEN)
    p["model"] = "MIRT"
    with pytest.raises(TypeError, match="not contiguous"):
        _core.neg_loglik_and_grad(**p, **PEN)
