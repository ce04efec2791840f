"""Continuous response model: stationarity of an independent marginal likelihood, the trace and
termination record, sign alignment, clamping and the validation messages."""

import re

import numpy as np
import pytest

import rasch_reference as ref
from vozo_ortavel import _core


def simulate(rng, n, a, b, sd):
    theta = rng.normal(size=n)
    z = theta[:, None] * a[None, :] + b[None, :] + rng.normal(size=(n, len(a))) * sd[None, :]
    return 1.0 / (1.0 + np.exp(-z)), theta


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    a, b, sd = np.array([1.2, 0.8, 1.5, 1.0]), np.array([0.3, -0.5, 0.0, 0.6]), np.array([0.6, 0.9, 0.5, 0.7])
    x, theta = simulate(rng, 500, a, b, sd)
    obs = rng.random(x.shape) > 0.1
    x[~obs] = np.nan  # never read
    return x, obs, a, b, sd, theta


def test_crm_converges_to_a_stationary_point(data):
    x, obs, a, b, sd, _ = data
    n, j = x.shape
    r = _core.fit_crm(x.ravel(), obs.ravel(), n, j, tol=1e-13, max_iter=5000)
    assert r["converged"] and r["termination_reason"] == "tolerance"
    z = np.log(np.clip(x, 1e-6, 0.999999) / (1 - np.clip(x, 1e-6, 0.999999)))
    ae, be, se = (np.array(r[k]) for k in ("slope", "intercept", "resid_sd"))
    ll, post = ref.crm_marginal(z, obs, ae, be, se)
    assert r["loglik_trace"][-1] == pytest.approx(ll, rel=1e-12)
    np.testing.assert_allclose(r["theta"], post, atol=1e-10)
    f = lambda v: ref.crm_marginal(z, obs, v[:j], v[j:2 * j], v[2 * j:])[0]
    assert np.max(np.abs(ref.numeric_grad(f, np.concatenate([ae, be, se])))) < 1e-3
    np.testing.assert_allclose(ae, a, atol=0.25)
    np.testing.assert_allclose(r["discrimination"], ae / se)
    np.testing.assert_allclose(r["difficulty"], -be / ae)
    t = r["loglik_trace"]
    assert r["n_iter"] == len(t) - 1
    assert r["final_delta"] == t[-1] - t[-2]
    assert r["stopping_tolerance"] == pytest.approx(1e-13 * (abs(t[-2]) + 1))
    assert r["n_parameters"] == 3 * j


def test_crm_max_iter_one_and_sign_alignment(data):
    x, obs, a, b, sd, theta = data
    n, j = x.shape
    one = _core.fit_crm(x.ravel(), obs.ravel(), n, j, max_iter=1)
    t = one["loglik_trace"]
    assert len(t) == 2 and one["n_iter"] == 1
    assert one["converged"] == (t[1] - t[0] <= 1e-6 * (abs(t[0]) + 1))
    assert one["termination_reason"] == ("tolerance" if one["converged"] else "max_iter")

    rng = np.random.default_rng(8)
    xn, th = simulate(rng, 400, -a, b, sd)
    r = _core.fit_crm(xn.ravel(), np.ones(xn.size, bool), 400, j)
    assert sum(r["slope"]) > 0
    assert np.corrcoef(r["theta"], th)[0, 1] < -0.8


def test_crm_clamps_extreme_responses():
    x = np.array([[1e-9, 0.3], [0.5, 0.999999999], [0.2, 0.7], [0.9, 0.4]])
    clamped = np.clip(x, 1e-6, 0.999999)
    obs = np.ones(x.size, bool)
    assert _core.fit_crm(x.ravel(), obs, 4, 2, max_iter=3) == _core.fit_crm(clamped.ravel(), obs, 4, 2, max_iter=3)


def crm_call(**kw):
    args = dict(responses=np.array([0.2, 0.4, 0.6, 0.8]), observed=np.ones(4, bool), n_persons=2, n_items=2)
    args.update(kw)
    return _core.fit_crm(**args)


@pytest.mark.parametrize(
    "kw, msg",
    [
        (dict(n_items=0), "n_persons and n_items must both be positive"),
        (dict(max_iter=0), "max_iter must be in 1..=100000"),
        (dict(tol=-1.0), "tol must be finite and positive"),
        (dict(n_items=2**63), "3 * n_items overflows usize"),
        (dict(n_persons=2**40, n_items=2**40), "n_persons * n_items overflows usize"),
        (dict(n_persons=3), "responses must have length n_persons * n_items"),
        (dict(observed=np.ones(3, bool)), "observed must have length n_persons * n_items"),
        (dict(responses=np.array([0.2, 1.0, 0.6, 0.8])), "observed responses must lie in the open interval (0, 1)"),
        (dict(responses=np.array([0.2, np.nan, 0.6, 0.8])), "observed responses must lie in the open interval (0, 1)"),
        (dict(observed=np.array([1, 0, 1, 0], bool)), "item 1 has no observed responses"),
        (dict(q_theta=0), "unsupported q_theta 0"),
    ],
)
def test_crm_validation_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        crm_call(**kw)


