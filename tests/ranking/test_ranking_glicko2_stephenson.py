"""Glicko-2 and Stephenson rating engines."""
import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core

Q = math.log(10) / 400


def u64(x):
    return np.asarray(x, dtype=np.uint64)


def f64(x):
    return np.asarray(x, dtype=np.float64)


def schedule(periods, white, black, score, gamma=None):
    g = np.zeros(len(periods)) if gamma is None else f64(gamma)
    return u64(periods), u64(white), u64(black), f64(score), g


def glickman_example():
    """Player 0 (1500, RD 200) beats 1400/30 and loses to 1550/100 and 1700/300 in one period."""
    return schedule([1, 1, 1], [0, 0, 0], [1, 2, 3], [1.0, 0.0, 0.0]), f64([1500, 1400, 1550, 1700]), \
        f64([200, 30, 100, 300])


def test_glicko2_reproduces_glickmans_worked_example():
    sched, rating, dev = glickman_example()
    r = _core.glicko2_rating(*sched, rating, dev, np.full(4, 0.06), 0.5, 350.0)
    assert list(r) == ["ratings", "deviations", "volatilities", "games", "wins", "draws", "losses", "lag"]
    assert r["ratings"][0] == pytest.approx(1464.06, abs=0.01)
    assert r["deviations"][0] == pytest.approx(151.52, abs=0.01)
    assert r["volatilities"][0] == pytest.approx(0.05999, abs=1e-5)
    assert r["games"].dtype == np.uint64 and r["games"].tolist() == [3, 1, 1, 1]
    assert r["wins"].tolist() == [1, 0, 1, 1] and r["losses"].tolist() == [2, 1, 0, 0]


def test_stephenson_without_extras_reproduces_glickmans_glicko_example():
    sched, rating, dev = glickman_example()
    zeros = u64([0] * 4)
    r = _core.stephenson_rating(*sched, rating, dev, zeros, zeros, 0.0, 0.0, 0.0, 0.0, 350.0)
    assert list(r) == ["ratings", "deviations", "games", "wins", "draws", "losses", "lag"]
    assert r["ratings"][0] == pytest.approx(1464, abs=0.5)
    assert r["deviations"][0] == pytest.approx(151.4, abs=0.05)


# ---- plain re-statements of the period loop, for multi-period schedules ----

def periods_of(p):
    order = sorted(range(len(p)), key=lambda j: p[j])  # stable
    out = []
    for j in order:
        if out and p[out[-1][0]] == p[j]:
            out[-1].append(j)
        else:
            out.append([j])
    return out


def advance_lag(games, lag, played):
    for i in range(len(lag)):
        if games[i]:
            lag[i] += 1
        if i in played:
            lag[i] = 0


def ref_glicko2(p, w, b, s, gam, r0, d0, v0, tau, rdmax):
    n = len(r0)
    cap = rdmax * Q
    mu = [(x - 1500) * Q for x in r0]
    phi2 = [(x * Q) ** 2 for x in d0]
    sig = list(v0)
    games, lag = [0] * n, [0] * n
    for per in periods_of(p):
        played = {int(w[j]) for j in per} | {int(b[j]) for j in per}
        for i in played:
            phi2[i] = min(phi2[i] + sig[i] ** 2 * lag[i], cap * cap)
        g = [1 / math.sqrt(1 + 3 * x / math.pi ** 2) for x in phi2]
        U, S = [0.0] * n, [0.0] * n
        for j in per:
            for me, op, sc, adv in ((w[j], b[j], s[j], gam[j] * Q), (b[j], w[j], 1 - s[j], -gam[j] * Q)):
                e = 1 / (1 + math.exp(-g[op] * (mu[me] - mu[op] + adv)))
                U[me] += g[op] ** 2 * e * (1 - e)
                S[me] += g[op] * (sc - e)
            games[w[j]] += 1
            games[b[j]] += 1
        if tau > 0:
            for i in sorted(played):
                v = 1 / U[i]
                delta = v * S[i]
                a = math.log(sig[i] ** 2)

                def f(x):
                    ex = math.exp(x)
                    return ex * (delta ** 2 - phi2[i] - v - ex) / (2 * (phi2[i] + v + ex) ** 2) - (x - a) / tau ** 2

                A = a
                if delta ** 2 > phi2[i] + v:
                    B = math.log(delta ** 2 - phi2[i] - v)
                else:
                    k = 1
                    while f(a - k * tau) < 0:
                        k += 1
                    B = a - k * tau
                fA, fB = f(A), f(B)
                while abs(B - A) > 1e-6:
                    C = A + (A - B) * fA / (fB - fA)
                    fC = f(C)
                    if fC * fB <= 0:
                        A, fA = B, fB
                    else:
                        fA /= 2
                    B, fB = C, fC
                sig[i] = min(math.exp(A / 2), cap)
        for i in played:
            phi2[i] += sig[i] ** 2
        for i in range(n):
            phi2[i] = min(1 / (1 / phi2[i] + U[i]), cap * cap)
            mu[i] += phi2[i] * S[i]
        advance_lag(games, lag, played)
    return [m / Q + 1500 for m in mu], [math.sqrt(x) / Q for x in phi2], sig, games, lag


