import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core


def simulate_rt(n_persons=400, n_items=10, seed=4, sigma_tau=0.4, rho=None):
    rng = np.random.default_rng(seed)
    alpha = rng.uniform(1.5, 2.5, n_items)
    beta = rng.normal(4.0, 0.3, n_items)
    if rho is None:
        tau = rng.normal(0, sigma_tau, n_persons)
        theta = None
    else:
        cov = [[1.0, rho * sigma_tau], [rho * sigma_tau, sigma_tau ** 2]]
        theta, tau = rng.multivariate_normal([0, 0], cov, size=n_persons).T
    logt = beta - tau[:, None] + rng.normal(size=(n_persons, n_items)) / alpha
    return np.exp(logt), alpha, beta, tau, theta, rng


def marginal_loglik(times, mask, alpha, beta, sigma_tau):
    total = 0.0
    for j in range(times.shape[0]):
        obs = mask[j]
        if not obs.any():
            continue
        d = np.log(times[j, obs]) - beta[obs]
        cov = np.diag(1 / alpha[obs] ** 2) + sigma_tau ** 2
        total += stats.multivariate_normal(np.zeros(obs.sum()), cov).logpdf(d)
    return total


def test_lognormal_fit_recovers_and_loglik_is_marginal_density():
    times, alpha, beta, tau, _, rng = simulate_rt()
    mask = rng.uniform(size=times.shape) > 0.1
    mask[0] = False  # a person without any observed cell
    times[~mask] = np.nan
    fit = _core.fit_rt_lognormal(times.ravel(), mask.ravel(), 400, 10, tol=1e-10)
    assert list(fit) == ["alpha", "beta", "mu_tau", "sigma_tau", "tau_eap", "tau_sd", "loglik", "loglik_trace",
                         "n_iter", "converged", "termination_reason", "final_loglik_change", "excluded_items"]
    assert fit["excluded_items"] == []
    assert fit["converged"] and fit["termination_reason"] == "converged" and fit["mu_tau"] == 0.0
    assert len(fit["loglik_trace"]) == fit["n_iter"] + 1 >= 2 and fit["loglik_trace"][-1] == fit["loglik"]
    np.testing.assert_allclose(fit["alpha"], alpha, rtol=0.15)
    # beta carries the location of the speeds (mean fixed at 0)
    np.testing.assert_allclose(fit["beta"], beta - tau[1:].mean(), atol=0.1)
    assert fit["sigma_tau"] == pytest.approx(0.4, rel=0.15)
    ref = marginal_loglik(times, mask, np.array(fit["alpha"]), np.array(fit["beta"]), fit["sigma_tau"])
    assert fit["loglik"] == pytest.approx(ref, rel=1e-9)
    assert fit["tau_eap"][0] == 0.0 and fit["tau_sd"][0] == pytest.approx(fit["sigma_tau"])
    assert np.corrcoef(fit["tau_eap"][1:], tau[1:])[0, 1] > 0.9
    # loglik trace is non-decreasing for EM
    assert np.all(np.diff(fit["loglik_trace"]) > -1e-8)


def test_lognormal_max_iter_one_and_fixed_sigma():
    times, *_ = simulate_rt(50, 4)
    fit = _core.fit_rt_lognormal(times.ravel(), None, 50, 4, max_iter=1)
    assert fit["n_iter"] == 1 and not fit["converged"] and fit["termination_reason"] == "max_iter_reached"
    tr = fit["loglik_trace"]
    assert len(tr) == 2 and fit["final_loglik_change"] == abs(tr[1] - tr[0]) and tr[1] == fit["loglik"]
    fixed = _core.fit_rt_lognormal(times.ravel(), None, 50, 4, fix_sigma_tau=0.5)
    assert fixed["sigma_tau"] == 0.5


@pytest.mark.parametrize("kw, msg", [
    (dict(n_persons=0), "n_persons and n_items must be positive"),
    (dict(n_items=100001, n_persons=1), "response-time axes must be <= 100000"),
    (dict(n_items=5000, n_persons=5000), "response-time evidence exceeds the 20000000-cell budget"),
    (dict(times=np.ones(3)), "times must have length n_persons * n_items"),
    (dict(observed=np.ones(3, bool)), "observed must have length n_persons * n_items"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(tol=0.0), "tol must be positive and finite"),
    (dict(var_floor=np.inf), "var_floor must be positive and finite"),
    (dict(sigma_floor=-1.0), "sigma_floor must be positive and finite"),
    (dict(fix_sigma_tau=0.0), "fix_sigma_tau must be positive and finite"),
    (dict(times=np.array([1.0, 0.0, 1, 1])), "response times must be finite and positive where observed"),
    (dict(observed=np.array([True, False, True, False])),
     "every item must be observed by at least one person (item 1: no observed time)"),
])
def test_lognormal_errors(kw, msg):
    args = dict(times=np.ones(4), observed=None, n_persons=2, n_items=2)
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_rt_lognormal(**args)


