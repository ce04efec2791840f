import math
import re

import numpy as np
import pytest
from scipy import special, stats

from vozo_ortavel import _core

from fitstats_reference import gh_rule


def sim(n, ni, seed, n_dims=1):
    rng = np.random.default_rng(seed)
    alpha = np.log(rng.uniform(0.7, 1.8, ni))
    b = rng.normal(0, 0.8, ni)
    fid = np.arange(ni) % n_dims
    th = rng.normal(size=(n, n_dims))
    p = 1 / (1 + np.exp(-(np.exp(alpha) * th[:, fid] + b)))
    y = (rng.uniform(size=(n, ni)) < p).astype(float)
    return y, alpha, b, fid.astype(np.int64), th


def bank(alpha, b, fid, n_dims=1, model="mirt"):
    ni = len(b)
    return dict(alpha=alpha, b=b, zeta=np.zeros(ni), tau=0.0, factor_id=fid, model=model, n_dims=n_dims,
                latent_dim=1, eps_distance=1e-6)


def prior(n_dims=1):
    return dict(prior_mean=np.zeros(n_dims), prior_sd=np.ones(n_dims))


def test_adjusted_chi2_pairs_reference():
    y, alpha, b, fid, _ = sim(300, 4, 1)
    obs = np.ones(y.size, bool)
    obs[:60] = False  # first 15 persons unobserved everywhere
    r = _core.adjusted_chi2_pairs(y.ravel(), obs, 300, **bank(alpha, b, fid), **prior())
    z, w = gh_rule(21)
    p = 1 / (1 + np.exp(-(np.exp(alpha)[:, None] * z + b[:, None])))
    ratios = []
    k = 0
    for i in range(4):
        for j in range(i + 1, 4):
            p11 = np.sum(w * p[i] * p[j]); p10 = np.sum(w * p[i] * (1 - p[j])); p01 = np.sum(w * (1 - p[i]) * p[j])
            cells = np.array([p11, p10, p01, max(1 - p11 - p10 - p01, 1e-12)])
            yy = y[15:]
            o = np.array([np.sum((yy[:, i] == a) & (yy[:, j] == c)) for a, c in ((1, 1), (1, 0), (0, 1), (0, 0))])
            e = np.maximum(cells * 285, 1e-9)
            x2 = np.sum((o - e) ** 2 / e)
            ratios.append(((x2 - 3) * 3000 / 285 + 3) / 3)
    assert r["ratio"] == pytest.approx(ratios, rel=1e-9)
    assert r["mean_ratio"] == pytest.approx(np.mean(ratios)) and r["max_ratio"] == pytest.approx(max(ratios))
    few = _core.adjusted_chi2_pairs(y[:19].ravel(), np.ones(76, bool), 19, **bank(alpha, b, fid), **prior())
    assert all(math.isnan(v) for v in few["ratio"]) and math.isnan(few["mean_ratio"])
    assert not math.isnan(_core.adjusted_chi2_pairs(y[:20].ravel(), np.ones(80, bool), 20, **bank(alpha, b, fid),
                                                    **prior())["ratio"][0])


@pytest.mark.parametrize(
    "change, msg",
    [
        (dict(b=np.zeros(1), alpha=np.zeros(1), factor_id=np.zeros(1, np.int64), zeta=np.zeros(1), n_persons=0,
              y=np.zeros(0), observed=np.zeros(0, bool)), "adjusted pairwise fit requires at least two items"),
        (dict(n_persons=0, y=np.zeros(0), observed=np.zeros(0, bool)), "adjusted pairwise fit requires at least one person"),
        (dict(alpha=np.zeros(2)), "item bank arrays have inconsistent lengths"),
        (dict(prior_mean=np.array([math.nan])), "prior means must be finite"),
        (dict(y=np.full(12, 2.0)), "observed responses must be 0 or 1"),
    ],
)
def test_adjusted_chi2_pairs_messages(change, msg):
    args = dict(y=np.zeros(12), observed=np.ones(12, bool), n_persons=4, **bank(np.zeros(3), np.zeros(3),
                np.zeros(3, np.int64)), **prior())
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.adjusted_chi2_pairs(**args)


