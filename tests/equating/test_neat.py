"""NEAT equating: chained equipercentile and frequency estimation against NumPy re-computations
(interpolated anchor ranks, conditional distributions), Tucker, Levine and nominal weights against
their closed forms, edge cases and every message verbatim."""

import math
import re
from fractions import Fraction

import numpy as np
import pytest

from vozo_ortavel import _core

from equating_reference import equipercentile, moments, percentile_rank_inverse, rel_freq


def f64(v):
    return np.asarray(v, dtype=np.float64)


@pytest.fixture(scope="module")
def neat():
    """Population 1 is abler than population 2; both forms share a 10-point internal anchor."""
    rng = np.random.default_rng(21)
    t1, t2 = rng.normal(0.3, 1, 700), rng.normal(-0.2, 1, 800)

    def scores(theta, n, shift):
        p = 1 / (1 + np.exp(-(theta[:, None] - np.linspace(-1.5, 1.5, n) - shift)))
        return (rng.random(p.shape) < p).astype(float)

    a1, a2 = scores(t1, 10, 0.0), scores(t2, 10, 0.0)
    x = a1.sum(1) + scores(t1, 20, 0.2).sum(1)
    y = a2.sum(1) + scores(t2, 24, -0.1).sum(1)
    return x, a1.sum(1), y, a2.sum(1)


def chained_reference(xt, xa, yt, ya, k_x, k_y, k_v):
    f1, h1, h2, g2 = rel_freq(xt, k_x), rel_freq(xa, k_v), rel_freq(ya, k_v), rel_freq(yt, k_y)
    v = equipercentile(f1, h1)
    H2 = np.r_[0.0, np.cumsum(h2)]
    H2[-1] = 1.0
    out = []
    for vi in v:
        p = np.interp(vi, np.arange(k_v + 2) - 0.5, H2)  # piecewise-linear anchor CDF in population 2
        out.append(-0.5 if p <= 0 else k_y + 0.5 if p >= 1 else percentile_rank_inverse(g2, p))
    return np.array(out), f1, g2


def fe_reference(xt, xa, yt, ya, k_x, k_y, k_v, w1):
    P1 = np.zeros((k_x + 1, k_v + 1))
    P2 = np.zeros((k_y + 1, k_v + 1))
    np.add.at(P1, (xt.astype(int), xa.astype(int)), 1 / len(xt))
    np.add.at(P2, (yt.astype(int), ya.astype(int)), 1 / len(yt))
    h1, h2 = P1.sum(0), P2.sum(0)
    with np.errstate(invalid="ignore", divide="ignore"):
        cond1 = np.where(h1 > 0, P1 / h1, 0.0)  # f1(x | v)
        cond2 = np.where(h2 > 0, P2 / h2, 0.0)  # g2(y | v)
    fs = w1 * P1.sum(1) + (1 - w1) * cond1 @ h2
    gs = w1 * cond2 @ h1 + (1 - w1) * P2.sum(1)
    return equipercentile(fs / fs.sum(), gs / gs.sum()), fs / fs.sum(), gs / gs.sum()


def test_chained_against_reference(neat):
    xt, xa, yt, ya = neat
    r = _core.equate_neat(xt, xa, yt, ya, 30, 34, 10, "CE", w1=7.0)  # w1 is ignored by the chained method
    ref, f1, g2 = chained_reference(xt, xa, yt, ya, 30, 34, 10)
    np.testing.assert_allclose(r["y_equivalents"], ref, atol=1e-11)
    np.testing.assert_allclose([r["mu_x"], r["sigma_x"], r["mu_y"], r["sigma_y"]], [*moments(f1), *moments(g2)],
                               rtol=1e-13)
    np.testing.assert_allclose([r["mu_eq"], r["sigma_eq"]], moments(f1, ref), rtol=1e-12)
    assert all(math.isnan(r[k]) for k in ("slope", "intercept", "h_x", "h_y"))
    assert r["x_scores"] == list(map(float, range(31))) and (r["n_x"], r["n_y"]) == (700, 800)


