"""MH-RM: reproducible for a seed, close to the marginal EM solutions of the same data, its result
layout and standard errors, and every refusal verbatim."""

import re

import numpy as np
import pytest

import cfa_reference as ref
from vozo_ortavel import _core

N, J, D = 1500, 10, 2
PATTERN = np.zeros((J, D), np.int64)
PATTERN[:5, 0] = 1
PATTERN[5:, 1] = 1


def mhrm(y, pattern, observed=None, **kw):
    n, j = y.shape
    obs = None if observed is None else observed.ravel()
    return _core.fit_mhrm(y.ravel(), obs, pattern.ravel(), n, j, pattern.shape[1], **kw)


@pytest.fixture(scope="module")
def two_pl_data():
    rng = np.random.default_rng(31)
    loading = PATTERN * rng.uniform(0.9, 1.7, (J, D))
    y, _ = ref.simulate_2pl(rng, N, loading, rng.normal(0.0, 0.6, J), ref.corr_matrix([0.3], D))
    observed = rng.uniform(size=y.shape) > 0.05
    return y, observed


@pytest.fixture(scope="module")
def two_pl_fit(two_pl_data):
    y, observed = two_pl_data
    return mhrm(y.astype(np.int64), PATTERN, observed, max_cycles=800, burn_in=150, seed=7, estimate_corr=True)


def test_reproducible_and_seed_dependent(two_pl_data, two_pl_fit):
    y, observed = two_pl_data
    again = mhrm(y.astype(np.int64), PATTERN, observed, max_cycles=800, burn_in=150, seed=7, estimate_corr=True)
    assert again == two_pl_fit
    other = mhrm(y.astype(np.int64), PATTERN, observed, max_cycles=800, burn_in=150, seed=8, estimate_corr=True)
    assert other["loading"] != two_pl_fit["loading"]


SHORT = dict(max_cycles=60, burn_in=20, seed=3, estimate_corr=True)


def short_fit(two_pl_data, model):
    y, observed = two_pl_data
    return mhrm(y.astype(np.int64), PATTERN, observed, model=model, **SHORT)


@pytest.fixture(scope="module")
def short_fits(two_pl_data):
    return {model: short_fit(two_pl_data, model) for model in ("2pl", "gpcm")}


@pytest.mark.parametrize("model", ["2pl", "gpcm"])
def test_one_processor_gives_the_same_fit(model, two_pl_data, short_fits, one_cpu):
    # The item steps run on worker threads; the draws come from one stream whatever their number.
    assert short_fit(two_pl_data, model) == short_fits[model]


def test_two_pl_close_to_em(two_pl_data, two_pl_fit):
    y, observed = two_pl_data
    em = _core.fit_2pl(y.ravel(), observed.ravel(), PATTERN.ravel(), N, J, D, q=15, estimate_corr=True, tol=1e-8)
    r = two_pl_fit
    assert np.abs(np.array(r["loading"]) - em["loading"]).max() < 0.15
    assert np.abs(np.array(r["intercept"]) - em["intercept"]).max() < 0.1
    assert abs(r["corr"][1] - em["corr"][1]) < 0.06
    eap = np.array(r["theta"]).reshape(N, D)
    em_eap = np.array(em["theta"]).reshape(N, D)
    assert all(np.corrcoef(eap[:, d], em_eap[:, d])[0, 1] > 0.95 for d in range(D))


