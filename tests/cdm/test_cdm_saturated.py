import re

import numpy as np
import pytest

from vozo_ortavel import _core as c

from cdm_reference import args, gdina_em, profiles, simulate_dina

Q3 = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1], [1, 0, 0]])


@pytest.fixture(scope="module")
def data():
    y, _ = simulate_dina(400, Q3, seed=1)
    return y


def _base():
    y = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    return [y.ravel(), np.ones(6, bool), np.array([1, 0, 0, 1], np.int64), 3, 2, 2]


def _with(**kw):
    a = _base()
    names = ["y", "observed", "q", "n", "j", "k"]
    for key, v in kw.items():
        a[names.index(key)] = v
    return a


NAN_Y = np.array([np.nan, 0, 1, 0, 1, 1.0])
CASES = [
    (_with(n=0), {}, "n_persons and n_items must be >= 1"),
    (_with(k=16), {}, "n_attributes must be in 1..=15 (L = 2^K grid + O(N*J*L) cost); got 16"),
    (_with(k=0), {}, "n_attributes must be in 1..=15 (L = 2^K grid + O(N*J*L) cost); got 0"),
    (_base(), {"max_iter": 0}, "max_iter must be positive"),
    (_base(), {"max_iter": 10**9, "tol": 5e-324}, "max_iter 1000000000 exceeds the cap 100000"),
    (_base(), {"tol": -0.0}, "tol must be finite and positive"),
    (_base(), {"tol": float("inf")}, "tol must be finite and positive"),
    (_with(y=np.zeros(5)), {}, "y and observed must have length n_persons * n_items"),
    (_with(q=np.array([1, 0, 0], np.int64)), {}, "q_matrix must have length n_items * n_attributes"),
    (_with(y=NAN_Y), {}, "y[0] must be 0 or 1 where observed; got NaN"),
    (_with(y=np.array([1, 0, 0.5, 0, 1, 1.0])), {}, "y[2] must be 0 or 1 where observed; got 0.5"),
    (_with(observed=np.array([True, False] * 3)), {}, "item 1 has no observed responses"),
    (_with(q=np.array([0, 0, 0, 0], np.int64)), {}, "q_matrix row 0 is all-zero (item measures no attribute)"),
    (_with(q=np.array([1, 0, 1, 0], np.int64)), {}, "q_matrix column 1 is all-zero (attribute measured by no item)"),
    (_with(q=np.array([2, 0, 0, 1], np.int64)), {}, "q_matrix entries must be 0 or 1"),
    (_with(q=np.array([1, 0, 0, -1], np.int64)), {}, "q_matrix entries must be 0 or 1"),
]


@pytest.mark.parametrize("fn", [c.fit_cdm, c.fit_gdina, c.gdina_wald_selection, c.fit_ho_cdm])
@pytest.mark.parametrize("a,kw,msg", CASES)
def test_validation_messages(fn, a, kw, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*a, **kw)


def test_unobserved_nan_and_item_error_before_q_errors():
    a = _with(y=NAN_Y, observed=np.array([False, True, True, True, True, True]))
    c.fit_cdm(*a, max_iter=2)
    a = _with(observed=np.array([True, False] * 3), q=np.array([0, 0, 1, 0], np.int64))
    with pytest.raises(ValueError, match="item 1 has no observed"):
        c.fit_gdina(*a)


@pytest.mark.parametrize("model", ["Dina", " dina", "dina ", "DiNo", ""])
def test_model_name_rejected(model):
    with pytest.raises(ValueError, match=re.escape(f"model must be 'dina' or 'dino'; got {model}")):
        c.fit_cdm(*_base(), model=model)
    with pytest.raises(ValueError, match=re.escape(f"model must be 'dina' or 'dino'; got {model}")):
        c.fit_ho_cdm(*_base(), model=model)


def test_type_errors():
    a = _base()
    a[2] = a[2].astype(np.int32)
    with pytest.raises(TypeError):
        c.fit_cdm(*a)
    a = _base()
    a[0] = np.zeros(12)[::2]
    with pytest.raises(TypeError):
        c.fit_gdina(*a)


