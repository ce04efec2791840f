import re

import numpy as np
import pytest
from scipy.optimize import minimize

from vozo_ortavel import _core as c

LAM = np.array([0.8, 0.7, 0.6, 0.5, 0.4, 0.3])


def one_factor_corr(lam):
    r = np.outer(lam, lam)
    np.fill_diagonal(r, 1.0)
    return r


def two_factor_data(n=300, seed=1):
    rng = np.random.default_rng(seed)
    load = np.array([[0.8, 0.7, 0.6, 0, 0, 0, 0.3], [0, 0, 0, 0.7, 0.6, 0.5, 0.3]])
    return rng.standard_normal((n, 2)) @ load + rng.standard_normal((n, 7)) * 0.6


def uls_objective(R, psi, nf):
    Rs = R.copy()
    np.fill_diagonal(Rs, 1 - psi)
    w, v = np.linalg.eigh(Rs)
    w, v = w[::-1][:nf], v[:, ::-1][:, :nf]
    L = v * np.sqrt(np.maximum(w, 0))
    d = (R - L @ L.T)[np.tril_indices(len(R), -1)]
    return (d**2).sum()


def test_exact_one_factor_structure_is_recovered():
    R = one_factor_corr(LAM)
    r = c.minres_fa(R.ravel(), 6, 1)
    assert list(r) == ["loadings", "uniquenesses", "communalities", "objective", "kkt_violation", "n_iter", "converged"]
    np.testing.assert_allclose(r["loadings"], LAM, atol=1e-9)
    np.testing.assert_allclose(r["uniquenesses"], 1 - LAM**2, atol=1e-9)
    assert r["converged"] and r["objective"] < 1e-18
    om = c.omega_total_1f(R.ravel(), 6)
    assert list(om) == ["omega_total", "fa"] and om["fa"] == r
    assert om["omega_total"] == pytest.approx(LAM.sum() ** 2 / (LAM.sum() ** 2 + (1 - LAM**2).sum()), rel=1e-10)


@pytest.mark.parametrize("nf", [1, 2, 3])
def test_minres_matches_bounded_least_squares(nf):
    X = two_factor_data()
    R = np.corrcoef(X, rowvar=False)
    r = c.minres_fa_from_data(X.ravel(), *X.shape, nf)
    assert r == c.minres_fa(R.ravel(), 7, nf) or np.allclose(r["loadings"], c.minres_fa(R.ravel(), 7, nf)["loadings"])
    ref = minimize(lambda s: uls_objective(R, s, nf), np.full(7, 0.5), method="L-BFGS-B",
                   bounds=[(0.005, 1)] * 7, options={"ftol": 1e-15, "gtol": 1e-12})
    assert r["objective"] <= ref.fun + 1e-9
    assert r["objective"] == pytest.approx(uls_objective(R, np.array(r["uniquenesses"]), nf), rel=1e-8, abs=1e-15)
    L = np.array(r["loadings"]).reshape(7, nf)
    assert (L.sum(axis=0) >= 0).all()
    np.testing.assert_allclose(r["communalities"], (L**2).sum(axis=1), rtol=1e-12)
    assert all(0.005 <= u <= 1 for u in r["uniquenesses"])
    if nf < 3:
        assert r["converged"]


def test_glb_uses_second_fit_communalities():
    X = two_factor_data()
    R = np.corrcoef(X, rowvar=False)
    g = c.glb_fa(R.ravel(), 7)
    assert list(g) == ["glb", "communalities", "nf", "converged"] and isinstance(g["communalities"], np.ndarray)
    assert g["nf"] == 2 and g["converged"] is True
    fit = c.minres_fa(R.ravel(), 7, g["nf"])
    np.testing.assert_array_equal(g["communalities"], fit["communalities"])
    Rs = R.copy()
    np.fill_diagonal(Rs, fit["communalities"])
    assert g["glb"] == pytest.approx(Rs.sum() / R.sum(), rel=1e-12)
    assert c.glb_fa_from_data(X.ravel(), *X.shape)["glb"] == pytest.approx(g["glb"], rel=1e-8)


