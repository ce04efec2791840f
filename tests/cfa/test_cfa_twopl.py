"""Confirmatory 2PL: recovery of a known trait correlation, the log-likelihood against NumPy on the
same nodes, the EM's maximum, the run summary and the sign convention."""

import numpy as np
import pytest

import cfa_reference as ref
from vozo_ortavel import _core

N, J, D, Q = 3000, 12, 2, 15
PATTERN = np.zeros((J, D), np.int64)
PATTERN[:6, 0] = 1
PATTERN[6:, 1] = 1
TRUE_R = 0.4


def run(y, observed, pattern, **kw):
    n, j = y.shape
    return _core.fit_2pl(y.ravel(), observed.ravel(), pattern.ravel(), n, j, pattern.shape[1], **kw)


def unpack(r, j, d):
    return np.array(r["loading"]).reshape(j, d), np.array(r["intercept"])


def numpy_loglik(y, observed, loading, intercept, r, q=Q):
    nodes, log_w = ref.gh_grid(q, loading.shape[1])
    chol = np.linalg.cholesky(ref.corr_matrix(r, loading.shape[1]))
    return ref.loglik_2pl(y, observed, loading, intercept, nodes @ chol.T, log_w)


@pytest.fixture(scope="module")
def correlated():
    rng = np.random.default_rng(20240)
    loading = PATTERN * rng.uniform(0.9, 1.8, (J, D))
    intercept = rng.normal(0.0, 0.7, J)
    y, theta = ref.simulate_2pl(rng, N, loading, intercept, ref.corr_matrix([TRUE_R], D))
    observed = rng.uniform(size=y.shape) > 0.05
    y[~observed] = 7.0  # never read
    r = run(y, observed, PATTERN, q=Q, estimate_corr=True, tol=1e-8)
    return y, observed, loading, intercept, theta, r


def test_correlation_and_items_recovered(correlated):
    _, _, loading, intercept, theta, r = correlated
    assert r["converged"] and r["termination_reason"] == "converged"
    corr = np.array(r["corr"]).reshape(D, D)
    assert np.allclose(np.diag(corr), 1.0) and corr[0, 1] == corr[1, 0]
    assert abs(corr[0, 1] - TRUE_R) < 0.08  # about three standard errors
    a_hat, b_hat = unpack(r, J, D)
    assert np.abs(a_hat - loading).max() < 0.35 and np.abs(b_hat - intercept).max() < 0.25
    assert np.all(a_hat[PATTERN == 0] == 0.0)
    eap = np.array(r["theta"]).reshape(N, D)
    assert all(np.corrcoef(eap[:, d], theta[:, d])[0, 1] > 0.75 for d in range(D))


def test_loglik_matches_numpy_and_is_a_maximum(correlated):
    y, observed, _, _, _, r = correlated
    a_hat, b_hat = unpack(r, J, D)
    rho = [np.array(r["corr"])[1]]
    l_hat = numpy_loglik(y, observed, a_hat, b_hat, rho)
    assert l_hat == pytest.approx(r["loglik_trace"][-1], rel=1e-10, abs=1e-8)
    for delta in (-0.03, 0.03):
        assert numpy_loglik(y, observed, a_hat, b_hat, [rho[0] + delta]) < l_hat
        for j in (0, 7):
            a2, b2 = a_hat.copy(), b_hat.copy()
            a2[j, PATTERN[j].argmax()] += delta
            b2[j] += delta
            assert numpy_loglik(y, observed, a2, b_hat, rho) < l_hat
            assert numpy_loglik(y, observed, a_hat, b2, rho) < l_hat


def test_run_summary(correlated):
    r = correlated[-1]
    trace = r["loglik_trace"]
    assert len(trace) == r["n_iter"] + 1
    assert r["final_loglik_change"] == abs(trace[-1] - trace[-2]) < 1e-8
    assert np.all(np.diff(trace) > -1e-6)  # the EM (with its monotone correlation step) never falls
    assert r["n_parameters"] == PATTERN.sum() + J + 1
    assert r["n_dims"] == D and list(r) == [
        "loading", "intercept", "theta", "n_dims", "corr", "loglik_trace", "n_iter", "converged",
        "termination_reason", "final_loglik_change", "n_parameters"]


