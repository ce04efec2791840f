"""Rater agreement on rating scales: mean pairwise correlations against scipy, Krippendorff's alpha
against its published example and a plain coincidence-matrix computation, the kappa sample size,
marginal homogeneity against a NumPy solve, Maxwell, Robinson and Finn, and every message verbatim."""

import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

NAN = math.nan


def raises(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


# ---------------------------------------------------------------- mean pairwise correlations

def pair_list(x, spearman):
    if spearman:
        x = np.column_stack([stats.rankdata(c) for c in x.T])
    r = np.corrcoef(x, rowvar=False)
    return np.array([r[i, j] for i in range(x.shape[1]) for j in range(i + 1, x.shape[1])])


@pytest.mark.parametrize("name,spearman", [("mean_pairwise_cor", False), ("mean_pairwise_rho", True)])
def test_mean_pairwise_against_scipy(name, spearman):
    rng = np.random.default_rng(4)
    x = np.round(rng.normal(size=(30, 1)) + rng.normal(size=(30, 4)), 1)
    ratings = x.copy()
    ratings[5, 2] = ratings[11, 0] = NAN
    kept = np.delete(x, [5, 11], axis=0)
    r = pair_list(kept, spearman)
    fn = getattr(_core, name)
    plain = fn(ratings.ravel(), 30, 4, False)
    keys = ["value", "statistic", "p_value", "dropped"] + (["ties"] if spearman else []) + ["subjects", "raters"]
    assert list(plain) == keys
    assert plain["value"] == pytest.approx(r.mean(), rel=1e-13)
    assert math.isnan(plain["statistic"]) and math.isnan(plain["p_value"]) and plain["dropped"] == 0
    assert (plain["subjects"], plain["raters"]) == (28, 4)
    fz = fn(ratings.ravel(), 30, 4, True)
    value = math.tanh(np.arctanh(r).mean())
    assert fz["value"] == pytest.approx(value, rel=1e-13)
    assert fz["statistic"] == pytest.approx(value * math.sqrt(28 - 3), rel=1e-13)
    assert fz["p_value"] == pytest.approx(2 * stats.norm.sf(abs(fz["statistic"])), abs=2e-7)
    if spearman:
        assert plain["ties"] is True  # values rounded to one decimal repeat
        distinct = fn(rng.normal(size=40), 10, 4, False)
        assert distinct["ties"] is False


def test_midranks_and_dropped_pairs():
    # Column 0 (1, 2, 2, 3) ranks to (1, 2.5, 2.5, 4); column 1 equals column 0; column 2 reverses it.
    x = np.array([[1, 1, 3, 0.5], [2, 2, 2, 0.1], [2, 2, 2, 0.9], [3, 3, 1, 0.3], [9, 9, 0, 0.7]])
    got = _core.mean_pairwise_rho(x.ravel(), 5, 4, True)
    r = pair_list(x, True)
    assert got["dropped"] == 3  # (0,1) = +1, (0,2) = (1,2) = -1
    kept = r[np.abs(r) < 1 - 1e-12]
    assert got["value"] == pytest.approx(math.tanh(np.arctanh(kept).mean()), rel=1e-12)
    assert got["ties"] is True
    # Repeats only in a row dropped for a NaN leave ties false.
    y = np.array([[1.0, 5.0], [2.0, 6.0], [3.0, 4.0], [1.0, NAN]])
    assert _core.mean_pairwise_rho(y.ravel(), 4, 2, False)["ties"] is False
    # A column whose sum of squares overflows counts as constant.
    with raises("meancor: rater column 0 is constant; Pearson correlation undefined (R cor would return NA)"):
        _core.mean_pairwise_cor(np.array([1e200, 1.0, -1e200, 2.0, 0.0, 3.0]), 3, 2, False)
    same = np.array([[1.0, 1.0], [2.0, 2.0], [4.0, 4.0], [3.0, 3.0]])
    assert _core.mean_pairwise_cor(same.ravel(), 4, 2, False)["value"] == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("tag,name,kind", [("meancor", "mean_pairwise_cor", "Pearson"),
                                           ("meanrho", "mean_pairwise_rho", "Spearman")])
@pytest.mark.parametrize("ratings,ns,nr,fisher,message", [
    ([1.0, 2.0], 2, 1, False, "{t}: at least 2 raters required"),
    ([], 0, 2, False, "{t}: at least 1 subject required"),
    ([], 1000001, 2, False, "{t}: ns exceeds 1e6"),
    ([], 2, 10001, False, "{t}: nr exceeds 1e4"),
    ([1.0, 2.0, 3.0], 2, 2, False, "{t}: ratings length 3 != ns*nr = 4"),
    ([1.0, 2.0, NAN, math.inf], 2, 2, False, "{t}: infinite values not allowed (use NaN for missing)"),
    ([1.0, NAN, NAN, 3.0, 4.0, 5.0], 3, 2, False, "{t}: fewer than 2 complete subjects after listwise deletion"),
    ([1.0, 2.0, 2.0, 3.0, 4.0, 1.0], 3, 2, True,
     "{t}: fisher z test requires at least 4 complete subjects (R SE is infinite or undefined at m <= 3)"),
    ([1.0, 2.0, 2.0, 2.0, 3.0, 2.0, 4.0, 2.0, NAN, 9.0], 5, 2, False,
     "{t}: rater column 1 is constant; {k} correlation undefined (R cor would return NA)"),
    ([1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0], 4, 2, True,
     "{t}: all rater pairs are perfectly correlated; fisher z average undefined (R would return NaN)"),
])
def test_mean_pairwise_messages(tag, name, kind, ratings, ns, nr, fisher, message):
    with raises(message.format(t=tag, k=kind)):
        getattr(_core, name)(np.array(ratings, dtype=float), ns, nr, fisher)


# ---------------------------------------------------------------- Krippendorff's alpha

# Krippendorff's reliability data example: 4 coders x 12 units with missing values.
KRIPP = np.array([
    [1, 2, 3, 3, 2, 1, 4, 1, 2, NAN, NAN, NAN],
    [1, 2, 3, 3, 2, 2, 4, 1, 2, 5, NAN, 3],
    [NAN, 3, 3, 3, 2, 3, 4, 2, 2, 5, 1, NAN],
    [1, 2, 3, 3, 2, 4, 4, 1, 2, 5, 1, NAN],
])
KRIPP_PUBLISHED = {"nominal": 0.743, "ordinal": 0.815, "interval": 0.849, "ratio": 0.797}


def coincidence_alpha(data, method):
    """Textbook alpha: coincidences weighted 1/(m_u - 1), alpha = 1 - (n - 1) D_o / D_e."""
    levels = np.unique(data[~np.isnan(data)])
    index = {v: i for i, v in enumerate(levels)}
    o = np.zeros((len(levels), len(levels)))
    for u in data.T:
        vals = [index[v] for v in u if not np.isnan(v)]
        for a in range(len(vals)):
            for b in range(len(vals)):
                if a != b:
                    o[vals[a], vals[b]] += 1 / (len(vals) - 1)
    marg, n = o.sum(axis=1), o.sum()
    v = levels
    if method == "nominal":
        delta = 1.0 - np.eye(len(v))
    elif method == "interval":
        delta = np.subtract.outer(v, v) ** 2
    elif method == "ratio":
        delta = (np.subtract.outer(v, v) / np.add.outer(v, v)) ** 2
    else:
        cum = np.concatenate([[0], np.cumsum(marg)])
        k, c = np.meshgrid(np.arange(len(v)), np.arange(len(v)), indexing="ij")
        lo, hi = np.minimum(k, c), np.maximum(k, c)
        delta = (cum[hi + 1] - cum[lo] - marg[lo] / 2 - marg[hi] / 2) ** 2
    upper = np.triu(np.ones_like(delta), 1)
    d_o = (upper * delta * o).sum()
    d_e = (upper * delta * np.outer(marg, marg)).sum()
    return 1 - (n - 1) * d_o / d_e, n, d_o / d_e


@pytest.mark.parametrize("method", ["nominal", "ordinal", "interval", "ratio"])
def test_kripp_alpha_published_example(method):
    got = _core.kripp_alpha(KRIPP.ravel(), 4, 12, method)
    assert list(got) == ["value", "subjects", "raters", "levels", "nmatchval"]
    assert round(got["value"], 3) == KRIPP_PUBLISHED[method]
    want, n, _ = coincidence_alpha(KRIPP, method)
    assert got["value"] == pytest.approx(want, rel=1e-13)
    assert (got["subjects"], got["raters"], got["levels"], got["nmatchval"]) == (12, 4, 5, pytest.approx(n))
    assert n == pytest.approx(40, rel=1e-14)  # pairable values


@pytest.mark.parametrize("method", ["nominal", "ordinal", "interval", "ratio"])
def test_kripp_complete_data_uses_unit_divisor(method):
    rng = np.random.default_rng(7)
    n_subj = 25
    data = np.clip(rng.integers(1, 5, n_subj) + rng.integers(-1, 2, (3, n_subj)), 1, 6).astype(float)
    got = _core.kripp_alpha(data.ravel(), 3, n_subj, method)
    _, _, ratio = coincidence_alpha(data, method)
    assert got["nmatchval"] == 6 * n_subj
    assert got["value"] == pytest.approx(1 - (3 * n_subj - 0.5) * ratio, rel=1e-12)
    # One all-missing subject switches every divisor to m_u - 1.
    padded = np.column_stack([data, [NAN] * 3])
    more = _core.kripp_alpha(padded.ravel(), 3, n_subj + 1, method)
    assert more["nmatchval"] == pytest.approx(3 * n_subj)
    assert more["value"] == pytest.approx(1 - (3 * n_subj - 1) * ratio, rel=1e-12)


@pytest.mark.parametrize("method", ["ordinal", "interval"])
def test_kripp_many_levels(method):
    # Continuous ratings give thousands of levels.
    rng = np.random.default_rng(11)
    truth = rng.normal(size=1200)
    data = np.round(truth + rng.normal(0, 0.5, (3, 1200)), 4)
    data[rng.random(data.shape) < 0.1] = NAN
    got = _core.kripp_alpha(data.ravel(), 3, 1200, method)
    want, n, _ = coincidence_alpha(data, method)
    assert got["levels"] > 2048
    assert got["value"] == pytest.approx(want, rel=1e-11)
    assert got["nmatchval"] == pytest.approx(n, rel=1e-13)


def test_kripp_edge_cases():
    two = np.array([[1.0, 2, 3, 1], [1.0, 2, 3, 1]])
    got = _core.kripp_alpha(two.ravel(), 2, 4, "nominal")
    assert got["value"] == 1.0 and got["nmatchval"] == 8
    one_level = np.array([[4.0, NAN, 4.0], [NAN, 4.0, NAN]])
    for method in ("nominal", "ratio"):
        got = _core.kripp_alpha(one_level.ravel(), 2, 3, method)
        assert (got["value"], got["levels"], got["nmatchval"]) == (1.0, 1, 0.0)
    # 0 and 5 are a valid ratio pair (delta 1).
    assert math.isfinite(_core.kripp_alpha(np.array([0.0, 5, 5, 0, 5, 5]), 2, 3, "ratio")["value"])
    # Ordinal levels found only in unpairable cells count as levels but carry no weight.
    lone = np.array([[1.0, 2, 3, 7], [1.0, 3, 3, NAN]])
    got = _core.kripp_alpha(lone.ravel(), 2, 4, "ordinal")
    assert got["levels"] == 4
    assert got["value"] == pytest.approx(coincidence_alpha(lone, "ordinal")[0], rel=1e-13)


@pytest.mark.parametrize("ratings,nraters,nsubjects,method,message", [
    ([1.0, 2.0], 2, 1, "Nominal", 'method must be one of "nominal", "ordinal", "interval", "ratio"'),
    ([1.0, 2.0], 2, 1, " interval", 'method must be one of "nominal", "ordinal", "interval", "ratio"'),
    ([1.0, 2.0], 1, 2, "nominal", "kripp_alpha needs at least 2 raters"),
    ([], 2, 0, "nominal", "kripp_alpha needs at least 1 subject"),
    ([], 10001, 1, "nominal", "kripp_alpha: dimensions exceed caps (raters <= 1e4, subjects <= 1e6)"),
    ([], 2, 1000001, "nominal", "kripp_alpha: dimensions exceed caps (raters <= 1e4, subjects <= 1e6)"),
    ([1.0, 2.0, 3.0, 4.0, 5.0], 2, 2, "nominal", "ratings length 5 does not match raters*subjects = 4"),
    ([1.0, NAN, NAN, -math.inf], 2, 2, "nominal", "ratings must not contain infinities (use NaN for missing)"),
    ([NAN] * 4, 2, 2, "nominal", "kripp_alpha: all ratings are missing"),
    ([1.0, 2.0, -1.0, 2.0], 2, 2, "ratio", "kripp_alpha: ratio metric undefined (level pair sums to zero)"),
    ([2.0, 1.0, 2.0, NAN], 2, 2, "nominal", "kripp_alpha: degenerate data (zero denominator)"),
    ([1e200, -1e200, 1e200, -1e200], 2, 2, "interval", "kripp_alpha: degenerate data (non-finite result)"),
])
def test_kripp_messages(ratings, nraters, nsubjects, method, message):
    with raises(message):
        _core.kripp_alpha(np.array(ratings, dtype=float), nraters, nsubjects, method)


# ---------------------------------------------------------------- sample size for Cohen's kappa

@pytest.mark.parametrize("args,n,q1,q0,pre", [
    ((0.5, 0.5, 0.8, 0.4, 0.05, 0.8, False), 26, 0.36, 0.84, 25.3136),
    ((0.5, 0.5, 0.8, 0.4, 0.05, 0.8, True), 34, 0.36, 0.84, 33.1002),
    ((0.5, 0.5, 0.5, 0.3, 0.05, 0.8, False), 133, 0.75, 0.91, None),
    ((0.5, 0.5, 0.8, 0.4, 0.05, 0.5, False), 15, 0.36, 0.84, None),
])
def test_n_cohen_kappa_examples(args, n, q1, q0, pre):
    got = _core.n_cohen_kappa(*args)
    assert list(got) == ["n", "q1", "q0", "pre_ceil"]
    assert got["n"] == n
    assert got["q1"] == pytest.approx(q1, rel=1e-12) and got["q0"] == pytest.approx(q0, rel=1e-12)
    z = stats.norm.ppf(1 - args[4] / (2 if args[6] else 1))
    want = ((z * math.sqrt(q0) + stats.norm.ppf(args[5]) * math.sqrt(q1)) / (args[2] - args[3])) ** 2
    assert got["pre_ceil"] == pytest.approx(want, rel=1e-8)
    if pre is not None:
        assert round(got["pre_ceil"], 4) == pre
    swapped = _core.n_cohen_kappa(args[0], args[1], args[3], args[2], *args[4:])
    assert (swapped["q1"], swapped["q0"]) == (got["q0"], got["q1"])


RATE = "n_cohen_kappa: {} must be strictly inside (0, 1); boundary rates are degenerate rater marginals"


@pytest.mark.parametrize("args,message", [
    ((0.0, 0.5, 0.8, 0.4, 0.05, 0.8, False), RATE.format("rate1")),
    ((1.0, 0.5, 0.8, 0.4, 0.05, 0.8, False), RATE.format("rate1")),
    ((0.5, NAN, 0.8, 0.4, 0.05, 0.8, False), RATE.format("rate2")),
    ((0.5, 0.5, math.inf, 0.4, 0.05, 0.8, False), "n_cohen_kappa: k1 must be finite in [-1, 1]"),
    ((0.5, 0.5, 0.8, 1.5, 0.05, 0.8, False), "n_cohen_kappa: k0 must be finite in [-1, 1]"),
    ((0.5, 0.5, 0.4, 0.4, 5.0, 5.0, False), "n_cohen_kappa: k1 must differ from k0"),
    ((0.5, 0.5, 0.8, 0.4, 1.0, 0.8, False), "n_cohen_kappa: alpha must be strictly inside (0, 1)"),
    ((0.5, 0.5, 0.8, 0.4, 0.05, 0.0, False), "n_cohen_kappa: power must be strictly inside (0, 1)"),
    ((0.3, 0.5, 0.9, 0.4, 0.05, 0.8, False),
     "n_cohen_kappa: infeasible (rate1, rate2, kappa) combination; an implied cell probability falls outside [0, 1]"),
    ((0.5, 0.5, 1.0, 0.4, 0.05, 0.8, False), "n_cohen_kappa: nonpositive variance factor Q"),
    ((0.5, 0.5, -1.0, 0.4, 0.05, 0.8, False), "n_cohen_kappa: nonpositive variance factor Q"),
    ((0.5, 0.5, 0.8, 0.4, 1e-17, 0.8, False), "n_cohen_kappa: non-finite sample size"),
    ((0.5, 0.5, 0.4 + 1e-9, 0.4, 0.05, 0.8, False),
     "n_cohen_kappa: required sample size exceeds 2^53; k1 and k0 are too close to distinguish"),
])
def test_n_cohen_kappa_messages(args, message):
    with raises(message):
        _core.n_cohen_kappa(*args)


# ---------------------------------------------------------------- marginal homogeneity and rater bias

def mh_reference(t):
    t = np.asarray(t, dtype=float)
    r, c = t.sum(axis=1), t.sum(axis=0)
    s = -(t + t.T)
    np.fill_diagonal(s, r + c - 2 * np.diag(t))
    d = r - c
    w = s - np.outer(d, d) / t.sum()
    bh = d[:-1] @ np.linalg.solve(w[:-1, :-1], d[:-1])
    keep = np.flatnonzero(r != c)
    tk = t[np.ix_(keep, keep)]
    rk, ck = tk.sum(axis=1), tk.sum(axis=0)
    sk = -(tk + tk.T)
    np.fill_diagonal(sk, rk + ck - 2 * np.diag(tk))
    dk = (rk - ck)[:-1]
    sm = dk @ np.linalg.solve(sk[:-1, :-1], dk)
    return bh, sm, len(keep), tk.sum()


def test_marginal_homogeneity_worked_examples():
    t = np.array([10.0, 5, 2, 3])
    bh = _core.bhapkar_mh(t, 2)
    assert list(bh) == ["value", "df", "p_value", "subjects", "categories"]
    assert bh["value"] == pytest.approx(9 / 6.55, rel=1e-14)
    assert (bh["df"], bh["subjects"], bh["categories"]) == (1, 20, 2)
    assert bh["p_value"] == pytest.approx(stats.chi2.sf(9 / 6.55, 1), rel=1e-10)
    sm = _core.stuart_maxwell_mh(t, 2)
    assert list(sm) == ["value", "df", "p_value", "dropped", "subjects", "categories"]
    assert sm["value"] == pytest.approx(9 / 7, rel=1e-14)
    assert (sm["df"], sm["dropped"], sm["subjects"], sm["categories"]) == (1, 0, 20, 2)
    rb = _core.rater_bias(t, 2)
    assert list(rb) == ["value", "statistic", "df", "p_value", "subjects"]
    assert (rb["value"], rb["statistic"], rb["df"], rb["subjects"]) == (5 / 7, 9 / 7, 1, 20)
    assert rb["p_value"] == pytest.approx(stats.chi2.sf(9 / 7, 1), rel=1e-10)

    t3 = np.array([5.0, 1, 0, 0, 4, 2, 1, 0, 3])
    sm = _core.stuart_maxwell_mh(t3, 3)
    assert sm["value"] == pytest.approx(2.0, rel=1e-14)
    assert (sm["df"], sm["dropped"], sm["subjects"], sm["categories"]) == (1, 1, 9, 2)
    bh = _core.bhapkar_mh(t3, 3)
    assert round(bh["value"], 6) == 0.410256 and (bh["df"], bh["subjects"], bh["categories"]) == (2, 16, 3)
    rb = _core.rater_bias(t3, 3)
    assert (rb["value"], rb["statistic"], rb["subjects"]) == (0.75, 1.0, 16)


def test_marginal_homogeneity_against_numpy_solve():
    rng = np.random.default_rng(9)
    t = rng.integers(0, 30, (6, 6)) + np.diag(rng.integers(20, 60, 6))
    t[2, :] = t[:, 2]  # category 2 has equal totals and is dropped by Stuart-Maxwell
    bh, sm, k, sub = mh_reference(t)
    got = _core.bhapkar_mh(t.ravel().astype(float), 6)
    assert got["value"] == pytest.approx(bh, rel=1e-11)
    assert got["p_value"] == pytest.approx(stats.chi2.sf(bh, 5), rel=1e-9)
    got = _core.stuart_maxwell_mh(t.ravel().astype(float), 6)
    assert got["value"] == pytest.approx(sm, rel=1e-11)
    assert (got["categories"], got["dropped"], got["subjects"], got["df"]) == (k, 1, sub, 4)


@pytest.mark.parametrize("fn,tag", [("bhapkar_mh", "bhapkar"), ("stuart_maxwell_mh", "stuart_maxwell"),
                                    ("rater_bias", "rater_bias")])
@pytest.mark.parametrize("table,c,message", [
    ([1.0], 1, "{}: need at least a 2x2 table"),
    ([1.0], 1001, "{}: more than 1000 categories"),
    ([1.0, 2.0, 3.0], 2, "{}: table length 3 != 2x2"),
    ([1.0, NAN, 1.0, 1.0], 2, "{}: counts must be finite"),
    ([1.0, math.inf, 1.0, 1.0], 2, "{}: counts must be finite"),
    ([1.0, -1.0, 1.0, 1.0], 2, "{}: counts must be nonnegative"),
    ([1.0, 2.5, 1.0, 1.0], 2, "{}: counts must be integers"),
    ([1.0, 2.0**51 + 1, 1.0, 1.0], 2, "{}: count too large for exact arithmetic"),
])
def test_table_messages(fn, tag, table, c, message):
    with raises(message.format(tag)):
        getattr(_core, fn)(np.array(table), c)


def test_table_bounds_and_degenerate_tables():
    big = np.array([2.0**51, 3.0, -0.0, 2.0**51])
    assert _core.rater_bias(big, 2)["subjects"] == 2**52 + 3
    assert _core.rater_bias(np.array([0.0, 4503599627370.0] + [0.0] * 999998), 1000)["subjects"] == 4503599627370
    with raises("rater_bias: count too large for exact arithmetic"):
        _core.rater_bias(np.array([0.0, 4503599627371.0] + [0.0] * 999998), 1000)
    diag = np.diag([3.0, 4.0, 5.0]).ravel()
    with raises("bhapkar: singular W matrix"):
        _core.bhapkar_mh(diag, 3)
    with raises("stuart_maxwell: too many equal marginals, cannot compute"):
        _core.stuart_maxwell_mh(diag, 3)
    with raises("rater_bias: no off-diagonal disagreements"):
        _core.rater_bias(diag, 3)
    with raises("stuart_maxwell: too many equal marginals, cannot compute"):
        _core.stuart_maxwell_mh(np.array([1.0, 2, 3, 2, 1, 4, 3, 4, 1]), 3)
    with raises("bhapkar: empty table"):
        _core.bhapkar_mh(np.zeros(9), 3)
    with raises("bhapkar: fewer than 2 categories are used, cannot compute"):
        _core.bhapkar_mh(np.array([0.0, 0, 0, 7]), 2)


def test_bhapkar_leaves_out_a_category_nobody_used():
    # Category 1 has no rating: the test is that of the 2 x 2 table of the others,
    # d = 3, W = 7 - 9/20, statistic 9 / 6.55.
    got = _core.bhapkar_mh(np.array([10.0, 0, 5, 0, 0, 0, 2, 0, 3]), 3)
    ref = _core.bhapkar_mh(np.array([10.0, 5, 2, 3]), 2)
    assert got == ref
    assert got["value"] == pytest.approx(9 / 6.55, rel=1e-14) and got["df"] == 1 and got["categories"] == 2


# ---------------------------------------------------------------- Maxwell, Robinson, Finn

ROWS = np.array([[1, 2, 2], [2, 2, 3], [3, 3, 3], [4, 4, 5], [5, 4, 5]], dtype=float)


def test_maxwell_re():
    pairs = np.array([0, 0, 1, 1, 0, 1, 1, 1], dtype=float)
    got = _core.maxwell_re(pairs, 4, 2)
    assert got == {"value": 0.5, "subjects": 4, "raters": 2}
    assert _core.maxwell_re(np.append(pairs, [NAN, 1.0]), 5, 2) == got
    assert _core.maxwell_re(np.array([7.0, 7, 7, 7]), 2, 2)["value"] == 1.0
    with raises("maxwell: ratings are not binary"):
        _core.maxwell_re(np.append(pairs, [2.0, 2.0]), 5, 2)


def test_robinson_and_finn_worked_example():
    got = _core.robinson_a(ROWS.ravel(), 5, 3)
    assert list(got) == ["value", "subjects", "raters"]
    assert got["value"] == pytest.approx(19.7333333333333 / (19.7333333333333 + 1.4666666666667), rel=1e-12)
    assert round(got["value"], 6) == 0.930818
    for model, mse in [("oneway", 4 / 15), ("twoway", 0.18333333333333)]:
        f = _core.finn_coefficient(ROWS.ravel(), 5, 3, 5, model)
        assert list(f) == ["value", "statistic", "df2", "p_value", "subjects", "raters"]
        assert f["value"] == pytest.approx(1 - mse / 2, rel=1e-12)
        assert f["statistic"] == pytest.approx(2 / mse, rel=1e-12)
        assert (f["df2"], f["subjects"], f["raters"]) == (10.0, 5, 3)
        assert f["p_value"] == pytest.approx(stats.chi2.cdf(10 / f["statistic"], 10), rel=1e-10)
    # A NaN row is dropped by all three.
    with_nan = np.vstack([ROWS, [1, NAN, 2]]).ravel()
    assert _core.robinson_a(with_nan, 6, 3) == got
    assert _core.finn_coefficient(with_nan, 6, 3, 5, "oneway")["subjects"] == 5


def test_finn_perfect_and_rater_only_differences():
    for model in ("oneway", "twoway"):
        f = _core.finn_coefficient(np.full(6, 2.0), 3, 2, 5, model)
        assert (f["value"], f["statistic"], f["p_value"]) == (1.0, math.inf, 0.0)
    rater_only = np.array([1.0, 2.0] * 3)
    two = _core.finn_coefficient(rater_only, 3, 2, 5, "twoway")
    assert (two["value"], two["statistic"]) == (1.0, math.inf)
    one = _core.finn_coefficient(rater_only, 3, 2, 5, "oneway")
    assert (one["value"], one["statistic"]) == (pytest.approx(0.75), pytest.approx(4.0))
    assert math.isfinite(_core.finn_coefficient(ROWS.ravel(), 5, 3, 70000, "twoway")["value"])


@pytest.mark.parametrize("fn,args,message", [
    ("maxwell_re", ([], 0, 3), "maxwell: exactly 2 raters required"),
    ("maxwell_re", ([], 0, 2), "maxwell: at least one subject required"),
    ("maxwell_re", ([], 1000001, 2), "maxwell: ns exceeds 1e6 bound"),
    ("maxwell_re", ([1.0, 2.0, 3.0], 2, 2), "maxwell: ratings length 3 != ns*nr = 4"),
    ("maxwell_re", ([1.0, math.inf], 1, 2), "maxwell: infinite values not allowed (use NaN for missing)"),
    ("maxwell_re", ([1.0, NAN, NAN, 0.0], 2, 2), "maxwell: no complete subject rows after NaN deletion"),
    ("robinson_a", ([], 0, 1), "robinson: at least 2 raters required"),
    ("robinson_a", ([], 0, 2), "robinson: at least 1 subject required"),
    ("robinson_a", ([], 1000001, 10001), "robinson: ns exceeds 1e6"),
    ("robinson_a", ([], 1, 10001), "robinson: nr exceeds 1e4"),
    ("robinson_a", ([1.0], 1, 2), "robinson: ratings length 1 != ns*nr = 2"),
    ("robinson_a", ([1.0, -math.inf], 1, 2), "robinson: infinite values not allowed (use NaN for missing)"),
    ("robinson_a", ([1.0, 2.0, NAN, 3.0], 2, 2), "robinson: fewer than 2 complete subjects after listwise deletion"),
    ("robinson_a", ([1e300, -1e300, -1e300, 1e300], 2, 2), "robinson: non-finite sums of squares"),
    ("robinson_a", ([3.0] * 4, 2, 2), "robinson: degenerate input with no subject variance (R would return NaN)"),
    ("finn_coefficient", ([], 0, 2, 5, "oneWay"), 'model must be "oneway" or "twoway"'),
    ("finn_coefficient", ([], 0, 1, 1, "oneway"), "finn: s_levels must be at least 2"),
    ("finn_coefficient", ([], 0, 1, 2, "oneway"), "finn needs at least 2 raters"),
    ("finn_coefficient", ([], 1000001, 2, 2, "oneway"), "finn: dimensions exceed caps (ns <= 1e6, nr <= 1e4)"),
    ("finn_coefficient", ([1.0], 1, 2, 2, "twoway"), "ratings length 1 does not match ns*nr = 2"),
    ("finn_coefficient", ([1.0, math.inf], 1, 2, 2, "twoway"),
     "ratings must not contain infinities (use NaN for missing)"),
    ("finn_coefficient", ([], 0, 2, 2, "twoway"), "finn needs at least 2 complete subject rows after dropping missing"),
    ("finn_coefficient", ([1e300, -1e300, -1e300, 1e300], 2, 2, 2, "twoway"),
     "finn: ANOVA mean squares are non-finite (inputs too large?)"),
])
def test_rating_scale_messages(fn, args, message):
    with raises(message):
        getattr(_core, fn)(np.array(args[0], dtype=float), *args[1:])


def test_finn_s_levels_range():
    with pytest.raises(OverflowError):
        _core.finn_coefficient(ROWS.ravel(), 5, 3, 2**32, "oneway")


def test_kripp_continuous_ratings_follow_the_data_size():
    # 200,000 distinct values: the expected disagreement takes its closed form over the levels instead
    # of the level pairs. Complete data, interval metric: 1 - D_o / D_e with D_o the mean within-unit
    # squared difference and D_e twice the pooled variance times n / (n - 1); ordinal is interval on ranks.
    from scipy.stats import rankdata
    rng = np.random.default_rng(12)
    truth = rng.normal(size=100000)
    data = truth + rng.normal(0, 0.5, (2, 100000))

    def interval_alpha(x):
        n = x.size
        d_o = np.sum((x[0] - x[1]) ** 2) * 2 / n
        d_e = 2 * x.var() * n / (n - 1)
        return 1 - d_o / d_e

    got = _core.kripp_alpha(data.ravel(), 2, 100000, "interval")
    assert got["levels"] == 200000
    assert got["value"] == pytest.approx(interval_alpha(data), rel=1e-10)
    ranks = rankdata(data.ravel()).reshape(data.shape)
    assert _core.kripp_alpha(data.ravel(), 2, 100000, "ordinal")["value"] == pytest.approx(interval_alpha(ranks),
                                                                                            rel=1e-10)
    # The ratio metric has no closed form over the level pairs: its pair loop is capped.
    with pytest.raises(ValueError, match=re.escape(
            "kripp_alpha: ratio metric with 200000 distinct values exceeds the cap 20000")):
        _core.kripp_alpha(data.ravel(), 2, 100000, "ratio")