def log_lord_wingersky(lp, lq):
    """ln P(score s | node) from ln P(1) and ln P(0) of each item at each node (rows), held in logs."""
    dist = np.zeros((1, lp.shape[1]))
    for l1, l0 in zip(lp, lq):
        new = np.full((dist.shape[0] + 1, lp.shape[1]), -np.inf)
        new[:-1] = dist + l0
        new[1:] = np.logaddexp(new[1:], dist + l1)
        dist = new
    return dist


def sx2_reference(y, eta, w, min_expected, k):
    """S-X2 from the item logits eta at the nodes, every summed-score likelihood in logs."""
    m = y.shape[1]
    score = y.sum(1).astype(int)
    lp, lq, lw = special.log_expit(eta), special.log_expit(-eta), np.log(w)
    log_pis = special.logsumexp(log_lord_wingersky(lp, lq) + lw, axis=1)
    out = []
    for j in range(m):
        rest = log_lord_wingersky(np.delete(lp, j, axis=0), np.delete(lq, j, axis=0))
        groups, cur = [], [0.0, 0.0, 0.0]
        for s in range(1, m):
            e = np.exp(special.logsumexp(lp[j] + rest[s - 1] + lw) - log_pis[s])
            ns = np.sum(score == s)
            cur = [cur[0] + ns, cur[1] + np.sum(y[score == s, j]), cur[2] + ns * e]
            if cur[0] > 0 and cur[2] >= min_expected and cur[0] - cur[2] >= min_expected:
                groups.append(cur)
                cur = [0.0, 0.0, 0.0]
        if cur[0] > 0:
            if groups:
                groups[-1] = [a + c for a, c in zip(groups[-1], cur)]
            else:
                groups.append(cur)
        x2 = g2 = 0.0
        for n_, o_, ex in groups:
            o, e = o_ / n_, ex / n_
            x2 += n_ * (o - e) ** 2 / (e * (1 - e))
            g2 += 2 * n_ * (special.xlogy(o, o / e) + special.xlogy(1 - o, (1 - o) / (1 - e)))
        out.append((x2, g2, len(groups) - k))
    return out


def test_s_x2_reference_two_dimensions():
    y, alpha, b, fid, _ = sim(800, 10, 2, n_dims=2)
    r = _core.s_x2_stat(y.ravel(), np.ones(y.size, bool), 800, **bank(alpha, b, fid, 2), **prior(2), min_expected=5.0)
    assert list(r) == ["statistic", "g2_statistic", "df", "p_value", "g2_p_value", "rms_residual", "flagged_bh",
                       "n_score_groups"]
    z, w = gh_rule(21)
    for d in range(2):
        items = np.where(fid == d)[0]
        eta = np.exp(alpha[items])[:, None] * z + b[items, None]
        for k, (x2, g2, df) in zip(items, sx2_reference(y[:, items], eta, w, 5.0, 2)):
            assert r["statistic"][k] == pytest.approx(x2, rel=1e-9)
            assert r["g2_statistic"][k] == pytest.approx(g2, rel=1e-9)
            assert r["df"][k] == df
            assert r["p_value"][k] == pytest.approx(stats.chi2.sf(x2, df), rel=1e-6)
    # a weight of zero removes the person; an item alone on its dimension stays NaN
    wts = np.ones(800)
    wts[:400] = 0
    half = _core.s_x2_stat(y.ravel(), np.ones(y.size, bool), 800, **bank(alpha, b, fid, 2), **prior(2),
                           person_weight=wts)
    sub = _core.s_x2_stat(y[400:].ravel(), np.ones(y[400:].size, bool), 400, **bank(alpha, b, fid, 2), **prior(2))
    assert half == sub
    lone = _core.s_x2_stat(y[:, :3].ravel(), np.ones(2400, bool), 800,
                           **bank(alpha[:3], b[:3], np.array([0, 0, 1], np.int64), 2), **prior(2))
    assert math.isnan(lone["statistic"][2]) and lone["n_score_groups"][2] == 0 and not lone["flagged_bh"][2]
    assert math.isnan(lone["p_value"][0])  # two items: one usable score, no p-value
    edge = _core.s_x2_stat(y.ravel(), np.ones(y.size, bool), 800, **bank(alpha, b, fid, 2), **prior(2), fdr_q=1.0,
                           min_effect=-0.0, min_expected=1e9)
    assert max(edge["n_score_groups"]) == 1 and all(math.isnan(v) for v in edge["df"])


