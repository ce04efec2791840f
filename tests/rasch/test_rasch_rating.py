"""Rating scale and many-facet Rasch fits: stationarity of an independently computed marginal
likelihood at the estimates, posterior means, the trace rules, centring, connectedness and every
validation message."""

import re

import numpy as np
import pytest

import rasch_reference as ref
from vozo_ortavel import _core


@pytest.fixture(scope="module")
def rsm_data():
    rng = np.random.default_rng(11)
    n, j = 400, 5
    theta = rng.normal(size=n)
    loc = np.linspace(-0.8, 0.8, j)
    tau = np.array([-1.0, 0.2, 0.8])
    y = ref.simulate_rating(rng, theta, loc, tau)
    obs = rng.random((n, j)) > 0.1
    obs[0] = False  # a person without any observed cell
    return y, obs, loc, tau


def test_rsm_estimates_are_a_stationary_point_of_the_marginal_likelihood(rsm_data):
    y, obs, loc, tau = rsm_data
    n, j = y.shape
    r = _core.fit_rsm(y.ravel(), obs.ravel(), n, j, 4, tol=1e-12, max_iter=2000)
    assert r["converged"]
    b, t = np.array(r["item_location"]), np.array(r["thresholds"])
    assert abs(t.sum()) < 1e-12
    ll, post_mean = ref.rating_marginal(y, obs, b, t)
    # A converged fit returns the parameters of its last E-step.
    assert r["loglik_trace"][-1] == pytest.approx(ll, rel=1e-12)
    assert len(r["loglik_trace"]) == r["n_iter"] + 1
    np.testing.assert_allclose(r["theta"], post_mean, atol=1e-10)
    assert r["theta"][0] == pytest.approx(0.0, abs=1e-12)
    f = lambda v: ref.rating_marginal(y, obs, v[:j], v[j:])[0]
    g = ref.numeric_grad(f, np.concatenate([b, t]))
    assert np.max(np.abs(g)) < 1e-3
    np.testing.assert_allclose(b, loc, atol=0.25)
    np.testing.assert_allclose(t, tau - tau.mean(), atol=0.25)
    assert r["n_parameters"] == j + 4 - 2
    assert all(np.diff(r["loglik_trace"]) > -1e-8)


def test_rsm_trace_rules_and_binary_case(rsm_data):
    y, obs, _, _ = rsm_data
    n, j = y.shape
    one = _core.fit_rsm(y.ravel(), obs.ravel(), n, j, 4, max_iter=1)
    assert (one["n_iter"], one["converged"], len(one["loglik_trace"])) == (1, False, 2)
    # The extra entry is the log-likelihood of the returned parameters.
    ll, _ = ref.rating_marginal(y, obs, one["item_location"], one["thresholds"])
    assert one["loglik_trace"][-1] == pytest.approx(ll, rel=1e-12)

    yb = (y >= 2).astype(np.int64)
    yb[~obs] = 7  # codes >= n_cat in unobserved cells are ignored
    rb = _core.fit_rsm(yb.ravel(), obs.ravel(), n, j, 2, q_theta=21)
    assert rb["thresholds"] == [0.0]
    yb2 = yb.copy()
    yb2[~obs] = 0
    assert _core.fit_rsm(yb2.ravel(), obs.ravel(), n, j, 2, q_theta=21) == rb


def rsm_call(**kw):
    y = np.zeros(6, dtype=np.int64)
    y[1] = 1
    args = dict(y=y, observed=np.ones(6, bool), n_persons=3, n_items=2, n_cat=2)
    args.update(kw)
    return _core.fit_rsm(**args)


