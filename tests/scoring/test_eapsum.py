"""Summed-score EAP tables against brute-force enumeration of response patterns on the quadrature
grid, table lookup, every argument check verbatim, the GPU passes against the CPU, their declines and
notices, and independence from the worker count."""

import itertools
import os
import re

import numpy as np
import pytest
from numpy.polynomial.hermite_e import hermegauss
from scipy.special import log_expit, logsumexp

from vozo_ortavel import _core

TABLE_NOTICE = ("vozo-ortavel: GPU EAPsum tables requested but no usable GPU adapter was found or the table "
                "exceeds GPU bounds; falling back to the CPU implementation.\n")
SCORE_NOTICE = ("vozo-ortavel: GPU EAPsum scoring requested but no usable GPU adapter was found or the request "
                "exceeds GPU bounds; falling back to the CPU implementation.\n")


def make_bank(model="MIRT", factor_id=(0, 0, 1, 0, 1, 0, 1), n_dims=2, latent_dim=1, seed=7, **changes):
    rng = np.random.default_rng(seed)
    n = len(factor_id)
    bank = dict(alpha=rng.normal(0, 0.4, n), b=rng.normal(0, 1, n), zeta=rng.normal(0, 0.8, n * latent_dim),
                tau=-0.4, factor_id=np.array(factor_id, np.int64), model=model, n_dims=n_dims,
                latent_dim=latent_dim, eps_distance=1e-3)
    bank.update(changes)
    return bank


def grid_logits(bank, d, mean, sd, q_theta, q_xi):
    """Logits of dimension d's items at every grid cell (theta node major), the cells' theta and log weights."""
    t_nodes, t_w = hermegauss(q_theta)
    t_w = t_w / t_w.sum()
    model = bank["model"]
    if model == "MIRT":
        x_nodes, x_w = np.zeros(1), np.ones(1)
    else:
        x_nodes, x_w = hermegauss(q_xi)
        x_w = x_w / x_w.sum()
    a = np.ones(len(bank["b"])) if model in ("KVDRM", "ULSRM") else np.exp(bank["alpha"])
    items = np.flatnonzero(bank["factor_id"] == d)
    zeta = bank["zeta"][items][:, None]  # latent_dim 1
    theta = np.repeat(mean[d] + sd[d] * t_nodes, len(x_nodes))
    x = np.tile(x_nodes, q_theta)[None, :]
    eta = a[items][:, None] * theta[None, :] + bank["b"][items][:, None]
    if model == "BIFAC2PLM":
        eta = eta + zeta * x
    elif model != "MIRT":
        eta = eta - np.exp(bank["tau"]) * np.sqrt(bank["eps_distance"] + (x - zeta) ** 2)
    return eta, theta, np.log(np.outer(t_w, x_w).ravel())


def brute_force_tables(bank, mean, sd, q_theta, q_xi):
    """Tables by enumerating every 0/1 pattern of each dimension's items at every grid cell."""
    tables = []
    for d in range(bank["n_dims"]):
        eta, theta, log_w = grid_logits(bank, d, mean, sd, q_theta, q_xi)
        p = 1 / (1 + np.exp(-eta))
        m = len(eta)
        prob, m1, m2 = np.zeros(m + 1), np.zeros(m + 1), np.zeros(m + 1)
        for pattern in itertools.product([0, 1], repeat=m):
            pat = np.array(pattern)[:, None]
            like = np.exp(log_w) * np.prod(np.where(pat == 1, p, 1 - p), axis=0)
            s = pat.sum()
            prob[s] += like.sum()
            m1[s] += (like * theta).sum()
            m2[s] += (like * theta ** 2).sum()
        eap = m1 / prob
        tables.append(dict(dim=d, n_items_dim=m, score_prob=prob, eap=eap, sd=np.sqrt(m2 / prob - eap ** 2)))
    return tables


