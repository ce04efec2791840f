import math
import re

import pytest
from scipy import stats

from vozo_ortavel import _core as c


@pytest.mark.parametrize("rxy,sr,br", [(0.5, 0.5, 0.5), (0.3, 0.2, 0.6), (-0.4, 0.7, 0.1), (0.0, 0.3, 0.4)])
def test_taylor_russell_against_scipy(rxy, sr, br):
    r = c.taylor_russell(rxy, sr, br)
    assert list(r) == ["success_ratio", "base_rate", "q_joint"]
    xc, yc = stats.norm.ppf(1 - sr), stats.norm.ppf(1 - br)
    q = stats.multivariate_normal(cov=[[1, rxy], [rxy, 1]]).cdf([-xc, -yc])
    assert r["q_joint"] == pytest.approx(q, abs=2e-6)
    assert r["success_ratio"] == pytest.approx(q / sr, abs=1e-5) and r["base_rate"] == br
    if rxy == 0.5 and sr == 0.5:
        assert r["q_joint"] == pytest.approx(0.25 + math.asin(0.5) / (2 * math.pi), abs=1e-6)


def test_selection_utility():
    r = c.selection_utility(10.0, 1000.0, 0.4, 0.5, 500.0, 2.0)
    assert list(r) == ["xc", "ux", "pux", "utility_gain"]
    assert abs(r["xc"]) < 1e-8 and r["ux"] == pytest.approx(2 / math.sqrt(2 * math.pi), rel=1e-8)
    assert r["utility_gain"] == pytest.approx(1000 * 20 * 0.4 * r["ux"] - 500, rel=1e-14)
    r = c.selection_utility(3.0, 100.0, 0.3, 0.2, 10.0, 1.0)
    xc = stats.norm.ppf(0.8)
    assert r["ux"] == pytest.approx(stats.norm.pdf(xc) / 0.2, rel=1e-7)
    assert c.selection_utility(3.0, 100.0, 0.0, 0.2, 10.0, 1.0)["utility_gain"] == -10.0


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.taylor_russell, (1.0, 0.5, 0.5), "validity rxy must be strictly inside (-1, 1), got 1"),
        (c.taylor_russell, (0.5, 0.0, 0.5), "selection ratio sr must be strictly inside (0, 1), got 0"),
        (c.taylor_russell, (0.5, 0.5, 1.5), "base rate br must be strictly inside (0, 1), got 1.5"),
        (c.taylor_russell, (0.5, 1e-17, 0.5),
         "selection ratio sr = 0.00000000000000001 is too close to 0 to resolve in f64 (1.0 - selection ratio sr rounds to 1.0)"),
        (c.taylor_russell, (0.999999999, 0.5, 0.5),
         "validity rxy = 0.999999999 is too close to +/-1 for accurate BVN quadrature (requires sqrt(1 - rxy^2) >= 1e-4)"),
        (c.selection_utility, (0.5, 1.0, 0.5, 0.5, 0.0, 1.0), "n must be finite and >= 1, got 0.5"),
        (c.selection_utility, (1.0, -1.0, 0.5, 0.5, 0.0, 1.0), "sdy must be finite and >= 0, got -1"),
        (c.selection_utility, (1.0, 1.0, 0.5, 0.5, math.inf, 1.0), "cost_total must be finite, got inf"),
        (c.selection_utility, (1.0, 1.0, 0.5, 0.5, 0.0, 0.0), "period must be finite and >= 1, got 0"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)


def test_quadrature_limit_still_passes():
    c.taylor_russell(0.99999999, 0.5, 0.5)
