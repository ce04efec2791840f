"""Confirmatory graded, partial-credit and nominal fits: log-likelihoods against NumPy on the same
grid, parameter recovery, the run summary, the sign convention and the agreement of the three models
with two categories."""

import numpy as np
import pytest

import cfa_reference as ref
from vozo_ortavel import _core

N, J, D, K, Q = 2500, 8, 2, 4, 11
PATTERN = np.zeros((J, D), np.int64)
PATTERN[:4, 0] = 1
PATTERN[4:, 1] = 1
PATTERN[3, 1] = 1  # one item loads on both traits


def call(name, y, pattern, n_cat, observed=None, **kw):
    n, j = y.shape
    obs = None if observed is None else observed.ravel()
    return getattr(_core, name)(y.ravel(), obs, pattern.ravel(), n, j, pattern.shape[1], n_cat, **kw)


@pytest.fixture(scope="module")
def graded():
    rng = np.random.default_rng(404)
    slope = PATTERN * rng.uniform(0.9, 1.7, (J, D))
    threshold = -np.sort(rng.normal(0.0, 1.0, (J, K - 1)), axis=1)  # strictly decreasing rows
    y, _ = ref.simulate_grm(rng, N, slope, threshold)
    observed = rng.uniform(size=y.shape) > 0.1
    return y, observed, slope, threshold


@pytest.fixture(scope="module")
def partial_credit():
    rng = np.random.default_rng(405)
    slope = PATTERN * rng.uniform(0.6, 1.2, (J, D))
    step = rng.normal(0.0, 0.8, (J, K - 1))
    y, _ = ref.simulate_gpcm(rng, N, slope, step)
    return y, slope, step


def test_grm_matches_numpy_and_recovers(graded):
    y, observed, slope, threshold = graded
    r = call("fit_grm", y, PATTERN, K, observed, q=Q, tol=1e-9)
    s_hat = np.array(r["slope"]).reshape(J, D)
    t_hat = np.array(r["threshold"]).reshape(J, K - 1)
    nodes, log_w = ref.gh_grid(Q, D)
    l_np = ref.loglik_categorical(y, observed, ref.grm_logp(s_hat, t_hat, nodes), log_w)
    assert l_np == pytest.approx(r["loglik_trace"][-1], rel=1e-10)
    assert np.all(np.diff(t_hat, axis=1) < 0)
    assert np.abs(s_hat - slope).max() < 0.3 and np.abs(t_hat - threshold).max() < 0.3
    assert np.all(s_hat[PATTERN == 0] == 0.0)
    # The EM maximum: moving a threshold or a slope lowers the NumPy likelihood.
    for delta in (-0.04, 0.04):
        t2 = t_hat.copy()
        t2[2, 1] += delta
        s2 = s_hat.copy()
        s2[3, 1] += delta
        assert ref.loglik_categorical(y, observed, ref.grm_logp(s_hat, t2, nodes), log_w) < l_np
        assert ref.loglik_categorical(y, observed, ref.grm_logp(s2, t_hat, nodes), log_w) < l_np
    assert r["converged"] and r["termination_reason"] == "tolerance_met"
    trace = r["loglik_trace"]
    assert len(trace) == r["n_iter"] + 1 and r["final_loglik_change"] == trace[-1] - trace[-2]
    assert np.all(np.diff(trace) >= 0)
    assert r["n_parameters"] == PATTERN.sum() + J * (K - 1) and (r["n_dims"], r["n_cat"]) == (D, K)


def test_gpcm_matches_numpy_and_recovers(partial_credit):
    y, slope, step = partial_credit
    r = call("fit_gpcm", y, PATTERN, K, q=Q, tol=1e-9)
    s_hat = np.array(r["slope"]).reshape(J, D)
    c_hat = np.array(r["step"]).reshape(J, K - 1)
    nodes, log_w = ref.gh_grid(Q, D)
    l_np = ref.loglik_categorical(y, np.ones_like(y, bool), ref.gpcm_logp(s_hat, c_hat, nodes), log_w)
    assert l_np == pytest.approx(r["loglik_trace"][-1], rel=1e-10)
    assert np.abs(s_hat - slope).max() < 0.25 and np.abs(c_hat - step).max() < 0.3
    assert list(r) == ["slope", "step", "theta", "n_dims", "n_cat", "loglik_trace", "n_iter", "converged",
                       "termination_reason", "final_loglik_change", "n_parameters"]