def ref_stephenson(p, w, b, s, gam, r0, d0, g0, l0, cval, hval, bval, lam, rdmax):
    n = len(r0)
    r = list(r0)
    V = [x * x for x in d0]
    games, lag = [int(x) for x in g0], [int(x) for x in l0]
    q2, g3 = Q * Q, 3 * Q * Q / math.pi ** 2
    for per in periods_of(p):
        c = [0] * n
        for j in per:
            c[w[j]] += 1
            c[b[j]] += 1
        for i in range(n):
            if c[i]:
                V[i] = min(V[i] + cval ** 2 * (lag[i] + 1), rdmax ** 2)
        g = [1 / math.sqrt(1 + g3 * x) for x in V]
        D, H, N = [0.0] * n, [0.0] * n, [0.0] * n
        for j in per:
            for me, op, sc, adv in ((w[j], b[j], s[j], gam[j]), (b[j], w[j], 1 - s[j], -gam[j])):
                e = 1 / (1 + 10 ** (-g[op] * (r[me] - r[op] + adv) / 400))
                H[me] += g[op] ** 2 * q2 * e * (1 - e)
                D[me] += g[op] * (bval / 100 + sc - e)
                N[me] += r[op] - r[me]
            games[w[j]] += 1
            games[b[j]] += 1
        for i in range(n):
            V[i] = 1 / (H[i] + 1 / (V[i] + hval ** 2 * c[i]))
            r[i] += V[i] * Q * D[i]
            if c[i]:
                r[i] += lam / 100 * N[i] / c[i]
        advance_lag(games, lag, {i for i in range(n) if c[i]})
    return r, [math.sqrt(x) for x in V], games, lag


def random_schedule(n, g, seed):
    rng = np.random.default_rng(seed)
    p = rng.choice([3, 9, 4, 20, 7], size=g)  # unsorted labels, five periods
    w = rng.integers(0, n, size=g)
    b = (w + rng.integers(1, n, size=g)) % n
    s = rng.choice([0.0, 0.5, 1.0, 0.75], size=g)
    gam = rng.normal(0, 30, size=g)
    return p, w, b, s, gam


@pytest.mark.parametrize("tau", [0.0, 0.5, 1.2])
def test_glicko2_multi_period_schedule(tau):
    n = 7
    p, w, b, s, gam = random_schedule(n, 25, 11)
    rng = np.random.default_rng(12)
    r0, d0, v0 = rng.normal(1500, 200, n), rng.uniform(50, 350, n), rng.uniform(0.03, 0.09, n)
    r = _core.glicko2_rating(*schedule(p, w, b, s, gam), r0, d0, v0, tau, 350.0)
    ratings, devs, vols, games, lag = ref_glicko2(p, w, b, s, gam, r0, d0, v0, tau, 350.0)
    np.testing.assert_allclose(r["ratings"], ratings, rtol=1e-10)
    np.testing.assert_allclose(r["deviations"], devs, rtol=1e-10)
    np.testing.assert_allclose(r["volatilities"], vols, rtol=1e-8)
    assert r["games"].tolist() == games and r["lag"].tolist() == lag
    if tau == 0.0:
        assert r["volatilities"].tolist() == v0.tolist()