@pytest.mark.parametrize("w1", [0.0, 0.5, 0.8, 1.0])
def test_frequency_estimation_against_reference(neat, w1):
    xt, xa, yt, ya = neat
    r = _core.equate_neat(xt, xa, yt, ya, 30, 34, 10, "Post-Stratification", w1)
    ref, fs, gs = fe_reference(xt, xa, yt, ya, 30, 34, 10, w1)
    np.testing.assert_allclose(r["y_equivalents"], ref, atol=1e-10)
    np.testing.assert_allclose([r["mu_x"], r["sigma_x"], r["mu_y"], r["sigma_y"]], [*moments(fs), *moments(gs)],
                               rtol=1e-12)
    np.testing.assert_allclose([r["mu_eq"], r["sigma_eq"]], moments(fs, ref), rtol=1e-12)
    if w1 == 1.0:
        chained = _core.equate_neat(xt, xa, yt, ya, 30, 34, 10)
        assert r["mu_x"] == pytest.approx(chained["mu_x"], rel=1e-13)
        assert r["sigma_x"] == pytest.approx(chained["sigma_x"], rel=1e-13)


@pytest.mark.parametrize("method", ["chained", "fe"])
def test_identical_populations_give_identity(method):
    rng = np.random.default_rng(2)
    a = rng.integers(0, 6, 300).astype(float)
    t = a + rng.integers(0, 10, 300)
    r = _core.equate_neat(t, a, t, a, 15, 15, 5, method)
    f = rel_freq(t, 15)
    np.testing.assert_allclose(np.array(r["y_equivalents"])[f > 0], np.arange(16.0)[f > 0], atol=1e-10)


def test_disjoint_anchor_support():
    xt, xa = f64([1, 2, 3, 4]), f64([0, 2, 2, 4])
    yt, ya = f64([1, 2, 3, 5]), f64([1, 1, 3, 3])
    with pytest.raises(ValueError, match=re.escape(
            "frequency estimation needs overlapping anchor support between the two groups")):
        _core.equate_neat(xt, xa, yt, ya, 6, 6, 4, "frequency_estimation")
    r = _core.equate_neat(xt, xa, yt, ya, 6, 6, 4, "chained")
    assert r["y_equivalents"][0] == -0.5


@pytest.mark.parametrize("method, changes, msg", [
    (" chained", {}, "unknown NEAT method:  chained"),
    ("chained", dict(k_v=0), "k_x, k_y, k_v must be positive"),
    ("chained", dict(xa=[1.0]), "total and anchor vectors must have equal length within each group"),
    ("fe", dict(ya=[1.0, 1.0, 1.0]), "total and anchor vectors must have equal length within each group"),
    ("chained", dict(xt=[], xa=[]), "score vector must be non-empty"),
    ("fe", dict(yt=[1.0, 99.0]), "score 99 outside 0..=6"),
    ("chained", dict(xa=[1.0, 4.5]), "score 4.5 outside 0..=4"),
    ("chained", dict(ya=[math.nan, 1.0]), "scores must be finite"),
    ("fe", dict(w1=2.0), "w1 must be in [0, 1]"),
    ("fe", dict(w1=math.nan), "w1 must be in [0, 1]"),
    ("fe", dict(xa=[1.0, math.inf]), "scores must be finite"),
    ("fe", dict(xa=[1.0, 4.5]), "bivariate score out of range"),
    ("fe", dict(ya=[-0.6, 1.0]), "bivariate score out of range"),
])
def test_equate_neat_messages(method, changes, msg):
    args = dict(xt=[1.0, 2.0], xa=[1.0, 2.0], yt=[2.0, 3.0], ya=[1.0, 2.0], k_x=6, k_y=6, k_v=4, w1=0.5)
    args.update(changes)
    arrays = [f64(args[k]) for k in ("xt", "xa", "yt", "ya")]
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.equate_neat(*arrays, args["k_x"], args["k_y"], args["k_v"], method, args["w1"])


# ---------------------------------------------------------------- linear methods


def linear_reference(xt, xa, yt, ya, method, kind, w1):
    c1, c2 = np.cov(xt, xa, bias=True), np.cov(yt, ya, bias=True)
    if method == "tucker":
        g1, g2 = c1[0, 1] / c1[1, 1], c2[0, 1] / c2[1, 1]
    elif kind == "internal":
        g1, g2 = c1[0, 0] / c1[0, 1], c2[0, 0] / c2[0, 1]
    else:
        g1 = (c1[0, 0] + c1[0, 1]) / (c1[1, 1] + c1[0, 1])
        g2 = (c2[0, 0] + c2[0, 1]) / (c2[1, 1] + c2[0, 1])
    return synthetic(xt, xa, yt, ya, g1, g2, w1)


