import math
import re

import numpy as np
import pytest
from scipy import special

from vozo_ortavel import _core

from fitstats_reference import gh_rule


def sim_grm(n, ni, k, seed):
    rng = np.random.default_rng(seed)
    slope = rng.uniform(0.8, 1.6, ni)
    cp = -np.sort(rng.normal(0, 1, (ni, k - 1)), axis=1)
    th = rng.normal(size=n)
    y = np.empty((n, ni), np.int64)
    for i in range(ni):
        pc = 1 / (1 + np.exp(-(slope[i] * th[:, None] + cp[i])))
        y[:, i] = (rng.uniform(size=n)[:, None] < pc).sum(1)
    return y, slope, cp


def grm_logp(slope, cps, t):
    cum = 1 / (1 + np.exp(-(slope * t + cps)))
    cum = np.concatenate([[1.0], cum, [0.0]])
    return np.log(cum[:-1] - cum[1:])


def test_poly_person_fit_reference():
    y, slope, cp = sim_grm(30, 6, 3, 1)
    obs = np.ones(y.shape, bool)
    obs[0, 1:] = False  # one observed item: NaN statistics
    r = _core.poly_person_fit(y.ravel(), 30, 6, 3, slope, cp.ravel(), observed=obs.ravel(), prior_mean=0.3,
                              prior_sd=1.5)
    assert list(r) == ["lz", "lz_star", "theta_eap", "flagged"]
    z, w = gh_rule(21)
    for p in range(30):
        items = np.where(obs[p])[0]
        post = w * np.exp([sum(grm_logp(slope[i], cp[i], t)[y[p, i]] for i in items) for t in z])
        t = np.sum(post * z) / post.sum()
        assert r["theta_eap"][p] == pytest.approx(t, abs=1e-10)
        if len(items) < 2:
            assert math.isnan(r["lz"][p]) and not r["flagged"][p]
            continue
        W = V = C = I = 0.0
        for i in items:
            l = grm_logp(slope[i], cp[i], t)
            d = (grm_logp(slope[i], cp[i], t + 1e-4) - grm_logp(slope[i], cp[i], t - 1e-4)) / 2e-4
            pk = np.exp(l)
            e = np.sum(pk * l)
            W += l[y[p, i]] - e
            V += np.sum(pk * l * l) - e * e
            C += np.sum(pk * l * d)
            I += np.sum(pk * d * d)
        assert r["lz"][p] == pytest.approx(W / math.sqrt(V), rel=1e-6)
        star = (W + C / I * (-(t - 0.3) / 1.5 ** 2)) / math.sqrt(V - C * C / I)
        assert r["lz_star"][p] == pytest.approx(star, rel=1e-6)
        assert r["flagged"][p] == (star < -1.645)
    with pytest.raises(ValueError, match=re.escape("prior_sd must be positive")):
        _core.poly_person_fit(y.ravel(), 30, 6, 3, slope, cp.ravel(), prior_sd=math.nan)
    with pytest.raises(ValueError, match=re.escape("y must have length n_persons * n_items")):
        _core.poly_person_fit(y.ravel(), 31, 6, 3, slope, cp.ravel())
    empty = _core.poly_person_fit(np.zeros(0, np.int64), 0, 6, 3, slope, cp.ravel())
    assert empty == {"lz": [], "lz_star": [], "theta_eap": [], "flagged": []}


def u3_reference(y, k):
    n, ni = y.shape
    w = np.zeros((ni, k))
    for i in range(ni):
        for c in range(1, k):
            p = np.mean(y[:, i] >= c)
            w[i, c] = w[i, c - 1] + (math.log(p / (1 - p)) if 0 < p < 1 else 0.0)
    # brute-force bounds over all category vectors
    import itertools
    best = {}
    for combo in itertools.product(range(k), repeat=ni):
        s = sum(combo)
        v = sum(w[i, c] for i, c in enumerate(combo))
        lo, hi = best.get(s, (math.inf, -math.inf))
        best[s] = (min(lo, v), max(hi, v))
    out = []
    for row in y:
        x = row.sum()
        lo, hi = best[x]
        d = 1.0 if x in (0, (k - 1) * ni) else hi - lo
        out.append((hi - sum(w[i, c] for i, c in enumerate(row))) / d if d > 1e-9 else math.nan)
    return out


