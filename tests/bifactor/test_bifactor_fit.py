import re

import numpy as np
import pytest

from vozo_ortavel import _core as core

from bifactor_reference import marginal_loglik, simulate


A_G = np.array([1.5, 1.2, 1.0, 1.3, 0.9, 1.1, 1.4])
A_S = np.array([0.8, 1.0, 0.7, 0.9, 1.1, 0.6, 0.0])
D = np.array([[1.0, -0.5], [0.5, -1.0], [1.5, 0.0], [0.2, -1.2], [0.8, -0.3], [1.1, -0.9], [0.3, -0.4]])
SMAP = np.array([0, 0, 0, 1, 1, 1, -1])


@pytest.fixture(scope="module")
def data():
    return simulate(1500, A_G, A_S, D, SMAP, 2, seed=3)


@pytest.fixture(scope="module")
def fit(data):
    return core.fit_bifactor_grm(data.ravel(), None, SMAP, 1500, 7, 2, 3, q_general=11, q_specific=7)


def test_fit_recovers_truth_and_loglik_matches_nested_quadrature(data, fit):
    assert list(fit) == ["a_general", "a_specific", "threshold", "theta_g_eap", "theta_g_sd", "category_counts",
                         "loglik_trace", "n_iter", "converged", "termination_reason", "final_loglik_change",
                         "best_start", "n_parameters"]
    assert fit["converged"] and fit["termination_reason"] == "tolerance_met"
    assert len(fit["loglik_trace"]) == fit["n_iter"] + 1
    assert np.all(np.diff(fit["loglik_trace"]) > -1e-9)
    assert np.allclose(fit["a_general"], A_G, atol=0.2)
    assert np.allclose(fit["a_specific"], A_S, atol=0.55)  # the maximum has item 1 at 1.50 for 1.0
    thr = np.array(fit["threshold"]).reshape(7, 2)
    assert np.allclose(thr, D, atol=0.25)  # item 1, steeper at the maximum, has its thresholds spread with it
    ref = marginal_loglik(data, None, SMAP, 2, np.array(fit["a_general"]), np.array(fit["a_specific"]), thr, 11, 7)
    assert fit["loglik_trace"][-1] == pytest.approx(ref, rel=1e-10)
    counts = np.array(fit["category_counts"]).reshape(7, 3)
    assert np.array_equal(counts, np.stack([np.bincount(data[:, j], minlength=3) for j in range(7)]))
    assert fit["n_parameters"] == 7 * 3 + 6
    assert fit["best_start"] == 0


def test_eap_against_posterior_by_hand(data, fit):
    # person 0, brute force posterior over the general nodes
    from bifactor_reference import gh, grm_probs
    xg, wg = gh(11)
    xs, ws = gh(7)
    ag, asp = np.array(fit["a_general"]), np.array(fit["a_specific"])
    thr = np.array(fit["threshold"]).reshape(7, 2)
    for p in (0, 5):
        like = wg.copy()
        for s in (0, 1):
            blk = np.ones((11, 7))
            for j in np.where(SMAP == s)[0]:
                blk *= grm_probs(ag[j], asp[j], thr[j], np.repeat(xg[:, None], 7, 1),
                                 np.repeat(xs[None, :], 11, 0))[..., data[p, j]]
            like *= blk @ ws
        like *= grm_probs(ag[6], 0.0, thr[6], xg, np.zeros(11))[:, data[p, 6]]
        post = like / like.sum()
        eap = post @ xg
        assert fit["theta_g_eap"][p] == pytest.approx(eap, abs=1e-10)
        assert fit["theta_g_sd"][p] == pytest.approx(np.sqrt(post @ xg**2 - eap**2), abs=1e-10)


