"""Generalizability studies: sums of squares that add up to the total, the one-facet coefficient equal
to coefficient alpha, recovery of simulated variance components in both designs, the dependability
index for a cut score, degenerate data as NaN, and every message verbatim."""

import inspect
import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core


def raises(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def alpha(x):
    k = x.shape[1]
    c = np.cov(x, rowvar=False)
    return k / (k - 1) * (1 - np.trace(c) / c.sum())


def test_one_facet_decomposition_and_alpha():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30, 1)) + rng.normal(size=(1, 8)) * 0.5 + rng.normal(size=(30, 8))
    got = _core.gtheory_pi(x.ravel(), 30, 8, [8, 1, 16, 8])
    assert list(got) == ["df", "ss", "ms", "var_raw", "var", "d_study"]
    mu = x.mean()
    ss_p = 8 * ((x.mean(axis=1) - mu) ** 2).sum()
    ss_i = 30 * ((x.mean(axis=0) - mu) ** 2).sum()
    ss_t = ((x - mu) ** 2).sum()
    np.testing.assert_allclose(got["ss"], [ss_p, ss_i, ss_t - ss_p - ss_i], rtol=1e-12)
    assert got["df"] == [29.0, 7.0, 203.0]
    ms = np.array(got["ss"]) / np.array(got["df"])
    np.testing.assert_allclose(got["ms"], ms, rtol=1e-15)
    np.testing.assert_allclose(got["var_raw"], [(ms[0] - ms[2]) / 8, (ms[1] - ms[2]) / 30, ms[2]], rtol=1e-13)
    rows = got["d_study"]
    assert [list(r) for r in rows] == [["n_i_prime", "n_o_prime", "rel_error_var", "abs_error_var",
                                        "generalizability", "dependability"]] * 4
    assert [(r["n_i_prime"], r["n_o_prime"]) for r in rows] == [(8, 1), (1, 1), (16, 1), (8, 1)]
    assert rows[0] == rows[3]
    assert rows[0]["generalizability"] == pytest.approx(alpha(x), rel=1e-12)
    vp, vi, vpi = got["var"]
    assert rows[2]["abs_error_var"] == pytest.approx(vpi / 16 + vi / 16, rel=1e-14)
    assert rows[2]["dependability"] == pytest.approx(vp / (vp + vpi / 16 + vi / 16), rel=1e-14)
    assert _core.gtheory_pi(x.ravel(), 30, 8, [])["d_study"] == []


def test_two_facet_recovers_components():
    rng = np.random.default_rng(4)
    n_p, n_i, n_o = 300, 12, 8
    sd = dict(p=1.0, i=0.6, o=0.4, pi=0.5, po=0.7, io=0.3, pio=0.8)
    e = lambda *shape: rng.normal(size=shape)
    x = (sd["p"] * e(n_p, 1, 1) + sd["i"] * e(1, n_i, 1) + sd["o"] * e(1, 1, n_o) + sd["pi"] * e(n_p, n_i, 1)
         + sd["po"] * e(n_p, 1, n_o) + sd["io"] * e(1, n_i, n_o) + sd["pio"] * e(n_p, n_i, n_o))
    got = _core.gtheory_pio(x.ravel(), n_p, n_i, n_o, [(12, 8), (3, 2)])
    assert list(got) == ["df", "ss", "ms", "var_raw", "var", "d_study"]
    assert sum(got["ss"]) == pytest.approx(((x - x.mean()) ** 2).sum(), rel=1e-12)
    assert got["df"] == [299.0, 11.0, 7.0, 299.0 * 11, 299.0 * 7, 77.0, 299.0 * 77]
    truth = [sd[k] ** 2 for k in ("p", "i", "o", "pi", "po", "io", "pio")]
    # Components with many levels are estimated tightly; facet main effects with few levels loosely.
    for name, est, want, tol in zip(sd, got["var_raw"], truth, [0.2, 0.25, 0.15, 0.03, 0.04, 0.04, 0.02]):
        assert abs(est - want) < tol, name
    v = got["var"]
    row = got["d_study"][1]
    assert (row["n_i_prime"], row["n_o_prime"]) == (3, 2)
    rel = v[3] / 3 + v[4] / 2 + v[6] / 6
    assert row["rel_error_var"] == pytest.approx(rel, rel=1e-14)
    assert row["abs_error_var"] == pytest.approx(rel + v[1] / 3 + v[2] / 2 + v[5] / 6, rel=1e-14)
    assert row["generalizability"] == pytest.approx(v[0] / (v[0] + rel), rel=1e-14)


def test_negative_components_and_constant_scores():
    # Persons differ less than the residual: raw sigma2_p < 0, clamped to 0, coefficients 0 (not NaN).
    x = np.array([[1.0, 5.0, 2.0], [5.0, 1.0, 2.5], [2.0, 2.0, 3.0], [4.0, 1.5, 1.0]])
    got = _core.gtheory_pi(x.ravel(), 4, 3, [3])
    assert got["var_raw"][0] < 0 and got["var"][0] == 0.0
    assert got["d_study"][0]["generalizability"] == 0.0 and got["d_study"][0]["dependability"] == 0.0
    flat = _core.gtheory_pi(np.full(6, 2.0), 2, 3, [3])
    assert flat["ss"] == [0.0, 0.0, 0.0] and flat["var"] == [0.0, 0.0, 0.0]
    assert math.isnan(flat["d_study"][0]["generalizability"]) and math.isnan(flat["d_study"][0]["dependability"])
    flat3 = _core.gtheory_pio(np.full(8, 1.0), 2, 2, 2, [(1, 1)])
    assert math.isnan(flat3["d_study"][0]["generalizability"])
    phi = _core.phi_lambda(np.full(6, 2.0), 2, 3, 2.0, [3])["phi"]
    assert math.isnan(phi[0])
    assert _core.phi_lambda(np.full(6, 2.0), 2, 3, 2.1, [3])["phi"][0] == 1.0


