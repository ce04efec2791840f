import math
import re

import numpy as np
import pytest

from vozo_ortavel import _multilevel_core as m

U = np.uint64
DAY = 86_400_000


def state(ro, seq, t, v, kind="random_intercept_slope", coef=None, workers=2):
    return m.fit_longitudinal_state(np.asarray(ro, U), np.asarray(seq, U), np.asarray(t, np.int64),
                                    np.asarray(v, float), kind, coef, workers)


def test_intercept_slope_matches_polyfit():
    rng = np.random.default_rng(2)
    ro = [0, 6, 6, 10, 11, 14]
    n = ro[-1]
    seq = np.concatenate([np.arange(b - a) for a, b in zip(ro[:-1], ro[1:])])
    t = np.concatenate([np.sort(rng.choice(10**9, size=b - a, replace=False)) for a, b in zip(ro[:-1], ro[1:])])
    v = rng.normal(size=n)
    v[2] = np.nan
    v[11:14] = np.nan  # respondent 4 all missing
    fit = state(ro, seq, t, v)
    assert list(fit) == ["state", "intercepts", "slopes", "ar_coefficient", "rmse", "observed_count",
                         "transition_count", "engine"]
    rss, nobs = 0.0, 0
    for r, (a, b) in enumerate(zip(ro[:-1], ro[1:])):
        days = (t[a:b] - t[a]) / DAY
        obs = np.isfinite(v[a:b])
        if obs.sum() >= 2:
            slope, icpt = np.polyfit(days[obs], v[a:b][obs], 1)
        elif obs.sum() == 1:
            slope, icpt = 0.0, v[a:b][obs][0]
        else:
            slope = icpt = 0.0
        assert fit["slopes"][r] == pytest.approx(slope, abs=1e-10)
        assert fit["intercepts"][r] == pytest.approx(icpt, abs=1e-10)
        np.testing.assert_allclose(fit["state"][a:b], icpt + slope * days if obs.any() else 0.0, atol=1e-10)
        rss += np.sum((v[a:b][obs] - icpt - slope * days[obs]) ** 2)
        nobs += obs.sum()
    assert fit["rmse"] == pytest.approx(math.sqrt(rss / nobs))
    assert fit["observed_count"] == nobs and fit["transition_count"] == 0 and fit["ar_coefficient"] == 0.0
    for workers in (1, 64):
        other = state(ro, seq, t, v, workers=workers)
        assert all(np.array_equal(other[k], fit[k]) for k in ("state", "intercepts", "slopes"))


def test_intercept_slope_far_missing_first_occasion():
    # Two values 1 ms apart, the first occasion missing 2e7 days earlier: the line through the observed
    # values is exact (slope one per ms), its intercept carried back to the first occasion.
    edge = 10**7 * DAY  # the supported range each side of zero
    fit = state([0, 3], [0, 1, 2], [-edge, edge - 1, edge], [np.nan, 1.0, 2.0])
    assert fit["slopes"][0] == DAY
    assert fit["rmse"] == 0.0 and list(fit["state"][1:]) == [1.0, 2.0]
    assert fit["intercepts"][0] == pytest.approx(1.0 - (2 * edge - 1), rel=1e-15)


def test_ar_predictor_gaps_and_missing():
    v = [np.nan, 2.0, np.nan, 1.0, 4.0]
    seq = [0, 1, 3, 6, 7]
    fit = state([0, 5], seq, [0, 1, 2, 3, 4], v, "stationary_autoregressive", 0.5)
    # occasion 2 predicted from occasion 1 (gap 2); occasion 3 from occasion 1 (gap 5), occasion 4 from 3
    assert list(fit["state"]) == [0.0, 2.0, 0.5, 2.0 * 0.5 ** 5, 0.5]
    assert fit["transition_count"] == 2 and fit["observed_count"] == 3
    assert fit["rmse"] == pytest.approx(math.sqrt(((1 - 0.0625) ** 2 + 3.5 ** 2) / 2))
    assert fit["ar_coefficient"] == 0.5 and list(fit["slopes"]) == [0.0]


