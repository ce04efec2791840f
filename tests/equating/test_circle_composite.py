"""Circle-arc equating against a circle solved with NumPy, its collinear and branch cases, the
anchor middle point, and composite linking with raw and symmetric weights; messages verbatim."""

import math
import re
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest

from vozo_ortavel import _core


def f64(v):
    return np.asarray(v, dtype=np.float64)


def circle_through(p1, p2, p3):
    """Centre and squared radius from x^2 + y^2 + D x + E y + F = 0 through three points."""
    A = np.array([[p[0], p[1], 1.0] for p in (p1, p2, p3)])
    rhs = -np.array([p[0] ** 2 + p[1] ** 2 for p in (p1, p2, p3)])
    D, E, F = np.linalg.solve(A, rhs)
    xc, yc = -D / 2, -E / 2
    return xc, yc, xc ** 2 + yc ** 2 - F


@pytest.mark.parametrize("method, low, middle, high", [
    ("arc1", (0.0, 0.0), (20.0, 22.0), (40.0, 40.0)),
    ("ARC1", (0.0, 1.0), (25.0, 20.0), (50.0, 45.0)),
    ("1", (2.0, 0.5), (10.0, 6.0), (30.0, 29.0)),   # middle below the line: lower branch
    ("CircleArc2", (0.0, 0.0), (20.0, 22.0), (40.0, 40.0)),
    ("2", (0.0, 1.0), (25.0, 20.0), (50.0, 45.0)),
    ("arc2", (2.0, 0.5), (10.0, 6.0), (30.0, 29.0)),
])
def test_circle_arc_against_numpy(method, low, middle, high):
    scores = np.linspace(low[0], high[0], 13)
    r = _core.circle_arc_equate(scores, low, middle, high, method)
    assert list(r) == ["equated", "xc", "yc", "r2", "collinear", "middle"]
    assert isinstance(r["equated"], np.ndarray) and r["middle"] == middle and r["collinear"] is False
    slope = (high[1] - low[1]) / (high[0] - low[0])
    line = low[1] + slope * (scores - low[0])
    if method.endswith("2"):
        w = middle[1] - (low[1] + (middle[0] - low[0]) * slope)
        pts = [(low[0], 0.0), (middle[0], w), (high[0], 0.0)]
    else:
        pts = [low, middle, high]
    xc, yc, r2 = circle_through(*pts)
    np.testing.assert_allclose([r["xc"], r["yc"], r["r2"]], [xc, yc, r2], rtol=1e-10)
    sign = 1.0 if pts[1][1] > yc else -1.0
    ref = yc + sign * np.sqrt(np.maximum(r2 - (scores - xc) ** 2, 0))
    if method.endswith("2"):
        ref = ref + line
    np.testing.assert_allclose(r["equated"], ref, rtol=1e-10, atol=1e-9)
    # The conversion passes through the three points.
    ends = _core.circle_arc_equate(f64([low[0], middle[0], high[0]]), low, middle, high, method)["equated"]
    np.testing.assert_allclose(ends, [low[1], middle[1], high[1]], atol=1e-9)


def test_worked_example_both_methods_at_middle():
    for m in ("arc1", "arc2"):
        r = _core.circle_arc_equate(f64([20.0]), (0, 0), (20, 22), (40, 40), m)
        assert r["equated"][0] == pytest.approx(22.0, abs=1e-12)
    r = _core.circle_arc_equate(f64([20.0]), (0, 0), (20, 22), (40, 40), "arc2")
    # Residual circle through (0, 0), (20, 2), (40, 0): centre (20, -99), radius 101.
    assert (r["xc"], r["yc"], r["r2"]) == pytest.approx((20.0, -99.0, 10201.0))


@pytest.mark.parametrize("method, middle", [("arc1", (10.0, 10.0)), ("arc2", (10.0, 10.0)), ("arc1", (5.0, 5.0))])
def test_collinear_points_give_the_line(method, middle):
    r = _core.circle_arc_equate(f64([0.0, 3.0, 20.0]), (0.0, 0.0), middle, (20.0, 20.0), method)
    assert r["collinear"] is True and all(math.isnan(r[k]) for k in ("xc", "yc", "r2"))
    np.testing.assert_allclose(r["equated"], [0.0, 3.0, 20.0])


