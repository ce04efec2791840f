import re

import numpy as np
import pytest
from scipy.optimize import minimize

from vozo_ortavel import _multilevel_core as m

U = np.uint64


def wce(ro, ci, w, eff, workers=2):
    return m.weighted_contextual_effect(np.asarray(ro, U), np.asarray(ci, U), np.asarray(w, float),
                                        np.asarray(eff, float), workers)


def test_weighted_effect_matches_dense_sum_and_ignores_order_and_workers():
    rng = np.random.default_rng(3)
    n_rows, n_eff = 40, 9
    ro, ci, w = [0], [], []
    for _ in range(n_rows):
        k = rng.integers(0, 4)
        idx = rng.choice(n_eff, size=k, replace=False)
        ci += list(idx)
        w += list(rng.uniform(0, 2, size=k))
        ro.append(len(ci))
    eff = rng.normal(size=n_eff)
    dense = np.zeros((n_rows, n_eff))
    for r in range(n_rows):
        for e in range(ro[r], ro[r + 1]):
            dense[r, ci[e]] = w[e]
    ref = dense @ eff
    out1 = wce(ro, ci, w, eff, 1)
    np.testing.assert_allclose(out1, ref, rtol=1e-14, atol=1e-15)
    for workers in (3, 1000):
        assert np.array_equal(wce(ro, ci, w, eff, workers), out1)
    # reversed edge order inside each row is bit-identical
    ci2, w2 = list(ci), list(w)
    for r in range(n_rows):
        a, b = ro[r], ro[r + 1]
        ci2[a:b] = ci2[a:b][::-1]
        w2[a:b] = w2[a:b][::-1]
    assert np.array_equal(wce(ro, ci2, w2, eff, 3), out1)


def test_weighted_effect_edge_cases():
    assert wce([0], [], [], [np.nan]).shape == (0,)
    assert list(wce([0, 0, 1], [0], [-0.0], [2.0])) == [0.0, 0.0]
    # an unreferenced NaN effect is fine
    assert list(wce([0, 1], [1], [2.0], [np.nan, 3.0])) == [6.0]


