import re

import numpy as np
import pytest
from scipy.stats import norm

from vozo_ortavel import _core


def reference(x, kernel, q, h):
    n, j = x.shape
    order = np.argsort(x.sum(axis=1), kind="stable")
    rank = np.empty(n)
    rank[order] = np.arange(1, n + 1)
    theta = norm.ppf(rank / (n + 1))
    grid = np.linspace(norm.ppf(1 / (n + 1)), norm.ppf(n / (n + 1)), q)
    u = (grid[:, None] - theta[None, :]) / h
    k = {"gaussian": np.exp(-u**2 / 2), "quadratic": np.where(np.abs(u) <= 1, 1 - u**2, 0.0),
         "uniform": (np.abs(u) <= 1).astype(float)}[kernel]
    wsum = k.sum(axis=1)
    safe = np.where(wsum > 0, wsum, 1.0)
    occ, expected = [], []
    for i in range(j):
        opts = np.unique(x[:, i])
        ind = (x[:, i][None, :] == opts[:, None]).astype(float)  # option x person
        o = (ind @ k.T) / safe  # option x grid
        o[:, wsum == 0] = 0
        occ.append(o)
        expected.append(opts @ o)
    return theta, grid, occ, expected


@pytest.mark.parametrize("kernel,h", [("gaussian", None), ("quadratic", 0.3), ("uniform", 0.05)])
def test_matches_plain_kernel_regression(kernel, h):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 3, (100, 3)).astype(float)
    x[:, 2] = rng.integers(0, 2, 100)
    bw = None if h is None else [h] * 3
    r = _core.ksirt_occ(x.ravel(), 100, 3, kernel=kernel, nevalpoints=31, bandwidth=bw)
    assert list(r) == ["theta", "grid", "bandwidth", "expected_total", "options", "occ", "expected"]
    hh = 1.06 * 100**-0.2 if h is None else h
    assert r["bandwidth"] == pytest.approx([hh] * 3, rel=1e-15)
    theta, grid, occ, expected = reference(x, kernel, 31, hh)
    np.testing.assert_allclose(r["theta"], theta, atol=1e-8)
    np.testing.assert_allclose(r["grid"], grid, atol=1e-8)
    assert r["grid"][0] == min(r["theta"]) and r["grid"][-1] == max(r["theta"])
    assert r["options"] == [[0, 1, 2], [0, 1, 2], [0, 1]]
    for i in range(3):
        np.testing.assert_allclose(np.reshape(r["occ"][i], occ[i].shape), occ[i], atol=1e-7)
        np.testing.assert_allclose(r["expected"][i], expected[i], atol=1e-7)
    np.testing.assert_allclose(r["expected_total"], np.sum(expected, axis=0), atol=1e-7)
    if kernel == "uniform":
        # Some grid points have nobody within 0.05: their columns and expected scores are 0.
        assert any(sum(np.reshape(r["occ"][0], (3, 31))[:, q]) == 0 for q in range(31))


def test_ties_keep_index_order():
    r = _core.ksirt_occ(np.array([2.0, 1.0, 2.0]), 3, 1)
    np.testing.assert_allclose(r["theta"], norm.ppf([0.5, 0.25, 0.75]), atol=1e-8)
    assert len(r["grid"]) == 51


@pytest.mark.parametrize("x,n,j,kw,msg", [
    (np.zeros(4), 2, 3, {}, "x has 4 entries, expected n_persons * n_items = 6"),
    (np.zeros(4), 2, 2, {"kernel": "Gaussian"}, "unknown kernel 'Gaussian' (expected gaussian, quadratic, or uniform)"),
    (np.zeros(2), 1, 2, {}, "ksirt requires at least 2 subjects"),
    (np.zeros(0), 2, 0, {}, "ksirt requires at least 1 item"),
    (np.array([0.0, 1.0, np.nan, 0.0]), 2, 2, {}, "non-finite response at subject 1, item 0"),
    (np.zeros(4), 2, 2, {"nevalpoints": 1}, "nevalpoints must be at least 2"),
    (np.zeros(4), 2, 2, {"nevalpoints": 10001}, "nevalpoints 10001 exceeds the cap 10000"),
    (np.zeros(4), 2, 2, {"nevalpoints": 2**64 - 1}, "nevalpoints 18446744073709551615 exceeds the cap 10000"),
    (np.zeros(4), 2, 2, {"bandwidth": [0.5]}, "bandwidth length 1 does not match 2 items"),
    (np.zeros(4), 2, 2, {"bandwidth": [0.5, 0.0]}, "bandwidths must be finite and positive"),
    (np.zeros(4), 2, 2, {"bandwidth": (0.5, float("nan"))}, "bandwidths must be finite and positive"),
])
def test_messages(x, n, j, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.ksirt_occ(x, n, j, **kw)


def test_text_bandwidth_is_a_type_error():
    with pytest.raises(TypeError):
        _core.ksirt_occ(np.zeros(4), 2, 2, bandwidth="0.5")
