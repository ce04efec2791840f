import re

import numpy as np
import pytest
from scipy.stats import chi2

from vozo_ortavel import _core

from poly_reference import gpcm_bank, probs, simulate

J, K = 6, 3


@pytest.fixture(scope="module")
def data():
    """Reference group N(0, 1), focal group N(0.5, 1.2^2); item 2 is harder for the focal group."""
    rng = np.random.default_rng(3)
    a, c = gpcm_bank(rng, J, K)
    y0 = simulate(lambda t: probs("gpcm", t, a, c), rng.normal(size=1500), rng)
    shifted = c.copy()
    shifted[2] -= 0.8
    y1 = simulate(lambda t: probs("gpcm", t, a, shifted), 0.5 + 1.2 * rng.normal(size=1500), rng)
    y = np.vstack([y0, y1]).ravel().astype(np.int64)
    g = np.r_[np.zeros(1500), np.ones(1500)].astype(np.int64)
    return y, g


def dif(data, **kw):
    y, g = data
    return _core.poly_dif(y, g, 2, 3000, J, K, **kw)


def plain_bh(p, q):
    p = np.asarray(p)
    finite = np.flatnonzero(np.isfinite(p))
    order = finite[np.argsort(p[finite], kind="stable")]
    m = len(order)
    passed = [k for k in range(1, m + 1) if p[order[k - 1]] <= q * k / m]
    flags = np.zeros(len(p), bool)
    if passed:
        flags[order[:max(passed)]] = True
    return flags.tolist()


def test_detects_the_shifted_item(data):
    r = dif(data)
    assert list(r) == ["item", "lr", "df", "p_value", "flagged_bh", "effect_size", "excluded_items"]
    assert r["excluded_items"] == []
    assert r["item"] == list(range(J)) and r["df"] == [K] * J
    lr = np.array(r["lr"])
    assert np.argmax(lr) == 2 and lr[2] > 40 and r["flagged_bh"][2]
    np.testing.assert_allclose(r["p_value"], chi2.sf(lr, K), rtol=1e-9, atol=1e-300)
    assert r["flagged_bh"] == plain_bh(r["p_value"], 0.05)
    assert np.argmax(r["effect_size"]) == 2 and r["effect_size"][2] == pytest.approx(0.8, abs=0.25)
    strict = dif(data, fdr_q=1e-6)
    assert strict["lr"] == r["lr"] and strict["flagged_bh"] == plain_bh(r["p_value"], 1e-6)


def test_studied_item_lists(data):
    r = dif(data, studied_items=np.array([1, 1], dtype=np.int64))
    assert r["item"] == [1, 1] and r["lr"][0] == r["lr"][1] and r["effect_size"][0] == r["effect_size"][1]
    assert dif(data, studied_items=np.zeros(0, dtype=np.int64)) == {k: [] for k in
                                                                   ["item", "lr", "df", "p_value", "flagged_bh",
                                                                    "effect_size", "excluded_items"]}
    with pytest.raises(ValueError, match="^studied item out of range$"):
        dif(data, studied_items=np.array([2, 6], dtype=np.int64))


def test_unconverged_augmented_fit_blanks_only_its_row(data):
    # The smallest iteration limit at which the compact model converges leaves some augmented fits short.
    for m in range(5, 60):
        try:
            r = dif(data, max_iter=m)
        except ValueError:
            continue
        if np.isnan(r["lr"]).any():
            break
    else:
        pytest.skip("no iteration limit separates the compact and augmented fits")
    blank = np.isnan(r["lr"])
    assert np.isnan(np.array(r["p_value"])[blank]).all() and np.isnan(np.array(r["effect_size"])[blank]).all()
    assert not np.array(r["flagged_bh"])[blank].any()
    assert r["flagged_bh"] == plain_bh(r["p_value"], 0.05)


