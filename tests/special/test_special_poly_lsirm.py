import itertools
import re

import numpy as np
import pytest

from vozo_ortavel import _core

from special_reference import gh, logsumexp

KEYS = ["slope", "cat_params", "zeta", "theta_eap", "theta_sd", "xi_eap", "loglik", "n_iter"]


def data(n=60, j=4, k=3, seed=0):
    rng = np.random.default_rng(seed)
    th = rng.normal(size=n)
    y = np.clip(np.round(th[:, None] + rng.normal(size=(n, j)) + 1), 0, k - 1).astype(np.int64)
    return y


def start_loglik(y, observed, k, dim, model, q_theta, q_xi):
    """Marginal log-likelihood at the documented start values, computed plainly."""
    n, j = y.shape
    t, wt = gh(q_theta)
    xn, wx = gh(q_xi)
    pts = np.array(list(itertools.product(range(q_xi), repeat=dim)))[:, ::-1]  # first dimension fastest
    xi = xn[pts]
    lwx = np.log(wx)[pts].sum(axis=1)
    prior = (np.log(wt)[:, None] + lwx[None, :]).ravel()
    total = np.tile(prior, (n, 1))
    for i in range(j):
        cnt = np.full(k, 0.001) + np.bincount(y[observed[:, i], i], minlength=k)
        p = cnt / cnt.sum()
        ang = 2 * np.pi * i / j
        zeta = np.array([0.5 * np.cos(ang), 0.5 * np.sin(ang), 0.25 * np.cos(2 * ang)])[:dim]
        eta = (t[:, None] - np.sqrt(1e-8 + ((xi - zeta) ** 2).sum(axis=1))[None, :]).ravel()
        if model == "grm":
            tail = np.clip(np.cumsum(p[::-1])[::-1][1:], 1e-4, 1 - 1e-4)
            c = np.log(tail / (1 - tail))
            ge = np.c_[np.ones_like(eta), 1 / (1 + np.exp(-(eta[:, None] + c))), np.zeros_like(eta)]
            lp = np.log(ge[:, :-1] - ge[:, 1:])
        else:
            c = np.r_[0.0, np.log(p[1:] / p[0])]
            z = np.arange(k)[None, :] * eta[:, None] + c
            lp = z - logsumexp(z, axis=1)[:, None]
        total += np.where(observed[:, i:i + 1], lp[:, y[:, i]].T, 0.0)
    return logsumexp(total, axis=1).sum()


@pytest.mark.parametrize("model,dim", [("grm", 1), ("gpcm", 2), ("GPCM", 1)])
def test_first_iteration_loglik_is_that_of_the_start_values(model, dim):
    y = data()
    obs = np.ones(y.shape, bool)
    obs[3, 1] = False
    r = _core.fit_poly_lsirm(y.ravel(), 60, 4, 3, dim, observed=obs.ravel(), model=model, q_theta=7, q_xi=5,
                             max_iter=1)
    assert list(r) == KEYS and r["n_iter"] == 1
    ref = start_loglik(y, obs, 3, dim, model.lower(), 7, 5)
    assert r["loglik"] == pytest.approx(ref, abs=1e-8)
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


def test_one_item_start_position_in_three_dimensions():
    y = data(n=30, j=1)
    r = _core.fit_poly_lsirm(y.ravel(), 30, 1, 3, 3, q_theta=5, q_xi=3, max_iter=1)
    # Positions move in the M-step; the first E-step saw the start (0.5, 0, 0.25).
    ref = start_loglik(y, np.ones(y.shape, bool), 3, 3, "grm", 5, 3)
    assert r["loglik"] == pytest.approx(ref, abs=1e-8)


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
    y[0, 0], obs[0, 0] = 7, False
    r = _core.fit_poly_lsirm(y.ravel(), 20, 2, 3, 1, observed=obs.ravel(), q_theta=5, q_xi=3, max_iter=1)
    y[0, 0] = 0
    assert r["loglik"] == pytest.approx(start_loglik(y, obs, 3, 1, "grm", 5, 3), abs=1e-8)
