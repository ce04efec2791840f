import os
import re

import numpy as np
import pytest

from vozo_ortavel import _rotation_core as rc

A6 = np.array([[0.8, 0.3], [0.7, 0.4], [0.6, 0.35], [0.3, 0.75], [0.35, 0.7], [0.2, 0.65]])
A9 = np.array(
    [
        [0.7, 0.3, 0.2],
        [0.6, 0.35, 0.1],
        [0.65, 0.2, 0.3],
        [0.3, 0.7, 0.2],
        [0.25, 0.6, 0.25],
        [0.2, 0.65, 0.35],
        [0.3, 0.2, 0.7],
        [0.2, 0.3, 0.6],
        [0.35, 0.25, 0.65],
    ]
)


def crit(L, name, kappa=None, gamma=None, delta=None, zeros=None, target=None, weights=None):
    return rc.rotation_criterion_value_gradient(L, name, kappa, gamma, delta, zeros, target, weights)


def rotate(A, name, mode="orthogonal", normalize=False, n_starts=5, seed=7, max_threads=0, **kw):
    args = dict(kappa=None, gamma=None, delta=None, simplimax_zeros=None, target=None, weights=None)
    args.update(kw)
    return rc.rotate_factor_loadings(
        A, name, mode, normalize, n_starts, seed, 1000, 1e-8, 10, 30, 1e-6, max_threads,
        args["kappa"], args["gamma"], args["delta"], args["simplimax_zeros"], args["target"], args["weights"],
    )


@pytest.mark.parametrize(
    "L,name,kw,value,grad",
    [
        (np.eye(2), "quartimax", {}, -0.5, [-1, 0, 0, -1]),
        (np.eye(2), "varimax", {}, -0.25, [-0.5, 0, 0, -0.5]),
        (np.eye(2), "oblimax", {}, 0.6931471805599453, None),
        (np.eye(2), "cf", {"kappa": 0.3}, 0.0, [0, 0, 0, 0]),
        (np.eye(2), "geomin", {"delta": 0.01}, 0.20099751242241784, [0.09950371902099893, 0, 0, 0.09950371902099893]),
        (np.array([[0.8, 0.3], [0.2, 0.7], [0.5, 0.5]]), "mccammon", {}, 0.8751350342168325, None),
        (np.array([[0.8, 0.3], [0.2, 0.7], [0.5, 0.5]]), "infomax", {}, 0.43399263084859707, None),
        (np.full((2, 2), 0.5), "simplimax", {"zeros": 1}, 0.25, [1, 0, 0, 0]),
        (np.full((2, 2), 0.5), "simplimax", {"zeros": 4}, 1.0, [1, 1, 1, 1]),
        (np.ones((1, 1)), "quartimax", {}, -0.25, [-1]),
    ],
)
def test_criterion_closed_forms(L, name, kw, value, grad):
    f, g = crit(L, name, **kw)
    assert f == pytest.approx(value, rel=1e-13, abs=1e-15)
    if grad is not None:
        np.testing.assert_allclose(g, grad, atol=1e-15)


def test_criterion_reference_formulas():
    rng = np.random.default_rng(3)
    L = rng.uniform(-0.9, 0.9, size=(6, 3))
    S = L**2
    p = L.shape[0]
    d = S - S.mean(axis=0)
    assert crit(L, "varimax")[0] == pytest.approx(-0.25 * (d**2).sum(), rel=1e-13)
    assert crit(L, "varimin")[0] == pytest.approx(0.25 * (d**2).sum(), rel=1e-13)
    # Equamax is Crawford-Ferguson with kappa = m / (2p).
    assert crit(L, "Equamax")[0] == pytest.approx(crit(L, "cf", kappa=3 / 12)[0], rel=1e-14)
    W = (rng.uniform(size=L.shape) > 0.4).astype(float)
    assert crit(L, "lp_wls", weights=W)[0] == pytest.approx((W * S).sum() / p, rel=1e-13)
    T = np.where(W > 0, 0.0, np.nan)
    assert crit(L, "pst", target=T, weights=np.ones_like(L))[0] == pytest.approx((S[W > 0]).sum(), rel=1e-13)
    # Target without weights uses all-ones weights.
    assert crit(L, "target", target=np.zeros_like(L))[0] == pytest.approx(S.sum(), rel=1e-13)
    # Bentler: -1/4 (log det M - sum log diag M), M = S^T S.
    M = S.T @ S
    ref = -0.25 * (np.linalg.slogdet(M)[1] - np.log(np.diag(M)).sum())
    assert crit(L, "bentler")[0] == pytest.approx(ref, rel=1e-12)