def synthetic(xt, xa, yt, ya, g1, g2, w1):
    w2 = 1 - w1
    dmu, dvar = xa.mean() - ya.mean(), xa.var() - ya.var()
    mx = xt.mean() - w2 * g1 * dmu
    my = yt.mean() + w1 * g2 * dmu
    vx = xt.var() - w2 * g1 ** 2 * dvar + w1 * w2 * g1 ** 2 * dmu ** 2
    vy = yt.var() + w1 * g2 ** 2 * dvar + w1 * w2 * g2 ** 2 * dmu ** 2
    return mx, math.sqrt(vx), my, math.sqrt(vy)


@pytest.mark.parametrize("method, kind, w1", [("Tucker", "internal", 0.5), ("t", "EXT", 0.3),
                                              ("levine", "int", 0.5), ("Levine-Observed", "external", 0.7),
                                              ("L", "internal", 1.0)])
def test_linear_neat_closed_forms(neat, method, kind, w1):
    xt, xa, yt, ya = neat
    r = _core.equate_neat_linear(xt, xa, yt, ya, 30, 34, method, kind, w1)
    m = "tucker" if method.lower().startswith("t") else "levine"
    k = "internal" if kind.lower().startswith("int") else "external"
    mx, sx, my, sy = linear_reference(xt, xa, yt, ya, m, k, w1)
    np.testing.assert_allclose([r["mu_x"], r["sigma_x"], r["mu_y"], r["sigma_y"], r["mu_eq"], r["sigma_eq"]],
                               [mx, sx, my, sy, my, sy], rtol=1e-11)
    slope = sy / sx
    np.testing.assert_allclose([r["slope"], r["intercept"]], [slope, my - slope * mx], rtol=1e-11)
    np.testing.assert_allclose(r["y_equivalents"], slope * np.arange(31) + my - slope * mx, rtol=1e-11)
    assert (r["n_x"], r["n_y"]) == (700, 800) and math.isnan(r["h_x"]) and math.isnan(r["h_y"])
    if w1 == 1.0:
        assert r["mu_x"] == pytest.approx(xt.mean(), rel=1e-13) and r["sigma_x"] == pytest.approx(xt.std())


def test_tucker_ignores_anchor_kind_and_identical_anchor_moments_agree():
    rng = np.random.default_rng(4)
    a = rng.normal(5, 2, 200)
    xt = 2 * a + rng.normal(0, 1, 200) + 57.3  # scores need be neither integers nor within k
    yt = 1.5 * a + rng.normal(0, 1, 200)
    r = [_core.equate_neat_linear(xt, a, yt, a, 40, 1, m, k) for m, k in
         [("tucker", "internal"), ("tucker", "external"), ("levine", "internal"), ("levine", "external")]]
    np.testing.assert_equal(r[0], r[1])
    for other in r[2:]:
        assert other["slope"] == pytest.approx(r[0]["slope"], rel=1e-12)
        assert other["mu_x"] == pytest.approx(xt.mean(), rel=1e-13)
        assert other["mu_y"] == pytest.approx(yt.mean(), rel=1e-13)


def test_nominal_weights_closed_form(neat):
    xt, xa, yt, ya = neat
    r = _core.nominal_weights_mean_equate(xt, xa, yt, ya, 30, 34, 10, 0.4)
    mx, sx, my, sy = synthetic(xt, xa, yt, ya, 3.0, 3.4, 0.4)
    np.testing.assert_allclose([r["mu_x"], r["sigma_x"], r["mu_y"], r["sigma_y"], r["mu_eq"], r["sigma_eq"]],
                               [mx, sx, my, sy, my, sx], rtol=1e-12)
    assert r["slope"] == 1.0
    np.testing.assert_allclose(np.array(r["y_equivalents"]) - np.arange(31), my - mx, rtol=1e-12)
    # A constant anchor stops every linear method but not nominal weights.
    const = np.full(len(xa), 3.0)
    assert _core.nominal_weights_mean_equate(xt, const, yt, ya, 30, 34, 10)["slope"] == 1.0
    with pytest.raises(ValueError, match=re.escape("anchor variance must be positive in both groups")):
        _core.equate_neat_linear(xt, const, yt, ya, 30, 34, "levine")