def test_standard_errors_match_the_observed_information():
    # Reference: the finite-difference Hessian of the NumPy marginal likelihood at the EM estimate,
    # assembled by observed_information and inverted by vcov_from_hessian. MH-RM's item-block Louis
    # information ignores the (small) cross-item terms.
    n_persons, n_items = 1000, 8
    pattern = np.repeat(np.eye(2, dtype=np.int64), 4, axis=0)
    rng = np.random.default_rng(32)
    y, _ = ref.simulate_2pl(rng, n_persons, pattern * rng.uniform(0.9, 1.7, (n_items, 2)),
                            rng.normal(0.0, 0.6, n_items), np.eye(2))
    obs = np.ones_like(y, bool)
    em = _core.fit_2pl(y.ravel(), obs.ravel(), pattern.ravel(), n_persons, n_items, 2, q=11, tol=1e-9)
    free = np.flatnonzero(pattern.ravel())
    x0 = np.concatenate([np.array(em["loading"])[free], em["intercept"]])
    nodes, log_w = ref.gh_grid(11, 2)

    def negll(x):
        a = np.zeros(pattern.size)
        a[free] = x[: free.size]
        return -ref.loglik_2pl(y, obs, a.reshape(pattern.shape), x[free.size:], nodes, log_w)

    n, h = x0.size, 1e-3
    e = np.eye(n) * h
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    samples = [np.array([negll(x0 + s * e[i]) for i in range(n)]) for s in (1, -1)]
    samples += [np.array([negll(x0 + si * e[i] + sj * e[j]) for i, j in pairs])
                for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1))]
    hess = np.array(_core.observed_information(n, h, negll(x0), *samples)).reshape(n, n)
    se_ref = np.sqrt(np.diag(np.array(_core.vcov_from_hessian(hess, 0.0)).reshape(n, n)))
    r = mhrm(y.astype(np.int64), pattern, max_cycles=2000, burn_in=150, seed=7)
    se = np.concatenate([np.array(r["se_loading"])[free], r["se_intercept"]])
    np.testing.assert_allclose(se, se_ref, rtol=0.3)
    assert np.all(np.array(r["se_loading"])[pattern.ravel() == 0] == 0.0)


def test_two_pl_summary(two_pl_fit):
    r = two_pl_fit
    assert list(r) == ["loading", "intercept", "step", "n_cat", "theta", "n_dims", "corr", "se_loading",
                       "se_intercept", "se_step", "acceptance_rate", "n_cycles", "converged",
                       "termination_reason", "final_param_change", "n_parameters"]
    assert r["step"] == [] and r["se_step"] == [] and r["n_cat"] == 2 and r["n_dims"] == D
    assert r["n_parameters"] == PATTERN.sum() + J + 1
    assert 0.05 < r["acceptance_rate"] < 0.8
    assert r["termination_reason"] == ("converged" if r["converged"] else "max_cycles_reached")
    if r["converged"]:
        assert 150 < r["n_cycles"] <= 800 and r["final_param_change"] < 1e-3
    else:
        assert r["n_cycles"] == 800


def test_gpcm_close_to_em():
    rng = np.random.default_rng(12)
    slope = PATTERN * rng.uniform(0.7, 1.3, (J, D))
    step = rng.normal(0.0, 0.7, (J, 2))
    y, _ = ref.simulate_gpcm(rng, 1200, slope, step)
    em = _core.fit_gpcm(y.ravel(), None, PATTERN.ravel(), 1200, J, D, 3, q=11, tol=1e-9)
    r = mhrm(y, PATTERN, model="GPCM", n_cat=3, max_cycles=600, burn_in=150, estimate_se=False)
    assert np.abs(np.array(r["loading"]) - em["slope"]).max() < 0.15
    assert np.abs(np.array(r["step"]) - em["step"]).max() < 0.15
    assert r["intercept"] == [] and r["se_loading"] == [] and r["se_intercept"] == [] and r["se_step"] == []
    assert r["corr"] == [1.0, 0.0, 0.0, 1.0] and r["n_parameters"] == PATTERN.sum() + 2 * J
    assert r["n_cat"] == 3


def test_short_run_does_not_converge():
    rng = np.random.default_rng(2)
    y, _ = ref.simulate_2pl(rng, 200, PATTERN * 1.0, np.zeros(J), np.eye(D))
    r = mhrm(y.astype(np.int64), PATTERN, max_cycles=20, burn_in=10, estimate_se=False)
    assert not r["converged"] and r["termination_reason"] == "max_cycles_reached" and r["n_cycles"] == 20


Y = np.array([0, 1, 1, 0, 1, 1, 0, 0], np.int64)  # 4 persons x 2 items
PAT = np.array([1, 1], np.int64)


