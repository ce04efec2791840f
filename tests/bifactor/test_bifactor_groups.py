import re

import numpy as np
import pytest

from vozo_ortavel import _core as core

from bifactor_reference import marginal_loglik, simulate

A_G = np.array([1.5, 1.2, 1.0, 1.3, 0.9, 1.1, 1.4])
A_S = np.array([0.8, 1.0, 0.7, 0.9, 1.1, 0.6, 0.0])
D = np.array([[1.0, -0.5], [0.5, -1.0], [1.5, 0.0], [0.2, -1.2], [0.8, -0.3], [1.1, -0.9], [0.3, -0.4]])
SMAP = np.array([0, 0, 0, 1, 1, 1, -1])
Q = dict(q_general=11, q_specific=7)


@pytest.fixture(scope="module")
def two_groups():
    y0 = simulate(1500, A_G, A_S, D, SMAP, 2, seed=3)
    y1 = simulate(1500, A_G, A_S, D, SMAP, 2, seed=4, mean=0.5, sd=1.3)
    return np.vstack([y0, y1]), np.r_[np.zeros(1500, np.int64), np.ones(1500, np.int64)]


def test_one_group_reproduces_single_group_fit(two_groups):
    y, _ = two_groups
    y = y[:400]
    single = core.fit_bifactor_grm(y.ravel(), None, SMAP, 400, 7, 2, 3, max_iter=20, n_starts=2, **Q)
    multi = core.fit_bifactor_grm_multigroup(y.ravel(), None, np.zeros(400, np.int64), 1, SMAP, 400, 7, 2, 3,
                                             anchor=np.zeros(7, bool), max_iter=20, n_starts=2, **Q)
    assert multi["a_general"] == [single["a_general"]]
    assert multi["threshold"] == [single["threshold"]]
    assert multi["general_mean"] == [0.0] and multi["general_sd"] == [1.0] and multi["specific_sd"] == [[1.0, 1.0]]
    assert multi["group_category_counts"] == [single["category_counts"]]
    for key in ("theta_g_eap", "theta_g_sd", "loglik_trace", "n_iter", "best_start", "n_parameters"):
        assert multi[key] == single[key]


def test_two_groups_recover_focal_moments(two_groups):
    y, gid = two_groups
    r = core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, SMAP, 3000, 7, 2, 3, **Q)
    assert list(r) == ["a_general", "a_specific", "threshold", "general_mean", "general_sd", "specific_sd",
                       "theta_g_eap", "theta_g_sd", "group_category_counts", "loglik_trace", "n_iter", "converged",
                       "termination_reason", "final_loglik_change", "best_start", "n_parameters"]
    assert r["converged"]
    assert r["general_mean"][0] == 0.0 and r["general_sd"][0] == 1.0
    assert r["general_mean"][1] == pytest.approx(0.5, abs=0.12)
    assert r["general_sd"][1] == pytest.approx(1.3, abs=0.15)
    assert r["a_general"][0] == r["a_general"][1]
    assert np.allclose(r["a_general"][0], A_G, atol=0.25)
    assert np.all(np.diff(r["loglik_trace"]) > -1e-9)
    assert r["n_parameters"] == 27 + 2
    counts = np.array(r["group_category_counts"][1]).reshape(7, 3)
    assert np.array_equal(counts[0], np.bincount(y[1500:, 0], minlength=3))


def test_common_item_unused_by_one_group_is_named_when_its_slope_runs_off():
    # Group 1 never answers item 2 in categories 0 or 1: sharing the item's parameters, the groups' answers
    # to it separate ever more sharply and the likelihood climbs as its general slope grows.
    rng = np.random.default_rng(11)
    a_g, a_s = rng.uniform(1.0, 1.8, 8), rng.uniform(0.5, 1.0, 8)
    d = np.sort(np.sort(rng.normal(0, 1, (8, 3)), axis=1)[:, ::-1] + [1.0, 0.0, -1.0], axis=1)[:, ::-1].copy()
    smap = np.repeat([0, 1], 4)
    y1 = simulate(1000, a_g, a_s, d, smap, 2, seed=12, mean=0.3)
    y1[:, 2] = np.maximum(y1[:, 2], 2)
    y = np.vstack([simulate(1000, a_g, a_s, d, smap, 2, seed=11), y1])
    gid = np.repeat([0, 1], 1000)
    for q in (21, 61):
        refuses = pytest.raises(ValueError, match=r"^common item 2: its general slope runs off \(\S+ at EM iteration "
                                r"\d+\) because group 1 never chose categories 0, 1 of it, which other groups did; ")
        with refuses:
            core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, smap, 2000, 8, 2, 4, q_general=q, n_starts=2)
    pooled = core.fit_bifactor_grm(y.ravel(), None, smap, 2000, 8, 2, 4)
    # pooled, the item is steep (4.39 at the maximum) but finite
    assert pooled["converged"] and max(pooled["a_general"]) < 6


