import re

import numpy as np
import pytest

from vozo_ortavel import _core as c

from cdm_reference import args, profiles

Q = np.array([[1, 0], [0, 1], [1, 1], [1, 0], [0, 1], [1, 1]])


@pytest.fixture(scope="module")
def ordinal():
    rng = np.random.default_rng(31)
    n = 800
    alpha = rng.integers(0, 2, (n, 2))
    m = np.array([2, 1, 3, 1, 2, 2])
    y = np.zeros((n, 6))
    for j in range(6):
        master = (alpha @ Q[j] == Q[j].sum())
        for t in range(m[j]):
            step = rng.random(n) < np.where(master, 0.85, 0.25)
            y[:, j] += (y[:, j] == t) & step
    return y, m


def _seq_reference_first_loglik(y, q, m):
    prof = profiles(q.shape[1])
    n, j = y.shape
    ll = np.full((n, len(prof)), np.log(1 / len(prof)))
    for i in range(j):
        s = 0.2 + 0.6 * (prof @ q[i]) / q[i].sum()  # per profile, the same for every step
        x = y[:, i].astype(int)
        logp = np.where(x[:, None] < m[i], x[:, None] * np.log(s) + np.log(1 - s), m[i] * np.log(s))
        ll += logp
    mx = ll.max(1)
    return float((mx + np.log(np.exp(ll - mx[:, None]).sum(1))).sum())


def test_seq_first_loglik_and_layout(ordinal):
    y, m = ordinal
    r = c.fit_seq_gdina(*args(y, Q), max_iter=1)
    assert list(r) == ["s_off", "step_prob", "cat_off", "cat_prob", "max_cat", "k_required", "profile_prob",
                       "map_profile", "attr_prob", "loglik_trace", "n_iter", "converged", "termination_reason",
                       "final_loglik_change", "final_relative_loglik_change", "stopping_tolerance",
                       "n_parameters"]
    assert r["loglik_trace"][0] == pytest.approx(_seq_reference_first_loglik(y, Q, m), rel=1e-12)
    assert r["max_cat"] == list(m) and r["k_required"] == [1, 1, 2, 1, 1, 2]
    g = 2 ** Q.sum(1)
    assert r["s_off"] == [0] + list(np.cumsum(m * g)) and r["cat_off"] == [0] + list(np.cumsum((m + 1) * g))
    assert len(r["loglik_trace"]) == 2 and r["n_iter"] == 1 and r["termination_reason"] == "max_iter_reached"
    assert r["n_parameters"] == r["s_off"][-1] + 3


def test_seq_converged_fit(ordinal):
    y, m = ordinal
    r = c.fit_seq_gdina(*args(y, Q))
    t = r["loglik_trace"]
    assert r["converged"] and r["termination_reason"] == "tolerance_met" and len(t) == r["n_iter"] + 1
    assert abs(r["final_loglik_change"]) < 1e-6
    assert r["final_relative_loglik_change"] == pytest.approx(abs(t[-1] - t[-2]) / (abs(t[-2]) + 1), rel=1e-12)
    cat, off, s_off, sp = np.array(r["cat_prob"]), r["cat_off"], r["s_off"], np.array(r["step_prob"])
    for j in range(6):
        block = cat[off[j]:off[j + 1]].reshape(-1, m[j] + 1)
        np.testing.assert_allclose(block.sum(1), 1.0, atol=1e-12)
        steps = sp[s_off[j]:s_off[j + 1]].reshape(-1, m[j])
        # P(X = 0 | g) = 1 - s_1, P(X = M | g) = prod s.
        np.testing.assert_allclose(block[:, 0], 1 - steps[:, 0], rtol=1e-12)
        np.testing.assert_allclose(block[:, -1], steps.prod(1), rtol=1e-12)
    # Masters pass steps far more often (class 2^K_j - 1 against class 0).
    assert sp[s_off[2] + 3 * 3] > sp[s_off[2]] + 0.3


def test_seq_dichotomous_equals_gdina():
    rng = np.random.default_rng(2)
    y = (rng.random((300, 6)) < 0.5).astype(float)
    a = c.fit_seq_gdina(*args(y, Q), max_iter=20)
    b = c.fit_gdina(*args(y, Q), max_iter=20)
    np.testing.assert_allclose(a["loglik_trace"], b["loglik_trace"], rtol=1e-13)
    np.testing.assert_allclose(a["step_prob"], b["item_prob"], rtol=1e-12)
    np.testing.assert_allclose(a["profile_prob"], b["profile_prob"], rtol=1e-12)


def test_qr_with_shared_rows_equals_seq(ordinal):
    y, m = ordinal
    step_q = np.repeat(Q, m, axis=0)
    a = c.fit_seq_gdina(*args(y, Q), max_iter=40)
    yy, obs, _, n, j, k = args(y, Q)
    b = c.fit_seq_gdina_qr(yy, obs, step_q.ravel().astype(np.int64), list(m), n, j, k, max_iter=40)
    assert list(b) == ["step_off", "spo", "step_prob", "step_kq", "cat_off", "cat_prob", "max_cat", "union_k",
                       "profile_prob", "map_profile", "attr_prob", "loglik_trace", "n_iter", "converged",
                       "termination_reason", "final_loglik_change", "final_relative_loglik_change",
                       "stopping_tolerance", "n_parameters"]
    for key in ["profile_prob", "cat_prob", "loglik_trace"]:
        np.testing.assert_allclose(b[key], a[key], rtol=1e-12)
    assert b["n_iter"] == a["n_iter"] and b["n_parameters"] == a["n_parameters"]
    # Class-major (g * M + t) against step-row-major (spo[step_off + t] + g).
    for i in range(6):
        g = 2 ** Q[i].sum()
        cm = np.array(a["step_prob"][a["s_off"][i]:a["s_off"][i + 1]]).reshape(g, m[i])
        rm = np.array(b["step_prob"][b["spo"][b["step_off"][i]]:b["spo"][b["step_off"][i + 1]]]).reshape(m[i], g)
        np.testing.assert_allclose(rm, cm.T, rtol=1e-12)
    assert b["union_k"] == a["k_required"] and b["max_cat"] == list(m)