@pytest.mark.parametrize(
    "kw, msg",
    [
        (dict(n_cat=1), "n_cat must be in 2..=64"),
        (dict(n_cat=65), "n_cat must be in 2..=64"),
        (dict(n_persons=0), "n_persons and n_items must be >= 1"),
        (dict(max_iter=0), "max_iter must be in 1..=100000"),
        (dict(max_iter=100001), "max_iter must be in 1..=100000"),
        (dict(tol=0.0), "tol must be finite and > 0"),
        (dict(tol=float("nan")), "tol must be finite and > 0"),
        (dict(n_persons=2**33, n_items=2**33), "n_persons * n_items overflows usize"),
        (dict(n_persons=4), "y must have length n_persons * n_items"),
        (dict(observed=np.ones(5, bool)), "observed must have length n_persons * n_items"),
        (dict(y=np.array([0, 1, 0, 2, 0, 0])), "response category out of range 0..n_cat-1"),
        (dict(observed=np.array([1, 0, 1, 0, 1, 0], bool)), "item 1 has no observed responses"),
        (dict(q_theta=0), "unsupported q_theta 0"),
        (dict(y=np.zeros(62501, np.int64), observed=np.ones(62501, bool), n_persons=1, n_items=62501,
              n_cat=64, q_theta=15), "count table 60000960 cells exceeds the cap 60000000"),
        (dict(y=np.array([0, 1, 0, -1, 0, 0]), observed=np.array([1, 1, 1, 0, 1, 1], bool)),
         "y must be non-negative category indices"),
    ],
)
def test_rsm_validation_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        rsm_call(**kw)


@pytest.mark.parametrize("call", [rsm_call, lambda **kw: facets_call(**kw)])
def test_observed_mask_is_a_required_bool_array(call):
    for bad in (None, np.ones(6, np.int64)):
        with pytest.raises(TypeError):
            call(observed=bad)


@pytest.fixture(scope="module")
def facets_data():
    rng = np.random.default_rng(5)
    n, j, r = 300, 3, 3
    theta = rng.normal(size=n)
    d = np.array([-0.6, 0.1, 0.5])
    c = np.array([-0.4, 0.0, 0.4])
    tau = np.array([-0.7, 0.7])
    loc = (d[:, None] + c[None, :]).ravel()
    y = ref.simulate_rating(rng, theta, loc, tau)
    obs = rng.random((n, j * r)) > 0.3
    return y, obs, d, c, tau


def test_facets_estimates_are_stationary_and_centred(facets_data):
    y, obs, d, c, tau = facets_data
    n, jr = y.shape
    res = _core.fit_facets(y.ravel(), obs.ravel(), n, 3, 3, 3, tol=1e-12, max_iter=3000)
    assert res["converged"] and res["connected"]
    de, ce, te = (np.array(res[k]) for k in ("item_difficulty", "rater_severity", "thresholds"))
    assert abs(ce.sum()) < 1e-12 and abs(te.sum()) < 1e-12

    def f(v):
        loc = (v[:3, None] + v[3:6][None, :]).ravel()
        return ref.rating_marginal(y, obs, loc, v[6:])[0]

    v = np.concatenate([de, ce, te])
    assert res["loglik_trace"][-1] == pytest.approx(f(v), rel=1e-12)
    assert np.max(np.abs(ref.numeric_grad(f, v))) < 1e-3
    np.testing.assert_allclose(de, d, atol=0.3)
    np.testing.assert_allclose(ce, c, atol=0.3)
    assert res["n_parameters"] == 3 + 3 + 3 - 3


def test_facets_single_pair_is_the_rating_scale_model(rsm_data):
    y, obs, _, _ = rsm_data
    col = y[:, 2].copy()
    m = obs[:, 2].copy()
    a = _core.fit_facets(col, m, len(col), 1, 1, 4)
    b = _core.fit_rsm(col, m, len(col), 1, 4)
    assert a["rater_severity"] == [0.0]
    np.testing.assert_allclose(a["item_difficulty"], b["item_location"], rtol=1e-12)
    np.testing.assert_allclose(a["thresholds"], b["thresholds"], atol=1e-12)
    assert a["loglik_trace"] == pytest.approx(b["loglik_trace"], rel=1e-13)


