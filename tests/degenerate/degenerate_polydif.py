"""Degenerate data for the likelihood-ratio DIF sweep at its default settings (graded items): an item
answered alike within one group, an item nobody answered, every item left out, a tiny group and ordinary
data, a category used once, two identical or near-identical items. The reference is the graded maximum of the compact and the augmented model by BFGS (L-BFGS-B with
the fit's SD floor of 0.1 where a group's SD sits on it); a studied item's copy answered in one category
within its group is at its supremum, where it adds nothing to that group's likelihood, so the reference
drops the copy's cells."""

import functools
import pathlib
import sys

import numpy as np
from scipy.optimize import minimize
from scipy.special import logsumexp

from vozo_ortavel import _core

from degenerate_table import Case, near, refuses

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "poly"))
from poly_reference import gh, gpcm_bank, graded_max, grm_bank, probs, simulate  # noqa: E402

K = 4


@functools.lru_cache(maxsize=None)
def two_groups(seed, n0=150, n1=150, n_items=6, shift=0.3):
    """Graded responses of two groups, group 1's trait shifted by `shift`."""
    rng = np.random.default_rng(seed)
    a, c = grm_bank(rng, n_items, K, a_range=(1.2, 2.4))
    g = np.r_[np.zeros(n0), np.ones(n1)].astype(np.int64)
    y = simulate(lambda t: probs("grm", t, a, c), rng.normal(size=n0 + n1) + shift * g, rng).astype(np.int64)
    return y, g


def dif(y, g, studied, obs=None, **kw):
    return _core.poly_dif(y.ravel(), g, 2, y.shape[0], y.shape[1], K, model="grm",
                          observed=None if obs is None else obs.ravel(),
                          studied_items=np.array(studied, np.int64), **kw)


def graded_best(y, obs, units, g, sd_floor, starts):
    """The best graded maximum over starts of the items (one (slope, thresholds) per item) and of
    group 1's (mu, sd): a small group can leave the likelihood with more than one local maximum."""
    return max(graded_max(y, obs, [dict(u, start=item_start[u["item"]]) for u in units], group=g,
                          free_groups=(1,), pop_start={1: pop}, sd_floor=sd_floor)[0]
               for item_start in starts for pop in ((0.0, 1.0), (1.0, 1.0)))


def half_lr(y, g, item, sd_floor=None, obs=None):
    """Half the likelihood ratio of the graded maxima (the augmented one at a copy's supremum)."""
    obs = np.ones(y.shape, bool) if obs is None else obs
    one = _core.fit_poly_unidim(y.ravel(), y.shape[0], y.shape[1], K, model="grm", observed=obs.ravel())
    starts = [[(1.0, np.linspace(1.0, -1.0, K - 1))] * y.shape[1],
              list(zip(one["slope"], np.asarray(one["cat_params"])))]
    units = [dict(item=j) for j in range(y.shape[1])]
    copies = [dict(units[item], rows=g == h) for h in (0, 1) if len(np.unique(y[(g == h) & obs[:, item], item])) > 1]
    aug = [u for u in units if u["item"] != item] + copies
    return graded_best(y, obs, aug, g, sd_floor, starts) - graded_best(y, obs, units, g, sd_floor, starts)


def alike_in_group(seed, category):
    def check():
        y, g = two_groups(seed)
        y = y.copy()
        y[g == 1, 1] = category
        r = dif(y, g, [1])
        near(r["lr"][0] / 2, half_lr(y, g, 1))
        assert r["effect_size"][0] == np.inf
    return check


def one_pattern_group():
    # 190 + 10 persons, the ten of group 1 giving one answer pattern: the likelihood rises as group 1's SD
    # falls to 0, so the compact fit holds it on its floor and the sweep is refused naming the group.
    y, g = two_groups(1, 190, 10)
    y = y.copy()
    y[g == 1] = y[np.flatnonzero(g == 1)[0]]
    refuses(lambda: dif(y, g, [2]), r"^compact multi-group fit did not converge: reason=sd_at_floor \(group 1\), ")


def five_person_group():
    y, g = two_groups(4, 195, 5)
    near(dif(y, g, [0])["lr"][0] / 2, half_lr(y, g, 0, sd_floor=0.1))


