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

from vozo_ortavel import _core

from degenerate_table import Case, near, refuses

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "poly"))
from poly_reference import graded_max, grm_bank, probs, simulate  # noqa: E402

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
    # 190 + 10 persons, the ten of group 1 giving one answer pattern: every copy is at its supremum there
    # and group 1's SD on its floor.
    y, g = two_groups(1, 190, 10)
    y = y.copy()
    y[g == 1] = y[np.flatnonzero(g == 1)[0]]
    near(dif(y, g, [2])["lr"][0] / 2, half_lr(y, g, 2, sd_floor=0.1))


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
    # likelihood's supremum. Either the compact fit names the item still moving, or it gets within the
    # stop check's reach of the supremum and the augmented fit, which cannot, leaves the row NaN.
    def check():
        y, g = two_groups(2)
        y = y.copy()
        y[:, 5] = y[:, 4]
        if differ:
            y[0, 5] = (y[0, 4] + 2) % K
        try:
            r = dif(y, g, [1])
        except ValueError:
            refuses(lambda: dif(y, g, [1]), r"compact multi-group fit did not converge",
                    r"still moving: item [45]'s (slope|category parameter)")
            return
        assert np.isnan(r["lr"][0]) and np.isnan(r["p_value"][0]) and r["flagged_bh"] == [False]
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
]

NOT_APPLICABLE = {
    E: {"steep anchors": "no item is fixed: every item is estimated in the compact and the augmented fits"},
}
