"""Bradley-Terry worths by MM (with and without ties) and Thurstone Case V scaling."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

from vozo_ortavel import _core


def f64(x):
    return np.asarray(x, dtype=np.float64)


def random_wins(n, seed, scale=6):
    rng = np.random.default_rng(seed)
    w = rng.integers(0, scale, size=(n, n)).astype(float)
    np.fill_diagonal(w, 0.0)
    return w


def bt_mle(wins):
    """Bradley-Terry maximum likelihood by a generic optimiser, centred log-worths."""
    n = wins.shape[0]

    def nll(theta):
        d = theta[:, None] - theta[None, :]
        return -np.sum(wins * (d - np.logaddexp(0.0, d)))

    res = optimize.minimize(nll, np.zeros(n), method="BFGS", options={"gtol": 1e-11})
    return res.x - res.x.mean()


# ---- bradley_terry_mm ----

def test_bradley_terry_mm_matches_maximum_likelihood():
    wins = random_wins(5, 3) + 1.0 - np.eye(5)  # strongly connected
    r = _core.bradley_terry_mm(wins.ravel(), 5, tol=1e-13)
    assert list(r) == ["params", "weights", "iterations"]
    np.testing.assert_allclose(r["params"], bt_mle(wins), atol=1e-6)
    assert abs(r["params"].sum()) < 1e-12
    w = np.exp(r["params"] - r["params"].mean())
    np.testing.assert_allclose(r["weights"], w * 5 / w.sum(), rtol=1e-14)
    assert r["iterations"] >= 2


def test_bradley_terry_mm_small_cases():
    r = _core.bradley_terry_mm(f64([0, 1, 1, 0]), 2)
    assert r["params"].tolist() == [0.0, 0.0] and r["weights"].tolist() == [1.0, 1.0] and r["iterations"] == 2
    # An object that never wins has no finite log-worth unless alpha > 0.
    never = f64([0, 1, 1, 0, 0, 1, 0, 0, 0])
    with pytest.raises(ValueError, match=re.escape("MM update produced non-finite parameters (an item with zero "
                                                   "wins has no finite log-worth when alpha = 0)")):
        _core.bradley_terry_mm(never, 3)
    r = _core.bradley_terry_mm(never, 3, alpha=0.5)
    assert np.all(np.isfinite(r["params"])) and r["params"][2] == r["params"].min()
    with pytest.raises(ValueError, match=re.escape(
            "bradley_terry_mm did not converge after 1 iterations (the comparison graph may violate the "
            "strong-connectivity condition)")):
        _core.bradley_terry_mm(f64([0, 1, 1, 0]), 2, max_iter=1)


@pytest.mark.parametrize("wins, n, kw, msg", [
    ([0.0], 1, {}, "bradley_terry_mm needs at least 2 objects"),
    ([0, 1, 1, 0], 3, {}, "wins must be a row-major 3x3 matrix (9 entries), got 4"),
    ([0, 1], 2**32, {}, "wins must be a row-major 4294967296x4294967296 matrix (18446744073709551616 entries), got 2"),
    ([-1, 1, 1, 0, 0, np.nan, 1, 1, 0], 3, {}, "win counts must be nonnegative"),
    ([0, 1, np.inf, 0], 2, {}, "win counts must be finite"),
    ([1, 1, 1, 0], 2, {}, "diagonal of the wins matrix must be zero"),
    ([0, 0, 0, 0], 2, {}, "wins matrix has no comparisons"),
    ([0, 1, 1, 0], 2, {"alpha": -1e-9}, "alpha must be finite and nonnegative"),
    ([0, 1, 1, 0], 2, {"alpha": np.nan}, "alpha must be finite and nonnegative"),
    ([0, 1, 1, 0], 2, {"tol": 0.0}, "tol must be finite and positive"),
    ([0, 1, 1, 0], 2, {"tol": np.inf}, "tol must be finite and positive"),
    ([0, 1, 1, 0], 2, {"max_iter": 0}, "max_iter must be at least 1"),
    ([0, 1, 1, 0], 2, {"max_iter": 10**9}, "max_iter 1000000000 exceeds the cap 100000"),
])
def test_bradley_terry_mm_validation(wins, n, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.bradley_terry_mm(f64(wins), n, **kw)


def test_bradley_terry_mm_argument_kinds():
    with pytest.raises(TypeError):
        _core.bradley_terry_mm(np.array([0, 1, 1, 0], dtype=np.int64), 2)
    with pytest.raises(OverflowError):
        _core.bradley_terry_mm(f64([0, 1, 1, 0]), -2)
    r = _core.bradley_terry_mm(f64([0, 1, 1, 0]), 2, alpha=-0.0)
    assert r["iterations"] == 2


# ---- bratt_mm ----

def bratt_loglik(wins, ties, a, a0):
    n = len(a)
    ll = 0.0
    for i in range(n):
        for j in range(n):
            if i != j:
                ll += wins[i, j] * math.log(a[i])
    for i in range(n):
        for j in range(i + 1, n):
            m = wins[i, j] + wins[j, i] + ties[i, j]
            ll += ties[i, j] * math.log(a0) - m * math.log(a0 + a[i] + a[j])
    return ll


def test_bratt_mm_is_the_maximum_likelihood_fit():
    wins = random_wins(4, 7) + 1.0 - np.eye(4)
    rng = np.random.default_rng(8)
    t = np.triu(rng.integers(0, 4, size=(4, 4)).astype(float), 1)
    ties = t + t.T
    r = _core.bratt_mm(wins.ravel(), ties.ravel(), 4, ref_index=2, ref_value=1.5)
    assert list(r) == ["alpha", "alpha0", "iterations", "log_likelihood"]
    assert r["alpha"][2] == pytest.approx(1.5, rel=1e-15)
    assert r["log_likelihood"] == pytest.approx(bratt_loglik(wins, ties, r["alpha"], r["alpha0"]), rel=1e-12)

    def nll(x):  # log-worths of objects 0, 1, 3 and of alpha0, object 2 pinned
        a = np.exp(np.insert(x[:3], 2, math.log(1.5)))
        return -bratt_loglik(wins, ties, a, math.exp(x[3]))

    res = optimize.minimize(nll, np.zeros(4), method="BFGS", options={"gtol": 1e-10})
    np.testing.assert_allclose(np.log(np.delete(r["alpha"], 2)), res.x[:3], atol=1e-5)
    assert math.log(r["alpha0"]) == pytest.approx(res.x[3], abs=1e-5)
    assert r["log_likelihood"] >= -res.fun - 1e-9


def test_bratt_mm_two_contestants():
    r = _core.bratt_mm(f64([0, 1, 1, 0]), f64([0, 1, 1, 0]), 2)
    assert r["alpha"].tolist() == [1.0, 1.0] and r["alpha0"] == 1.0 and r["iterations"] == 1
    assert r["log_likelihood"] == pytest.approx(-3 * math.log(3), rel=1e-15)


W2 = [0, 1, 1, 0]


@pytest.mark.parametrize("wins, ties, n, kw, msg", [
    ([0.0], [0.0], 1, {}, "bratt_mm needs at least 2 contestants"),
    ([0.0], [0.0], 10001, {}, "n = 10001 exceeds the bratt_mm cap of 10000"),
    ([0, 1, 1], W2, 2, {}, "wins must be a row-major 2x2 matrix (4 entries), got 3"),
    (W2, [0, 1, 1], 2, {}, "ties must be a row-major 2x2 matrix (4 entries), got 3"),
    ([0, np.nan, 1, 0], W2, 2, {}, "win counts must be finite"),
    ([0, -1, 1, 0], W2, 2, {}, "win counts must be nonnegative"),
    ([0, 1, 1, 2], W2, 2, {}, "diagonal of the wins matrix must be zero"),
    (W2, [0, np.inf, 1, 0], 2, {}, "tie counts must be finite"),
    (W2, [0, -1, -1, 0], 2, {}, "tie counts must be nonnegative"),
    (W2, [1, 1, 1, 0], 2, {}, "diagonal of the ties matrix must be zero"),
    ([0, 1, 1, 1, 0, 1, 1, 1, 0], [0, 0, 1, 0, 0, 0, 2, 0, 0], 3, {},
     "ties matrix must be symmetric (ties[0][2] != ties[2][0])"),
    (W2, W2, 2, {"ref_index": 2}, "ref_index = 2 out of range for n = 2"),
    (W2, W2, 2, {"ref_value": 0.0}, "ref_value must be finite and positive"),
    (W2, W2, 2, {"tol": -1.0}, "tol must be finite and positive"),
    (W2, W2, 2, {"max_iter": 0}, "max_iter must be at least 1"),
    ([0, 1, 1, 1, 0, 1, 0, 0, 0], [0, 1, 1, 1, 0, 1, 1, 1, 0], 3, {},
     "contestant 2 has no wins: its ML worth is 0, outside the positive parameter space of bratt_mm"),
    (W2, [0, 0, 0, 0], 2, {},
     "ties matrix has no ties: alpha0 has no positive MLE; use bradley_terry_mm for tie-free data"),
    ([0, 1e308, 1e308, 1, 0, 1e308, 1, 1, 0], [0, 1, 1, 1, 0, 1, 1, 1, 0], 3, {},
     "aggregate win/tie counts overflow f64; counts are too large for bratt_mm"),
])
def test_bratt_mm_validation(wins, ties, n, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.bratt_mm(f64(wins), f64(ties), n, **kw)


def test_bratt_mm_non_convergence():
    wins = random_wins(4, 7) + 1.0 - np.eye(4)
    ties = np.ones((4, 4)) - np.eye(4)
    with pytest.raises(ValueError, match=re.escape("bratt_mm did not converge within max_iter = 2 updates")):
        _core.bratt_mm(wins.ravel(), ties.ravel(), 4, max_iter=2)


# ---- thurstone_case_v ----

def test_thurstone_matches_normal_quantiles():
    rng = np.random.default_rng(5)
    n = 5
    p = rng.uniform(0.01, 0.99, size=(n, n))
    p = np.triu(p, 1) + np.tril(1 - p.T, -1)
    np.fill_diagonal(p, 0.5)
    r = _core.thurstone_case_v(p.ravel(), n)
    assert list(r) == ["scale", "gof", "model", "residual"]
    m = stats.norm.ppf(p).mean(axis=0)
    np.testing.assert_allclose(r["scale"], m - m.min(), atol=1e-8)
    assert r["scale"].min() == 0.0
    s = r["scale"]
    np.testing.assert_allclose(r["model"], stats.norm.cdf(s[None, :] - s[:, None]).ravel(), atol=2e-7)
    np.testing.assert_array_equal(r["residual"], r["model"] - p.ravel())
    assert r["gof"] == pytest.approx(1 - np.sum(r["residual"] ** 2) / np.sum(p ** 2), rel=1e-12)


def test_thurstone_two_objects():
    r = _core.thurstone_case_v(f64([0.5, 0.7, 0.3, 0.5]), 2)
    np.testing.assert_allclose(r["scale"], [0.0, stats.norm.ppf(0.7)], atol=1e-9)
    np.testing.assert_allclose(r["model"], [0.5, 0.7, 0.3, 0.5], atol=2e-7)
    assert r["gof"] == pytest.approx(1.0, abs=1e-12)
    flat = _core.thurstone_case_v(np.full(9, 0.5), 3)
    assert flat["scale"].tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("choice, n, msg", [
    ([0.5], 1, "thurstone_case_v needs at least 2 objects"),
    ([0.5] * 4, 3, "choice must be a row-major 3x3 matrix (9 entries), got 4"),
    ([0.5, np.nan, 1.0, 0.5], 2, "choice proportions must be finite"),
    ([0.5, 1.0, np.nan, 0.5], 2, "choice proportions must lie strictly in (0, 1)"),
    ([0.0, 0.7, 0.3, 0.5], 2, "choice proportions must lie strictly in (0, 1)"),
])
def test_thurstone_validation(choice, n, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.thurstone_case_v(f64(choice), n)


def test_wins_that_do_not_link_every_object_are_refused_naming_a_split_no_win_crosses():
    # Sparse random wins where every object wins at least once: without the prior, Bradley-Terry by MM
    # and the ties model refuse exactly when the win graph is not strongly connected, and name a split
    # of the objects that no win crosses upwards; otherwise MM lands on the generic optimiser's maximum.
    from scipy.sparse.csgraph import connected_components

    rng = np.random.default_rng(9)
    refused = fitted = 0
    for _ in range(150):
        wins = (rng.random((5, 5)) < 0.25) * rng.integers(1, 4, (5, 5)).astype(float)
        np.fill_diagonal(wins, 0.0)
        if not wins.any(axis=1).all():
            continue
        split = connected_components(wins > 0, directed=True, connection="strong")[0] > 1
        if not split:
            np.testing.assert_allclose(_core.bradley_terry_mm(f64(wins.ravel()), 5, tol=1e-12)["params"],
                                       bt_mle(wins), atol=1e-5)
            fitted += 1
            continue
        with pytest.raises(ValueError) as info:
            _core.bradley_terry_mm(f64(wins.ravel()), 5)
        m = re.match(r"the objects cannot be linked: no object of \{([\d, ]+)\} beats one of \{([\d, ]+)\}, so the "
                     r"likelihood has no finite maximum", str(info.value))
        assert m, str(info.value)
        low, top = ([int(v) for v in g.split(", ")] for g in m.groups())
        assert sorted(low + top) == list(range(5)) and not wins[np.ix_(low, top)].any()
        # No ties anywhere in the top group: the ties model is refused on the same split.
        ties = np.zeros((5, 5))
        ties[low[0], low[-1]] = ties[low[-1], low[0]] = float(len(low) > 1)
        if len(low) > 1:
            with pytest.raises(ValueError, match=re.escape(
                    f"the contestants cannot be linked: no contestant of {{{', '.join(map(str, low))}}} beats one "
                    f"of {{{', '.join(map(str, top))}}} and no contestant of")):
                _core.bratt_mm(f64(wins.ravel()), f64(ties.ravel()), 5)
        refused += 1
    assert refused > 0 and fitted > 0