def test_crm_argument_kinds():
    assert crm_call(responses=np.array([0.2, 0.0, 0.6, 0.8]), observed=np.array([1, 0, 1, 1], bool))["n_iter"] >= 1
    for bad in (dict(observed=None), dict(responses=np.array([0.2, 0.4, 0.6, 0.8], np.float32)),
                dict(responses=np.array([0, 1, 0, 1]))):
        with pytest.raises(TypeError):
            crm_call(**bad)


def column_values(kind, n, rng):
    """An item's responses that are all one value (up to rounding or the clamp)."""
    if kind == "exact":
        return np.full(n, 0.5)
    if kind == "tenth":  # the naive variance of these is ~1e-34, not 0
        return np.full(n, 0.1)
    if kind == "rounding":  # 0.1 and 0.3 - 0.2 differ in the last bit
        return np.where(rng.random(n) < 0.5, 0.1, 0.3 - 0.2)
    if kind == "clamped":  # all below the clamp at 1e-6
        return rng.uniform(1e-9, 9e-7, n)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["exact", "tenth", "rounding", "clamped", "one observed"])
def test_crm_constant_item_is_left_out(data, kind):
    x, obs, *_ = data
    x, obs = x[:200].copy(), obs[:200].copy()
    n, j = x.shape
    rng = np.random.default_rng(11)
    if kind == "one observed":
        obs[:, 1] = False
        obs[7, 1] = True
        x[7, 1] = 0.35
    else:
        x[obs[:, 1], 1] = column_values(kind, int(obs[:, 1].sum()), rng)
    r = _core.fit_crm(x.ravel(), obs.ravel(), n, j)
    keep = [0, 2, 3]
    ref_fit = _core.fit_crm(x[:, keep].ravel(), obs[:, keep].ravel(), n, 3)
    assert list(r)[-1] == "excluded_items" and r["excluded_items"] == [1]
    for key in ("slope", "intercept", "resid_sd", "discrimination", "difficulty"):
        assert [r[key][i] for i in keep] == ref_fit[key], key
    for key in ("theta", "loglik_trace", "n_iter", "converged", "final_delta", "n_parameters"):
        assert r[key] == ref_fit[key], key
    value = np.clip(x[obs[:, 1], 1][0], 1e-6, 0.999999)
    assert r["slope"][1] == 0.0 and r["resid_sd"][1] == 0.0
    assert r["intercept"][1] == pytest.approx(np.log(value / (1 - value)), rel=1e-15)
    assert np.isnan(r["discrimination"][1]) and np.isnan(r["difficulty"][1])


def test_crm_varying_items_keep_every_key_and_all_constant_items_are_refused(data):
    x, obs, *_ = data
    r = _core.fit_crm(x.ravel(), obs.ravel(), *x.shape, max_iter=2)
    assert r["excluded_items"] == [] and r["n_parameters"] == 3 * x.shape[1]
    msg = ("item 0 has one response value for every person who answers it (constant item), as has every other "
           "item: no item is left to fit")
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_crm(np.full(12, 0.4), np.ones(12, bool), 4, 3)


@pytest.mark.parametrize("spread", [0.3, 0.03, 1e-3])
def test_crm_item_of_small_spread_does_not_pin_theta(data, spread):
    # An item whose logits barely vary is best fitted as noise (slope 0, residual SD its own spread),
    # which is a point of the likelihood: the other items as fitted without it, times its normal density.
    x, obs, *_ = data
    x, obs = x[:300].copy(), obs[:300].copy()
    rng = np.random.default_rng(5)
    x[:, 1] = 1 / (1 + np.exp(-(0.3 + spread * rng.normal(size=300))))
    obs[:, 1] = True
    z1 = np.log(x[:, 1] / (1 - x[:, 1]))
    r = _core.fit_crm(x.ravel(), obs.ravel(), 300, 4)
    rest = _core.fit_crm(x[:, [0, 2, 3]].ravel(), obs[:, [0, 2, 3]].ravel(), 300, 3)
    noise_point = rest["loglik_trace"][-1] + len(z1) * (-0.5 * np.log(2 * np.pi * z1.var()) - 0.5)
    assert r["converged"] and r["loglik_trace"][-1] > noise_point - 0.01
    assert abs(r["slope"][1]) < 0.1 and r["resid_sd"][1] == pytest.approx(spread, rel=0.2)
