import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core


def alpha(x):
    k = x.shape[1]
    return k / (k - 1) * (1 - x.var(0, ddof=1).sum() / x.sum(1).var(ddof=1))


def test_subscore_analysis_reference():
    rng = np.random.default_rng(0)
    n = 300
    f = rng.normal(size=(n, 2)) @ np.array([[1.0, 0.0], [0.6, 0.8]])
    x = np.hstack([f[:, :1] + rng.normal(size=(n, 4)), f[:, 1:] + rng.normal(size=(n, 4))])
    x = np.round(x)
    groups = [0] * 4 + [1] * 4
    r = _core.subscore_analysis(x.ravel(), n, 8, groups)
    assert list(r)[:3] == ["alpha", "alpha_total", "prmse_s"]
    s = np.stack([x[:, :4].sum(1), x[:, 4:].sum(1)], 1)
    tot = x.sum(1)
    cols = np.column_stack([s, tot])
    cov = np.cov(cols, rowvar=False)
    al = [alpha(x[:, :4]), alpha(x[:, 4:])]
    ax = alpha(x)
    assert r["alpha"] == pytest.approx(al) and r["alpha_total"] == pytest.approx(ax)
    np.testing.assert_allclose(np.array(r["corr"]).reshape(3, 3), np.corrcoef(cols, rowvar=False), rtol=1e-12)
    for k in range(2):
        tvk = al[k] * cov[k, k]
        tck = tvk + cov[k, 1 - k]
        rho2 = tck ** 2 / (tvk * ax * cov[2, 2])
        px = ax * rho2
        rr = np.corrcoef(cols, rowvar=False)[k, 2]
        tau = (math.sqrt(ax * rho2) - rr * math.sqrt(al[k])) / (1 - rr ** 2)
        assert r["prmse_x"][k] == pytest.approx(px)
        assert r["prmse_sx"][k] == pytest.approx(al[k] + (1 - rr ** 2) * tau ** 2)
        assert r["added_value_s"][k] == (al[k] > px)
        beta = math.sqrt(al[k]) * (math.sqrt(al[k]) - rr * tau)
        gamma = tau * math.sqrt(al[k]) * math.sqrt(cov[k, k]) / math.sqrt(cov[2, 2])
        sx = s[:, k].mean() + beta * (s[:, k] - s[:, k].mean()) + gamma * (tot - tot.mean())
        np.testing.assert_allclose(np.array(r["subscore_sx"]).reshape(n, 2)[:, k], sx, rtol=1e-10)
    d = np.array(r["disattenuated_corr"]).reshape(2, 2)
    assert math.isnan(d[0, 0]) and d[0, 1] == pytest.approx(np.corrcoef(s, rowvar=False)[0, 1] / math.sqrt(al[0] * al[1]))


def test_subscore_negatively_related_to_the_total_keeps_the_sign():
    # Subscale 0 measures the reverse of the trait the other two share, so its true score falls as the
    # total's rises. The augmented and total-based estimators are the best linear predictors of the true
    # subscore; their weights solve the normal equations of (subscore, total), whatever the sign.
    rng = np.random.default_rng(1)
    n = 400
    th = rng.normal(size=n)
    x = np.hstack([-0.8 * th[:, None] + rng.normal(size=(n, 3)), th[:, None] + rng.normal(size=(n, 5)),
                   th[:, None] + rng.normal(size=(n, 5))])
    groups = [0] * 3 + [1] * 5 + [2] * 5
    r = _core.subscore_analysis(x.ravel(), n, 13, groups)
    cols = np.column_stack([x[:, :3].sum(1), x[:, 3:8].sum(1), x[:, 8:].sum(1), x.sum(1)])
    cov = np.cov(cols, rowvar=False)
    mean = cols.mean(0)
    tc = []
    for k in range(3):
        tvk = r["alpha"][k] * cov[k, k]
        tck = tvk + sum(cov[k, j] for j in range(3) if j != k)
        tc.append(tck)
        beta, gamma = np.linalg.solve([[cov[k, k], cov[k, 3]], [cov[k, 3], cov[3, 3]]], [tvk, tck])
        assert (r["beta"][k], r["gamma"][k]) == (pytest.approx(beta, rel=1e-12), pytest.approx(gamma, rel=1e-12))
        assert r["prmse_sx"][k] == pytest.approx((beta * tvk + gamma * tck) / tvk, rel=1e-12)
        sub_x = np.array(r["subscore_x"]).reshape(n, 3)[:, k]
        np.testing.assert_allclose(sub_x, mean[k] + tck / cov[3, 3] * (cols[:, 3] - mean[3]), rtol=1e-12)
    assert tc[0] < 0 < min(tc[1:]) and r["gamma"][0] < 0


