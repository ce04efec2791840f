import re

import numpy as np
import pytest
from scipy import integrate, stats

from vozo_ortavel import _core


def icc(a, b, t):
    return 1 / (1 + np.exp(-a * (t - b)))


def unsigned_area(ar, br, af, bf):
    return integrate.quad(lambda t: abs(icc(ar, br, t) - icc(af, bf, t)), -40, 40, points=[br, bf], limit=400)[0]


PARAMS = dict(
    a_ref=np.array([1.0, 1.2, 0.8, 1.5]), b_ref=np.array([0.0, -0.5, 0.3, 1.0]),
    se_a_ref=np.array([0.1, 0.12, 0.09, 0.2]), se_b_ref=np.array([0.1, 0.15, 0.2, 0.12]),
    cov_ab_ref=np.array([0.002, -0.004, 0.0, 0.01]),
    a_foc=np.array([1.0, 0.7, 0.8, 1.4]), b_foc=np.array([0.6, 0.2, 0.3, 1.05]),
    se_a_foc=np.array([0.11, 0.1, 0.1, 0.2]), se_b_foc=np.array([0.12, 0.1, 0.2, 0.12]),
    cov_ab_foc=np.array([0.0, 0.003, -0.002, 0.024]),
)


def test_unsigned_area_and_delta_method():
    out = _core.raju_area(**PARAMS)
    assert list(out) == ["h", "se", "z", "p_value", "dif_items", "signed"] and out["signed"] is False
    P = PARAMS
    for i in range(4):
        assert out["h"][i] == pytest.approx(unsigned_area(P["a_ref"][i], P["b_ref"][i], P["a_foc"][i], P["b_foc"][i]),
                                            abs=1e-7)
    # variance by finite differences of the signed closed form (item 1: different slopes)
    i = 1

    def area(af, bf, ar, br):
        d = bf - br
        x = d * af * ar / (af - ar)
        return 2 * (af - ar) / (af * ar) * np.logaddexp(0, x) - d

    theta = np.array([P["a_foc"][i], P["b_foc"][i], P["a_ref"][i], P["b_ref"][i]])
    g = np.array([(area(*(theta + e)) - area(*(theta - e))) / 2e-6 for e in np.eye(4) * 1e-6])
    cov = np.zeros((4, 4))
    cov[:2, :2] = [[P["se_a_foc"][i] ** 2, P["cov_ab_foc"][i]], [P["cov_ab_foc"][i], P["se_b_foc"][i] ** 2]]
    cov[2:, 2:] = [[P["se_a_ref"][i] ** 2, P["cov_ab_ref"][i]], [P["cov_ab_ref"][i], P["se_b_ref"][i] ** 2]]
    assert out["se"][i] == pytest.approx(np.sqrt(g @ cov @ g), rel=1e-6)
    np.testing.assert_allclose(out["p_value"], 2 * stats.norm.sf(np.abs(out["z"])), atol=2e-7)
    assert out["dif_items"] == [int(k) for k in np.flatnonzero(np.abs(out["z"]) > 1.959963985)]
    # equal slopes, identical item: h = 0, p slightly above 1, not flagged
    assert out["h"][2] == 0 and out["z"][2] == 0 and out["p_value"][2] > 1 and 2 not in out["dif_items"]


def test_signed_and_guess_scaling():
    s = _core.raju_area(**PARAMS, signed=True)
    np.testing.assert_allclose(s["h"], PARAMS["b_foc"] - PARAMS["b_ref"])
    np.testing.assert_allclose(s["se"], np.hypot(PARAMS["se_b_foc"], PARAMS["se_b_ref"]))
    gs = _core.raju_area(**PARAMS, guess=np.full(4, 0.2), signed=True)
    np.testing.assert_allclose(gs["h"], 0.8 * s["h"])
    np.testing.assert_allclose(gs["se"], 0.8 * s["se"])
    np.testing.assert_array_equal(gs["z"], s["z"])
    assert gs["dif_items"] == s["dif_items"]


def with_(**kw):
    p = {k: v.copy() for k, v in PARAMS.items()}
    p.update(kw)
    return p


@pytest.mark.parametrize(
    "kw,msg",
    [
        (with_(a_ref=np.array([])), "raju_area: no items"),
        (with_(b_foc=np.zeros(3)), "raju_area: parameter slices must all have the same length"),
        (dict(with_(), guess=np.zeros(3)), "raju_area: guess length mismatch"),
        (dict(with_(), guess=np.array([0, 0, 1.0, 0])), "raju_area: pseudo-guessing c must be finite in [0, 1)"),
        (dict(with_(), alpha=1.0), "raju_area: alpha must be in (0, 1)"),
        (with_(b_ref=np.array([0, np.nan, 0, 0])), "raju_area: non-finite parameter at item 1"),
        (with_(a_foc=np.array([1, 1, 0, 1.0])), "raju_area: discriminations must be > 0 (item 2)"),
        (with_(se_b_ref=np.array([0.1, 0.1, 0.1, -0.1])), "raju_area: standard errors must be >= 0 (item 3)"),
        (with_(cov_ab_ref=np.array([0.5, 0, 0, 0])),
         "raju_area: |cov_ab| exceeds se_a * se_b (item 0); the group sampling covariance matrix is not positive semi-definite"),
        (dict(with_(se_b_ref=np.array([0, .1, .1, .1]), se_b_foc=np.array([0, .1, .1, .1]),
                    cov_ab_ref=np.zeros(4), cov_ab_foc=np.zeros(4)), signed=True),
         "raju_area: assembled variance is not positive at item 0 (check covariances against the standard errors)"),
    ],
)
def test_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.raju_area(**kw)


def test_covariance_at_bound_accepted():
    p = with_(cov_ab_foc=PARAMS["se_a_foc"] * PARAMS["se_b_foc"])
    assert len(_core.raju_area(**p)["h"]) == 4