def never_observed():
    # Item 4 masked in every row: a NaN row outside the Benjamini-Hochberg family, the rest as without it.
    rng = np.random.default_rng(9)
    n, n_items, k = 600, 5, 3
    g = (np.arange(n) % 2).astype(np.int64)
    a, b = rng.uniform(0.8, 1.6, n_items), np.sort(rng.normal(size=(n_items, k - 1)), 1)
    shift = np.zeros((n, n_items))
    shift[:, 1] = 0.35 * g
    z = a[None, :, None] * (rng.normal(size=n)[:, None, None] - b[None] - shift[..., None])
    y = (rng.random((n, n_items))[..., None] < 1 / (1 + np.exp(-z))).sum(-1).astype(np.int64)
    obs = np.ones((n, n_items), bool)
    obs[:, 4] = False
    call = dict(model="grm", fdr_q=0.2)
    r = _core.poly_dif(y.ravel(), g, 2, n, n_items, k, observed=obs.ravel(), **call)
    rest = _core.poly_dif(np.ascontiguousarray(y[:, :4]).ravel(), g, 2, n, 4, k, **call)
    assert r["excluded_items"] == [4] and np.isnan(r["lr"][4]) and np.isnan(r["p_value"][4])
    assert r["flagged_bh"] == rest["flagged_bh"] + [False]
    np.testing.assert_allclose(r["lr"][:4], rest["lr"], atol=1e-8)


def every_item_left_out():
    y = np.zeros((200, 3), np.int64)
    y[:, 1], y[:, 2] = 3, 2
    g = (np.arange(200) % 2).astype(np.int64)
    refuses(lambda: dif(y, g, [0, 1, 2]), r"no response is left to fit after leaving out items 0, 1, 2")


def category_used_once():
    y, g = two_groups(2)
    y = y.copy()
    y[:, 1] = np.minimum(y[:, 1], K - 2)
    y[0, 1] = K - 1
    r = dif(y, g, [1, 4])
    for row, item in enumerate((1, 4)):
        near(r["lr"][row] / 2, half_lr(y, g, item))


def tied_items(differ):
    # Item 5 the answers of item 4 (`differ` one person apart): their slopes run off towards the
    # likelihood's supremum, onto the face of their box, and the compact fit is refused naming one.
    def check():
        y, g = two_groups(2)
        y = y.copy()
        y[:, 5] = y[:, 4]
        if differ:
            y[0, 5] = (y[0, 4] + 2) % K
        refuses(lambda: dif(y, g, [1]), r"^compact multi-group fit did not converge: reason=slope_at_bound \(item [45]\), ")
    return check


def linked_through_one_person():
    # Group 0 answers items 0-2, group 1 items 3-5, and person 0 every item (seed 2): group 1's mean and SD
    # drift slowly towards the SD ceiling, where the compact maximum lies 0.17 above the point at which
    # one EM step first gains less than tol. The compact fit is refused naming the parameter still
    # moving, or the likelihood ratio is the graded one.
    y, g = two_groups(2)
    obs = np.zeros(y.shape, bool)
    obs[g == 0, :3] = True
    obs[g == 1, 3:] = True
    obs[0] = True
    try:
        r = dif(y, g, [3], obs)
    except ValueError:
        refuses(lambda: dif(y, g, [3], obs), r"compact multi-group fit did not converge", r"still moving: ")
        return
    near(r["lr"][0] / 2, half_lr(y, g, 3, obs=obs))


def ordinary():
    y, g = two_groups(2)
    r = dif(y, g, [1, 3])
    for row, item in enumerate((1, 3)):
        near(r["lr"][row] / 2, half_lr(y, g, item))


def capped_below_own_stop():
    # The sweep's compact fit (no item studied) on ordinary data: the smallest max_iter at which the sweep
    # is not refused is where the fit stops by itself (n_iter N; the run up to a cap is the free run's), and
    # capped at N - 1 or N - 2 it is refused, not converged at max_iter.
    y, g = two_groups(2)

    def sweep(m):
        return dif(y, g, [], max_iter=m)

    lo, hi = 1, 200
    sweep(hi)
    while lo < hi:
        mid = (lo + hi) // 2
        try:
            sweep(mid)
            hi = mid
        except ValueError:
            lo = mid + 1
    for cap in (lo - 1, lo - 2):
        refuses(lambda: sweep(cap), rf"^compact multi-group fit did not converge: reason=max_iter( \([^)]*\))?, "
                                             rf"iteration={cap}/{cap},")


