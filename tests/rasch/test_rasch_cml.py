"""Conditional maximum likelihood for the Rasch model and Andersen's LR test, against brute-force
enumeration of the conditional likelihood, SciPy optimisation and the chi-square tail."""

import re

import numpy as np
import pytest
from scipy import optimize, stats

import rasch_reference as ref
from vozo_ortavel import _core


def simulate(rng, n, beta, shift=0.0):
    theta = rng.normal(size=n) + shift
    return (rng.random((n, len(beta))) < 1 / (1 + np.exp(-(theta[:, None] - beta[None, :])))).astype(np.int64)


def brute_fit(y):
    n = y.shape[1]
    f = lambda v: -ref.cml_loglik_brute(y, np.append(v, -v.sum()))
    v = optimize.minimize(f, np.zeros(n - 1), method="BFGS", options={"gtol": 1e-10}).x
    return np.append(v, -v.sum()), -f(v)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(17)
    y = simulate(rng, 400, np.array([-1.0, -0.3, 0.2, 0.5, 0.9]))
    y[:3] = 0  # uninformative persons
    y[3:5] = 1
    return y


def test_cml_matches_brute_force_estimates_and_pseudoinverse_se(data):
    n, j = data.shape
    r = _core.fit_rasch_cml(data.ravel(), n, j)
    assert list(r) == ["beta", "se", "loglik", "n_iter", "converged", "n_used"]
    scores = data.sum(axis=1)
    assert r["converged"] and r["n_used"] == int(((scores > 0) & (scores < j)).sum())
    beta = np.array(r["beta"])
    assert abs(beta.sum()) < 1e-12
    b_ref, ll_ref = brute_fit(data)
    np.testing.assert_allclose(beta, b_ref, atol=1e-6)
    assert r["loglik"] == pytest.approx(ref.cml_loglik_brute(data, beta), rel=1e-12)
    assert r["loglik"] >= ll_ref - 1e-9
    # SEs: diagonal of the pseudoinverse of the information, by finite differences of the brute force.
    h = 1e-4
    info = np.zeros((j, j))
    f = lambda v: ref.cml_loglik_brute(data, v)
    for a in range(j):
        for b in range(j):
            ea, eb = np.eye(j)[a] * h, np.eye(j)[b] * h
            info[a, b] = -(f(beta + ea + eb) - f(beta + ea - eb) - f(beta - ea + eb) + f(beta - ea - eb)) / (4 * h * h)
    np.testing.assert_allclose(r["se"], np.sqrt(np.diag(np.linalg.pinv(info, rcond=1e-6, hermitian=True))), rtol=1e-4)
    # Uninformative persons change nothing.
    assert _core.fit_rasch_cml(data[5:].ravel(), n - 5, j) == r


def test_cml_two_items_and_iteration_cap():
    rng = np.random.default_rng(2)
    y = simulate(rng, 300, np.array([-0.5, 0.5]))
    r = _core.fit_rasch_cml(y.ravel(), 300, 2)
    assert r["beta"][0] == pytest.approx(-r["beta"][1], abs=1e-15)
    assert r["se"][0] == pytest.approx(r["se"][1], rel=1e-10)
    # Closed form: among score-1 persons, ln(n10 / n01) = beta_2 - beta_1.
    s1 = y[y.sum(axis=1) == 1]
    assert r["beta"][1] - r["beta"][0] == pytest.approx(np.log(s1[:, 0].sum() / s1[:, 1].sum()), abs=1e-7)
    one = _core.fit_rasch_cml(y.ravel(), 300, 2, max_iter=1)
    assert one["n_iter"] == 1 and one["converged"] is False