def exact_arc(scores, low, middle, high, method):
    """The arc through the stored points in exact arithmetic: the line plus the root, on the middle
    point's side, of b^2 + beta b + p = 0 for the height b over the chord (decimal square root, 60 digits)."""
    (x1, y1), (x2, y2), (x3, y3) = [tuple(map(Fraction, p)) for p in (low, middle, high)]
    v = (y3 - y1) / (x3 - x1)
    vf = 0 if method == "arc2" else v
    w2 = y2 - (y1 + v * (x2 - x1))

    def p(x):
        return (1 + vf * vf) * (x - x1) * (x - x3)

    lam = -(w2 * w2 + vf * (2 * x2 - x1 - x3) * w2 + p(x2)) / w2
    out = []
    with localcontext() as ctx:
        ctx.prec = 60
        dec = lambda f: Decimal(f.numerator) / Decimal(f.denominator)
        for s in map(Fraction, scores):
            beta = lam + vf * (2 * s - x1 - x3)
            root = (-dec(beta) + (1 if w2 > 0 else -1) * dec(beta * beta - 4 * p(s)).sqrt()) / 2
            out.append(float(dec(y1 + v * (s - x1)) + root))
    return np.array(out)


@pytest.mark.parametrize("method", ["arc1", "arc2"])
@pytest.mark.parametrize("low, middle, high, collinear", [
    # A middle point on the line through the end-points up to the rounding of its stored value: the
    # determinant is rounding (1e-15), not curvature, and the conversion is the line.
    ((0.0, 0.5), (13.0, 0.5 + 13 * 0.9), (40.0, 36.5), True),
    ((0.0, 1.0), (17.3, 0.7 * 17.3 + 1), (40.0, 29.0), True),
    ((1000.0, 0.5), (1013.0, 0.5 + 13 * 0.9), (1040.0, 36.5), True),
    # Off the line by 1e-12: a circle of radius ~1e14 whose bow stays within 1e-12 of the line.
    ((0.0, 0.0), (20.0, 20.0 + 1e-12), (40.0, 40.0), False),
    ((0.0, 0.0), (20.0, 22.0), (40.0, 40.0), False),
    ((2.0, 0.5), (10.0, 6.0), (30.0, 29.0), False),
])
def test_circle_arc_matches_the_exact_arc(method, low, middle, high, collinear):
    scores = np.arange(math.ceil(low[0]), high[0] + 1.0)
    r = _core.circle_arc_equate(scores, low, middle, high, method)
    assert r["collinear"] is collinear
    np.testing.assert_allclose(r["equated"], exact_arc(scores, low, middle, high, method), rtol=0, atol=1e-13)


def test_opposite_branch_rejected():
    # A middle point far below the line puts the centre above it and an end-point on the other side.
    msg = ("circle-arc points do not lie on a single branch of the fitted circle (an end-point is on the opposite "
           "side of the center from the middle point), so an arc through all three points is not a function of X")
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.circle_arc_equate(f64([1.0]), (0.0, 0.0), (1.0, -5.0), (10.0, 10.0), "arc1")