def test_lognormal_unobserved_garbage_is_ignored():
    mask = np.array([True, False, True, True, True, False])
    times = np.array([1.0, np.nan, 2.0, 3.0, 1.5, 0.0])
    fit = _core.fit_rt_lognormal(times, mask, 3, 2, max_iter=3)
    assert np.isfinite(fit["loglik"])


@pytest.mark.parametrize("kind", ["exact", "tenth", "rounding", "one observed", "masked spread"])
def test_lognormal_constant_item_is_left_out(kind):
    times, *_ , rng = simulate_rt(200, 5, seed=3)
    mask = rng.uniform(size=times.shape) > 0.1
    if kind == "exact":
        times[:, 2] = 30.0
    elif kind == "tenth":  # the naive variance of log(0.1) repeated is not 0
        times[:, 2] = 0.1
    elif kind == "rounding":  # 0.1 and 0.3 - 0.2 differ in the last bit
        times[:, 2] = np.where(rng.random(200) < 0.5, 0.1, 0.3 - 0.2)
    elif kind == "one observed":
        mask[:, 2] = False
        mask[5, 2] = True
    else:  # one value where observed, other values behind the mask
        times[mask[:, 2], 2] = 12.5
    fit = _core.fit_rt_lognormal(times.ravel(), mask.ravel(), 200, 5)
    keep = [0, 1, 3, 4]
    ref = _core.fit_rt_lognormal(times[:, keep].ravel(), mask[:, keep].ravel(), 200, 4)
    assert list(fit)[-1] == "excluded_items" and fit["excluded_items"] == [2]
    assert [fit["alpha"][i] for i in keep] == ref["alpha"] and [fit["beta"][i] for i in keep] == ref["beta"]
    for key in ("sigma_tau", "tau_eap", "tau_sd", "loglik", "loglik_trace", "n_iter", "converged"):
        assert fit[key] == ref[key], key
    assert fit["alpha"][2] == np.inf
    assert fit["beta"][2] == pytest.approx(np.log(times[mask[:, 2], 2][0]), rel=1e-15)
    # the speed spread is that of the data (a constant item dragged it to its floor)
    assert ref["converged"] and 0.35 < ref["sigma_tau"] < 0.5


def test_lognormal_every_item_constant_is_refused():
    msg = ("item 0 takes one time for every person who answers it (constant item), as does every other item: no "
           "item is left to fit")
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_rt_lognormal(np.full(6, 2.0), None, 3, 2)


# ---------------------------------------------------------------- person fit

def test_person_fit_matches_closed_form():
    times, alpha, beta, _, _, rng = simulate_rt(30, 6)
    times[3, 2] = 1e-6  # a far too fast response
    mask = np.ones(times.shape, bool)
    mask[5, 1:] = False  # one observed cell
    mask[6, 2:] = False  # two observed cells
    out = _core.rt_person_fit(times.ravel(), mask.ravel(), 30, 6, alpha, beta)
    assert list(out) == ["w", "df", "l_t", "p_value", "flagged", "tau_ml", "z_resid", "item_flag"]
    z = np.array(out["z_resid"]).reshape(30, 6)
    for j in range(30):
        obs = mask[j]
        if obs.sum() < 2:
            assert np.isnan(out["w"][j]) and out["df"][j] == 0 and not out["flagged"][j]
            assert np.isnan(z[j]).all()
            continue
        a2 = alpha[obs] ** 2
        lt = np.log(times[j, obs])
        tau = np.sum(a2 * (beta[obs] - lt)) / a2.sum()
        r = alpha[obs] * (tau + lt - beta[obs])
        w = np.sum(r ** 2)
        df = obs.sum() - 1
        assert out["tau_ml"][j] == pytest.approx(tau, rel=1e-12, abs=1e-13)
        assert out["w"][j] == pytest.approx(w, rel=1e-10) and out["df"][j] == df
        assert out["p_value"][j] == pytest.approx(stats.chi2.sf(w, df), rel=1e-8, abs=1e-300)
        h = 2 / (9 * df)
        assert out["l_t"][j] == pytest.approx(((w / df) ** (1 / 3) - (1 - h)) / np.sqrt(h), rel=1e-12)
        np.testing.assert_allclose(z[j, obs], r / np.sqrt(np.maximum(1 - a2 / a2.sum(), 1e-12)), rtol=1e-10)
    assert out["flagged"][3] and out["item_flag"][3 * 6 + 2]
    assert out["df"][6] == 1