def test_s_x2_with_near_certain_items():
    # Three items nearly certain to be answered 1 (intercepts 38 to 40: 1 - P rounds to 0 or keeps few
    # digits) and some persons who miss them: the scores reached only by such a miss have likelihoods
    # near 1e-17, and their expectations are ratios of two of them, exact only from ln(1 - P).
    rng = np.random.default_rng(3)
    b = np.array([40.0, 38.0, 39.0, 0.3, -0.5, 1.0, -1.2, 0.0])
    theta = rng.normal(size=400)
    y = (rng.random((400, 8)) < 1 / (1 + np.exp(-(theta[:, None] + b)))).astype(float)
    y[:40, :3] = 0.0
    fid = np.zeros(8, np.int64)
    r = _core.s_x2_stat(y.ravel(), np.ones(y.size, bool), 400, **bank(np.zeros(8), b, fid), **prior(),
                        min_expected=1.0)
    z, w = gh_rule(21)
    want = sx2_reference(y, z[None, :] + b[:, None], w, 1.0, 2)
    for k, (x2, g2, df) in enumerate(want):
        assert r["statistic"][k] == pytest.approx(x2, rel=1e-9)
        assert r["g2_statistic"][k] == pytest.approx(g2, rel=1e-9)
        assert r["n_score_groups"][k] == df + 2


@pytest.mark.parametrize(
    "change, msg",
    [
        (dict(min_expected=0.0), "min_expected must be finite and positive"),
        (dict(fdr_q=0.0), "fdr_q must be finite and in (0, 1]"),
        (dict(min_effect=-1.0), "min_effect must be finite and non-negative"),
        (dict(n_persons=5), "y and observed must both have length n_persons * n_items"),
        (dict(y=np.full(12, math.nan)), "s_x2 requires dichotomous (0/1) observed responses"),
        (dict(person_weight=np.ones(3)), "person_weight length must match n_persons"),
        (dict(person_weight=np.array([1, 0.5, 1, 1])), "person_weight must contain only finite 0/1 values"),
        (dict(prior_sd=np.array([-1.0])), "prior sds must be positive and finite"),
    ],
)
def test_s_x2_messages(change, msg):
    args = dict(y=np.zeros(12), observed=np.ones(12, bool), n_persons=4,
                **bank(np.zeros(3), np.zeros(3), np.zeros(3, np.int64)), **prior())
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.s_x2_stat(**args)


def person_probs(alpha, b, fid, theta):
    return 1 / (1 + np.exp(-(np.exp(alpha) * theta[:, fid] + b)))


@pytest.mark.parametrize("n_dims", [1, 2])
def test_residual_item_fit_reference(n_dims):
    # with two dimensions, items 0 and 2 are binned by the scores of the first, item 1 by the second
    y, alpha, b, fid, th = sim(203, 3, 4, n_dims)
    theta = np.round(th, 1)  # ties keep person order
    obs = np.ones(y.size, bool)
    obs[0::3][:150] = False  # item 0 observed for 53 persons
    args = bank(alpha, b, fid, n_dims)
    r = _core.residual_item_fit(y.ravel(), obs, 203, **args, theta=theta.ravel(), xi=np.zeros(203))
    assert r["n_bins"] == 10
    p = person_probs(alpha, b, fid, theta)
    o = obs.reshape(203, 3)
    for i in range(3):
        idx = np.where(o[:, i])[0]
        idx = idx[np.argsort(theta[idx, fid[i]], kind="stable")]
        width = len(idx) // 10
        zs = []
        for k in range(10):
            sel = idx[k * width:(k + 1) * width] if k < 9 else idx[9 * width:]
            pb = np.clip(p[sel, i].mean(), 1e-9, 0.999999999)
            zs.append(abs(y[sel, i].mean() - pb) / math.sqrt(pb * (1 - pb) / len(sel)))
        assert r["max_abs_z"][i] == pytest.approx(max(zs), rel=1e-12)
        assert r["p_value"][i] == pytest.approx(min(10 * 2 * stats.norm.sf(max(zs)), 1), abs=1e-6)
    for change, msg in [(dict(n_bins=1), "n_bins must be >= 2"), (dict(n_bins=41), "n_bins requires at least five persons per bin"),
                        (dict(theta=np.full(203 * n_dims, math.inf)), "theta and xi scores must be finite"),
                        (dict(xi=np.zeros(2)), "theta/xi shapes must match n_persons")]:
        kw = dict(y=y.ravel(), observed=obs, n_persons=203, **args, theta=theta.ravel(), xi=np.zeros(203))
        kw.update(change)
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.residual_item_fit(**kw)
    with pytest.raises(ValueError, match=re.escape("n_persons and n_items must be positive")):
        _core.residual_item_fit(np.zeros(0), np.zeros(0, bool), 0, **args, theta=np.zeros(0), xi=np.zeros(0))


