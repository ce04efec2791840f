"""Coefficients of spread under a common shift of the ratings, against exact rational arithmetic on the
stored values: far from zero (2^40, 2^46) sums of the raw values round at their magnitude, which must
reach neither the means nor the sums of squares and products; where the spread is within rounding of
the magnitude (2^50 for ratings 1..5) the table is the constant it is refused or reported as."""

import math
from fractions import Fraction

import numpy as np
import pytest

from vozo_ortavel import _core

NS, NR = 200, 4


@pytest.fixture(scope="module")
def ratings():
    rng = np.random.default_rng(21)
    t = rng.normal(0, 1, NS)
    return np.clip(np.round(3 + t[:, None] + 0.8 * rng.normal(0, 1, (NS, NR))), 1, 5)


def exact_anova(x):
    """Grand mean, row and column means, and the two-way mean squares (rows, columns, residual)."""
    x = [[Fraction(v) for v in row] for row in x]
    n, k = len(x), len(x[0])
    g = sum(map(sum, x)) / (n * k)
    rm = [sum(r) / k for r in x]
    cm = [sum(x[i][j] for i in range(n)) / n for j in range(k)]
    msr = k * sum((r - g) ** 2 for r in rm) / (n - 1)
    msc = n * sum((m - g) ** 2 for m in cm) / (k - 1)
    mse = sum((x[i][j] - rm[i] - cm[j] + g) ** 2 for i in range(n) for j in range(k)) / ((n - 1) * (k - 1))
    return n, k, msr, msc, mse


def exact_cov(x):
    x = [[Fraction(v) for v in row] for row in x]
    n, k = len(x), len(x[0])
    m = [sum(x[i][j] for i in range(n)) / n for j in range(k)]
    return [[sum((x[i][a] - m[a]) * (x[i][b] - m[b]) for i in range(n)) / (n - 1) for b in range(k)]
            for a in range(k)]


def icc_consistency(x):
    n, k, msr, msc, mse = exact_anova(x)
    return (msr - mse) / (msr + (k - 1) * mse)


def icc_agreement(x):
    n, k, msr, msc, mse = exact_anova(x)
    return (msr - mse) / (msr + (k - 1) * mse + Fraction(k, n) * (msc - mse))


def finn_twoway(x):
    return 1 - exact_anova(x)[4] / Fraction(5 * 5 - 1, 12)


def robinson(x):
    n, k, msr, msc, mse = exact_anova(x)
    ss_subj, ss_res = msr * (n - 1), mse * (n - 1) * (k - 1)
    return ss_subj / (ss_subj + ss_res)


def alpha(x):
    c = exact_cov(x)
    k = len(c)
    return Fraction(k, k - 1) * (1 - sum(c[i][i] for i in range(k)) / sum(map(sum, c)))


def mean_cor(x):
    c = exact_cov(x)
    k = len(c)
    return sum(float(c[i][j]) / math.sqrt(float(c[i][i] * c[j][j])) for i in range(k) for j in range(i + 1, k)) / (
        k * (k - 1) / 2)


def separation(x):
    m = [Fraction(v) for v in x.mean(axis=1)]  # the stored row means (quarters: exact)
    mean = sum(m) / len(m)
    ssd = sum((v - mean) ** 2 for v in m) / (len(m) - 1)
    return (ssd - Fraction(0.4) ** 2) / ssd


CASES = {
    "icc_consistency": (lambda f: _core.icc(f, NS, NR, "twoway", "consistency", "single", 0.0, 0.95)["value"],
                        icc_consistency),
    "icc_agreement": (lambda f: _core.icc(f, NS, NR, "twoway", "agreement", "single", 0.0, 0.95)["value"],
                      icc_agreement),
    "finn": (lambda f: _core.finn_coefficient(f, NS, NR, 5, "twoway")["value"], finn_twoway),
    "robinson": (lambda f: _core.robinson_a(f, NS, NR)["value"], robinson),
    "alpha": (lambda f: _core.cronbach_alpha(f, NS, NR), alpha),
    "mean_cor": (lambda f: _core.mean_pairwise_cor(f, NS, NR, False)["value"], mean_cor),
    "separation": (lambda f: _core.separation_reliability(f.reshape(NS, NR).mean(axis=1), np.full(NS, 0.4))["sep_rel"],
                   separation),
}


@pytest.mark.parametrize("shift", [0.0, 2.0 ** 40, 2.0 ** 46])
@pytest.mark.parametrize("name", list(CASES))
def test_coefficient_is_exact_under_a_common_shift(ratings, name, shift):
    call, exact = CASES[name]
    x = ratings + shift
    assert call(x.ravel()) == pytest.approx(float(exact(x)), rel=1e-12)


@pytest.mark.parametrize("shift", [0.0, 2.0 ** 46])
def test_gtheory_components_are_exact_under_a_common_shift(ratings, shift):
    x = ratings + shift
    n, k, msr, msc, mse = exact_anova(x)
    r = _core.gtheory_pi(x.ravel(), NS, NR, [NR])
    np.testing.assert_allclose(r["var"], [float((msr - mse) / k), float((msc - mse) / n), float(mse)], rtol=1e-12)
    # The three-facet design takes the same centring: the ratings split into 2 x 2 occasions.
    pio = [_core.gtheory_pio((ratings + s).ravel(), NS, 2, 2, [(2, 2)])["var"] for s in (0.0, shift)]
    np.testing.assert_allclose(pio[1], pio[0], rtol=1e-12, atol=1e-15)


def outcome(call, flat):
    try:
        return call(flat)
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("name", list(CASES) + ["gtheory"])
def test_spread_within_rounding_of_the_magnitude_is_a_constant_table(ratings, name):
    # At 2^50 ratings 1..5 differ by less than rounding of their magnitude (8 units in the last place
    # are 2): each coefficient says what it says of an exactly constant table, refusal or value.
    call = (lambda f: _core.gtheory_pi(f, NS, NR, [NR])["var"]) if name == "gtheory" else CASES[name][0]
    got = outcome(call, (ratings + 2.0 ** 50).ravel())
    want = outcome(call, np.full(NS * NR, 2.0 ** 50 + 3))
    if isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want
