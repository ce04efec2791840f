"""The bifactor fits with their reduced E-step on the GPU against the CPU fits. The pass runs in f32, so
the estimates move by about 1e-6; the log-likelihoods are summed on the host in f64 and differ only
through those estimates. A fit whose E-step declines is the CPU fit (the decline and its notice are
tested in C++ with a stand-in device)."""
import numpy as np
import pytest

from vozo_ortavel import _core as core

from bifactor_reference import simulate

NOTICE = ("vozo-ortavel: GPU bifactor E-step requested but no usable GPU adapter was found; "
          "falling back to CPU implementation.\n")

A_G = np.array([1.5, 1.2, 1.0, 1.3, 0.9, 1.1, 1.4])
A_S = np.array([0.8, 1.0, 0.7, 0.9, 1.1, 0.6, 0.0])
D = np.array([[1.0, -0.5], [0.5, -1.0], [1.5, 0.0], [0.2, -1.2], [0.8, -0.3], [1.1, -0.9], [0.3, -0.4]])
SMAP = np.array([0, 0, 0, 1, 1, 1, -1])
# Small enough for the loop budget of a software adapter (the moment reductions loop over every person).
SHORT = dict(q_general=7, q_specific=5, max_iter=5)


@pytest.fixture(scope="module")
def two_groups():
    y0 = simulate(300, A_G, A_S, D, SMAP, 2, seed=3)
    y1 = simulate(300, A_G, A_S, D, SMAP, 2, seed=4, mean=0.5, sd=1.3)
    return np.vstack([y0, y1]), np.r_[np.zeros(300, np.int64), np.ones(300, np.int64)]


def single(y, gid, **kw):
    return core.fit_bifactor_grm(y.ravel(), None, SMAP, len(y), 7, 2, 3, **kw)


def multigroup(y, gid, **kw):
    # A free item and free specific variances: the fit uses every moment the pass returns.
    return core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, SMAP, len(y), 7, 2, 3,
                                            anchor=np.array([True] * 6 + [False]), estimate_specific_vars=True,
                                            **kw)


SINGLE_ESTIMATES = ["a_general", "a_specific", "threshold", "theta_g_eap", "theta_g_sd"]
MULTI_ESTIMATES = SINGLE_ESTIMATES + ["general_mean", "general_sd", "specific_sd"]


# Tolerances: estimates absolute, the log-likelihood trace relative. Measured on llvmpipe: single group
# estimates within 6.6e-7 and the trace within 9.3e-10; two groups within 3.0e-6 and 4.4e-9.
@pytest.mark.parametrize("fit, device, estimates, est_tol, trace_tol", [
    (single, "  GPU ", SINGLE_ESTIMATES, 5e-6, 1e-8),
    (multigroup, " gpu", MULTI_ESTIMATES, 3e-5, 5e-8),
], ids=["one population", "two populations"])
def test_gpu_fit_agrees_with_cpu_at_f32_accuracy(webgpu, capfd, two_groups, fit, device, estimates, est_tol,
                                                 trace_tol):
    y, gid = two_groups
    cpu = fit(y, gid, **SHORT)
    capfd.readouterr()
    gpu = fit(y, gid, device=device, **SHORT)
    err = capfd.readouterr().err
    if err and err == NOTICE * len(gpu["loglik_trace"]):
        pytest.skip("the GPU bifactor E-step declined every step: the shared GPU context is not available on "
                    "this adapter")
    assert err == ""
    for key in estimates:
        np.testing.assert_allclose(gpu[key], cpu[key], rtol=0, atol=est_tol, err_msg=key)
    # The first log-likelihood is at the start values: the host sums the same f64 terms.
    assert gpu["loglik_trace"][0] == pytest.approx(cpu["loglik_trace"][0], rel=1e-12, abs=0)
    np.testing.assert_allclose(gpu["loglik_trace"], cpu["loglik_trace"], rtol=trace_tol, atol=0)
    for key in ("n_iter", "termination_reason", "best_start", "n_parameters"):
        assert gpu[key] == cpu[key], key
    # The f32 pass ran: its estimates are not the CPU's bits.
    assert not np.array_equal(gpu["a_general"], cpu["a_general"])