@pytest.mark.parametrize("fn, changes, msg", [
    ("linear", dict(method="tuckers"), "unknown linear NEAT method: tuckers"),
    ("linear", dict(method="Tucker", anchor_kind="inner"), "unknown anchor kind: inner"),
    ("linear", dict(method="bogus", anchor_kind="inner"), "unknown linear NEAT method: bogus"),
    ("linear", dict(k_y=0), "k_x and k_y must be positive"),
    ("nominal", dict(k_v=0), "k_x, k_y and k_v must be positive"),
    ("linear", dict(xt=[], xa=[1.0]), "total and anchor vectors must have equal length within each group"),
    ("nominal", dict(xt=[], xa=[]), "score vectors must be non-empty"),
    ("linear", dict(w1=-0.1), "w1 must be in [0, 1]"),
    ("nominal", dict(w1=math.nan), "w1 must be in [0, 1]"),
    ("linear", dict(ya=[1.0, math.nan, 2.0]), "scores must be finite"),
    ("linear", dict(xa=[2.0, 2.0, 2.0]), "anchor variance must be positive in both groups"),
    # 0.1 and 0.7 have rounded means, so their centred sums of squares are rounding residue, not 0
    ("linear", dict(xa=[0.1] * 3), "anchor variance must be positive in both groups"),
    ("linear", dict(ya=[0.7] * 3), "anchor variance must be positive in both groups"),
    ("linear", dict(method="levine", xa=[3.0, 2.0, 1.0]),
     "Levine equating needs a positive total-anchor covariance in both groups"),
    ("linear", dict(xt=[5.0, 5.0, 5.0], ya=[1.0, 2.0, 9.0], w1=1.0),
     "synthetic variance is non-positive (degenerate equating)"),
    ("nominal", dict(xt=[5.0, 5.0, 5.0], w1=1.0), "synthetic variance is non-positive (degenerate equating)"),
])
def test_linear_messages(fn, changes, msg):
    args = dict(xt=[1.0, 2.0, 4.0], xa=[1.0, 2.0, 3.0], yt=[2.0, 3.0, 5.0], ya=[1.0, 2.0, 2.0], k_x=6, k_y=6,
                k_v=3, w1=0.5, method="tucker", anchor_kind="internal")
    args.update(changes)
    arrays = [f64(args[k]) for k in ("xt", "xa", "yt", "ya")]
    with pytest.raises(ValueError, match=re.escape(msg)):
        if fn == "linear":
            _core.equate_neat_linear(*arrays, args["k_x"], args["k_y"], args["method"], args["anchor_kind"],
                                     args["w1"])
        else:
            _core.nominal_weights_mean_equate(*arrays, args["k_x"], args["k_y"], args["k_v"], args["w1"])


def test_tucker_succeeds_where_levine_fails():
    xt, xa, yt, ya = f64([1, 2, 4]), f64([3, 2, 1]), f64([2, 3, 5]), f64([1, 2, 2])
    assert _core.equate_neat_linear(xt, xa, yt, ya, 6, 6, "tucker")["slope"] > 0


@pytest.mark.parametrize("call,msg", [
    (lambda x: _core.equate_observed_scores(x, x, 2 ** 64 - 1, 3), "k_x 18446744073709551615 exceeds the cap 100000"),
    (lambda x: _core.equate_observed_scores(x, x, 3, 100001), "k_y 100001 exceeds the cap 100000"),
    (lambda x: _core.equate_neat(x, x, x, x, 3, 3, 2 ** 64 - 1, "fe"), "k_v 18446744073709551615 exceeds the cap 100000"),
    (lambda x: _core.equate_neat(x, x, x, x, 100000, 3, 100000, "fe"),
     "(max(k_x, k_y) + 1) * (k_v + 1) = 10000200001 score-table cells exceeds the cap 10000000"),
    (lambda x: _core.equate_neat_linear(x, x + 1, x, x * 2, 2 ** 64 - 1, 3),
     "k_x 18446744073709551615 exceeds the cap 100000"),
    (lambda x: _core.equate_observed_scores_ext(x, x, 10001, 3), "k_x 10001 exceeds the cap 10000"),
    (lambda x: _core.bootstrap_see(x, x, 99999, 3, n_boot=10**4), "n_boot * (k_x + 1) exceeds the bootstrap buffer size"),
])
def test_score_ranges_beyond_the_caps(call, msg):
    # The score range sizes every table and the result, so it is capped before anything is allocated.
    with pytest.raises(ValueError, match=re.escape(msg)):
        call(f64([1.0, 2.0, 3.0]))