def test_u3_person_fit_brute_force():
    y, slope, cp = sim_grm(60, 4, 3, 2)
    r = _core.u3_person_fit(y.ravel(), 60, 4, 3, cutoff=0.3)
    np.testing.assert_allclose(r["u3poly"], u3_reference(y, 3), rtol=1e-10, atol=1e-12)
    assert r["total_score"] == list(y.sum(1))
    assert r["flagged"] == [v >= 0.3 for v in r["u3poly"]]
    # a person missing an item is scored on the items it answered
    obs = np.ones(y.shape, bool)
    obs[5, 2] = False
    yy = y.copy()
    yy[5, 2] = -7
    m = _core.u3_person_fit(yy.ravel(), 60, 4, 3, observed=obs.ravel())
    assert m["total_score"][5] == y[5].sum() - y[5, 2]
    assert 0 <= m["u3poly"][5] <= 1 or math.isnan(m["u3poly"][5])
    none = _core.u3_person_fit(y.ravel(), 60, 4, 3, observed=np.zeros(240, bool))
    assert all(math.isnan(v) for v in none["u3poly"]) and none["total_score"] == [0] * 60
    with pytest.raises(ValueError, match=re.escape("cutoff must be finite")):
        _core.u3_person_fit(y.ravel(), 60, 4, 3, cutoff=math.inf)
    with pytest.raises(ValueError, match=re.escape("y must have length n_persons * n_items")):
        _core.u3_person_fit(y.ravel(), 61, 4, 3)


def test_u3_bootstrap_cutoff():
    _, slope, cp = sim_grm(5, 5, 3, 3)
    a = _core.u3_bootstrap_cutoff(40, 5, 3, slope, cp.ravel(), model="grm", n_rep=20, seed=0)
    assert a == _core.u3_bootstrap_cutoff(40, 5, 3, slope, cp.ravel(), model="grm", n_rep=20, seed=1)
    assert 0 < a < 1
    assert _core.u3_bootstrap_cutoff(40, 5, 3, slope, cp.ravel(), model="grm", alpha=0.5, n_rep=20) < a
    # the same stream drawn in Python: standard-normal thetas and inverse-cdf categories
    mask = (1 << 64) - 1
    s = 1

    def unif():
        nonlocal s
        s = (s * 6364136223846793005 + 1442695040888963407) & mask
        return (s >> 11) * 2.0 ** -53

    ys = np.empty((40, 5), np.int64)
    for p in range(40):
        u1, u2 = unif(), unif()
        th = math.sqrt(-2 * math.log(max(u1, 1e-12))) * math.cos(2 * math.pi * u2)
        for i in range(5):
            cum = np.cumsum(np.exp(grm_logp(slope[i], cp[i], th)))
            u = unif()
            ys[p, i] = int(np.argmax(u <= cum)) if np.any(u <= cum) else 2
    pool = np.sort([v for v in _core.u3_person_fit(ys.ravel(), 40, 5, 3)["u3poly"] if np.isfinite(v)])
    one = _core.u3_bootstrap_cutoff(40, 5, 3, slope, cp.ravel(), model="grm", n_rep=1)
    assert one == pytest.approx(np.quantile(pool, 0.95), rel=1e-12)
    for kw, msg in [(dict(n_persons=0), "need at least one person and item"), (dict(alpha=1.0), "alpha must be in (0, 1)"),
                    (dict(n_rep=0), "n_rep must be >= 1"), (dict(model="pcm"), "model must be grm or gpcm, got pcm"),
                    (dict(n_rep=500001), "n_rep * n_persons * n_items 100000200 exceeds the cap 100000000")]:
        args = dict(n_persons=40, n_items=5, n_cat=3, slope=slope, cat_params=cp.ravel(), model="grm")
        args.update(kw)
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.u3_bootstrap_cutoff(**args)