def partial_credit_groups_max(y, g, units, starts, q=21):
    """Maximum of the two-group partial-credit marginal log-likelihood (group 0 N(0, 1), group 1
    N(mu, sd^2), mu and ln sd free) by BFGS with the analytic gradient. A unit is (item, rows or None: the
    persons whose cells it models); `starts` gives each item's (slope, K - 1 intercepts)."""
    x, w = gh(q)
    k = int(y.max()) + 1
    cat = np.arange(k)
    rows = [np.ones(len(y), bool) if r is None else r for _, r in units]

    def negative(v):
        par = v[:-2].reshape(len(units), k)
        mu, sd = v[-2], np.exp(v[-1])
        total, grad = 0.0, np.zeros_like(v)
        for h in (0, 1):
            members = g == h
            theta = x if h == 0 else mu + sd * x
            logp, cell = [], np.log(w)[None] + np.zeros((members.sum(), q))
            for (item, _), p, use in zip(units, par, rows):
                z = cat[None] * p[0] * theta[:, None] + np.r_[0.0, p[1:]][None]  # Q x K
                lp = z - logsumexp(z, axis=1, keepdims=True)
                logp.append(lp)
                cell += np.where(use[members][:, None], lp[:, y[members, item]].T, 0.0)
            ll = logsumexp(cell, axis=1)
            total += ll.sum()
            post = np.exp(cell - ll[:, None])
            d_theta = np.zeros(q)
            for u, ((item, _), p, use, lp) in enumerate(zip(units, par, rows, logp)):
                m = use[members]
                r = np.zeros((k, q))
                np.add.at(r, y[members, item][m], post[m])
                resid = r.T - r.sum(0)[:, None] * np.exp(lp)  # Q x K
                grad[u * k] += (resid @ cat * theta).sum()
                grad[u * k + 1:(u + 1) * k] += resid.sum(0)[1:]
                d_theta += p[0] * (resid @ cat)
            if h == 1:
                grad[-2:] += d_theta.sum(), (d_theta * sd * x).sum()
        return -total, -grad

    v0 = np.r_[np.concatenate([starts[item] for item, _ in units]), 0.0, 0.0]
    return -minimize(negative, v0, jac=True, method="BFGS", options=dict(maxiter=20000, gtol=1e-7)).fun


def partial_credit_alike():
    # Two groups of 300 drawn alike (partial-credit bank, seed 11) at the defaults: the groups' moment
    # update alone stops both fits short of their maxima (item 1's lr 0.06 short); the lr is twice the
    # gap of the two maxima.
    rng = np.random.default_rng(11)
    a, c = gpcm_bank(rng, 6, K)
    y = simulate(lambda t: probs("gpcm", t, a, c), rng.normal(size=600), rng).astype(np.int64)
    g = np.repeat([0, 1], 300).astype(np.int64)
    r = _core.poly_dif(y.ravel(), g, 2, 600, 6, K, model="gpcm", studied_items=np.array([1], np.int64))
    one = _core.fit_poly_unidim(y.ravel(), 600, 6, K, model="gpcm", tol=1e-10, max_iter=20000)
    starts = {j: np.r_[one["slope"][j], one["cat_params"][j]] for j in range(6)}
    compact = [(j, None) for j in range(6)]
    aug = [(j, None) for j in range(6) if j != 1] + [(1, g == 0), (1, g == 1)]
    near(r["lr"][0] / 2, partial_credit_groups_max(y, g, aug, starts) - partial_credit_groups_max(y, g, compact, starts))


E = "_core.poly_dif"
CASES = [
    Case(E, "alike within one group", alike_in_group(1, 2), "middle"),
    Case(E, "alike within one group", alike_in_group(1, 0), "lowest"),
    Case(E, "alike within one group", alike_in_group(1, 3), "highest"),
    Case(E, "alike within one group", alike_in_group(7, 2), "seed7"),
    Case(E, "tiny group", one_pattern_group, "one_pattern"),
    Case(E, "tiny group", five_person_group, "five"),
    Case(E, "item never observed", never_observed),
    Case(E, "every item left out", every_item_left_out),
    Case(E, "category used once", category_used_once),
    Case(E, "identical items", tied_items(False)),
    Case(E, "near-constant item", tied_items(True)),
    Case(E, "linked through one unit", linked_through_one_person),
    Case(E, "ordinary data", ordinary),
    Case(E, "capped below its own stop", capped_below_own_stop),
    Case(E, "ordinary data", partial_credit_alike, "partial credit, groups alike"),
]

NOT_APPLICABLE = {
    E: {"steep anchors": "no item is fixed: every item is estimated in the compact and the augmented fits"},
}
