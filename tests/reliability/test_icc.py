"""Separation reliability and the intraclass correlations: Shrout and Fleiss' published example, mean
squares from a plain NumPy ANOVA, F tests and intervals with scipy's F distribution, listwise
deletion, degenerate ratings and every message verbatim."""

import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core

# Shrout & Fleiss (1979), Table 2: 6 targets rated by 4 judges.
SF = np.array([[9, 2, 5, 8], [6, 1, 3, 2], [8, 4, 6, 8], [7, 1, 2, 6], [10, 5, 6, 9], [6, 2, 4, 7]], dtype=float)
# Their Table 4 (two decimals).
SF_PUBLISHED = {("oneway", "single"): 0.17, ("twoway", "agreement", "single"): 0.29,
                ("twoway", "consistency", "single"): 0.71, ("oneway", "average"): 0.44,
                ("twoway", "agreement", "average"): 0.62, ("twoway", "consistency", "average"): 0.91}


def mean_squares(x):
    n, k = x.shape
    g = x.mean()
    ss_r = k * ((x.mean(axis=1) - g) ** 2).sum()
    ss_c = n * ((x.mean(axis=0) - g) ** 2).sum()
    ss_t = ((x - g) ** 2).sum()
    ss_w = ss_t - ss_r
    ss_e = ss_t - ss_r - ss_c
    return ss_r / (n - 1), ss_w / (n * (k - 1)), ss_c / (k - 1), ss_e / ((n - 1) * (k - 1))


def reference(x, model, type_, unit, r0, level):
    n, k = x.shape
    msr, msw, msc, mse = mean_squares(x)
    q = lambda a, b: stats.f.ppf(1 - (1 - level) / 2, a, b)
    if model == "twoway" and type_ == "agreement":
        m = k if unit == "single" else 1
        value = ((msr - mse) / (msr + (k - 1) * mse + k / n * (msc - mse)) if unit == "single"
                 else (msr - mse) / (msr + (msc - mse) / n))

        def terms(rho, mult):
            a = rho * mult / (n * (1 - rho))
            b = 1 + rho * mult * (n - 1) / (n * (1 - rho))
            v = (a * msc + b * mse) ** 2 / ((a * msc) ** 2 / (k - 1) + (b * mse) ** 2 / ((n - 1) * (k - 1)))
            return a, b, v
        a0, b0, df2 = terms(r0, m)
        fvalue = msr / (a0 * msc + b0 * mse)
        v = terms(value, k)[2]
        fl, fu = q(n - 1, v), q(v, n - 1)
        if unit == "single":
            lb = n * (msr - fl * mse) / (n * msr + fl * (k * msc + (n * k - k - n) * mse))
            ub = n * (fu * msr - mse) / (k * msc + (n * k - k - n) * mse + n * fu * msr)
        else:
            lb = n * (msr - fl * mse) / (n * msr + fl * (msc - mse))
            ub = n * (fu * msr - mse) / ((msc - mse) + n * fu * msr)
    else:
        err, df2 = (msw, n * (k - 1)) if model == "oneway" else (mse, (n - 1) * (k - 1))
        g = msr / err
        fl, fu = g / q(n - 1, df2), g * q(df2, n - 1)
        if unit == "single":
            value = (msr - err) / (msr + (k - 1) * err)
            fvalue = g * (1 - r0) / (1 + (k - 1) * r0)
            lb, ub = (fl - 1) / (fl + k - 1), (fu - 1) / (fu + k - 1)
        else:
            value, fvalue = (msr - err) / msr, g * (1 - r0)
            lb, ub = 1 - 1 / fl, 1 - 1 / fu
    return dict(value=value, subjects=n, raters=k, fvalue=fvalue, df1=n - 1.0, df2=df2,
                p_value=stats.f.sf(fvalue, n - 1, df2), lbound=lb, ubound=ub)


CASES = [("oneway", "consistency", "single"), ("oneway", "agreement", "average"),
         ("twoway", "consistency", "single"), ("twoway", "consistency", "average"),
         ("twoway", "agreement", "single"), ("twoway", "agreement", "average")]


