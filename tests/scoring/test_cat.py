"""Adaptive testing: ability EAP against a NumPy grid posterior, MLE against scipy root finding,
standard errors from information, maximum-information selection, the adaptive EAP step, every
argument check verbatim, GPU notices and independence from the worker count."""

import os
import re

import numpy as np
import pytest
from numpy.polynomial.hermite_e import hermegauss
from scipy.optimize import brentq
from scipy.special import log_expit

from vozo_ortavel import _core

INFO_NOTICE = ("vozo-ortavel: GPU bank information requested but no usable GPU adapter was found, the output "
               "exceeds GPU indexing bounds, or f32 arithmetic produced invalid information; falling back to the "
               "CPU implementation.\n")
EAP_NOTICE = ("vozo-ortavel: GPU scoring requested but no usable GPU adapter was found or the model exceeds GPU "
              "kernel bounds; falling back to the CPU implementation.\n")


def make_bank(model="KVD2PLM", n_items=8, n_dims=2, latent_dim=2, seed=3, **changes):
    rng = np.random.default_rng(seed)
    bank = dict(alpha=rng.normal(0, 0.3, n_items), b=rng.normal(0, 1, n_items),
                zeta=rng.normal(0, 0.7, n_items * latent_dim), tau=-0.5,
                factor_id=(np.arange(n_items) % n_dims).astype(np.int64), model=model, n_dims=n_dims,
                latent_dim=latent_dim, eps_distance=1e-3)
    bank.update(changes)
    return bank


def slopes_and_offsets(bank, xi):
    """Per item: natural slope a and the rest of the logit at the latent point (b plus latent term)."""
    n_items, ld = len(bank["b"]), bank["latent_dim"]
    model = bank["model"].upper()
    a = np.ones(n_items) if model in ("KVDRM", "ULSRM") else np.exp(bank["alpha"])
    zeta = bank["zeta"].reshape(n_items, ld)
    if model == "MIRT":
        t = np.zeros(n_items)
    elif model == "BIFAC2PLM":
        t = zeta @ xi
    else:
        t = -np.exp(bank["tau"]) * np.sqrt(bank["eps_distance"] + ((xi - zeta) ** 2).sum(1))
    return a, bank["b"] + t


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def eap_reference(bank, xi, adm, resp, mean, sd, n_quad=41, quad_range=6.0):
    a, c = slopes_and_offsets(bank, xi)
    fid = bank["factor_id"]
    est, spread = [], []
    for d in range(bank["n_dims"]):
        pairs = [(i, y) for i, y in zip(adm, resp) if fid[i] == d]
        if not pairs:
            est.append(mean[d]), spread.append(sd[d])
            continue
        v = np.linspace(mean[d] - quad_range, mean[d] + quad_range, n_quad)
        lp = -0.5 * ((v - mean[d]) / sd[d]) ** 2
        for i, y in pairs:
            eta = a[i] * v + c[i]
            lp = lp + (log_expit(eta) if y == 1 else log_expit(-eta))
        w = np.exp(lp - lp.max())
        w /= w.sum()
        m = (w * v).sum()
        est.append(m), spread.append(np.sqrt((w * (v - m) ** 2).sum()))
    return np.array(est), np.array(spread)


ADM = np.array([5, 0, 3, 2, 7, 4], np.int64)
RESP = np.array([1.0, 0.0, 1.0, 1.0, 0.0, 0.0])


def cat_args(bank, xi=None, adm=ADM, resp=RESP):
    xi = np.full(bank["latent_dim"], 0.2) if xi is None else xi
    return dict(xi_mean=xi, administered=adm, responses=resp, **bank)


@pytest.mark.parametrize("model,n_quad,quad_range", [("MIRT", 41, 6.0), ("KVD2PLM", 17, 4.0),
                                                     ("BIFAC2PLM", 41, 6.0), ("ULSRM", 9, 3.0)])