def _dina_reference(y, q, dino, n_iter):
    n, j = y.shape
    prof = profiles(q.shape[1])
    hits = prof @ q.T
    eta = ((hits > 0) if dino else (hits == q.sum(1))).astype(float)  # L x J
    slip = np.full(j, 0.2)
    guess = np.full(j, 0.2)
    pi = np.full(len(prof), 1 / len(prof))
    trace = []
    for _ in range(n_iter):
        p = np.where(eta == 1, 1 - slip, guess)
        ll = y @ np.log(p).T + (1 - y) @ np.log(1 - p).T + np.log(pi)
        m = ll.max(1, keepdims=True)
        post = np.exp(ll - m)
        trace.append(float((m[:, 0] + np.log(post.sum(1))).sum()))
        post /= post.sum(1, keepdims=True)
        p1 = post @ eta
        n1, r1 = p1.sum(0), (p1 * y).sum(0)
        n0, r0 = (1 - p1).sum(0), ((1 - p1) * y).sum(0)
        s, g = 1 - r1 / n1, r0 / n0
        bad = s + g >= 1
        pool = (r1 + r0) / (n1 + n0)
        s = np.where(bad, 1 - pool - 5e-4, s)
        g = np.where(bad, pool - 5e-4, g)
        slip, guess = np.clip(s, 1e-6, 1 - 1e-6), np.clip(g, 1e-6, 1 - 1e-6)
        pi = np.maximum(post.sum(0) / n, 1e-6)
        pi /= pi.sum()
    return trace, slip, guess, pi


@pytest.mark.parametrize("model", ["dina", "DINO"])
def test_fit_cdm_matches_plain_em(data, model):
    r = c.fit_cdm(*args(data, Q3), model=model, max_iter=4)
    trace, slip, guess, pi = _dina_reference(data, Q3, model == "DINO", 4)
    assert r["model"] == model
    assert list(r) == ["model", "slip", "guess", "profile_prob", "map_profile", "attr_prob", "loglik_trace",
                       "n_iter", "converged", "n_parameters"]
    np.testing.assert_allclose(r["loglik_trace"][:4], trace, rtol=1e-12)
    np.testing.assert_allclose(r["slip"], slip, rtol=1e-10)
    np.testing.assert_allclose(r["guess"], guess, rtol=1e-10)
    np.testing.assert_allclose(r["profile_prob"], pi, rtol=1e-10)
    assert len(r["loglik_trace"]) == 5 and r["n_iter"] == 4 and r["converged"] is False
    assert r["n_parameters"] == 2 * 8 + 8 - 1


def test_fit_cdm_recovers_truth_and_converges():
    q = np.array([[1, 0], [0, 1], [1, 1]] * 4)
    y, alpha = simulate_dina(2000, q, slip=0.1, guess=0.15, seed=3)
    r = c.fit_cdm(*args(y, q))
    assert r["converged"] and len(r["loglik_trace"]) == r["n_iter"] + 1
    assert abs(r["loglik_trace"][-1] - r["loglik_trace"][-2]) < 1e-6
    np.testing.assert_allclose(r["slip"], 0.1, atol=0.04)
    np.testing.assert_allclose(r["guess"], 0.15, atol=0.04)
    truth = alpha[:, 0] + 2 * alpha[:, 1]
    assert np.mean(np.array(r["map_profile"]) == truth) > 0.85
    ap = np.array(r["attr_prob"]).reshape(-1, 2)
    assert np.all((ap >= 0) & (ap <= 1))


def test_monotonicity_backoff():
    # Item 3 is the reverse of item 0: an unconstrained update would favour non-masters (s + g >= 1).
    rng = np.random.default_rng(5)
    q = np.array([[1], [1], [1], [1]])
    y = (rng.random((300, 4)) < 0.5).astype(float)
    y[:, 3] = 1 - y[:, 0]
    r = c.fit_cdm(*args(y, q), max_iter=50)
    s, g = np.array(r["slip"]), np.array(r["guess"])
    assert np.all(s + g < 1)
    assert np.any(np.isclose(s + g, 1 - 1e-3, atol=1e-12))