def test_stephenson_multi_period_schedule():
    n = 7
    p, w, b, s, gam = random_schedule(n, 25, 21)
    rng = np.random.default_rng(22)
    r0, d0 = rng.normal(1500, 200, n), rng.uniform(50, 300, n)
    g0, l0 = rng.integers(0, 5, n), rng.integers(0, 4, n)
    args = (13.0, 2.5, -4.0, 3.0, 300.0)
    r = _core.stephenson_rating(*schedule(p, w, b, s, gam), r0, d0, u64(g0), u64(l0), *args)
    ratings, devs, games, lag = ref_stephenson(p, w, b, s, gam, r0, d0, g0, l0, *args)
    np.testing.assert_allclose(r["ratings"], ratings, rtol=1e-11)
    np.testing.assert_allclose(r["deviations"], devs, rtol=1e-11)
    assert r["games"].tolist() == games and r["lag"].tolist() == lag
    assert r["draws"].sum() == 2 * np.sum(s == 0.5)


def test_stephenson_bonus_and_neighbourhood_terms():
    sched = schedule([1, 1], [0, 0], [1, 2], [0.5, 0.0])
    zeros = u64([0, 0, 0])
    dev = f64([100, 100, 100])
    base = dict(cval=0.0, hval=0.0, bval=0.0, lambda_=0.0, rdmax=350.0)
    plain = _core.stephenson_rating(*sched, f64([1500, 1600, 1600]), dev, zeros, zeros, **base)
    pulled = _core.stephenson_rating(*sched, f64([1500, 1600, 1600]), dev, zeros, zeros, **{**base, "lambda_": 2.0})
    assert pulled["ratings"][0] - plain["ratings"][0] == pytest.approx(2.0, rel=1e-9)
    draw = schedule([1], [0], [1], [0.5])
    bonus = _core.stephenson_rating(*draw, f64([1500, 1500]), f64([100, 100]), u64([0, 0]), u64([0, 0]),
                                    **{**base, "bval": 10.0})
    assert bonus["ratings"][0] > 1500 and bonus["ratings"][1] > 1500
    # A player entering with games counted ages even without playing.
    idle = _core.stephenson_rating(*schedule([1, 2, 3], [0, 0, 0], [1, 1, 1], [1.0, 0.0, 0.5]),
                                   f64([1500] * 3), f64([100] * 3), u64([0, 0, 4]), u64([0, 0, 1]), **base)
    assert idle["lag"].tolist() == [0, 0, 4] and idle["games"].tolist() == [3, 3, 4]
    assert idle["ratings"][2] == 1500.0 and idle["deviations"][2] == 100.0


def test_stephenson_reduces_to_glicko():
    if not hasattr(_core, "glicko_rating"):
        pytest.skip("glicko_rating not built")
    n = 6
    p, w, b, s, gam = random_schedule(n, 20, 31)
    r0, d0 = np.linspace(1300, 1700, n), np.linspace(80, 300, n)
    zeros = u64([0] * n)
    st = _core.stephenson_rating(*schedule(p, w, b, s, gam), r0, d0, zeros, zeros, 20.0, 0.0, 0.0, 0.0, 320.0)
    gl = _core.glicko_rating(*schedule(p, w, b, s, gam), r0, d0, 20.0, 320.0)
    np.testing.assert_allclose(st["ratings"], gl["ratings"], rtol=1e-14)
    np.testing.assert_allclose(st["deviations"], gl["deviations"], rtol=1e-14)


# ---- validation ----

S1 = schedule([1], [0], [1], [1.0])
R2, D2, V2, Z2 = f64([1500, 1500]), f64([100, 100]), f64([0.06, 0.06]), u64([0, 0])