@pytest.mark.parametrize("scores, low, middle, high, method, msg", [
    ([1.0], (0, 0), (5, 5), (10, 10), "circle-arc1", "unknown circle-arc method: circle-arc1"),
    ([1.0], (0, 0), (5, 5), (10, 10), "arc_1", "unknown circle-arc method: arc_1"),
    ([1.0], (0, 0), (5, 5), (10, 10), "", "unknown circle-arc method: "),
    ([1.0], (0, math.nan), (5, 5), (10, 10), "arc1", "circle-arc points must be finite"),
    ([1.0], (10, 0), (5, 5), (10, 10), "arc1", "circle-arc needs x1 < x3 (increasing end-points)"),
    ([1.0], (0, 0), (0, 5), (10, 10), "arc2", "circle-arc middle point must satisfy x1 < x2 < x3"),
    ([1.0], (0, 0), (10, 5), (10, 10), "arc2", "circle-arc middle point must satisfy x1 < x2 < x3"),
    ([], (0, 0), (5, 6), (10, 10), "arc1", "circle-arc needs at least one score to equate"),
    ([1.0, math.inf], (0, 0), (5, 6), (10, 10), "arc1", "circle-arc scores must be finite"),
    ([-1e-9], (0, 0), (5, 6), (10, 10), "arc1",
     "circle-arc score outside [x1, x3]; the source's below-endpoint linear extension is not implemented"),
])
def test_circle_arc_messages(scores, low, middle, high, method, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.circle_arc_equate(f64(scores), low, middle, high, method)


def test_circle_arc_middle_anchor():
    assert _core.circle_arc_middle_anchor(21.0, 8.0, 24.0, 5.0, 7.0, 5.0) == pytest.approx((21.0, 25.0))
    x2, y2 = _core.circle_arc_middle_anchor(21.0, 8.0, 24.0, 6.0, 7.0, 3.0)
    assert (x2, y2) == (21.0, 24.0 + 1.0 * 2.0)
    for args, msg in [((1, 2, 3, 1, 4, 0), "circle-arc anchor middle needs positive s_yb and s_vb"),
                      ((1, 2, 3, -1, 4, 1), "circle-arc anchor middle needs positive s_yb and s_vb"),
                      ((1, 2, math.inf, 0, 4, 0), "circle-arc anchor middle inputs must be finite")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.circle_arc_middle_anchor(*args)


# ---------------------------------------------------------------- composite linking


@pytest.mark.parametrize("weights, slopes, p, adjusted", [
    ([1, 1], None, 0.5, [0.5, 0.5]),
    ([3, 1], None, 1.0, [0.75, 0.25]),
    ([1, 1], [1, 1], 1.0, [0.5, 0.5]),
    ([1, 1], [1, 3], 1.0, [2 / 3, 1 / 3]),
    ([0, 2], None, 1.0, [0.0, 1.0]),
])
def test_composite_weights(weights, slopes, p, adjusted):
    tables = [f64([0, 1, 2]), f64([2, 3, 4])]
    r = _core.composite_linking(tables, f64(weights), None if slopes is None else f64(slopes), p)
    assert list(r) == ["composite", "adjusted_weights", "symmetric"]
    np.testing.assert_allclose(r["adjusted_weights"], adjusted, rtol=1e-14)
    np.testing.assert_allclose(r["composite"], adjusted[0] * tables[0] + adjusted[1] * tables[1], rtol=1e-14)
    assert r["symmetric"] is (slopes is not None)


def test_composite_symmetric_weights_general_p():
    rng = np.random.default_rng(1)
    tables = [rng.normal(size=6) for _ in range(3)]
    w, s, p = f64([1.0, 2.0, 0.5]), f64([0.8, 1.7, 1e3]), 2.5
    r = _core.composite_linking(tables, w, s, p)
    adj = w * (1 + s ** p) ** (-1 / p)
    adj /= adj.sum()
    np.testing.assert_allclose(r["adjusted_weights"], adj, rtol=1e-13)
    np.testing.assert_allclose(r["composite"], adj @ np.array(tables), rtol=1e-13)
    # Extreme slopes stay finite thanks to the logarithmic form.
    big = _core.composite_linking(tables, w, f64([1e300, 1.0, 1e-300]), 50.0)["adjusted_weights"]
    assert np.all(np.isfinite(big)) and big.sum() == pytest.approx(1.0)


def test_composite_single_table():
    t = f64([3.5, 4.0, 9.25])
    r = _core.composite_linking([t], f64([7.0]))
    np.testing.assert_array_equal(r["composite"], t)
    np.testing.assert_array_equal(r["adjusted_weights"], [1.0])


@pytest.mark.parametrize("tables, weights, slopes, p, msg", [
    ([], [], None, 1.0, "composite linking needs at least one component table"),
    ([[]], [1.0], None, 1.0, "composite linking tables must be non-empty"),
    ([[1, 2], [1]], [1, 1], None, 1.0, "composite linking tables must have equal length"),
    ([[1, 2], [1, math.nan]], [1, 1], None, 1.0, "composite linking table values must be finite"),
    ([[1, 2], [1, 2]], [1], None, 1.0, "composite linking needs one weight per table"),
    ([[1, 2], [1, 2]], [1, -1], None, 1.0, "composite linking weights must be finite and non-negative"),
    ([[1, 2], [1, 2]], [1, math.inf], None, 1.0, "composite linking weights must be finite and non-negative"),
    ([[1, 2], [1, 2]], [1, 1], [1], 1.0, "composite linking needs one slope per table"),
    ([[1, 2], [1, 2]], [1, 1], [1, 0], 1.0, "composite linking slopes must be finite and positive"),
    ([[1, 2], [1, 2]], [1, 1], [1, 1], 0.5, "composite linking p must be finite and >= 1"),
    ([[1, 2], [1, 2]], [1, 1], [1, 1], math.nan, "composite linking p must be finite and >= 1"),
    ([[1, 2], [1, 2]], [0, -0.0], None, 1.0, "composite linking weight sum must be finite and positive"),
    ([[1, 2], [1, 2]], [1e308, 1e308], None, 1.0, "composite linking weight sum must be finite and positive"),
])
def test_composite_messages(tables, weights, slopes, p, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.composite_linking([f64(t) for t in tables], f64(weights), None if slopes is None else f64(slopes), p)
