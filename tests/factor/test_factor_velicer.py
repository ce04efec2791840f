import re

import numpy as np
import pytest

from vozo_ortavel import _core as c


def numpy_map(R, max_m):
    p = len(R)
    w, v = np.linalg.eigh(R)
    w, v = w[::-1], v[:, ::-1]
    off = ~np.eye(p, dtype=bool)
    f2, f4 = [], []
    for m in range(max_m + 1):
        A = v[:, :m] * np.sqrt(np.maximum(w[:m], 0))
        C = R - A @ A.T
        if m and (np.diag(C) <= 1e-12).any():
            f2.append(np.nan)
            f4.append(np.nan)
            continue
        d = 1 / np.sqrt(np.diag(C)) if m else np.ones(p)
        P = C * np.outer(d, d)
        f2.append((P[off] ** 2).mean())
        f4.append((P[off] ** 4).mean())
    return np.array(f2), np.array(f4)


def test_map_matches_plain_computation():
    rng = np.random.default_rng(5)
    load = np.zeros((9, 3))
    for k in range(3):
        load[3 * k : 3 * k + 3, k] = [0.8, 0.7, 0.6]
    X = rng.standard_normal((400, 3)) @ load.T + 0.6 * rng.standard_normal((400, 9))
    R = np.corrcoef(X, rowvar=False)
    r = c.velicer_map(R.ravel(), 9, 8)
    assert list(r) == ["f2", "f4", "retained_f2", "retained_f4"]
    f2, f4 = numpy_map(R, 8)
    np.testing.assert_allclose(r["f2"], f2, rtol=1e-6)
    np.testing.assert_allclose(r["f4"], f4, rtol=1e-6)
    assert r["retained_f2"] == int(np.nanargmin(f2)) == 3
    assert r["retained_f4"] == int(np.nanargmin(f4))
    d = c.velicer_map_from_data(X.ravel(), 400, 9, 8)
    np.testing.assert_allclose(d["f2"], f2, rtol=1e-6)


def test_identity_and_bounds():
    r = c.velicer_map(np.eye(4).ravel(), 4, 3)
    assert r["f2"][0] == 0 and r["f4"][0] == 0 and np.isnan(r["f2"][1:]).all()
    assert (r["retained_f2"], r["retained_f4"]) == (0, 0)
    r0 = c.velicer_map(np.eye(4).ravel(), 4, 0)
    assert len(r0["f2"]) == 1 and r0["retained_f2"] == 0


@pytest.mark.parametrize(
    "fn,args,msg",
    [
        (c.velicer_map, (np.eye(2).ravel(), 2, 1), "velicer_map: need at least 3 variables"),
        (c.velicer_map, (np.eye(4).ravel(), 4, 4), "velicer_map: max_m = 4 exceeds canonical bound p - 1 = 3"),
        (c.velicer_map, (np.eye(3).ravel()[:8], 3, 1), "velicer_map: expected a 3 x 3 correlation matrix, got length 8"),
        (c.velicer_map_from_data, (np.ones(5), 2, 3, 1), "velicer_map: data length 5 does not match n * p = 6"),
        (c.velicer_map_from_data, (np.array([np.nan] + [1.0] * 5), 2, 3, 1),
         "velicer_map: data must be finite (complete data required)"),
        (c.velicer_map_from_data, (np.arange(6.0), 2, 3, 1), "velicer_map: need at least 3 observations"),
    ],
)
def test_failures(fn, args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        fn(*args)


def test_negative_eigenvalue_threshold():
    R = np.eye(3) * 1.0
    R[0, 1] = R[1, 0] = R[0, 2] = R[2, 0] = R[1, 2] = R[2, 1] = -0.5 - 1e-7 / 3 * 2
    # eigenvalue 1 + 2 * r < -1e-8
    assert np.linalg.eigvalsh(R).min() < -1e-8
    with pytest.raises(ValueError, match="^velicer_map: correlation matrix has a materially negative eigenvalue$"):
        c.velicer_map(R.ravel(), 3, 1)
    R2 = np.eye(3) * 1.0
    R2[~np.eye(3, dtype=bool)] = -0.5 - 1e-9 / 3
    assert -1e-8 < np.linalg.eigvalsh(R2).min() < 0
    c.velicer_map(R2.ravel(), 3, 2)
