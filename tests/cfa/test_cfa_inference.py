"""Covariance from a Hessian, standard errors, the second-order test and the finite-difference
Hessian, against NumPy and closed forms."""

import re

import numpy as np
import pytest

from vozo_ortavel import _core


def vcov(h, rcond=0.0):
    h = np.asarray(h, float)
    return np.array(_core.vcov_from_hessian(h, rcond)).reshape(h.shape)


def test_inverse_matches_numpy_and_is_symmetric():
    rng = np.random.default_rng(1)
    m = rng.normal(size=(6, 6))
    spd = m @ m.T + 6 * np.eye(6)
    v = vcov(spd)
    np.testing.assert_allclose(v, np.linalg.inv(spd), rtol=1e-12, atol=1e-14)
    assert np.array_equal(v, v.T)
    # Non-symmetric input: the Gauss-Jordan inverse is symmetrised afterwards.
    a = spd + np.triu(rng.normal(size=(6, 6)), 1)
    inv = np.linalg.inv(a)
    np.testing.assert_allclose(vcov(a), (inv + inv.T) / 2, rtol=1e-10, atol=1e-13)
    # A zero pivot with a usable row below it is handled by the row exchange.
    assert vcov([[0.0, 1.0], [1.0, 0.0]]).tolist() == [[0.0, 1.0], [1.0, 0.0]]
    assert vcov([[4.0]]).tolist() == [[0.25]]


@pytest.mark.parametrize("h,rcond,expected", [
    ([[0.0]], 0.0, [[0.0]]),
    ([[2.0, 0.0], [0.0, 0.0]], 0.0, [[0.5, 0.0], [0.0, 0.0]]),
    ([[2.0, 0.0], [0.0, 0.0]], 0.999, [[0.5, 0.0], [0.0, 0.0]]),
    ([[2.0, 0.0], [0.0, 0.0]], 1.0, [[0.0, 0.0], [0.0, 0.0]]),
    ([[1.0, 0.0], [0.0, 1e-13]], 1e-10, [[1.0, 0.0], [0.0, 0.0]]),
    ([[1.0, 0.0], [0.0, 1e-13]], 0.0, [[1.0, 0.0], [0.0, 1e13]]),
])
def test_pseudo_inverse_fallback(h, rcond, expected):
    np.testing.assert_allclose(vcov(h, rcond), expected, rtol=1e-12)


def test_pseudo_inverse_of_a_singular_matrix_matches_numpy():
    rng = np.random.default_rng(2)
    b = rng.normal(size=(5, 3))
    sing = b @ np.diag([3.0, -1.0, 0.5]) @ b.T  # rank 3, indefinite; elimination meets a tiny pivot
    np.testing.assert_allclose(vcov(sing, 1e-8), np.linalg.pinv(sing, rcond=1e-8, hermitian=True), atol=1e-8)


@pytest.mark.parametrize("h", [
    [[1.0, 2.0], [0.0, 0.0]],                                     # singular; its symmetric part is not
    (np.arange(1.0, 4.0)[:, None] * np.array([[2.0, -1.0, 0.5]])).tolist(),  # rank 1, not symmetric
])
def test_pseudo_inverse_fallback_uses_the_symmetric_part(h):
    h = np.array(h)
    sym = (h + h.T) / 2
    np.testing.assert_allclose(vcov(h, 1e-10), np.linalg.pinv(sym, rcond=1e-10, hermitian=True), atol=1e-10)


def test_column_major_buffer_is_read_in_memory_order():
    a = np.array([[2.0, 1.0], [0.0, 4.0]])
    f = np.asfortranarray(a)
    assert vcov(f).tolist() == vcov(a.T.copy()).tolist()
    with pytest.raises(TypeError):
        _core.vcov_from_hessian(np.eye(4)[::2, ::2], 0.0)
    with pytest.raises(TypeError):
        _core.vcov_from_hessian(np.ones(4), 0.0)