@pytest.mark.parametrize(
    "args, kw, msg",
    [
        ((np.zeros(3, np.int64), 3, 1), {}, "need n_persons >= 1 and n_items >= 2"),
        ((np.zeros(0, np.int64), 0, 2), {}, "need n_persons >= 1 and n_items >= 2"),
        ((np.zeros(101, np.int64), 1, 101), {}, "n_items 101 exceeds the cap 100"),
        ((np.zeros(4, np.int64), 2**62, 8), {}, "n_persons * n_items overflow"),
        ((np.zeros(5, np.int64), 2, 3), {}, "y has 5 entries; expected 6"),
        ((np.array([0, 1, 2, 1]), 2, 2), {}, "responses must be 0 or 1"),
        ((np.array([0, 1, -1]), 9, 2), {}, "responses must be 0 or 1"),
        ((np.array([0, 1, 1, 0]), 2, 2), dict(max_iter=0), "max_iter must be >= 1"),
        ((np.array([0, 1, 1, 0]), 2, 2), dict(max_iter=100001), "max_iter 100001 exceeds the cap 100000"),
        ((np.array([0, 1, 1, 0]), 2, 2), dict(tol=0.0), "tol must be finite and positive"),
        ((np.array([0, 0, 1, 1]), 2, 2), {}, "no persons with an informative raw score (all scored 0 or k)"),
    ],
)
def test_cml_messages(args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_rasch_cml(*args, **kw)


def test_andersen_lr_against_separate_fits():
    rng = np.random.default_rng(31)
    beta = np.linspace(-1, 1, 5)
    y = np.vstack([simulate(rng, 300, beta, -0.5), simulate(rng, 300, beta + np.array([0.8, 0, 0, 0, -0.8]), 0.5)])
    group = np.repeat([0, 1], 300)
    r = _core.andersen_lr_test(y.ravel(), group, 2, 600, 5)
    assert list(r) == ["lr", "df", "p_value", "n_used", "converged"]
    fits = [_core.fit_rasch_cml(y[group == g].ravel(), 300, 5) for g in (0, 1)]
    pooled = _core.fit_rasch_cml(y.ravel(), 600, 5)
    assert r["lr"] == pytest.approx(2 * (fits[0]["loglik"] + fits[1]["loglik"] - pooled["loglik"]), rel=1e-8)
    assert r["df"] == 4 and r["n_used"] == [fits[0]["n_used"], fits[1]["n_used"]]
    assert sum(r["n_used"]) == pooled["n_used"]
    assert r["p_value"] == pytest.approx(stats.chi2.sf(r["lr"], 4), rel=1e-6)
    assert r["p_value"] < 1e-6 and r["converged"]

    same = np.vstack([simulate(rng, 300, beta), simulate(rng, 300, beta)])
    r0 = _core.andersen_lr_test(same.ravel(), group, 2, 600, 5)
    assert 0 <= r0["lr"] < 20 and r0["p_value"] > 1e-3
    r3 = _core.andersen_lr_test(same.ravel(), np.arange(600) % 3, 3, 600, 5)
    assert r3["df"] == 8


def lr_call(**kw):
    y = np.array([0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1])  # 4 persons x 3 items
    args = dict(y=y, group=np.array([0, 1, 0, 1]), n_groups=2, n_persons=4, n_items=3)
    args.update(kw)
    return _core.andersen_lr_test(**args)


@pytest.mark.parametrize(
    "kw, msg",
    [
        (dict(n_groups=257, y=np.array([5] * 12)), "n_groups must be <= 256"),
        (dict(y=np.array([0, 1, 2] * 4)), "responses must be 0 or 1"),
        (dict(group=np.array([0, 1, -1, 1])), "group labels must be in 0..n_groups"),
        (dict(group=np.array([0, 1, 2, 1])), "group labels must be in 0..n_groups"),
        (dict(n_items=4), "y has 12 entries; expected 16"),
        (dict(group=np.array([0, 1, 0])), "group has 3 entries; expected 4"),
        (dict(n_groups=1, group=np.zeros(4, np.int64)), "the Andersen LR test needs at least 2 groups"),
        (dict(n_groups=3), "group 2 has no persons"),
        (dict(y=np.array([0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1])), "group 0 has no informative persons (all scored 0 or 3)"),
        (dict(y=np.array([0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0])),
         "no persons with an informative raw score (all scored 0 or k)"),
    ],
)
def test_andersen_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        lr_call(**kw)


@pytest.mark.parametrize("fn, args", [(_core.fit_rasch_cml, (np.zeros(4), 2, 2)),
                                      (_core.andersen_lr_test, (np.zeros(4, np.int64), np.zeros(2), 2, 2, 2))])
def test_float_arrays_are_type_errors(fn, args):
    with pytest.raises(TypeError):
        fn(*args)