def test_facets_disconnected_design_is_reported_not_rejected():
    rng = np.random.default_rng(2)
    n, j, r = 10, 2, 2
    y = rng.integers(0, 2, size=(n, j, r))
    obs = np.zeros((n, j, r), bool)
    obs[:5, 0, 0] = True
    obs[5:, 1, 1] = True
    res = _core.fit_facets(y.ravel(), obs.ravel(), n, j, r, 2, max_iter=20)
    assert res["connected"] is False
    assert len(res["item_difficulty"]) == 2
    obs[0, 1, 0] = True  # person 0 now links item 1 and rater 0 into block 0 ...
    obs[6, 1, 0] = True  # ... and person 6 links that to block 1
    assert _core.fit_facets(y.ravel(), obs.ravel(), n, j, r, 2, max_iter=5)["connected"] is True


def facets_call(**kw):
    y = np.array([0, 1, 1, 0, 1, 0, 0, 1], dtype=np.int64)  # 2 persons, 2 items, 2 raters
    args = dict(y=y, observed=np.ones(8, bool), n_persons=2, n_items=2, n_raters=2, n_cat=2)
    args.update(kw)
    return _core.fit_facets(**args)


@pytest.mark.parametrize(
    "kw, msg",
    [
        (dict(n_cat=65), "n_cat must be in 2..=64"),
        (dict(n_raters=0), "n_persons, n_items and n_raters must be >= 1"),
        (dict(max_iter=0), "max_iter must be in 1..=100000"),
        (dict(tol=float("inf")), "tol must be finite and > 0"),
        (dict(n_items=2**40, n_raters=2**40), "n_items * n_raters overflows usize"),
        (dict(n_persons=2**40, n_items=2**20, n_raters=2**10), "n_persons * n_items * n_raters overflows"),
        (dict(n_persons=3), "y must have length n_persons * n_items * n_raters"),
        (dict(observed=np.ones(7, bool)), "observed must have length n_persons * n_items * n_raters"),
        (dict(y=np.array([0, 1, 1, 0, 1, 0, 0, 3])), "response category out of range 0..n_cat-1"),
        (dict(observed=np.array([1, 1, 0, 0, 1, 1, 0, 0], bool)), "item 1 has no observed responses"),
        (dict(observed=np.array([1, 0, 1, 0, 1, 0, 1, 0], bool)), "rater 1 has no observed responses"),
        (dict(q_theta=0), "unsupported q_theta 0"),
        (dict(y=np.array([0, 1, 1, 0, 1, 0, 0, -2])), "y must be non-negative category indices"),
    ],
)
def test_facets_validation_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        facets_call(**kw)


UNUSED = "category {} is never observed (unidentified threshold); every declared category must be observed"


def top_to(k):
    def f(y, obs):
        return np.minimum(y, k), obs
    return f


def merged_down(k):
    def f(y, obs):
        return np.where(y == k, k - 1, y), obs
    return f


def bottom_up(y, obs):
    return np.maximum(y, 1), obs


def top_only_masked(k):
    # Category k appears, but only in cells the mask leaves out.
    def f(y, obs):
        y = np.minimum(y, k - 1)
        y[~obs] = k
        return y, obs
    return f


@pytest.mark.parametrize(
    "make, category",
    [(top_to(2), 3), (merged_down(2), 2), (merged_down(1), 1), (bottom_up, 0), (top_only_masked(3), 3)],
    ids=["top", "middle", "second", "bottom", "masked"],
)
def test_rsm_refuses_a_category_nobody_uses(rsm_data, make, category):
    y, obs, _, _ = rsm_data
    n, j = y.shape
    y, obs = make(y.copy(), obs)
    with pytest.raises(ValueError, match=re.escape(UNUSED.format(category)) + "$"):
        _core.fit_rsm(y.ravel(), obs.ravel(), n, j, 4)


@pytest.mark.parametrize(
    "make, category",
    [(top_to(1), 2), (merged_down(1), 1), (bottom_up, 0), (top_only_masked(2), 2)],
    ids=["top", "middle", "bottom", "masked"],
)
def test_facets_refuses_a_category_nobody_uses(facets_data, make, category):
    y, obs, _, _, _ = facets_data
    y, obs = make(y.copy(), obs)
    with pytest.raises(ValueError, match=re.escape(UNUSED.format(category)) + "$"):
        _core.fit_facets(y.ravel(), obs.ravel(), y.shape[0], 3, 3, 3)


