"""Unidimensional 2PL (fit_mmle_2pl) and the Rasch / 2PL mixture: stationarity of the penalised
marginal likelihood, posterior quantities against NumPy, start and order rules, messages."""

import os
import re

import numpy as np
from scipy.optimize import minimize
import pytest

import rasch_reference as ref
from vozo_ortavel import _core

RIDGE = 0.001


def simulate_2pl(rng, theta, a, b):
    p = 1 / (1 + np.exp(-(np.outer(theta, a) + b[None, :])))
    return (rng.random(p.shape) < p).astype(float)


@pytest.fixture(scope="module")
def twopl():
    rng = np.random.default_rng(21)
    a, b = np.array([0.8, 1.2, 1.6, 1.0, 2.0]), np.array([-0.5, 0.3, 0.0, 1.0, -1.0])
    y = simulate_2pl(rng, rng.normal(size=600), a, b)
    obs = rng.random(y.shape) > 0.15
    return y, obs, a, b


@pytest.mark.parametrize("fractional", [False, True])
def test_mmle_2pl_is_stationary_for_the_penalised_likelihood(twopl, fractional):
    y, obs, a, b = twopl
    if fractional:
        # A response y in (0, 1) adds y log P + (1 - y) log(1 - P): stationary for that likelihood too.
        y = np.where(np.arange(y.size).reshape(y.shape) % 3 == 0, 0.25 + 0.5 * y, y)
    n, j = y.shape
    ae, be, theta, trace, conv = _core.fit_mmle_2pl(y.ravel(), obs.ravel(), n, j, 2000, 1e-11)
    assert conv
    ae, be = np.array(ae), np.array(be)

    def pen(v):
        return ref.twopl_marginal(y, obs, v[:j], v[j:])[0] - RIDGE * (v[:j] @ v[:j] + v[j:] @ v[j:]) / 2

    assert np.max(np.abs(ref.numeric_grad(pen, np.concatenate([ae, be])))) < 1e-3
    # The trace's last entry and the posterior belong to the parameters returned.
    ll, post = ref.twopl_marginal(y, obs, ae, be)
    assert trace[-1] == pytest.approx(ll, rel=1e-12)
    np.testing.assert_allclose(theta, post, atol=1e-5)
    if not fractional:
        np.testing.assert_allclose(ae, a, atol=0.35)


def test_mmle_2pl_edge_cases():
    y = np.array([[1.0, 0.0], [1.0, 1.0], [1.0, 0.0]])
    obs = np.array([[1, 0], [1, 0], [1, 0]], bool)
    # max_iter 0: the start and its E-step (the posterior means of theta there), no iteration
    a, b, theta, trace, conv = _core.fit_mmle_2pl(y.ravel(), obs.ravel(), 3, 2, 0, 1e-6)
    assert a == [1.0, 1.0] and b == [pytest.approx(np.log(0.98 / 0.02)), 0.0]
    ll, post = ref.twopl_marginal(y, obs, np.array(a), np.array(b))
    assert trace == [pytest.approx(ll, rel=1e-12)] and conv is False
    np.testing.assert_allclose(theta, post, atol=1e-12)
    a, b, _, trace, conv = _core.fit_mmle_2pl(y.ravel(), obs.ravel(), 3, 2, 1, 1e-6)
    assert len(trace) == 2 and conv is False
    assert (a[1], b[1]) == (0.0, 0.0)  # no observed cell: the ridge alone pulls it to zero
    assert _core.fit_mmle_2pl(np.zeros(0), np.zeros(0, bool), 3, 0, 5, 1e-6)[:2] == ([], [])
    _, _, theta, trace, conv = _core.fit_mmle_2pl(np.zeros(0), np.zeros(0, bool), 0, 4, 5, 1e-6)
    assert theta == [] and set(trace) == {0.0} and conv is True


def test_mmle_2pl_sign_and_slope_clamp():
    rng = np.random.default_rng(4)
    # The largest slope comes out negative from the unit start, so every slope and theta flip.
    y = simulate_2pl(rng, rng.normal(size=2000), np.array([-3.0, 0.9, 0.9, 0.9]), np.zeros(4))
    a, b, theta, *_ = _core.fit_mmle_2pl(y.ravel(), np.ones(y.size, bool), 2000, 4, 500, 1e-9)
    assert a[0] > 2 and max(a[1:]) < 0
    assert np.corrcoef(theta, y[:, 0])[0, 1] > 0.5
    ll_flipped = ref.twopl_marginal(y, np.ones(y.shape, bool), -np.array(a), np.array(b))[0]
    assert ll_flipped == pytest.approx(ref.twopl_marginal(y, np.ones(y.shape, bool), np.array(a), np.array(b))[0])
    # Two perfectly redundant items: the slopes run away and stop at the clamp.
    z = (rng.random(300) < 0.5).astype(float)
    y2 = np.stack([z, z, z], axis=1)
    a2, *_ = _core.fit_mmle_2pl(y2.ravel(), np.ones(y2.size, bool), 300, 3, 300, 1e-12)
    assert max(abs(v) for v in a2) == 10.0


