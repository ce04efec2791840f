import itertools
import os
import re

import numpy as np
import pytest
from scipy.optimize import minimize

from vozo_ortavel import _core

from special_reference import gh, logsumexp

ITEM_KEYS = ["model", "n_categories", "slope", "intercepts", "thresholds", "scores", "location", "lower_asymptote",
             "upper_asymptote", "zeta", "at_bound"]
KEYS = ["items", "theta_eap", "theta_sd", "xi_eap", "latent_dim", "loglik", "loglik_trace", "n_iter", "converged",
        "termination_reason", "n_threads"]


def sig(x):
    return 1 / (1 + np.exp(-x))


def simulate(n=300, seed=3):
    rng = np.random.default_rng(seed)
    th = rng.normal(size=n)

    def bern(p):
        return (rng.random(n) < p).astype(np.int64)

    cols = [bern(sig(th - 0.2)), bern(sig(1.3 * th + 0.4)), bern(0.2 + 0.8 * sig(1.5 * th)),
            np.clip(np.round(th + rng.normal(size=n) * 0.7 + 1), 0, 2).astype(np.int64),
            np.clip(np.round(th + rng.normal(size=n) * 0.7 + 1.5), 0, 3).astype(np.int64),
            bern(sig(th + 0.1)),
            np.clip(np.round(th + rng.normal(size=n) * 0.7 + 1), 0, 2).astype(np.int64),
            np.clip(np.round(th + rng.normal(size=n) * 0.7 + 1), 0, 2).astype(np.int64)]
    return np.stack(cols, 1)


MODELS = ["rasch", "2pl", "3pl", "grm", "gpcm", "cll", "sequential", "nominal"]
CATS = np.array([2, 2, 2, 3, 4, 2, 3, 3])


def softmax_log(z):
    return z - logsumexp(z, axis=1)[:, None]


def item_logprobs(it, t):
    """Category log-probabilities at abilities t from the reported estimates."""
    m, k = it["model"], it["n_categories"]
    if m in ("rasch", "2pl", "3pl", "3plu", "4pl", "cll", "ideal"):
        if m == "rasch":
            p = sig(t - it["location"])
        elif m == "cll":
            p = -np.expm1(-np.exp(t - it["location"]))
        elif m == "ideal":
            p = np.exp(-0.5 * (it["slope"] * (t - it["location"])) ** 2)
        elif m in ("3plu", "4pl"):
            c, u = it["lower_asymptote"], it["upper_asymptote"]
            p = c + (u - c) * sig(it["slope"] * t + it["intercepts"][0])
        else:
            c = it["lower_asymptote"] or 0.0
            p = c + (1 - c) * sig(it["slope"] * t + it["intercepts"][0])
        p = np.clip(p, 1e-15, 0.999999999999999)
        return np.log(np.c_[1 - p, p])
    if m == "grm":
        ge = np.c_[np.ones_like(t), sig(it["slope"] * t[:, None] + np.array(it["thresholds"])), np.zeros_like(t)]
        return np.log(ge[:, :-1] - ge[:, 1:])
    if m == "gpcm":
        c = np.r_[0.0, it["intercepts"]]
        return softmax_log(np.arange(k)[None, :] * it["slope"] * t[:, None] + c)
    if m == "nominal":
        return softmax_log(np.r_[0.0, it["scores"]][None, :] * t[:, None] + np.r_[0.0, it["intercepts"]])
    if m == "ggum":
        tau = np.array(it["thresholds"])
        ext = np.zeros(2 * k)
        ext[1:k] = tau
        ext[k + 1:] = -tau[::-1]
        v = it["slope"] * (np.arange(2 * k)[None, :] * (t[:, None] - it["location"]) - np.cumsum(ext)[None, :])
        u = np.logaddexp(v[:, :k], v[:, ::-1][:, :k])
        return softmax_log(u)
    if m in ("sequential", "tutz"):
        e = it["slope"] * t[:, None] + np.array(it["intercepts"])  # k - 1 steps
        lp = np.log(sig(e))
        cum = np.c_[np.zeros_like(t), np.cumsum(lp, axis=1)]
        fail = np.c_[np.log(sig(-e)), np.zeros_like(t)]
        return cum + fail
    raise AssertionError(m)


