"""Conditional maximum likelihood for the Rasch model and Andersen's LR test, against brute-force
enumeration of the conditional likelihood, SciPy optimisation and the chi-square tail."""

import re

import numpy as np
import pytest
from scipy import optimize, stats

import rasch_reference as ref
from vozo_ortavel import _core


def simulate(rng, n, beta, shift=0.0):
    theta = rng.normal(size=n) + shift
    return (rng.random((n, len(beta))) < 1 / (1 + np.exp(-(theta[:, None] - beta[None, :])))).astype(np.int64)


def brute_fit(y):
    n = y.shape[1]
    f = lambda v: -ref.cml_loglik_brute(y, np.append(v, -v.sum()))
    v = optimize.minimize(f, np.zeros(n - 1), method="BFGS", options={"gtol": 1e-10}).x
    return np.append(v, -v.sum()), -f(v)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(17)
    y = simulate(rng, 400, np.array([-1.0, -0.3, 0.2, 0.5, 0.9]))
    y[:3] = 0  # uninformative persons
    y[3:5] = 1
    return y


def test_cml_matches_brute_force_estimates_and_pseudoinverse_se(data):
    n, j = data.shape
    r = _core.fit_rasch_cml(data.ravel(), n, j)
    assert list(r) == ["beta", "se", "loglik", "n_iter", "converged", "n_used", "excluded_items"]
    assert r["excluded_items"] == []
    scores = data.sum(axis=1)
    assert r["converged"] and r["n_used"] == int(((scores > 0) & (scores < j)).sum())
    beta = np.array(r["beta"])
    assert abs(beta.sum()) < 1e-12
    b_ref, ll_ref = brute_fit(data)
    np.testing.assert_allclose(beta, b_ref, atol=1e-6)
    assert r["loglik"] == pytest.approx(ref.cml_loglik_brute(data, beta), rel=1e-12)
    assert r["loglik"] >= ll_ref - 1e-9
    # SEs: diagonal of the pseudoinverse of the information, by finite differences of the brute force.
    h = 1e-4
    info = np.zeros((j, j))
    f = lambda v: ref.cml_loglik_brute(data, v)
    for a in range(j):
        for b in range(j):
            ea, eb = np.eye(j)[a] * h, np.eye(j)[b] * h
            info[a, b] = -(f(beta + ea + eb) - f(beta + ea - eb) - f(beta - ea + eb) + f(beta - ea - eb)) / (4 * h * h)
    np.testing.assert_allclose(r["se"], np.sqrt(np.diag(np.linalg.pinv(info, rcond=1e-6, hermitian=True))), rtol=1e-4)
    # Uninformative persons change nothing.
    assert _core.fit_rasch_cml(data[5:].ravel(), n - 5, j) == r


def test_cml_two_items_and_iteration_cap():
    rng = np.random.default_rng(2)
    y = simulate(rng, 300, np.array([-0.5, 0.5]))
    r = _core.fit_rasch_cml(y.ravel(), 300, 2)
    assert r["beta"][0] == pytest.approx(-r["beta"][1], abs=1e-15)
    assert r["se"][0] == pytest.approx(r["se"][1], rel=1e-10)
    # Closed form: among score-1 persons, ln(n10 / n01) = beta_2 - beta_1.
    s1 = y[y.sum(axis=1) == 1]
    assert r["beta"][1] - r["beta"][0] == pytest.approx(np.log(s1[:, 0].sum() / s1[:, 1].sum()), abs=1e-7)
    one = _core.fit_rasch_cml(y.ravel(), 300, 2, max_iter=1)
    assert one["n_iter"] == 1 and one["converged"] is False