def test_eap_matches_grid_posterior(model, n_quad, quad_range):
    bank = make_bank(model, n_dims=2 if model[:3] != "ULS" else 1)
    mean, sd = np.array([0.3, -0.2])[: bank["n_dims"]], np.array([1.2, 0.8])[: bank["n_dims"]]
    args = cat_args(bank)
    theta, se, flags = _core.cat_ability_eap(prior_mean=mean, prior_sd=sd, n_quad=n_quad, quad_range=quad_range,
                                             device="cpu", **args)
    ref_t, ref_s = eap_reference(bank, args["xi_mean"], ADM, RESP, mean, sd, n_quad, quad_range)
    np.testing.assert_allclose(theta, ref_t, rtol=0, atol=1e-12)
    np.testing.assert_allclose(se, ref_s, rtol=0, atol=1e-12)
    assert flags == [True] * bank["n_dims"]


@pytest.mark.parametrize("b, y", [(40.0, 0.0), (-40.0, 1.0), (30.0, 0.0)])
def test_eap_of_an_unlikely_response_to_a_near_certain_item(b, y):
    # Every node gives the response a probability far below 1e-12, whose logarithm still varies with the
    # node: it moves the posterior (a clamped probability would flatten it).
    bank = make_bank("MIRT", n_dims=1, latent_dim=1, b=np.r_[b, make_bank("MIRT", n_dims=1, latent_dim=1)["b"][1:]])
    adm, resp = np.array([0, 1, 2], np.int64), np.array([y, 1.0, 0.0])
    args = cat_args(bank, adm=adm, resp=resp)
    mean, sd = np.zeros(1), np.ones(1)
    theta, se, _ = _core.cat_ability_eap(prior_mean=mean, prior_sd=sd, device="cpu", **args)
    ref_t, ref_s = eap_reference(bank, args["xi_mean"], adm, resp, mean, sd)
    np.testing.assert_allclose(theta, ref_t, rtol=0, atol=1e-12)
    np.testing.assert_allclose(se, ref_s, rtol=0, atol=1e-12)


def score_root(a, c, ys):
    return brentq(lambda v: np.sum(a * (ys - sigmoid(a * v + c))), -6, 6, xtol=1e-14)


@pytest.mark.parametrize("model", ["MIRT", "KVD2PLM", "BIFAC2PLM", "KVDRM"])
def test_mle_matches_root_and_information(model):
    bank = make_bank(model)
    args = cat_args(bank)
    theta, se, flags = _core.cat_ability_mle(tol=1e-12, max_iter=200, **args)
    a, c = slopes_and_offsets(bank, args["xi_mean"])
    for d in range(2):
        items = [k for k, i in enumerate(ADM) if bank["factor_id"][i] == d]
        idx, ys = ADM[items], RESP[items]
        root = score_root(a[idx], c[idx], ys)
        assert theta[d] == pytest.approx(root, abs=1e-9)
        p = sigmoid(a[idx] * theta[d] + c[idx])
        assert se[d] == pytest.approx(1 / np.sqrt(np.sum(a[idx] ** 2 * p * (1 - p))), rel=1e-12)
    assert flags == [True, True]
    assert _core.cat_ability_standard_error(args["xi_mean"], np.array(theta), ADM, **bank) == se


def test_mle_one_step_and_clamp():
    bank = make_bank("KVD2PLM")
    args = cat_args(bank)
    start = np.array([0.4, -1.0])
    theta, _, _ = _core.cat_ability_mle(start=start, max_iter=1, **args)
    a, c = slopes_and_offsets(bank, args["xi_mean"])
    for d in range(2):
        items = [k for k, i in enumerate(ADM) if bank["factor_id"][i] == d]
        idx, ys = ADM[items], RESP[items]
        p = np.clip(sigmoid(a[idx] * start[d] + c[idx]), 1e-12, 1 - 1e-12)
        step = np.sum(a[idx] * (ys - p)) / np.sum(a[idx] ** 2 * p * (1 - p))
        assert theta[d] == pytest.approx(start[d] + step, abs=1e-13)
    # a small bound clamps the step
    theta, _, _ = _core.cat_ability_mle(start=start, max_iter=1, bound=0.05, **args)
    assert [abs(t) for t in theta] == [0.05, 0.05]