def test_empty_person_gets_prior_and_ties_go_low():
    y = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.0, 0.0]])
    obs = np.ones((4, 2), bool)
    obs[3] = False
    q = np.array([[1, 0], [0, 1]])
    r = c.fit_cdm(*args(y, q, obs), max_iter=1)
    ap = np.array(r["attr_prob"]).reshape(4, 2)
    pi = np.array(r["profile_prob"])
    # max_iter=1: the final pass uses the updated prior; the empty row is that prior's margin.
    np.testing.assert_allclose(ap[3], [pi[1] + pi[3], pi[2] + pi[3]], rtol=1e-12)
    r = c.fit_gdina(*args(y[:2], q, obs[:2]), max_iter=1)
    # Uniform prior, person 0 answered item 0 correctly and item 1 wrong (person 1 the reverse): profile 1
    # is the unique best. (Alone, the person would make both items constant, which carry no information.)
    assert r["map_profile"] == [1, 2]
    # Every profile equally likely for a person with no observed item: the lowest index wins.
    y2 = np.vstack([y[:3], y[3:]])
    r = c.fit_cdm(*args(y2[[3, 0]], q, obs[[3, 0]]), max_iter=1)
    assert r["map_profile"][0] == int(np.argmax(r["profile_prob"]))


def test_fit_gdina_matches_plain_em(data):
    r = c.fit_gdina(*args(data, Q3), max_iter=3)
    trace, probs, pi = gdina_em(data, np.ones_like(data, bool), Q3, 3)
    np.testing.assert_allclose(r["loglik_trace"][:3], trace, rtol=1e-12)
    np.testing.assert_allclose(r["item_prob"], np.concatenate(probs), rtol=1e-10)
    np.testing.assert_allclose(r["profile_prob"], pi, rtol=1e-10)
    assert r["item_off"] == [0, 2, 4, 6, 10, 14, 18, 26, 28]
    assert r["k_required"] == [1, 1, 1, 2, 2, 2, 3, 1]
    assert r["n_parameters"] == 7 + 28
    assert len(r["loglik_trace"]) == 4 and r["n_iter"] == 3 and not r["converged"]


def test_gdina_start_values_and_delta(data):
    r = c.fit_gdina(*args(data, Q3), max_iter=1)
    assert list(r) == ["item_off", "item_prob", "item_delta", "k_required", "profile_prob", "map_profile",
                       "attr_prob", "loglik_trace", "n_iter", "converged", "n_parameters"]
    prob, delta, off = np.array(r["item_prob"]), np.array(r["item_delta"]), r["item_off"]
    for j in range(len(off) - 1):
        p, d = prob[off[j]:off[j + 1]], delta[off[j]:off[j + 1]]
        rebuilt = [sum(d[h] for h in range(len(d)) if h & g == h) for g in range(len(d))]
        np.testing.assert_allclose(rebuilt, p, atol=1e-14)


def test_gdina_group_bit_order():
    # Item 0 requires attributes 0 and 2: group 1 = attribute 0 only, group 2 = attribute 2 only.
    q = np.array([[1, 0, 1], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    rng = np.random.default_rng(2)
    n = 3000
    alpha = rng.integers(0, 2, (n, 3))
    p0 = np.select([(alpha[:, 0] & alpha[:, 2]) == 1, alpha[:, 0] == 1, alpha[:, 2] == 1], [0.9, 0.7, 0.3], 0.05)
    y = np.column_stack([rng.random(n) < p0] + [rng.random(n) < np.where(alpha[:, k] == 1, 0.95, 0.05)
                                                for k in range(3)]).astype(float)
    r = c.fit_gdina(*args(y, q))
    p = r["item_prob"][:4]
    assert p[1] > p[2] + 0.2 and p[3] > p[1] and p[0] < p[2]


@pytest.mark.parametrize("fn", [c.fit_cdm, c.fit_gdina, c.fit_ho_cdm, c.fit_ho_gdina, c.fit_seq_gdina])
def test_loose_tolerance_still_ends_at_the_maximum(data, fn):
    # The stop test is met from the second E-step on; the fit converges only where no point further on
    # the EM's line gains more than 1e-3, so it ends within 0.01 of where the plain EM goes.
    r = fn(*args(data, Q3), tol=1e10)
    far = fn(*args(data, Q3), tol=1e-12, max_iter=20000)
    assert r["converged"] is True and len(r["loglik_trace"]) == r["n_iter"] + 1
    assert abs(r["loglik_trace"][-1] - far["loglik_trace"][-1]) < 0.01


def test_fifteen_attributes_accepted():
    q = np.eye(15, dtype=int)
    y = np.array([[1.0] * 15, [0.0] * 15])
    r = c.fit_cdm(*args(y, q), max_iter=1)
    assert len(r["profile_prob"]) == 2 ** 15 and r["map_profile"] == [2 ** 15 - 1, 0]
    assert r["n_parameters"] == 30 + 2 ** 15 - 1