@pytest.mark.parametrize("model,type_,unit", CASES)
def test_shrout_fleiss_example(model, type_, unit):
    got = _core.icc(SF.ravel(), 6, 4, model, type_, unit, 0.0, 0.95)
    key = (model, unit) if model == "oneway" else (model, type_, unit)
    assert round(got["value"], 2) == SF_PUBLISHED[key]
    want = reference(SF, model, type_, unit, 0.0, 0.95)
    assert list(got) == list(want)
    for name, value in want.items():
        assert got[name] == pytest.approx(value, rel=1e-9), name


@pytest.mark.parametrize("model,type_,unit", CASES)
def test_simulated_ratings_with_missing_rows_and_r0(model, type_, unit):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(40, 1)) + rng.normal(0, 0.8, (40, 5)) + np.linspace(0, 1, 5)
    ratings = x.copy()
    ratings[[3, 17, 22], [0, 4, 2]] = np.nan
    got = _core.icc(ratings.ravel(), 40, 5, model, type_, unit, 0.3, 0.9)
    want = reference(np.delete(x, [3, 17, 22], axis=0), model, type_, unit, 0.3, 0.9)
    assert got["subjects"] == 37 and got["raters"] == 5
    for name, value in want.items():
        assert got[name] == pytest.approx(value, rel=1e-9), name


def test_agreement_r0_zero_gives_plain_f():
    got = _core.icc(SF.ravel(), 6, 4, "twoway", "agreement", "single", 0.0, 0.95)
    msr, _, _, mse = mean_squares(SF)
    assert got["fvalue"] == pytest.approx(msr / mse, rel=1e-13)
    assert got["df2"] == pytest.approx(15.0, rel=1e-13)


CONST = np.full(12, 3.0)
SAME_COLS = np.repeat(np.array([1.0, 4.0, 2.0, 7.0]), 3)  # every rater gives each subject the same rating
DEGENERATE_8 = "icc: degenerate ratings (zero-variance denominator produced non-finite output)"
DEGENERATE_72 = "icc: degenerate coefficient (icc = 1) \u2014 CI undefined"