def marginal_loglik(y, items, q_theta):
    t, w = gh(q_theta)
    total = np.tile(np.log(w), (y.shape[0], 1))
    for j, it in enumerate(items):
        total += item_logprobs(it, t)[:, y[:, j]].T
    return logsumexp(total, axis=1).sum()


def fit(y, models=MODELS, cats=CATS, **kw):
    n, j = y.shape
    return _core.fit_mixed_items(y.ravel(), n, j, models, cats, **kw)


def test_reported_estimates_reproduce_the_likelihood():
    y = simulate()
    r = fit(y, q_theta=15, max_iter=40)
    assert list(r) == KEYS and all(list(it) == ITEM_KEYS for it in r["items"])
    assert [it["model"] for it in r["items"]] == MODELS
    assert r["latent_dim"] == 0 and r["xi_eap"] == []
    assert r["converged"] and r["termination_reason"] == "converged"
    assert r["n_iter"] == len(r["loglik_trace"]) - 1 and r["loglik"] == r["loglik_trace"][-1]
    assert np.all(np.diff(r["loglik_trace"]) > -1e-8 * (abs(r["loglik_trace"][0]) + 1))
    assert r["loglik"] == pytest.approx(marginal_loglik(y, r["items"], 15), abs=1e-6)
    assert r["items"][2]["lower_asymptote"] == pytest.approx(0.2, abs=0.15)
    assert r["items"][1]["slope"] == pytest.approx(1.3, abs=0.5)


def test_more_kinds_reproduce_the_likelihood():
    y = simulate(n=250, seed=8)[:, [0, 1, 2, 3, 4, 5]]
    models = ["4pl", "3plu", "ideal", "ggum", "tutz", "2pl"]
    r = fit(y, models=models, cats=np.array([2, 2, 2, 3, 4, 2]), q_theta=15, max_iter=8)
    assert [it["model"] for it in r["items"]] == models
    assert r["loglik"] == pytest.approx(marginal_loglik(y, r["items"], 15), abs=1e-6)
    ggum = r["items"][3]
    t = np.array([0.3, -1.1])
    np.testing.assert_allclose(item_logprobs(ggum, t), item_logprobs(ggum, 2 * ggum["location"] - t), atol=1e-12)


def test_start_values_give_the_first_trace_entry():
    y = simulate(n=120)[:, [0, 1, 3, 4]]
    r = fit(y, models=["rasch", "2pl", "grm", "pcm"], cats=np.array([2, 2, 3, 4]), q_theta=11, max_iter=1)
    assert r["n_iter"] == 1 and len(r["loglik_trace"]) == 2
    t, w = gh(11)
    total = np.tile(np.log(w), (120, 1))
    for j, (m, k) in enumerate(zip(["rasch", "2pl", "grm", "pcm"], [2, 2, 3, 4])):
        p = (np.bincount(y[:, j], minlength=k) + 0.001) / (120 + 0.001 * k)
        if m == "rasch":
            q = sig(t - np.log(p[0] / p[1]))
            lp = np.log(np.c_[1 - q, q])
        elif m == "2pl":
            lp = softmax_log(np.c_[np.zeros_like(t), t + np.log(p[1] / p[0])])
        elif m == "grm":
            tau = np.log(np.cumsum(p[::-1])[::-1][1:] / (1 - np.cumsum(p[::-1])[::-1][1:]))
            ge = np.c_[np.ones_like(t), sig(t[:, None] + tau), np.zeros_like(t)]
            lp = np.log(ge[:, :-1] - ge[:, 1:])
        else:
            lp = softmax_log(np.arange(k) * t[:, None] + np.r_[0, np.log(p[1:] / p[0])])
        total += lp[:, y[:, j]].T
    assert r["loglik_trace"][0] == pytest.approx(logsumexp(total, axis=1).sum(), abs=1e-8)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
