import itertools
import re

import numpy as np
import pytest

from vozo_ortavel import _core

from special_reference import gh, logsumexp

KEYS = ["slope", "cat_params", "zeta", "theta_eap", "theta_sd", "xi_eap", "loglik", "n_iter", "converged",
        "termination_reason"]


def data(n=60, j=4, k=3, seed=0):
    rng = np.random.default_rng(seed)
    th = rng.normal(size=n)
    y = np.clip(np.round(th[:, None] + rng.normal(size=(n, j)) + 1), 0, k - 1).astype(np.int64)
    return y


def start_values(y, observed, k, dim, model):
    """The documented start values: (slopes, category parameters, positions)."""
    n, j = y.shape
    cats, zetas = [], []
    for i in range(j):
        cnt = np.full(k, 0.001) + np.bincount(y[observed[:, i], i], minlength=k)
        p = cnt / cnt.sum()
        if model == "grm":
            tail = np.clip(np.cumsum(p[::-1])[::-1][1:], 1e-4, 1 - 1e-4)
            c = np.log(tail / (1 - tail))
            for m in range(1, k - 1):  # clamped ties are separated downwards
                if not c[m] < c[m - 1]:
                    c[m] = c[m - 1] - 1e-3
        else:
            c = np.log(p[1:] / p[0])
        cats.append(c)
        ang = 2 * np.pi * i / j
        zetas.append(np.array([0.5 * np.cos(ang), 0.5 * np.sin(ang), 0.25 * np.cos(2 * ang)])[:dim])
    return np.ones(j), cats, np.array(zetas)


def marginal(y, observed, k, dim, model, q_theta, q_xi, slope, cats, zeta):
    """Marginal log-likelihood and posterior means (theta, sd, xi) at the given parameters, plainly."""
    n, j = y.shape
    t, wt = gh(q_theta)
    xn, wx = gh(q_xi)
    pts = np.array(list(itertools.product(range(q_xi), repeat=dim)))[:, ::-1]  # first dimension fastest
    xi = xn[pts]
    lwx = np.log(wx)[pts].sum(axis=1)
    prior = (np.log(wt)[:, None] + lwx[None, :]).ravel()
    total = np.tile(prior, (n, 1))
    for i in range(j):
        c = np.asarray(cats[i])
        eta = (slope[i] * t[:, None] - np.sqrt(1e-8 + ((xi - zeta[i]) ** 2).sum(axis=1))[None, :]).ravel()
        if model == "grm":
            ge = np.c_[np.ones_like(eta), 1 / (1 + np.exp(-(eta[:, None] + c))), np.zeros_like(eta)]
            lp = np.log(ge[:, :-1] - ge[:, 1:])
        else:
            z = np.arange(k)[None, :] * eta[:, None] + np.r_[0.0, c]
            lp = z - logsumexp(z, axis=1)[:, None]
        total += np.where(observed[:, i:i + 1], lp[:, y[:, i]].T, 0.0)
    ll = logsumexp(total, axis=1)
    post = np.exp(total - ll[:, None])
    th = np.repeat(t, len(xi))
    eap = post @ th
    sd = np.sqrt(np.maximum(post @ th**2 - eap**2, 0.0))
    return ll.sum(), eap, sd, post @ np.tile(xi, (q_theta, 1))


def start_loglik(y, observed, k, dim, model, q_theta, q_xi):
    """Marginal log-likelihood at the documented start values, computed plainly."""
    return marginal(y, observed, k, dim, model, q_theta, q_xi, *start_values(y, observed, k, dim, model))[0]


def fitted_loglik(r, y, observed, k, dim, model, q_theta, q_xi):
    """Marginal log-likelihood at the fit's estimates, computed plainly."""
    zeta = np.array(r["zeta"]).reshape(len(r["slope"]), dim)
    return marginal(y, observed, k, dim, model, q_theta, q_xi, np.array(r["slope"]), r["cat_params"], zeta)[0]