SMOOTH = [
    ("cf", {"kappa": 0.2}), ("orthomax", {"gamma": 0.5}), ("oblimin", {"gamma": 0.5}), ("oblimin", {}),
    ("geomin", {}), ("bigeomin", {}), ("infomax", {}), ("mccammon", {}), ("bifactor", {}),
    ("tandem_i", {}), ("tandem_ii", {}), ("oblimax", {}), ("bentler", {}), ("quartimax", {}),
    ("varimax", {}), ("varimin", {}), ("lp_wls", {"weights": np.arange(18.0).reshape(6, 3) % 2}),
    ("target", {"target": np.full((6, 3), 0.1)}),
]


@pytest.mark.parametrize("name,kw", SMOOTH)
def test_gradient_matches_finite_differences(name, kw):
    rng = np.random.default_rng(11)
    L = rng.uniform(0.1, 0.9, size=(6, 3)) * rng.choice([-1, 1], size=(6, 3))
    _, g = crit(L, name, **kw)
    h = 1e-6
    num = np.empty(L.size)
    for k in range(L.size):
        Lp, Lm = L.copy(), L.copy()
        Lp.flat[k] += h
        Lm.flat[k] -= h
        num[k] = (crit(Lp, name, **kw)[0] - crit(Lm, name, **kw)[0]) / (2 * h)
    np.testing.assert_allclose(g, num, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize(
    "L,name,kw,msg",
    [
        (np.eye(2), "simplimax", {"zeros": 5}, "simplimax zeros must be in 1..=rows*factors"),
        (np.eye(2), "bifactor", {}, "bifactor rotation requires at least three factors"),
        (np.eye(2), "bigeomin", {}, "bifactor rotation requires at least three factors"),
        (np.eye(2), "cf", {"kappa": 1.5}, "crawford_ferguson kappa must be finite and in [0, 1]"),
        (np.eye(2), "cf", {"kappa": float("nan")}, "crawford_ferguson kappa must be finite and in [0, 1]"),
        (np.eye(2), "orthomax", {"gamma": float("inf")}, "rotation gamma must be finite"),
        (np.eye(2), "geomin", {"delta": -0.0}, "geomin delta must be finite and positive"),
        (np.eye(2), "target", {"target": np.full((2, 2), np.nan)}, "target rotation requires at least one specified weighted cell"),
        (np.eye(2), "target", {"target": np.eye(2), "weights": np.zeros((2, 2))}, "target rotation requires at least one specified weighted cell"),
        (np.eye(2), "target", {"target": np.eye(2), "weights": np.full((2, 2), 0.5)}, "target weights must be binary zero-or-one values"),
        (np.eye(2), "pst", {"target": np.array([[1, np.inf], [0, 1]]), "weights": np.array([[1.0, 0], [1, 1]])}, "target cells must be finite or NaN"),
        (np.eye(2), "target", {"target": np.eye(3)}, "target and weights must match the loading-matrix shape"),
        (np.eye(2), "lp_wls", {"weights": np.array([[1.0, 0], [0, -1e-300]])}, "lp_wls weights must be finite and non-negative"),
        (np.eye(2), "lp_wls", {"weights": np.ones((1, 2))}, "lp_wls weights must match the loading-matrix shape"),
        (np.eye(2), "lp_wls", {}, "lp_wls method requires weights"),
        (np.eye(2), "target", {}, "target method requires target"),
        (np.eye(2), "pst", {}, "pst method requires target"),
        (np.eye(2), "partial-target", {"target": np.eye(2)}, "pst method requires weights"),
        (np.eye(2), "varimaxx", {}, "unknown rotation criterion: varimaxx"),
        (np.eye(2), " ", {}, "unknown rotation criterion:  "),
        (np.ones((3, 1)), "mccammon", {}, "mccammon entropy is degenerate"),
        (np.array([[1.0, 0], [0.5, 0]]), "mccammon", {}, "mccammon requires nonzero variance in every factor"),
        (np.zeros((2, 2)), "oblimax", {}, "oblimax requires nonzero loadings"),
        (np.zeros((2, 2)), "infomax", {}, "infomax produced a non-finite value or gradient"),
        (np.array([[1.0, 0], [0.5, 0]]), "bentler", {}, "criterion matrix is not positive definite"),
        (np.array([[np.nan, 0], [0, 1]]), "cf", {"kappa": 0.5}, "criterion loadings must be a finite rows x factors matrix"),
    ],
)
def test_criterion_failures(L, name, kw, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        crit(L, name, **kw)


def test_lp_wls_accepts_negative_zero_weight():
    f, _ = crit(np.eye(2), "lp_wls", weights=np.array([[1.0, -0.0], [0.0, 1.0]]))
    assert f == 1.0


def numpy_varimax(A, iters=2000, tol=1e-14):
    p, k = A.shape
    R = np.eye(k)
    d = 0.0
    for _ in range(iters):
        L = A @ R
        u, s, vh = np.linalg.svd(A.T @ (L**3 - L @ np.diag((L**2).sum(axis=0)) / p))
        R = u @ vh
        d_old, d = d, s.sum()
        if d_old and d / d_old < 1 + tol:
            break
    return A @ R


def canonical(L):
    L = L[:, np.lexsort((-(L**2).sum(0), np.abs(L).argmax(0)))]
    return L * np.sign(L[np.abs(L).argmax(0), range(L.shape[1])])


@pytest.mark.parametrize("A", [A6, A9])
def test_varimax_matches_svd_algorithm(A):
    r = rotate(A, "varimax")
    P = np.array(r["pattern_matrix"]).reshape(A.shape)
    np.testing.assert_allclose(P, canonical(numpy_varimax(A)), atol=1e-6)
    assert r["converged"] and r["termination_reason"] == "projected_gradient_tolerance"
    assert r["structure_matrix"] == r["pattern_matrix"] and r["max_factor_correlation"] == 0.0
    assert r["factor_correlation"] == list(np.eye(A.shape[1]).ravel())
    # Orthogonal: P = A T.
    T = np.array(r["transform_matrix"]).reshape(A.shape[1], -1)
    np.testing.assert_allclose(P, A @ T, atol=1e-12)


@pytest.mark.parametrize("name,kw", [("oblimin", {}), ("geomin", {}), ("cf", {"kappa": 0.1}), ("bentler", {})])
def test_oblique_solution_is_consistent(name, kw):
    r = rotate(A9, name, mode="oblique", **kw)
    m = 3
    P = np.array(r["pattern_matrix"]).reshape(9, m)
    T = np.array(r["transform_matrix"]).reshape(m, m)
    Phi = np.array(r["factor_correlation"]).reshape(m, m)
    np.testing.assert_allclose(P, A9 @ np.linalg.inv(T).T, atol=1e-10)
    np.testing.assert_allclose(Phi, T.T @ T, atol=1e-12)
    np.testing.assert_allclose(np.diag(Phi), 1.0, atol=1e-12)
    np.testing.assert_allclose(np.array(r["structure_matrix"]).reshape(9, m), P @ Phi, atol=1e-12)
    assert r["criterion_value"] == pytest.approx(crit(P, name, **kw)[0], rel=1e-9, abs=1e-12)
    assert r["converged"]
    # Stationary: no small oblique perturbation of T lowers the criterion.
    rng = np.random.default_rng(0)
    for _ in range(20):
        Tp = T + 1e-4 * rng.standard_normal((m, m))
        Tp /= np.linalg.norm(Tp, axis=0)
        assert crit(A9 @ np.linalg.inv(Tp).T, name, **kw)[0] >= r["criterion_value"] - 1e-9
    off = np.abs(Phi[~np.eye(m, dtype=bool)]).max()
    assert r["max_factor_correlation"] == pytest.approx(off, rel=1e-15)


def test_canonical_order_and_sign():
    B = np.ascontiguousarray(A9[:, ::-1])
    r = rotate(-B, "quartimax")
    P = np.array(r["pattern_matrix"]).reshape(9, 3)
    tops = np.abs(P).argmax(axis=0)
    assert list(tops) == sorted(tops)
    assert all(P[tops[j], j] > 0 for j in range(3))
    # target keeps its columns; bifactor keeps the general factor first.
    tgt = np.where(B > 0.5, B, 0.0)
    rt = rotate(B, "target", target=tgt)
    Pt = np.array(rt["pattern_matrix"]).reshape(9, 3)
    assert np.abs(Pt - tgt).max() < 0.4 and np.argmax(np.abs(Pt[:, 0])) >= 6


def test_results_do_not_depend_on_threads_or_layout():
    ref = rotate(A9, "geomin", mode="oblique", n_starts=10, max_threads=1)
    for threads in (3, 6, 0):
        other = rotate(A9, "geomin", mode="oblique", n_starts=10, max_threads=threads)
        other.pop("worker_count")
        assert other == {k: v for k, v in ref.items() if k != "worker_count"}
    assert rotate(np.asfortranarray(A9), "geomin", mode="oblique", n_starts=10, max_threads=1) == ref
    # Real threads: at most the starts, the request and the processors.
    cpus = len(os.sched_getaffinity(0))
    assert rotate(A9, "geomin", mode="oblique", n_starts=10, max_threads=6)["worker_count"] == min(6, cpus)
    assert rotate(A9, "geomin", mode="oblique", n_starts=3, max_threads=6)["worker_count"] == min(3, cpus)
    many = rotate(A9, "geomin", mode="oblique", n_starts=10, max_threads=2**63)
    assert many.pop("worker_count") == min(10, cpus)
    assert many == {k: v for k, v in ref.items() if k != "worker_count"}
    with pytest.raises(ValueError, match=re.escape("n_starts 1001 exceeds the cap 1000")):
        rotate(A9, "geomin", mode="oblique", n_starts=1001)


def test_single_start_and_summary_fields():
    r = rotate(A6, "varimax", n_starts=1, max_threads=4)
    assert list(r) == [
        "pattern_matrix", "structure_matrix", "factor_correlation", "transform_matrix", "n_rows", "n_factors",
        "criterion", "mode", "criterion_value", "gradient_norm", "iterations", "converged", "termination_reason",
        "best_start_index", "n_starts", "converged_starts", "basin_support", "distinct_minima", "start_values",
        "start_converged", "max_factor_correlation", "normalized", "worker_count", "backend",
    ]
    assert (r["worker_count"], r["best_start_index"], r["basin_support"], r["distinct_minima"]) == (1, 0, 1, 1)
    assert r["n_rows"] == 6 and r["n_factors"] == 2 and r["mode"] == "orthogonal"
    r = rotate(A6, "Equamax", mode=" Oblique ".replace("Oblique", "orth"), normalize=True, n_starts=4)
    assert r["criterion"] == "crawford_ferguson" and r["normalized"] and len(r["start_values"]) == 4
    assert r["converged_starts"] == sum(r["start_converged"])


def test_kaiser_normalisation_is_undone():
    plain = rotate(A9, "varimax", normalize=True)
    P = np.array(plain["pattern_matrix"]).reshape(9, 3)
    h = np.sqrt((A9**2).sum(axis=1))
    # Communalities are invariant under orthogonal rotation.
    np.testing.assert_allclose(np.sqrt((P**2).sum(axis=1)), h, rtol=1e-12)
    T = np.array(plain["transform_matrix"]).reshape(3, 3)
    np.testing.assert_allclose(P, A9 @ T, atol=1e-12)


def _args(**over):
    base = dict(loadings=A6, criterion="varimax", mode="orthogonal", normalize=False, n_starts=2, seed=1,
                max_iter=100, tolerance=1e-6, function_window=5, max_line_search=10, basin_tolerance=1e-6,
                max_threads=1, kappa=None, gamma=None, delta=None, simplimax_zeros=None, target=None, weights=None)
    base.update(over)
    return list(base.values())


@pytest.mark.parametrize(
    "over,msg",
    [
        ({"loadings": np.ones((3, 4))}, "rotation requires rows >= factors >= 2"),
        ({"loadings": np.ones((1, 1))}, "rotation requires rows >= factors >= 2"),
        ({"loadings": np.array([[1.0, np.inf], [0, 1]])}, "loadings must be a finite rows x factors matrix"),
        ({"mode": "oblique"}, "varimax does not support oblique rotation"),
        ({"criterion": "quartimin"}, "oblimin does not support orthogonal rotation"),
        ({"mode": "promax"}, "mode must be orthogonal or oblique"),
        ({"mode": "promax", "criterion": "nope"}, "unknown rotation criterion: nope"),
        ({"n_starts": 0}, "n_starts, max_iter, and function_window must be positive"),
        ({"function_window": 0}, "n_starts, max_iter, and function_window must be positive"),
        ({"max_line_search": 0}, "max_line_search must be positive"),
        ({"n_starts": 1001}, "n_starts 1001 exceeds the cap 1000"),
        ({"n_starts": 1001, "loadings": np.array([[1.0, np.inf], [0, 1]])}, "n_starts 1001 exceeds the cap 1000"),
        ({"max_iter": 100001}, "max_iter 100001 exceeds the cap 100000"),
        ({"max_line_search": 1001}, "max_line_search 1001 exceeds the cap 1000"),
        ({"tolerance": 0.0}, "tolerance must be finite and positive"),
        ({"basin_tolerance": float("nan")}, "basin_tolerance must be finite and positive"),
        ({"loadings": np.vstack([A6[:3], [[0.0, 0.0]], A6[3:]]), "normalize": True},
         "Kaiser normalization cannot scale zero row 3"),
        ({"criterion": "bentler", "loadings": np.array([[1.0, 0], [0.5, 0], [0.2, 0]])},
         "all rotation starts failed: criterion matrix is not positive definite"),
    ],
)
def test_rotation_failures(over, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        rc.rotate_factor_loadings(*_args(**over))


@pytest.mark.parametrize("name,kw", [("cf", {"kappa": 0.1}), ("geomin", {}), ("oblimax", {})])
def test_oblique_rotation_refuses_a_zero_column(name, kw):
    # With a factor that loads nowhere the oblique criterion falls towards a correlation of 1 and has no
    # minimum; the identity start sits on a saddle that used to be reported as converged.
    A = np.column_stack([A9, np.zeros(9)])[:8, [0, 1, 3]]
    with pytest.raises(ValueError, match="^loading column 2 is zero: an oblique rotation has no minimum"):
        rotate(A, name, mode="oblique", n_starts=20, **kw)


def test_argument_kinds():
    with pytest.raises(TypeError):
        rc.rotate_factor_loadings(*_args()[:17])
    with pytest.raises(TypeError):
        rc.rotate_factor_loadings(*_args(max_threads=None))
    with pytest.raises(OverflowError):
        rc.rotate_factor_loadings(*_args(n_starts=-1))
    with pytest.raises(TypeError):
        rc.rotate_factor_loadings(*_args(loadings=np.ones((6, 4))[:, ::2]))
    # A target of another shape with p*m entries is read in its own row-major order.
    t = np.arange(12.0).reshape(2, 6) / 12
    assert crit(A6, "target", target=t)[0] == pytest.approx(((A6.ravel() - t.ravel()) ** 2).sum(), rel=1e-13)
