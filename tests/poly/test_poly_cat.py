import re

import numpy as np
import pytest

from vozo_ortavel import _core

from poly_reference import gh, gpcm_bank, grm_bank, probs

MASK64 = (1 << 64) - 1


class Lcg:
    def __init__(self, seed):
        self.state = max(seed, 1)

    def uniform(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK64
        return (self.state >> 11) * 2.0**-53


def information(model, a, c, theta):
    h = 1e-6
    p = probs(model, np.array([theta]), a, c)[0]
    dp = (probs(model, np.array([theta + h]), a, c)[0] - probs(model, np.array([theta - h]), a, c)[0]) / (2 * h)
    return (dp**2 / p).sum(axis=1)


def reference_cat(model, a, c, truths, q, se, min_items, max_items, adaptive, seed):
    """The adaptive test written plainly: selection, response draw and EAP rescoring."""
    rng = Lcg(seed)
    x, w = gh(q)
    logp_nodes = np.log(probs(model, x, a, c))  # Q x J x K
    n_items, n_cat = c.shape[0], c.shape[1] + 1
    length = min(n_items, max_items)
    out = []
    for truth in truths:
        used, est, sd, items, cats = np.zeros(n_items, bool), 0.0, np.inf, [], []
        while len(items) < min_items or not sd < se:
            free = np.flatnonzero(~used)
            if adaptive:
                info = information(model, a, c, est)
                pick = free[np.argmax(info[free])]
            else:
                u = rng.uniform()
                pick = free[min(len(free) - 1, int(np.floor(u * len(free))))]
            p = probs(model, np.array([truth]), a[pick:pick + 1], c[pick:pick + 1])[0, 0]
            u = rng.uniform()
            hit = np.flatnonzero(u <= np.cumsum(p))
            cat = hit[0] if len(hit) else n_cat - 1
            used[pick] = True
            items.append(pick)
            cats.append(cat)
            ll = np.log(w) + sum(logp_nodes[:, j, k] for j, k in zip(items, cats))
            post = np.exp(ll - ll.max())
            post /= post.sum()
            est = post @ x
            sd = np.sqrt(max(post @ x**2 - est**2, 0.0))
            if len(items) == length:
                break
        out.append((est, sd, len(items)))
    return out


@pytest.mark.parametrize("model, adaptive", [("grm", True), ("gpcm", True), ("grm", False)])
def test_against_plain_simulation(model, adaptive):
    rng = np.random.default_rng(5)
    a, c = grm_bank(rng, 15, 4) if model == "grm" else gpcm_bank(rng, 15, 4)
    truths = np.array([-1.7, -0.2, 0.4, 1.9, 0.0])
    kw = dict(model=model, q_theta=31, se_threshold=0.45, min_items=3, max_items=12, adaptive=adaptive, seed=77)
    r = _core.poly_cat_simulate(truths, a, c.ravel(), 15, 4, **kw)
    assert list(r) == ["theta_eap", "theta_sd", "n_used"]
    ref = reference_cat(model, a, c, truths, 31, 0.45, 3, 12, adaptive, 77)
    assert r["n_used"] == [n for _, _, n in ref]
    np.testing.assert_allclose(r["theta_eap"], [e for e, _, _ in ref], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(r["theta_sd"], [s for _, s, _ in ref], rtol=1e-9)
    assert _core.poly_cat_simulate(truths, a, c.ravel(), 15, 4, **kw) == r


def test_lengths_and_seeds():
    rng = np.random.default_rng(6)
    a, c = grm_bank(rng, 10, 3)
    t = np.linspace(-2, 2, 7)
    run = lambda **kw: _core.poly_cat_simulate(t, a, c.ravel(), 10, 3, **kw)
    assert run(seed=0, adaptive=False) == run(seed=1, adaptive=False)
    assert run(seed=2, adaptive=False) != run(seed=3, adaptive=False)
    assert run(min_items=0, se_threshold=10.0)["n_used"] == [1] * 7
    assert max(run(max_items=3, se_threshold=0.0)["n_used"]) == 3
    assert run(max_items=50, se_threshold=0.0)["n_used"] == [10] * 7
    assert run(max_items=0) == {"theta_eap": [0.0] * 7, "theta_sd": [np.inf] * 7, "n_used": [0] * 7}
    assert run(max_items=0, q_theta=0)["n_used"] == [0] * 7  # nothing is rescored, so the rule is never needed
    empty = _core.poly_cat_simulate(np.zeros(0), a, c.ravel(), 10, 3, q_theta=0)
    assert empty == {"theta_eap": [], "theta_sd": [], "n_used": []}


@pytest.mark.parametrize("change, message", [
    (dict(n_cat=1), "n_cat must be >= 2"),
    (dict(slope=np.ones(2)), "slope/cat_params must match n_items and n_cat"),
    (dict(cat_params=np.array([0.0, 0.0, 1.0, 0.0, 1.0, 0.0])),
     "GRM thresholds must be strictly decreasing within each item"),
    (dict(true_theta=np.array([0.0, np.nan])), "true_theta must be finite"),
    (dict(n_items=1, slope=np.ones(1), cat_params=np.array([1.0, 0.0])), "CAT needs a bank of at least 2 items"),
    (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
    (dict(model="rsm"), "model must be grm or gpcm, got rsm"),
])
def test_messages(change, message):
    args = dict(true_theta=np.zeros(2), slope=np.ones(3), cat_params=np.array([1.0, 0.0, 1.0, 0.0, 1.0, 0.0]),
                n_items=3, n_cat=3)
    args.update(change)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _core.poly_cat_simulate(**args)