def test_infit_outfit_reference():
    y, alpha, b, fid, th = sim(150, 4, 5)
    obs = np.ones(y.size, bool)
    obs[3::4] = False  # item 3 never observed
    r = _core.infit_outfit_stat(y.ravel(), obs, 150, **bank(alpha, b, fid), theta=th.ravel(), xi=np.zeros(150))
    p = np.clip(person_probs(alpha, b, fid, th), 1e-12, 0.999999999999)
    res, v = y - p, p * (1 - p)
    assert r["infit"][:3] == pytest.approx(list((res ** 2).sum(0)[:3] / v.sum(0)[:3]), rel=1e-12)
    assert r["outfit"][:3] == pytest.approx(list((res ** 2 / v).mean(0)[:3]), rel=1e-12)
    assert math.isnan(r["infit"][3]) and math.isnan(r["outfit"][3])
    with pytest.raises(ValueError, match=re.escape("theta/xi must have lengths n_persons * n_dims / n_persons * latent_dim")):
        _core.infit_outfit_stat(y.ravel(), obs, 150, **bank(alpha, b, fid), theta=th.ravel()[:5], xi=np.zeros(150))


def lz_reference(y, obs, alpha, b, fid, theta, n_dims, mu):
    n, ni = y.shape
    lz = np.full((n, n_dims), np.nan)
    lzs = np.full((n, n_dims), np.nan)
    for i in range(n):
        for d in range(n_dims):
            sel = (fid == d) & obs[i]
            if sel.sum() < 2:
                continue
            a = np.exp(alpha[sel])
            p = np.clip(1 / (1 + np.exp(-(a * theta[i, d] + b[sel]))), 1e-12, 0.999999999999)
            w, v = np.log(p / (1 - p)), p * (1 - p)
            num = np.sum(w * (y[i, sel] - p))
            lz[i, d] = num / math.sqrt(np.sum(w * w * v))
            c = np.sum(a * v * w) / np.sum(a * a * v)
            t2 = np.mean(v * (w - c * a) ** 2)
            lzs[i, d] = (num - c * (theta[i, d] - mu[i, d])) / (math.sqrt(sel.sum()) * math.sqrt(t2))
    return lz, lzs