def call(y=Y, observed=None, pattern=PAT, n_persons=4, n_items=2, n_dims=1, **kw):
    kw.setdefault("max_cycles", 3)
    kw.setdefault("burn_in", 1)
    return _core.fit_mhrm(y, observed, pattern, n_persons, n_items, n_dims, **kw)


def flip(arr, index, value):
    out = arr.copy()
    out[index] = value
    return out


CASES = [
    (dict(model="2Pl"), "model must be '2pl' or 'gpcm', got '2Pl'"),
    (dict(model=" gpcm"), "model must be '2pl' or 'gpcm', got ' gpcm'"),
    (dict(model="gpcm", n_cat=1), "n_cat must be >= 2 for the GPCM"),
    (dict(y=flip(Y, 2, -1), observed=flip(np.ones(8, bool), 2, False)), "y responses must be non-negative"),
    (dict(pattern=np.array([1, 2], np.int64)), "loading_pattern entries must be 0 or 1"),
    (dict(n_persons=0), "n_persons and n_items must be >= 1"),
    (dict(n_dims=0), "n_dims must be in 1..=64; got 0"),
    (dict(n_dims=65), "n_dims must be in 1..=64; got 65"),
    (dict(n_persons=2**63, n_items=4), "n_persons * n_items overflow"),
    (dict(n_persons=200000001, n_items=1), "n_persons * n_items = 200000001 exceeds the cap 200000000"),
    (dict(y=Y[:7]), "y has 7 entries; expected 8"),
    (dict(observed=np.ones(9, bool)), "observed has 9 entries; expected 8"),
    (dict(pattern=np.array([1], np.int64)), "loading_pattern has 1 entries; expected 2"),
    (dict(model="gpcm", n_cat=65), "model n_cat must be in 2..=64; got 65"),
    (dict(y=flip(Y, 3, 2)), "responses must be in 0..2 where observed; found 2"),
    (dict(model="gpcm", n_cat=3), "item 0 category 2 is never observed (unidentified GPCM step); "
                                  "every declared category must be observed"),
    (dict(model="gpcm", observed=np.array([False, True] * 4)), "item 0 has no observed responses"),
    (dict(observed=np.array([False, True] * 4)), "item 0 has no observed responses"),
    (dict(y=np.array([0, 1, 0, 0, 0, 1, 0, 0], np.int64)),
     "item 0 category 1 is never observed (unidentified 2PL intercept); every declared category must be observed"),
    (dict(observed=np.array([True, True, True, False] * 2)),  # item 1 answered 1 wherever observed
     "item 1 category 0 is never observed (unidentified 2PL intercept); every declared category must be observed"),
    (dict(pattern=np.array([1, 0], np.int64)), "item 1 loads no dimension (all-zero pattern row)"),
    (dict(pattern=np.array([1, 1, 1, 1], np.int64), n_dims=2),
     "dimension 0 has no pure single-dimension anchor item (rotation not identified)"),
    (dict(burn_in=0), "require 0 < burn_in < max_cycles"),
    (dict(burn_in=3), "require 0 < burn_in < max_cycles"),
    (dict(mh_steps=0), "mh_steps must be positive"),
    (dict(mh_steps=1001), "mh_steps 1001 exceeds the cap 1000"),
    (dict(max_cycles=100001), "max_cycles 100001 exceeds the cap 100000"),
    (dict(proposal_sd=0.0), "proposal_sd must be finite and positive"),
    (dict(proposal_sd=float("inf")), "proposal_sd must be finite and positive"),
    (dict(target_accept=1.5), "target_accept must be in [0, 1]"),
    (dict(target_accept=float("nan")), "target_accept must be in [0, 1]"),
    (dict(tol=0.0), "tol must be finite and positive"),
]


@pytest.mark.parametrize("kwargs,message", CASES)
def test_refusals(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call(**kwargs)


def test_accepts_codes_beyond_the_model_where_unobserved():
    # 2PL: n_cat is not looked at; an unobserved code of 5 is ignored.
    r = call(y=flip(Y, 3, 5), observed=flip(np.ones(8, bool), 3, False), n_cat=0)
    assert r["n_cat"] == 2
    with pytest.raises(TypeError):
        _core.fit_mhrm(Y, PAT, 4, 2, 1)  # observed has no default
