"""Conditional Rasch fits, the Andersen test, the LLTM and paired comparisons on degenerate data: designs
the responses cannot link, perfect winners, items answered alike."""

import itertools

import numpy as np
from scipy.optimize import minimize
from scipy.special import logsumexp

from vozo_ortavel import _core

from degenerate_table import Case, near, not_converged, refuses

# ---- conditional Rasch: brute force over every response pattern ----


def rasch_data(n, n_items, seed):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n)
    beta = np.linspace(-1.0, 1.0, n_items)
    return (rng.random((n, n_items)) < 1 / (1 + np.exp(-(theta[:, None] - beta)))).astype(np.int64)


def cml_loglik(y, beta):
    k = y.shape[1]
    patterns = np.array(list(itertools.product([0, 1], repeat=k)))
    log_w = -(patterns @ beta)
    log_gamma = {r: logsumexp(log_w[patterns.sum(1) == r]) for r in range(1, k)}
    r = y.sum(1)
    used = (r > 0) & (r < k)
    return float(sum(-(y[i] @ beta) - log_gamma[r[i]] for i in np.flatnonzero(used)))


def cml_maximum(y):
    """The conditional log-likelihood maximised over difficulties summing to zero, and the argmax."""
    k = y.shape[1]

    def full(x):
        return np.r_[x, -x.sum()]

    o = minimize(lambda x: -cml_loglik(y, full(x)), np.zeros(k - 1), method="BFGS", options={"gtol": 1e-9})
    return -o.fun, full(o.x)


def cml(y):
    return _core.fit_rasch_cml(y.ravel(), *y.shape)


def andersen(y, group, n_groups=2):
    return _core.andersen_lr_test(y.ravel(), np.asarray(group, np.int64), n_groups, *y.shape)


def andersen_reference(y, group):
    top, beta = cml_maximum(y)
    at_pooled = sum(cml_loglik(y[group == g], beta) for g in np.unique(group))
    return 2 * (sum(cml_maximum(y[group == g])[0] for g in np.unique(group)) - at_pooled)


# No one who answers item 2 or 3 right answers item 0 or 1 wrong, though no item is answered alike.
UNLINKED = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [1, 1, 1, 0], [1, 1, 0, 1], [1, 0, 0, 0], [0, 1, 0, 0],
                     [1, 1, 1, 0], [1, 1, 0, 1], [1, 1, 0, 0]] * 4)
UNLINKED_WORDS = (r"the items cannot be linked", r"an item of \{2, 3\} right and an item of \{0, 1\} wrong",
                  r"no finite maximum")


def cml_leaves_out(item, value, expected_beta):
    def check():
        y = rasch_data(60, 5, seed=11)
        y[:, item] = value
        r = cml(y)
        rest = np.delete(y, item, axis=1)
        alone = cml(rest)
        assert r["excluded_items"] == [item] and list(r)[-1] == "excluded_items"
        assert r["beta"][item] == expected_beta and np.isnan(r["se"][item])
        np.testing.assert_allclose(np.delete(r["beta"], item), alone["beta"], atol=1e-10)
        near(r["loglik"], cml_maximum(rest)[0])
    return check