@pytest.mark.parametrize("h,rcond,message", [
    (np.ones((2, 3)), 0.0, "hessian must be a square matrix"),
    (np.ones((0, 0)), 0.0, "hessian must be a square matrix"),
    (np.eye(2), -1e-300, "rcond must be a finite non-negative float"),
    (np.eye(2), float("nan"), "rcond must be a finite non-negative float"),
    (np.eye(2), float("inf"), "rcond must be a finite non-negative float"),
    (np.array([[1.0, np.nan], [0.0, 1.0]]), -1.0, "rcond must be a finite non-negative float"),
    (np.array([[1.0, np.inf], [0.0, 1.0]]), 0.0, "hessian entries must be finite"),
])
def test_vcov_refusals(h, rcond, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.vcov_from_hessian(h, rcond)


def test_negative_zero_rcond_is_accepted():
    assert _core.vcov_from_hessian(np.eye(1), -0.0) == [1.0]


def test_standard_errors():
    # A negative or NaN variance has no standard error (NaN, not a perfect-precision 0); an exact 0 gives 0.
    out = _core.standard_errors_from_vcov(np.diag([4.0, -1.0, np.nan, 0.0, np.inf, -np.inf, -1e-300]))
    np.testing.assert_equal(out, [2.0, np.nan, np.nan, 0.0, np.inf, np.nan, np.nan])
    assert _core.standard_errors_from_vcov(np.diag([-0.0])) == [0.0]
    for shape in ((0, 0), (2, 3)):
        with pytest.raises(ValueError, match=re.escape("vcov must be a square matrix") + "$"):
            _core.standard_errors_from_vcov(np.zeros(shape))


def test_second_order_test():
    r = _core.second_order_test(np.array([[2.0, 1.0], [1.0, 2.0]]))
    assert list(r) == ["passed", "min_eigenvalue", "eigenvalues"]
    assert r["passed"] and r["eigenvalues"] == pytest.approx([1.0, 3.0]) and r["min_eigenvalue"] == r["eigenvalues"][0]
    r = _core.second_order_test(np.array([[1.0, 2.0], [0.0, 1.0]]))  # symmetrised to [[1, 1], [1, 1]]
    assert not r["passed"] and r["eigenvalues"] == pytest.approx([0.0, 2.0], abs=1e-12)
    rng = np.random.default_rng(4)
    m = rng.normal(size=(7, 7))
    sym = m + m.T
    r = _core.second_order_test(sym, tol=0.0)
    np.testing.assert_allclose(r["eigenvalues"], np.linalg.eigvalsh(sym), atol=1e-10)
    assert r["passed"] == bool(np.linalg.eigvalsh(sym).min() > 0)
    assert not _core.second_order_test(np.diag([1.0, 0.0]), tol=0.0)["passed"]
    assert not _core.second_order_test(np.diag([1.0, 1e-9]))["passed"]
    assert _core.second_order_test(np.diag([1.0, 1e-9]), tol=-0.0)["passed"]
    assert _core.second_order_test(np.array([[-3.5]])) == {"passed": False, "min_eigenvalue": -3.5,
                                                            "eigenvalues": [-3.5]}


@pytest.mark.parametrize("h,tol,message", [
    (np.ones((1, 2)), 1e-8, "hessian must be a square matrix"),
    (np.ones((0, 0)), 1e-8, "hessian must be a square matrix"),
    (np.array([[np.nan]]), -1e-8, "tol must be a finite non-negative float"),
    (np.eye(2), float("inf"), "tol must be a finite non-negative float"),
    (np.array([[np.nan]]), 1e-8, "hessian entries must be finite"),
])
def test_second_order_refusals(h, tol, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.second_order_test(h, tol=tol)


def fd_samples(f, x, h):
    n = x.size
    e = np.eye(n) * h
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    out = [f(x), np.array([f(x + e[i]) for i in range(n)]), np.array([f(x - e[i]) for i in range(n)])]
    for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
        out.append(np.array([f(x + si * e[i] + sj * e[j]) for i, j in pairs], float).reshape(len(pairs)))
    return out


def test_finite_difference_hessian_of_closed_forms():
    rng = np.random.default_rng(6)
    # A quadratic: central differences are exact up to rounding.
    m = rng.normal(size=(4, 4))
    a = m @ m.T
    x = rng.normal(size=4)
    quad = lambda v: 0.5 * v @ a @ v + v.sum()
    h = np.array(_core.observed_information(4, 1e-3, *fd_samples(quad, x, 1e-3))).reshape(4, 4)
    np.testing.assert_allclose(h, a, atol=1e-6)
    assert np.array_equal(h, h.T)
    # A logistic negative log-likelihood: Hessian X^T W X.
    X = rng.normal(size=(200, 3))
    yv = (rng.uniform(size=200) < 0.5).astype(float)
    nll = lambda b: np.sum(np.logaddexp(0.0, X @ b) - yv * (X @ b))
    b0 = np.array([0.3, -0.2, 0.1])
    p = 1.0 / (1.0 + np.exp(-(X @ b0)))
    exact = X.T @ (X * (p * (1 - p))[:, None])
    h = np.array(_core.observed_information(3, 1e-4, *fd_samples(nll, b0, 1e-4))).reshape(3, 3)
    np.testing.assert_allclose(h, exact, rtol=1e-5, atol=1e-5)


def test_finite_difference_hessian_small_cases():
    e = np.array([])
    assert _core.observed_information(1, 0.5, 1.0, np.array([1.5]), np.array([0.5]), e, e, e, e) == [0.0]
    assert _core.observed_information(1, 0.5, 1.0, np.array([1.25]), np.array([1.25]), e, e, e, e) == [2.0]
    one = np.array([1.0])
    # d2/dxdy of x*y with h = 1: (1 - (-1) - (-1) + 1) / 4 = 1.
    out = _core.observed_information(2, 1.0, 0.0, np.zeros(2), np.zeros(2), one, -one, -one, one)
    assert out == [0.0, 1.0, 1.0, 0.0]


E = np.array([])
ONE, TWO = np.array([1.0]), np.array([1.0, 1.0])


@pytest.mark.parametrize("args,message", [
    ((0, 0.1, 1.0, E, E, E, E, E, E), "hessian dimension must be positive"),
    ((1, 0.0, 1.0, ONE, ONE, E, E, E, E), "step must be > 0 and finite"),
    ((1, -0.1, 1.0, ONE, ONE, E, E, E, E), "step must be > 0 and finite"),
    ((1, float("nan"), 1.0, E, E, E, E, E, E), "step must be > 0 and finite"),
    ((1, 0.1, float("nan"), E, E, E, E, E, E), "objective must be finite for Hessian calculation"),
    ((1, 0.1, 1.0, E, ONE, E, E, E, E), "finite-difference sample lengths do not match dimension"),
    ((2, 0.1, 1.0, TWO, TWO, TWO, ONE, ONE, ONE), "finite-difference sample lengths do not match dimension"),
    ((2, 0.1, 1.0, TWO, TWO, ONE, ONE, ONE, E), "finite-difference sample lengths do not match dimension"),
    ((2, 0.1, 1.0, TWO, TWO, ONE, ONE, ONE, np.array([np.inf])),
     "objective must be finite for Hessian calculation"),
    ((1, 0.1, 1.0, np.array([np.nan]), ONE, E, E, E, E), "objective must be finite for Hessian calculation"),
])
def test_finite_difference_refusals(args, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.observed_information(*args)


def test_negative_dimension_is_refused_at_extraction():
    with pytest.raises(OverflowError):
        _core.observed_information(-1, 0.1, 1.0, E, E, E, E, E, E)
