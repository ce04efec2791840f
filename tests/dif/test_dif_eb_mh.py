import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core


def test_shrinkage_matches_closed_form():
    mh = np.array([-2.0, -0.5, 0.1, 0.4, 1.8, 3.0])
    se = np.array([0.3, 0.5, 0.2, 0.4, 0.6, 0.35])
    out = _core.py_eb_mh_dif(mh, se)
    assert list(out) == ["mu", "tau2", "tau2_raw", "weight", "post_mean", "post_var", "cat_probs"]
    mu = mh.mean()
    tau2 = mh.var(ddof=1) - np.mean(se**2)
    w = tau2 / (tau2 + se**2)
    pm, pv = mu * (1 - w) + w * mh, w * se**2
    assert out["mu"] == pytest.approx(mu) and out["tau2"] == pytest.approx(tau2) == out["tau2_raw"]
    np.testing.assert_allclose(out["weight"], w, rtol=1e-12)
    np.testing.assert_allclose(out["post_mean"], pm, rtol=1e-12)
    np.testing.assert_allclose(out["post_var"], pv, rtol=1e-12)
    cdf = stats.norm.cdf(np.array([-1.5, -1, 1, 1.5])[None, :], pm[:, None], np.sqrt(pv)[:, None])
    probs = np.column_stack([cdf[:, 0], np.diff(cdf, axis=1), 1 - cdf[:, 3]])
    assert out["cat_probs"].shape == (30,)
    np.testing.assert_allclose(out["cat_probs"].reshape(6, 5), probs, atol=1e-6)  # Chebyshev erfc


@pytest.mark.parametrize("mu,cat", [(0.999, 2), (1.0, 3), (-1.0, 1), (1.5, 4), (-1.6, 0)])
def test_degenerate_prior_is_one_hot(mu, cat):
    out = _core.py_eb_mh_dif(np.array([mu, mu]), np.array([0.5, 0.5]))
    assert out["tau2"] == 0 and out["tau2_raw"] == pytest.approx(-0.25)
    np.testing.assert_array_equal(out["weight"], [0, 0])
    np.testing.assert_array_equal(out["post_mean"], [mu, mu])
    expect = np.zeros((2, 5))
    expect[:, cat] = 1
    np.testing.assert_array_equal(out["cat_probs"].reshape(2, 5), expect)


@pytest.mark.parametrize(
    "mh,se,msg",
    [
        ([0.0, 1.0], [1.0], "mh length 2 != se length 1"),
        ([0.0], [1.0], "need at least 2 items for the across-item variance, got 1"),
        ([0.0, np.inf], [1.0, 1.0], "mh[1] is not finite"),
        ([0.0, 1.0], [1.0, 0.0], "se[1] must be finite and positive"),
        ([0.0, 1.0], [1e200, 1.0], "se[0]^2 overflows"),
        ([1e308, -1e308, 1e308], [1.0, 1.0, 1.0], "computed prior moments are not finite (inputs too large)"),
    ],
)
def test_messages(mh, se, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.py_eb_mh_dif(np.array(mh, float), np.array(se, float))