def test_phi_lambda():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(25, 1)) + rng.normal(0, 0.3, (1, 6)) + rng.normal(size=(25, 6))
    g = _core.gtheory_pi(x.ravel(), 25, 6, [6, 12])
    got = _core.phi_lambda(x.ravel(), 25, 6, 0.8, [6, 12])
    assert list(got) == ["grand_mean", "var", "var_xbar", "signal", "phi"]
    assert isinstance(got["phi"], np.ndarray)
    vp, vi, vpi = g["var_raw"]
    var_xbar = vp / 25 + vi / 6 + vpi / 150
    assert got["grand_mean"] == pytest.approx(x.mean(), rel=1e-14)
    assert got["var"] == g["var"]
    assert got["var_xbar"] == pytest.approx(var_xbar, rel=1e-13)
    signal = (x.mean() - 0.8) ** 2 - var_xbar
    assert got["signal"] == pytest.approx(signal, rel=1e-12)
    for phi, row in zip(got["phi"], g["d_study"]):
        u = g["var"][0] + signal
        assert phi == pytest.approx(u / (u + row["abs_error_var"]), rel=1e-13)
    at_mean = _core.phi_lambda(x.ravel(), 25, 6, x.mean(), [6])
    assert at_mean["signal"] == pytest.approx(-at_mean["var_xbar"], rel=1e-9)
    assert _core.phi_lambda(x.ravel(), 25, 6, 1e6, [6])["phi"][0] == pytest.approx(1.0, abs=1e-9)
    assert len(_core.phi_lambda(x.ravel(), 25, 6, 0.0, [])["phi"]) == 0


def test_phi_lambda_cut_score_by_keyword():
    # "lambda" cannot be a Python parameter name: the signature says lambda_, and both keywords bind.
    x = np.arange(12.0) % 5
    assert list(inspect.signature(_core.phi_lambda).parameters) == ["x", "n_p", "n_i", "lambda_", "n_i_prime"]
    want = _core.phi_lambda(x, 4, 3, 1.5, [3])
    assert _core.phi_lambda(x, 4, 3, lambda_=1.5, n_i_prime=[3]) == want
    assert _core.phi_lambda(x, 4, 3, n_i_prime=[3], **{"lambda": 1.5}) == want
    twice = re.escape("phi_lambda() got multiple values for argument 'lambda_'")
    with pytest.raises(TypeError, match=twice):
        _core.phi_lambda(x, 4, 3, 1.5, [3], **{"lambda": 1.5})
    with pytest.raises(TypeError, match=twice):
        _core.phi_lambda(x, 4, 3, n_i_prime=[3], lambda_=1.5, **{"lambda": 1.5})


@pytest.mark.parametrize("call,message", [
    (lambda: _core.gtheory_pi(np.zeros(3), 1, 3, [1]), "gtheory_pi: need at least 2 persons and 2 items"),
    (lambda: _core.gtheory_pi(np.zeros(5), 2, 3, [1]), "gtheory_pi: expected 6 scores, got 5"),
    (lambda: _core.gtheory_pi(np.zeros(5), 2**40, 2**40, [1]), f"gtheory_pi: expected {2**80} scores, got 5"),
    (lambda: _core.gtheory_pi(np.array([0, 1, np.inf, 2, 3, 4.0]), 2, 3, [0]),
     "gtheory_pi: non-finite score; complete balanced data required"),
    (lambda: _core.gtheory_pi(np.zeros(6), 2, 3, [3, 0]), "gtheory_pi: n_i_prime entries must be >= 1"),
    (lambda: _core.gtheory_pio(np.zeros(8), 2, 2, 1, [(1, 1)]), "gtheory_pio: need at least 2 levels per facet"),
    (lambda: _core.gtheory_pio(np.zeros(7), 2, 2, 2, [(1, 1)]), "gtheory_pio: expected 8 scores, got 7"),
    (lambda: _core.gtheory_pio(np.zeros(7), 2**40, 2**40, 2**40, [(1, 1)]),
     f"gtheory_pio: expected {2**120} scores, got 7"),
    (lambda: _core.gtheory_pio(np.array([np.nan] + [0.0] * 7), 2, 2, 2, [(1, 1)]),
     "gtheory_pio: non-finite score; complete balanced data required"),
    (lambda: _core.gtheory_pio(np.zeros(8), 2, 2, 2, [(1, 1), (2, 0)]), "gtheory_pio: n_prime entries must be >= 1"),
    (lambda: _core.phi_lambda(np.zeros(3), 1, 3, math.nan, [1]), "phi_lambda: lambda must be finite"),
    (lambda: _core.phi_lambda(np.zeros(3), 1, 3, 0.5, [1]), "gtheory_pi: need at least 2 persons and 2 items"),
    (lambda: _core.phi_lambda(np.zeros(6), 2, 3, 0.5, [0]), "gtheory_pi: n_i_prime entries must be >= 1"),
])
def test_gtheory_messages(call, message):
    with raises(message):
        call()


def test_gtheory_argument_kinds():
    with pytest.raises(TypeError):
        _core.gtheory_pi(np.zeros(6), 2, 3, "3")
    with pytest.raises(TypeError):
        _core.gtheory_pio(np.zeros(8), 2, 2, 2, [3])