@pytest.mark.parametrize("sched, rating, dev, vol, tau, rdmax, msg", [
    (schedule([], [0], [1], [1.0]), R2, D2, V2, 0.5, 350.0, "glicko2_rating: at least one game is required"),
    (schedule([1], [0, 1], [1], [1.0]), R2, D2, V2, 0.5, 350.0,
     "glicko2_rating: length mismatch (periods 1, white 2, black 1, score 1, gamma 1)"),
    (S1, f64([1500]), D2, V2, 0.5, 350.0, "glicko2_rating: at least two players are required"),
    (S1, R2, f64([100]), V2, 0.5, 350.0,
     "glicko2_rating: init_rating (len 2), init_dev (len 1), and init_vol (len 2) must match"),
    (S1, R2, D2, V2, 0.5, 0.0, "glicko2_rating: rdmax 0 must be finite and > 0"),
    (S1, R2, D2, V2, -0.5, 350.0, "glicko2_rating: tau -0.5 must be finite and >= 0"),
    (S1, f64([1500, np.inf]), D2, V2, 0.5, 350.0, "glicko2_rating: init_rating[1] is not finite"),
    (S1, R2, f64([100, 0]), V2, 0.5, 350.0, "glicko2_rating: init_dev[1] = 0 must be finite and > 0"),
    (S1, R2, f64([400, 100]), V2, 0.5, 350.0, "glicko2_rating: init_dev[0] = 400 exceeds rdmax 350"),
    (S1, R2, D2, f64([0.06, np.nan]), 0.5, 350.0, "glicko2_rating: init_vol[1] = NaN must be finite and > 0"),
    (S1, R2, D2, f64([3.0, 0.06]), 0.5, 350.0,
     f"glicko2_rating: init_vol[0] = 3 exceeds ln(10)/400 * rdmax = {350.0 * Q!r}"),
    (schedule([1], [0], [2], [1.0]), R2, D2, V2, 0.5, 350.0,
     "glicko2_rating: game 0 has player index out of range (white 0, black 2, n 2)"),
    (schedule([1], [0], [1], [np.nan]), R2, D2, V2, 0.5, 350.0, "glicko2_rating: game 0 has score NaN outside [0, 1]"),
])
def test_glicko2_validation(sched, rating, dev, vol, tau, rdmax, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.glicko2_rating(*sched, rating, dev, vol, tau, rdmax)


def test_glicko2_volatility_cap_passes_at_the_limit():
    cap = 350.0 * Q
    r = _core.glicko2_rating(*S1, R2, D2, f64([cap, 0.06]), -0.0, 350.0)
    assert r["volatilities"][0] == cap


BIG = 2**64 - 1


@pytest.mark.parametrize("games, lag, params, dev, msg", [
    (u64([0]), Z2, (0, 0, 0, 0, 350), D2,
     "stephenson_rating: init_rating (len 2), init_dev (len 2), init_games (len 1), and init_lag (len 2) must match"),
    (u64([0, BIG]), Z2, (0, 0, 0, 0, -1), D2,
     "stephenson_rating: init_games/init_lag for player 1 is too large to update without u64 overflow"),
    (Z2, u64([BIG, 0]), (0, 0, 0, 0, 350), D2,
     "stephenson_rating: init_games/init_lag for player 0 is too large to update without u64 overflow"),
    (Z2, Z2, (0, 0, 0, 0, np.inf), D2, "stephenson_rating: rdmax inf must be finite and > 0"),
    (Z2, Z2, (-1, 0, 0, 0, 350), D2, "stephenson_rating: cval -1 must be finite and >= 0"),
    (Z2, Z2, (0, -2.5, 0, 0, 350), D2, "stephenson_rating: hval -2.5 must be finite and >= 0"),
    (Z2, Z2, (0, 0, np.nan, 0, 350), D2, "stephenson_rating: bval NaN must be finite"),
    (Z2, Z2, (0, 0, 0, -np.inf, 350), D2, "stephenson_rating: lambda -inf must be finite"),
    (Z2, Z2, (0, 0, 0, 0, 350), f64([-1, 100]), "stephenson_rating: init_dev[0] = -1 must be finite and > 0"),
    (Z2, Z2, (0, 0, 0, 0, 350), f64([100, 350.5]), "stephenson_rating: init_dev[1] = 350.5 exceeds rdmax 350"),
])
def test_stephenson_validation(games, lag, params, dev, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.stephenson_rating(*S1, R2, dev, games, lag, *params)


def test_stephenson_overflow_bound_is_exact():
    r = _core.stephenson_rating(*S1, R2, D2, u64([BIG - 1, 0]), u64([0, BIG - 1]), -0.0, -0.0, 0, 0, 350.0)
    assert r["games"].tolist() == [BIG, 1] and r["lag"].tolist() == [0, 0]


def test_glicko2_volatility_loops_are_capped():
    # A tau far below the spacing of the doubles near ln(sigma^2) leaves a - k tau equal to a for
    # ~1e9 steps: the bracket search stops at its cap instead of running for hours.
    args = (np.array([1], np.uint64), np.array([0], np.uint64), np.array([1], np.uint64), np.array([0.5]),
            np.array([0.0]), np.array([1500.0, 1500.0]), np.array([100.0, 100.0]), np.array([0.06, 0.06]))
    with pytest.raises(ValueError, match=re.escape(
            "glicko2_rating: volatility bracket search for player 0 exceeds the cap of 1000000 steps")):
        _core.glicko2_rating(*args, 1e-25, 350.0)
    assert len(_core.glicko2_rating(*args, 1e-12, 350.0)["volatilities"]) == 2
