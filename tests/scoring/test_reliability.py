"""Empirical reliability: the closed form var / (var + mean sd^2) per dimension, its NaN case, the
messages verbatim, the GPU pass against the CPU, its fallback notice and worker independence."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

NOTICE = ("vozo-ortavel: GPU empirical reliability requested but no usable GPU adapter was found, the request "
          "exceeds GPU bounds, or f32 arithmetic produced an invalid result; falling back to the CPU "
          "implementation.\n")


def reference(te, ts):
    v = te.var(axis=0)  # divisor n
    m = (ts ** 2).mean(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(v + m > 0, v / (v + m), np.nan)


def test_closed_form_per_dimension():
    rng = np.random.default_rng(3)
    te = rng.normal(0, 1, (50, 4))
    ts = rng.uniform(0.2, 0.9, (50, 4))
    te[:, 2] = 0.5  # equal EAPs with zero SDs: NaN, other dimensions unaffected
    ts[:, 2] = 0.0
    ts[:, 3] = 0.0  # zero SDs with varying EAPs: exactly 1
    got = _core.empirical_reliability(te.ravel(), ts.ravel(), 50, 4, device="cpu")
    np.testing.assert_allclose(got, reference(te, ts), rtol=1e-14)
    assert np.isnan(got[2]) and got[3] == 1.0
    assert _core.empirical_reliability(np.array([-1.0, 1.0]), np.array([1.0, 1.0]), 2, 1) == [0.5]
    # -0.0 is a valid SD.
    assert _core.empirical_reliability(np.array([-1.0, 1.0]), np.array([-0.0, 0.0]), 2, 1) == [1.0]


@pytest.mark.parametrize("te,ts,n_persons,n_dims,message", [
    ([0.0] * 4, [1.0] * 4, 2**63, 2, "n_persons * n_dims overflows for empirical reliability"),
    ([0.0] * 4, [1.0] * 3, 2, 2, "theta_eap/theta_sd must be n_persons x n_dims"),
    ([0.0] * 4, [1.0] * 4, 2, 1, "theta_eap/theta_sd must be n_persons x n_dims"),
    ([0.0], [1.0], 1, 1, "empirical reliability needs n_persons >= 2"),
    ([], [], 0, 0, "empirical reliability needs n_persons >= 2"),
    ([], [], 3, 0, "empirical reliability needs n_dims >= 1"),
    ([0.0, np.inf], [1.0, 1.0], 2, 1, "theta_eap values must be finite"),
    ([0.0, 1.0], [1.0, np.nan], 2, 1, "theta_sd values must be finite and non-negative"),
    ([0.0, 1.0], [1.0, -1e-300], 2, 1, "theta_sd values must be finite and non-negative"),
])
def test_messages(te, ts, n_persons, n_dims, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.empirical_reliability(np.array(te, float), np.array(ts, float), n_persons, n_dims)


def test_device_message_comes_first():
    with pytest.raises(ValueError, match=re.escape("device must be one of ['cpu', 'gpu', 'auto']")):
        _core.empirical_reliability(np.zeros(1), np.zeros(1), 1, 1, device="tpu")


def test_gpu_agrees_with_cpu(webgpu, capfd):
    # The reliability pass shares the scoring context (7 storage buffers), which every WebGPU adapter
    # hosts, so it runs under "gpu". Sums over 400 persons in f32: agreement to 1e-5 relative; the
    # undefined dimension stays NaN.
    rng = np.random.default_rng(1)
    te, ts = rng.normal(size=(400, 3)), rng.uniform(size=(400, 3))
    te[:, 1], ts[:, 1] = 0.25, 0.0
    cpu = _core.empirical_reliability(te.ravel(), ts.ravel(), 400, 3, device="cpu")
    gpu = _core.empirical_reliability(te.ravel(), ts.ravel(), 400, 3, device="gpu")
    assert capfd.readouterr().err == ""
    np.testing.assert_allclose(gpu, cpu, rtol=1e-5)
    assert np.isnan(gpu[1]) and gpu != cpu


def test_gpu_declines_beyond_the_loop_budget(webgpu, capfd):
    # On an adapter that silently ends an invocation's loops early (llvmpipe: after 65535 passes) the
    # kernel's two loops over 200,000 persons would come back finite but wrong: there the pass declines
    # with its notice and returns the CPU result. Elsewhere it runs, and its f32 sums over 200,000
    # persons agree to 1e-4 relative (7e-6 measured in f32 emulation).
    n = 200000
    rng = np.random.default_rng(1)
    te, ts = rng.normal(size=2 * n), rng.uniform(0.3, 0.6, size=2 * n)
    cpu = _core.empirical_reliability(te, ts, n, 2, device="cpu")
    np.testing.assert_allclose(cpu, reference(te.reshape(n, 2), ts.reshape(n, 2)), rtol=1e-12)
    assert capfd.readouterr().err == ""
    gpu = _core.empirical_reliability(te, ts, n, 2, device="gpu")
    err = capfd.readouterr().err
    if err:
        assert err == NOTICE and gpu == cpu
    else:
        np.testing.assert_allclose(gpu, cpu, rtol=1e-4)


def test_gpu_declines_to_the_cpu_with_a_notice(capfd):
    # 1e39 is finite in f64 but not in f32: the pass declines, "gpu" writes the notice and returns the
    # CPU result (so it does with no adapter at all); "auto" falls back silently.
    rng = np.random.default_rng(1)
    te, ts = rng.normal(size=30), rng.uniform(size=30)
    te[4] = 1e39
    cpu = _core.empirical_reliability(te, ts, 10, 3, device="cpu")
    capfd.readouterr()
    assert _core.empirical_reliability(te, ts, 10, 3, device=" gpu") == cpu
    assert capfd.readouterr().err == NOTICE
    assert _core.empirical_reliability(te, ts, 10, 3) == cpu
    assert capfd.readouterr().err == ""


def test_independent_of_worker_count(one_cpu_reliability):
    multi, single = one_cpu_reliability
    assert multi == single


@pytest.fixture
def one_cpu_reliability(request):
    rng = np.random.default_rng(2)
    te, ts = rng.normal(size=40 * 37), rng.uniform(size=40 * 37)
    multi = _core.empirical_reliability(te, ts, 40, 37, device="cpu")
    request.getfixturevalue("one_cpu")
    return multi, _core.empirical_reliability(te, ts, 40, 37, device="cpu")