def test_qr_per_step_rows(ordinal):
    y, m = ordinal
    step_q = np.repeat(Q, m, axis=0)
    step_q[0] = [0, 1]  # item 0 step 1 needs attribute 1, step 2 attribute 0
    yy, obs, _, n, j, k = args(y, Q)
    r = c.fit_seq_gdina_qr(yy, obs, step_q.ravel().astype(np.int64), list(m), n, j, k, max_iter=5)
    assert r["union_k"][0] == 2 and r["step_kq"][:2] == [1, 1]
    assert r["cat_off"][1] == 4 * 3
    cat = np.array(r["cat_prob"][:12]).reshape(4, 3)
    np.testing.assert_allclose(cat.sum(1), 1.0, atol=1e-12)


SEQ_BASE = dict(y=np.array([0.0, 1, 2, 1]), observed=np.ones(4, bool), q_matrix=np.array([1, 1], np.int64),
                n_persons=2, n_items=2, n_attributes=1)
SEQ_CASES = [
    (dict(n_items=0), "n_persons and n_items must be >= 1"),
    (dict(n_attributes=16), "n_attributes must be in 1..=15 (L = 2^K grid + O(N*J*L) cost); got 16"),
    (dict(max_iter=0), "max_iter must be positive"),
    (dict(tol=0.0), "tol must be finite and positive"),
    (dict(y=np.zeros(3)), "y and observed must have length n_persons * n_items"),
    (dict(q_matrix=np.array([1], np.int64)), "q_matrix must have length n_items * n_attributes"),
    (dict(y=np.array([0.0, 1, -1, 1])), "y[2] must be a non-negative integer category where observed; got -1"),
    (dict(y=np.array([0.0, 2.5, 2, 1])), "y[1] must be a non-negative integer category where observed; got 2.5"),
    (dict(y=np.array([0.0, np.inf, 2, 1])), "y[1] must be a non-negative integer category where observed; got inf"),
    (dict(y=np.array([0.0, 1, 0, 0])), "item 0 never leaves category 0 (max observed category 0; measures nothing)"),
    (dict(y=np.array([0.0, 1, 51, 1])), "item 0 max category 51 exceeds SEQ_MAX_CAT = 50"),
    (dict(observed=np.array([True, False, True, False])), "item 1 has no observed responses"),
    (dict(q_matrix=np.array([1, 2], np.int64)), "q_matrix entries must be 0 or 1"),
    (dict(q_matrix=np.array([1, 0], np.int64)), "q_matrix row 1 is all-zero (item measures no attribute)"),
]


@pytest.mark.parametrize("kw,msg", SEQ_CASES)
def test_seq_validation(kw, msg):
    a = dict(SEQ_BASE, **kw)
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.fit_seq_gdina(**a)


def test_seq_accepts_edge_values():
    a = dict(SEQ_BASE, y=np.array([-0.0, np.nan, 50, 1]), observed=np.array([True, False, True, True]))
    r = c.fit_seq_gdina(**a, max_iter=2)
    assert r["max_cat"] == [50, 1]


QR_BASE = dict(y=np.array([0.0, 1, 2, 1]), observed=np.ones(4, bool), step_q=np.array([1, 1, 1], np.int64),
               n_steps=[2, 1], n_persons=2, n_items=2, n_attributes=1)
QR_CASES = [
    (dict(n_steps=[2]), "n_steps must have length n_items"),
    (dict(n_steps=[0, 1], step_q=np.array([1], np.int64)), "item 0 has n_steps < 1 (an item must leave category 0)"),
    (dict(n_steps=[51, 1]), "item 0 n_steps 51 exceeds SEQ_MAX_CAT = 50"),
    (dict(step_q=np.array([1, 1], np.int64)), "step_q must have length sum(n_steps) * n_attributes"),
    (dict(y=np.zeros(3)), "y and observed must have length n_persons * n_items"),
    (dict(y=np.array([0.0, 1, np.nan, 1])), "y[2] must be a non-negative integer category where observed; got NaN"),
    (dict(step_q=np.array([1, 3, 1], np.int64)), "step_q entries must be 0 or 1"),
    (dict(step_q=np.array([1, 0, 1], np.int64)), "step row 1 is all-zero (a step measuring no attribute)"),
    (dict(step_q=np.array([1, 0, 0, 0, 0, 1], np.int64), n_attributes=2),
     "step row 1 is all-zero (a step measuring no attribute)"),
    (dict(step_q=np.array([1, 0, 1, 0, 1, 0], np.int64), n_attributes=2),
     "attribute 1 is required by no step (all-zero column; non-identified)"),
    (dict(observed=np.array([True, False, True, False])), "item 1 has no observed responses"),
    (dict(y=np.array([0.0, 1, 1, 1])),
     "item 0: max observed category 1 != declared n_steps 2 (a declared step is unreached, or data exceeds the "
     "declared steps)"),
    (dict(y=np.array([0.0, 1, 3, 1])),
     "item 0: max observed category 3 != declared n_steps 2 (a declared step is unreached, or data exceeds the "
     "declared steps)"),
]


@pytest.mark.parametrize("kw,msg", QR_CASES)
def test_qr_validation(kw, msg):
    a = dict(QR_BASE, **kw)
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.fit_seq_gdina_qr(**a)