@pytest.mark.parametrize(
    "args, msg",
    [
        ((np.zeros(3), np.ones(4, bool), 2, 2, 10, 1e-6), "y and observed must both have length n_persons * n_items"),
        ((np.zeros(4), np.ones(4, bool), 2**40, 2**40, 10, 1e-6), "n_persons * n_items overflows"),
        # A NaN tol never stops the EM, so the count alone must end it.
        ((np.zeros(4), np.ones(4, bool), 2, 2, 10**12, np.nan), "max_iter must be in 0..=100000"),
        ((np.zeros(4), np.ones(4, bool), 2, 2, 100001, 1e-6), "max_iter must be in 0..=100000"),
        ((np.array([0, 1, 2, 0.5]), np.ones(4, bool), 2, 2, 10, 1e-6), "y[2] must be in [0, 1] where observed; got 2"),
        ((np.array([-3, 1, -0.25, 0]), np.array([0, 1, 1, 1], bool), 2, 2, 10, 1e-6),
         "y[2] must be in [0, 1] where observed; got -0.25"),
        ((np.array([1, 0, np.nan, 0]), np.ones(4, bool), 2, 2, 10, 1e-6), "y[2] must be in [0, 1] where observed; got NaN"),
        ((np.array([1, 0, 1, -np.inf]), np.ones(4, bool), 2, 2, 10, 1e-6),
         "y[3] must be in [0, 1] where observed; got -inf"),
    ],
)
def test_mmle_2pl_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_mmle_2pl(*args)


# The sanitizer build ends the process on an allocation it cannot serve instead of failing it.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("n_persons", [
    pytest.param(2**40, marks=pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer aborts on a refused allocation")),
    3 * 10**16, 2**64 // 41 + 1])
def test_mmle_2pl_posterior_too_large_for_memory(n_persons):
    # Without items only the person count sizes the posterior: more than memory holds, more than a
    # vector can hold, and a count whose 41 weights per person would wrap the size.
    with pytest.raises(MemoryError, match=re.escape("the n_persons * 41 posterior weights exceed available memory") + "$"):
        _core.fit_mmle_2pl(np.zeros(0), np.zeros(0, bool), n_persons, 0, 1, 1e-6)


def test_mmle_2pl_keeps_edge_responses_and_ignores_unobserved_values():
    y = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    obs = np.ones(6, bool)
    # The bounds themselves, a cell outside [0, 1] that is not observed, and the largest iteration count.
    outside = y.ravel().copy()
    outside[1] = 7.0
    hidden = obs.copy()
    hidden[1] = False
    kept = _core.fit_mmle_2pl(outside, hidden, 3, 2, 100000, 1e-6)
    assert kept == _core.fit_mmle_2pl(y.ravel(), hidden, 3, 2, 100000, 1e-6)
    hidden[3] = False
    nan = y.ravel().copy()
    nan[3] = np.nan
    assert _core.fit_mmle_2pl(nan, hidden, 3, 2, 50, 1e-6) == _core.fit_mmle_2pl(y.ravel(), hidden, 3, 2, 50, 1e-6)


@pytest.fixture(scope="module")
def two_classes():
    rng = np.random.default_rng(9)
    n, j = 600, 8
    cls = rng.random(n) < 0.65
    b0 = np.linspace(-2, 2, j)
    b = np.where(cls[:, None], b0[None, :] + 0.8, -b0[None, :] - 0.5)
    theta = rng.normal(size=n)
    y = (rng.random((n, j)) < 1 / (1 + np.exp(-(theta[:, None] + b)))).astype(float)
    obs = rng.random((n, j)) > 0.05
    y[~obs] = 0.5  # never checked where unobserved
    return y, obs


@pytest.mark.parametrize("model", ["rasch", "2PL"])
def test_mixture_posteriors_match_numpy_and_order_is_canonical(two_classes, model):
    y, obs = two_classes
    n, j = y.shape
    r = _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 2, model=model, n_starts=3, tol=1e-9, max_iter=3000)
    assert list(r) == ["model", "n_classes", "a", "b", "pi", "class_posterior", "map_class", "theta",
                       "loglik_trace", "n_iter", "converged", "n_parameters", "excluded_items",
                       "termination_reason"]
    a, b = np.array(r["a"]).reshape(2, j), np.array(r["b"]).reshape(2, j)
    # One 2PL slope of these data runs into its bound of 10, where the likelihood still rises.
    assert r["model"] == model and r["converged"] is (model == "rasch")
    pi = np.array(r["pi"])
    yy = np.where(obs, y, 0.0)
    ll, cpost = ref.mixture_marginal(yy, obs, a, b, pi)
    assert r["loglik_trace"][-1] == pytest.approx(ll, rel=1e-10)
    np.testing.assert_allclose(np.array(r["class_posterior"]).reshape(n, 2), cpost, atol=1e-9)
    assert r["map_class"] == list(np.argmax(cpost, axis=1))
    assert pi[0] >= pi[1] and pi.sum() == pytest.approx(1.0)
    assert len(r["loglik_trace"]) == r["n_iter"] + 1
    if model == "rasch":
        # (The 2PL slope clamp can cost likelihood; the intercept-only ridge barely does.)
        assert np.all(np.diff(r["loglik_trace"]) > -1e-6)
        assert set(r["a"]) == {1.0} and r["n_parameters"] == 2 * j + 1 and r["termination_reason"] == "tolerance"
        # The larger class was generated with the easier (higher intercept) items.
        assert b[0].mean() > b[1].mean()
        assert pi[0] == pytest.approx(0.65, abs=0.08)
    else:
        assert r["n_parameters"] == 4 * j + 1
        c, i = np.argwhere(np.abs(a) == 10.0)[0]
        assert r["termination_reason"] == f"slope_at_bound (class {c}, item {i})"

        def at_slope(s):
            def f(v):
                a2, b2 = a.copy(), b.copy()
                a2[c, i], b2[c, i] = s, v[0]
                return -ref.mixture_marginal(yy, obs, a2, b2, pi)[0]
            return -minimize(f, [b[c, i]]).fun

        assert at_slope(2 * a[c, i]) > ll + 0.1