@pytest.mark.parametrize("model,dim", [("grm", 1), ("gpcm", 2), ("GPCM", 1)])
def test_one_iteration_and_its_loglik(model, dim):
    y = data()
    obs = np.ones(y.shape, bool)
    obs[3, 1] = False
    r = _core.fit_poly_lsirm(y.ravel(), 60, 4, 3, dim, observed=obs.ravel(), model=model, q_theta=7, q_xi=5,
                             max_iter=1)
    assert list(r) == KEYS and r["n_iter"] == 1
    assert not r["converged"] and r["termination_reason"].startswith("max_iter_reached")
    # loglik is that of the estimates returned, one EM step from the start.
    ref = fitted_loglik(r, y, obs, 3, dim, model.lower(), 7, 5)
    assert r["loglik"] == pytest.approx(ref, abs=1e-8)
    assert r["loglik"] > start_loglik(y, obs, 3, dim, model.lower(), 7, 5)
    assert len(r["cat_params"]) == 4 and all(len(c) == 2 for c in r["cat_params"])
    assert len(r["zeta"]) == 4 * dim and len(r["xi_eap"]) == 60 * dim


def test_em_increases_the_likelihood_and_empty_person_gets_the_prior():
    y = data()
    obs = np.ones(y.shape, bool)
    obs[0] = False
    lls = [_core.fit_poly_lsirm(y.ravel(), 60, 4, 3, 2, observed=obs.ravel(), q_theta=7, q_xi=5, max_iter=m,
                                tol=0.0)["loglik"] for m in (1, 2, 3, 5)]
    assert all(b > a for a, b in zip(lls, lls[1:]))
    r = _core.fit_poly_lsirm(y.ravel(), 60, 4, 3, 2, observed=obs.ravel(), q_theta=7, q_xi=5, max_iter=5)
    assert r["theta_eap"][0] == pytest.approx(0.0, abs=1e-12)
    assert r["theta_sd"][0] == pytest.approx(1.0, abs=1e-10)
    assert r["xi_eap"][:2] == pytest.approx([0.0, 0.0], abs=1e-12)


def test_one_item_in_three_dimensions():
    y = data(n=30, j=1)
    r = _core.fit_poly_lsirm(y.ravel(), 30, 1, 3, 3, q_theta=5, q_xi=3, max_iter=1)
    assert r["loglik"] == pytest.approx(fitted_loglik(r, y, np.ones(y.shape, bool), 3, 3, "grm", 5, 3), abs=1e-8)


@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_scores_belong_to_the_returned_estimates(model):
    y = data(n=700, j=5, k=4, seed=2)
    obs = np.random.default_rng(5).random(y.shape) > 0.1
    r = _core.fit_poly_lsirm(y.ravel(), 700, 5, 4, 2, observed=obs.ravel(), model=model, q_theta=7, q_xi=5,
                             max_iter=4)
    zeta = np.array(r["zeta"]).reshape(5, 2)
    _, eap, sd, xi = marginal(y, obs, 4, 2, model, 7, 5, np.array(r["slope"]), r["cat_params"], zeta)
    np.testing.assert_allclose(r["theta_eap"], eap, atol=1e-10)
    np.testing.assert_allclose(r["theta_sd"], sd, atol=1e-10)
    np.testing.assert_allclose(np.array(r["xi_eap"]).reshape(700, 2), xi, atol=1e-10)


@pytest.mark.parametrize("common,rare", [([2, 3], [0, 1]), ([0, 1], [3, 2])])
def test_clamped_start_thresholds_are_separated(common, rare):
    # 25,000 persons, one response each in the two bottom (or top) categories: two tail proportions clamp
    # to the same bound, and tied graded thresholds would give a category of probability 0.
    n = 25000
    rng = np.random.default_rng(1)
    y = np.c_[rng.integers(0, 4, n), np.where(rng.random(n) < 0.5, *common)]
    y[:2, 1] = rare
    obs = np.ones(y.shape, bool)
    r = _core.fit_poly_lsirm(y.ravel(), n, 2, 4, 1, q_theta=5, q_xi=3, max_iter=1)
    assert np.isfinite(r["loglik"]) and r["loglik"] > start_loglik(y, obs, 4, 1, "grm", 5, 3)
    assert r["loglik"] == pytest.approx(fitted_loglik(r, y, obs, 4, 1, "grm", 5, 3), rel=1e-12)
    # The item is fitted from there, not frozen at its start values.
    _, cats, _ = start_values(y, obs, 4, 1, "grm")
    assert np.all(np.diff(cats[1]) < 0)
    fitted = np.array(_core.fit_poly_lsirm(y.ravel(), n, 2, 4, 1, q_theta=5, q_xi=3, max_iter=3)["cat_params"][1])
    assert np.all(np.isfinite(fitted)) and np.max(np.abs(fitted - cats[1])) > 1e-3