def test_worker_counts_agree():
    # Several person blocks; the finite-difference M-step would magnify any difference in the sums.
    y = np.tile(simulate(n=300), (3, 1))
    one = fit(y, q_theta=11, max_iter=3, n_threads=1)
    many = fit(y, q_theta=11, max_iter=3, n_threads=4)
    assert one["n_threads"] == 1 and many["n_threads"] == min(4, len(os.sched_getaffinity(0)))
    del one["n_threads"], many["n_threads"]
    assert repr(many) == repr(one)  # every float to the last bit
    few = fit(y[:3, [1, 5]], models=["2pl", "2pl"], cats=np.array([2, 2]), max_iter=1)
    assert few["n_threads"] == min(3, len(os.sched_getaffinity(0)))


def test_latent_space_items_and_bounds():
    y = simulate(n=150)[:, [1, 2, 3, 5]]
    r = fit(y, models=["lsirm", "2pl", "lsirm_grm", "ideal"], cats=np.array([2, 2, 3, 2]), latent_dim=2, q_theta=7,
            q_xi=3, max_iter=3)
    assert r["latent_dim"] == 2 and len(r["xi_eap"]) == 300
    z = r["items"][0]["zeta"] + r["items"][2]["zeta"]
    assert len(z) == 4 and all(abs(v) <= 6 for v in z)
    assert 0 < r["items"][3]["slope"] <= np.exp(4)


def latent_marginal(y, obs, items, q_theta, q_xi, dim):
    """Log-likelihood and posterior means over theta x the latent tensor grid, plainly."""
    t, wt = gh(q_theta)
    xn, wx = gh(q_xi)
    pts = np.array(list(itertools.product(range(q_xi), repeat=dim)))[:, ::-1]  # first dimension fastest
    xi = xn[pts]
    total = np.tile((np.log(wt)[:, None] + np.log(wx)[pts].sum(axis=1)[None, :]).ravel(), (y.shape[0], 1))
    for j, it in enumerate(items):
        if it["model"].startswith("lsirm"):
            dist = np.sqrt(((xi - np.array(it["zeta"])) ** 2).sum(axis=1) + 1e-8)
            base = (it["slope"] * t[:, None] - dist[None, :]).ravel()
            if it["model"] == "lsirm_grm":
                ge = np.c_[np.ones_like(base), sig(base[:, None] + np.array(it["thresholds"])), np.zeros_like(base)]
                lp = np.log(ge[:, :-1] - ge[:, 1:])
            else:
                c = np.r_[0.0, it["intercepts"]]
                lp = softmax_log(np.arange(len(c))[None, :] * base[:, None] + c)
        else:
            lp = np.repeat(item_logprobs(it, t), len(xi), axis=0)
        total += np.where(obs[:, j:j + 1], lp[:, y[:, j]].T, 0.0)
    ll = logsumexp(total, axis=1)
    post = np.exp(total - ll[:, None])
    th = np.repeat(t, len(xi))
    eap = post @ th
    return ll.sum(), eap, np.sqrt(np.maximum(post @ th**2 - eap**2, 0)), post @ np.tile(xi, (q_theta, 1))


@pytest.mark.parametrize("n_threads", [1, 2])
def test_latent_space_estimates_reproduce_the_likelihood(n_threads):
    y = simulate(n=300)[:, [0, 1, 3, 6, 4]]
    obs = np.random.default_rng(2).random(y.shape) > 0.08
    models = ["lsirm", "2pl", "lsirm_grm", "lsirm_gpcm", "gpcm"]
    r = fit(y, models=models, cats=np.array([2, 2, 3, 3, 4]), observed=obs.ravel(), latent_dim=2, q_theta=7, q_xi=3,
            max_iter=4, n_threads=n_threads)
    ll, eap, sd, xi = latent_marginal(y, obs, r["items"], 7, 3, 2)
    assert r["loglik"] == pytest.approx(ll, abs=1e-8)
    np.testing.assert_allclose(r["theta_eap"], eap, atol=1e-10)
    np.testing.assert_allclose(r["theta_sd"], sd, atol=1e-10)
    np.testing.assert_allclose(np.array(r["xi_eap"]).reshape(300, 2), xi, atol=1e-10)


