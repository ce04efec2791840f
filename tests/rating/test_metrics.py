"""Forecast metrics: binomial deviance, root mean squared error and mean absolute error."""

import math
import re

import numpy as np
import pytest
from vozo_ortavel import _core

from rating_reference import metrics as ref_metrics

f64 = lambda *x: np.array(x, dtype=np.float64)  # noqa: E731


def metrics(act, pred, np_=1, cap=(0.01, 0.99), scale=False, nr=None):
    act, pred = f64(*act), f64(*pred)
    return _core.metrics_rating(act, pred, len(act) if nr is None else nr, np_, cap[0], cap[1], scale)


def test_constant_half_forecast():
    out = metrics([1, 0], [0.5, 0.5])
    assert out.dtype == np.float64 and out.shape == (3,)
    np.testing.assert_allclose(out, [100 * math.log(2), 50, 50], rtol=1e-15)
    np.testing.assert_allclose(metrics([1, 0], [0.5, 0.5], scale=True), [100, 100, 100], rtol=1e-15)


def test_capping_enters_the_deviance_only():
    out = metrics([0], [1.0])
    np.testing.assert_allclose(out, [-100 * math.log(0.01), 100, 100], rtol=1e-14)


@pytest.mark.parametrize("scale", [False, True])
def test_matches_numpy_with_missing_values(scale):
    rng = np.random.default_rng(8)
    nr, np_ = 50, 3
    act = rng.choice([0.0, 0.5, 1.0, 2.0], nr)  # an outcome outside [0, 1] enters unchanged
    act[[3, 17]] = np.nan
    pred = rng.uniform(0, 1, nr * np_)
    pred[[0, 5, 40, 149]] = np.nan
    pred[7] = 1.0
    out = _core.metrics_rating(act, pred, nr, np_, 0.05, 0.9, scale)
    np.testing.assert_allclose(out, ref_metrics(act, pred, np_, 0.05, 0.9, scale), rtol=1e-13)


def test_zero_baseline_fails_only_with_scale():
    metrics([0.5, 0.5], [0.3, 0.6])
    with pytest.raises(ValueError, match=re.escape(
            "metrics_rating: scale baseline is zero (all non-NaN act values are 0.5)")):
        metrics([0.5, np.nan], [0.3, 0.6], scale=True)


def test_cap_of_one_value_is_valid():
    np.testing.assert_allclose(metrics([1, 0], [0.9, 0.2], cap=(0.5, 0.5))[0], 100 * math.log(2), rtol=1e-15)


@pytest.mark.parametrize("kwargs, msg", [
    (dict(act=[], pred=[]), "metrics_rating: nr = 0 must be in 1..=10000000"),
    (dict(nr=10000001), "metrics_rating: nr = 10000001 must be in 1..=10000000"),
    (dict(np_=0), "metrics_rating: np = 0 must be in 1..=10000"),
    (dict(np_=10001), "metrics_rating: np = 10001 must be in 1..=10000"),
    (dict(nr=3), "metrics_rating: act has length 2 but nr = 3"),
    (dict(np_=2), "metrics_rating: pred has length 2 but nr * np = 4"),
    (dict(cap=(0.0, 0.9)), "metrics_rating: cap (0, 0.9) must satisfy 0 < lo <= hi < 1"),
    (dict(cap=(0.2, 1.0)), "metrics_rating: cap (0.2, 1) must satisfy 0 < lo <= hi < 1"),
    (dict(cap=(0.6, 0.4)), "metrics_rating: cap (0.6, 0.4) must satisfy 0 < lo <= hi < 1"),
    (dict(cap=(np.nan, 0.4)), "metrics_rating: cap (NaN, 0.4) must satisfy 0 < lo <= hi < 1"),
    (dict(act=[1, -np.inf]), "metrics_rating: act[1] is infinite (NaN marks missing)"),
    (dict(pred=[np.inf, 0.5]), "metrics_rating: pred[0] is infinite (NaN marks missing)"),
    (dict(act=[np.nan, np.nan], scale=True), "metrics_rating: scale requires at least one non-NaN act value"),
    (dict(act=[1, 0, 1], pred=[0.5, np.nan, 0.1, np.nan, 0.2, np.nan], np_=2),
     "metrics_rating: predictor column 1 has no rows where both act and pred are non-NaN"),
])
def test_validation(kwargs, msg):
    args = dict(act=[1, 0], pred=[0.5, 0.5])
    args.update(kwargs)
    with pytest.raises(ValueError, match=re.escape(msg)):
        metrics(**args)
