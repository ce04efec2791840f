"""Internal consistency: alpha against the covariance form in NumPy, Feldt's interval against scipy F
quantiles, Guttman's lambdas and the split-half bounds against a brute-force enumeration, the seeded
split sample against the generator stream, ten Berge's mu, and every message verbatim."""

import itertools
import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core


def congeneric(n, p, seed, flip=None):
    rng = np.random.default_rng(seed)
    t = rng.normal(size=(n, 1))
    x = t * rng.uniform(0.4, 1.2, p) + rng.normal(size=(n, p))
    if flip is not None:
        x[:, flip] *= -1.0
    return x


def ref_alpha(x):
    k = x.shape[1]
    c = np.cov(x, rowvar=False)
    return k / (k - 1) * (1 - np.trace(c) / c.sum())


def ref_guttman(x):
    r = np.corrcoef(x, rowvar=False)
    p = r.shape[0]
    vt = r.sum()
    off = r - np.eye(p)
    s2 = (off ** 2).sum()
    cmax = (off ** 2).sum(axis=0).max()
    smc = np.clip(1 - 1 / np.diag(np.linalg.inv(r)), 0, 1)
    l1 = 1 - p / vt
    splits = []
    for a in itertools.combinations(range(p), p // 2):
        b = [j for j in range(p) if j not in a]
        splits.append(abs(4 * r[np.ix_(a, b)].sum() / vt))
    return dict(lambda1=l1, lambda2=(vt - p + math.sqrt(s2 * p / (p - 1))) / vt, lambda3=p / (p - 1) * l1,
                lambda4=max(splits), lambda5=l1 + 2 * math.sqrt(cmax) / vt, lambda6=(vt - p + smc.sum()) / vt,
                beta=min(splits), mean_split=float(np.mean(splits))), splits


def lcg_splits(p, count, seed):
    """The documented stream: state*6364136223846793005 + 1442695040888963407 mod 2^64, u = (state>>11)/2^53."""
    state = max(seed, 1)
    h = p // 2
    for _ in range(count):
        perm = list(range(p))
        for i in range(h):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
            u = (state >> 11) / 2 ** 53
            j = min(i + math.floor(u * (p - i)), p - 1)
            perm[i], perm[j] = perm[j], perm[i]
        yield sorted(perm[:h])


def test_cronbach_alpha_matches_covariance_form():
    x = congeneric(60, 6, 1)
    assert _core.cronbach_alpha(x.ravel(), 60, 6) == pytest.approx(ref_alpha(x), rel=1e-13)
    # Two parallel (equal) items give exactly 1.
    y = np.repeat(np.arange(5.0)[:, None] ** 2, 2, axis=1)
    assert _core.cronbach_alpha(y.ravel(), 5, 2) == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("data,n,p,message", [
    ([0.0] * 4, 2, 2, "cronbach_alpha needs at least 3 persons"),
    ([0.0] * 3, 3, 1, "cronbach_alpha needs at least 2 items"),
    ([0.0] * 5, 3, 2, "data length 5 != n*p = 6"),
    ([0.0] * 5, 2**63, 2**62, f"data length 5 != n*p = {2**125}"),
    ([1.0, 2.0, np.inf, 1.0, 3.0, 2.0], 3, 2, "data contains non-finite values"),
    ([1.0, 5.0, 2.0, 5.0, 3.0, 5.0, 4.0, 5.0], 4, 2, "item 1 has non-positive variance"),
])
def test_cronbach_alpha_messages(data, n, p, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.cronbach_alpha(np.array(data, dtype=float), n, p)


def test_feldt_interval_against_scipy():
    got = _core.feldt_alpha_ci(0.8, 100, 10, 0.95)
    assert list(got) == ["alpha", "lower", "upper", "r_bar", "df1", "df2"]
    assert (got["df1"], got["df2"]) == (99.0, 891.0)
    assert got["lower"] == pytest.approx(1 - 0.2 * stats.f.ppf(0.975, 99, 891), rel=1e-11)
    assert got["upper"] == pytest.approx(1 - 0.2 * stats.f.ppf(0.025, 99, 891), rel=1e-11)
    assert got["lower"] < 0.8 < got["upper"]
    assert _core.feldt_alpha_ci(0.8, 30, 4, 0.9)["r_bar"] == pytest.approx(0.5, rel=1e-15)
    neg = _core.feldt_alpha_ci(-0.5, 20, 3, 0.9)
    assert neg["lower"] < -0.5 < neg["upper"]


@pytest.mark.parametrize("alpha,n,p,level,message", [
    (math.nan, 10, 3, 0.9, "alpha must be finite"),
    (math.inf, 10, 3, 0.9, "alpha must be finite"),
    (1.0, 10, 3, 0.9, "alpha must be < 1 (pivot degenerate at alpha = 1)"),
    (0.5, 2, 3, 0.9, "feldt_alpha_ci needs at least 3 persons"),
    (0.5, 10, 1, 0.9, "feldt_alpha_ci needs at least 2 items"),
    (0.5, 10, 3, 1.0, "level must be in (0, 1)"),
    (0.5, 10, 3, math.nan, "level must be in (0, 1)"),
])
def test_feldt_messages(alpha, n, p, level, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.feldt_alpha_ci(alpha, n, p, level)


@pytest.mark.parametrize("p,flip", [(3, None), (4, None), (5, 2), (7, None)])
def test_guttman_exhaustive_matches_enumeration(p, flip):
    x = congeneric(80, p, 10 + p, flip)
    want, splits = ref_guttman(x)
    got = _core.guttman_lambdas(x.ravel(), 80, p, 1000, 7)
    assert list(got) == ["lambda1", "lambda2", "lambda3", "lambda4", "lambda5", "lambda6", "beta", "mean_split",
                         "n_splits", "exhaustive"]
    assert got["exhaustive"] is True and got["n_splits"] == len(splits) == math.comb(p, p // 2)
    for key, value in want.items():
        assert got[key] == pytest.approx(value, rel=1e-12, abs=1e-14), key
    assert got["beta"] >= 0.0


def test_guttman_sampled_follows_the_seeded_stream():
    p, budget = 8, 20  # C(8, 4) = 70 > 20: sampled
    x = congeneric(50, p, 3)
    r = np.corrcoef(x, rowvar=False)
    vt = r.sum()
    coef = [abs(4 * r[np.ix_(a, [j for j in range(p) if j not in a])].sum() / vt) for a in lcg_splits(p, budget, 99)]
    got = _core.guttman_lambdas(x.ravel(), 50, p, budget, 99)
    assert got["exhaustive"] is False and got["n_splits"] == budget
    assert got["lambda4"] == pytest.approx(max(coef), rel=1e-12)
    assert got["beta"] == pytest.approx(min(coef), rel=1e-12)
    assert got["mean_split"] == pytest.approx(np.mean(coef), rel=1e-12)
    assert _core.guttman_lambdas(x.ravel(), 50, p, budget, 0) == _core.guttman_lambdas(x.ravel(), 50, p, budget, 1)
    # p = 3 has three splits: a budget of 2 samples.
    small = _core.guttman_lambdas(congeneric(20, 3, 4).ravel(), 20, 3, 2, 5)
    assert (small["exhaustive"], small["n_splits"]) == (False, 2)


def test_tenberge_mu_agrees_with_lambdas():
    x = congeneric(70, 5, 8)
    r = np.corrcoef(x, rowvar=False)
    off = r[~np.eye(5, dtype=bool)]
    vt, q = r.sum(), 5 / 4
    want = [q * off.sum() / vt,
            (off.sum() + math.sqrt(q * (off ** 2).sum())) / vt,
            (off.sum() + math.sqrt((off ** 2).sum() + math.sqrt(q * (off ** 4).sum()))) / vt,
            (off.sum() + math.sqrt((off ** 2).sum() + math.sqrt((off ** 4).sum() + math.sqrt(q * (off ** 8).sum()))))
            / vt]
    got = _core.tenberge_mu(x.ravel(), 70, 5)
    assert list(got) == ["mu0", "mu1", "mu2", "mu3"]
    np.testing.assert_allclose(list(got.values()), want, rtol=1e-13)
    lam = _core.guttman_lambdas(x.ravel(), 70, 5, 100, 1)
    assert got["mu0"] == pytest.approx(lam["lambda3"], rel=1e-13)
    assert got["mu1"] == pytest.approx(lam["lambda2"], rel=1e-13)


GOOD = congeneric(10, 3, 2).ravel()
DUP = np.column_stack([np.arange(6.0), np.arange(6.0), [3.0, 1, 4, 1, 5, 9]]).ravel()
CONST = np.column_stack([np.arange(6.0), np.ones(6), [3.0, 1, 4, 1, 5, 9]]).ravel()
# Rows summing to 0: the correlations add up to 0 in exact arithmetic and to -4.4e-16 in rounding.
ZERO_SUM = np.array([[-3.0, -1, 4], [-3, -2, 5], [-2, -2, 4]]).ravel()


@pytest.mark.parametrize("name", ["guttman_lambdas", "tenberge_mu"])
@pytest.mark.parametrize("data,n,p,message", [
    (GOOD, 2, 3, "{f} needs n_persons >= 3"),
    (GOOD, 10, 2, "{f} needs n_items >= 3"),
    (GOOD, 2**62, 8, "data dimensions overflow usize"),
    (GOOD[:-1], 10, 3, "data length 29 does not match n_persons * n_items = 30"),
    (np.where(np.arange(30) == 4, np.nan, GOOD), 10, 3, "data must be finite (no NaN/inf; complete data required)"),
    (CONST, 6, 3, "column 1 has zero variance; Pearson correlation undefined"),
])
def test_matrix_messages(name, data, n, p, message):
    args = (data, n, p, 10, 0) if name == "guttman_lambdas" else (data, n, p)
    with pytest.raises(ValueError, match=re.escape(message.format(f=name))):
        getattr(_core, name)(*args)


def test_guttman_specific_messages():
    with pytest.raises(ValueError, match=re.escape("n_sample_splits must be >= 1")):
        _core.guttman_lambdas(GOOD, 2**62, 8, 0, 0)  # before the overflow check
    with pytest.raises(ValueError, match=re.escape(
            "correlation matrix is singular (column 1 is a combination of the columns before it); lambda6 (SMC) "
            "requires an invertible correlation matrix")):
        _core.guttman_lambdas(DUP, 6, 3, 10, 0)
    message = ("sum of the correlation matrix is -0.0000000000000004440892098500626; "
               "total-score variance must be positive")
    for call in (lambda: _core.guttman_lambdas(ZERO_SUM, 3, 3, 10, 0), lambda: _core.tenberge_mu(ZERO_SUM, 3, 3)):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()