def test_orthogonal_fit_and_single_iteration():
    rng = np.random.default_rng(5)
    loading = PATTERN * 1.2
    y, _ = ref.simulate_2pl(rng, 500, loading, np.zeros(J), np.eye(D))
    obs = np.ones_like(y, bool)
    r = run(y, obs, PATTERN, q=9)
    assert r["corr"] == [1.0, 0.0, 0.0, 1.0] and r["n_parameters"] == PATTERN.sum() + J
    a_hat, b_hat = unpack(r, J, D)
    assert numpy_loglik(y, obs, a_hat, b_hat, [0.0], q=9) == pytest.approx(r["loglik_trace"][-1], rel=1e-10)
    one = run(y, obs, PATTERN, q=9, max_iter=1)
    assert len(one["loglik_trace"]) == 2 and one["n_iter"] == 1
    assert one["converged"] == (abs(one["loglik_trace"][1] - one["loglik_trace"][0]) < 1e-6)
    assert one["termination_reason"] == ("converged" if one["converged"] else "max_iter_reached")
    # An item answered 1 by everyone starts at logit(0.98) and the M-step only raises it.
    y1 = y.copy()
    y1[:, 0] = 1.0
    r1 = run(y1, obs, PATTERN, q=9, max_iter=1)
    assert r1["intercept"][0] > np.log(0.98 / 0.02)


@pytest.mark.parametrize("rule", ["qmc", "mc"])
def test_random_node_rules_fit_three_traits(rule):
    rng = np.random.default_rng(9)
    pattern = np.kron(np.eye(3, dtype=np.int64), np.ones((4, 1), np.int64))
    loading = pattern * 1.4
    y, _ = ref.simulate_2pl(rng, 800, loading, np.zeros(12), np.eye(3))
    r = run(y, np.ones_like(y, bool), pattern, node_rule=rule, xi_points=500, xi_seed=3, max_iter=60)
    a_hat = np.array(r["loading"]).reshape(12, 3)
    assert np.abs(a_hat - loading).max() < 0.6
    again = run(y, np.ones_like(y, bool), pattern, node_rule=rule, xi_points=500, xi_seed=3, max_iter=60)
    assert again == r


def test_reflected_trait_flips_loadings_scores_and_correlation():
    rng = np.random.default_rng(77)
    loading = PATTERN * 1.0
    loading[0, 0] = -2.5  # the strongest anchor of trait 0 loads negatively
    y, theta = ref.simulate_2pl(rng, 2000, loading, np.zeros(J), ref.corr_matrix([0.5], D))
    obs = np.ones_like(y, bool)
    r = run(y, obs, PATTERN, q=11, estimate_corr=True)
    a_hat, b_hat = unpack(r, J, D)
    assert a_hat[0, 0] > 2.0 and np.all(a_hat[1:6, 0] < 0)
    assert np.all(np.signbit(a_hat[6:, 0]))  # off-pattern zeros of the reflected column read -0.0
    assert not np.any(np.signbit(a_hat[:6, 1]))
    eap = np.array(r["theta"]).reshape(-1, D)
    assert np.corrcoef(eap[:, 0], theta[:, 0])[0, 1] < -0.7
    rho = np.array(r["corr"])[1]
    assert -0.62 < rho < -0.38
    assert numpy_loglik(y, obs, a_hat, b_hat, [rho], q=11) == pytest.approx(r["loglik_trace"][-1], rel=1e-10)


def test_an_item_split_at_the_median_of_the_rest_is_held_at_the_loading_bound():
    # Item 0 is 1 exactly where the other items' sum reaches its median: its loading runs past any bound
    # with the penalised likelihood still rising, so the fit ends held there and names the item.
    rng = np.random.default_rng(1)
    y, _ = ref.simulate_2pl(rng, 1000, np.full((10, 1), 1.3), rng.normal(0.0, 1.0, 10), np.eye(1))
    rest = y[:, 1:].sum(axis=1)
    y[:, 0] = rest >= np.median(rest)
    obs = np.ones_like(y, bool)
    r = run(y, obs, np.ones((10, 1), np.int64))
    assert not r["converged"] and r["termination_reason"] == "loading_at_bound (item 0)"
    a_hat, b_hat = unpack(r, 10, 1)
    assert a_hat[0, 0] == 10.0

    def penalised(a):
        return numpy_loglik(y, obs, a, b_hat, [], q=21) - 0.0005 * (np.sum(a ** 2) + np.sum(b_hat ** 2))

    steeper = a_hat.copy()
    steeper[0, 0] = 10.1
    assert penalised(steeper) > penalised(a_hat) + 1e-3
