import re

import numpy as np
import pytest

from vozo_ortavel import _core as c

M64 = (1 << 64) - 1


def lcg_normals(seed, count):
    s = max(seed, 1)
    out = []
    for _ in range(count):
        s = (6364136223846793005 * s + 1442695040888963407) & M64
        u1 = (s >> 11) * 2.0**-53
        s = (6364136223846793005 * s + 1442695040888963407) & M64
        u2 = (s >> 11) * 2.0**-53
        out.append(np.sqrt(-2 * np.log(max(u1, 1e-12))) * np.cos(2 * np.pi * u2))
    return np.array(out)


def data(n=40, p=5, seed=3):
    rng = np.random.default_rng(seed)
    f = rng.standard_normal((n, 1))
    return f @ np.full((1, p), 0.7) + rng.standard_normal((n, p)) * 0.7


@pytest.mark.parametrize("centile", [0, 50, 95])
def test_benchmark_matches_plain_computation(centile):
    X = data()
    n, p, iters = X.shape[0], X.shape[1], 6
    r = c.parallel_analysis(X.ravel(), n, p, iters, centile, 42)
    assert list(r) == ["retained", "eigenvalues", "random_eigenvalues", "bias", "adjusted_eigenvalues"]
    z = lcg_normals(42, n * p * iters).reshape(iters, n, p)
    ev = np.array([np.linalg.eigvalsh(np.corrcoef(z[k], rowvar=False))[::-1] for k in range(iters)])
    bench = ev.mean(axis=0) if centile == 0 else np.quantile(ev, centile / 100, axis=0)
    np.testing.assert_allclose(r["random_eigenvalues"], bench, rtol=1e-10)
    obs = np.linalg.eigvalsh(np.corrcoef(X, rowvar=False))[::-1]
    np.testing.assert_allclose(r["eigenvalues"], obs, rtol=1e-10)
    np.testing.assert_allclose(r["bias"], bench - 1, rtol=1e-9, atol=1e-12)
    adj = obs - (bench - 1)
    np.testing.assert_allclose(r["adjusted_eigenvalues"], adj, rtol=1e-9)
    lead = 0
    while lead < p and adj[lead] > 1:
        lead += 1
    assert r["retained"] == lead == 1


def test_seeds_zero_and_one_coincide():
    X = data()
    a, b, d = (c.parallel_analysis(X.ravel(), 40, 5, 3, 0, s) for s in (0, 1, 2))
    assert a == b and a != d
    single = c.parallel_analysis(X.ravel(), 40, 5, 1, 99, 7)
    assert single["random_eigenvalues"] == c.parallel_analysis(X.ravel(), 40, 5, 1, 0, 7)["random_eigenvalues"]


@pytest.mark.parametrize(
    "args,msg",
    [
        ((np.ones(4), 2, 2, 1, 0, 1), "parallel analysis needs n_persons >= 3"),
        ((np.ones(3), 3, 1, 1, 0, 1), "parallel analysis needs n_items >= 2"),
        ((np.ones(6), 3, 2, 0, 0, 1), "n_iterations must be >= 1"),
        ((np.array([np.nan]), 3, 2, 1, 100, 1), "centile must be 0 (mean) or in 1..=99"),
        ((np.ones(5), 3, 2, 1, 0, 1), "data length 5 does not match n_persons * n_items = 6"),
        ((np.array([np.inf] + [1.0] * 5), 3, 2, 1, 0, 1), "data must be finite (no NaN/inf; complete data required)"),
        ((np.ones(1), 2**40, 2**40, 1, 0, 1), "data dimensions overflow usize"),
        # The budgets depend on the sizes alone: they are checked before the data (NaN here) is read.
        ((np.full(3 * 97, np.nan), 3, 97, 172961, 0, 1), "parallel analysis random benchmark workspace exceeds 134217728 bytes"),
        ((np.full(6, np.nan), 3, 2, 2**63, 0, 1), "parallel analysis random benchmark workspace size overflows usize"),
        ((np.c_[np.arange(4.0), np.ones(4)].ravel(), 4, 2, 1, 0, 1), "column 1 has zero variance; Pearson correlation undefined"),
    ],
)
def test_failures(args, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        c.parallel_analysis(*args)


def test_three_persons_gives_rank_deficient_benchmark():
    X = np.array([[1.0, 2, 3, 0], [2, 1, 0, 1], [0, 3, 1, 2]])
    r = c.parallel_analysis(X.ravel(), 3, 4, 5, 0, 9)
    assert r["bias"][-1] == pytest.approx(-1, abs=1e-9)
