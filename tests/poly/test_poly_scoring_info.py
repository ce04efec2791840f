import re

import numpy as np
import pytest
from scipy.special import expit

from vozo_ortavel import _core

from poly_reference import gh, gpcm_bank, grm_bank, probs


def bank(model, n_items=5, n_cat=4, seed=2):
    rng = np.random.default_rng(seed)
    return grm_bank(rng, n_items, n_cat) if model == "grm" else gpcm_bank(rng, n_items, n_cat)


# ---- single-node kernels ----

def test_cell_logprobs_against_numpy():
    rng = np.random.default_rng(0)
    for _ in range(20):
        base = rng.normal(0, 3)
        d = -np.sort(-rng.normal(0, 2, 3))
        got = _core.grm_cell_logprobs(base, d)
        ref = np.log(probs("grm", np.array([1.0]), np.array([base]), d[None])[0, 0])
        np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-13)
        s, c = rng.normal(0, 1, 4), rng.normal(0, 1, 4)
        z = base * s + c
        np.testing.assert_allclose(_core.gpcm_cell_logprobs(base, s, c), z - np.logaddexp.reduce(z), rtol=1e-12,
                                   atol=1e-13)
    assert _core.grm_cell_logprobs(0.0, np.array([0.0])) == pytest.approx([np.log(0.5)] * 2, rel=1e-15)
    assert _core.gpcm_cell_logprobs(0.0, np.array([0.0, 1.0]), np.zeros(2)) == pytest.approx([np.log(0.5)] * 2)
    assert _core.grm_cell_logprobs(1.0, np.zeros(0)) == [0.0]
    assert _core.gpcm_cell_logprobs(1.0, np.zeros(0), np.zeros(0)) == []
    tied = _core.grm_cell_logprobs(0.0, np.array([1.0, 1.0]))
    assert tied[1] == -np.inf
    assert np.isnan(_core.grm_cell_logprobs(0.0, np.array([0.0, 1.0]))[1])
    assert len(_core.gpcm_cell_logprobs(0.0, np.zeros(2), np.zeros(3))) == 2  # extra intercepts ignored
    with pytest.raises(ValueError):
        _core.gpcm_cell_logprobs(0.0, np.zeros(3), np.zeros(2))
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _core.grm_cell_logprobs(0.0, np.array([3.0, 2.0, 1.0, 0.0])[::2])


INF = np.inf


@pytest.mark.parametrize("base, d", [
    (0.0, [INF, -INF, -INF]), (0.0, [-INF, -INF, -INF]), (0.0, [INF, INF, INF]), (0.7, [INF, 0.5, -INF]),
    (-1.0, [INF, INF, -1.0]), (2.0, [3.0, -INF, -INF]),
])
def test_grm_cells_of_a_left_out_row(base, d):
    # P(Y >= k) = sigma(base + d[k-1]) taken to its limits; a cell between equal infinite thresholds is
    # empty, as one between equal finite thresholds is
    d = np.array(d)
    upper = np.r_[1.0, expit(base + d), 0.0]
    with np.errstate(divide="ignore"):
        ref = np.log(upper[:-1] - upper[1:])
    got = np.array(_core.grm_cell_logprobs(base, d))
    assert not np.isnan(got).any()
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("c, ref", [
    ([0, -INF, -INF, INF], [-INF, -INF, -INF, 0.0]),
    ([0, INF, -INF, INF], [-INF, np.log(0.5), -INF, np.log(0.5)]),
    ([INF, 1.0, -INF, 2.0], [0.0, -INF, -INF, -INF]),
    ([0, np.nan, -INF, INF], [np.nan] * 4),
])
def test_gpcm_cells_of_a_left_out_row(c, ref):
    # the categories at +inf share all the probability; a NaN intercept leaves nothing defined
    got = _core.gpcm_cell_logprobs(0.0, np.arange(4.0), np.array(c, float))
    np.testing.assert_array_equal(got, ref)


# ---- EAP ----