def test_person_fit_perfect_fit_and_zero_threshold():
    out = _core.rt_person_fit(np.ones(8), None, 2, 4, np.ones(4), np.zeros(4), z_vozo=-0.0)
    h = 2 / 27
    assert out["w"] == [0.0, 0.0] and out["p_value"] == [1.0, 1.0] and out["flagged"] == [False, False]
    assert out["l_t"][0] == pytest.approx(-(1 - h) / np.sqrt(h))
    assert not any(out["item_flag"])
    empty = _core.rt_person_fit(np.ones(4), np.zeros(4, bool), 2, 2, np.ones(2), np.zeros(2))
    assert all(np.isnan(empty["w"])) and not any(empty["item_flag"])


@pytest.mark.parametrize("kw, msg", [
    (dict(n_persons=0), "n_persons and n_items must be positive"),
    (dict(times=np.ones(3)), "times must have length n_persons * n_items"),
    (dict(alpha=np.ones(3)), "alpha and beta must have length n_items"),
    (dict(observed=np.ones(3, bool)), "observed must have length n_persons * n_items"),
    (dict(alpha=np.array([1.0, 1e-200])), "alpha values must have finite positive squares (item 1: alpha 1e-200)"),
    # the alpha that fit_rt_lognormal gives an item it leaves out
    (dict(alpha=np.array([np.inf, 1.0])), "alpha values must have finite positive squares (item 0: alpha inf)"),
    (dict(beta=np.array([0.0, np.nan])), "beta values must be finite"),
    (dict(alpha_level=1.0), "alpha_level must be in (0, 1)"),
    (dict(alpha_level=0.0), "alpha_level must be in (0, 1)"),
    (dict(z_vozo=-1.0), "z_vozo must be finite and non-negative"),
    (dict(times=np.array([np.nan, 1, 1, 1]), observed=np.array([True, False, True, True])),
     "response times must be finite and positive where observed"),
])
def test_person_fit_errors(kw, msg):
    args = dict(times=np.ones(4), observed=None, n_persons=2, n_items=2, alpha=np.ones(2), beta=np.zeros(2))
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.rt_person_fit(**args)


# ---------------------------------------------------------------- joint speed-accuracy

def speed_accuracy_data(rho=0.5, n_persons=800, n_items=15, seed=8):
    times, alpha, beta, tau, theta, rng = simulate_rt(n_persons, n_items, seed, sigma_tau=0.4, rho=rho)
    a = rng.uniform(0.8, 2.0, n_items)
    b = rng.normal(0, 0.8, n_items)
    resp = (rng.uniform(size=times.shape) < 1 / (1 + np.exp(-(a * theta[:, None] + b)))).astype(float)
    return resp, times, a, b, alpha, beta


def test_speed_accuracy_recovers_correlation():
    resp, times, a, b, alpha, beta = speed_accuracy_data()
    fit = _core.fit_speed_accuracy_covariance(resp.ravel(), times.ravel(), None, a, b, alpha, beta, 800, 15)
    assert list(fit) == ["rho", "sigma_tau", "s_theta2", "theta_eap", "tau_eap", "loglik", "loglik_trace", "n_iter",
                         "converged", "termination_reason", "final_loglik_change"]
    assert fit["converged"] and len(fit["loglik_trace"]) == fit["n_iter"] + 1 >= 2
    assert fit["loglik_trace"][-1] == fit["loglik"]
    assert fit["rho"] == pytest.approx(0.5, abs=0.12)
    assert fit["sigma_tau"] == pytest.approx(0.4, rel=0.15)
    fixed = _core.fit_speed_accuracy_covariance(resp.ravel(), times.ravel(), None, a, b, alpha, beta, 800, 15,
                                                fix_sigma_tau=0.5)
    assert fixed["sigma_tau"] == 0.5 and -0.999 <= fixed["rho"] <= 0.999
    assert fixed["rho"] == pytest.approx(0.5 * 0.4 / 0.5, abs=0.15)


def test_speed_accuracy_loglik_against_brute_force_grid():
    resp, times, a, b, alpha, beta = speed_accuracy_data(n_persons=3, n_items=4)
    fit = _core.fit_speed_accuracy_covariance(resp.ravel(), times.ravel(), None, a, b, alpha, beta, 3, 4, q=61,
                                              max_iter=1)
    assert fit["n_iter"] == 1 and not fit["converged"] and fit["termination_reason"] == "max_iter_reached"
    # the first trace entry is the start (c = 0, sigma_tau = 0.3): theta and tau independent
    x, w = np.polynomial.hermite_e.hermegauss(61)
    w = w / w.sum()
    ll = 0.0
    for j in range(3):
        acc = np.array([np.sum(np.where(resp[j] == 1, -np.logaddexp(0, -(a * t + b)), -np.logaddexp(0, a * t + b)))
                        for t in x])
        d = np.log(times[j]) - beta
        cov = np.diag(1 / alpha ** 2) + 0.09
        ll += np.log(np.sum(w * np.exp(acc))) + stats.multivariate_normal(np.zeros(4), cov).logpdf(d)
    # tau is integrated in closed form: the rule over theta is the one approximation
    assert fit["loglik_trace"][0] == pytest.approx(ll, rel=1e-12)


