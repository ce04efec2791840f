"""A constant data column is refused by every entry that standardises columns or divides by a column
variance, whatever the constant: a value that is no binary fraction leaves a rounded mean and a sum of
squares near 1e-34, not 0."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core

N, P = 100, 5
ZERO = "column 2 has zero variance; Pearson correlation undefined"

CALLS = [
    (lambda d: _core.minres_fa_from_data(d, N, P, 1), ZERO),
    (lambda d: _core.glb_fa_from_data(d, N, P), ZERO),
    (lambda d: _core.omega_total_1f_from_data(d, N, P), ZERO),
    (lambda d: _core.velicer_map_from_data(d, N, P, 2), ZERO),
    (lambda d: _core.parallel_analysis(d, N, P, 20, 95, 1), ZERO),
    (lambda d: _core.guttman_lambdas(d, N, P, 100, 1), ZERO),
    (lambda d: _core.tenberge_mu(d, N, P), ZERO),
    (lambda d: _core.cronbach_alpha(d, N, P), "item 2 has non-positive variance"),
    (lambda d: _core.mean_pairwise_cor(d, N, P, False),
     "meancor: rater column 2 is constant; Pearson correlation undefined (R cor would return NA)"),
]
IDS = ["minres", "glb", "omega", "velicer", "parallel", "guttman", "tenberge", "alpha", "meancor"]


def data(seed=11):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=N)
    return f[:, None] * 0.7 + rng.normal(size=(N, P)) * 0.7


def ulp_column(value):
    """The same constant reached along two arithmetic paths: values an ulp or two apart."""
    rng = np.random.default_rng(0)
    a = rng.uniform(0.1, 0.9, N)
    return (value - a) + a  # rounds to value or to one of its neighbours


@pytest.mark.parametrize("call, message", CALLS, ids=IDS)
@pytest.mark.parametrize("column", [0.1, 1 / 3, 0.7, 2.0, -1e20 / 3, "ulps"])
def test_constant_column_refused(call, message, column):
    x = data()
    x[:, 2] = ulp_column(0.3) if column == "ulps" else column
    if column == "ulps":
        assert np.unique(x[:, 2]).size > 1
    with pytest.raises(ValueError, match=re.escape(message)):
        call(np.ascontiguousarray(x).ravel())


@pytest.mark.parametrize("offset", [1e6, -1e9])
def test_column_far_from_zero_that_varies_is_kept(offset):
    # Spread far below the magnitude but far above its rounding: the correlations are those of the
    # column without the offset.
    x = data()
    shifted = x.copy()
    shifted[:, 2] = offset + 1e-3 * x[:, 2]
    np.testing.assert_allclose(_core.parallel_analysis(shifted.ravel(), N, P, 20, 95, 1)["eigenvalues"],
                               np.sort(np.linalg.eigvalsh(np.corrcoef(x, rowvar=False)))[::-1], rtol=1e-4)
    assert _core.cronbach_alpha(shifted.ravel(), N, P) == pytest.approx(
        _core.cronbach_alpha(np.column_stack([x[:, :2], 1e-3 * x[:, 2], x[:, 3:]]).ravel(), N, P), rel=1e-4)


def test_mokken_constant_item_refused():
    x = np.clip(np.round(data() + 2), 0, 4).astype(np.int64)
    x[:, 2] = 3
    with pytest.raises(ValueError, match=re.escape("item 2 has zero variance")):
        _core.mokken_coef_h(x.ravel(), N, P)


RATING_CALLS = {
    "icc oneway": lambda y: _core.icc(y, 30, 4, "oneway", "consistency", "single", 0.0, 0.95),
    "icc consistency": lambda y: _core.icc(y, 30, 4, "twoway", "consistency", "single", 0.0, 0.95),
    "icc agreement": lambda y: _core.icc(y, 30, 4, "twoway", "agreement", "average", 0.0, 0.95),
    "finn oneway": lambda y: _core.finn_coefficient(y, 30, 4, 5, "oneway"),
    "finn twoway": lambda y: _core.finn_coefficient(y, 30, 4, 5, "twoway"),
    "robinson": lambda y: _core.robinson_a(y, 30, 4),
}


def outcome(call, y):
    try:
        return call(np.ascontiguousarray(y).ravel())["value"]
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("name", RATING_CALLS)
@pytest.mark.parametrize("layout", ["all equal", "identical subjects, rater offsets"])
@pytest.mark.parametrize("base", [0.1, 0.7, 1 / 3])
def test_rating_coefficients_do_not_depend_on_the_constant(name, layout, base):
    # The coefficients are invariant to a shift of every rating, so these tables must give what the same
    # table based at 2.0 gives (where every mean is exact): a rounded mean must not pass for variance.
    offsets = np.zeros(4) if layout == "all equal" else np.arange(4.0)
    table = lambda b: np.full((30, 4), b) + offsets
    got, exact = outcome(RATING_CALLS[name], table(base)), outcome(RATING_CALLS[name], table(2.0))
    assert got == (exact if isinstance(exact, str) else pytest.approx(exact, rel=1e-12))


def test_constant_row_far_from_zero_keeps_the_spread_of_the_others():
    # The rounding allowance of a row at 1e15 (about 1 unit) must not absorb the spread of rows rated 1-5:
    # the within-row mean square is that of the varying rows alone.
    rows = np.array([[1, 2, 2], [2, 2, 3], [3, 3, 3], [4, 4, 5], [5, 4, 5]], float)
    table = np.vstack([rows, [1e15] * 3])
    within = rows.var(axis=1, ddof=1).sum() / len(table)
    got = _core.finn_coefficient(table.ravel(), len(table), 3, 5, "oneway")["value"]
    assert got == pytest.approx(1 - within / 2, rel=1e-12)


def test_small_residual_beside_large_subject_spread_is_measured():
    # Residual sd 1e-3 against subject sd 1e6: the residual sum of squares is far below the rounding of
    # the sums it is the difference of, yet the residuals summed from the table resolve it.
    rng = np.random.default_rng(3)
    n, k = 200, 50
    x = 5e6 + 1e6 * rng.normal(size=(n, 1)) + rng.normal(size=(1, k)) + 1e-3 * rng.normal(size=(n, k))
    e = x - x.mean(1, keepdims=True) - x.mean(0, keepdims=True) + x.mean()
    f = k * x.mean(1).var(ddof=1) / ((e ** 2).sum() / ((n - 1) * (k - 1)))
    got = _core.icc(x.ravel(), n, k, "twoway", "consistency", "single", 0.0, 0.95)["fvalue"]
    assert got == pytest.approx(f, rel=1e-6)