@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_eap_against_numpy_quadrature(model):
    a, c = bank(model)
    rng = np.random.default_rng(4)
    n = 40
    y = rng.integers(0, 4, (n, 5))
    observed = rng.random((n, 5)) >= 0.3
    observed[0] = False  # a person without responses gets the prior moments
    r = _core.score_poly_eap(np.where(observed, y, 17).ravel(), n, 5, 4, a, c.ravel(), observed=observed.ravel(),
                             model=model, q_theta=31)
    x, w = gh(31)
    logp = np.log(probs(model, x, a, c))  # Q x J x K
    ll = np.zeros((n, len(x)))
    for j in range(5):
        ll += np.where(observed[:, j][:, None], logp[:, j, y[:, j]].T, 0.0)
    post = np.exp(ll - ll.max(axis=1, keepdims=True)) * w
    post /= post.sum(axis=1, keepdims=True)
    mean = post @ x
    sd = np.sqrt(post @ x**2 - mean**2)
    np.testing.assert_allclose(r["theta_eap"], mean, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(r["theta_sd"], sd, rtol=1e-10)
    assert r["theta_eap"][0] == pytest.approx(0.0, abs=1e-14) and r["theta_sd"][0] == pytest.approx(1.0, rel=1e-12)
    assert list(r) == ["theta_eap", "theta_sd"]


def test_eap_edges_and_messages():
    a, c = bank("grm", n_items=2, n_cat=3)
    flat = c.ravel()
    assert _core.score_poly_eap(np.zeros(0, dtype=np.int64), 0, 2, 3, a, flat) == {"theta_eap": [], "theta_sd": []}
    y = np.zeros(4, dtype=np.int64)
    cases = [
        (dict(n_cat=1), "n_cat must be >= 2"),
        (dict(n_persons=2**40, n_items=2**40), "n_persons * n_items overflows usize"),
        (dict(n_persons=3), "y must have length n_persons * n_items"),
        (dict(cat_params=flat[:3]), "slope/cat_params must match n_items and n_cat"),
        (dict(slope=np.array([1.0, np.nan])), "slope/cat_params must be finite (item 1: slope nan)"),
        (dict(cat_params=np.array([0.0, 1.0, 1.0, 0.0])),
         "GRM thresholds must be strictly decreasing within each item"),
        (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
        (dict(model="x"), "model must be grm or gpcm, got x"),
    ]
    for change, message in cases:
        args = dict(y=y, n_persons=2, n_items=2, n_cat=3, slope=a, cat_params=flat)
        args.update(change)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            _core.score_poly_eap(**args)
    # Increasing intercepts are fine for the partial-credit model.
    _core.score_poly_eap(y, 2, 2, 3, a, np.array([0.0, 1.0, 1.0, 0.0]), model="gpcm")


def test_eap_under_total_underflow_is_nan_not_a_zero_sd():
    # The middle category of the first item has zero width: in floating point its probability is 0 at
    # every node of the even rule (no node at 0), so the person's likelihood underflows everywhere and
    # neither moment exists. A sd of 0 would claim a perfectly precise estimate.
    x, _ = gh(20)
    assert np.all(1 / (1 + np.exp(-(x + 5e-324))) == 1 / (1 + np.exp(-x)))
    a, cat = np.array([1.0, 1.3]), np.array([5e-324, 0.0, 0.5, -0.5])
    r = _core.score_poly_eap(np.array([1, 2, 0, 2]), 2, 2, 3, a, cat, q_theta=20)
    assert np.isnan(r["theta_eap"][0]) and np.isnan(r["theta_sd"][0])
    # The second person never answers category 1 of the first item: ordinary finite moments.
    assert np.isfinite(r["theta_eap"][1]) and r["theta_sd"][1] > 0


# ---- information and predictions ----

@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_information_is_fisher_information_of_the_category_probabilities(model):
    a, c = bank(model, n_items=4, n_cat=5)
    theta = np.linspace(-3, 3, 13)
    info = np.array(_core.poly_information_curves(theta, a, c.ravel(), 4, 5, model=model)).reshape(13, 4)
    h = 1e-5
    p = probs(model, theta, a, c)
    dp = (probs(model, theta + h, a, c) - probs(model, theta - h, a, c)) / (2 * h)
    np.testing.assert_allclose(info, (dp**2 / p).sum(axis=2), rtol=1e-6)


def test_two_category_information_agrees_between_models():
    a, d = np.array([1.3, 0.6]), np.array([0.4, -1.1])
    theta = np.array([-2.0, 0.0, 1.5])
    p1 = 1 / (1 + np.exp(-(a[None] * theta[:, None] + d[None])))
    for model in ("grm", "gpcm"):
        info = _core.poly_information_curves(theta, a, d, 2, 2, model=model)
        np.testing.assert_allclose(info, (a**2 * p1 * (1 - p1)).ravel(), rtol=1e-12)
    # An underflowing graded category adds a finite term through the 1e-300 floor.
    far = _core.poly_information_curves(np.array([-800.0]), np.array([1.0]), np.array([2.0, 1.0]), 1, 3)
    assert np.isfinite(far[0])


@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_predictions_against_numpy(model):
    a, c = bank(model, n_items=3, n_cat=4)
    theta = np.array([-1.5, 0.2, 2.0])
    r = _core.polytomous_predictions(theta, a, c.ravel(), 3, 4, model)
    assert list(r) == ["probabilities", "expected"]
    assert isinstance(r["probabilities"], np.ndarray) and r["probabilities"].dtype == np.float64
    p = probs(model, theta, a, c)
    np.testing.assert_allclose(r["probabilities"], p.ravel(), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(r["expected"], (p * np.arange(4)).sum(axis=2).ravel(), rtol=1e-12)


def test_information_and_prediction_messages():
    a, d = np.ones(2), np.array([1.0, 0.0, 0.5, -0.5])
    t = np.zeros(3)
    info_cases = [
        (dict(n_cat=1), "n_cat must be >= 2"),
        (dict(n_items=0), "need at least one item"),
        (dict(theta=np.zeros(0)), "theta must be non-empty"),
        (dict(cat_params=d[:3]), "slope/cat_params must match n_items and n_cat"),
        (dict(theta=np.array([0.0, np.nan]), cat_params=np.array([0.0, 1.0, 0.5, -0.5])),
         "GRM thresholds must be strictly decreasing within each item"),  # item check comes before theta
        (dict(theta=np.array([0.0, np.nan])), "theta must be finite"),
    ]
    for change, message in info_cases:
        args = dict(theta=t, slope=a, cat_params=d, n_items=2, n_cat=3)
        args.update(change)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            _core.poly_information_curves(**args)
    pred_cases = [
        (dict(theta=np.array([np.nan])), "theta must be a non-empty finite vector"),
        (dict(theta=np.zeros(0)), "theta must be a non-empty finite vector"),
        (dict(n_items=0), "n_items must be positive and n_cat must be at least 2"),
        (dict(n_cat=1), "n_items must be positive and n_cat must be at least 2"),
        (dict(n_cat=65), "n_cat must be in 2..=64"),
        (dict(n_items=2**63), "theta count * n_items exceeds the prediction buffer size"),
        (dict(n_items=2**61, theta=np.zeros(2), n_cat=64), "prediction cells * n_cat exceeds the probability buffer size"),
        (dict(theta=np.zeros(1_000_000), slope=np.ones(5), n_items=5, n_cat=5),
         "polytomous prediction grid of 25000000 cells exceeds the 20,000,000 prediction-cell limit"),
        (dict(theta=np.full(1_000_000, np.nan), slope=np.ones(5), n_items=5, n_cat=5),  # sizes before theta
         "polytomous prediction grid of 25000000 cells exceeds the 20,000,000 prediction-cell limit"),
        (dict(cat_params=np.array([0.0, 1.0, 0.5, -0.5])),
         "GRM thresholds must be strictly decreasing within each item"),
    ]
    for change, message in pred_cases:
        args = dict(theta=t, slope=a, cat_params=d, n_items=2, n_cat=3, model="grm")
        args.update(change)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            _core.polytomous_predictions(**args)
    # Exactly 20,000,000 cells pass the limit (and then fail only on the bank check that follows it).
    with pytest.raises(ValueError, match="^GRM thresholds must be strictly decreasing within each item$"):
        _core.polytomous_predictions(np.zeros(1_000_000), np.ones(5), np.zeros(15), 5, 4, "grm")
    # n_cat = 65 is accepted by the information curves.
    assert len(_core.poly_information_curves(t, np.ones(1), -np.arange(64.0), 1, 65)) == 3