def test_never_chosen_middle_category_is_fitted_as_its_tie():
    # Category 1 of 4 is never chosen: the supremum is the three-category fit of the same answers. A free
    # step would cross the thresholds around it, leaving a negative category probability and a likelihood
    # above the model's.
    y3 = data(n=300, j=4, k=3, seed=4)
    y4 = np.where(y3 > 0, y3 + 1, 0)
    kw = dict(q_theta=11, q_xi=5, max_iter=3000, tol=1e-13)
    three = _core.fit_poly_lsirm(y3.ravel(), 300, 4, 3, 1, **kw)
    four = _core.fit_poly_lsirm(y4.ravel(), 300, 4, 4, 1, **kw)
    cat4 = np.array(four["cat_params"])
    assert np.all(np.diff(cat4, axis=1) < 0)
    assert four["loglik"] == pytest.approx(three["loglik"], abs=1e-5)
    np.testing.assert_allclose(four["slope"], three["slope"], atol=1e-6)
    np.testing.assert_allclose(cat4[:, 1:], np.array(three["cat_params"]), atol=1e-6)
    ll = marginal(y4, np.ones(y4.shape, bool), 4, 1, "grm", 11, 5, np.array(four["slope"]), cat4,
                  np.array(four["zeta"]).reshape(4, 1))[0]
    assert ll == pytest.approx(four["loglik"], abs=1e-5)


Y = data(n=4, j=2).ravel()


@pytest.mark.parametrize("args,kw,msg", [
    ((Y, 4, 2, 3, 1), {"model": " grm"}, "model must be grm or gpcm, got  grm"),
    ((np.r_[Y[:-1], 3], 4, 2, 3, 1), {}, "observed responses must be integer categories in 0..n_cat-1"),
    ((Y, 4, 2, 3, 1), {"observed": np.ones(3, bool)}, "observed must have the same length as responses"),
    ((np.zeros(8, np.int64), 4, 2, 1, 1), {}, "n_cat must be in 2..=64"),
    ((Y, 0, 2, 3, 1), {}, "n_persons and n_items must be positive"),
    ((Y, 4, 2, 65, 1), {}, "n_cat must be in 2..=64"),
    ((Y, 4, 2, 3, 1), {"max_iter": 0}, "max_iter must be in 1..=100000"),
    ((Y, 4, 2, 3, 4), {}, "latent_dim must be 1..3 for the tensor grid"),
    ((Y, 4, 3, 3, 1), {}, "y must have length n_persons * n_items"),
    ((Y, 4, 2, 3, 1), {"q_theta": 0}, "q_theta 0: quadrature node count must be >= 1"),
    ((Y, 4, 2, 3, 1), {"q_xi": 0}, "q_xi 0: quadrature node count must be >= 1"),
    ((Y, 4, 2, 3, 3), {"q_xi": 59}, "q_xi ** latent_dim exceeds the tensor-grid limit"),
])
def test_messages(args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_poly_lsirm(*args, **kw)


def test_masked_out_code_is_ignored():
    y = data(n=20, j=2)
    obs = np.ones(y.shape, bool)
    obs[0, 0] = False
    fits = []
    for code in (7, 0):
        y[0, 0] = code
        fits.append(_core.fit_poly_lsirm(y.ravel(), 20, 2, 3, 1, observed=obs.ravel(), q_theta=5, q_xi=3, max_iter=3))
    assert fits[0] == fits[1]


def test_positions_leave_the_kinks_of_the_grid():
    # Item 0 takes category 2 once: Newton steps bring its position onto the xi node 0, where the distance
    # term has a kink, and item 1's onto the node 0.929. No move of one position along the axis may raise
    # the penalised marginal likelihood at the returned estimates.
    y = data(n=300, j=6, k=3, seed=8)
    y[:, 0] = np.minimum(y[:, 0], 1)
    y[0, 0] = 2
    r = _core.fit_poly_lsirm(y.ravel(), 300, 6, 3, 1, max_iter=5000, tol=1e-13)
    slope, cats, zeta = np.array(r["slope"]), r["cat_params"], np.array(r["zeta"]).reshape(6, 1)
    obs = np.ones(y.shape, bool)

    def penalised(z):
        ll = marginal(y, obs, 3, 1, "grm", 11, 11, slope, cats, z)[0]
        return ll - 0.5 * np.sum(np.log(slope) ** 2) - 0.5 * np.sum(z**2)

    at = penalised(zeta)
    for item, step in itertools.product(range(6), (-0.2, -0.05, -0.01, 0.01, 0.05, 0.2)):
        moved = zeta.copy()
        moved[item] += step
        assert penalised(moved) < at + 1e-6, (item, step)