def test_sign_fixing_with_negative_general_slopes(data):
    truth = simulate(800, -A_G, A_S, D, SMAP, 2, seed=11)
    r = core.fit_bifactor_grm(truth.ravel(), None, SMAP, 800, 7, 2, 3, q_general=9, q_specific=5, max_iter=50)
    assert min(r["a_general"]) > 0
    # the general trait was simulated with negative slopes: after the flip the EAPs order persons
    # opposite to their summed scores
    assert np.corrcoef(r["theta_g_eap"], truth.sum(axis=1))[0, 1] > 0.8
    # the largest |a_specific| of each block is positive
    a_s = np.array(r["a_specific"])
    for s in (0, 1):
        blk = a_s[SMAP == s]
        assert blk[np.argmax(np.abs(blk))] > 0


def test_max_iter_one_and_starts(data):
    r = core.fit_bifactor_grm(data.ravel(), None, SMAP, 1500, 7, 2, 3, q_general=5, q_specific=3, max_iter=1)
    assert len(r["loglik_trace"]) == 2 and r["n_iter"] == 1 and not r["converged"]
    assert r["termination_reason"] == "max_iter_reached"
    assert r["final_loglik_change"] == pytest.approx(r["loglik_trace"][1] - r["loglik_trace"][0])
    a = core.fit_bifactor_grm(data.ravel(), None, SMAP, 1500, 7, 2, 3, q_general=5, q_specific=3, max_iter=3,
                              seed=1)
    b = core.fit_bifactor_grm(data.ravel(), None, SMAP, 1500, 7, 2, 3, q_general=5, q_specific=3, max_iter=3,
                              seed=2)
    assert a == b  # start 0 draws nothing
    m = core.fit_bifactor_grm(data.ravel(), None, SMAP, 1500, 7, 2, 3, q_general=5, q_specific=3, max_iter=3,
                              n_starts=3, seed=2 ** 64 - 1)
    finals = m["loglik_trace"][-1]
    assert finals >= a["loglik_trace"][-1]


def test_masked_person_gets_prior_moments(data):
    obs = np.ones(data.shape, bool)
    obs[0] = False
    y = data.copy()
    y[0] = -1  # negative codes are fine where not observed
    r = core.fit_bifactor_grm(y.ravel(), obs.ravel(), SMAP, 1500, 7, 2, 3, q_general=11, q_specific=7, max_iter=5)
    assert r["theta_g_eap"][0] == pytest.approx(0.0, abs=1e-12)
    assert r["theta_g_sd"][0] == pytest.approx(1.0, abs=1e-12)
    assert sum(r["category_counts"][:3]) == 1499


BLOCK_MSG = ("specific factor {} has {} item(s); at least two items per specific factor are required "
             "(implementation stability choice \u2014 smaller blocks leave the general/specific split weakly "
             "identified; see the module docs)")


def _case(y=None, smap=None, n_persons=4, n_items=4, n_specific=1, n_cat=2, observed=None, **kw):
    y = np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 0]]) if y is None else y
    smap = np.array([0, 0, -1, -1]) if smap is None else smap
    return (np.asarray(y).ravel(), observed, np.asarray(smap), n_persons, n_items, n_specific, n_cat), kw