def test_tight_tolerance_where_the_plain_group_update_decreases():
    # Equal item parameters in both groups, focal N(0.5, 1.2^2): before tol = 1e-9 is met, the plain moment
    # update of the focal distribution lowers the compact model's likelihood. The fits shorten such steps,
    # so the compact and the augmented fits converge.
    rng = np.random.default_rng(2)
    a, c = gpcm_bank(rng, J, K)
    y0 = simulate(lambda t: probs("gpcm", t, a, c), rng.normal(size=800), rng)
    y1 = simulate(lambda t: probs("gpcm", t, a, c), 0.5 + 1.2 * rng.normal(size=800), rng)
    y = np.vstack([y0, y1]).ravel().astype(np.int64)
    g = np.repeat([0, 1], 800).astype(np.int64)
    r = _core.poly_dif(y, g, 2, 1600, J, K, studied_items=np.array([0, 3], np.int64), tol=1e-9)
    lr = np.array(r["lr"])
    assert np.all(np.isfinite(lr)) and np.all(lr >= 0) and not any(r["flagged_bh"])


def test_compact_non_convergence_message(data):
    with pytest.raises(ValueError) as err:
        dif(data, max_iter=1)
    assert re.fullmatch(r"compact multi-group fit did not converge: reason=max_iter, iteration=1/1, "
                        r"final_delta=-?\d\.\d{6}e-?\d+, tolerance=\d\.\d{6}e-?\d+; still moving: (item \d+'s "
                        r"(slope|category parameter \d)|group 1's (mean|SD)) \(changed by \d\.\d\de-?\d+ in the last step\)",
                        str(err.value))


Y = np.array([0, 1, 2, 1, 0, 1, 2, 2, 1, 0, 0, 1], dtype=np.int64)  # 4 persons x 3 items


@pytest.mark.parametrize("change, message", [
    (dict(group_id=np.array([0, 1, -1, 1])), "group_id must be non-negative"),
    (dict(studied_items=np.array([0, -2])), "studied_items must be non-negative"),
    (dict(group_id=np.array([0, 1, 2, 1])), "group_id labels must be < n_groups"),
    (dict(n_groups=1, group_id=np.zeros(4, dtype=np.int64)), "n_groups must be >= 2"),
    (dict(n_groups=3), "every group 0..n_groups-1 must contain at least one person: group 2 is empty"),
    (dict(group_id=np.array([0, 2, 2, 0]), n_groups=3), "every group 0..n_groups-1 must contain at least one person: group 1 is empty"),
    (dict(group_id=np.array([0, 3, 3, 0]), n_groups=5), "every group 0..n_groups-1 must contain at least one person: group 1 is empty"),
    (dict(group_id=np.array([0, 1, 1])), "group_id must have length n_persons"),
    (dict(y=Y[:11]), "y must have length n_persons * n_items"),
    (dict(n_cat=65), "n_cat must be in 2..=64"),
    (dict(tol=0.0), "tol must be finite and > 0"),
    (dict(max_iter=0), "max_iter must be in 1..=100000"),
    (dict(n_persons=0, y=np.zeros(0, dtype=np.int64), group_id=np.zeros(0, dtype=np.int64)),
     "n_persons and n_items must be >= 1"),
    (dict(q_theta=0), "q_theta 0: quadrature node count must be >= 1"),
    (dict(model="nrm"), "model must be grm or gpcm, got nrm"),
    (dict(y=np.where(Y == 2, 3, Y)), "observed responses must be integer categories in 0..n_cat-1"),
])
def test_messages(change, message):
    args = dict(y=Y, group_id=np.array([0, 1, 0, 1], dtype=np.int64), n_groups=2, n_persons=4, n_items=3, n_cat=3)
    args.update({k: (v.astype(np.int64) if isinstance(v, np.ndarray) else v) for k, v in change.items()})
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _core.poly_dif(**args)


def test_more_groups_than_persons_is_refused_before_sizing():
    rng = np.random.default_rng(4)
    y = rng.integers(0, 3, (20, 3)).astype(np.int64)
    y[:3] = [[0, 1, 2], [1, 2, 0], [2, 0, 1]]
    for n_groups in (21, 2**63):
        with pytest.raises(ValueError, match=re.escape("every group 0..n_groups-1 must contain at least one person: group 2 is empty")):
            _core.poly_dif(y.ravel(), np.arange(20, dtype=np.int64) % 2, n_groups, 20, 3, 3)