def three_class_fit(two_classes):
    y, obs = two_classes
    n, j = y.shape
    return _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 3, model="2pl", n_starts=2, max_iter=40)


@pytest.fixture(scope="module")
def on_all_processors(two_classes):
    return three_class_fit(two_classes)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs several processors")
def test_mixture_is_the_same_on_one_processor(two_classes, on_all_processors, one_cpu):
    # 600 persons: several person blocks, whose sums must not depend on the workers.
    assert repr(three_class_fit(two_classes)) == repr(on_all_processors)


def test_mixture_one_class_seeds_and_stopping(two_classes):
    y, obs = two_classes
    n, j = y.shape
    one = _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 1, n_starts=7, seed=1)
    assert one["pi"] == [1.0] and set(one["map_class"]) == {0}
    np.testing.assert_allclose(one["class_posterior"], 1.0, atol=1e-12)
    assert one["n_parameters"] == j
    assert _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 1, n_starts=1, seed=99) == one

    kw = dict(model="2pl", n_starts=3, max_iter=30)
    r1 = _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 2, seed=5, **kw)
    assert _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 2, seed=5, **kw) == r1
    assert r1["n_iter"] == 30 and len(r1["loglik_trace"]) == 31 and not r1["converged"]
    # out of iterations with a slope already at its bound: the bound is named, in the result's class order
    c, i = np.argwhere(np.abs(np.array(r1["a"]).reshape(2, j)) == 10.0)[0]
    assert r1["termination_reason"] == f"slope_at_bound (class {c}, item {i})"
    single = _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 2, n_starts=1, seed=5, max_iter=30)
    assert _core.fit_mixture(y.ravel(), obs.ravel(), n, j, 2, n_starts=1, seed=6, max_iter=30) == single


def mix_call(**kw):
    y = np.array([0.0, 1.0, 1.0, 0.0, 1.0, 1.0])
    args = dict(y=y, observed=np.ones(6, bool), n_persons=3, n_items=2, n_classes=2)
    args.update(kw)
    return _core.fit_mixture(**args)