def test_person_fit_reference_and_flags():
    y, alpha, b, fid, th = sim(40, 7, 6, n_dims=2)
    obs = np.ones(y.shape, bool)
    obs[0, fid == 1] = False
    obs[0, 1] = True  # person 0 has one item on dimension 1
    mu = np.random.default_rng(0).normal(size=th.shape)
    args = dict(**bank(alpha, b, fid, 2), theta=th.ravel(), xi=np.zeros(40))
    r = _core.person_fit_stat(y.ravel(), obs.ravel(), 40, **args, prior_mean=mu.ravel())
    lz, lzs = lz_reference(y, obs, alpha, b, fid, th, 2, mu)
    np.testing.assert_allclose(r["lz"], lz.ravel(), rtol=1e-12)
    np.testing.assert_allclose(r["lz_star"], lzs.ravel(), rtol=1e-12)
    assert math.isnan(r["lz"][1]) and not math.isnan(r["lz"][0])
    assert r["flagged"] == list(np.nanmin(lzs, axis=1) < -1.645)
    # The flag is strict: a threshold equal to the person's own smallest lz* (the library's value, not the
    # reference's, which may differ in the last bit) does not flag.
    cut = float(np.nanmin(np.asarray(r["lz_star"]).reshape(40, 2)[3]))
    assert not _core.person_fit_stat(y.ravel(), obs.ravel(), 40, **args, prior_mean=mu.ravel(),
                                     flag_threshold=cut)["flagged"][3]
    plain = _core.person_fit_stat(y.ravel(), obs.ravel(), 40, **args)
    zeros = _core.person_fit_stat(y.ravel(), obs.ravel(), 40, **args, prior_mean=np.zeros(80))
    np.testing.assert_array_equal(plain["lz_star"], zeros["lz_star"])
    for kw, msg in [(dict(prior_mean=np.zeros(3)), "prior_mean must be empty or n_persons x n_dims"),
                    (dict(prior_mean=np.full(80, math.nan)), "prior_mean must be finite"),
                    (dict(flag_threshold=math.inf), "flag_threshold must be finite")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.person_fit_stat(y.ravel(), obs.ravel(), 40, **args, **kw)
    with pytest.raises(ValueError, match=re.escape("theta and xi must be finite")):
        _core.person_fit_stat(y.ravel(), obs.ravel(), 40, **dict(args, xi=np.full(40, math.nan)))
    empty = _core.person_fit_stat(np.zeros(0), np.zeros(0, bool), 0, **dict(args, theta=np.zeros(0), xi=np.zeros(0)))
    assert empty == {"lz": [], "lz_star": [], "flagged": []}


def test_person_fit_resampling_reproduces_lcg_stream():
    y, alpha, b, fid, th = sim(3, 6, 7)
    obs = np.ones(y.shape, bool)
    obs[1, 1:] = False  # person 1 has no statistic and draws nothing
    args = dict(**bank(alpha, b, fid), theta=th.ravel(), xi=np.zeros(3))
    got = _core.person_fit_resampling(y.ravel(), obs.ravel(), 3, **args, n_replicates=50, seed=0)
    mask64 = (1 << 64) - 1
    s = 0
    mu = np.zeros((1, 1))
    _, lzs = lz_reference(y, obs, alpha, b, fid, th, 1, np.zeros((3, 1)))
    want = []
    for i in range(3):
        if np.isnan(lzs[i, 0]):
            want.append(math.nan)
            continue
        p = person_probs(alpha, b, fid, th[i:i + 1])[0]
        valid = extreme = 0
        for _ in range(50):
            row = np.zeros(6)
            for j in range(6):
                if obs[i, j]:
                    s = (s * 6364136223846793005 + 1442695040888963407) & mask64
                    row[j] = 1.0 if (s >> 11) * 2.0 ** -53 < p[j] else 0.0
            m = lz_reference(row[None], obs[i:i + 1], alpha, b, fid, th[i:i + 1], 1, mu)[1][0, 0]
            if np.isfinite(m):
                valid += 1
                extreme += m <= lzs[i, 0]
        want.append((extreme + 1) / (valid + 1))
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert got != _core.person_fit_resampling(y.ravel(), obs.ravel(), 3, **args, n_replicates=50, seed=1)
    for kw, msg in [(dict(n_replicates=0), "n_replicates must be in 1..=10000"),
                    (dict(n_replicates=10001), "n_replicates must be in 1..=10000")]:
        with pytest.raises(ValueError, match=re.escape(msg)):
            _core.person_fit_resampling(y.ravel(), obs.ravel(), 3, **args, **kw)
    big = dict(bank(np.zeros(2000), np.zeros(2000), np.zeros(2000, np.int64)), theta=np.zeros(10001), xi=np.zeros(10001))
    with pytest.raises(ValueError, match=re.escape("person-fit resampling exceeds the 200000000-cell work limit")):
        _core.person_fit_resampling(np.zeros(0), np.zeros(0, bool), 10001, **big, n_replicates=10)
    with pytest.raises(ValueError, match=re.escape("person-fit resampling requires at least one person")):
        _core.person_fit_resampling(np.zeros(0), np.zeros(0, bool), 0, **args)