@pytest.mark.parametrize("ratings,model,type_,message", [
    (CONST, "oneway", "consistency", DEGENERATE_8),
    (CONST, "twoway", "consistency", DEGENERATE_8),
    (CONST, "twoway", "agreement", DEGENERATE_72),
    (SAME_COLS, "twoway", "agreement", DEGENERATE_72),
    (SAME_COLS, "oneway", "agreement", DEGENERATE_8),
])
def test_degenerate_ratings_fail(ratings, model, type_, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.icc(ratings, 4, 3, model, type_, "single", 0.0, 0.95)


OK = SF.ravel()


@pytest.mark.parametrize("args,message", [
    ((OK, 6, 4, "Oneway", "consistency", "single", 0.0, 0.95), 'model must be "oneway" or "twoway"'),
    ((OK, 6, 4, "twoway ", "consistency", "single", 0.0, 0.95), 'model must be "oneway" or "twoway"'),
    ((OK, 6, 4, "oneway", "Agreement", "single", 0.0, 0.95), 'type must be "consistency" or "agreement"'),
    ((OK, 6, 4, "oneway", "agreement", "mean", 0.0, 0.95), 'unit must be "single" or "average"'),
    ((OK, 10**7, 4, "oneway", "agreement", "single", 1.0, 0.95), "r0 must be finite and in [0, 1)"),
    ((OK, 6, 4, "oneway", "agreement", "single", math.nan, 0.95), "r0 must be finite and in [0, 1)"),
    ((OK, 6, 4, "oneway", "agreement", "single", -0.1, 0.95), "r0 must be finite and in [0, 1)"),
    ((OK, 6, 4, "oneway", "agreement", "single", 0.0, 1.0), "conf_level must be in (0, 1)"),
    ((OK, 6, 4, "oneway", "agreement", "single", 0.0, math.nan), "conf_level must be in (0, 1)"),
    ((OK, 10**7, 1, "oneway", "agreement", "single", 0.0, 0.9), "icc needs at least 2 raters"),
    ((OK, 10**7, 4, "oneway", "agreement", "single", 0.0, 0.9), "icc: dimensions exceed caps (ns <= 1e6, nr <= 1e4)"),
    ((OK, 6, 10001, "oneway", "agreement", "single", 0.0, 0.9), "icc: dimensions exceed caps (ns <= 1e6, nr <= 1e4)"),
    ((OK, 5, 4, "oneway", "agreement", "single", 0.0, 0.9), "ratings length 24 does not match ns*nr = 20"),
    ((np.where(np.arange(24) == 5, -np.inf, OK), 6, 4, "oneway", "agreement", "single", 0.0, 0.9),
     "ratings must not contain infinities (use NaN for missing)"),
    ((np.where(np.arange(24) % 5 == 0, np.nan, OK), 6, 4, "oneway", "agreement", "single", 0.0, 0.9),
     "icc needs at least 2 complete subject rows after dropping missing"),
])
def test_icc_messages(args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.icc(*args)


def test_icc_drops_incomplete_rows():
    x = SF.copy()
    x[[0, 2, 4], [1, 3, 0]] = np.nan
    got = _core.icc(x[:5].ravel(), 5, 4, "oneway", "consistency", "single", 0.0, 0.95)
    assert got["subjects"] == 2
    x[1, 0] = np.nan
    with pytest.raises(ValueError, match="icc needs at least 2 complete subject rows after dropping missing"):
        _core.icc(x[:5].ravel(), 5, 4, "oneway", "consistency", "single", 0.0, 0.95)


def test_separation_reliability():
    rng = np.random.default_rng(2)
    m, se = rng.normal(0, 1.5, 30), rng.uniform(0.2, 0.6, 30)
    ssd, mse = m.var(ddof=1), (se ** 2).mean()
    got = _core.separation_reliability(m, se)
    assert list(got) == ["sep_rel", "ssd", "mse", "sep_index"]
    np.testing.assert_allclose(list(got.values()), [(ssd - mse) / ssd, ssd, mse, math.sqrt((ssd - mse) / mse)],
                               rtol=1e-13)
    flat = _core.separation_reliability(np.zeros(3), np.ones(3))
    assert flat["ssd"] == 0 and math.isnan(flat["sep_rel"]) and math.isnan(flat["sep_index"])
    exact = _core.separation_reliability(np.array([-1.0, 1.0]), np.array([0.0, -0.0]))
    assert exact["sep_rel"] == 1.0 and math.isnan(exact["sep_index"])
    noisy = _core.separation_reliability(np.array([-1.0, 1.0]), np.array([2.0, 2.0]))
    assert noisy["sep_rel"] == -1.0 and math.isnan(noisy["sep_index"])
    even = _core.separation_reliability(np.array([-0.5, 0.5]), np.array([1.0, 0.0]))  # SSD = MSE = 0.5
    assert even["sep_rel"] == 0.0 and even["sep_index"] == 0.0


@pytest.mark.parametrize("measures,se,message", [
    ([1.0], [1.0], "separation_reliability: need at least 2 measures"),
    ([1.0, 2.0, 3.0], [1.0, 1.0], "separation_reliability: se length 2 does not match measures length 3"),
    ([1.0, math.nan], [1.0, 1.0], "separation_reliability: measures must be finite"),
    ([1.0, 2.0], [1.0, -1e-300], "separation_reliability: standard errors must be finite and >= 0"),
    ([1.0, 2.0], [math.inf, 1.0], "separation_reliability: standard errors must be finite and >= 0"),
    ([1e300, -1e300], [1.0, 1.0], "separation_reliability: variance/MSE overflowed to non-finite (inputs too large)"),
])
def test_separation_messages(measures, se, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.separation_reliability(np.array(measures), np.array(se))