def log_domain_tables(bank, mean, sd, q_theta, q_xi):
    """Tables by adding one item at a time to each cell's score distribution held in logs (no
    underflow at any size): log score probabilities, posterior means and SDs (about the mean)."""
    tables = []
    for d in range(bank["n_dims"]):
        eta, theta, log_w = grid_logits(bank, d, mean, sd, q_theta, q_xi)
        lp, lq = log_expit(eta), log_expit(-eta)
        m = len(eta)
        dist = np.full((m + 1, len(theta)), -np.inf)
        dist[0] = 0.0
        for k in range(m):
            dist[1:k + 2] = np.logaddexp(dist[1:k + 2] + lq[k], dist[:k + 1] + lp[k])
            dist[0] += lq[k]
        joint = dist + log_w
        log_prob = logsumexp(joint, axis=1)
        post = np.exp(joint - log_prob[:, None])
        eap = post @ theta
        var = (post * (theta[None, :] - eap[:, None]) ** 2).sum(1)
        tables.append(dict(log_prob=log_prob, eap=eap, sd=np.sqrt(var)))
    return tables


def compare(got, want):
    assert [t["dim"] for t in got] == [t["dim"] for t in want]
    for g, w in zip(got, want):
        assert list(g) == ["dim", "n_items_dim", "score_prob", "eap", "sd"]
        assert g["n_items_dim"] == w["n_items_dim"]
        for key in ("score_prob", "eap", "sd"):
            np.testing.assert_allclose(g[key], w[key], rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("model", ["MIRT", "KVD2PLM", "BIFAC2PLM", "KVDRM"])
def test_tables_match_brute_force(model):
    bank = make_bank(model)
    mean, sd = np.array([0.4, -0.3]), np.array([1.3, 0.7])
    got = _core.eapsum_tables(prior_mean=mean, prior_sd=sd, q_theta=15, q_xi=5, device="cpu", **bank)
    compare(got, brute_force_tables(bank, mean, sd, 15, 5))
    for t in got:
        assert sum(t["score_prob"]) == pytest.approx(1.0, abs=1e-13)


def test_table_edge_cases():
    prior = dict(prior_mean=np.array([0.0, 0.25, -1.0]), prior_sd=np.array([1.0, 2.0, 0.5]))
    one = make_bank(factor_id=(0,), n_dims=3, alpha=np.zeros(1), b=np.zeros(1))
    tables = _core.eapsum_tables(**prior, **one)
    t0 = tables[0]
    assert t0["score_prob"] == pytest.approx([0.5, 0.5], abs=1e-15)
    assert t0["eap"][0] == pytest.approx(-t0["eap"][1], abs=1e-15) and t0["sd"][0] == pytest.approx(t0["sd"][1])
    # dimensions without items keep the prior
    assert tables[1:] == [dict(dim=1, n_items_dim=0, score_prob=[1.0], eap=[0.25], sd=[2.0]),
                          dict(dim=2, n_items_dim=0, score_prob=[1.0], eap=[-1.0], sd=[0.5])]
    # MIRT tables do not depend on the latent node rule
    bank = make_bank()
    base = _core.eapsum_tables(prior_mean=np.zeros(2), prior_sd=np.ones(2), **bank)
    assert _core.eapsum_tables(prior_mean=np.zeros(2), prior_sd=np.ones(2), xi_rule="mc", xi_points=3,
                               xi_seed=9, **bank) == base


def flatten(tables):
    offsets = np.cumsum([0] + [len(t["eap"]) for t in tables]).astype(np.int64)
    return dict(table_offsets=offsets, table_eap=np.concatenate([t["eap"] for t in tables]),
                table_sd=np.concatenate([t["sd"] for t in tables]))


def test_lookup_reproduces_tables():
    bank = make_bank("KVD2PLM")
    tables = _core.eapsum_tables(prior_mean=np.zeros(2), prior_sd=np.ones(2), q_xi=5, **bank)
    rng = np.random.default_rng(3)
    n_persons, n_items = 40, len(bank["b"])
    y = (rng.random((n_persons, n_items)) < 0.5).astype(float)
    y[0] = 1.0
    y[1] = 0.0
    r = _core.score_eapsum(y.ravel(), np.ones(y.size, bool), n_persons, bank["factor_id"], 2, **flatten(tables))
    assert list(r) == ["theta_eap", "theta_sd", "n_observed"]
    scores = np.stack([y[:, bank["factor_id"] == d].sum(1).astype(int) for d in range(2)], 1)
    want_eap = [[tables[d]["eap"][s] for d, s in enumerate(row)] for row in scores]
    want_sd = [[tables[d]["sd"][s] for d, s in enumerate(row)] for row in scores]
    assert r["theta_eap"] == list(np.ravel(want_eap)) and r["theta_sd"] == list(np.ravel(want_sd))
    assert r["theta_eap"][:2] == [tables[0]["eap"][-1], tables[1]["eap"][-1]]
    assert r["theta_eap"][2:4] == [tables[0]["eap"][0], tables[1]["eap"][0]]
    assert r["n_observed"] == [n_items] * n_persons


def test_lookup_without_items_or_persons():
    flat = dict(table_offsets=np.array([0, 1, 2], np.int64), table_eap=np.array([0.1, 0.2]),
                table_sd=np.array([1.0, -0.0]))
    r = _core.score_eapsum(np.zeros(0), np.zeros(0, bool), 3, np.zeros(0, np.int64), 2, **flat)
    assert r == dict(theta_eap=[0.1, 0.2] * 3, theta_sd=[1.0, -0.0] * 3, n_observed=[0, 0, 0])
    r = _core.score_eapsum(np.zeros(0), np.zeros(0, bool), 0, np.array([0, 1], np.int64), 2,
                           table_offsets=np.array([0, 2, 4], np.int64), table_eap=np.zeros(4), table_sd=np.ones(4))
    assert r == dict(theta_eap=[], theta_sd=[], n_observed=[])


TABLE_CASES = [
    (dict(factor_id=np.array([0, 2, 0], np.int64)), "factor_id values must be in 0..n_dims-1"),
    (dict(model="mirt2"), "model must be one of ['MIRT', 'KVD2PLM', 'KVDRM', 'ULS2PLM', 'ULSRM', 'BIFAC2PLM']"),
    (dict(xi_rule="grid"), "xi_rule must be one of ['gh', 'qmc', 'mc']"),
    (dict(device="metal"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(b=np.zeros(2)), "item bank arrays have inconsistent lengths"),
    (dict(tau=np.inf), "item bank parameters must be finite (tau inf)"),
    (dict(eps_distance=0.0, model="MIRT"), "eps_distance must be positive and finite"),
    (dict(prior_sd=np.array([1.0])), "prior mean/sd must have one entry per trait dimension"),
    (dict(prior_sd=np.array([1.0, -1.0])), "prior sds must be positive and finite"),
    (dict(prior_mean=np.array([0.0, np.inf])), "prior means must be finite"),
    (dict(q_theta=0), "unsupported quadrature size 0"),
    (dict(xi_rule="qmc", xi_points=0), "Halton rule needs n >= 1"),
    (dict(q_theta=0, prior_mean=np.array([0.0, np.inf])), "prior means must be finite"),
    # 3 items and 2 dimensions x 21 theta nodes x 1e6 Halton nodes
    (dict(xi_rule="qmc", xi_points=1_000_000), "marginal tables of 1 contexts x 5 items and dimensions x 21 theta "
                                               "nodes x 1000000 xi nodes exceed the 100000000-cell budget"),
]


@pytest.mark.parametrize("changes,message", TABLE_CASES)
def test_table_messages(changes, message):
    kw = dict(prior_mean=np.zeros(2), prior_sd=np.ones(2),
              **make_bank("KVD2PLM", factor_id=(0, 1, 0), latent_dim=1))
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.eapsum_tables(**kw)


Y = np.array([1.0, 0.0, 1.0, 0.0, 0.0, 1.0])  # 2 persons x 3 items
SCORE_CASES = [
    (dict(factor_id=np.array([0, -1, 1], np.int64)), "factor_id values must be non-negative"),
    (dict(table_offsets=np.array([0, -3, 5], np.int64)), "table offsets must be non-negative"),
    (dict(table_offsets=np.array([0, 3], np.int64)), "table_offsets must have length n_dims + 1 and start at zero"),
    (dict(table_offsets=np.array([1, 3, 5], np.int64)), "table_offsets must have length n_dims + 1 and start at zero"),
    (dict(table_offsets=np.array([0, 3, 3], np.int64)),
     "table offsets must be strictly increasing and end at the table value length"),
    (dict(table_offsets=np.array([0, 3, 4], np.int64)),
     "table offsets must be strictly increasing and end at the table value length"),
    (dict(table_sd=np.ones(4)), "table offsets must be strictly increasing and end at the table value length"),
    (dict(device="gpu0"), "device must be one of ['cpu', 'gpu', 'auto']"),
    (dict(n_dims=0, factor_id=np.zeros(0, np.int64), table_offsets=np.array([0], np.int64), table_eap=np.zeros(0),
          table_sd=np.zeros(0), y=np.zeros(0), observed=np.zeros(0, bool)), "n_dims must be positive"),
    (dict(n_persons=2 ** 63), "n_persons * n_items overflows usize"),
    (dict(y=Y[:5]), "y and observed must both have length n_persons * n_items"),
    (dict(y=np.r_[Y[:5], 2.0]), "observed responses must be 0 or 1"),
    (dict(factor_id=np.array([0, 2, 1], np.int64)), "factor_id values must be in 0..n_dims-1"),
    (dict(observed=np.r_[np.ones(5, bool), False]), "eapsum scoring requires complete responses within each dimension"),
    (dict(observed=np.r_[np.ones(5, bool), False], y=np.r_[Y[:5], np.nan]),
     "eapsum scoring requires complete responses within each dimension"),
    (dict(table_offsets=np.array([0, 2, 5], np.int64)), "eapsum table lengths do not match factor_id"),
    (dict(table_eap=np.array([0.0, 0.1, np.nan, 0.0, 0.0])), "eapsum table values must be finite and SDs non-negative"),
    (dict(table_sd=np.array([1.0, 1.0, 1.0, 1.0, -1e-300])),
     "eapsum table values must be finite and SDs non-negative"),
]


@pytest.mark.parametrize("changes,message", SCORE_CASES)
def test_score_messages(changes, message):
    # dimension 0 holds items 0 and 2 (3 table entries), dimension 1 item 1 (2 entries)
    kw = dict(y=Y, observed=np.ones(6, bool), n_persons=2, factor_id=np.array([0, 1, 0], np.int64), n_dims=2,
              table_offsets=np.array([0, 3, 5], np.int64), table_eap=np.zeros(5), table_sd=np.ones(5))
    kw.update(changes)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.score_eapsum(**kw)


GPU_BANKS = [
    ("MIRT", {}),
    ("KVD2PLM", {}),
    ("BIFAC2PLM", {}),
    ("KVDRM", {}),
    # items nearly certain to be answered 1 or 0 (intercepts 17 to 19 and -18): f32 rounds their P to
    # 1 over most of the grid, so 1 - P must come from ln P to keep the improbable scores (down to
    # 2e-21) accurate
    ("MIRT", dict(alpha=np.zeros(7), b=np.array([18.0, 17.0, -18.0, 0.2, 0.5, -0.3, 19.0]))),
]


@pytest.mark.parametrize("model,changes", GPU_BANKS)
def test_gpu_tables_agree_with_cpu(webgpu, capfd, model, changes):
    # Three dimensions, the last without items. The kernels sum in f32: score probabilities agree to
    # 1e-5 relative (measured 3.7e-7), posterior means and SDs to 1e-5 absolute (measured 7.7e-7 and
    # 1.6e-7).
    bank = make_bank(model, factor_id=(0, 0, 1, 0, 1, 0, 0), n_dims=3, **changes)
    prior = dict(prior_mean=np.array([0.4, -0.3, 0.2]), prior_sd=np.array([1.3, 0.7, 0.9]), q_theta=21, q_xi=5)
    cpu = _core.eapsum_tables(device="cpu", **prior, **bank)
    gpu = _core.eapsum_tables(device="gpu", **prior, **bank)
    assert capfd.readouterr().err == ""
    assert [list(t) for t in gpu] == [list(t) for t in cpu]
    for g, c in zip(gpu, cpu):
        assert (g["dim"], g["n_items_dim"]) == (c["dim"], c["n_items_dim"])
        np.testing.assert_allclose(g["score_prob"], c["score_prob"], rtol=1e-5, atol=0)
        np.testing.assert_allclose(g["eap"], c["eap"], rtol=0, atol=1e-5)
        np.testing.assert_allclose(g["sd"], c["sd"], rtol=0, atol=1e-5)
        # renormalised: the largest probability is 1 minus the others
        k = int(np.argmax(g["score_prob"]))
        assert g["score_prob"][k] == 1.0 - sum(g["score_prob"][:k] + g["score_prob"][k + 1:])
    assert gpu[2]["score_prob"] == [1.0]
    # the prior from its 105 weighted nodes, in f32
    assert gpu[2]["eap"] == pytest.approx([0.2], abs=5e-7) and gpu[2]["sd"] == pytest.approx([0.9], abs=5e-7)
    assert gpu != cpu  # the values did come from f32 arithmetic


def extreme_bank(model, n_items, n_dims, slopes, intercepts, seed):
    rng = np.random.default_rng(seed)
    if intercepts == "+-20":
        b = rng.choice([-20.0, 20.0], n_items) * rng.uniform(0.9, 1.0, n_items)
    else:
        b = rng.uniform(-20.0, 20.0, n_items)
    alpha = np.log(rng.uniform(5.0, 12.0, n_items)) if slopes == "5-12" else rng.normal(0.0, 0.4, n_items)
    return make_bank(model, factor_id=tuple(np.arange(n_items) % n_dims), n_dims=n_dims, seed=seed, alpha=alpha, b=b)


EXTREME_BANKS = [
    # ten items with intercept 16: scores 0 and 1 have probabilities 9e-50 and 3e-45 at the prior
    ("reproducer", make_bank("MIRT", factor_id=(0,) * 10, n_dims=1, alpha=np.zeros(10), b=np.full(10, 16.0),
                             zeta=np.zeros(10)), 21),
    ("250 items +-20", extreme_bank("MIRT", 250, 1, "ordinary", "+-20", 1), 21),
    ("250 items, slopes 5-12", extreme_bank("MIRT", 250, 1, "5-12", "uniform", 2), 21),
    ("60 items, slopes 5-12, +-20", extreme_bank("MIRT", 60, 1, "5-12", "+-20", 3), 41),
    ("2 x 40 latent items, slopes 5-12", extreme_bank("KVD2PLM", 80, 2, "5-12", "uniform", 4), 11),
]


def one_trait_bank(b, alpha=None):
    n = len(b)
    return make_bank("MIRT", factor_id=(0,) * n, n_dims=1, alpha=np.zeros(n) if alpha is None else alpha,
                     b=np.asarray(b, float), zeta=np.zeros(n))


def ordinary_bank(n_items, seed):
    rng = np.random.default_rng(seed)
    return one_trait_bank(rng.normal(0.0, 1.0, n_items), alpha=rng.normal(0.0, 0.3, n_items))


UNDERFLOW_BANKS = [
    # slope 1, intercepts +20 and -20 in turn: 84 scores have probabilities below 1e-300
    ("250 items, +20 and -20 in turn", one_trait_bank(np.where(np.arange(250) % 2 == 0, 20.0, -20.0))),
    # every score probability representable (down to 1e-18), but 1 - P of an item rounds to 0 or
    # keeps few digits
    ("3 items at 40", one_trait_bank([40.0] * 3)),
    ("3 items at 36", one_trait_bank([36.0] * 3)),
    ("one item at 40 among 20", one_trait_bank(np.r_[np.random.default_rng(5).normal(0.0, 1.0, 20), 40.0])),
]


@pytest.mark.parametrize("name,bank", UNDERFLOW_BANKS + [(c[0], c[1]) for c in EXTREME_BANKS],
                         ids=[c[0] for c in UNDERFLOW_BANKS] + [c[0] for c in EXTREME_BANKS])
def test_cpu_tables_of_extreme_banks(name, bank):
    # Each score's moments are summed at the score's own scale: every posterior mean and SD agrees
    # with the log-domain tables (measured within 5e-13), every probability f64 holds to 1e-12
    # relative; the others are below 1e-300, never the prior's stand-in.
    n_dims = bank["n_dims"]
    prior = dict(prior_mean=np.zeros(n_dims), prior_sd=np.ones(n_dims), q_theta=41, q_xi=5)
    got = _core.eapsum_tables(device="cpu", **prior, **bank)
    exact = log_domain_tables(bank, prior["prior_mean"], prior["prior_sd"], 41, 5)
    for g, x in zip(got, exact):
        np.testing.assert_allclose(g["eap"], x["eap"], rtol=0, atol=1e-9)
        np.testing.assert_allclose(g["sd"], x["sd"], rtol=0, atol=1e-9)
        held = x["log_prob"] > np.log(1e-300)
        np.testing.assert_allclose(np.array(g["score_prob"])[held], np.exp(x["log_prob"][held]), rtol=1e-12, atol=0)
        assert all(np.array(g["score_prob"])[~held] < 2e-300)
    if name == "250 items, +20 and -20 in turn":
        assert (~held).sum() == 84
        assert got[0]["eap"][0] == pytest.approx(-11.6149, abs=1e-4)
    if name == "3 items at 40":
        # a score short of 3 by k: the prior times exp(-k theta), a normal of mean -k
        assert got[0]["eap"] == pytest.approx([-3.0, -2.0, -1.0, 0.0], abs=1e-12)


@pytest.mark.parametrize("n_items,seed", [(200, 1), (1000, 2)])
def test_cpu_tables_of_ordinary_banks(n_items, seed):
    # Nothing is lost in the ordinary case: tables to 1e-12 relative of the log-domain ones.
    bank = ordinary_bank(n_items, seed)
    prior = dict(prior_mean=np.array([0.3]), prior_sd=np.array([1.2]), q_theta=41)
    got = _core.eapsum_tables(device="cpu", **prior, **bank)[0]
    exact = log_domain_tables(bank, prior["prior_mean"], prior["prior_sd"], 41, 5)[0]
    np.testing.assert_allclose(got["score_prob"], np.exp(exact["log_prob"]), rtol=1e-12, atol=0)
    np.testing.assert_allclose(got["eap"], exact["eap"], rtol=1e-12, atol=0)
    np.testing.assert_allclose(got["sd"], exact["sd"], rtol=1e-12, atol=0)


@pytest.mark.parametrize("name,bank,q_theta", EXTREME_BANKS, ids=[c[0] for c in EXTREME_BANKS])
def test_gpu_tables_of_extreme_banks(webgpu, capfd, name, bank, q_theta):
    # Score probabilities far below the f32 range at every node (down to 1e-664 in the 250-item bank):
    # the GPU tables agree with the log-domain tables, their probabilities to 1e-5 relative wherever
    # f64 holds them (measured: means 2.6e-6, SDs 0.003 of the tolerance, probabilities 2.5e-6), and
    # with the CPU's.
    n_dims = bank["n_dims"]
    prior = dict(prior_mean=np.linspace(0.0, 0.4, n_dims), prior_sd=np.linspace(1.0, 0.8, n_dims),
                 q_theta=q_theta, q_xi=5)
    cpu = _core.eapsum_tables(device="cpu", **prior, **bank)
    gpu = _core.eapsum_tables(device="gpu", **prior, **bank)
    assert capfd.readouterr().err == ""
    exact = log_domain_tables(bank, prior["prior_mean"], prior["prior_sd"], q_theta, 5)
    for g, c, x in zip(gpu, cpu, exact):
        assert g != c
        np.testing.assert_allclose(g["eap"], x["eap"], rtol=0, atol=1e-5)
        np.testing.assert_allclose(g["sd"], x["sd"], rtol=1e-3, atol=1e-5)
        held = x["log_prob"] > np.log(1e-300)
        np.testing.assert_allclose(np.array(g["score_prob"])[held], np.exp(x["log_prob"][held]), rtol=1e-5, atol=0)
        assert all(np.array(g["score_prob"])[~held] < 2e-300)
        for key in ("eap", "sd"):
            np.testing.assert_allclose(g[key], c[key], rtol=1e-3, atol=1e-5)
    if name == "reproducer":
        assert gpu[0]["eap"][:2] == pytest.approx([-7.8044, -7.7147], abs=1e-4)
        assert gpu[0]["sd"][:2] == pytest.approx([0.2227, 0.3823], abs=1e-4)


def test_gpu_lookup_returns_the_tables_in_f32(webgpu, capfd):
    # The lookup only copies table entries: every value is the f32 rounding of the CPU's.
    bank = make_bank("KVD2PLM")
    tables = _core.eapsum_tables(prior_mean=np.zeros(2), prior_sd=np.ones(2), q_xi=5, device="cpu", **bank)
    rng = np.random.default_rng(5)
    n_persons, n_items = 300, len(bank["b"])
    y = (rng.random(n_persons * n_items) < 0.5).astype(float)
    args = (y, np.ones(y.size, bool), n_persons, bank["factor_id"], 2)
    cpu = _core.score_eapsum(*args, device="cpu", **flatten(tables))
    gpu = _core.score_eapsum(*args, device="gpu", **flatten(tables))
    assert capfd.readouterr().err == ""
    for key in ("theta_eap", "theta_sd"):
        assert gpu[key] == [float(v) for v in np.float32(cpu[key])]
    assert gpu["n_observed"] == cpu["n_observed"]
    assert gpu != cpu


def test_gpu_declines_with_notices(capfd):
    # Declines decided on the host, whatever the adapter (or without one): a dimension of 257 items
    # (the recursion holds at most 256), a prior SD beyond f32, a table SD beyond f32 or below its
    # normal range (kept to fewer digits, or flushed to 0), no persons.
    # "gpu" writes the notice and returns the CPU result; "auto" falls back silently.
    wide = make_bank("MIRT", factor_id=(0,) * 257 + (1,), n_dims=2)
    prior = dict(prior_mean=np.zeros(2), prior_sd=np.ones(2), q_theta=5)
    huge = make_bank("KVD2PLM")
    huge_prior = dict(prior_mean=np.zeros(2), prior_sd=np.array([1.0, 1e39]), q_xi=3)
    cpu_wide = _core.eapsum_tables(device="cpu", **prior, **wide)
    cpu_huge = _core.eapsum_tables(device="cpu", **huge_prior, **huge)
    flat = dict(table_offsets=np.array([0, 3, 5], np.int64), table_eap=np.zeros(5),
                table_sd=np.array([1.0, 1e39, 1.0, 1.0, 1.0]))
    args = (np.array([1.0, 0.0, 1.0]), np.ones(3, bool), 1, np.array([0, 1, 0], np.int64), 2)
    cpu_scores = _core.score_eapsum(*args, device="cpu", **flat)
    tiny = dict(flat, table_sd=np.array([1.0, 1e-40, 1.0, 1.0, 1.0]))
    cpu_tiny = _core.score_eapsum(*args, device="cpu", **tiny)
    empty = (np.zeros(0), np.zeros(0, bool), 0, np.array([0, 1, 0], np.int64), 2)
    assert capfd.readouterr().err == ""
    for device, notices in (("GPU", 1), ("auto", 0)):
        assert _core.eapsum_tables(device=device, **prior, **wide) == cpu_wide
        assert _core.eapsum_tables(device=device, **huge_prior, **huge) == cpu_huge
        assert capfd.readouterr().err == TABLE_NOTICE * 2 * notices
        assert _core.score_eapsum(*args, device=device, **flat) == cpu_scores
        assert _core.score_eapsum(*args, device=device, **tiny) == cpu_tiny
        assert _core.score_eapsum(*empty, device=device, **dict(flat, table_sd=np.ones(5))) == dict(
            theta_eap=[], theta_sd=[], n_observed=[])
        assert capfd.readouterr().err == SCORE_NOTICE * 3 * notices


def on_one_cpu(fn):
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, saved)


def test_independent_of_worker_count():
    factor_id = tuple(np.arange(24) % 6)
    bank = make_bank("BIFAC2PLM", factor_id=factor_id, n_dims=6)
    prior = dict(prior_mean=np.linspace(-1, 1, 6), prior_sd=np.full(6, 0.9), q_xi=5)
    y = (np.random.default_rng(1).random(500 * 24) < 0.5).astype(float)

    def run():
        tables = _core.eapsum_tables(**prior, **bank)
        return tables, _core.score_eapsum(y, np.ones(y.size, bool), 500, bank["factor_id"], 6, **flatten(tables))

    assert on_one_cpu(run) == run()
