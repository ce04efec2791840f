"""Stationary distributions, rank centrality, and Luce spectral ranking (one-shot and iterative)."""
import math
import re

import numpy as np
import pytest
from scipy import linalg, optimize

from vozo_ortavel import _core


def f64(x):
    return np.asarray(x, dtype=np.float64)


def u64(x):
    return np.asarray(x, dtype=np.uint64)


def stationary(rates):
    """Stationary masses (sum n) of a rate matrix with zero row sums, by a null-space solve."""
    q = rates - np.diag(rates.sum(axis=1))
    v = linalg.null_space(q.T)[:, 0]
    return v / v.sum() * len(v)


def random_wins(n, seed):
    rng = np.random.default_rng(seed)
    w = rng.integers(0, 5, size=(n, n)).astype(float)
    np.fill_diagonal(w, 0.0)
    return w


def rankings_data(n, count, seed):
    rng = np.random.default_rng(seed)
    groups = [rng.permutation(n)[: rng.integers(2, n + 1)] for _ in range(count)]
    starts = np.cumsum([0] + [len(g) for g in groups])
    return groups, u64(np.concatenate(groups)), u64(starts)


def check_result(r, n):
    assert list(r) == ["params", "weights", "iterations"]
    assert r["weights"].sum() == pytest.approx(n, rel=1e-8)
    assert abs(r["params"].sum()) < 1e-10
    np.testing.assert_allclose(r["params"], np.log(r["weights"]) - np.log(r["weights"]).mean(), atol=1e-12)


# ---- one-shot chains against a plain null-space solve ----

def test_rank_centrality_matches_the_win_ratio_chain():
    n, alpha = 5, 0.3
    wins = random_wins(n, 1)
    c = alpha + wins.T  # c[a, b]: alpha + times b beat a
    rates = np.where(np.eye(n, dtype=bool), 0.0, c / (c + c.T))
    r = _core.rank_centrality(wins.ravel(), n, alpha)
    check_result(r, n)
    assert r["iterations"] == 1
    np.testing.assert_allclose(r["weights"], stationary(rates), rtol=1e-10)


def test_lsr_pairwise_matches_the_luce_chain():
    n, alpha = 5, 0.1
    wins = random_wins(n, 2)
    rates = alpha + wins.T / 2.0  # rate loser -> winner, worths all 1
    r = _core.lsr_pairwise(wins.ravel(), n, alpha=alpha)
    check_result(r, n)
    np.testing.assert_allclose(r["weights"], stationary(rates - np.diag(np.diag(rates))), rtol=1e-10)


def test_lsr_rankings_and_top1_match_their_chains():
    n = 5
    groups, flat, starts = rankings_data(n, 12, 3)
    rates = np.full((n, n), 0.05)
    for g in groups:
        for j in range(len(g) - 1):
            rates[g[j + 1:], g[j]] += 1.0 / (len(g) - j)
    np.fill_diagonal(rates, 0.0)
    r = _core.lsr_rankings(flat, starts, n, alpha=0.05)
    check_result(r, n)
    np.testing.assert_allclose(r["weights"], stationary(rates), rtol=1e-10)

    winners = u64([g[0] for g in groups])
    rates = np.zeros((n, n))
    for g in groups:
        rates[g[1:], g[0]] += 1.0 / len(g)
    r = _core.lsr_top1(winners, u64(np.concatenate([g[1:] for g in groups])),
                       u64(np.cumsum([0] + [len(g) - 1 for g in groups])), n)
    check_result(r, n)
    np.testing.assert_allclose(r["weights"], stationary(rates), rtol=1e-10)


