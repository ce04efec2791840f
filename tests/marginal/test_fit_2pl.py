"""Single-population 2PL ("MIRT", one dimension): the EM reaches the marginal maximum likelihood
computed independently with NumPy/SciPy on the same Gauss-Hermite grid, and recovers the truth."""

import numpy as np
import pytest
from scipy.optimize import minimize

import marginal_reference as ref

N_PERSONS, N_ITEMS, Q = 3000, 20, 21


@pytest.fixture(scope="module")
def fitted():
    y, observed, alpha, b, theta = ref.simulate_2pl(N_PERSONS, N_ITEMS, seed=11, missing=0.1)
    result = ref.fit(y, observed, q_theta=Q, tol=1e-7, max_iter=500, **ref.ZERO_PENALTY)
    return y, observed, alpha, b, theta, result


def numpy_loglik(y, observed, alpha, b):
    p = y.shape[0]
    cells = ref.person_cell_loglik(y, observed, np.zeros(y.shape[1], int), 1, alpha, b, np.zeros((y.shape[1], 1)),
                                   -30.0, "MIRT", 1e-3, Q, 11, np.zeros((p, 1)), np.ones((p, 1)))
    return ref.marginal_loglik_persons(cells, Q, "MIRT", 1, 11).sum(), cells


def test_loglik_matches_numpy_and_is_a_maximum(fitted):
    y, observed, _, _, _, r = fitted
    assert r["converged"]
    alpha, b = np.array(r["alpha"]), np.array(r["b"])
    ll, _ = numpy_loglik(y, observed, alpha, b)
    assert r["loglik_trace"][-1] == pytest.approx(ll, rel=1e-11, abs=1e-7)

    def negative(x):
        return -numpy_loglik(y, observed, x[:N_ITEMS], x[N_ITEMS:])[0]

    start = np.concatenate([alpha, b])
    best = minimize(negative, start, method="L-BFGS-B", options=dict(maxiter=200))
    assert -best.fun - ll < 1e-5  # scipy finds essentially nothing above the EM's value
    assert np.max(np.abs(best.x - start)) < 1e-3


def test_recovers_truth_within_sampling_error(fitted):
    _, _, alpha, b, _, r = fitted
    # Standard errors at this sample size are about 0.05 for both; allow four of them.
    assert np.max(np.abs(np.array(r["alpha"]) - alpha)) < 0.2
    assert np.max(np.abs(np.array(r["b"]) - b)) < 0.2
    assert np.sqrt(np.mean((np.array(r["b"]) - b) ** 2)) < 0.07


def test_trace_never_decreases(fitted):
    trace = np.array(fitted[5]["loglik_trace"])
    assert len(trace) == fitted[5]["n_iter"] + 1 > 10
    assert np.all(np.diff(trace) >= -1e-9 * abs(trace[-1]))


def test_posterior_summaries_match_numpy(fitted):
    y, observed, _, _, _, r = fitted
    _, cells = numpy_loglik(y, observed, np.array(r["alpha"]), np.array(r["b"]))
    p = y.shape[0]
    m1, sd, xi = ref.eap(cells, Q, "MIRT", 1, 11, np.zeros((p, 1)), np.ones((p, 1)))
    np.testing.assert_allclose(r["theta_eap"], m1[:, 0], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(r["theta_sd"], sd[:, 0], rtol=1e-9, atol=1e-12)
    assert r["xi_eap"] == [0.0] * p
    assert r["tau"] == -30.0 and r["zeta"] == [0.0] * N_ITEMS
    assert r["n_parameters"] == 2 * N_ITEMS
    ic = r["ic"]
    ll, k = r["loglik_trace"][-1], 2 * N_ITEMS
    assert list(ic) == ["aic", "bic", "aicc", "sabic", "caic", "n_parameters", "n"]
    assert ic["aic"] == pytest.approx(-2 * ll + 2 * k) and ic["bic"] == pytest.approx(-2 * ll + k * np.log(p))
    assert (ic["n_parameters"], ic["n"]) == (k, p)
