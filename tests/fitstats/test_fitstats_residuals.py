import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core


def test_leniency_residuals():
    y = np.array([1, 0, 1, 1, 0, 0, 1, 1, 0], float)
    obs = np.array([1, 1, 1, 1, 0, 1, 0, 0, 0], bool)
    prob = np.array([0.5, 0.2, 0.9, 0.6, 7.0, 0.3, 0.1, 0.1, 0.1])
    r = _core.leniency_residuals_stat(y, obs, prob, 3)
    assert list(r) == ["residual", "observed_mean", "expected_mean", "n_observed", "mean", "sd", "abs_p95"]
    res = [2 / 3 - 1.6 / 3, 0.5 - 0.45]
    assert r["residual"] == pytest.approx(res + [0.0])
    assert r["n_observed"] == [3, 2, 0] and r["expected_mean"][2] == 0.0
    assert r["mean"] == pytest.approx(np.mean(res)) and r["sd"] == pytest.approx(np.std(res))
    a = sorted(abs(v) for v in res)
    assert r["abs_p95"] == pytest.approx(0.05 * a[0] + 0.95 * a[1])
    none = _core.leniency_residuals_stat(y, np.zeros(9, bool), prob, 3)
    assert (none["mean"], none["sd"], none["abs_p95"]) == (0.0, 0.0, 0.0)
    for args, msg in [((y, obs, prob, 0), "n_persons must be positive"),
                      ((y, obs, prob[:8], 3), "y, observed, and prob must share the same length"),
                      ((y, obs, prob, 2), "response length must be divisible by n_persons"),
                      ((y[:0], obs[:0], prob[:0], 3), "n_items must be positive"),
                      ((y * 2, obs, prob * 9, 3), "observed responses must be 0/1 for leniency residuals"),
                      ((y, np.ones(9, bool), prob, 3), "observed probabilities must be finite and in [0, 1]")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.leniency_residuals_stat(*args)


def test_dimensionality_residuals():
    rng = np.random.default_rng(0)
    r = rng.normal(size=(30, 4))
    r[0, 1] = np.nan
    r[:, 3] = 1.0  # constant column: Q3 NaN but still in the cross-product mean
    out = _core.dimensionality_residuals(r.ravel(), 30, 4)
    q3, cross = [], []
    for i in range(4):
        for j in range(i + 1, 4):
            ok = ~np.isnan(r[:, i]) & ~np.isnan(r[:, j])
            a, b = r[ok, i], r[ok, j]
            va, vb = a.var(), b.var()
            q3.append(np.mean(a * b) - a.mean() * b.mean())
            q3[-1] = q3[-1] / math.sqrt(va * vb) if va > 0 and vb > 0 else math.nan
            cross.append(abs(np.mean(a * b)))
    np.testing.assert_allclose(out["q3"], q3, rtol=1e-9)
    fin = [abs(v) for v in q3 if not math.isnan(v)]
    assert out["q3_max_abs"] == pytest.approx(max(fin)) and out["q3_mean_abs"] == pytest.approx(np.mean(fin))
    assert out["mean_abs_residual_cross_product"] == pytest.approx(np.mean(cross)) == out["gddm"]
    one = _core.dimensionality_residuals(np.zeros(5), 5, 1)
    assert one["q3"] == [] and math.isnan(one["q3_max_abs"]) and math.isnan(one["gddm"])
    two = _core.dimensionality_residuals(np.array([1.0, 2.0, 3.0, 1.0]), 2, 2)
    assert math.isnan(two["q3"][0]) and math.isnan(two["gddm"])
    for args, msg in [((np.zeros(0), 0, 2), "n_persons and n_items must be positive"),
                      ((np.zeros(3), 2, 2), "resid must be n_persons x n_items"),
                      ((np.array([1, math.inf, 0, 0]), 2, 2), "resid entries must be finite or NaN for missing cells")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.dimensionality_residuals(*args)


def drift_args(b_old, b_new, **kw):
    n = len(b_old)
    args = dict(alpha_old=np.zeros(n), b_old=b_old, zeta_old=np.zeros(n), tau_old=0.0, alpha_new=np.zeros(len(b_new)),
                b_new=b_new, zeta_new=np.zeros(len(b_new)), tau_new=0.0, factor_id=np.zeros(n, np.int64),
                model="mirt", n_dims=1, latent_dim=1, eps_distance=1e-6, prior_mean=np.zeros(1), prior_sd=np.ones(1))
    args.update(kw)
    return args


def test_tcc_drift_elimination():
    z, w = np.polynomial.hermite_e.hermegauss(21)
    w = w / w.sum()
    b_old = np.zeros(5)
    b_new = np.array([0.0, 1.0, 0.0, 0.5, 0.0])
    r = _core.tcc_drift(**drift_args(b_old, b_new, threshold=0.01))
    assert list(r) == ["drifted", "area_trace", "iterations", "max_iterations", "termination_reason"]
    pf = lambda bb: 1 / (1 + np.exp(-(z[None, :] + bb[:, None])))
    d = pf(b_new) - pf(b_old)
    assert r["area_trace"][0] == pytest.approx(np.sum(w * np.abs(d.sum(0))))
    assert r["drifted"] == [1, 3] and r["termination_reason"] == "threshold_met" and r["iterations"] == 2
    assert r["max_iterations"] == 3 and len(r["area_trace"]) == 3
    same = _core.tcc_drift(**drift_args(b_old, b_old))
    assert same["area_trace"] == [0.0] and same["drifted"] == [] and same["termination_reason"] == "threshold_met"
    # equal largest contributions: the higher index goes first; threshold 0 runs down to two items
    tie = _core.tcc_drift(**drift_args(np.zeros(4), np.array([0.7, 0.2, 0.7, 0.1]), threshold=0.0))
    assert tie["drifted"] == [2, 0] and tie["termination_reason"] == "minimum_items_reached"
    assert tie["iterations"] == tie["max_iterations"] == 2
    for kw, msg in [(dict(threshold=-1.0), "threshold must be finite and non-negative"),
                    (dict(q_theta=0), "quadrature size 0: quadrature node count must be >= 1")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.tcc_drift(**drift_args(b_old, b_new, **kw))
    with pytest.raises(ValueError, match=re.escape("both calibrations must cover the same item set")):
        _core.tcc_drift(**drift_args(b_old, np.zeros(4)))


@pytest.mark.parametrize("key, value, where", [
    ("alpha_old", np.array([0.0, np.nan, 0.0]), "item 1: alpha_old nan"),
    ("b_new", np.array([0.0, 0.0, np.inf]), "item 2: b_new inf"),
    ("zeta_old", np.array([np.nan, 0.0, 0.0]), "item 0: zeta_old nan"),
    ("tau_new", -np.inf, "tau_new -inf"),
    ("eps_distance", np.nan, "eps_distance nan")])
def test_tcc_drift_refuses_non_finite_bank_values(key, value, where):
    # A distance model reads every one of these; a NaN among them used to give a NaN area reported as
    # "minimum_items_reached".
    args = drift_args(np.zeros(3), np.array([0.0, 0.4, 0.0]), model="KVD2PLM", q_xi=5)
    assert _core.tcc_drift(**args)["termination_reason"] == "threshold_met"
    args[key] = value
    with pytest.raises(ValueError, match=re.escape(f"item bank parameters must be finite ({where})") + "$"):
        _core.tcc_drift(**args)
