"""Standard errors of equating: the delta-method formulas written plainly, the bootstrap replayed
with the library's documented generator and NumPy quantiles, reproducibility and messages."""

import math
import re

import numpy as np
import pytest
from scipy.stats import norm

from vozo_ortavel import _core

from equating_reference import equipercentile, moments, rel_freq

SEE_KEYS = ["x_scores", "y_equivalents", "se", "ci_lo", "ci_hi", "n_boot", "ci_level"]
M64 = 2 ** 64


class Lcg:
    def __init__(self, seed):
        self.state = max(seed, 1)

    def uniform(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % M64
        return (self.state >> 11) * 2.0 ** -53


def resample(rng, v):
    n = len(v)
    return v[[min(int(rng.uniform() * n), n - 1) for _ in range(n)]]


def equate(x, y, k_x, k_y, method):
    fx, fy = rel_freq(x, k_x), rel_freq(y, k_y)
    if method == "mean":
        return np.arange(k_x + 1) + moments(fy)[0] - moments(fx)[0]
    return equipercentile(fx, fy)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    return rng.binomial(10, 0.5, 60).astype(float), rng.binomial(12, 0.6, 45).astype(float)


@pytest.mark.parametrize("method", ["mean", "linear"])
def test_analytic_formulas(data, method):
    x, y = data
    r = _core.analytic_see(x, y, 10, 12, method, 0.9)
    assert list(r) == SEE_KEYS
    mx, sx = moments(rel_freq(x, 10))
    _, sy = moments(rel_freq(y, 12))
    pts = np.arange(11.0)
    if method == "mean":
        se = np.full(11, math.sqrt(sx ** 2 / 60 + sy ** 2 / 45))
    else:
        se = np.sqrt((1 / 60 + 1 / 45) * sy ** 2 * (1 + ((pts - mx) / sx) ** 2 / 2))
    np.testing.assert_allclose(r["se"], se, rtol=1e-13)
    point = _core.equate_observed_scores(x, y, 10, 12, method)
    assert r["y_equivalents"] == point["y_equivalents"] and r["x_scores"] == point["x_scores"]
    z = norm.ppf(0.95)
    # The normal quantile is a rational approximation (relative error about 1e-9).
    np.testing.assert_allclose(np.array(r["ci_hi"]) - np.array(r["ci_lo"]), 2 * z * se, rtol=1e-8)
    assert (r["n_boot"], r["ci_level"]) == (0, 0.9)
    if method == "linear":
        assert int(np.argmin(r["se"])) == int(round(mx))
    # The level closest to 1 whose tail probability is representable still gives finite limits.
    r = _core.analytic_see(x, y, 10, 12, method, 1 - 2 ** -52)
    np.testing.assert_allclose(np.array(r["ci_hi"]) - np.array(r["ci_lo"]), 2 * norm.isf(2 ** -53) * se, rtol=1e-6)


@pytest.mark.parametrize("method", ["mean", "equipercentile"])
def test_bootstrap_replayed(data, method):
    x, y = data
    B, level, seed = 40, 0.8, 12345
    r = _core.bootstrap_see(x, y, 10, 12, method, B, level, seed)
    assert list(r) == SEE_KEYS
    rng = Lcg(seed)
    reps = []
    for _ in range(B):
        xs = resample(rng, x)
        ys = resample(rng, y)
        reps.append(equate(xs, ys, 10, 12, method))
    reps = np.array(reps)
    np.testing.assert_allclose(r["se"], reps.std(axis=0, ddof=1), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(r["ci_lo"], np.quantile(reps, 0.1, axis=0), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r["ci_hi"], np.quantile(reps, 0.9, axis=0), rtol=1e-12, atol=1e-12)
    assert r["y_equivalents"] == _core.equate_observed_scores(x, y, 10, 12, method)["y_equivalents"]
    assert (r["n_boot"], r["ci_level"]) == (B, level)


def test_bootstrap_seeds_and_two_replicates(data):
    x, y = data
    a = _core.bootstrap_see(x, y, 10, 12, n_boot=20, seed=0)
    assert a == _core.bootstrap_see(x, y, 10, 12, n_boot=20, seed=1)
    assert a == _core.bootstrap_see(x, y, 10, 12, n_boot=20, seed=0)
    assert a != _core.bootstrap_see(x, y, 10, 12, n_boot=20, seed=2)
    r = _core.bootstrap_see(x, y, 10, 12, "mean", 2, 0.95, 9)
    rng = Lcg(9)
    z = sorted(equate(resample(rng, x), resample(rng, y), 10, 12, "mean")[0] for _ in range(2))
    assert r["ci_lo"][0] == pytest.approx(z[0] + 0.025 * (z[1] - z[0]), abs=1e-12)


@pytest.mark.parametrize("fn, kwargs, msg", [
    ("analytic_see", dict(method="ep"), "analytic_see supports only Mean and Linear; use bootstrap_see for "
                                        "equipercentile"),
    ("analytic_see", dict(method="Equip", ci_level=1.0), "ci_level must be in (0, 1)"),
    ("analytic_see", dict(ci_level=math.nan), "ci_level must be in (0, 1)"),
    # Below 1 but so close that the tail probability rounds to 1: the quantile would be infinite.
    ("analytic_see", dict(method="Equip", ci_level=1 - 2 ** -53),
     "ci_level is too close to 1: its normal quantile is not finite"),
    ("analytic_see", dict(ci_level=1 + 2 ** -52), "ci_level must be in (0, 1)"),
    ("analytic_see", dict(ci_level=-5e-324), "ci_level must be in (0, 1)"),
    ("analytic_see", dict(method="mean", x=[3.0, 3.0]), "analytic SEE needs a positive SD on form X"),
    ("analytic_see", dict(x=[3.0, 3.0]), "linear equating needs a positive SD on form X"),
    ("analytic_see", dict(method="log"), "unknown equating method: log"),
    ("bootstrap_see", dict(ci_level=0.0, n_boot=1), "ci_level must be in (0, 1)"),
    ("bootstrap_see", dict(n_boot=1), "n_boot must be >= 2"),
    ("bootstrap_see", dict(k_x=0), "k_x and k_y must be positive"),
    ("bootstrap_see", dict(y=[1.0, 40.0]), "score 40 outside 0..=6"),
    ("bootstrap_see", dict(n_boot=2 ** 62), "n_boot * (k_x + 1) exceeds the bootstrap buffer size"),
    ("bootstrap_see", dict(method="linear", x=[1.0] * 5 + [2.0], n_boot=200, seed=4),
     "linear equating needs a positive SD on form X"),
])
def test_see_messages(fn, kwargs, msg):
    args = dict(x=[1.0, 2.0, 4.0], y=[1.0, 3.0], k_x=6, k_y=6)
    args.update(kwargs)
    x, y, k_x, k_y = (np.asarray(args.pop(k), float) if k in "xy" else args.pop(k) for k in ("x", "y", "k_x", "k_y"))
    with pytest.raises(ValueError, match=re.escape(msg)):
        getattr(_core, fn)(x, y, int(k_x), int(k_y), **args)