def test_degenerate_patterns():
    bank = make_bank("MIRT", n_items=4, latent_dim=1)
    # dimension 0: two items both answered 1; dimension 1: nothing administered
    args = cat_args(bank, adm=np.array([0, 2], np.int64), resp=np.array([1.0, 1.0]))
    theta, se, flags = _core.cat_ability_mle(start=np.array([0.0, 0.7]), bound=4.0, **args)
    assert theta == [4.0, 0.7] and se == [np.inf, np.inf] and flags == [False, True]
    theta, se, flags = _core.cat_ability_eap(prior_mean=np.array([0.1, -0.4]), prior_sd=np.array([1.0, 0.6]), **args)
    assert 0.1 < theta[0] < 6.1 and np.isfinite(se[0])
    assert theta[1] == -0.4 and se[1] == 0.6 and flags == [True, True]
    # a prior so narrow that every even-grid node has log posterior -inf: the normaliser vanishes
    tiny = _core.cat_ability_eap(prior_mean=np.array([0.1, -0.4]), prior_sd=np.array([1e-310, 0.6]), n_quad=4, **args)
    assert tiny[0][0] == 0.1 and tiny[1][0] == 1e-310
    none = cat_args(bank, adm=np.zeros(0, np.int64), resp=np.zeros(0))
    assert _core.cat_ability_mle(**none) == ([0.0, 0.0], [np.inf, np.inf], [True, True])
    assert _core.cat_ability_eap(prior_mean=np.array([0.1, -0.4]), prior_sd=np.array([1.0, 0.6]), **none) == (
        [0.1, -0.4], [1.0, 0.6], [True, True])


def test_standard_error_item_sets():
    bank = make_bank("BIFAC2PLM")
    xi, theta = np.array([0.3, -0.1]), np.array([0.5, -0.5])
    info = np.array(_core.bank_information(theta, xi, 1, **bank)["item_info"])
    whole = _core.cat_ability_standard_error(xi, theta, None, **bank)
    fid = bank["factor_id"]
    np.testing.assert_allclose(whole, [1 / np.sqrt(info[fid == d].sum()) for d in range(2)], rtol=1e-15)
    assert _core.cat_ability_standard_error(xi, theta, np.zeros(0, np.int64), **bank) == [np.inf, np.inf]
    some = _core.cat_ability_standard_error(xi, theta, np.array([4, 1, 2], np.int64), **bank)
    np.testing.assert_allclose(some, [1 / np.sqrt(info[2] + info[4]), 1 / np.sqrt(info[1])], rtol=1e-15)