@pytest.mark.parametrize("override,kw,msg", [
    ({"n_persons": 0}, {}, "n_persons and n_items must be >= 1"),
    ({"n_specific": 0}, {}, "n_specific must be >= 1"),
    ({"n_cat": 1}, {}, "n_cat must be >= 2"),
    ({}, {"q_general": 0}, "q_general must be >= 1; got 0"),
    ({}, {"q_specific": 0}, "q_specific must be >= 1; got 0"),
    ({}, {"max_iter": 0}, "max_iter must be >= 1"),
    ({}, {"tol": float("nan")}, "tol must be finite and positive"),
    ({}, {"n_starts": 0}, "n_starts must be >= 1"),
    ({"n_persons": 3}, {}, "y must have length n_persons * n_items"),
    ({"observed": np.ones(15, bool)}, {}, "observed must have length n_persons * n_items"),
    ({"smap": np.array([0, 0, -1])}, {}, "specific_map must have length n_items"),
    ({"smap": np.array([0, 0, -2, -1])}, {}, "specific_map[2] must be -1 (general-only) or in 0..1; got -2"),
    ({"smap": np.array([0, 0, 1, -1])}, {}, "specific_map[2] must be -1 (general-only) or in 0..1; got 1"),
    ({"smap": np.array([0, 1, 1, -1]), "n_specific": 2, "n_cat": 5}, {}, BLOCK_MSG.format(0, 1)),
    ({"smap": np.array([0, 0, -1, -1]), "n_specific": 2}, {}, BLOCK_MSG.format(1, 0)),
    ({"n_cat": 3, "y": np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 0]])}, {},
     "item 0 category 2 is never observed (unidentified GRM boundary); every declared category must be observed"),
    ({"y": np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 2]])}, {},
     "observed response categories must be < n_cat"),
    ({"observed": np.tile([False, True, True, True], 4)}, {}, "item 0 has no observed responses"),
])
def test_validation_messages(override, kw, msg):
    base = dict(y=None, smap=None, n_persons=4, n_items=4, n_specific=1, n_cat=2, observed=None)
    base.update(override)
    args, _ = _case(**base)
    with pytest.raises(ValueError, match=re.escape(msg)):
        core.fit_bifactor_grm(*args, **kw)


@pytest.mark.parametrize("override,kw,msg", [
    # Sizes the data cannot fill are refused without tables of that size.
    ({"n_specific": 2**63}, {}, BLOCK_MSG.format(1, 0)),
    ({"n_cat": 2**40}, {},
     "item 0 category 2 is never observed (unidentified GRM boundary); every declared category must be observed"),
    # Work no input bounds is capped.
    ({}, {"q_general": 101, "q_specific": 100}, "q_general * q_specific 10100 exceeds the cap 10000"),
    ({}, {"q_general": 1001, "q_specific": 1}, "q_general 1001: quadrature node count 1001 exceeds the cap 1000"),
    ({}, {"n_starts": 101}, "n_starts 101 exceeds the cap 100"),
    ({}, {"max_iter": 100001}, "max_iter 100001 exceeds the cap 100000"),
])
def test_sizes_and_caps(override, kw, msg):
    base = dict(y=None, smap=None, n_persons=4, n_items=4, n_specific=1, n_cat=2, observed=None)
    base.update(override)
    args, _ = _case(**base)
    for entry in (core.fit_bifactor_grm, lambda *a, **k: core.fit_bifactor_grm_multigroup(
            a[0], a[1], np.array([0, 1, 0, 1]), 2, *a[2:], **k)):
        with pytest.raises(ValueError, match=re.escape(msg)):
            entry(*args, **kw)
    if not override:
        with pytest.raises(ValueError, match="every group 0..n_groups-1 must contain at least one person"):
            core.fit_bifactor_grm_multigroup(args[0], None, np.array([0, 1, 0, 1]), 2**32 + 1, *args[2:])


def test_masked_codes_beyond_n_cat_are_ignored():
    y = np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 9]])
    obs = np.ones((4, 4), bool)
    obs[3, 3] = False
    r = core.fit_bifactor_grm(y.ravel(), obs.ravel(), np.array([0, 0, -1, -1]), 4, 4, 1, 2, q_general=3,
                              q_specific=3, max_iter=2)
    assert sum(r["category_counts"]) == 15