def test_empty_design():
    fit = state([0], [], [], [])
    assert fit["state"].size == 0 and fit["rmse"] == 0.0 and fit["observed_count"] == 0


@pytest.mark.parametrize("args, msg", [
    (dict(workers=0), "worker_count must be at least one"),
    (dict(kind="Random_intercept_slope"), "state_kind must be random_intercept_slope or stationary_autoregressive"),
    (dict(seq=[0, 1]), "sequence_indices and values must have equal length"),
    (dict(t=[0, 1]), "time_offsets_milliseconds and values must have equal length"),
    (dict(ro=[1, 3]), "row_offsets must be non-empty and start at zero"),
    (dict(ro=[0, 2, 1, 3]), "row_offsets must be non-decreasing"),
    (dict(ro=[0, 2]), "row_offsets must end at the value count"),
    (dict(seq=[0, 0, 1]), "sequence indices must increase within the supported AR gap (respondent 0, occasion 1)"),
    (dict(seq=[0, 2**31, 2**31 + 1]),
     "sequence indices must increase within the supported AR gap (respondent 0, occasion 1)"),
    (dict(ro=[0, 1, 3], seq=[0, 4, 4]),
     "sequence indices must increase within the supported AR gap (respondent 1, occasion 1)"),
    (dict(seq=[0, 2**30, 2**31]), "accumulated AR occasion gap exceeds the supported range"),
    (dict(t=[0, 5, 5]), "time offsets must increase strictly within each respondent (respondent 0, occasion 2)"),
    (dict(kind="stationary_autoregressive"), "stationary_autoregressive requires an AR coefficient"),
    (dict(kind="stationary_autoregressive", coef=1.0), "AR coefficient must be finite and strictly between -1 and 1"),
    (dict(coef=0.5), "random_intercept_slope does not accept an AR coefficient"),
    (dict(v=[1.0, np.inf, 2.0]), "values must be finite or NaN for missing observations"),
    (dict(t=[0, 1, 864_000_000_000_001]), "time offsets exceed the supported finite range"),
])
def test_state_errors(args, msg):
    base = dict(ro=[0, 3], seq=[0, 1, 2], t=[0, DAY, 2 * DAY], v=[1.0, 2.0, 4.0], kind="random_intercept_slope",
                coef=None, workers=1)
    base.update(args)
    with pytest.raises(ValueError, match=re.escape(msg)):
        state(base["ro"], base["seq"], base["t"], base["v"], base["kind"], base["coef"], base["workers"])


def test_state_size_limit():
    with pytest.raises(ValueError, match=re.escape("values exceeds maximum supported length of 100000")):
        state([0], [], [], np.zeros(100001))


# ---------------------------------------------------------------- hierarchical CT-AR Rasch

def lcg_simulate(ro, t, b, mu, sd, lam, seed):
    """Plain re-implementation of the simulator's generator stream."""
    state_ = seed | 1
    mask = 2**64 - 1

    def uniform():
        nonlocal state_
        state_ = (state_ * 6364136223846793005 + 1442695040888963407) & mask
        return (state_ >> 11) * 2.0**-53

    def normal():
        u1, u2 = uniform(), uniform()
        return math.sqrt(-2 * math.log(max(u1, 1e-12))) * math.cos(6.283185307179586 * u2)

    theta = np.zeros(len(t))
    resp = np.zeros((len(t), len(b)))
    for a, e in zip(ro[:-1], ro[1:]):
        theta[a] = mu + sd * normal()
        for k in range(a + 1, e):
            d = t[k] / DAY - t[k - 1] / DAY
            g = math.exp(-lam * d)
            v = sd * sd * (1 - math.exp(-2 * lam * d))
            theta[k] = normal() * math.sqrt(v) + (mu + g * (theta[k - 1] - mu))
        for k in range(a, e):
            for i, bi in enumerate(b):
                p = 1 / (1 + math.exp(-(theta[k] - bi)))
                resp[k, i] = 1.0 if uniform() < p else 0.0
    return theta, resp.ravel()