@pytest.mark.parametrize(
    "args, kw, msg",
    [
        ((np.zeros(3, np.int64), 3, 1), {}, "need n_persons >= 1 and n_items >= 2"),
        ((np.zeros(0, np.int64), 0, 2), {}, "need n_persons >= 1 and n_items >= 2"),
        ((np.zeros(101, np.int64), 1, 101), {}, "n_items 101 exceeds the cap 100"),
        ((np.zeros(4, np.int64), 2**62, 8), {}, "n_persons * n_items overflow"),
        ((np.zeros(5, np.int64), 2, 3), {}, "y has 5 entries; expected 6"),
        ((np.array([0, 1, 2, 1]), 2, 2), {}, "responses must be 0 or 1"),
        ((np.array([0, 1, -1]), 9, 2), {}, "responses must be 0 or 1"),
        ((np.array([0, 1, 1, 0]), 2, 2), dict(max_iter=0), "max_iter must be >= 1"),
        ((np.array([0, 1, 1, 0]), 2, 2), dict(max_iter=100001), "max_iter 100001 exceeds the cap 100000"),
        ((np.array([0, 1, 1, 0]), 2, 2), dict(tol=0.0), "tol must be finite and positive"),
        ((np.array([0, 0, 1, 1]), 2, 2), {}, "no persons with an informative raw score (all scored 0 or k)"),
    ],
)
def test_cml_messages(args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        _core.fit_rasch_cml(*args, **kw)


def test_andersen_lr_against_separate_fits():
    rng = np.random.default_rng(31)
    beta = np.linspace(-1, 1, 5)
    y = np.vstack([simulate(rng, 300, beta, -0.5), simulate(rng, 300, beta + np.array([0.8, 0, 0, 0, -0.8]), 0.5)])
    group = np.repeat([0, 1], 300)
    r = _core.andersen_lr_test(y.ravel(), group, 2, 600, 5)
    assert list(r) == ["lr", "df", "p_value", "n_used", "converged", "excluded_items"]
    assert r["excluded_items"] == []
    fits = [_core.fit_rasch_cml(y[group == g].ravel(), 300, 5) for g in (0, 1)]
    pooled = _core.fit_rasch_cml(y.ravel(), 600, 5)
    assert r["lr"] == pytest.approx(2 * (fits[0]["loglik"] + fits[1]["loglik"] - pooled["loglik"]), rel=1e-8)
    assert r["df"] == 4 and r["n_used"] == [fits[0]["n_used"], fits[1]["n_used"]]
    assert sum(r["n_used"]) == pooled["n_used"]
    assert r["p_value"] == pytest.approx(stats.chi2.sf(r["lr"], 4), rel=1e-6)
    assert r["p_value"] < 1e-6 and r["converged"]

    same = np.vstack([simulate(rng, 300, beta), simulate(rng, 300, beta)])
    r0 = _core.andersen_lr_test(same.ravel(), group, 2, 600, 5)
    assert 0 <= r0["lr"] < 20 and r0["p_value"] > 1e-3
    r3 = _core.andersen_lr_test(same.ravel(), np.arange(600) % 3, 3, 600, 5)
    assert r3["df"] == 8


def lr_call(**kw):
    y = np.array([0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0])  # 4 persons x 3 items, no item answered alike
    args = dict(y=y, group=np.array([0, 1, 0, 1]), n_groups=2, n_persons=4, n_items=3)
    args.update(kw)
    return _core.andersen_lr_test(**args)


@pytest.mark.parametrize(
    "kw, msg",
    [
        (dict(n_groups=257, y=np.array([5] * 12)), "n_groups must be <= 256"),
        (dict(y=np.array([0, 1, 2] * 4)), "responses must be 0 or 1"),
        (dict(group=np.array([0, 1, -1, 1])), "group labels must be in 0..n_groups"),
        (dict(group=np.array([0, 1, 2, 1])), "group labels must be in 0..n_groups"),
        (dict(n_items=4), "y has 12 entries; expected 16"),
        (dict(group=np.array([0, 1, 0])), "group has 3 entries; expected 4"),
        (dict(n_groups=1, group=np.zeros(4, np.int64)), "the Andersen LR test needs at least 2 groups"),
        (dict(n_groups=3), "group 2 has no persons"),
        (dict(y=np.array([0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0])), "group 0 has no informative persons (all scored 0 or 3)"),
        (dict(y=np.array([0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0])),
         "no persons with an informative raw score (all scored 0 or k)"),
        # Item 2 is answered by every informative person: the count is over the two items kept.
        (dict(y=np.array([0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1])), "group 0 has no informative persons (all scored 0 or 2)"),
        # Item 0 always wrong and item 2 always right.
        (dict(y=np.array([0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1])),
         "too few items for the test: 1 of 3 left after leaving out the items that every person with an"
         " informative raw score answers the same way, in the whole sample or in a group (at least 2 are needed);"
         " left out: {0, 2}"),
        # No item is answered alike in the whole sample, but item 0 is wrong throughout group 0 and item 1
        # throughout group 1.
        (dict(y=np.array([0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0])), "too few items for the test: 1 of 3 left"
         " after leaving out the items that every person with an informative raw score answers the same way,"
         " in the whole sample or in a group (at least 2 are needed); left out: {0, 1}"),
    ],
)
def test_andersen_messages(kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        lr_call(**kw)


@pytest.mark.parametrize("fn, args", [(_core.fit_rasch_cml, (np.zeros(4), 2, 2)),
                                      (_core.andersen_lr_test, (np.zeros(4, np.int64), np.zeros(2), 2, 2, 2))])
def test_float_arrays_are_type_errors(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


# ---- items that every counted person answers alike ----

def issue_items(seed=1, n=300, j=5):
    rng = np.random.default_rng(seed)
    return simulate(rng, n, np.linspace(-1, 1, j))


def all_right(y):
    y[:, 0] = 1
    return y


def all_wrong(y):
    y[:, 2] = 0
    return y


def both_sides(y):
    y[:, 0] = 1
    y[:, 4] = 0
    return y


def only_after_another(y):
    # Item 1 varies among the persons informative on all five items (those with only item 0 right miss it),
    # but once item 0 is left out those persons score 0 and every one left answers item 1.
    y[:, 0] = 1
    y[y[:, 1:].sum(axis=1) >= 1, 1] = 1
    return y


@pytest.mark.parametrize(
    "make, excluded, sides",
    [(all_right, [0], [-np.inf]), (all_wrong, [2], [np.inf]), (both_sides, [0, 4], [-np.inf, np.inf]),
     (only_after_another, [0, 1], [-np.inf, -np.inf])],
)
def test_cml_leaves_out_items_answered_alike(make, excluded, sides):
    y = make(issue_items())
    n, j = y.shape
    kept = [c for c in range(j) if c not in excluded]
    assert y[(y.sum(1) > 0) & (y.sum(1) < j)][:, kept].std(axis=0).min() > 0  # only the named ones are extreme
    r = _core.fit_rasch_cml(y.ravel(), n, j)
    ref_fit = _core.fit_rasch_cml(np.ascontiguousarray(y[:, kept]).ravel(), n, len(kept))
    assert ref_fit["excluded_items"] == [] and ref_fit["converged"]
    assert r["excluded_items"] == excluded and r["converged"]
    assert [r["beta"][c] for c in excluded] == sides
    assert all(np.isnan(r["se"][c]) for c in excluded)
    np.testing.assert_allclose([r["beta"][c] for c in kept], ref_fit["beta"], rtol=0, atol=1e-8)
    np.testing.assert_allclose([r["se"][c] for c in kept], ref_fit["se"], rtol=0, atol=1e-8)
    assert abs(sum(r["beta"][c] for c in kept)) < 1e-12
    assert max(r["se"][c] for c in kept) < 0.2  # the issue's fit gave 2218 here
    assert r["loglik"] == pytest.approx(ref_fit["loglik"], abs=1e-8)
    assert (r["n_used"], r["n_iter"]) == (ref_fit["n_used"], ref_fit["n_iter"])


@pytest.mark.parametrize(
    "rows, msg, left_out",
    [
        # Item 0 always right, item 1 always wrong: item 2 alone is left.
        ([[1, 0, 1], [1, 0, 0], [1, 0, 1]], "too few items to estimate: 1 of 3 left", "{0, 1}"),
        # Every informative person answers (1, 0): neither item can be estimated.
        ([[1, 0], [1, 1], [1, 0], [0, 0]], "too few items to estimate: 0 of 2 left", "{0, 1}"),
        # Items 0 and 3 are left out; on items 1 and 2 everyone then scores 0 or 2.
        ([[1, 1, 1, 0], [1, 0, 0, 0]], "no persons with an informative raw score (all scored 0 or k)", ""),
    ],
)
def test_cml_too_little_left(rows, msg, left_out):
    y = np.array(rows, np.int64)
    full = msg if msg.startswith("no persons") else msg + (
        " after leaving out the items that every person with an informative raw score answers the same way"
        " (at least 2 are needed); left out: " + left_out)
    with pytest.raises(ValueError, match=re.escape(full) + "$"):
        _core.fit_rasch_cml(y.ravel(), *y.shape)


def issue_split():
    rng = np.random.default_rng(12)
    y = simulate(rng, 300, np.array([-2.5, -0.5, 0, 0.3, 0.8, 1.2]))
    g = (y.sum(1) > np.median(y.sum(1))).astype(np.int64)
    y[g == 1, 0] = 1
    return y, (y.sum(1) > np.median(y.sum(1))).astype(np.int64)


def test_andersen_leaves_out_items_extreme_in_a_group():
    y, g = issue_split()
    n, j = y.shape
    informative = (y.sum(1) > 0) & (y.sum(1) < j)
    assert y[informative & (g == 1), 0].min() == 1 and y[informative, 0].min() == 0  # extreme in group 1 only
    r = _core.andersen_lr_test(y.ravel(), g, 2, n, j)
    assert r["excluded_items"] == [0]
    assert r["lr"] == pytest.approx(1.046, abs=5e-4) and r["df"] == 4
    assert r["p_value"] == pytest.approx(stats.chi2.sf(r["lr"], 4), rel=1e-10)
    # The same test, and the same three fits, on the data without item 0.
    rest = np.ascontiguousarray(y[:, 1:])
    plain = _core.andersen_lr_test(rest.ravel(), g, 2, n, j - 1)
    assert plain["excluded_items"] == []
    assert {k: v for k, v in r.items() if k != "excluded_items"} == pytest.approx(
        {k: v for k, v in plain.items() if k != "excluded_items"}, abs=1e-8)
    fits = [_core.fit_rasch_cml(np.ascontiguousarray(rest[g == k]).ravel(), int((g == k).sum()), j - 1)
            for k in (0, 1)]
    pooled = _core.fit_rasch_cml(rest.ravel(), n, j - 1)
    assert r["lr"] == pytest.approx(2 * (fits[0]["loglik"] + fits[1]["loglik"] - pooled["loglik"]), abs=1e-8)
    assert r["n_used"] == [f["n_used"] for f in fits]
    # Three groups: each group's extreme items go too, and df counts the items kept.
    g3 = np.minimum(np.argsort(np.argsort(y.sum(1) + np.arange(n) * 1e-6)) * 3 // n, 2)
    r3 = _core.andersen_lr_test(y.ravel(), g3, 3, n, j)
    keep = [c for c in range(j) if c not in r3["excluded_items"]]
    plain3 = _core.andersen_lr_test(np.ascontiguousarray(y[:, keep]).ravel(), g3, 3, n, len(keep))
    assert r3["excluded_items"] and plain3["excluded_items"] == []
    assert r3["df"] == 2 * (len(keep) - 1) and r3["lr"] == pytest.approx(plain3["lr"], abs=1e-8)


def screened(y):
    """Original indices of the items left once those every informative person answers alike are left out."""
    kept = list(range(y.shape[1]))
    while True:
        z = y[:, kept]
        r = z.sum(1)
        z = z[(r > 0) & (r < len(kept))]
        alike = [k for k in range(len(kept)) if len(z) and z[:, k].min() == z[:, k].max()]
        if not alike:
            return kept
        kept = [j for k, j in enumerate(kept) if k not in alike]


def test_items_the_responses_cannot_link_are_refused_exactly_when_the_item_graph_is_split():
    # Small random sets: the fit refuses exactly those whose item graph (i -> j when a person answers i right
    # and j wrong) is not strongly connected once the items answered alike are left out, and names a split
    # of the kept items that no person crosses.
    from scipy.sparse.csgraph import connected_components

    rng = np.random.default_rng(4)
    refused = fitted = 0
    for _ in range(300):
        y = (rng.random((8, 4)) < rng.uniform(0.2, 0.8, 4)).astype(np.int64)
        kept = screened(y)
        if len(kept) < 2 or not ((y[:, kept].sum(1) > 0) & (y[:, kept].sum(1) < len(kept))).any():
            continue
        z = y[:, kept]
        split = connected_components((z.T @ (1 - z)) > 0, directed=True, connection="strong")[0] > 1
        if not split:
            r = _core.fit_rasch_cml(y.ravel(), *y.shape)
            assert r["converged"] and np.all(np.isfinite(np.array(r["se"])[kept]))
            fitted += 1
            continue
        with pytest.raises(ValueError) as info:
            _core.fit_rasch_cml(y.ravel(), *y.shape)
        m = re.match(r"the items cannot be linked: no person with an informative raw score answers an item of "
                     r"\{([\d, ]+)\} right and an item of \{([\d, ]+)\} wrong, so the conditional likelihood has no "
                     r"finite maximum", str(info.value))
        assert m, str(info.value)
        hard, easy = ([int(v) for v in g.split(", ")] for g in m.groups())
        assert sorted(hard + easy) == kept
        assert not (y[:, hard].max(1) & (1 - y[:, easy]).max(1)).any()
        refused += 1
    assert refused > 0 and fitted > 0