@pytest.mark.parametrize("fn, args, params, weights, iterations", [
    (_core.rank_centrality, (f64([0, 1, 1, 0]), 2), [0, 0], [1, 1], 1),
    (_core.rank_centrality, (f64([0, 1, 0, 0]), 2, 1.0), [math.log(2) / 2, -math.log(2) / 2], [4 / 3, 2 / 3], 1),
    (_core.rank_centrality, (f64([0, 1, 0, 1, 0, 0, 0, 0, 0]), 3, 0.1), [0, 0, 0], [1, 1, 1], 1),
    (_core.lsr_pairwise, (f64([0, 2, 1, 0]), 2), [math.log(2) / 2, -math.log(2) / 2], [4 / 3, 2 / 3], 1),
    (_core.lsr_rankings, (u64([0, 1, 2, 2, 1, 0]), u64([0, 3, 6]), 3), None, [6 / 7, 9 / 7, 6 / 7], 1),
    (_core.lsr_top1, (u64([0, 1]), u64([1, 0]), u64([0, 1, 2]), 2), [0, 0], [1, 1], 1),
    (_core.ilsr_pairwise, (f64([0, 1, 1, 0]), 2), [0, 0], [1, 1], 2),
    (_core.ilsr_pairwise, (f64([0, 2, 1, 0]), 2), [math.log(2) / 2, -math.log(2) / 2], [4 / 3, 2 / 3], 2),
    (_core.ilsr_pairwise, (f64([0, 2, 1, 1, 0, 3, 2, 1, 0]), 3), [0, 0.183434, -0.183434],
     [0.988878, 1.187974, 0.823148], 12),
])
def test_small_closed_form_cases(fn, args, params, weights, iterations):
    r = fn(*args)
    if params is not None:
        np.testing.assert_allclose(r["params"], params, atol=1e-6)
    np.testing.assert_allclose(r["weights"], weights, rtol=1e-6)
    assert r["iterations"] == iterations


# ---- iterative forms reach the maximum-likelihood estimates ----

def mle(nll, n):
    res = optimize.minimize(nll, np.zeros(n), method="BFGS", options={"gtol": 1e-11})
    return res.x - res.x.mean()


def test_ilsr_pairwise_is_bradley_terry_maximum_likelihood():
    n = 6
    wins = random_wins(n, 4) + 1.0 - np.eye(n)

    def nll(t):
        d = t[:, None] - t[None, :]
        return -np.sum(wins * (d - np.logaddexp(0.0, d)))

    r = _core.ilsr_pairwise(wins.ravel(), n, tol=1e-12)
    check_result(r, n)
    np.testing.assert_allclose(r["params"], mle(nll, n), atol=1e-6)
    mm = _core.bradley_terry_mm(wins.ravel(), n, tol=1e-13)
    np.testing.assert_allclose(r["params"], mm["params"], atol=1e-8)


def test_ilsr_rankings_is_plackett_luce_maximum_likelihood():
    n = 5
    groups, flat, starts = rankings_data(n, 30, 5)

    def nll(t):
        total = 0.0
        for g in groups:
            for j in range(len(g) - 1):
                total -= t[g[j]] - np.logaddexp.reduce(t[g[j:]])
        return total

    r = _core.ilsr_rankings(flat, starts, n, tol=1e-12)
    check_result(r, n)
    assert r["iterations"] >= 2
    np.testing.assert_allclose(r["params"], mle(nll, n), atol=1e-6)


def test_ilsr_top1_is_luce_choice_maximum_likelihood():
    n = 5
    groups, _, _ = rankings_data(n, 30, 6)

    def nll(t):
        return -sum(t[g[0]] - np.logaddexp.reduce(t[g]) for g in groups)

    winners = u64([g[0] for g in groups])
    losers = u64(np.concatenate([g[1:] for g in groups]))
    starts = u64(np.cumsum([0] + [len(g) - 1 for g in groups]))
    r = _core.ilsr_top1(winners, losers, starts, n, tol=1e-12)
    check_result(r, n)
    np.testing.assert_allclose(r["params"], mle(nll, n), atol=1e-6)


# ---- failures ----

# Without the prior, wins that do not link every object are refused up front, naming the groups.
UNLINKED = "the objects cannot be linked: no object of {} beats one of {}, so "