@pytest.mark.parametrize("ro, ci, w, eff, workers, msg", [
    ([0, 2], [1, 1], [1, 1], [0, 0], 0, "context_indices must be unique within each row"),
    ([0, 1], [0], [1], [np.nan], 1, "effects must be finite"),
    ([0, 1], [2], [1], [0, 0], 1, "context_indices contains an index outside effects"),
    ([0, 1], [0], [1], [0], 0, "worker_count must be at least one"),
    ([], [], [], [0], 1, "row_offsets must contain at least one entry"),
    ([1, 1], [0], [1], [0], 1, "row_offsets must start at zero"),
    ([0, 2, 1], [0], [1], [0], 1, "row_offsets must be non-decreasing"),
    ([0, 2], [0], [1], [0], 1, "row_offsets must end at the total edge count (context_indices/weights length)"),
    ([0, 1], [0], [1, 1], [0], 1, "context_indices and weights must have equal length"),
    ([0, 1], [0], [-1e-300], [0], 1, "weights must be finite and non-negative"),
    ([0, 1], [0], [np.inf], [0], 1, "weights must be finite and non-negative"),
    ([0, 1], [0], [1e300], [1e300], 1, "weighted contextual effects must be finite"),
])
def test_weighted_effect_errors(ro, ci, w, eff, workers, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        wce(ro, ci, w, eff, workers)


def test_weighted_effect_size_limits_and_types():
    with pytest.raises(ValueError, match=re.escape("row_offsets exceeds maximum supported length of 100001")):
        wce(np.zeros(100002), [], [], [])
    with pytest.raises(ValueError, match=re.escape("context_indices exceeds maximum supported length of 100000")):
        wce([0], np.zeros(100001), [], [])
    with pytest.raises(TypeError, match="not contiguous"):
        m.weighted_contextual_effect(np.zeros(4, U)[::2], np.zeros(0, U), np.zeros(0), np.zeros(0), 1)


# ---------------------------------------------------------------- crossed person effects

GPU_NOTICE = ("vozo-ortavel: GPU crossed person-effect scores requested but no usable GPU adapter was found; "
              "falling back to the CPU implementation.\n")


def crossed_design(seed=0, n_persons=60, n_items=6):
    rng = np.random.default_rng(seed)
    # two classifications: 4 schools (effects 0..3) and 3 neighbourhoods (4..6), multiple membership in the second
    ro, ci, w = [0], [], []
    for p in range(n_persons):
        ci.append(p % 4)
        w.append(1.0)
        nb = rng.choice(3, size=rng.integers(1, 3), replace=False)
        for h in nb:
            ci.append(4 + h)
            w.append(1.0 / len(nb))
        ro.append(len(ci))
    a = rng.uniform(0.8, 1.5, n_items)
    b = rng.normal(0, 0.5, n_items)
    u_true = np.array([0.5, -0.5, 0.2, -0.2, 0.4, 0.0, -0.4])
    dense = np.zeros((n_persons, 7))
    for p in range(n_persons):
        for e in range(ro[p], ro[p + 1]):
            dense[p, ci[e]] = w[e]
    offsets = rng.normal(0, 0.3, n_persons)
    eta = dense @ u_true + offsets
    y = (rng.uniform(size=(n_persons, n_items)) < 1 / (1 + np.exp(-(a * eta[:, None] + b)))).astype(float)
    y[0, 0] = np.nan
    y[1, 1] = -1.0
    y[2, :] = np.inf  # person with no observed cell
    return dict(y=y, ro=ro, ci=ci, w=w, a=a, b=b, offsets=offsets, dense=dense)


def call_crossed(d, prior=1.0, max_iter=50, tol=1e-10, workers=2, device="cpu", **over):
    args = dict(y=d["y"].ravel(), row_offsets=np.asarray(d["ro"], U), context_indices=np.asarray(d["ci"], U),
                weights=np.asarray(d["w"], float), item_slopes=d["a"], item_intercepts=d["b"],
                person_offsets=d["offsets"], classification_offsets=np.array([0, 4, 7], U),
                n_persons=d["y"].shape[0], n_items=d["y"].shape[1], n_effects=7, prior_precision=prior,
                max_iter=max_iter, tol=tol, worker_count=workers, device=device)
    args.update(over)
    return m.estimate_crossed_person_effects(**args)


def penalised_loglik(u, d, prior):
    y = d["y"]
    obs = np.isfinite(y) & (y >= 0)
    eta = d["dense"] @ u + d["offsets"]
    z = d["a"] * eta[:, None] + d["b"]
    ll = np.where(obs, np.where(y >= 0.5, -np.logaddexp(0, -z), -np.logaddexp(0, z)), 0.0).sum()
    return ll - 0.5 * prior * np.sum(u ** 2)


def test_crossed_effects_reach_posterior_mode_then_recentre():
    d = crossed_design()
    fit = call_crossed(d, prior=2.0)
    assert list(fit) == ["effects", "loglik", "n_iter", "converged", "used_gpu", "termination_reason"]
    assert fit["converged"] and fit["termination_reason"] == "converged" and not fit["used_gpu"]
    ref = minimize(lambda u: -penalised_loglik(u, d, 2.0), np.zeros(7), method="BFGS", options={"gtol": 1e-10}).x
    ref[:4] -= ref[:4].mean()
    ref[4:] -= ref[4:].mean()
    np.testing.assert_allclose(fit["effects"], ref, atol=1e-5)
    assert abs(fit["effects"][:4].sum()) < 1e-12 and abs(fit["effects"][4:].sum()) < 1e-12
    assert fit["loglik"] == pytest.approx(penalised_loglik(fit["effects"], d, 2.0), rel=1e-12)
    assert np.array_equal(call_crossed(d, prior=2.0, workers=7)["effects"], fit["effects"])
    # empty person offsets behave as zeros
    d0 = dict(d, offsets=np.zeros(d["y"].shape[0]))
    assert np.array_equal(call_crossed(d0)["effects"], call_crossed(d, person_offsets=np.zeros(0))["effects"])


def test_crossed_effects_iteration_limits():
    d = crossed_design()
    fit = call_crossed(d, max_iter=1, tol=1e6)
    assert fit["converged"] and fit["n_iter"] == 1
    fit = call_crossed(d, max_iter=1, tol=1e-14)
    assert not fit["converged"] and fit["termination_reason"] == "max_iter_reached"


def test_crossed_effects_gpu_fit_agrees_with_cpu(webgpu, capfd):
    # The score pass needs 6 storage buffers, so every adapter runs it in every iteration. Scores
    # and informations in f32 move the Newton steps by about 1e-7, so both fits stop at tol 1e-6 with
    # effects that agree to 1e-6 and log-likelihoods to 1e-9 relative.
    d = crossed_design(n_persons=400, n_items=9)
    d["y"][2, :] = np.nan  # missing cells instead of the +inf row, which makes the GPU pass decline
    cpu = call_crossed(d, tol=1e-6)
    gpu = call_crossed(d, tol=1e-6, device="gpu")
    assert capfd.readouterr().err == ""
    assert gpu["used_gpu"] and not cpu["used_gpu"]
    assert gpu["converged"] and abs(gpu["n_iter"] - cpu["n_iter"]) <= 1
    np.testing.assert_allclose(gpu["effects"], cpu["effects"], rtol=0, atol=1e-6)
    assert gpu["loglik"] == pytest.approx(cpu["loglik"], rel=1e-9)
    assert not np.array_equal(gpu["effects"], cpu["effects"])


def test_crossed_effects_gpu_declines_beyond_the_loop_budget(webgpu, capfd):
    # The score kernel loops over a person's items. On an adapter that silently ends an invocation's
    # loops early (llvmpipe: after 65535 passes, short of 70,000 items) each iteration declines with
    # the notice and the fit is the CPU fit. Elsewhere the pass runs: f32 sums over 70,000 items move
    # the two Newton steps far less than the 1e-4 allowed (a sum short of 4,465 items would not).
    d = crossed_design(n_persons=8, n_items=70000)
    d["y"][2, :] = np.nan  # missing cells instead of the +inf row, which makes the GPU pass decline
    cpu = call_crossed(d, max_iter=2)
    gpu = call_crossed(d, max_iter=2, device="gpu")
    err = capfd.readouterr().err
    if err:
        assert err == GPU_NOTICE * gpu["n_iter"] and not gpu["used_gpu"]
        assert np.array_equal(gpu.pop("effects"), cpu.pop("effects")) and gpu == cpu
    else:
        assert gpu["used_gpu"] and gpu["n_iter"] == cpu["n_iter"]
        np.testing.assert_allclose(gpu["effects"], cpu["effects"], rtol=0, atol=1e-4)


def test_crossed_effects_gpu_fallback_notice(capfd):
    # A response of +inf is a missing cell on the CPU but makes the GPU pass decline (as no adapter
    # does): one notice per iteration under "gpu", none under "auto".
    d = crossed_design()
    fit = call_crossed(d, device=" GPU ", max_iter=3, tol=1e-14)
    err = capfd.readouterr().err
    assert err == GPU_NOTICE * 3 and not fit["used_gpu"]
    call_crossed(d, device="auto", max_iter=3)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("over, msg", [
    (dict(n_persons=0), "n_persons, n_items, and n_effects must be at least one"),
    (dict(n_effects=129), "n_effects exceeds the dense Newton cap of 128"),
    (dict(y=np.zeros(5)), "y must have length n_persons * n_items"),
    (dict(y=np.full(360, 0.5)), "binary responses must contain only 0 or 1 for observed cells"),
    (dict(item_slopes=np.ones(5)), "item_slopes and item_intercepts must have length n_items"),
    (dict(person_offsets=np.ones(3)), "person_offsets must be empty or have length n_persons"),
    (dict(item_slopes=np.array([1, 1, 1, 1, 1, 0.0])), "item_slopes must be finite and strictly positive"),
    (dict(item_intercepts=np.array([0, 0, 0, 0, 0, np.nan])), "item_intercepts must be finite"),
    (dict(person_offsets=np.r_[np.nan, np.zeros(59)]), "person_offsets must be finite"),
    (dict(classification_offsets=np.array([0], U)), "classification_offsets must contain at least one classification"),
    (dict(classification_offsets=np.array([0, 4, 6], U)),
     "classification_offsets must start at zero, increase strictly, and end at n_effects"),
    (dict(classification_offsets=np.array([0, 1, 7], U)), "each classification must contain at least two context levels"),
    (dict(prior_precision=0.0), "prior_precision must be finite and strictly positive"),
    (dict(max_iter=10001), "max_iter must be in 1..=10000"),
    (dict(tol=np.inf), "tol must be finite and strictly positive"),
    (dict(worker_count=0), "worker_count must be at least one"),
    (dict(row_offsets=np.array([0, 1], U)), "row_offsets must have length n_persons + 1"),
    (dict(n_effects=6, classification_offsets=np.array([0, 3, 6], U)),
     "context_indices contains an index outside effects"),
    (dict(device="tpu"), "device must be one of 'cpu', 'gpu', or 'auto'"),
])
def test_crossed_effects_errors(over, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call_crossed(crossed_design(), **over)


def test_crossed_effects_repeated_index_in_row():
    d = crossed_design()
    d["ci"][1] = d["ci"][0]  # person 0: school 0 listed twice
    with pytest.raises(ValueError, match=re.escape("context_indices must be unique within each row")):
        call_crossed(d)