def test_person_fit_np_indices():
    rng = np.random.default_rng(5)
    x = (rng.uniform(size=(50, 6)) < np.linspace(0.2, 0.85, 6)).astype(float)
    x[0] = 0
    r = _core.py_person_fit_np(x.ravel(), 50, 6)
    assert list(r) == ["g", "gnormed", "nci", "u3", "zu3", "c_sato", "cstar"]
    assert all(isinstance(v, np.ndarray) for v in r.values())
    p = x.mean(0)
    w = np.log(p / (1 - p))
    order = sorted(range(6), key=lambda j: (-p[j], j))
    for i in range(1, 50):
        row = x[i]
        rr = int(row.sum())
        xo = row[order]
        g = sum(xo[b] for a in range(6) for b in range(a + 1, 6) if xo[a] == 0)
        assert r["g"][i] == g
        if 0 < rr < 6:
            assert r["gnormed"][i] == pytest.approx(g / (rr * (6 - rr)))
            mx, mn = np.sort(w)[::-1][:rr].sum(), np.sort(w)[:rr].sum()
            u3 = (mx - row @ w) / (mx - mn)
            assert r["u3"][i] == pytest.approx(u3)
            sw, v = np.sum(w * p * (1 - p)), np.sum(p * (1 - p))
            e = np.sum(p * w) + sw * (rr - p.sum()) / v
            z = np.sum(w ** 2 * p * (1 - p)) - sw ** 2 / v
            assert r["zu3"][i] == pytest.approx((u3 - (mx - e) / (mx - mn)) / math.sqrt(z / (mx - mn) ** 2))
            pm, pn = np.sort(p)[::-1][:rr].sum(), np.sort(p)[:rr].sum()
            assert r["cstar"][i] == pytest.approx((pm - row @ p) / (pm - pn))
            gv = (np.arange(6) < rr).astype(float)
            po = p[order]
            assert r["c_sato"][i] == pytest.approx(1 - np.cov(xo, po)[0, 1] / np.cov(gv, po)[0, 1])
    assert (r["g"][0], r["gnormed"][0], r["nci"][0]) == (0, 0, 0) and math.isnan(r["u3"][0])
    for args, msg in [((np.zeros(5), 2, 3), "x has 5 entries, expected n_persons * n_items = 6"),
                      ((np.zeros(0), 0, 3), "person_fit_np: need at least 1 person"),
                      ((np.zeros(4), 4, 1), "person_fit_np: need at least 2 items"),
                      ((np.array([0, 1, 0.5, 1]), 2, 2),
                       "person_fit_np: entry (1, 0) is 0.5; responses must be exactly 0 or 1 (missing data is out of scope)")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.py_person_fit_np(*args)


def test_u3_category_cap():
    # The score-bound tables grow with the square of n_cat, which the data need not bound.
    y = np.array([0, 1, 1, 0, 1, 0], np.int64)
    assert np.isfinite(_core.u3_person_fit(y, 3, 2, 256)["u3poly"]).any()
    with pytest.raises(ValueError, match=re.escape("n_cat 257 exceeds the cap 256")):
        _core.u3_person_fit(y, 3, 2, 257)


def lz_exact(y, a, eta, theta, mu):
    """l_z and l_z* of one person from the logits, with log P and log(1 - P) as log_expit(+-eta): no clamp."""
    w = special.log_expit(eta) - special.log_expit(-eta)
    v = special.expit(eta) * special.expit(-eta)
    num = np.sum(w * np.where(y == 1, special.expit(-eta), -special.expit(eta)))
    c = np.sum(a * v * w) / np.sum(a * a * v)
    t2 = np.mean(v * (w - c * a) ** 2)
    return num / math.sqrt(np.sum(w * w * v)), (num - c * (theta - mu)) / (math.sqrt(y.size) * math.sqrt(t2))


@pytest.mark.parametrize("far_logit, far_response", [(40.0, 0.0), (-40.0, 1.0), (800.0, 0.0), (1.5, 1.0)],
                         ids=["miss-at-+40", "hit-at--40", "miss-at-+800", "ordinary"])
def test_person_fit_stat_far_item_against_log_expit(far_logit, far_response):
    # One response on an item far from the person: a clamp at 1e-12 would cut its weight (the logit)
    # to 27.6 and raise its variance to 1e-12.
    rng = np.random.default_rng(8)
    ni, theta, mu = 30, 0.4, -0.2
    alpha = np.log(rng.uniform(0.7, 1.8, ni))
    b = rng.normal(0, 0.8, ni)
    b[0] = far_logit - np.exp(alpha[0]) * theta
    y = (rng.uniform(size=ni) < special.expit(np.exp(alpha) * theta + b)).astype(float)
    y[0] = far_response
    r = _core.person_fit_stat(y, np.ones(ni, bool), 1, alpha, b, np.zeros(ni), 0.0, np.zeros(ni, np.int64), "mirt",
                              1, 1, 1e-6, np.array([theta]), np.zeros(1), prior_mean=np.array([mu]))
    lz, lzs = lz_exact(y, np.exp(alpha), np.exp(alpha) * theta + b, theta, mu)
    assert r["lz"][0] == pytest.approx(lz, rel=1e-12)
    assert r["lz_star"][0] == pytest.approx(lzs, rel=1e-12)
    assert r["flagged"] == [lzs < -1.645]