@pytest.mark.parametrize("fn", ["rank_centrality", "lsr_pairwise", "ilsr_pairwise"])
@pytest.mark.parametrize("wins, n, alpha, msg", [
    ([0.0], 1, 0.0, "lsr_pairwise needs at least 2 objects"),
    ([0.0] * 4, 3, 0.0, "wins must be a row-major 3x3 matrix (9 entries), got 4"),
    ([-1, 0, 0, 0, 0, np.nan, 0, 0, 0], 3, 0.0, "win counts must be nonnegative"),
    ([0, np.nan, 0, 0, 0, 0, 0, 0, 1], 3, 0.0, "win counts must be finite"),
    ([0, 1, 1, 3], 2, 0.0, "diagonal of the wins matrix must be zero"),
    ([0, -0.0, 0, 0], 2, 0.0, "wins matrix has no comparisons"),
    ([0, 1, 1, 0], 2, -1.0, "alpha must be finite and nonnegative"),
    ([0, 1, 1, 0], 2, np.inf, "alpha must be finite and nonnegative"),
    ([0, 1, 0, 0], 2, 0.0, UNLINKED.format("{1}", "{0}")),
    ([0, 1, 0, 1, 0, 0, 0, 0, 0], 3, 0.0, UNLINKED.format("{0, 1}", "{2}")),
])
def test_pairwise_validation(fn, wins, n, alpha, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        getattr(_core, fn)(f64(wins), n, alpha)


@pytest.mark.parametrize("fn", ["lsr_pairwise", "ilsr_pairwise", "rank_centrality"])
def test_an_unlinked_design_of_many_objects_names_the_first_few(fn):
    # one comparison among 2001 objects: 2000 singleton groups, of which the message names ten
    n = 2001
    wins = np.zeros(n * n)
    wins[1] = 1.0
    with pytest.raises(ValueError) as info:
        getattr(_core, fn)(wins, n)
    message = str(info.value)
    assert len(message) < 400, len(message)
    assert "{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ... and 1990 more}" in message
    assert message.endswith("(they fall into 2001 groups: {0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, "
                            "... and 1991 more)")


def test_pairwise_overflow_and_negative_zero_alpha():
    with pytest.raises(ValueError, match=re.escape(
            "rank_centrality counts overflow (alpha + count or ratio denominator is not finite)")):
        _core.rank_centrality(f64([0, 1e308, 1e308, 0]), 2)
    with pytest.raises(ValueError, match=re.escape("LSR Markov chain has non-finite transition rates (overflow)")):
        _core.lsr_pairwise(np.full(9, 1e308) * (1 - np.eye(3).ravel()), 3, 1e308)
    assert _core.rank_centrality(f64([0, 1, 1, 0]), 2, -0.0)["weights"].tolist() == [1.0, 1.0]


DIV = "rejected here as a documented divergence)"


@pytest.mark.parametrize("rankings, starts, n, alpha, msg", [
    ([0, 1], [0, 2], 1, 0.0, "lsr_rankings needs at least 2 items"),
    ([0, 1], [0, 2], 10001, 0.0, "n = 10001 exceeds the 10000-item cap for the dense O(n^2) chain"),
    ([0, 1], [0], 2, 0.0, "rankings data is empty (need at least one ranking)"),
    ([0, 1], [1, 2], 2, 0.0, "starts[0] must be 0"),
    ([0, 1], [0, 3], 2, 0.0, "starts must end at rankings.len()"),
    ([0, 1, 0, 1], [0, 2, 1, 4], 2, 0.0, "starts must be nondecreasing"),
    ([0, 1, 0, 1], [0, 5, 3, 4], 2, 0.0, "starts must be nondecreasing"),
    ([0], [0, 1], 2, 0.0, "each ranking needs at least 2 items (choix silently no-ops shorter rankings; " + DIV),
    ([0, 1], [0, 0, 2], 2, 0.0, "each ranking needs at least 2 items (choix silently no-ops shorter rankings; " + DIV),
    ([0, 2], [0, 2], 2, 0.0, "item index 2 out of range for n = 2"),
    ([0, 1, 0], [0, 3], 2, 0.0,
     "duplicate item within a ranking (choix accepts duplicates when the chain stays connected; " + DIV),
    ([0, 1], [0, 2], 2, np.nan, "alpha must be finite and nonnegative"),
    ([0, 1, 2], [0, 3], 3, 0.0, "the objects cannot be linked: no object of {1, 2} is ranked above one of {0}, so "),
])
def test_rankings_validation(rankings, starts, n, alpha, msg):
    for fn in (_core.lsr_rankings, _core.ilsr_rankings):
        with pytest.raises(ValueError, match=re.escape(msg)):
            fn(u64(rankings), u64(starts), n, alpha)


@pytest.mark.parametrize("winners, losers, starts, n, msg", [
    ([0], [1], [0, 1], 1, "lsr_top1 needs at least 2 items"),
    ([0], [1], [0, 1], 10001, "n = 10001 exceeds the 10000-item cap for the dense O(n^2) chain"),
    ([0], [1], [0], 2, "top-1 data is empty (need at least one observation)"),
    ([0, 1], [1], [0, 1], 2, "winners.len() must equal starts.len() - 1"),
    ([0], [1], [1, 1], 2, "starts[0] must be 0"),
    ([0], [1], [0, 2], 2, "starts must end at losers.len()"),
    ([0, 1], [1, 0, 1], [0, 5, 3], 2, "starts must be nondecreasing"),
    ([0, 1], [1], [0, 0, 1], 2,
     "empty loser set (choix silently no-ops the observation; " + DIV),
    ([5, 1], [1], [0, 0, 1], 2,
     "empty loser set (choix silently no-ops the observation; " + DIV),
    ([2], [1], [0, 1], 2, "winner index 2 out of range for n = 2"),
    ([0], [3], [0, 1], 2, "loser index 3 out of range for n = 2"),
    ([0], [1, 0], [0, 2], 2,
     "winner appears in its own loser set (choix accepts this, silently inflating the denominator; " + DIV),
    ([0], [1, 1], [0, 2], 3,
     "duplicate loser within an observation (choix accepts duplicates, inflating the denominator and "
     "double-counting the edge; " + DIV),
])
def test_top1_validation(winners, losers, starts, n, msg):
    for fn in (_core.lsr_top1, _core.ilsr_top1):
        with pytest.raises(ValueError, match=re.escape(msg)):
            fn(u64(winners), u64(losers), u64(starts), n)


def test_same_item_in_two_rankings_is_accepted_and_int64_is_refused():
    assert _core.lsr_rankings(u64([0, 1, 1, 0]), u64([0, 2, 4]), 2)["weights"].tolist() == [1.0, 1.0]
    with pytest.raises(TypeError):
        _core.lsr_rankings(np.array([0, 1, 1, 0], dtype=np.int64), u64([0, 2, 4]), 2)
    with pytest.raises(ValueError, match=re.escape("alpha must be finite and nonnegative")):
        _core.lsr_top1(u64([0]), u64([1]), u64([0, 1]), 2, -1.0)


ILSR = [
    ("ilsr_pairwise", (f64([0, 2, 1, 1, 0, 3, 2, 1, 0]), 3)),
    ("ilsr_rankings", (u64([0, 1, 2, 2, 1, 0]), u64([0, 3, 6]), 3)),
    ("ilsr_top1", (u64([0, 1]), u64([1, 0]), u64([0, 1, 2]), 2)),
]


@pytest.mark.parametrize("name, args", ILSR)
def test_iterative_controls(name, args):
    fn = getattr(_core, name)
    with pytest.raises(ValueError, match=re.escape(f"{name} did not converge after 1 iterations")):
        fn(*args, max_iter=1)
    for kw in ({"tol": 0.0}, {"tol": -0.0}, {"tol": np.nan}, {"tol": 0.0, "max_iter": 0}):
        with pytest.raises(ValueError, match=re.escape("tol must be finite and positive")):
            fn(*args, **kw)
    with pytest.raises(ValueError, match=re.escape("max_iter must be at least 1")):
        fn(*args, max_iter=0)
    # A tolerance that is never met runs to the limit, so the limit is capped.
    with pytest.raises(ValueError, match=re.escape("max_iter 100001 exceeds the cap 100000")):
        fn(*args, max_iter=100001, tol=5e-324)
    with pytest.raises(ValueError, match="alpha must be finite and nonnegative"):
        fn(*args, alpha=-1.0, tol=0.0)