@pytest.mark.parametrize("word,name", [(" Graded ", "grm"), ("LSIRM_2pl", "lsirm"), ("1PL", "rasch"),
                                       ("binary", "2pl"), ("dichotomous", "2pl"), ("\u3000upper_3pl\t", "3plu"),
                                       (" nrm ", "nominal")])
def test_model_words(word, name):
    y = simulate(n=60)[:, [1, 3 if name in ("grm", "nominal") else 1]]
    k = 3 if name in ("grm", "nominal") else 2
    r = fit(y, models=["2pl", word], cats=np.array([2, k]), max_iter=1, q_theta=5, q_xi=3, latent_dim=1)
    assert r["items"][1]["model"] == name


Y = np.array([[0, 1], [1, 0], [1, 1]], np.int64)
EXPECTED = ("; expected one of: rasch, 2pl, 3pl, 3plu, 4pl, cll, grm, pcm, gpcm, sequential, tutz, nominal, ideal, "
            "ggum, lsirm, lsirm_grm, lsirm_gpcm")


@pytest.mark.parametrize("y,dims,models,cats,kw,msg", [
    (Y, (3, 3), ["2pl"] * 2, [2, 2], {}, "y must have length n_persons * n_items"),
    (Y, (3, 2), ["2pl"], [2, 2], {}, "item_models length must match n_items"),
    (Y, (3, 2), ["2pl"] * 2, [2], {}, "n_categories length must match n_items"),
    (np.array([[0, 1], [1, -1], [1, 1]]), (3, 2), ["2pl"] * 2, [2, 2], {},
     "responses must be non-negative integer categories"),
    (Y, (3, 2), ["2pl", "nope"], [2, 1], {}, "item 1: n_categories must be >= 2"),
    (Y, (3, 2), ["2pl", " Foo "], [2, 2], {}, 'unsupported mixed item model "foo"' + EXPECTED),
    (Y, (3, 2), ["2pl", "ideal point"], [2, 2], {}, 'unsupported mixed item model "ideal point"' + EXPECTED),
    (Y, (3, 2), ["2pl", ""], [2, 2], {}, 'unsupported mixed item model ""' + EXPECTED),
    (np.zeros(0, np.int64), (0, 2), ["2pl"] * 2, [2, 2], {}, "responses must contain at least one person and one item"),
    (Y, (3, 2), ["2pl"] * 2, [2, 2], {"observed": np.ones(5, bool)}, "observed must have length n_persons * n_items"),
    (Y, (3, 2), ["2pl"] * 2, [2, 2], {"max_iter": 0}, "max_iter must be positive and tol must be finite and > 0"),
    (Y, (3, 2), ["2pl"] * 2, [2, 2], {"tol": 0.0}, "max_iter must be positive and tol must be finite and > 0"),
    (Y, (3, 2), ["2pl", "rasch"], [2, 3], {}, "item 1: rasch requires exactly 2 categories"),
    (np.array([[0, 1], [1, 2], [1, 1]]), (3, 2), ["2pl"] * 2, [2, 2], {}, "item 1: observed response 2 is outside 0..1"),
    (np.array([[0, 1], [1, 1], [1, 1]]), (3, 2), ["2pl"] * 2, [2, 2], {},
     "item 1: at least two observed categories are required"),
    (Y, (3, 2), ["2pl"] * 2, [2, 2], {"q_theta": 0}, "unsupported q_theta 0"),
    (Y, (3, 2), ["2pl", "lsirm"], [2, 2], {"latent_dim": 4}, "latent_dim must be in 1..=3 when LSIRM items are present"),
    (Y, (3, 2), ["2pl", "lsirm"], [2, 2], {"q_xi": 0}, "unsupported q_xi 0"),
    (Y, (3, 2), ["2pl", "lsirm"], [2, 2], {"q_xi": 59, "latent_dim": 3},
     "q_xi ** latent_dim exceeds the tensor-grid limit"),
    # Work no data bounds is capped.
    (Y, (3, 2), ["2pl", "grm"], [2, 65], {}, "item 1: n_categories 65 exceeds the cap 64"),
    (Y, (3, 2), ["2pl", "grm"], [2, 2**62], {}, "item 1: n_categories 4611686018427387904 exceeds the cap 64"),
    (Y, (3, 2), ["2pl"] * 2, [2, 2], {"q_theta": 1001}, "q_theta 1001: quadrature node count 1001 exceeds the cap 1000"),
    (Y, (3, 2), ["2pl", "lsirm"], [2, 2], {"q_xi": 1001}, "q_xi 1001: quadrature node count 1001 exceeds the cap 1000"),
])
def test_messages(y, dims, models, cats, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_mixed_items(y.ravel(), *dims, models, np.array(cats, np.int64), **kw)


def test_masked_codes_and_argument_kinds():
    y = np.array([[0, 1], [1, 5], [1, 0]], np.int64)
    obs = np.array([[1, 1], [1, 0], [1, 1]], bool)
    r = fit(y, models=["2pl", "2pl"], cats=np.array([2, 2]), observed=obs.ravel(), latent_dim=7, q_xi=0,
            max_iter=1)
    assert r["latent_dim"] == 0
    with pytest.raises(TypeError):
        _core.fit_mixed_items(Y.ravel(), 3, 2, "grm", np.array([2, 2]))
    with pytest.raises(OverflowError):
        _core.fit_mixed_items(Y.ravel(), 3, 2, ["2pl"] * 2, np.array([2, 2]), n_threads=-1)


def graded_bank(n, j, k, seed):
    """n persons x j k-category graded answers (logistic cuts on one ability)."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.8, 2.0, j)
    cuts = np.sort(rng.normal(0, 1, (j, k - 1)), 1)
    y = ((rng.normal(size=n)[:, None, None] - cuts[None]) * a[None, :, None]
         + rng.logistic(size=(n, j, 1)) > 0).sum(2)
    return y.astype(np.int64)


@pytest.fixture(scope="module")
def five_category_bank():
    """600 persons x 6 five-category graded answers; every category of every item is chosen."""
    return graded_bank(600, 6, 5, 2)


@pytest.mark.parametrize("kind", ["grm", "pcm", "gpcm", "nominal", "sequential", "tutz"])
@pytest.mark.parametrize("unchosen", [1, 2])
def test_unchosen_lowest_categories_reach_the_recoded_maximum(five_category_bank, kind, unchosen):
    # Nobody takes item 2's lowest `unchosen` categories: the likelihood's supremum is the fit of the
    # same answers coded from 0 with that many fewer categories, which every other item then matches.
    y = five_category_bank.copy()
    y[:, 2] = np.maximum(y[:, 2], unchosen)
    recoded = y.copy()
    recoded[:, 2] -= unchosen
    n, j = y.shape
    kw = dict(max_iter=5000, tol=1e-11)
    full = _core.fit_mixed_items(y.ravel(), n, j, [kind] * j, np.full(j, 5, np.int64), **kw)
    ref = _core.fit_mixed_items(recoded.ravel(), n, j, [kind] * j, np.r_[5, 5, 5 - unchosen, 5, 5, 5], **kw)
    assert full["converged"] and ref["converged"]
    assert full["loglik"] == pytest.approx(ref["loglik"], abs=0.01)
    assert "parameter" in full["items"][2]["at_bound"]
    for t in (0, 5):
        if full["items"][t]["slope"] is not None:
            assert full["items"][t]["slope"] == pytest.approx(ref["items"][t]["slope"], abs=0.01)


def test_unchosen_lowest_category_of_a_latent_space_item_drags_nothing():
    # Nobody takes category 0 of item 2. The fit must end where the fit of the answers coded without it
    # ends: the latent-space likelihood has several local maxima, and this fit used to settle at one
    # 3.95 lower while it said converged, every other item's slope and position moved with it.
    n, j, k = 600, 8, 5
    y = graded_bank(n, j, k, 5)
    y[:, 2] = np.maximum(y[:, 2], 1)
    recoded = y.copy()
    recoded[:, 2] -= 1
    kw = dict(latent_dim=1, q_theta=15, q_xi=5, max_iter=5000, tol=1e-11)
    full = _core.fit_mixed_items(y.ravel(), n, j, ["lsirm_gpcm"] * j, np.full(j, k, np.int64), **kw)
    ref = _core.fit_mixed_items(recoded.ravel(), n, j, ["lsirm_gpcm"] * j, np.r_[k, k, k - 1, [k] * 5], **kw)
    assert full["converged"] and ref["converged"]
    assert full["loglik"] == pytest.approx(ref["loglik"], abs=1e-4)
    for t, (it, jt) in enumerate(zip(full["items"], ref["items"])):
        c = np.array(it["intercepts"])
        if t == 2:  # against category 1 its intercepts are the recoded item's
            assert "parameter" in it["at_bound"] and c.max() == pytest.approx(40.0)
            c = c[1:] - c[0]
        np.testing.assert_allclose(np.r_[it["slope"], c, it["zeta"]], np.r_[jt["slope"], jt["intercepts"], jt["zeta"]],
                                   atol=1e-3)


def test_slope_on_its_face_is_not_reported_as_converged():
    # 30 persons: item 2 is answered as a near step in theta and its slope runs onto the face 10, where the
    # likelihood is still 0.018 short of its supremum; the EM's stop rule no longer sees the gain.
    rng = np.random.default_rng(7)
    a, b = rng.uniform(0.8, 1.8, 6), rng.normal(size=6)
    y = (rng.random((30, 6)) < 1 / (1 + np.exp(-(a * rng.normal(size=30)[:, None] - b)))).astype(np.int64)
    r = _core.fit_mixed_items(y.ravel(), 30, 6, ["2pl"] * 6, np.full(6, 2, np.int64), max_iter=5000, tol=1e-11)
    assert r["items"][2]["at_bound"] == ["slope"]
    assert not r["converged"] and r["termination_reason"] == "slope_at_bound (item 2)"
    assert len(r["loglik_trace"]) < 5001  # the EM itself stopped
    rr = _core.fit_mixed_items(y.ravel(), 30, 6, ["rasch"] * 6, np.full(6, 2, np.int64), max_iter=5000, tol=1e-11)
    assert rr["converged"] and rr["termination_reason"] == "converged"


def test_items_on_a_face_of_the_box_still_reach_its_maximum():
    # GGUM items on graded answers drive slopes, locations and gaps onto the faces of the box. Held
    # there, the other entries still reach the box's maximum, which L-BFGS-B from the fit's point (over
    # the same box, on the likelihood of the reported estimates) cannot beat; the projected steps used
    # to stall such items 200 short while the fit reported convergence.
    n, j, k = 400, 5, 4
    y = graded_bank(n, j, k, 2)
    r = _core.fit_mixed_items(y.ravel(), n, j, ["ggum"] * j, np.full(j, k, np.int64), max_iter=5000, tol=1e-11)
    assert r["converged"]

    def items(v):
        out = []
        for p in v.reshape(j, k + 1):
            tau = np.r_[p[2], p[2] - np.cumsum(np.exp(p[3:]))]
            out.append(dict(model="ggum", n_categories=k, slope=np.exp(p[0]), location=p[1], thresholds=tau))
        return out

    v0 = np.concatenate([np.r_[np.log(it["slope"]), it["location"], it["thresholds"][0],
                               np.log(-np.diff(it["thresholds"]))] for it in r["items"]])
    box = ([(-5, 4), (-12, 12), (-12, 12)] + [(-8, 5)] * (k - 2)) * j
    assert marginal_loglik(y, items(v0), 21) == pytest.approx(r["loglik"], abs=1e-6)
    best = -minimize(lambda v: -marginal_loglik(y, items(v), 21), v0, method="L-BFGS-B", bounds=box).fun
    assert r["loglik"] >= best - 0.01