def test_nominal_matches_numpy_and_beats_gpcm(partial_credit):
    y, _, _ = partial_credit
    r = call("fit_nominal_model", y, PATTERN, K, q=Q, tol=1e-9)
    slope = np.array(r["slope"]).reshape(J, K, D)
    intercept = np.array(r["intercept"]).reshape(J, K)
    assert np.all(slope[:, 0, :] == 0.0) and np.all(intercept[:, 0] == 0.0)
    assert np.all(slope[:, :, :][np.broadcast_to((PATTERN == 0)[:, None, :], slope.shape)] == 0.0)
    nodes, log_w = ref.gh_grid(Q, D)
    l_np = ref.loglik_categorical(y, np.ones_like(y, bool), ref.nominal_logp(slope, intercept, nodes), log_w)
    assert l_np == pytest.approx(r["loglik_trace"][-1], rel=1e-10)
    # The nominal model nests the partial-credit model (slopes k * a): its maximum is at least as high,
    # and the category slopes of partial-credit data come out close to proportional to k.
    g = call("fit_gpcm", y, PATTERN, K, q=Q, tol=1e-9)
    assert r["loglik_trace"][-1] >= g["loglik_trace"][-1] - 1e-6
    ratio = slope[0, 2, 0] / slope[0, 1, 0]
    assert 1.5 < ratio < 2.5
    assert r["n_parameters"] == ((K - 1) * (PATTERN.sum(axis=1) + 1)).sum()


@pytest.mark.parametrize("name", ["fit_grm", "fit_gpcm", "fit_nominal_model"])
def test_single_iteration_and_qmc(name, graded):
    y, observed, _, _ = graded
    one = call(name, y[:400], PATTERN, K, observed[:400], q=7, max_iter=1)
    assert len(one["loglik_trace"]) == 2 and one["n_iter"] == 1
    assert np.isfinite(one["final_loglik_change"])
    assert one["termination_reason"] in ("tolerance_met", "max_iter_reached")
    assert one["converged"] == (one["termination_reason"] == "tolerance_met")
    a = call(name, y[:400], PATTERN, K, observed[:400], node_rule="qmc", xi_points=300, max_iter=5)
    b = call(name, y[:400], PATTERN, K, observed[:400], node_rule="qmc", xi_points=300, max_iter=5)
    assert a == b and len(a["loglik_trace"]) <= 6


@pytest.mark.parametrize("name", ["fit_grm", "fit_gpcm", "fit_nominal_model", "fit_2pl"])
def test_node_count_cap_names_q(name, graded):
    y, observed, _, _ = graded
    one_trait = np.ones((J, 1), np.int64)
    with pytest.raises(ValueError, match="^q 1001: quadrature node count 1001 exceeds the cap 1000$"):
        if name == "fit_2pl":
            binary = (y[:50] > 1).astype(float).ravel()
            _core.fit_2pl(binary, np.ones(50 * J, bool), one_trait.ravel(), 50, J, 1, q=1001)
        else:
            call(name, y[:400], one_trait, K, q=1001)


def test_two_categories_agree_across_models():
    # With two categories the graded, partial-credit and nominal models coincide, start alike and
    # follow the same EM path.
    rng = np.random.default_rng(3)
    slope = PATTERN * 1.3
    y, _ = ref.simulate_grm(rng, 1200, slope, rng.normal(0.0, 0.7, (J, 1)))
    fits = [call(name, y, PATTERN, 2, q=9) for name in ("fit_grm", "fit_gpcm", "fit_nominal_model")]
    for other in fits[1:]:
        np.testing.assert_allclose(other["loglik_trace"], fits[0]["loglik_trace"], rtol=1e-9)
    np.testing.assert_allclose(fits[1]["step"], fits[0]["threshold"], atol=1e-6)
    np.testing.assert_allclose(np.array(fits[2]["intercept"]).reshape(J, 2)[:, 1], fits[0]["threshold"],
                               atol=1e-6)


def test_sign_convention_and_empty_person():
    rng = np.random.default_rng(8)
    slope = PATTERN * 1.0
    slope[0, 0] = -2.5  # the strongest anchor of trait 0 loads negatively
    threshold = np.tile([1.0, 0.0, -1.0], (J, 1))
    y, theta = ref.simulate_grm(rng, 2000, slope, threshold)
    observed = np.ones_like(y, bool)
    observed[0] = False  # person 0 answers nothing
    r = call("fit_grm", y, PATTERN, K, observed, q=Q)
    s_hat = np.array(r["slope"]).reshape(J, D)
    t_hat = np.array(r["threshold"]).reshape(J, K - 1)
    assert s_hat[0, 0] > 2.0 and np.all(s_hat[1:4, 0] < 0)
    assert np.all(np.signbit(s_hat[4:, 0]))
    eap = np.array(r["theta"]).reshape(-1, D)
    assert np.corrcoef(eap[1:, 0], theta[1:, 0])[0, 1] < -0.7
    assert np.abs(eap[0]).max() < 1e-12
    nodes, log_w = ref.gh_grid(Q, D)
    l_np = ref.loglik_categorical(y, observed, ref.grm_logp(s_hat, t_hat, nodes), log_w)
    assert l_np == pytest.approx(r["loglik_trace"][-1], rel=1e-10)


