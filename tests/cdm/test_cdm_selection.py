import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core as c

from cdm_reference import args, profiles, simulate_dina

Q = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 1, 1]] * 2)


@pytest.fixture(scope="module")
def dina_data():
    y, _ = simulate_dina(3000, Q, slip=0.1, guess=0.1, seed=11)
    return y


@pytest.mark.parametrize("alpha", [0.0, 1.0, float("nan"), -0.1])
def test_wald_alpha_checked_first(alpha):
    bad = [np.zeros(3), np.ones(3, bool), np.array([1], np.int64), 0, 0, 1]
    with pytest.raises(ValueError, match=re.escape("alpha must be in (0, 1)")):
        c.gdina_wald_selection(*bad, alpha=alpha)


def test_wald_unconverged_calibration_fails(dina_data):
    with pytest.raises(ValueError) as e:
        c.gdina_wald_selection(*args(dina_data, Q), max_iter=1)
    m = re.fullmatch(r"G-DINA calibration did not converge after 1 of 1 M-steps: "
                     r"final \|delta loglik\| = (\d\.\d{6}e-?\d+) \(tol = 1\.000000e-6\)", str(e.value))
    assert m, str(e.value)
    fit = c.fit_gdina(*args(dina_data, Q), max_iter=1)
    t = fit["loglik_trace"]
    assert float(m.group(1)) == pytest.approx(abs(t[1] - t[0]), rel=1e-6)


def test_wald_layout_and_dina_selected(dina_data):
    r = c.gdina_wald_selection(*args(dina_data, Q))
    assert list(r) == ["models", "wald_stat", "wald_df", "p_value", "selected", "alpha"]
    assert r["models"] == ["dina", "dino", "acdm", "llm", "rrum"] and r["alpha"] == 0.05
    df = np.array(r["wald_df"]).reshape(-1, 5)
    stat = np.array(r["wald_stat"]).reshape(-1, 5)
    p = np.array(r["p_value"]).reshape(-1, 5)
    kj = Q.sum(1)
    for j, k in enumerate(kj):
        if k == 1:
            assert list(df[j]) == [0] * 5 and np.all(np.isnan(stat[j])) and np.all(np.isnan(p[j]))
            assert r["selected"][j] == -1
        else:
            w = 2 ** k
            assert list(df[j]) == [w - 2, w - 2, w - 1 - k, w - 1 - k, w - 1 - k]
            np.testing.assert_allclose(p[j], stats.chi2.sf(stat[j], df[j]), rtol=1e-9, atol=1e-300)
    # Data are DINA: DINA is retained and chosen for most multi-attribute items, DINO rejected.
    multi = np.flatnonzero(kj >= 2)
    assert sum(r["selected"][j] == 0 for j in multi) >= len(multi) - 1
    assert np.all(p[multi, 1] < 1e-6)


def _wald_reference(prob, counts, kj, which):
    """Wald statistic of one item written from the model: numpy linear algebra, no ridge."""
    w = 2 ** kj
    p = np.clip(prob, 1e-6, 1 - 1e-6)
    n = np.maximum(counts, 1e-8)
    # Moebius matrix M: theta = M f(p).
    m = np.zeros((w, w))
    for h in range(w):
        for g in range(w):
            if g & h == g:
                m[h, g] = (-1) ** (bin(h).count("1") - bin(g).count("1"))
    if which == "acdm":
        theta, var = m @ p, p * (1 - p) / n
    elif which == "llm":
        theta, var = m @ np.log(p / (1 - p)), 1 / (n * p * (1 - p))
    else:
        theta, var = m @ np.log(p), (1 - p) / (n * p)
    sigma = m @ np.diag(var) @ m.T
    rows = [h for h in range(1, w) if h & (h - 1)]
    r = np.eye(w)[rows]
    v = r @ sigma @ r.T
    d = r @ theta
    return float(d @ np.linalg.solve(v, d))