def test_free_item_and_specific_variances(two_groups):
    y, gid = two_groups
    anchor = np.array([True] * 6 + [False])
    r = core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, SMAP, 3000, 7, 2, 3, anchor=anchor, max_iter=30,
                                         estimate_specific_vars=True, n_starts=2, **Q)
    assert r["n_parameters"] == 27 + 3 + 2 + 2
    assert r["a_general"][0][:6] == r["a_general"][1][:6]
    assert r["a_general"][0][6] != r["a_general"][1][6]
    assert r["specific_sd"][0] == [1.0, 1.0]
    assert all(0.6 < s < 1.6 for s in r["specific_sd"][1])


@pytest.mark.parametrize("kw,msg", [
    ({"n_groups": 0}, "n_groups must be >= 1"),
    ({"group_id": np.array([0, 1, 2, 0])}, "group_id labels must be < n_groups"),
    ({"group_id": np.array([0, 1, 0])}, "group_id must have length n_persons"),
    ({"anchor": np.ones(3, bool)}, "anchor must have length n_items"),
    ({"n_groups": 3}, "every group 0..n_groups-1 must contain at least one person; group 2 has none"),
    ({"anchor": np.zeros(4, bool)},
     "at least one anchored (common) item is required to link the group scales (Cai, Yang, & Hansen, 2011)"),
    ({"anchor": np.array([True, True, False, True])},
     "free item 2 category 1 is never observed in group 1 (unidentified per-group GRM boundary)"),
    ({"observed": np.array([c not in (6, 10) for c in range(16)]),
      "anchor": np.array([True, True, False, True])}, "free item 2 has no observed responses in group 1"),
    ({"group_id": np.array([0, -1, 1, 0])}, "group_id labels must be non-negative"),
    ({"max_iter": 0}, "max_iter must be >= 1"),
])
def test_multigroup_messages(kw, msg):
    y = np.array([[0, 1, 0, 1], [1, 0, 0, 0], [0, 0, 0, 1], [1, 1, 1, 0]])
    args = dict(y=y.ravel(), observed=None, group_id=np.array([0, 1, 1, 0]), n_groups=2,
                specific_map=np.array([0, 0, -1, -1]), n_persons=4, n_items=4, n_specific=1, n_cat=2)
    if "observed" in kw:
        args["y"] = np.array([[0, 1, 0, 1], [1, 0, 0, 0], [0, 0, 1, 1], [1, 1, 1, 0]]).ravel()
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        core.fit_bifactor_grm_multigroup(**args)


def test_n_parameters_example():
    # two groups, n_cat 3, three common items of which two load the single specific factor
    rng = np.random.default_rng(0)
    y = rng.integers(0, 3, size=(60, 3))
    smap = np.array([0, 0, -1])
    gid = np.r_[np.zeros(30, np.int64), np.ones(30, np.int64)]
    base = dict(q_general=5, q_specific=3, max_iter=2)
    r = core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, smap, 60, 3, 1, 3, **base)
    assert r["n_parameters"] == 13
    r = core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, smap, 60, 3, 1, 3,
                                         anchor=np.array([True, True, False]), **base)
    assert r["n_parameters"] == 16
    r = core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, smap, 60, 3, 1, 3, estimate_specific_vars=True,
                                         **base)
    assert r["n_parameters"] == 14


# ---- fixed-item calibration ----

@pytest.fixture(scope="module")
def focal():
    return simulate(2000, A_G, A_S, D, SMAP, 2, seed=8, mean=0.5, sd=1.3)


def fipc(y, anchor, n=2000, **kw):
    return core.fit_bifactor_grm_fipc(y.ravel(), None, SMAP, n, 7, 2, 3, anchor, A_G, A_S * (SMAP >= 0),
                                      D.ravel(), **{**Q, **kw})