@pytest.mark.parametrize(
    "kw, msg",
    [
        (dict(n_persons=0), "n_persons and n_items must be >= 1"),
        (dict(n_classes=0), "n_classes must be in 1..=64"),
        (dict(n_classes=65), "n_classes must be in 1..=64"),
        (dict(max_iter=0), "max_iter must be in 1..=100000"),
        (dict(tol=-1e-9), "tol must be finite and non-negative"),
        (dict(n_starts=1001), "n_starts must be in 1..=1000"),
        (dict(max_iter=100000, n_classes=10, n_starts=11), "mixture work 11000000 exceeds the cap 10000000"),
        (dict(n_classes=64, n_starts=1000), "mixture work 32000000 exceeds the cap 10000000"),
        (dict(n_persons=2**40, n_items=2**40), "n_persons * n_items overflows usize"),
        (dict(n_persons=1, n_items=2**59), "class-item-node overflow"),
        (dict(n_persons=1, n_items=800000), "class-item-node buffer 65600000 cells exceeds the cap 60000000"),
        (dict(n_persons=30000001, n_items=1), "person-class buffer 60000002 cells exceeds the cap 60000000"),
        (dict(n_persons=4), "y and observed must have length n_persons * n_items"),
        (dict(y=np.array([0.0, 1.0, 0.5, 0.0, 1.0, 1.0])), "y[2] must be 0 or 1 where observed; got 0.5"),
        (dict(y=np.array([0.0, 1.0, 1.0, 0.0, 2.0, 1.0])), "y[4] must be 0 or 1 where observed; got 2"),
        (dict(y=np.array([0.0, np.nan, 1.0, 0.0, 1.0, 1.0])), "y[1] must be 0 or 1 where observed; got NaN"),
        (dict(observed=np.array([1, 0, 1, 0, 1, 0], bool)), "item 1 has no observed responses"),
        (dict(model="2pL"), "model must be 'rasch' or '2pl'; got 2pL"),
        (dict(model=" rasch", y=np.zeros(6)[::2]), "model must be 'rasch' or '2pl'; got  rasch"),
    ],
)
def test_mixture_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        mix_call(**kw)


def test_mixture_work_cap_boundary_and_accepted_words():
    # Exactly 10,000,000 units of work pass the cap (the fit itself converges quickly).
    r = mix_call(max_iter=100000, n_classes=10, n_starts=10, tol=1e-3)
    assert r["n_classes"] == 10
    for word in ("rasch", "Rasch", "RASCH", "2pl", "2PL", "twopl", "TwoPl"):
        assert mix_call(model=word, max_iter=3)["model"] == word


@pytest.mark.parametrize("model, n_classes", [("rasch", 1), ("rasch", 2), ("2pl", 2)])
@pytest.mark.parametrize("value, limit", [(1.0, np.inf), (0.0, -np.inf)], ids=["all-right", "all-wrong"])
def test_mixture_leaves_out_an_item_everyone_answers_alike(two_classes, model, n_classes, value, limit):
    y, obs = two_classes
    n, j = y.shape
    y = y.copy()
    y[obs[:, 3], 3] = value  # unobserved cells keep 0.5
    kw = dict(model=model, n_starts=2, max_iter=200)
    r = _core.fit_mixture(y.ravel(), obs.ravel(), n, j, n_classes, **kw)
    keep = np.arange(j) != 3
    w = _core.fit_mixture(np.ascontiguousarray(y[:, keep]).ravel(), np.ascontiguousarray(obs[:, keep]).ravel(), n,
                          j - 1, n_classes, **kw)
    assert list(r)[-2:] == ["excluded_items", "termination_reason"] and r["excluded_items"] == [3]
    a, b = np.array(r["a"]).reshape(n_classes, j), np.array(r["b"]).reshape(n_classes, j)
    assert np.all(b[:, 3] == limit)
    assert np.all(a[:, 3] == 1.0) if model == "rasch" else np.all(np.isnan(a[:, 3]))
    assert a[:, keep].ravel().tolist() == w["a"] and b[:, keep].ravel().tolist() == w["b"]
    for key in ("pi", "class_posterior", "map_class", "theta", "loglik_trace", "n_iter", "converged", "n_parameters"):
        assert r[key] == w[key], key
    # a held unit is named by the caller's item index
    held = re.fullmatch(r"slope_at_bound \(class (\d+), item (\d+)\)", w["termination_reason"])
    expected = w["termination_reason"] if held is None else (
        f"slope_at_bound (class {held[1]}, item {int(held[2]) + (int(held[2]) >= 3)})")
    assert r["termination_reason"] == expected


def test_mixture_refuses_when_every_item_is_answered_alike():
    y = np.tile([1.0, 0.0, 1.0], 5)
    msg = ("every item is answered the same way by every person who answers it (constant items 0, 1, 2); no item is "
           "left to fit")
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_mixture(y, np.ones(15, bool), 5, 3, 2)


def test_mixture_names_a_class_weight_held_at_its_floor():
    # two persons, one answering every item right and one none, in three classes: two classes fit them,
    # and the third, which no one fills, is held at the floor 1e-6 while its posterior share lies below
    # it, which is no maximum
    y = np.repeat([[1.0], [0.0]], 5, axis=1)
    r = _core.fit_mixture(y.ravel(), np.ones(y.size, bool), 2, 5, 3, max_iter=3000)
    share = np.array(r["class_posterior"]).reshape(2, 3).mean(axis=0)
    assert r["pi"][2] < 1.1e-6 and share[2] < 1e-6
    assert not r["converged"] and r["termination_reason"] == "pi_at_floor (class 2)"
