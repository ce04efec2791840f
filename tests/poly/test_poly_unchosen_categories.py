"""Graded fits where some category of an item is never chosen: the fits reach the maximum of the marginal
likelihood (the supremum, where the thresholds around such a category meet), and the fitted bank stays
strictly decreasing for scoring and fit statistics."""

import numpy as np
import pytest

from vozo_ortavel import _core

from poly_reference import graded_max

N, J, K, Q = 500, 10, 5, 21


@pytest.fixture(scope="module")
def base():
    """500 persons x 10 five-category graded items; item 1 never takes category 1 (62, 0, 12, 355, 71)."""
    rng = np.random.default_rng(5)
    a = rng.uniform(0.8, 2.0, J)
    theta = rng.normal(size=N)
    cuts = np.sort(rng.normal(0, 1, (J, K - 1)), 1)
    y = (theta[:, None, None] * a[None, :, None] - cuts[None] * a[None, :, None]
         + rng.logistic(size=(N, J, 1)) > 0).sum(2)
    assert np.bincount(y[:, 1], minlength=K)[1] == 0
    return y.astype(np.int64)


def case(base, name):
    """(responses, mask, the item the case changes) for each kind of never-chosen category."""
    y, obs = base.copy(), np.ones(base.shape, bool)
    if name == "middle":
        return y, obs, 1
    if name == "two at the low end":
        y[:, 2] = np.maximum(y[:, 2], 2)
        return y, obs, 2
    if name == "lowest and highest":
        y[:, 3] = np.clip(y[:, 3], 1, 3)
        return y, obs, 3
    # The mask hides every category-2 answer to item 4 and a few other cells, which hold junk.
    obs = (np.random.default_rng(9).random(y.shape) > 0.05) & ~((np.arange(J) == 4) & (y == 2))
    return np.where(obs, y, 7), obs, 4


def fit(y, obs, **kw):
    return _core.fit_poly_unidim(y.ravel(), N, J, K, observed=obs.ravel(), model="grm", q_theta=Q,
                                 max_iter=20000, tol=1e-12, **kw)


@pytest.mark.parametrize("name", ["middle", "two at the low end", "lowest and highest", "masked"])
def test_fit_reaches_the_maximum(base, name):
    y, obs, item = case(base, name)
    r = fit(y, obs)
    cat = np.array(r["cat_params"])
    assert r["converged"] and np.all(np.diff(cat, axis=1) < 0)
    ll, slopes, _ = graded_max(y, obs, [dict(item=j, start=(r["slope"][j], cat[j])) for j in range(J)], q=Q)
    assert r["loglik"] == pytest.approx(ll, abs=0.01)
    assert r["slope"][item] == pytest.approx(slopes[item], abs=0.01)
    assert r["slope"][1] == pytest.approx(slopes[1], abs=0.01)


def test_never_chosen_middle_category_of_every_item():
    # Three categories, every item answered 0 or 2: the supremum is the two-category fit of the same data.
    rng = np.random.default_rng(7)
    n, j = 400, 6
    a = rng.uniform(0.8, 2.0, j)
    y = (rng.normal(size=n)[:, None] * a + rng.logistic(size=(n, j)) > rng.normal(size=j)).astype(np.int64)
    three = _core.fit_poly_unidim((2 * y).ravel(), n, j, 3, model="grm", max_iter=5000, tol=1e-12)
    two = _core.fit_poly_unidim(y.ravel(), n, j, 2, model="grm", max_iter=5000, tol=1e-12)
    assert three["converged"] and three["loglik"] == pytest.approx(two["loglik"], abs=1e-5)
    np.testing.assert_allclose(three["slope"], two["slope"], atol=1e-6)
    cat = np.array(three["cat_params"])
    assert np.all(cat[:, 0] > cat[:, 1])
    np.testing.assert_allclose(cat[:, 1], np.array(two["cat_params"])[:, 0], atol=1e-6)


def test_fixed_item_calibration(base):
    r = fit(base, np.ones(base.shape, bool))
    slope, cat = np.array(r["slope"]), np.array(r["cat_params"])
    anchor = np.arange(J) >= 5
    f = _core.fit_poly_fipc(base.ravel(), N, J, K, anchor, slope, cat, q_theta=Q, max_iter=20000, tol=1e-12)
    assert np.all(np.diff(np.array(f["cat_params"]), axis=1) < 0)
    units = [dict(item=j, fixed=(slope[j], cat[j])) if anchor[j] else dict(item=j, start=(1.0, np.linspace(1, -1, K - 1)))
             for j in range(J)]
    ll, slopes, _ = graded_max(base, np.ones(base.shape, bool), units, free_groups=(0,), q=Q)
    assert f["loglik"] == pytest.approx(ll, abs=0.01)
    assert f["slope"][1] == pytest.approx(slopes[1], abs=0.01)


def test_dif_likelihood_ratio(base):
    g = (np.arange(N) % 2).astype(np.int64)
    r = _core.poly_dif(base.ravel(), g, 2, N, J, K, model="grm", tol=1e-9, q_theta=Q, studied_items=np.array([0, 1]))
    obs = np.ones(base.shape, bool)
    one = fit(base, obs)  # the references start from the one-group fit
    compact = [dict(item=j, start=(one["slope"][j], one["cat_params"][j])) for j in range(J)]
    ll_compact, _, _ = graded_max(base, obs, compact, group=g, free_groups=(1,), q=Q)
    for row, item in enumerate((0, 1)):
        augmented = [u for u in compact if u["item"] != item] + [dict(compact[item], rows=g == h) for h in (0, 1)]
        ll_augmented, _, _ = graded_max(base, obs, augmented, group=g, free_groups=(1,), q=Q)
        assert r["lr"][row] == pytest.approx(2 * (ll_augmented - ll_compact), abs=0.05)


def test_fitted_bank_goes_downstream(base):
    r = fit(base, np.ones(base.shape, bool))
    slope, cat = np.array(r["slope"]), np.array(r["cat_params"]).ravel()
    y = base.ravel()
    eap = _core.score_poly_eap(y, N, J, K, slope, cat)
    wle = _core.score_wle_poly(y, N, J, K, slope, cat)
    info = np.array(_core.poly_information_curves(np.linspace(-4, 4, 9), slope, cat, J, K))
    sx2 = _core.poly_item_fit_sx2(y, N, J, K, slope, cat)
    assert np.all(np.isfinite(eap["theta_eap"])) and np.all(np.isfinite(wle["theta"]))
    assert np.all(np.isfinite(info)) and np.all(np.isfinite(sx2["statistic"]))
    # M2's moments of item 1's two indicators around the empty category coincide: the refusal names it.
    with pytest.raises(ValueError, match=r"^degenerate moment 4 \(empty/boundary category\); M2 df invalid: item 1 category 1$"):
        _core.poly_m2(y, N, J, K, slope, cat)