def simulate(ro, t, b, mu=0.0, sd=1.0, lam=0.3, seed=5):
    return m.simulate_hierarchical_ctar_rasch(np.asarray(ro, U), np.asarray(t, np.int64), np.asarray(b, float),
                                              mu, sd, lam, seed)


def test_simulator_matches_plain_stream():
    ro = [0, 3, 4, 7]
    t = np.array([0, 1, 4, 2, 0, 3, 10]) * DAY + np.array([0, 5, 0, 0, 0, 7, 0])
    b = [-0.5, 0.1, 0.4]
    sim = simulate(ro, t, b, 0.3, 1.2, 0.4, 42)
    theta, resp = lcg_simulate(ro, t, b, 0.3, 1.2, 0.4, 42)
    assert list(sim) == ["state", "responses", "n_items"] and sim["n_items"] == 3
    np.testing.assert_allclose(sim["state"], theta, rtol=1e-13)
    assert np.array_equal(sim["responses"], resp)
    assert np.array_equal(simulate(ro, t, b, seed=0)["responses"], simulate(ro, t, b, seed=1)["responses"])


@pytest.mark.parametrize("ro, t, b, mu, sd, lam, msg", [
    ([0, 1], [0], [np.nan, 0.0], 0, 1, 1, "item_intercepts must be finite"),
    ([0, 1], [0], [], 0, 1, 1, "item_intercepts must sum to zero"),
    ([0, 1], [0], [1e-9], 0, 1, 1, "item_intercepts must sum to zero"),
    ([0, 1], [0], [0.0], 0, 0.0, 1, "simulator population parameters must be finite with positive sd"),
    ([0, 1], [0], [0.0], 0, 1, 0.0, "decay_rate must be finite and strictly positive"),
    ([0, 2], [0], [0.0], 0, 1, 1, "row_offsets must end at the occasion count"),
    ([0, 0, 1], [0], [0.0], 0, 1, 1, "each respondent must have at least one occasion"),
    ([0, 2], [5, 5], [0.0], 0, 1, 1, "elapsed days must be finite and strictly positive"),
    ([0, 2], [0, 864_000_000_000_001], [0.0], 0, 1, 1, "time offsets exceed the supported finite range"),
    ([0, 2], [0, DAY], [0.0], 0, 1e-200, 1, "population variance must be finite and strictly positive"),
])
def test_simulator_errors(ro, t, b, mu, sd, lam, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        simulate(ro, t, b, mu, sd, lam)


def test_simulator_tiny_sd_single_occasions_ok():
    sim = simulate([0, 1, 2], [0, 0], [0.0], sd=1e-200)
    assert set(sim["responses"]) <= {0.0, 1.0}


def fit(ro, t, resp, workers=2, max_iter=300, tol=1e-9, h=1e-4):
    return m.fit_hierarchical_ctar_rasch(np.asarray(ro, U), np.asarray(t, np.int64), resp, workers, max_iter, tol, h)


def make_design(n_resp=60, n_occ=6, n_items=8, seed=11, sd=1.2, lam=0.4):
    rng = np.random.default_rng(seed)
    ro = np.arange(n_resp + 1) * n_occ
    t = np.concatenate([np.cumsum(rng.uniform(0.2, 3.0, n_occ)) * DAY for _ in range(n_resp)]).astype(np.int64)
    b = np.linspace(-1.5, 1.5, n_items)
    sim = simulate(ro, t, b, 0.5, sd, lam, seed)
    return ro, t, sim["responses"].reshape(-1, n_items), b, sim["state"]


def test_hierarchical_fit_recovers_truth_and_is_layout_invariant():
    # enough items per occasion for the joint MAP to keep the population sd away from its lower clamp
    ro, t, resp, b, theta = make_design(n_resp=40, n_items=40)
    out = fit(ro, t, resp, max_iter=2000)
    assert list(out)[:5] == ["state", "state_se", "state_lower", "state_upper", "item_intercepts"]
    assert list(out)[-6:] == ["population_random_effects_estimated", "ar_coefficient_estimated",
                              "ar_coefficient_source", "multiple_membership_estimated", "gpu_parity",
                              "excluded_items"]
    assert out["excluded_items"] == []
    assert out["status"] == "converged"
    assert abs(sum(out["item_intercepts"])) < 1e-10
    assert np.corrcoef(out["item_intercepts"], b)[0, 1] > 0.95
    assert np.corrcoef(out["state"], theta)[0, 1] > 0.9
    assert out["population_mean"] == pytest.approx(0.5, abs=0.4)
    assert out["population_sd"] == pytest.approx(1.2, abs=0.4)
    assert out["decay_rate"] == pytest.approx(0.4, abs=0.3)
    assert out["hyperparameter_intervals_identified"]
    assert out["unit_time_ar_coefficient"] == pytest.approx(math.exp(-out["decay_rate"]))
    assert out["observed_count"] == resp.size and out["transition_count"] == 40 * 5
    assert out["state_intervals_identified"]
    np.testing.assert_allclose(out["state_upper"] - out["state"], 1.959963984540054 * out["state_se"])
    se = np.array(out["hyperparameter_se"])
    assert np.all(se > 0)
    np.testing.assert_allclose(np.array(out["hyperparameter_upper"]) - np.array(out["hyperparameter_lower"]),
                               2 * 1.959963984540054 * se)


def test_hierarchical_fit_collapsed_sd_leaves_hyperparameter_intervals_unidentified():
    # few items: the joint MAP drives ln sigma onto its lower clamp, within hessian_step of the bound
    ro, t, resp, b, theta = make_design(n_resp=40, n_items=8)
    out = fit(ro, t, resp, max_iter=2000)
    assert out["population_sd"] == pytest.approx(math.exp(-4.0))
    assert not out["hyperparameter_intervals_identified"]
    assert all(math.isnan(v) for k in ("hyperparameter_se", "hyperparameter_lower", "hyperparameter_upper")
               for v in out[k])
    other = fit(ro, t, np.asfortranarray(resp), workers=7, max_iter=2000)
    for k in ("state", "item_intercepts", "state_se", "hyperparameter_se"):
        assert np.array_equal(np.asarray(other[k]), np.asarray(out[k]), equal_nan=True)


@pytest.mark.parametrize("design, status", [
    (dict(n_resp=30, n_items=20, sd=1.0, lam=0.5), "hyperparameter_at_clamp"),  # sd and decay at e^-4, e^-5
    (dict(n_resp=40, n_items=40), "converged"),
])
def test_hierarchical_fit_status_at_a_clamp(design, status):
    # The objective is unbounded as the sd goes to 0: the optimizer's stop on the flat stretch past the
    # clamp is reported as such, not as a convergence.
    out = fit(*make_design(**design)[:3], max_iter=2000)
    assert out["status"] == status
    assert (out["population_sd"] == pytest.approx(math.exp(-4.0))) == (status != "converged")


def test_hierarchical_fit_unidentified_intervals_and_max_iter():
    ro, t, resp, b, theta = make_design(n_resp=10, n_occ=3, n_items=4)
    resp = resp.copy()
    resp[1, :] = np.nan  # all-NaN occasion of respondent 0
    out = fit(ro, t, resp, max_iter=1)
    assert out["status"] == "max_iter_reached"
    assert not out["state_intervals_identified"]
    assert np.isnan(out["state_se"][:3]).all() and not np.isnan(out["state_se"][3:]).any()
    assert np.isnan(out["state_lower"]).all() and np.isnan(out["state_upper"]).all()


def all_right(resp):
    resp[:, 0] = 1.0


def all_wrong_where_observed(resp):
    resp[:, 3] = 0.0
    resp[::4, 3] = np.nan


def both(resp):
    all_right(resp)
    all_wrong_where_observed(resp)


@pytest.mark.parametrize("make, excluded, sides", [(all_right, [0], [-np.inf]),
                                                   (all_wrong_where_observed, [3], [np.inf]),
                                                   (both, [0, 3], [-np.inf, np.inf])])
def test_hierarchical_fit_leaves_out_items_answered_alike(make, excluded, sides):
    ro, t, resp, b, theta = make_design(n_resp=30, n_items=7)
    resp = resp.copy()
    make(resp)
    kept = [i for i in range(7) if i not in excluded]
    out = fit(ro, t, resp, max_iter=2000)
    ref = fit(ro, t, np.ascontiguousarray(resp[:, kept]), max_iter=2000)
    assert ref["excluded_items"] == [] and list(out)[-1] == "excluded_items"
    assert out["excluded_items"] == excluded
    assert list(out["item_intercepts"][excluded]) == sides
    np.testing.assert_allclose(out["item_intercepts"][kept], ref["item_intercepts"], rtol=0, atol=1e-8)
    assert abs(out["item_intercepts"][kept].sum()) < 1e-10
    for k, v in ref.items():
        if k in ("item_intercepts", "excluded_items"):
            continue
        if isinstance(v, (str, bool, int)):
            assert out[k] == v, k
        else:
            assert np.array_equal(np.asarray(out[k]), np.asarray(v), equal_nan=True), k


@pytest.mark.parametrize("over, msg", [
    (dict(workers=0), "worker_count must be at least one"),
    (dict(max_iter=0), "max_iter must be at least one"),
    (dict(tol=0.0), "tolerance must be finite and strictly positive"),
    (dict(h=np.nan), "hessian_step must be finite and strictly positive"),
    (dict(resp=np.zeros((4, 1))), "hierarchical CT-AR Rasch requires at least two items"),
    (dict(resp=np.zeros((3, 2))), "responses must be occasion-major with n_occasions * n_items entries"),
    (dict(ro=[0, 2, 5]), "row_offsets must end at the occasion count"),
    (dict(ro=[0], t=[], resp=np.zeros((0, 2))), "at least one respondent is required"),
    (dict(ro=[0, 0, 4]), "each respondent must have at least one occasion"),
    (dict(t=[DAY, DAY, 0, 1]), "time offsets must increase strictly within each respondent (respondent 0, occasion 1)"),
    (dict(t=[0, DAY, 2 * DAY, 864_000_000_000_001]), "time offsets exceed the supported finite range"),
    (dict(resp=np.array([[0, 1], [2, 0], [1, 1], [0, 0.0]])), "responses must be 0, 1, or NaN"),
    (dict(resp=np.array([[np.nan, np.nan], [np.nan, np.nan], [1, 1], [0, 0.0]])),
     "each respondent must have at least one observed response"),
    (dict(ro=[0, 1, 2, 3, 4]), "at least one respondent must have two or more occasions"),
    (dict(resp=np.array([[0, np.nan], [1, np.nan], [1, np.nan], [0, np.nan]])),
     "each item must have at least one observed response"),
    (dict(resp=np.array([[1, 0], [1, 0], [1, np.nan], [1, 0.0]])),
     "too few items to estimate: 0 of 2 left after leaving out the items whose every observed response is the same"
     " (at least 2 are needed)"),
    (dict(resp=np.zeros((100001, 2))), "responses occasion axis exceeds maximum supported length of 100000"),
    (dict(resp=np.zeros((2, 4097))), "responses item axis exceeds maximum supported length of 4096"),
])
def test_hierarchical_fit_errors(over, msg):
    args = dict(ro=[0, 2, 4], t=[0, DAY, 0, 2 * DAY], resp=np.array([[0, 1], [1, 0], [1, 1], [0, 0.0]]))
    args.update(over)
    with pytest.raises(ValueError, match=re.escape(msg)):
        fit(args["ro"], args["t"], args["resp"], workers=over.get("workers", 1), max_iter=over.get("max_iter", 5),
            tol=over.get("tol", 1e-6), h=over.get("h", 1e-4))


def test_non_contiguous_arrays_are_type_errors():
    with pytest.raises(TypeError, match="not contiguous"):
        m.fit_longitudinal_state(np.zeros(4, U)[::2], np.zeros(0, U), np.zeros(0, np.int64), np.zeros(0),
                                 "random_intercept_slope", None, 1)
    resp = np.zeros((4, 6))[:, ::3]
    with pytest.raises(TypeError, match="not contiguous"):
        fit([0, 2, 4], [0, DAY, 0, DAY], resp)