def test_glb_says_when_its_minres_fit_did_not_converge():
    # A loading of .999 asks for a uniqueness below the MINRES floor: the fit behind the bound stops
    # short of its minimum, and the bound says so.
    lam = np.array([0.999, 0.8, 0.7, 0.6, 0.5])
    R = np.outer(lam, lam)
    np.fill_diagonal(R, 1.0)
    g = c.glb_fa(R.ravel(), 5)
    assert c.minres_fa(R.ravel(), 5, g["nf"])["converged"] is False
    assert g["converged"] is False


def corr_with(i, j, v, p=4):
    R = np.eye(p) * 1.0 + 0.2 * (1 - np.eye(p))
    R[i, j] = v
    return R.ravel()


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.minres_fa, (np.eye(2).ravel(), 2, 1), "minres_fa: need at least 3 variables"),
        (c.minres_fa, (np.eye(3).ravel()[:8], 3, 1), "minres_fa: expected a 3 x 3 correlation matrix, got length 8"),
        (c.minres_fa, (corr_with(1, 0, np.nan), 4, 1), "minres_fa: correlation matrix must be finite"),
        (c.minres_fa, (corr_with(2, 2, 1 + 2e-8), 4, 1), "minres_fa: diagonal must be 1 (correlation metric); got 1.00000002 at 2"),
        (c.minres_fa, (corr_with(2, 1, 0.3), 4, 1), "minres_fa: matrix must be symmetric"),
        (c.minres_fa, (np.where(np.eye(4) > 0, 1.0, 1.00000002).ravel(), 4, 1),
         "minres_fa: off-diagonal 1.00000002 at (1, 0) outside [-1, 1]"),
        (c.minres_fa, (np.eye(4).ravel(), 4, 0), "minres_fa: need 1 <= n_factors < n_variables"),
        (c.minres_fa, (np.eye(4).ravel(), 4, 4), "minres_fa: need 1 <= n_factors < n_variables"),
        (c.minres_fa, (np.array([[1, 1, 0.5], [1, 1, 0.5], [0.5, 0.5, 1]]).ravel(), 3, 1),
         "minres_fa: smc start values need an invertible matrix: correlation matrix is singular (column 1 is a "
         "combination of the columns before it)"),
        (c.glb_fa, (corr_with(2, 1, 0.3), 4), "minres_fa: matrix must be symmetric"),
        (c.omega_total_1f, (np.eye(2).ravel(), 2), "minres_fa: need at least 3 variables"),
        (c.minres_fa_from_data, (np.ones(5), 2, 3, 1), "minres_fa: data length 5 does not match n * p = 6"),
        (c.minres_fa_from_data, (np.array([np.nan] + [1.0] * 5), 2, 3, 1),
         "minres_fa: data must be finite (complete data required)"),
        (c.glb_fa_from_data, (np.arange(6.0), 2, 3), "glb_fa: need at least 3 observations"),
        (c.glb_fa_from_data, (np.array([np.inf] + [1.0] * 5), 2, 3), "glb_fa: data must be finite (complete data required)"),
        (c.omega_total_1f_from_data, (np.array([np.nan] + [1.0] * 5), 2, 3), "omega_total_1f: data must be finite"),
        (c.omega_total_1f_from_data, (np.ones(6), 2, 4), "omega_total_1f: data length 6 does not match n * p = 8"),
        (c.minres_fa_from_data, (np.c_[np.arange(5.0), np.ones(5), np.arange(5.0) ** 2].ravel(), 5, 3, 1),
         "column 1 has zero variance; Pearson correlation undefined"),
        (c.minres_fa_from_data, (np.ones(6), 2**40, 2**40, 1), "minres_fa: dimension overflow (n = 1099511627776, p = 1099511627776)"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)


def test_tolerances_of_the_check():
    R = np.array(corr_with(2, 2, 1 + 5e-9)).reshape(4, 4)
    c.minres_fa(R.ravel(), 4, 1)
    R = np.full((3, 3), 1.000000005)
    np.fill_diagonal(R, 1.0)
    try:
        c.minres_fa(R.ravel(), 3, 1)
    except ValueError as e:  # whatever the fit does, the range check must pass
        assert "outside" not in str(e)
    with pytest.raises(TypeError):
        c.minres_fa(np.eye(3), 3, 1)