@pytest.mark.parametrize("call,msg", [
    (lambda x: _core.equate_neat(x, x, x, x, 100000, 3, 100000, "fe"), "score-table cells exceeds the cap 10000000"),
    (lambda x: _core.bootstrap_see(x, x, 99999, 3, n_boot=10**4), "n_boot * (k_x + 1) exceeds the bootstrap buffer size"),
])
def test_size_budgets_come_before_the_scores(call, msg):
    # Budgets that depend on sizes alone refuse before any pass over the data, which here is invalid.
    with pytest.raises(ValueError, match=re.escape(msg)):
        call(f64([-1.0, 2.0]))


def test_scores_are_checked_before_the_tables_are_sized():
    # A score out of range is reported without first building a table of k_x + 1 cells.
    with pytest.raises(ValueError, match=re.escape("score -1 outside 0..=100000")):
        _core.equate_observed_scores(f64([-1.0, 2.0]), f64([1.0, 2.0]), 100000, 3)


@pytest.fixture(scope="module")
def neat_small():
    """Two populations of 300 on a 40-point form with a 10-point anchor, the second abler by 0.3."""
    def population(seed, mu):
        rng = np.random.default_rng(seed)
        t, e1, e2 = rng.normal(mu, 1, 300), rng.normal(0, 1, 300), rng.normal(0, 1, 300)
        return np.clip(np.round(20 + 6 * t + 2 * e1), 0, 40), np.clip(np.round(5 + 2 * t + e2), 0, 10)
    return (*population(1, 0.0), *population(2, 0.3))


def exact_linear_slope(xt, xa, yt, ya, method, kind, w1=Fraction(1, 2)):
    """The Tucker or Levine slope of the stored scores in exact rational arithmetic."""
    def moments(t, v):
        t, v = [Fraction(a) for a in t], [Fraction(a) for a in v]
        n = len(t)
        mt, mv = sum(t) / n, sum(v) / n
        return (mt, mv, sum((a - mt) ** 2 for a in t) / n, sum((a - mv) ** 2 for a in v) / n,
                sum((a - mt) * (b - mv) for a, b in zip(t, v)) / n)
    (_, mv1, vt1, vv1, c1), (_, mv2, vt2, vv2, c2) = moments(xt, xa), moments(yt, ya)
    if method == "tucker":
        g1, g2 = c1 / vv1, c2 / vv2
    elif kind == "internal":
        g1, g2 = vt1 / c1, vt2 / c2
    else:
        g1, g2 = (vt1 + c1) / (vv1 + c1), (vt2 + c2) / (vv2 + c2)
    w2, dmu, dvar = 1 - w1, mv1 - mv2, vv1 - vv2
    vx = vt1 - w2 * g1 * g1 * dvar + w1 * w2 * g1 * g1 * dmu * dmu
    vy = vt2 + w1 * g2 * g2 * dvar + w1 * w2 * g2 * g2 * dmu * dmu
    return math.sqrt(vy / vx)


@pytest.mark.parametrize("method, kind", [("tucker", "internal"), ("levine", "internal"), ("levine", "external")])
@pytest.mark.parametrize("shift", [0.0, 1e15, 2.0 ** 46])
def test_linear_neat_exact_under_a_common_anchor_shift(neat_small, method, kind, shift):
    # The anchor far from zero in both populations: its means round at their magnitude (1/8 of a unit at
    # 1e15), which must reach neither the centred sums nor the difference of the two means.
    xt, xa, yt, ya = neat_small
    r = _core.equate_neat_linear(xt, xa + shift, yt, ya + shift, 40, 40, method, kind)
    assert r["slope"] == pytest.approx(exact_linear_slope(xt, xa + shift, yt, ya + shift, method, kind), rel=1e-12)


@pytest.mark.parametrize("value", [0.1, 1 / 3, 0.7, 0.5, 20.0])
@pytest.mark.parametrize("group", [1, 2])
@pytest.mark.parametrize("method, msg", [
    ("tucker", "synthetic variance is non-positive (degenerate equating)"),
    ("levine", "Levine equating needs a positive total-anchor covariance in both groups"),
])
def test_linear_neat_refuses_constant_totals(neat_small, value, group, method, msg):
    # Exactly the variance of the totals and their covariance with the anchor are 0; a rounded mean
    # (0.1, 1/3, 0.7) leaves a residue that once gave slopes of 1e16 or 1e-16.
    xt, xa, yt, ya = neat_small
    const = np.full(300, value)
    args = (const, xa, yt, ya) if group == 1 else (xt, xa, const, ya)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.equate_neat_linear(*args, 40, 40, method, "internal")