def test_wald_statistics_match_reference(dina_data):
    r = c.gdina_wald_selection(*args(dina_data, Q))
    fit = c.fit_gdina(*args(dina_data, Q))
    # Expected cell counts from the calibrated posterior, recomputed here.
    prof = profiles(3)
    off, prob = fit["item_off"], np.array(fit["item_prob"])
    y = dina_data
    ll = np.log(np.maximum(fit["profile_prob"], 1e-6))[None, :].repeat(len(y), 0)
    groups = []
    for j in range(Q.shape[0]):
        req = np.flatnonzero(Q[j])
        g = (prof[:, req] * (1 << np.arange(len(req)))).sum(1)
        groups.append(g)
        pj = np.clip(prob[off[j]:off[j + 1]][g], 1e-6, 1 - 1e-6)
        ll += y[:, [j]] * np.log(pj) + (1 - y[:, [j]]) * np.log(1 - pj)
    post = np.exp(ll - ll.max(1, keepdims=True))
    post /= post.sum(1, keepdims=True)
    stat = np.array(r["wald_stat"]).reshape(-1, 5)
    for j in np.flatnonzero(Q.sum(1) >= 2):
        counts = np.bincount(groups[j], weights=post.sum(0), minlength=off[j + 1] - off[j])
        for m, name in [(2, "acdm"), (3, "llm"), (4, "rrum")]:
            ref = _wald_reference(prob[off[j]:off[j + 1]], counts, int(Q[j].sum()), name)
            assert stat[j, m] == pytest.approx(ref, rel=1e-5)


def test_qval_checks_in_order():
    y = np.zeros(6)
    obs = np.ones(6, bool)
    q = np.array([1, 0, 0, 1], np.int64)
    cases = [
        (dict(n_attributes=11), "n_attributes must be in 1..=10 for the PVAF q-vector search"),
        (dict(n_attributes=0), "n_attributes must be in 1..=10 for the PVAF q-vector search"),
        (dict(epsilon=0.0), "epsilon must be in (0, 1]"),
        (dict(epsilon=1.5), "epsilon must be in (0, 1]"),
        (dict(epsilon=float("nan")), "epsilon must be in (0, 1]"),
        (dict(provisional_q=np.array([1, 0, 0], np.int64)), "provisional_q must have length n_items * n_attributes"),
        (dict(provisional_q=np.array([1, 0, 0, 0], np.int64)), "each provisional_q row must load at least one attribute"),
        (dict(provisional_q=np.array([1, 0, 3, 1], np.int64)), "provisional_q entries must be 0 or 1"),
        (dict(), "item 0 has no observed responses"),
    ]
    for kw, msg in cases:
        a = dict(y=y, observed=obs if "n_attributes" in kw or "epsilon" in kw else np.zeros(6, bool),
                 provisional_q=q, n_persons=3, n_items=2, n_attributes=2)
        a.update(kw)
        with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
            c.validate_q_matrix(**a)


def test_qval_unconverged_fails(dina_data):
    with pytest.raises(ValueError, match=r"^G-DINA calibration did not converge after 1 of 1 M-steps: "):
        c.validate_q_matrix(*args(dina_data, Q), max_iter=1)


def test_qval_flags_overspecified_row(dina_data):
    prov = Q.copy()
    prov[0] = [1, 1, 0]   # truly [1, 0, 0]
    r = c.validate_q_matrix(*args(dina_data, prov))
    assert list(r) == ["suggested_q", "suggested_pvaf", "provisional_pvaf", "flagged", "n_attributes", "epsilon",
                       "calibration_n_iter", "calibration_max_iter", "calibration_termination_reason",
                       "calibration_final_loglik_change", "calibration_tol"]
    sq = np.array(r["suggested_q"]).reshape(Q.shape)
    assert list(sq[0]) == [1, 0, 0] and r["flagged"][0]
    assert np.array_equal(sq[1:], Q[1:]) and not any(r["flagged"][1:])
    assert all(v >= 0.95 - 1e-12 for v in r["suggested_pvaf"])
    assert r["n_attributes"] == 3 and r["epsilon"] == 0.95 and r["calibration_max_iter"] == 500
    assert r["calibration_termination_reason"] == "tolerance_met" and r["calibration_tol"] == 1e-6
    assert 0 <= r["calibration_final_loglik_change"] < 1e-6


def test_qval_single_attribute():
    q = np.ones((4, 1), int)
    y, _ = simulate_dina(500, q, seed=4)
    r = c.validate_q_matrix(*args(y, q))
    assert r["suggested_q"] == [1] * 4 and r["suggested_pvaf"] == [1.0] * 4 and r["flagged"] == [False] * 4
    np.testing.assert_allclose(r["provisional_pvaf"], 1.0)
