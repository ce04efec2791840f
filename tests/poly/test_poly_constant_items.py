"""Items that everyone answers in one category have no finite estimate: the unidimensional fits leave
them out, report them at the supremum (slope or scores NaN, category parameters +-inf) and name them in
`excluded_items`, and every other estimate is that of the fit on the data without them."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

from poly_reference import grm_bank, probs, simulate

N, J, K = 500, 8, 4
INF = np.inf


@pytest.fixture(scope="module")
def bank():
    rng = np.random.default_rng(11)
    a, c = grm_bank(rng, J, K)
    return a, c, simulate(lambda t: probs("grm", t, a, c), rng.normal(size=N), rng)


def unidim(model):
    def call(y, j):
        r = _core.fit_poly_unidim(y.ravel(), N, j, K, model=model, max_iter=5000, tol=1e-12)
        return r, r["slope"], r["cat_params"]
    return call


def nominal(y, j):
    r = _core.fit_nominal(y.ravel(), N, j, K, max_iter=5000, tol=1e-12)
    return r, [s[0] for s in r["scores"]], r["intercepts"]


def fipc(a, c):
    # the last two items are anchors at the generating values
    def call(y, j):
        anchor = np.arange(j) >= j - 2
        r = _core.fit_poly_fipc(y.ravel(), N, j, K, anchor, a[-j:], c[-j:], max_iter=5000, tol=1e-12)
        return r, r["slope"], r["cat_params"]
    return call


# (responses given to items 0..2, which are left out) and the reported parameters of each
GRM_SIDES = {0: [-INF] * 3, 2: [INF, INF, -INF], 3: [INF] * 3}
INTERCEPT_SIDES = {0: [-INF] * 3, 2: [-INF, INF, -INF], 3: [-INF, -INF, INF]}


@pytest.mark.parametrize("entry", ["grm", "gpcm", "nominal", "fipc"])
@pytest.mark.parametrize("answers", [(2, 2, 2), (0, 3, 2)], ids=["middle", "bottom top middle"])
def test_left_out_items_leave_the_others_as_without_them(bank, entry, answers):
    a, c, y = bank
    y = y.astype(np.int64)
    y[:, :3] = answers
    call = {"grm": unidim("grm"), "gpcm": unidim("gpcm"), "nominal": nominal, "fipc": fipc(a, c)}[entry]
    r, slope, cat = call(y, J)
    rest, rest_slope, rest_cat = call(np.ascontiguousarray(y[:, 3:]), J - 3)
    assert list(r)[-1] == "excluded_items" and r["excluded_items"] == [0, 1, 2] and rest["excluded_items"] == []
    assert r["converged"] and rest["converged"]
    assert r["loglik"] == pytest.approx(rest["loglik"], abs=1e-9)
    np.testing.assert_allclose(slope[3:], rest_slope, rtol=0, atol=1e-9)
    np.testing.assert_allclose(cat[3:], rest_cat, rtol=0, atol=1e-9)
    sides = GRM_SIDES if entry in ("grm", "fipc") else INTERCEPT_SIDES
    assert all(np.isnan(slope[j]) for j in range(3))
    assert [cat[j] for j in range(3)] == [sides[v] for v in answers]
    if entry == "fipc":
        assert (r["mu"], r["sigma"]) == pytest.approx((rest["mu"], rest["sigma"]), abs=1e-9)


def test_a_constant_anchor_stays_in_the_fixed_item_calibration(bank):
    a, c, y = bank
    y = y.astype(np.int64)
    y[:, -1] = 3
    anchor = np.arange(J) >= J - 2
    r = _core.fit_poly_fipc(y.ravel(), N, J, K, anchor, a, c, max_iter=500, tol=1e-9)
    assert r["excluded_items"] == [] and r["slope"][-1] == a[-1] and r["cat_params"][-1] == c[-1].tolist()


@pytest.mark.parametrize("model", ["grm", "gpcm"])
def test_dif_sweep_gives_a_left_out_item_an_empty_row(bank, model):
    _, _, y = bank
    y = y.astype(np.int64)
    y[:, 0] = 1
    g = (np.arange(N) % 2).astype(np.int64)
    r = _core.poly_dif(y.ravel(), g, 2, N, J, K, model=model, tol=1e-9, studied_items=np.array([0, 3, 5]))
    rest = _core.poly_dif(np.ascontiguousarray(y[:, 1:]).ravel(), g, 2, N, J - 1, K, model=model, tol=1e-9,
                          studied_items=np.array([2, 4]))
    assert r["excluded_items"] == [0] and rest["excluded_items"] == []
    assert np.isnan(r["lr"][0]) and np.isnan(r["p_value"][0]) and np.isnan(r["effect_size"][0])
    assert not r["flagged_bh"][0] and r["df"][0] == K
    for key in ("lr", "p_value", "effect_size"):
        np.testing.assert_allclose(r[key][1:], rest[key], rtol=0, atol=1e-7)


@pytest.mark.parametrize("call", [
    lambda y, g: _core.fit_poly_unidim(y.ravel(), N, y.shape[1], K, model="gpcm"),
    lambda y, g: _core.fit_nominal(y.ravel(), N, y.shape[1], K),
    lambda y, g: _core.poly_dif(y.ravel(), g, 2, N, y.shape[1], K, model="grm",
                                studied_items=np.arange(y.shape[1], dtype=np.int64)),
], ids=["unidim", "nominal", "dif"])
def test_a_long_list_of_left_out_items_is_cut(call):
    # twelve items, each answered alike by everyone: the refusal names the first ten and counts the rest
    y = np.tile(np.arange(12, dtype=np.int64) % K, (N, 1))
    g = (np.arange(N) % 2).astype(np.int64)
    with pytest.raises(ValueError, match=re.escape("leaving out items 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ... and 2 more (")):
        call(y, g)