@pytest.mark.parametrize("kw,exc,msg", [
    ({"y": np.array([0, 1, 0, -1] * 4)}, ValueError, "y categories must be non-negative"),
    ({"specific_map": np.array([0, 0, 2 ** 31, -1])}, ValueError, "specific_map entries must fit in i32"),
    ({"device": "tpu"}, ValueError, "device must be one of 'cpu', 'gpu', 'auto'; got 'tpu'"),
    ({"seed": -1}, OverflowError, None),
    ({"y": np.zeros((4, 4), np.int64)}, TypeError, None),
])
def test_entry_conversions(kw, exc, msg):
    args = dict(y=np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 0]]).ravel(), observed=None,
                specific_map=np.array([0, 0, -1, -1]), n_persons=4, n_items=4, n_specific=1, n_cat=2)
    args.update(kw)
    with pytest.raises(exc, match=re.escape(msg) if msg else None):
        core.fit_bifactor_grm(**args)


def test_masked_negative_code_accepted():
    y = np.array([[0, 1, 0, 1], [1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, -1], [1, 1, 0, 0]])
    obs = np.ones((5, 4), bool)
    obs[3, 3] = False
    r = core.fit_bifactor_grm(y.ravel(), obs.ravel(), np.array([0, 0, -1, -1]), 5, 4, 1, 2, q_general=3,
                              q_specific=3, max_iter=2)
    assert r["n_iter"] >= 1


def _nearly_empty_categories():
    # 25,000 persons with one response each in categories 0 and 1: the clamp of the cumulative
    # proportions to [1e-4, 0.9999] makes the first two start thresholds equal
    rng = np.random.default_rng(5)
    y = rng.integers(2, 4, (25_000, 4))
    y[0], y[1] = 0, 1
    return y


TIED_SMAP = np.array([0, 0, 1, 1])
TIED_Q = dict(q_general=5, q_specific=3, max_iter=1)


@pytest.mark.parametrize("fit", [
    lambda y: core.fit_bifactor_grm(y.ravel(), None, TIED_SMAP, 25_000, 4, 2, 4, **TIED_Q),
    lambda y: core.fit_bifactor_grm_multigroup(y.ravel(), None, np.arange(25_000) % 2, 2, TIED_SMAP, 25_000, 4, 2, 4,
                                               **TIED_Q),
    lambda y: core.fit_bifactor_grm_fipc(y.ravel(), None, TIED_SMAP, 25_000, 4, 2, 4, np.array([1, 0, 0, 0], bool),
                                         np.ones(4), np.ones(4), np.tile([1.0, 0.0, -1.0], 4), **TIED_Q),
    lambda y: core.fit_two_tier_grm(y.ravel(), None, np.ones(4, bool), TIED_SMAP, 25_000, 4, 1, 2, 4,
                                    q_primary=5, q_specific=3, max_iter=1),
], ids=["single", "multigroup", "fipc", "two_tier"])
def test_start_thresholds_tied_by_the_clamp_are_separated(fit):
    r = fit(_nearly_empty_categories())
    assert np.all(np.isfinite(r["loglik_trace"])) and len(r["loglik_trace"]) == 2


def test_separated_start_thresholds_give_the_start_loglik():
    y = _nearly_empty_categories()
    r = core.fit_bifactor_grm(y.ravel(), None, TIED_SMAP, 25_000, 4, 2, 4, **TIED_Q)
    thr = np.zeros((4, 3))
    for j in range(4):
        c = np.bincount(y[:, j], minlength=4) + 0.001
        v = np.clip(np.cumsum(c[::-1])[::-1][1:] / c.sum(), 1e-4, 0.9999)
        thr[j] = np.log(v / (1 - v))
        for k in (1, 0):  # from the last threshold up, a tie is lifted 1e-3 above its successor
            if not thr[j, k] > thr[j, k + 1]:
                thr[j, k] = thr[j, k + 1] + 1e-3
    assert thr[0, 0] == thr[0, 1] + 1e-3
    patterns, counts = np.unique(y, axis=0, return_counts=True)
    ref = sum(n * marginal_loglik(p[None, :], None, TIED_SMAP, 2, np.ones(4), np.full(4, 0.8), thr, 5, 3)
              for p, n in zip(patterns, counts))
    assert r["loglik_trace"][0] == pytest.approx(ref, rel=1e-10)