@pytest.mark.parametrize(
    "groups, msg",
    [
        ([0, 0, 2, 2], "subscale indices must be dense: 0..K with K <= n_items / 2"),
        ([0, 0, 0, 0], "at least 2 subscales are required"),
        ([0, 0, 1], "need n_persons >= 3, n_items >= 4, and one group index per item"),
    ],
)
def test_subscore_group_messages(groups, msg):
    x = np.random.default_rng(1).integers(0, 2, (10, 4)).astype(float)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.subscore_analysis(x.ravel(), 10, 4, groups)


def test_subscore_other_messages():
    x = np.random.default_rng(1).integers(0, 2, (10, 6)).astype(float)
    with pytest.raises(ValueError, match=re.escape("every subscale needs at least 2 items")):
        _core.subscore_analysis(x.ravel(), 10, 6, [0, 0, 0, 0, 2, 2])
    with pytest.raises(ValueError, match=re.escape("x has 59 entries, expected n_persons * n_items = 60")):
        _core.subscore_analysis(x.ravel()[:59], 10, 6, [0, 0, 0, 1, 1, 1])
    neg = np.column_stack([np.arange(10) % 2, 1 - np.arange(10) % 2, np.ones((10, 2)) * np.arange(10)[:, None]])
    with pytest.raises(ValueError, match=re.escape("Cronbach alpha of a subscale is ")):
        _core.subscore_analysis(neg.astype(float).ravel(), 10, 4, [0, 0, 1, 1])


def test_residual_interaction_map_reference():
    rng = np.random.default_rng(2)
    obs = rng.normal(size=(6, 4))
    exp = rng.normal(size=(6, 4)) * 0.1
    obs[2, 1] = np.nan  # person 2 pruned
    obs[5, :] = np.nan  # unscored person
    m = _core.residual_interaction_map(obs, exp, 2)
    assert m["person_indices"] == [0, 1, 3, 4] and m["item_indices"] == [0, 1, 2, 3]
    assert (m["scored_person_count"], m["scored_item_count"]) == (5, 4)
    r = (obs - exp)[[0, 1, 3, 4]]
    c = r - r.mean()
    sv = np.linalg.svd(c, compute_uv=False)
    np.testing.assert_allclose(m["singular_values"], sv[sv ** 2 > 1e-24], rtol=1e-8)
    pc = np.array(m["person_coordinates"]).reshape(4, 2)
    ic = np.array(m["item_coordinates"]).reshape(4, 2)
    u, s, vt = np.linalg.svd(c)
    np.testing.assert_allclose(pc @ ic.T, (u[:, :2] * s[:2]) @ vt[:2], atol=1e-9)
    rec = np.array(m["reconstruction"])
    np.testing.assert_allclose(rec, (pc @ ic.T).ravel(), atol=1e-12)
    y = r.ravel()
    np.testing.assert_allclose(m["cross_share"], 2 * rec * (y - rec) / y ** 2, rtol=1e-9)
    assert m["axis_shares"] == pytest.approx(list(s[:2] ** 2 / np.sum(s ** 2)))
    flat = _core.residual_interaction_map(exp.copy(), exp, 3)
    assert flat["singular_values"] == [] and flat["axis_shares"] == [0.0] * 3 and set(flat["cross_share"]) == {0.0}
    none = _core.residual_interaction_map(np.full((2, 2), np.nan), np.zeros((2, 2)), 2)
    assert none["person_indices"] == [] and none["axis_shares"] == [0.0, 0.0] and none["scored_person_count"] == 0
    with pytest.raises(TypeError):
        _core.residual_interaction_map(np.asfortranarray(obs), np.asfortranarray(exp), 2)
    for args, msg in [((obs, exp[:5], 2), "observed and expected must have the same two-dimensional shape"),
                      ((obs, exp, 0), "axis_count must be positive"),
                      ((np.full((2, 2), np.inf), np.zeros((2, 2)), 1), "observed values must not be infinite"),
                      ((np.zeros((2, 2)), np.full((2, 2), np.nan), 1), "expected values must be finite"),
                      ((np.zeros((2, 2)), np.zeros((2, 2)), 20000001),
                       "residual interaction map coordinate request exceeds 20000000 cells")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.residual_interaction_map(*args)


@pytest.mark.parametrize("obs, exp", [
    (np.array([[1e200, -1e200], [-1e200, 1e200]]), np.zeros((2, 2))),    # C'C overflows
    (np.array([[1.5e308, 0.0], [0.0, 1.0]]), np.array([[-1.5e308, 0.0], [0.0, 0.0]])),  # a residual overflows
])
def test_residual_interaction_map_refuses_non_finite_cross_products(obs, exp):
    # Finite inputs whose residual cross-product matrix is not finite never reach the eigen-solver.
    with pytest.raises(ValueError, match="^residual interaction map residuals are too large to decompose$"):
        _core.residual_interaction_map(obs, exp, 1)