def cml_separated_blocks():
    # Three blocks of items, each answered right only by persons who answer every easier block right.
    y = np.array([[1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [1, 1, 1, 0, 0, 0], [1, 1, 0, 1, 0, 0],
                  [1, 1, 1, 1, 1, 0], [1, 1, 1, 1, 0, 1]] * 5)
    refuses(lambda: cml(y), r"^the items cannot be linked",
            r"an item of \{2, 3, 4, 5\} right and an item of \{0, 1\} wrong",
            r"they fall into 3 groups: \{0, 1\}, \{2, 3\}, \{4, 5\}\)$")


def cml_tiny():
    y = rasch_data(30, 5, seed=3)
    r = cml(y)
    assert r["converged"] and r["excluded_items"] == []
    near(r["loglik"], cml_maximum(y)[0])


def andersen_leaves_out(item, value, group_only=None):
    def check():
        y = rasch_data(80, 5, seed=5)
        group = np.arange(80) % 2
        rows = slice(None) if group_only is None else group == group_only
        y[rows, item] = value
        r = andersen(y, group)
        assert r["excluded_items"] == [item] and list(r)[-1] == "excluded_items"
        alone = andersen(np.delete(y, item, axis=1), group)
        assert r["lr"] == alone["lr"] and r["df"] == alone["df"] == 3
    return check


def andersen_unlinked_in_a_group():
    # Linked in the whole sample, but in group 1 no one answers item 2 or 3 right and item 0 or 1 wrong.
    linked = rasch_data(36, 4, seed=2)
    y = np.r_[linked, UNLINKED]
    group = np.r_[np.zeros(len(linked)), np.ones(len(UNLINKED))].astype(np.int64)
    cml(y)  # the pooled fit is fine
    refuses(lambda: andersen(y, group), r"^in group 1, the items cannot be linked", UNLINKED_WORDS[1])


def andersen_tiny():
    y = rasch_data(36, 4, seed=8)
    group = np.arange(36) % 2
    r = andersen(y, group)
    assert r["converged"] and r["excluded_items"] == []
    near(r["lr"], andersen_reference(y, group))


# ---- LLTM: marginal likelihood over a standard normal ability, written plainly ----

Q = np.array([[1, 0], [0, 1], [1, 1], [2, 0], [0, 2], [1, 2], [2, 1], [1, 0], [0, 1], [2, 2]], float)
NODES, WEIGHTS = np.polynomial.hermite_e.hermegauss(61)
LOG_W = np.log(WEIGHTS / WEIGHTS.sum())


def lltm_data(n, seed):
    rng = np.random.default_rng(seed)
    b = 0.3 + Q @ np.array([0.6, -0.5])
    theta = rng.normal(size=n)
    y = (rng.random((n, len(b))) < 1 / (1 + np.exp(-(theta[:, None] + b)))).astype(float)
    return y, np.ones(y.shape, bool)


def marginal_loglik(y, obs, b):
    x = NODES[:, None] + b[None, :]
    l1, l0 = -np.logaddexp(0, -x), -np.logaddexp(0, x)
    per = np.where(obs, y, 0) @ l1.T + np.where(obs, 1 - y, 0) @ l0.T
    return float(logsumexp(per + LOG_W, axis=1).sum())


def lltm_maximum(y, obs, design):
    o = minimize(lambda c: -marginal_loglik(y, obs, design @ c), np.zeros(design.shape[1]), method="BFGS")
    return -o.fun


def lltm(y, obs, q, **kw):
    return _core.fit_lltm(y.ravel(), obs.ravel(), q.ravel(), y.shape[0], y.shape[1], q.shape[1], **kw)


def lltm_near(y, obs, q=Q):
    r = lltm(y, obs, q, compute_lr=False, tol=1e-9)
    assert r["converged"]
    near(r["loglik_trace"][-1], lltm_maximum(y, obs, np.c_[np.ones(len(q)), q]))


def lltm_held_item():
    # Item 3 (q = [2, 0]) answered right by everyone: the design ties it to items 0 and 7.
    y, obs = lltm_data(300, seed=808)
    y[:, 3] = 1
    lltm_near(y, obs)


def lltm_held_item_with_test():
    y, obs = lltm_data(300, seed=808)
    y[:, 3] = 1
    refuses(lambda: lltm(y, obs, Q), r"^item 3 is answered right", r"Rasch model of the likelihood-ratio test")


def lltm_own_parameter():
    # Item 6 alone carries the third basic parameter, which runs off with its easiness.
    y, obs = lltm_data(200, seed=4)
    y[:, 6] = 0
    refuses(lambda: lltm(y, obs, np.c_[Q, np.eye(10)[6]], compute_lr=False), r"^item 6 is answered wrong",
            r"no finite estimate")


def lltm_masked():
    # Item 5's wrong answers lie only behind the mask.
    y, obs = lltm_data(300, seed=9)
    obs[y[:, 5] == 0, 5] = False
    lltm_near(y, obs)


def lltm_tiny():
    y, obs = lltm_data(30, seed=6)
    lltm_near(y, obs)


def lltm_capped():
    """Capped one and two iterations short of where the free fit stops by itself: not converged."""
    y, obs = lltm_data(400, 9)
    free = lltm(y, obs, Q, compute_lr=False)
    assert free["converged"]
    for cap in (free["n_iter"] - 1, free["n_iter"] - 2):
        r = lltm(y, obs, Q, compute_lr=False, max_iter=cap)
        assert r["n_iter"] == cap and len(r["loglik_trace"]) == cap + 1
        not_converged(r)


def lltm_near_duplicate():
    # Item 8 (q = [0, 1], as item 1) answered as item 1 but by 3 persons: the easinesses are the design's,
    # so nothing runs off; at the defaults the fit is at the maximum.
    y, obs = lltm_data(400, 9)
    y[:, 8] = y[:, 1]
    flip = np.random.default_rng(0).choice(len(y), 3, replace=False)
    y[flip, 8] = 1 - y[flip, 8]
    r = lltm(y, obs, Q)
    assert r["converged"]
    near(r["loglik_trace"][-1], lltm_maximum(y, obs, np.c_[np.ones(len(Q)), Q]))


# ---- paired comparisons ----

WINNER = np.array([[0, 2, 3], [0, 0, 2], [0, 1, 0]], float)  # object 0 never loses
BLOCKS = np.array([[0, 2, 0, 0], [1, 0, 0, 0], [0, 0, 0, 3], [0, 0, 1, 0]], float)  # {0, 1} never meets {2, 3}
WINNER_WORDS = (r"^the objects cannot be linked: no object of \{1, 2\} beats one of \{0\}", r"no finite maximum")


def bratt_loglik(wins, ties, log_a):
    a, a0 = np.exp(log_a[:-1]), np.exp(log_a[-1])
    n = len(a)
    total = 0.0
    for i, j in itertools.permutations(range(n), 2):
        total += wins[i, j] * np.log(a[i] / (a[i] + a[j] + a0))
        if i < j:
            total += ties[i, j] * np.log(a0 / (a[i] + a[j] + a0))
    return total


def bratt_winner_with_ties():
    # Object 0 never loses but ties: the tie parameter holds it, the maximum is finite.
    ties = np.array([[0, 1, 0], [1, 0, 1], [0, 1, 0]], float)
    r = _core.bratt_mm(WINNER.ravel(), ties.ravel(), 3)
    o = minimize(lambda x: -bratt_loglik(WINNER, ties, x), np.zeros(4), method="BFGS", options={"gtol": 1e-10})
    near(r["log_likelihood"], -o.fun)


def bratt_winner_without_ties():
    ties = np.array([[0, 0, 0], [0, 0, 1], [0, 1, 0]], float)
    refuses(lambda: _core.bratt_mm(WINNER.ravel(), ties.ravel(), 3),
            r"^the contestants cannot be linked: no contestant of \{1, 2\} beats one of \{0\} and no contestant "
            r"of \{0\} has a tie", r"no finite maximum")


def bratt_blocks():
    ties = np.zeros((4, 4))
    ties[0, 1] = ties[1, 0] = 1
    refuses(lambda: _core.bratt_mm(BLOCKS.ravel(), ties.ravel(), 4),
            r"^the contestants cannot be linked: no contestant of \{0, 1\} beats one of \{2, 3\} and no contestant "
            r"of \{2, 3\} has a tie")


def u64(a):
    return np.asarray(a, np.uint64)


# Object 0 first in every ranking and chosen in every top-1 observation.
RANKINGS = (u64([0, 1, 2, 0, 2, 1, 0, 1]), u64([0, 3, 6, 8]))
TOP1 = (u64([0, 0, 0]), u64([1, 2, 2, 1]), u64([0, 2, 3, 4]))

SPECTRAL = {
    "rank_centrality": lambda: _core.rank_centrality(WINNER.ravel(), 3),
    "lsr_pairwise": lambda: _core.lsr_pairwise(WINNER.ravel(), 3),
    "ilsr_pairwise": lambda: _core.ilsr_pairwise(WINNER.ravel(), 3),
    "lsr_rankings": lambda: _core.lsr_rankings(*RANKINGS, 3),
    "ilsr_rankings": lambda: _core.ilsr_rankings(*RANKINGS, 3),
    "lsr_top1": lambda: _core.lsr_top1(*TOP1, 3),
    "ilsr_top1": lambda: _core.ilsr_top1(*TOP1, 3),
}
SPECTRAL_VERB = {"rankings": r"is ranked above", "top1": r"is chosen over"}


def spectral_winner(name):
    verb = SPECTRAL_VERB.get(name.split("_")[-1], "beats")
    return lambda: refuses(SPECTRAL[name], rf"^the objects cannot be linked: no object of \{{1, 2\}} {verb} one of \{{0\}}")


CASES = [
    Case("_core.fit_rasch_cml", "constant item", cml_leaves_out(1, 1, -np.inf)),
    Case("_core.fit_rasch_cml", "extreme item top", cml_leaves_out(4, 1, -np.inf)),
    Case("_core.fit_rasch_cml", "extreme item bottom", cml_leaves_out(0, 0, np.inf)),
    Case("_core.fit_rasch_cml", "disconnected design", lambda: refuses(lambda: cml(UNLINKED), *UNLINKED_WORDS)),
    Case("_core.fit_rasch_cml", "separation", cml_separated_blocks),
    Case("_core.fit_rasch_cml", "tiny sample", cml_tiny),
    Case("_core.andersen_lr_test", "constant item", andersen_leaves_out(2, 1)),
    Case("_core.andersen_lr_test", "extreme item top", andersen_leaves_out(4, 1)),
    Case("_core.andersen_lr_test", "extreme item bottom", andersen_leaves_out(0, 0)),
    Case("_core.andersen_lr_test", "unused category one group", andersen_leaves_out(3, 0, group_only=1)),
    Case("_core.andersen_lr_test", "disconnected design",
         lambda: refuses(lambda: andersen(UNLINKED, np.arange(len(UNLINKED)) % 2), r"^the items", *UNLINKED_WORDS)),
    Case("_core.andersen_lr_test", "separation", andersen_unlinked_in_a_group),
    Case("_core.andersen_lr_test", "empty group",
         lambda: refuses(lambda: andersen(rasch_data(40, 4, 1), np.zeros(40) + 2 * (np.arange(40) % 2), 3),
                         r"^group 1 has no persons$")),
    Case("_core.andersen_lr_test", "tiny sample", andersen_tiny),
    Case("_core.fit_lltm", "constant item", lltm_held_item_with_test),
    Case("_core.fit_lltm", "extreme item top", lltm_held_item),
    Case("_core.fit_lltm", "extreme item bottom", lltm_own_parameter),
    Case("_core.fit_lltm", "unused category masked", lltm_masked),
    Case("_core.fit_lltm", "tiny sample", lltm_tiny),
    Case("_core.fit_lltm", "capped below its own stop", lltm_capped),
    Case("_core.fit_lltm", "near-duplicate items", lltm_near_duplicate),
    Case("_core.bradley_terry_mm", "perfect winner",
         lambda: refuses(lambda: _core.bradley_terry_mm(WINNER.ravel(), 3, tol=1e-4), *WINNER_WORDS)),
    Case("_core.bradley_terry_mm", "disconnected design",
         lambda: refuses(lambda: _core.bradley_terry_mm(BLOCKS.ravel(), 4),
                         r"^the objects cannot be linked: no object of \{[0-3], [0-3]\} beats one of \{[0-3], [0-3]\}")),
    Case("_core.bratt_mm", "perfect winner", bratt_winner_without_ties, "no ties"),
    Case("_core.bratt_mm", "perfect winner", bratt_winner_with_ties, "ties"),
    Case("_core.bratt_mm", "disconnected design", bratt_blocks),
] + [Case(f"_core.{name}", "perfect winner", spectral_winner(name)) for name in SPECTRAL]

DICHOTOMOUS = "0/1 responses: an unused lowest or highest category is an item answered alike, and there is no middle one"
NO_RATERS = "no raters"
COMPARISONS = "win counts between objects, with no items, categories, persons or groups"

NOT_APPLICABLE = {
    "_core.fit_rasch_cml": {
        "unused lowest category": DICHOTOMOUS, "unused middle category": DICHOTOMOUS,
        "unused highest category": DICHOTOMOUS, "constant rater": NO_RATERS, "extreme rater top": NO_RATERS,
        "extreme rater bottom": NO_RATERS,
        "unused category masked": "every cell is a response: there is no mask",
        "unused category one group": "no groups", "empty group": "no groups", "group with no data": "no groups",
        "perfect winner": "no comparisons; a person with a perfect score carries no conditional information",
        "constant column": "no columns are standardised",
    },
    "_core.andersen_lr_test": {
        "unused lowest category": DICHOTOMOUS, "unused middle category": DICHOTOMOUS,
        "unused highest category": DICHOTOMOUS, "constant rater": NO_RATERS, "extreme rater top": NO_RATERS,
        "extreme rater bottom": NO_RATERS, "unused category masked": "every cell is a response: there is no mask",
        "group with no data": "every cell is a response: every person of a group answers every item",
        "perfect winner": "no comparisons; a person with a perfect score carries no conditional information",
        "constant column": "no columns are standardised",
    },
    "_core.fit_lltm": {
        "unused lowest category": DICHOTOMOUS, "unused middle category": DICHOTOMOUS,
        "unused highest category": DICHOTOMOUS, "constant rater": NO_RATERS, "extreme rater top": NO_RATERS,
        "extreme rater bottom": NO_RATERS, "unused category one group": "no groups", "empty group": "no groups",
        "group with no data": "no groups",
        "disconnected design": "the ability is integrated over a fixed normal distribution, which links every item",
        "separation": "the ability distribution is fixed, so no set of persons or items separates; items answered "
                      "alike are the constant- and extreme-item rows",
        "perfect winner": "no comparisons", "constant column": "no columns are standardised",
        "start at a boundary": "the fit takes no caller's start",
        "correlation near 1": "one ability: no correlation is estimated",
    },
    "_core.bradley_terry_mm": {p: COMPARISONS for p in (
        "constant item", "extreme item top", "extreme item bottom", "constant rater", "extreme rater top",
        "extreme rater bottom", "unused lowest category", "unused middle category", "unused highest category",
        "unused category masked", "unused category one group", "separation", "empty group", "group with no data",
        "tiny sample",
        "constant column")},
    "_core.thurstone_case_v": {
        "perfect winner": "choice proportions must lie strictly in (0, 1): a pair one object always wins is "
                          "refused by the input check",
    },
}
NOT_APPLICABLE["_core.bratt_mm"] = dict(NOT_APPLICABLE["_core.bradley_terry_mm"])