def test_category_unused_by_one_item_but_used_by_others_still_fits(rsm_data, facets_data):
    # Thresholds shared by all items are identified by the items that use every category.
    y, obs, _, _ = rsm_data
    n, j = y.shape
    y = y.copy()
    y[:, 0] = np.minimum(y[:, 0], 2)
    r = _core.fit_rsm(y.ravel(), obs.ravel(), n, j, 4, tol=1e-12, max_iter=2000)
    b, t = np.array(r["item_location"]), np.array(r["thresholds"])
    f = lambda v: ref.rating_marginal(y, obs, v[:j], v[j:])[0]
    assert r["converged"] and np.max(np.abs(t)) < 3
    assert r["loglik_trace"][-1] == pytest.approx(f(np.concatenate([b, t])), rel=1e-12)
    assert np.max(np.abs(ref.numeric_grad(f, np.concatenate([b, t])))) < 1e-3

    y, obs, _, _, _ = facets_data
    y = y.copy()
    y[:, :3] = np.minimum(y[:, :3], 1)  # item 0 under every rater
    res = _core.fit_facets(y.ravel(), obs.ravel(), y.shape[0], 3, 3, 3, tol=1e-12, max_iter=3000)
    v = np.concatenate([res[k] for k in ("item_difficulty", "rater_severity", "thresholds")])

    def g(v):
        return ref.rating_marginal(y, obs, (v[:3, None] + v[3:6][None, :]).ravel(), v[6:])[0]

    assert res["converged"] and np.max(np.abs(v)) < 3
    assert np.max(np.abs(ref.numeric_grad(g, v))) < 1e-3


def without(res, keep, keys):
    return {k: [v for v, m in zip(res[k], keep[k]) if m] if k in keep else res[k] for k in keys}


RSM_KEYS = ("item_location", "thresholds", "theta", "loglik_trace", "n_iter", "converged")
FACETS_KEYS = ("item_difficulty", "rater_severity", "thresholds", "theta", "loglik_trace", "n_iter", "converged")


@pytest.mark.parametrize("code, limit", [(3, -np.inf), (0, np.inf)], ids=["top", "bottom"])
def test_rsm_leaves_out_an_item_answered_in_one_extreme_category(rsm_data, code, limit):
    # The location of such an item runs off to infinity; the others are those of the fit without it.
    y, obs, _, _ = rsm_data
    n, j = y.shape
    y = y.copy()
    y[:, 1] = code
    r = _core.fit_rsm(y.ravel(), obs.ravel(), n, j, 4)
    assert list(r)[-1] == "excluded_items" and r["excluded_items"] == [1]
    assert r["item_location"][1] == limit
    keep = np.arange(j) != 1
    ref_fit = _core.fit_rsm(np.ascontiguousarray(y[:, keep]).ravel(), np.ascontiguousarray(obs[:, keep]).ravel(),
                            n, j - 1, 4)
    assert without(r, {"item_location": keep}, RSM_KEYS) == {k: ref_fit[k] for k in RSM_KEYS}
    assert r["n_parameters"] == ref_fit["n_parameters"] == j - 1 + 4 - 2


def facets_without(y, obs, items, raters):
    """The fit on the cells of the items and raters kept."""
    y3, o3 = y.reshape(y.shape[0], 3, 3), obs.reshape(y.shape[0], 3, 3)
    yk = np.ascontiguousarray(y3[:, items][:, :, raters])
    ok = np.ascontiguousarray(o3[:, items][:, :, raters])
    return _core.fit_facets(yk.ravel(), ok.ravel(), y.shape[0], len(items), len(raters), 3)