PRIOR = dict(prior_mean=np.zeros(2), prior_sd=np.ones(2))
SHARED = [
    (dict(factor_id=np.array([0, 1, 2, 0, 1, 0, 1, 0], np.int64)), "factor_id values must be in 0..n_dims-1"),
    (dict(model="rasch"), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
    (dict(administered=np.array([0, -1, 3, 2, 7, 4], np.int64)), "item indices must be non-negative"),
    (dict(device="cuda"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(b=np.full(8, np.nan)), "item bank parameters must be finite (item 0: b nan)"),
    (dict(responses=RESP[:5]), "administered and responses must have equal length"),
    (dict(responses=np.array([1.0, 0.5, 1.0, 1.0, 0.0, 0.0])), "responses must be finite 0 or 1"),
    (dict(responses=np.array([1.0, np.nan, 1.0, 1.0, 0.0, 0.0]), administered=ADM + 5),
     "responses must be finite 0 or 1"),
    (dict(administered=np.array([5, 0, 3, 2, 7, 8], np.int64)), "administered item index out of range"),
    (dict(administered=np.array([5, 0, 3, 5, 7, 9], np.int64)), "administered items must be unique"),
    (dict(xi_mean=np.zeros(3)), "xi_mean length must match latent_dim"),
    (dict(xi_mean=np.array([0.0, np.inf])), "xi_mean values must be finite"),
    (dict(tau=800.0), "latent-space weight must have a finite natural scale"),
    (dict(alpha=np.r_[np.zeros(7), 800.0]), "item discriminations must have a finite positive natural scale"),
    (dict(alpha=np.r_[-800.0, np.zeros(7)]), "item discriminations must have a finite positive natural scale"),
    (dict(zeta=np.r_[np.zeros(15), 1e200]), "CAT interaction terms must be finite"),
]
EAP_ONLY = [
    (dict(prior_sd=np.ones(3)), "prior mean/sd must have one entry per trait dimension"),
    (dict(prior_sd=np.array([1.0, 0.0]), prior_mean=np.array([np.nan, 0.0])), "prior sds must be positive and finite"),
    (dict(prior_mean=np.array([np.nan, 0.0])), "prior means must be finite"),
    (dict(administered=ADM[::-1].copy(), prior_sd=np.ones(1)), "prior mean/sd must have one entry per trait dimension"),
    (dict(n_quad=1), "n_quad must be an integer >= 2"),
    (dict(n_quad=1, prior_sd=np.full(2, np.inf)), "prior sds must be positive and finite"),
    (dict(quad_range=0.0), "quad_range must be finite and positive"),
    (dict(quad_range=np.inf, xi_mean=np.zeros(3)), "quad_range must be finite and positive"),
]
MLE_ONLY = [
    (dict(administered=np.array([0, 1, 2, 3, 4, 5, 6, 7, 0], np.int64), responses=np.zeros(9)),
     "administered cannot contain more items than the bank"),
    (dict(max_iter=0), "max_iter must be positive"),
    (dict(tol=0.0), "tol must be finite and positive"),
    (dict(tol=np.nan, bound=-1.0), "tol must be finite and positive"),
    (dict(bound=np.inf), "bound must be finite and positive"),
    (dict(start=np.zeros(3)), "start must have one value per trait dimension"),
    (dict(start=np.array([0.0, np.nan])), "start values must be finite"),
    (dict(start=np.array([0.0, np.nan]), xi_mean=np.zeros(1)), "start values must be finite"),
]


@pytest.mark.parametrize("changes,message", SHARED + EAP_ONLY)
def test_eap_messages(changes, message):
    kw = dict(cat_args(make_bank()), **PRIOR)
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.cat_ability_eap(**kw)


@pytest.mark.parametrize("changes,message", SHARED + MLE_ONLY)
def test_mle_messages(changes, message):
    kw = cat_args(make_bank())
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.cat_ability_mle(**kw)


SE_CASES = [
    (dict(device="cuda"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(administered=np.array([-2], np.int64)), "item indices must be non-negative"),
    (dict(eps_distance=-1.0), "eps_distance must be positive and finite"),
    (dict(theta=np.zeros(3)), "theta must have one value per trait dimension"),
    (dict(theta=np.array([np.nan, 0.0]), administered=np.array([9], np.int64)), "theta values must be finite"),
    (dict(administered=np.array([8], np.int64)), "administered item index out of range"),
    (dict(administered=np.array([1, 1], np.int64)), "administered items must be unique"),
    (dict(xi_mean=np.zeros(1)), "theta/xi shapes must match n_points"),
    (dict(xi_mean=np.array([0.0, np.nan])), "theta/xi values must be finite"),
]


@pytest.mark.parametrize("changes,message", SE_CASES)
def test_standard_error_messages(changes, message):
    kw = dict(xi_mean=np.zeros(2), theta=np.zeros(2), administered=None, **make_bank())
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.cat_ability_standard_error(**kw)


# ---- item selection ----

def test_select_item_maximum_information_and_ties():
    bank = make_bank("KVD2PLM", n_items=6)
    xi, theta = np.array([0.1, 0.2]), np.array([0.3, -0.4])
    info = np.array(_core.cat_item_information(theta, xi, **bank))
    order = np.argsort(-info, kind="stable")
    assert _core.cat_select_item(theta, xi, None, **bank) == order[0]
    assert _core.cat_select_item(theta, xi, np.zeros(0, np.int64), **bank) == order[0]
    assert _core.cat_select_item(theta, xi, order[:2].astype(np.int64), **bank) == order[2]
    # items 1 and 4 are identical copies and the most informative: the lower index wins
    twin = make_bank("MIRT", n_items=5, n_dims=1, latent_dim=1, alpha=np.array([0.0, 0.5, 0.0, 0.1, 0.5]),
                     b=np.array([1.0, 0.0, 2.0, 0.0, 0.0]))
    assert _core.cat_select_item(np.zeros(1), np.zeros(1), None, **twin) == 1
    assert _core.cat_select_item(np.zeros(1), np.zeros(1), np.array([1], np.int64), **twin) == 4


SELECT_CASES = [
    (dict(administered=np.array([0, 1, 2, 3, 4, 5], np.int64)), "no candidate items remain"),
    (dict(administered=np.array([6], np.int64)), "administered item index out of range"),
    (dict(administered=np.array([6], np.int64), theta=np.zeros(3)), "theta/xi shapes must match n_points"),
    (dict(administered=np.array([6], np.int64), xi_mean=np.array([np.nan, 0])), "theta/xi values must be finite"),
    (dict(administered=np.array([2, 2], np.int64)), "administered items must be unique"),
    (dict(administered=np.array([-1], np.int64)), "item indices must be non-negative"),
    (dict(alpha=np.zeros(0), b=np.zeros(0), zeta=np.zeros(0), factor_id=np.zeros(0, np.int64)),
     "no candidate items remain"),
    (dict(device="GPUs"), "device must be one of ['cpu', 'gpu', 'auto']"),
]


@pytest.mark.parametrize("changes,message", SELECT_CASES)
def test_select_item_messages(changes, message):
    kw = dict(theta=np.zeros(2), xi_mean=np.zeros(2), administered=None, **make_bank(n_items=6))
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.cat_select_item(**kw)


# ---- adaptive EAP step ----

def gh_posterior(bank, y, administered, mean, sd, q):
    """Per-dimension posterior mean and SD of a MIRT bank on the probabilists' Gauss-Hermite grid."""
    nodes, w = hermegauss(q)
    w = w / w.sum()
    a, c = slopes_and_offsets(bank, np.zeros(bank["latent_dim"]))
    out_m, out_s = [], []
    for d in range(bank["n_dims"]):
        th = mean[d] + sd[d] * nodes
        like = np.ones(q)
        for i in np.flatnonzero(administered & (bank["factor_id"] == d)):
            p = sigmoid(a[i] * th + c[i])
            like = like * (p if y[i] == 1 else 1 - p)
        post = w * like / (w * like).sum()
        m = (post * th).sum()
        out_m.append(m), out_s.append(np.sqrt((post * (th - m) ** 2).sum()))
    return np.array(out_m), np.array(out_s)


def test_next_item_step():
    bank = make_bank("MIRT", n_items=9, n_dims=3, latent_dim=1)
    administered = np.zeros(9, bool)
    administered[[0, 4, 5]] = True  # dims 0, 1, 2 each have one answered item
    y = np.full(9, np.nan)
    y[[0, 4, 5]] = [1.0, 0.0, 1.0]
    mean, sd = np.array([0.0, 0.5, -0.5]), np.array([1.0, 1.5, 0.9])
    r = _core.cat_next_item(y, administered, prior_mean=mean, prior_sd=sd, q_theta=31, device="cpu", **bank)
    assert list(r) == ["theta_eap", "theta_sd", "xi_eap", "target_dim", "ranked_items", "ranked_info"]
    ref_m, ref_s = gh_posterior(bank, y, administered, mean, sd, 31)
    np.testing.assert_allclose(r["theta_eap"], ref_m, atol=1e-12)
    np.testing.assert_allclose(r["theta_sd"], ref_s, atol=1e-12)
    assert r["xi_eap"] == [0.0]
    assert r["target_dim"] == int(np.argmax(ref_s))
    info = np.array(_core.cat_item_information(np.array(r["theta_eap"]), np.zeros(1), **bank))
    cand = [i for i in range(9) if not administered[i] and bank["factor_id"][i] == r["target_dim"]]
    assert r["ranked_items"] == sorted(cand, key=lambda i: -info[i])
    assert r["ranked_info"] == [info[i] for i in r["ranked_items"]]


def test_next_item_latent_model_ranks_at_posterior_means():
    bank = make_bank("KVD2PLM", n_items=8, n_dims=2, latent_dim=1)
    administered = np.array([True, False, True, False, False, False, True, False])
    y = np.where(administered, [1.0, 0, 0.0, 0, 0, 0, 1.0, 0], np.nan)
    r = _core.cat_next_item(y, administered, q_xi=7, **PRIOR, **bank)
    info = _core.cat_item_information(np.array(r["theta_eap"]), np.array(r["xi_eap"]), **bank)
    assert r["ranked_info"] == [info[i] for i in r["ranked_items"]]
    assert r["ranked_info"] == sorted(r["ranked_info"], reverse=True)


def test_next_item_targeting_fallback_and_ties():
    # two identical dimensions with nothing answered: equal SDs target dimension 1
    twin = make_bank("MIRT", n_items=4, n_dims=2, latent_dim=1, alpha=np.zeros(4), b=np.zeros(4))
    r = _core.cat_next_item(np.zeros(4), np.zeros(4, bool), **PRIOR, **twin)
    assert r["target_dim"] == 1 and r["ranked_items"] == [1, 3]  # equal information: ascending order
    # all items of the target dimension taken: rank every remaining item
    # (a weak item keeps dimension 1 the most uncertain once a strong item of dimension 0 is answered)
    mixed = make_bank("MIRT", n_items=4, n_dims=2, latent_dim=1, alpha=np.array([1.5, 0.0, 0.3, -5.0]),
                      b=np.array([0.0, 0.0, 2.0, 0.0]), factor_id=np.array([0, 0, 0, 1], np.int64))
    done = np.array([True, False, False, True])
    r = _core.cat_next_item(np.array([1.0, np.nan, np.nan, 0.0]), done, **PRIOR, **mixed)
    info = _core.cat_item_information(np.array(r["theta_eap"]), np.zeros(1), **mixed)
    assert r["target_dim"] == 1 and r["ranked_items"] == sorted([1, 2], key=lambda i: -info[i])
    r = _core.cat_next_item(np.zeros(4), np.ones(4, bool), **PRIOR, **twin)
    assert r["ranked_items"] == [] and r["ranked_info"] == []


NEXT_CASES = [
    (dict(y=np.zeros(7)), "y and administered must have length n_items"),
    (dict(administered=np.zeros(9, bool)), "y and administered must have length n_items"),
    (dict(y=np.r_[np.nan, np.zeros(7)]), "administered responses must be 0 or 1"),
    (dict(y=np.r_[0.5, np.zeros(7)]), "administered responses must be 0 or 1"),
    (dict(prior_mean=np.zeros(1)), "prior mean/sd must have one entry per trait dimension"),
    (dict(q_theta=0), "unsupported quadrature size 0"),
    (dict(latent_dim=4, zeta=np.zeros(32), q_xi=2),
     "tensor Gauss-Hermite supports latent_dim <= 3; use Halton/MonteCarlo"),
    (dict(xi_rule="sobol"), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
    (dict(device=""), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(eps_distance=np.nan), "eps_distance must be positive and finite"),
]


@pytest.mark.parametrize("changes,message", NEXT_CASES)
def test_next_item_messages(changes, message):
    administered = np.r_[True, np.zeros(7, bool)]
    kw = dict(y=np.r_[1.0, np.full(7, np.nan)], administered=administered, q_xi=5, **PRIOR, **make_bank())
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.cat_next_item(**kw)


# ---- devices and threads ----

def adaptive_results(bank, device, with_next=True):
    """Standard errors, MLE with its errors, item choice and (unless told not to) next item under
    `device`."""
    args = cat_args(bank)
    y, adm = np.r_[1.0, np.zeros(7)], np.r_[True, np.zeros(7, bool)]
    out = dict(se=_core.cat_ability_standard_error(args["xi_mean"], np.array([0.3, -0.4]), ADM, device=device,
                                                   **bank),
               mle=_core.cat_ability_mle(device=device, **args),
               pick=_core.cat_select_item(np.zeros(2), np.zeros(2), None, device=device, **bank))
    if with_next:
        out["next"] = _core.cat_next_item(y, adm, q_xi=5, device=device, **PRIOR, **bank)
    return out


def test_gpu_information_in_adaptive_steps(webgpu, capfd):
    # Standard errors, MLE errors, item choice and the next-item ranking use the bank-information pass,
    # which every adapter runs: no information notice, f32 information (errors to 1e-5 relative).
    # Adaptive EAP has no GPU path; the next item's EAP step may run on the adapter or decline with
    # its own notice.
    bank = make_bank()
    cpu = adaptive_results(bank, "cpu")
    assert capfd.readouterr().err == ""
    gpu = adaptive_results(bank, "gpu")
    assert capfd.readouterr().err in ("", EAP_NOTICE)
    np.testing.assert_allclose(gpu["se"], cpu["se"], rtol=1e-5)
    assert gpu["mle"][0] == cpu["mle"][0] and gpu["mle"][2] == cpu["mle"][2]  # (theta, se, finite)
    np.testing.assert_allclose(gpu["mle"][1], cpu["mle"][1], rtol=1e-5)
    assert gpu["pick"] == cpu["pick"]
    assert gpu["next"]["ranked_items"] == cpu["next"]["ranked_items"]
    np.testing.assert_allclose(gpu["next"]["ranked_info"], cpu["next"]["ranked_info"], rtol=1e-5, atol=1e-6)


def test_gpu_standard_error_far_from_the_items(webgpu, capfd):
    # Three items 19..21 logits from the ability: P rounds to 1 in f32, and information formed as
    # P (1 - P) would be 0 and the standard error inf. The information keeps f32 relative accuracy
    # (the kernel's logit is off by a few ulps, 2e-6 of the information), half that in the error.
    bank = make_bank("MIRT", n_items=3, n_dims=1, latent_dim=1, alpha=np.zeros(3), b=np.array([20.0, 21.0, 19.0]))
    cpu = _core.cat_ability_standard_error(np.zeros(1), np.zeros(1), None, device="cpu", **bank)
    gpu = _core.cat_ability_standard_error(np.zeros(1), np.zeros(1), None, device="gpu", **bank)
    assert capfd.readouterr().err == ""
    # 1 - P of the CPU's f64 P loses eight digits of its sixteen here.
    p = sigmoid(-np.array([20.0, 21.0, 19.0]))
    assert cpu[0] == pytest.approx(1 / np.sqrt(np.sum(p * (1 - p))), rel=1e-7) and cpu[0] == pytest.approx(10896.50)
    assert gpu[0] == pytest.approx(cpu[0], rel=1e-5)


def test_gpu_notices(capfd):
    # A slope of exp(89) overflows f32: the information pass declines (as it does without any adapter),
    # so "gpu" returns the CPU results with one information notice per call; "auto" is silent. (The
    # next-item step also runs EAP scoring, whose GPU path is another pass's.)
    bank = make_bank()
    bank["alpha"][0] = 89.0
    args = cat_args(bank)
    cpu = adaptive_results(bank, "cpu", with_next=False)
    eap_cpu = _core.cat_ability_eap(device="cpu", **PRIOR, **args)
    assert capfd.readouterr().err == ""
    assert _core.cat_ability_eap(device="gpu", **PRIOR, **args) == eap_cpu
    assert capfd.readouterr().err == ""  # no GPU path: no notice
    for device, notices in [("gpu", INFO_NOTICE * 3), ("auto", "")]:
        assert adaptive_results(bank, device, with_next=False) == cpu
        assert capfd.readouterr().err == notices


def on_one_cpu(fn):
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, saved)


def test_independent_of_worker_count():
    bank = make_bank("KVD2PLM", n_items=40, n_dims=10)
    rng = np.random.default_rng(5)
    adm = rng.permutation(40)[:25].astype(np.int64)
    args = cat_args(bank, adm=adm, resp=(rng.random(25) < 0.5).astype(float))
    prior = dict(prior_mean=rng.normal(0, 0.3, 10), prior_sd=np.full(10, 1.1))
    run = lambda: (_core.cat_ability_eap(**prior, **args), _core.cat_ability_mle(**args))
    assert on_one_cpu(run) == run()


def test_sizes_no_data_bounds_are_capped():
    bank = make_bank("MIRT", n_dims=2)
    args = cat_args(bank)
    with pytest.raises(ValueError, match=re.escape("n_quad 10001 exceeds the cap 10000")):
        _core.cat_ability_eap(prior_mean=np.zeros(2), prior_sd=np.ones(2), n_quad=10001, **args)
    # Dimensions without items are allowed; their count sizes the result, so it is capped.
    wide = cat_args(dict(bank, n_dims=1000))
    assert len(_core.cat_ability_mle(**wide)[0]) == 1000
    with pytest.raises(ValueError, match=re.escape("n_dims 1001 exceeds the cap 1000")):
        _core.cat_ability_mle(**cat_args(dict(bank, n_dims=1001)))
    with pytest.raises(ValueError, match=re.escape("n_dims 18446744073709551615 exceeds the cap 1000")):
        _core.cat_ability_mle(**cat_args(dict(bank, n_dims=2**64 - 1)))