def test_grm_start_separates_clamped_intercepts():
    # 25,000 persons and one response each in categories 0 and 1 of item 0: both cumulative start
    # proportions clamp to 0.9999, and the start intercepts must still decrease strictly.
    rng = np.random.default_rng(11)
    n, j, k = 25_000, 4, 3
    y, _ = ref.simulate_grm(rng, n, np.full((j, 1), 1.2), np.tile([1.0, -1.0], (j, 1)))
    y[:, 0] = 2
    y[0, 0], y[1, 0] = 0, 1
    pattern = np.ones((j, 1), np.int64)
    observed = np.ones_like(y, bool)
    nodes, log_w = ref.gh_grid(21, 1)
    # Start values: slope 1, logits of the clamped upper proportions, a tie moved down by 1e-3.
    prop = np.stack([np.bincount(y[:, i], minlength=k) + 0.001 for i in range(j)])
    upper = np.clip(np.cumsum((prop / prop.sum(axis=1, keepdims=True))[:, ::-1], axis=1)[:, ::-1][:, 1:], 1e-4, 0.9999)
    start = np.log(upper / (1.0 - upper))
    assert start[0, 0] == start[0, 1]
    start[0, 1] -= 1e-3
    first = call("fit_grm", y, pattern, k, max_iter=1)["loglik_trace"][0]
    assert ref.loglik_categorical(y, observed, ref.grm_logp(np.ones((j, 1)), start, nodes), log_w) == pytest.approx(
        first, rel=1e-12)
    r = call("fit_grm", y, pattern, k)
    t_hat = np.array(r["threshold"]).reshape(j, k - 1)
    assert r["converged"] and np.all(np.diff(t_hat, axis=1) < 0)
    l_np = ref.loglik_categorical(y, observed, ref.grm_logp(np.array(r["slope"]).reshape(j, 1), t_hat, nodes), log_w)
    assert l_np == pytest.approx(r["loglik_trace"][-1], rel=1e-10)


@pytest.mark.parametrize("tol", [1e-4, 1e-3, 1e-6])
@pytest.mark.parametrize("name", ["fit_grm", "fit_gpcm", "fit_nominal_model"])
def test_identical_items_end_held_at_the_slope_bound(name, tol):
    # Item 5 a copy of item 4: the likelihood rises without end as their slopes grow, so the fit holds
    # them at the box and says which item is held; the falls of the sum's rounding on the way are no fall.
    rng = np.random.default_rng(3)
    y, _ = ref.simulate_grm(rng, 400, rng.uniform(0.8, 2.0, (6, 1)), -np.sort(rng.normal(0, 1, (6, 3)), 1))
    y[:, 5] = y[:, 4]
    r = call(name, y, np.ones((6, 1), np.int64), 4, tol=tol)
    assert not r["converged"] and r["termination_reason"] == "slope_at_bound (item 4)"
    trace = np.array(r["loglik_trace"])
    assert len(trace) == r["n_iter"] + 1 and np.all(np.diff(trace) >= -1e-12 * (np.abs(trace[1:]) + 1))
    # At the NumPy likelihood, steeper slopes of the copied items still gain: the bound holds them.
    nodes, log_w = ref.gh_grid(21, 1)
    observed = np.ones_like(y, bool)
    if name == "fit_nominal_model":
        slope = np.array(r["slope"]).reshape(6, 4, 1)
        assert np.abs(slope[4]).max() == 30.0  # 10 (K - 1)
        intercept = np.array(r["intercept"]).reshape(6, 4)
        loglik = lambda s: ref.loglik_categorical(y, observed, ref.nominal_logp(s, intercept, nodes), log_w)
    else:
        slope = np.array(r["slope"]).reshape(6, 1)
        assert slope[4, 0] == slope[5, 0] == 10.0
        cat = np.array(r["threshold" if name == "fit_grm" else "step"]).reshape(6, 3)
        logp = ref.grm_logp if name == "fit_grm" else ref.gpcm_logp
        loglik = lambda s: ref.loglik_categorical(y, observed, logp(s, cat, nodes), log_w)
    steeper = slope.copy()
    steeper[4:] *= 1.001
    with np.errstate(divide="ignore"):  # graded probabilities that underflow at far nodes
        assert loglik(slope) == pytest.approx(trace[-1], rel=1e-10)
        assert loglik(steeper) > loglik(slope) + 1e-3