@pytest.mark.parametrize(
    "unit, code, limit",
    [("rater", 0, np.inf), ("rater", 2, -np.inf), ("item", 2, -np.inf), ("item", 0, np.inf)],
    ids=["rater-bottom", "rater-top", "item-top", "item-bottom"],
)
def test_facets_leaves_out_an_extreme_rater_or_item(facets_data, unit, code, limit):
    y, obs, _, _, _ = facets_data
    n = y.shape[0]
    y = y.copy().reshape(n, 3, 3)
    if unit == "rater":
        y[:, :, 1] = code
    else:
        y[:, 1, :] = code
    y = y.reshape(n, 9)
    res = _core.fit_facets(y.ravel(), obs.ravel(), n, 3, 3, 3)
    assert list(res)[-2:] == ["excluded_items", "excluded_raters"]
    items, raters = ([0, 1, 2], [0, 2]) if unit == "rater" else ([0, 2], [0, 1, 2])
    key = "rater_severity" if unit == "rater" else "item_difficulty"
    assert res[key][1] == limit
    assert (res["excluded_items"], res["excluded_raters"]) == (([], [1]) if unit == "rater" else ([1], []))
    ref_fit = facets_without(y, obs, items, raters)
    mask = np.arange(3) != 1
    assert without(res, {key: mask}, FACETS_KEYS) == {k: ref_fit[k] for k in FACETS_KEYS}
    assert res["n_parameters"] == ref_fit["n_parameters"] == 3 + 3 + 3 - 3 - 1


def test_facets_screen_repeats_on_the_ratings_kept(facets_data):
    # Rater 2 rates only in the bottom category; once it is left out, item 0 has only top ratings left
    # (rater 1 never rates it), so it goes too.
    y, obs, _, _, _ = facets_data
    n = y.shape[0]
    y, obs = y.copy().reshape(n, 3, 3), obs.copy().reshape(n, 3, 3)
    y[:, :, 2] = 0
    y[:, 0, 0] = 2
    obs[:, 0, 1] = False
    y, obs = y.reshape(n, 9), obs.reshape(n, 9)
    res = _core.fit_facets(y.ravel(), obs.ravel(), n, 3, 3, 3)
    assert (res["excluded_items"], res["excluded_raters"]) == ([0], [2])
    assert (res["item_difficulty"][0], res["rater_severity"][2]) == (-np.inf, np.inf)
    ref_fit = facets_without(y, obs, [1, 2], [0, 1])
    keep = {"item_difficulty": [False, True, True], "rater_severity": [True, True, False]}
    assert without(res, keep, FACETS_KEYS) == {k: ref_fit[k] for k in FACETS_KEYS}


LEFT_OUT = "each answered only in the lowest or only in the highest category"


def test_left_out_units_that_alone_use_a_category_or_leave_nothing_are_refused_by_name(rsm_data, facets_data):
    y, obs, _, _ = rsm_data
    n, j = y.shape
    y = np.minimum(y, 2)
    y[:, 3] = 3  # the only item that uses the top category
    msg = (f"category 3 is never observed outside the left-out item 3 ({LEFT_OUT}), so its threshold is "
           "unidentified; every declared category must be observed in the responses kept")
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_rsm(y.ravel(), obs.ravel(), n, j, 4)
    # The category that no response uses at all keeps its refusal.
    with pytest.raises(ValueError, match=re.escape(UNUSED.format(3)) + "$"):
        _core.fit_rsm(np.minimum(y, 2).ravel(), obs.ravel(), n, j, 4)
    yb = np.tile([0, 1, 1, 0, 1], (n, 1))  # binary items, each all wrong or all right
    with pytest.raises(ValueError, match=re.escape(f"no response is left to fit after leaving out items 0, 1, 2, 3, "
                                                   f"4 ({LEFT_OUT})") + "$"):
        _core.fit_rsm(yb.ravel(), obs.ravel(), n, j, 2)

    y, obs, _, _, _ = facets_data
    n = y.shape[0]
    y, o = y.copy().reshape(n, 3, 3), obs.copy().reshape(n, 3, 3)
    y[:, :, 0], y[:, :, 2] = 2, 0  # rater 0 always top, rater 2 always bottom
    o[:, 0, :] = [True, False, True]  # item 0 is rated by these two alone
    msg = f"item 0 has no responses left after leaving out raters 0, 2 ({LEFT_OUT})"
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_facets(y.ravel(), o.ravel(), n, 3, 3, 3)