def test_fipc_recovers_focal_scale(focal):
    r = fipc(focal, np.array([True] * 4 + [False] * 3))
    assert list(r) == ["a_general", "a_specific", "threshold", "general_mean", "general_sd", "specific_sd",
                       "theta_g_eap", "theta_g_sd", "category_counts", "loglik_trace", "n_iter", "converged",
                       "termination_reason", "final_loglik_change", "n_parameters"]
    assert r["converged"] and len(r["loglik_trace"]) == r["n_iter"] + 1
    assert r["general_mean"] == pytest.approx(0.5, abs=0.12)
    assert r["general_sd"] == pytest.approx(1.3, abs=0.15)
    assert r["a_general"][:4] == A_G[:4].tolist()
    assert r["specific_sd"] == [1.0, 1.0]
    assert r["n_parameters"] == (4 + 4 + 3) + 2


def test_fipc_steep_anchor_is_no_runaway(focal):
    # the runaway bound watches the estimated slopes only: an anchor fixed past it is the caller's
    steep = A_G.copy()
    steep[0] = 12.0
    r = core.fit_bifactor_grm_fipc(focal.ravel(), None, SMAP, 2000, 7, 2, 3, np.array([True] * 4 + [False] * 3),
                                   steep, A_S * (SMAP >= 0), D.ravel(), **Q)
    assert r["converged"] and r["termination_reason"] == "tolerance_met" and r["a_general"][0] == 12.0


def test_fipc_all_anchored(focal):
    r = fipc(focal, np.ones(7, bool), estimate_specific_vars=True)
    assert r["a_general"] == A_G.tolist() and r["threshold"] == D.ravel().tolist()
    assert r["n_parameters"] == 4
    assert all(0.5 < s < 1.6 for s in r["specific_sd"])


def test_fipc_unobserved_person_gets_focal_moments(focal):
    obs = np.ones(focal.shape, bool)
    obs[0] = False
    r = core.fit_bifactor_grm_fipc(focal.ravel(), obs.ravel(), SMAP, 2000, 7, 2, 3, np.ones(7, bool), A_G,
                                   A_S * (SMAP >= 0), D.ravel(), max_iter=3, **Q)
    assert r["theta_g_eap"][0] == pytest.approx(r["general_mean"], abs=1e-9)
    assert r["theta_g_sd"][0] == pytest.approx(r["general_sd"], abs=1e-9)


@pytest.mark.parametrize("kw,msg", [
    ({"q_general": 0}, "q_general 0: quadrature node count must be >= 1"),
    ({"newton_iter": 0}, "newton_iter must be >= 1"),
    ({"max_iter": 100001}, "max_iter 100001 exceeds the cap 100000"),
    ({"ridge": 0.0}, "ridge must be finite and positive"),
    ({"anchor": np.ones(6, bool)}, "anchor must have length n_items"),
    ({"anchor": np.zeros(7, bool)}, "at least one anchored (fixed) item is required to identify the focal scale"),
    ({"fixed_a_general": A_G[:6]}, "fixed_a_general/fixed_a_specific must have length n_items"),
    ({"fixed_threshold": D.ravel()[:13]}, "fixed_threshold must have length n_items * (n_cat - 1)"),
    ({"fixed_threshold": np.r_[D.ravel()[:13], np.nan]},
     "fixed anchor parameters must be finite (item 6: threshold 1 nan)"),
    ({"fixed_a_specific": A_S + np.r_[np.zeros(6), 0.3]},
     "fixed_a_specific[6] must be exactly 0.0 for general-only items (specific_map[6] == -1); got 0.3"),
    ({"fixed_threshold": np.r_[-1.0, 1.0, D.ravel()[2:]]},
     "fixed thresholds of anchor item 0 must be strictly decreasing"),
])
def test_fipc_messages(focal, kw, msg):
    args = dict(y=focal[:50].ravel(), observed=None, specific_map=SMAP, n_persons=50, n_items=7, n_specific=2,
                n_cat=3, anchor=np.array([True] * 4 + [False] * 3), fixed_a_general=A_G,
                fixed_a_specific=A_S * (SMAP >= 0), fixed_threshold=D.ravel(), max_iter=2)
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        core.fit_bifactor_grm_fipc(**args)