def no_speed_spread(seed):
    """Times whose residuals have a precision-weighted mean of 0 for every person: the person means of the
    log-times vary less than their noise alone, so the speed variance's maximum lies below any floor."""
    rng = np.random.default_rng(seed)
    alpha, beta = rng.uniform(1.5, 2.5, 8), rng.normal(4, 0.3, 8)
    e = rng.normal(size=(300, 8)) / alpha
    e -= ((e * alpha ** 2).sum(1) / (alpha ** 2).sum())[:, None]
    a, b = rng.uniform(0.8, 2.0, 8), rng.normal(0, 0.8, 8)
    resp = (rng.uniform(size=e.shape) < 1 / (1 + np.exp(-(a * rng.normal(size=(300, 1)) + b)))).astype(float)
    return resp, np.exp(beta + e), a, b, alpha, beta


@pytest.mark.parametrize("joint", [False, True], ids=["fit_rt_lognormal", "fit_speed_accuracy_covariance"])
def test_speed_variance_held_at_its_floor_is_not_converged(joint):
    resp, times, a, b, alpha, beta = no_speed_spread(0)
    if joint:
        fit = _core.fit_speed_accuracy_covariance(resp.ravel(), times.ravel(), None, a, b, alpha, beta, 300, 8)
    else:
        fit = _core.fit_rt_lognormal(times.ravel(), None, 300, 8)
    assert not fit["converged"] and fit["termination_reason"] == "sigma_floor_reached"
    assert fit["sigma_tau"] == pytest.approx(0.01, rel=1e-12)


@pytest.mark.parametrize("kw, msg", [
    (dict(n_persons=0), "n_persons and n_items must be positive"),
    (dict(times=np.ones(3)), "responses and times must have length n_persons * n_items"),
    (dict(a=np.ones(3)), "item-parameter vectors must have length n_items"),
    (dict(observed=np.ones(3, bool)), "observed must have length n_persons * n_items"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(tol=np.nan), "tol must be positive and finite"),
    (dict(fix_sigma_tau=1e200), "fix_sigma_tau must be positive and finite"),
    (dict(beta=np.array([0.0, np.inf])), "a, b, and beta must contain only finite values"),
    (dict(alpha=np.array([1.0, 0.0])),
     "alpha must be positive with finite squares; otherwise the joint likelihood is non-finite (item 1: alpha 0e0)"),
    (dict(alpha=np.array([np.inf, 1.0])), "non-finite (item 0: alpha inf)"),
    (dict(q=0), "unsupported q 0"),
    (dict(responses=np.array([0.5, 1, 0, 1])), "responses must be 0 or 1 where observed"),
    (dict(times=np.array([1.0, -1, 1, 1])), "response times must be finite and positive where observed"),
    (dict(observed=np.zeros(4, bool)), "at least one response-time pair must be observed"),
    (dict(a=np.zeros(2)), "at least one observed response must have non-zero accuracy discrimination"),
])
def test_speed_accuracy_errors(kw, msg):
    args = dict(responses=np.array([0.0, 1, 1, 0]), times=np.ones(4), observed=None, a=np.ones(2), b=np.zeros(2),
                alpha=np.ones(2), beta=np.zeros(2), n_persons=2, n_items=2)
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_speed_accuracy_covariance(**args)


def test_text_signatures():
    from vozo_ortavel import _multilevel_core, _regression_core
    assert _core.fit_rt_lognormal.__text_signature__ == (
        "(times, observed, n_persons, n_items, max_iter=500, tol=1e-6, var_floor=1e-4, sigma_floor=1e-4, "
        "fix_sigma_tau=None)")
    assert _core.rt_person_fit.__text_signature__ == (
        "(times, observed, n_persons, n_items, alpha, beta, alpha_level=0.05, z_vozo=1.645)")
    assert _regression_core.fit_ols_hc.__text_signature__ == '(x, y, hc="HC3")'
    doc = _multilevel_core.estimate_crossed_person_effects.__doc__
    assert "Estimate crossed / multiple-membership person effects ``u_h``." in doc
    assert _multilevel_core.weighted_contextual_effect.__doc__.startswith(
        "Compute each observation's weighted contextual random-effect contribution")
