"""Light's and Fleiss' kappa against plain NumPy computations and Fleiss' published example, and the
automated-scoring gates (quadratic-weighted kappa, Pearson r, SMD, degradation, subgroup SMD)."""

import math
import re

import numpy as np
import pytest
from scipy import stats

from vozo_ortavel import _core


def raises(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def cohen(a, b):
    cats = np.union1d(a, b)
    po = np.mean(a == b)
    pe = sum(np.mean(a == c) * np.mean(b == c) for c in cats)
    return (po - pe) / (1 - pe), pe


def i64(x):
    return np.ascontiguousarray(np.asarray(x, dtype=np.int64).ravel())


# ---------------------------------------------------------------- Light's kappa

def test_light_kappa_against_pairwise_cohen():
    rng = np.random.default_rng(1)
    truth = rng.integers(0, 4, 60)
    x = np.where(rng.random((60, 4)) < 0.7, truth[:, None], rng.integers(0, 4, (60, 4))) * 10 + 5
    x[7, 1] = x[30, 3] = -1
    kept = np.delete(x, [7, 30], axis=0)
    pairs = [(j, l) for j in range(4) for l in range(j + 1, 4)]
    kappas = [cohen(kept[:, j], kept[:, l])[0] for j, l in pairs]
    got = _core.light_kappa(i64(x), 60, 4)
    assert list(got) == ["value", "subjects_used", "raters", "kappas", "z", "p_value"]
    assert isinstance(got["kappas"], np.ndarray)
    np.testing.assert_allclose(got["kappas"], kappas, rtol=1e-13)
    assert got["value"] == pytest.approx(np.mean(kappas), rel=1e-13)
    assert (got["subjects_used"], got["raters"]) == (58, 4)
    chance = np.prod([1 - cohen(kept[:, j], kept[:, l])[1] for j, l in pairs])
    pc = 1 - len(pairs) * chance
    z = got["value"] / math.sqrt(pc / ((1 - pc) * 58))
    assert got["z"] == pytest.approx(z, rel=1e-12)
    assert got["p_value"] == pytest.approx(2 * stats.norm.sf(abs(z)), abs=2e-7)


def test_light_kappa_two_raters_and_codes():
    a = np.array([5, 900, 900, 5, 5, 900, 5, 5])
    b = np.array([5, 900, 5, 5, 900, 900, 5, 5])
    got = _core.light_kappa(i64(np.column_stack([a, b])), 8, 2)
    kappa, pe = cohen(a, b)
    assert got["value"] == pytest.approx(kappa, rel=1e-14)
    assert got["z"] == pytest.approx(kappa / math.sqrt(pe / ((1 - pe) * 8)), rel=1e-13)
    top = _core.light_kappa(i64([[2**32, 0], [0, 0], [2**32, 2**32]]), 3, 2)
    assert top["subjects_used"] == 3
    # A pair whose raters each use one, different, category has chance agreement 0.
    assert math.isfinite(_core.light_kappa(i64([[0, 1], [0, 1], [1, 1], [0, 1]]), 4, 2)["kappas"][0])


def test_light_kappa_chance_product():
    # Three raters with balanced binary marginals: every pair has chance agreement 0.5, P_c = 0.625.
    x = np.array([[0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 0]])
    got = _core.light_kappa(i64(x), 4, 3)
    z = got["value"] / math.sqrt(0.625 / (0.375 * 4))
    assert got["z"] == pytest.approx(z, rel=1e-13)



@pytest.mark.parametrize("x", [
    np.array([[(i + j) % 5 for j in range(4)] for i in range(10)]),                  # chance product above 1
    np.tile(np.arange(4), (3, 1)).T,                                                # perfect agreement
    np.where(np.random.default_rng(3).random((200, 3)) < 0.5,
             np.random.default_rng(4).integers(0, 4, 200)[:, None],
             np.random.default_rng(5).integers(0, 4, (200, 3))),                    # ordinary, 3 raters
])
def test_light_kappa_without_its_z_test(x):
    # Where the chance product leaves (0, 1) the z test is undefined; the coefficient is still the mean
    # of the pairwise kappas.
    ns, nr = x.shape
    got = _core.light_kappa(i64(x), ns, nr)
    pairs = [(j, l) for j in range(nr) for l in range(j + 1, nr)]
    kappas = [cohen(x[:, j], x[:, l])[0] for j, l in pairs]
    np.testing.assert_allclose(got["kappas"], kappas, rtol=1e-13)
    assert got["value"] == pytest.approx(np.mean(kappas), rel=1e-13)
    assert math.isnan(got["z"]) and math.isnan(got["p_value"])


@pytest.mark.parametrize("ratings,ns,nr,message", [
    ([], 0, 2, "need at least one subject"),
    ([1], 1, 1, "need at least 2 raters"),
    ([], 1000001, 2, "size caps: ns <= 1e6, nr <= 1e4"),
    ([], 1, 10001, "size caps: ns <= 1e6, nr <= 1e4"),
    ([1, 2, 3], 2, 2, "ratings length 3 != ns*nr = 4"),
    ([1, -5, 2**32 + 1, 0], 2, 2, "category codes must be <= 2^32"),
    ([1, -1, -2, 0], 2, 2, "all subject rows dropped for missing ratings"),
    ([1, 1, 1, 1, 0, -1], 3, 2, "need at least 2 distinct observed categories"),
    ([0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1], 4, 3, "rater pair (1,2): degenerate marginals: chance agreement is 1"),
])
def test_light_kappa_messages(ratings, ns, nr, message):
    with raises(message):
        _core.light_kappa(i64(ratings), ns, nr)


# ---------------------------------------------------------------- Fleiss' kappa

# Fleiss (1971)-style worked example: 10 subjects, 14 raters, counts per category.
COUNTS = np.array([[0, 0, 0, 0, 14], [0, 2, 6, 4, 2], [0, 0, 3, 5, 6], [0, 3, 9, 2, 0], [2, 2, 8, 1, 1],
                   [7, 7, 0, 0, 0], [3, 2, 6, 3, 0], [2, 5, 3, 2, 2], [6, 5, 2, 1, 0], [0, 2, 2, 3, 7]])


def counts_to_ratings(counts):
    return np.array([np.repeat(np.arange(counts.shape[1]), row) for row in counts])


def fleiss_reference(x, k):
    n, m = x.shape
    cnt = np.array([np.bincount(row, minlength=k) for row in x], dtype=float)
    p = cnt.sum(axis=0) / (n * m)
    pbar = ((cnt ** 2).sum(axis=1) - m).sum() / (n * m * (m - 1))
    pe = (p ** 2).sum()
    kappa = (pbar - pe) / (1 - pe)
    q = 1 - p
    se = math.sqrt(2 * ((p * q).sum() ** 2 - (p * q * (q - p)).sum())) / ((p * q).sum() * math.sqrt(n * m * (m - 1)))
    with np.errstate(divide="ignore", invalid="ignore"):
        ck = 1 - (cnt * (m - cnt)).sum(axis=0) / (n * m * (m - 1) * p * q)
    pi = np.array([[np.mean(x[:, j] == c) for c in range(k)] for j in range(m)])
    pe_exact = pe - pi.var(axis=0, ddof=1).sum() / m
    return kappa, kappa / se, ck, ck / math.sqrt(2 / (n * m * (m - 1))), (pbar - pe_exact) / (1 - pe_exact)


def test_fleiss_published_example():
    x = counts_to_ratings(COUNTS)
    got = _core.fleiss_kappa(i64(x), 10, 14, 5)
    assert list(got) == ["kappa", "subjects_used", "z", "p_value", "category_kappa", "category_z", "category_p"]
    assert round(got["kappa"], 3) == 0.210
    kappa, z, ck, cz, _ = fleiss_reference(x, 5)
    assert got["kappa"] == pytest.approx(kappa, rel=1e-13)
    assert got["z"] == pytest.approx(z, rel=1e-12)
    assert got["p_value"] == pytest.approx(2 * stats.norm.sf(abs(z)), abs=2e-7)
    np.testing.assert_allclose(got["category_kappa"], ck, rtol=1e-12)
    np.testing.assert_allclose(got["category_z"], cz, rtol=1e-12)
    np.testing.assert_allclose(got["category_p"], 2 * stats.norm.sf(np.abs(cz)), atol=2e-7)


def test_fleiss_exact_missing_rows_and_unused_categories():
    rng = np.random.default_rng(3)
    truth = rng.integers(0, 3, 40)
    x = np.where(rng.random((40, 5)) < 0.6, truth[:, None], rng.integers(0, 3, (40, 5)))
    x[:, 4] = np.where(rng.random(40) < 0.5, 1, x[:, 4])  # rater 4 leans to category 1
    y = x.copy()
    y[[2, 9], [1, 3]] = -7
    kept = np.delete(x, [2, 9], axis=0)
    kappa, _, ck, _, exact = fleiss_reference(kept, 5)
    got = _core.fleiss_kappa(i64(y), 40, 5, 5, exact=False)
    assert got["subjects_used"] == 38 and got["kappa"] == pytest.approx(kappa, rel=1e-13)
    assert all(np.isnan(got[key][3:]).all() for key in ("category_kappa", "category_z", "category_p"))
    np.testing.assert_allclose(got["category_kappa"][:3], ck[:3], rtol=1e-12)
    ex = _core.fleiss_kappa(i64(y), 40, 5, 5, True)
    assert ex["kappa"] == pytest.approx(exact, rel=1e-12)
    assert math.isnan(ex["z"]) and math.isnan(ex["p_value"])
    assert all(len(ex[key]) == 0 for key in ("category_kappa", "category_z", "category_p"))
    # Raters with identical marginals: the exact and asymptotic kappas agree.
    same = np.array([[0, 1], [1, 0], [1, 1], [0, 0], [1, 0], [0, 1]])
    assert (_core.fleiss_kappa(i64(same), 6, 2, 2, True)["kappa"] ==
            pytest.approx(_core.fleiss_kappa(i64(same), 6, 2, 2)["kappa"], rel=1e-14))


@pytest.mark.parametrize("exact", [False, True])
@pytest.mark.parametrize("ratings,ns,nr,k,message", [
    ([], 0, 2, 2, "need at least one subject"),
    ([0], 1, 1, 2, "need at least 2 raters"),
    ([0, 0], 1, 2, 1, "need at least 2 categories"),
    ([], 1, 2, 10001, "size caps: ns <= 1e6, nr <= 1e4, k <= 1e4"),
    ([0, 1, 1], 2, 2, 2, "ratings length 3 != ns*nr = 4"),
    ([0, -1, 0, 1, 3, -1], 3, 2, 3, "category code 3 out of range 0..3"),
    ([-1, 0, 1, -1], 2, 2, 2, "all subject rows dropped for missing ratings"),
    ([1, 1, 1, 1], 2, 2, 3, "degenerate marginals: no chance-corrected agreement is defined"),
])
def test_fleiss_messages(exact, ratings, ns, nr, k, message):
    with raises(message):
        _core.fleiss_kappa(i64(ratings), ns, nr, k, exact)


# ---------------------------------------------------------------- scoring validation

def qwk(a, b, k):
    w = np.subtract.outer(np.arange(k), np.arange(k)) ** 2 / (k - 1) ** 2
    o = np.zeros((k, k))
    np.add.at(o, (a, b), 1)
    e = np.outer(o.sum(axis=1), o.sum(axis=0)) / len(a)
    return 1 - (w * o).sum() / (w * e).sum()


def u32(x):
    return np.asarray(x, dtype=np.uint32)


def gates(result):
    return {g["name"]: (g["value"], g["threshold"], g["pass"]) for g in result["gates"]}


def test_validate_scoring_gates():
    rng = np.random.default_rng(8)
    human = rng.integers(0, 5, 200)
    auto = np.clip(human + rng.integers(-1, 2, 200), 0, 4)
    ha, hb = human, np.clip(human + rng.integers(-2, 3, 200), 0, 4)
    group = rng.integers(0, 3, 200)
    got = _core.validate_scoring(u32(auto), u32(human), 5, u32(ha), u32(hb), u32(group), qwk_min=0.5,
                                 min_subgroup_n=5)
    assert list(got) == ["gates", "exact_agreement", "adjacent_agreement", "pass"]
    assert [list(g) for g in got["gates"]] == [["name", "value", "threshold", "pass"]] * 5
    g = gates(got)
    assert list(g) == ["qwk", "pearson_r", "smd", "degradation", "subgroup_smd"]
    q = qwk(auto, human, 5)
    assert g["qwk"][:2] == (pytest.approx(q, rel=1e-13), 0.5)
    assert g["pearson_r"][0] == pytest.approx(stats.pearsonr(auto, human)[0], rel=1e-12)
    assert g["smd"][0] == pytest.approx((auto.mean() - human.mean()) / human.std(), rel=1e-12)
    assert g["degradation"][0] == pytest.approx(qwk(ha, hb, 5) - q, rel=1e-12)
    smds = [(auto[group == j].mean() - human[group == j].mean()) / human[group == j].std() for j in range(3)]
    assert g["subgroup_smd"][0] == pytest.approx(max(smds, key=abs), rel=1e-12)
    assert got["exact_agreement"] == pytest.approx(np.mean(auto == human))
    assert got["adjacent_agreement"] == pytest.approx(np.mean(np.abs(auto - human) <= 1))
    assert got["pass"] == all(v[2] for v in g.values())


def test_validate_scoring_boundaries():
    a = u32([0, 1, 2, 3, 0, 1, 2, 3])
    perfect = _core.validate_scoring(a, a, 4, subgroup=u32([0] * 8))
    g = gates(perfect)
    assert g["qwk"][0] == 1.0 and g["pearson_r"][0] == pytest.approx(1.0) and g["smd"][0] == 0.0
    assert g["subgroup_smd"][0] == g["smd"][0]
    assert perfect["pass"] and perfect["exact_agreement"] == 1.0 and perfect["adjacent_agreement"] == 1.0
    off = _core.validate_scoring(u32([1, 2, 3, 2]), u32([0, 1, 2, 3]), 4)
    assert (off["exact_agreement"], off["adjacent_agreement"]) == (0.0, 1.0)
    # A value exactly at its threshold passes.
    auto, human = u32([1, 1, 2, 3]), u32([0, 1, 2, 3])
    s = gates(_core.validate_scoring(auto, human, 4))["smd"][0]
    q = gates(_core.validate_scoring(auto, human, 4))["qwk"][0]
    at = gates(_core.validate_scoring(auto, human, 4, qwk_min=q, overall_smd_max=s))
    assert at["qwk"][2] and at["smd"][2]
    at = gates(_core.validate_scoring(u32([0, 0, 2, 3]), human, 4, overall_smd_max=s))
    assert at["smd"][0] == -s and at["smd"][2]
    # Machine closer to the first human than the humans to each other: negative degradation.
    d = gates(_core.validate_scoring(human, human, 4, u32([0, 1, 2, 3]), u32([3, 2, 1, 0])))["degradation"]
    assert d[0] < 0 and d[2]
    # Groups with SMDs +x and -x: the earlier group's sign is reported.
    ties = _core.validate_scoring(u32([1, 2, 0, 1]), u32([0, 2, 0, 2]), 3, subgroup=u32([0, 0, 1, 1]))
    group_smd = gates(ties)["subgroup_smd"][0]
    assert group_smd > 0 and group_smd == pytest.approx(0.5 / 1.0)
    nan_gate = gates(_core.validate_scoring(a, a, 4, qwk_min=math.nan))["qwk"]
    assert nan_gate[2] is False


@pytest.mark.parametrize("kwargs,message", [
    (dict(auto=[0, 1], human=[0, 1, 2], k=3, human_a=[0, 1]), "human_a and human_b must be provided together"),
    (dict(auto=[0, 1], human=[0, 1], k=3, human_b=[0]), "human_a and human_b must be provided together"),
    (dict(auto=[0, 1], human=[0, 1], k=1), "kappa needs at least 2 categories"),
    (dict(auto=[], human=[], k=3), "paired label vectors must be non-empty and equal-length"),
    (dict(auto=[0, 1], human=[0, 1, 1], k=3), "paired label vectors must be non-empty and equal-length"),
    (dict(auto=[0, 3], human=[0, 1], k=3), "labels must be in 0..3"),
    (dict(auto=[1, 1], human=[1, 1], k=3), "degenerate marginals: expected weighted disagreement is zero"),
    (dict(auto=[0, 1, 2], human=[1, 1, 1], k=3), "zero variance in one of the score vectors"),
    (dict(auto=[0, 1, 2], human=[0, 1, 2], k=3, human_a=[0, 1], human_b=[0]),
     "paired label vectors must be non-empty and equal-length"),
    (dict(auto=[0, 1, 2], human=[0, 1, 2], k=3, subgroup=[0, 0]), "subgroup labels must match the paired vectors"),
    (dict(auto=[0, 1, 2, 0], human=[0, 1, 2, 1], k=3, subgroup=[0, 0, 2, 2]), "subgroup evidence is insufficient"),
    (dict(auto=[0, 1, 2, 0, 1], human=[0, 1, 2, 1, 2], k=3, subgroup=[0, 0, 0, 1, 1], min_subgroup_n=3),
     "subgroup evidence is insufficient"),
    (dict(auto=[0, 1, 2, 0], human=[0, 1, 1, 2], k=3, subgroup=[0, 1, 1, 0], min_subgroup_n=0),
     "subgroup evidence is insufficient"),
])
def test_validate_scoring_messages(kwargs, message):
    kw = {key: (u32(v) if isinstance(v, list) else v) for key, v in kwargs.items()}
    with raises(message):
        _core.validate_scoring(**kw)


def test_light_kappa_with_many_distinct_codes():
    # 30,000 distinct codes: Cohen's kappa needs the marginals of the codes that occur, not their square.
    rng = np.random.default_rng(8)
    truth = rng.integers(0, 30000, 20000)
    x = np.column_stack([truth, np.where(rng.random(20000) < 0.7, truth, rng.integers(0, 30000, 20000))])
    got = _core.light_kappa(i64(x), 20000, 2)
    np.testing.assert_allclose(got["kappas"], [cohen(x[:, 0], x[:, 1])[0]], rtol=1e-12)


def test_quadratic_weighted_kappa_table_is_capped():
    a = np.array([1, 1, 2, 3], np.uint32)
    with raises("k 2001 exceeds the cap 2000"):
        _core.validate_scoring(a, a, 2001)
    with raises("labels must be in 0..2"):  # the labels are checked before any table is sized
        _core.validate_scoring(a, np.array([0, 1, 2, 1], np.uint32), 2)
    assert _core.validate_scoring(a, a, 2000)["gates"][0]["value"] == 1.0