def test_fipc_free_item_rows_need_no_order(focal):
    thr = D.ravel().copy()
    thr[12:14] = [-1.0, 1.0]  # row of free item 6
    r = core.fit_bifactor_grm_fipc(focal[:300].ravel(), None, SMAP, 300, 7, 2, 3,
                                   np.array([True] * 4 + [False] * 3), A_G, A_S * (SMAP >= 0), thr, max_iter=1, **Q)
    assert r["n_iter"] == 1 and len(r["loglik_trace"]) == 2


def test_multigroup_device_must_be_known(two_groups):
    y, gid = two_groups
    with pytest.raises(ValueError, match=re.escape("device must be one of 'cpu', 'gpu', 'auto'; got ' tpu'")):
        core.fit_bifactor_grm_multigroup(y.ravel(), None, gid, 2, SMAP, 3000, 7, 2, 3, device=" tpu")


def test_focal_group_without_block_responses_fails_every_start(two_groups):
    y, gid = two_groups
    y, gid = y[1300:1700], gid[1300:1700]
    obs = np.ones(y.shape, bool)
    obs[gid == 1, :3] = False  # focal persons answer no item of specific factor 0
    msg = "all 2 EM start(s) failed numerically; first error: start 0: group 1 specific-0 has no posterior mass"
    with pytest.raises(ValueError, match=re.escape(msg)):
        core.fit_bifactor_grm_multigroup(y.ravel(), obs.ravel(), gid, 2, SMAP, 400, 7, 2, 3, q_general=5,
                                         q_specific=3, n_starts=2, estimate_specific_vars=True)
    ok = core.fit_bifactor_grm_multigroup(y.ravel(), obs.ravel(), gid, 2, SMAP, 400, 7, 2, 3, q_general=5,
                                          q_specific=3, max_iter=3)
    assert ok["specific_sd"] == [[1.0, 1.0], [1.0, 1.0]]


def test_multigroup_loglik_at_estimates_matches_nested_quadrature(two_groups):
    y, gid = two_groups
    y, gid = y[1200:1800], gid[1200:1800]
    obs = np.random.default_rng(2).random(y.shape) > 0.1
    anchor = np.array([True] * 5 + [False] * 2)
    r = core.fit_bifactor_grm_multigroup(y.ravel(), obs.ravel(), gid, 2, SMAP, 600, 7, 2, 3, anchor=anchor,
                                         q_general=9, q_specific=5, max_iter=40, estimate_specific_vars=True)
    ref = sum(marginal_loglik(y[gid == g], obs[gid == g], SMAP, 2, np.array(r["a_general"][g]),
                              np.array(r["a_specific"][g]), np.array(r["threshold"][g]).reshape(7, 2), 9, 5,
                              mean=r["general_mean"][g], sd=r["general_sd"][g], specific_sd=r["specific_sd"][g])
              for g in (0, 1))
    assert r["loglik_trace"][-1] == pytest.approx(ref, rel=1e-10)


def test_fipc_loglik_at_estimates_matches_nested_quadrature(focal):
    y = focal[:500]
    r = fipc(y, np.array([True] * 4 + [False] * 3), n=500, q_general=9, q_specific=5, estimate_specific_vars=True)
    ref = marginal_loglik(y, None, SMAP, 2, np.array(r["a_general"]), np.array(r["a_specific"]),
                          np.array(r["threshold"]).reshape(7, 2), 9, 5, mean=r["general_mean"], sd=r["general_sd"],
                          specific_sd=r["specific_sd"])
    assert r["loglik_trace"][-1] == pytest.approx(ref, rel=1e-10)


def test_fipc_prior_update_never_lowers_the_loglik():
    # every item anchored at its single-group estimate: the full relocated-node update of the focal
    # moments lowers the log-likelihood slightly, so it is stepped back
    y = simulate(1500, A_G, A_S, D, SMAP, 2, seed=3)
    est = core.fit_bifactor_grm(y.ravel(), None, SMAP, 1500, 7, 2, 3, q_general=11, q_specific=7)
    r = core.fit_bifactor_grm_fipc(y.ravel(), None, SMAP, 1500, 7, 2, 3, np.ones(7, bool), np.array(est["a_general"]),
                                   np.array(est["a_specific"]), np.array(est["threshold"]), q_general=11,
                                   q_specific=7)
    assert r["converged"] and r["termination_reason"] == "tolerance_met"
    assert np.all(np.diff(r["loglik_trace"]) >= 0.0)
    assert r["general_mean"] == pytest.approx(0.0, abs=0.02) and r["general_sd"] == pytest.approx(1.0, abs=0.02)
