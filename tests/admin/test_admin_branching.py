import itertools
import math
import re

import numpy as np
import pytest
from scipy.stats import norm

from vozo_ortavel import _core

U8 = np.uint8


@pytest.mark.parametrize("x1,m1,c,x_trunc", [
    (10, 10, 0.0, 9.5), (0, 10, 0.0, 0.5), (2, 10, 0.2, 2.5), (1, 10, 0.2, 2.5), (6, 10, 0.2, 6.0),
])
def test_two_stage_route_truncation(x1, m1, c, x_trunc):
    theta, assigned = _core.py_two_stage_route(x1, m1, 1.3, 0.2, np.array([-1.0, 0.0, 1.0]), c)
    want = 0.2 + norm.ppf((x_trunc / m1 - c) / (1 - c)) / 1.3
    assert theta == pytest.approx(want, abs=1e-8)
    assert assigned == int(np.argmin(np.abs(np.array([-1.0, 0.0, 1.0]) - theta)))


def test_two_stage_ties_and_score():
    # theta1 = 0 exactly (x = m/2, c = 0, b = 0): equal distances go to the lower index.
    assert _core.py_two_stage_route(5, 10, 1.0, 0.0, np.array([-1.0, 1.0]), 0.0) == (0.0, 0)
    assert _core.py_two_stage_route(9, 10, 1.0, 0.0, np.array([3.0]), 0.0)[1] == 0
    r = _core.py_two_stage_score(7, 10, 1.0, 0.0, 12, 20, 1, np.array([1.0, 1.4]), np.array([-1.0, 0.5]), 0.0)
    assert list(r) == ["theta1", "assigned", "theta2", "composite"]
    t1 = norm.ppf(0.7)
    t2 = 0.5 + norm.ppf(0.6) / 1.4
    assert (r["theta1"], r["assigned"]) == (pytest.approx(t1, abs=1e-8), 1)
    assert r["theta2"] == pytest.approx(t2, abs=1e-8)
    assert r["composite"] == pytest.approx((10 * t1 + 20 * t2) / 30, abs=1e-8)


@pytest.mark.parametrize("args,msg", [
    ((5, 10, 1.0, 0.0, np.array([0.0]), 1.0), "two_stage: c must be finite and in [0, 1) (got 1)"),
    ((5, 10, 1.0, 0.0, np.array([]), 0.0), "two_stage: at least one measurement test is required"),
    ((5, 10, 1.0, 0.0, np.array([0.0, np.nan]), 0.0), "two_stage: b_meas[1] must be finite"),
    ((0, 0, 1.0, 0.0, np.array([0.0]), 0.0), "two_stage: routing test length m must be >= 1"),
    ((11, 10, 1.0, 0.0, np.array([0.0]), 0.0), "two_stage: routing test number correct 11 exceeds its length 10"),
    ((5, 10, -0.5, 0.0, np.array([0.0]), 0.0),
     "two_stage: routing test mean discrimination must be finite and > 0 (got -0.5)"),
    ((5, 10, 1.0, np.inf, np.array([0.0]), 0.0), "two_stage: routing test mean difficulty must be finite"),
    ((1, 1, 1.0, 0.0, np.array([0.0]), 0.0),
     "two_stage: routing test needs m*(1-c) > 1 for distinct truncation endpoints (got m = 1, c = 0)"),
    ((1, 2, 1.0, 0.0, np.array([0.0]), 0.5),
     "two_stage: routing test needs m*(1-c) > 1 for distinct truncation endpoints (got m = 2, c = 0.5)"),
])
def test_two_stage_route_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_two_stage_route(*args)


@pytest.mark.parametrize("args,msg", [
    ((5, 10, 1.0, 0.0, 5, 10, 0, np.array([1.0]), np.array([0.0, 1.0]), 0.0),
     "two_stage: a_meas has 1 entries but b_meas has 2"),
    ((5, 10, 1.0, 0.0, 5, 10, 2, np.array([1.0, 1.0]), np.array([0.0, 1.0]), 0.0),
     "two_stage: administered index 2 out of range for 2 measurement tests"),
    ((5, 10, 1.0, 0.0, 5, 10, 1, np.array([1.0, 1.0]), np.array([0.0, 1.0]), 0.0),
     "two_stage: routing assigns measurement test 0 but test 1 was administered; scoring x2 against the wrong "
     "test's parameters is refused"),
    ((5, 10, 1.0, 0.0, 5, 10, 0, np.array([np.nan, 1.0]), np.array([0.0, 1.0]), 0.0),
     "two_stage: measurement test mean discrimination must be finite and > 0 (got NaN)"),
])
def test_two_stage_score_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_two_stage_score(*args)


def test_pyramidal_paths():
    b = np.arange(10.0)  # four stages: 0 | 1 2 | 3 4 5 | 6 7 8 9
    right = _core.py_pyramidal_administer(b, 4, np.ones(4, U8), np.arange(5.0) + 20)
    assert list(right) == ["path", "positions", "number_correct", "mean_b_attempted", "mean_b_correct", "final_b",
                           "final_difficulty", "all_item_score"]
    assert right["path"].dtype == np.uint64
    assert list(right["positions"]) == [0, 1, 2, 3] and list(right["path"]) == [0, 2, 5, 9]
    assert right["all_item_score"] == 20.0 and right["final_difficulty"] == 24.0
    wrong = _core.py_pyramidal_administer(b, 4, np.zeros(4, U8))
    assert list(wrong["path"]) == [0, 1, 3, 6] and wrong["all_item_score"] == 0.0
    assert math.isnan(wrong["mean_b_correct"]) and math.isnan(wrong["final_difficulty"])
    mixed = _core.py_pyramidal_administer(b, 4, np.array([1, 0, 1, 0], U8), np.arange(5.0))
    assert list(mixed["positions"]) == [0, 1, 1, 2] and list(mixed["path"]) == [0, 2, 4, 8]
    inc = 2 + (2 * 1 - 1) + (2 * 1 + 2 + 1) + (2 * 2 - 1)
    assert mixed["all_item_score"] == inc
    assert mixed["number_correct"] == 2 and mixed["mean_b_correct"] == 2.0 and mixed["mean_b_attempted"] == 3.5
    assert mixed["final_b"] == 8.0 and mixed["final_difficulty"] == 2.0
    one = _core.py_pyramidal_administer(np.array([1.5]), 1, np.array([1], U8), np.array([7.0, 8.0]))
    assert list(one["path"]) == [0] and one["final_difficulty"] == 8.0 and one["mean_b_attempted"] == 1.5


@pytest.mark.parametrize("args,msg", [
    ((np.array([]), 0, np.array([], U8)), "pyramidal_administer: n_stages must be >= 1"),
    ((np.array([0.0]), 2 ** 63, np.array([], U8)),
     "pyramidal_administer: n_stages 9223372036854775808 overflows the n(n+1)/2 item count"),
    ((np.zeros(5), 3, np.zeros(3, U8)), "pyramidal_administer: b has 5 items but an 3-stage pyramid needs n(n+1)/2 = 6"),
    ((np.zeros(6), 3, np.zeros(2, U8)), "pyramidal_administer: u has 2 responses but n_stages is 3"),
    ((np.r_[np.zeros(5), np.nan], 3, np.array([0, 2, 0], U8)), "pyramidal_administer: u[1] must be 0 or 1 (got 2)"),
    ((np.r_[np.zeros(5), np.nan], 3, np.zeros(3, U8)), "pyramidal_administer: b[5] must be finite"),
    ((np.zeros(6), 3, np.zeros(3, U8), np.zeros(3)),
     "pyramidal_administer: b_next has 3 items but must have n_stages + 1 = 4"),
    ((np.zeros(6), 3, np.zeros(3, U8), np.r_[0.0, np.inf, 0, 0]), "pyramidal_administer: b_next[1] must be finite"),
])
def test_pyramidal_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_pyramidal_administer(*args)


def flexilevel_walk(row):
    n_items = len(row)
    h = (n_items - 1) // 2
    n = h + 1
    s, items = 0, []
    for i in range(1, n + 1):
        t = h + s
        items.append(t)
        if row[t]:
            s = s + 1 if s >= 0 else s + i
        else:
            s = s - i if s >= 0 else s - 1
    return items, (s + n + 0.5 if s < 0 else float(s))


def test_flexilevel_administer_n3_and_brute_force():
    rows = np.array([[0, 1, 1], [7, 1, 0], [1, 0, 7], [0, 0, 9]], U8)
    r = _core.py_flexilevel_administer(rows.ravel(), 4, 3)
    assert list(r) == ["n_administered", "items", "number_right", "is_red", "score"]
    assert r["n_administered"] == 2
    assert r["items"].reshape(4, 2).tolist() == [[1, 2], [1, 2], [1, 0], [1, 0]]
    assert r["number_right"].tolist() == [2, 1, 1, 0] and r["number_right"].dtype == np.uint32
    assert r["is_red"].tolist() == [0, 1, 0, 1] and r["score"].tolist() == [2.0, 1.5, 1.0, 0.5]
    rows7 = np.array(list(itertools.product([0, 1], repeat=7)), U8)
    r7 = _core.py_flexilevel_administer(rows7.ravel(), len(rows7), 7)
    for k, row in enumerate(rows7):
        items, score = flexilevel_walk(row)
        assert r7["items"][4 * k:4 * k + 4].tolist() == items and r7["score"][k] == score


def test_flexilevel_distribution_matches_enumeration():
    p = np.array([0.9, 0.8, 0.65, 0.5, 0.3, 0.25, 0.1])
    r = _core.py_flexilevel_score_distribution(p)
    assert list(r) == ["scores", "probs", "mean", "variance"]
    want = {}
    for row in itertools.product([0, 1], repeat=7):
        items, score = flexilevel_walk(row)
        prob = math.prod(p[t] if row[t] else 1 - p[t] for t in items)
        # Each administered path is counted once per assignment of the unvisited cells.
        want[score] = want.get(score, 0.0) + prob / 2 ** (7 - len(items))
    np.testing.assert_array_equal(r["scores"], np.arange(1, 9) / 2)
    np.testing.assert_allclose(r["probs"], [want.get(s, 0.0) for s in r["scores"]], atol=1e-15)
    mean = float((r["scores"] * r["probs"]).sum())
    assert r["mean"] == pytest.approx(mean) and r["variance"] == pytest.approx(((r["scores"] - mean) ** 2 * r["probs"]).sum())
    assert _core.py_flexilevel_score_distribution(np.full(3, 0.5))["probs"].tolist() == [0.25] * 4
    ones = _core.py_flexilevel_score_distribution(np.ones(5))
    assert ones["probs"][-1] == 1.0 and ones["mean"] == 3.0 and ones["variance"] == 0.0
    assert _core.py_flexilevel_score_distribution(np.zeros(5))["probs"][0] == 1.0


@pytest.mark.parametrize("fn,args,msg", [
    ("py_flexilevel_administer", (np.zeros(3, U8), 0, 3), "flexilevel_administer: n_persons and n_items must be positive"),
    ("py_flexilevel_administer", (np.zeros(4, U8), 1, 4), "flexilevel_administer: n_items must be odd and >= 3 (got 4)"),
    ("py_flexilevel_administer", (np.zeros(1, U8), 1, 1), "flexilevel_administer: n_items must be odd and >= 3 (got 1)"),
    ("py_flexilevel_administer", (np.zeros(1, U8), 2 ** 62, 5), "flexilevel_administer: n_persons * n_items overflows"),
    ("py_flexilevel_administer", (np.zeros(5, U8), 2, 3), "flexilevel_administer: responses has 5 entries, expected 6 (2 x 3)"),
    ("py_flexilevel_administer", (np.array([0, 1, 0, 0, 7, 0], U8), 2, 3),
     "flexilevel_administer: responses[1][1] must be 0 or 1 (got 7)"),
    ("py_flexilevel_score_distribution", (np.full(4, 0.5),),
     "flexilevel_score_distribution: p must have odd length >= 3 (got 4)"),
    ("py_flexilevel_score_distribution", (np.array([0.5, 1.5, np.nan]),),
     "flexilevel_score_distribution: p[1] must be finite and in [0, 1]"),
])
def test_flexilevel_messages(fn, args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        getattr(_core, fn)(*args)


ST = np.array([0, 0, 1, 1, 2, 2, 3, 3], np.uint64)
DIFF = np.array([-2.0, -1.8, -1.0, -0.8, 0.0, 0.2, 1.0, 1.2])


def strad(resp, entry=1, chance=0.25, min_items=2, max_items=20, st=ST, diff=DIFF):
    return _core.py_stradaptive_administer(st, diff, np.array(resp, U8), entry, chance, min_items, max_items)


def test_stradaptive_exhaustion_and_scores():
    r = strad([1, 1, 1, 1, 1, 0, 0, 0])
    assert list(r) == ["administered", "responses_taken", "reason", "ceiling", "basal", "hnc", "next_item", "scores",
                       "consistency"]
    # 2 (s1 right) -> 4 (s2 right) -> 6 (s3 wrong) -> 5 (s2 wrong) -> 3 (s1 right) -> stratum 2 and 1 used up.
    assert r["administered"].tolist() == [2, 4, 6, 5, 3] and r["reason"] == "pool_exhausted"
    assert (r["ceiling"], r["basal"], r["hnc"], r["next_item"]) == (-1, 1, 2, -1)
    s = r["scores"]
    assert s[0] == 0.0 and math.isnan(s[1]) and s[2] == 0.0 and s[3] == pytest.approx(0.1)
    assert math.isnan(s[4]) and s[5] == pytest.approx(0.1) and s[6] == pytest.approx(0.1)
    assert s[7] == pytest.approx(np.mean([-1.0, 0.0, -0.8])) and s[8] == 0.0 and s[9] == 0.0
    assert r["consistency"] == 0.0


def test_stradaptive_criterion_and_limits():
    r = strad([1, 1, 0, 1, 1, 0, 0, 0], min_items=1)
    assert r["administered"].tolist() == [2] and r["reason"] == "criterion"
    assert (r["ceiling"], r["hnc"], r["next_item"]) == (1, 0, 0)
    assert r["scores"][5] == pytest.approx(-1.9) and math.isnan(r["scores"][6])
    top = strad([1] * 8, entry=3, max_items=3)
    assert top["administered"].tolist() == [6, 7] and top["reason"] == "pool_exhausted"
    cap = strad([1] * 8, entry=0, max_items=2, min_items=5)
    assert cap["reason"] == "max_items" and cap["administered"].tolist() == [0, 2]
    assert cap["hnc"] == 1 and cap["basal"] == 1 and cap["next_item"] == 4
    # The same item meets the ceiling test and the length limit: the criterion wins.
    both = strad([1, 1, 0, 1, 1, 0, 0, 0], min_items=1, max_items=1)
    assert both["reason"] == "criterion"


@pytest.mark.parametrize("kw,msg", [
    (dict(st=np.array([], np.uint64), diff=np.array([]), resp=[]), "stradaptive_administer: item pool is empty"),
    (dict(diff=DIFF[:7]), "stradaptive_administer: length mismatch (stratum: 8, difficulty: 7, responses: 8)"),
    (dict(st=np.r_[ST[:7], 8].astype(np.uint64)),
     "stradaptive_administer: stratum 8 exceeds the item count 8 (strata must cover 0..S-1 with every stratum non-empty)"),
    (dict(st=np.zeros(8, np.uint64)), "stradaptive_administer: at least 2 strata are required"),
    (dict(st=np.array([0, 0, 1, 1, 3, 3, 3, 3], np.uint64)),
     "stradaptive_administer: stratum 2 has no items (strata must cover 0..3)"),
    (dict(diff=np.r_[DIFF[:5], np.nan, DIFF[6:]], resp=[0, 0, 2, 0, 0, 0, 0, 0]),
     "stradaptive_administer: difficulty[5] must be finite"),
    (dict(resp=[0, 0, 2, 0, 0, 0, 0, 0]), "stradaptive_administer: responses[2] must be 0 or 1 (got 2)"),
    (dict(entry=4), "stradaptive_administer: entry_stratum 4 out of range (pool has 4 strata)"),
    (dict(chance=0.0), "stradaptive_administer: chance must be finite and strictly inside (0, 1) (multiple-choice "
     "only; free-response chance = 0 is out of scope)"),
    (dict(min_items=0), "stradaptive_administer: min_items must be >= 1"),
    (dict(max_items=0), "stradaptive_administer: max_items must be >= 1"),
])
def test_stradaptive_messages(kw, msg):
    args = dict(resp=[1] * 8)
    args.update(kw)
    with pytest.raises(ValueError, match=re.escape(msg)):
        strad(**args)


@pytest.mark.parametrize("fn,sig,first", [
    ("py_two_stage_route", "py_two_stage_route(x1, m1, a1, b1, b_meas, c)",
     "Two-stage adaptive testing, routing step (Betz & Weiss, 1974, Equation 2"),
    ("py_two_stage_score", "py_two_stage_score(x1, m1, a1, b1, x2, m2, administered, a_meas, b_meas, c)",
     "Two-stage adaptive testing, full scoring (Betz & Weiss, 1974, Equations"),
    ("py_pyramidal_administer", "py_pyramidal_administer(b, n_stages, u, b_next=None)",
     "Larkin & Weiss (1974) pyramidal adaptive test administration for a"),
    ("py_flexilevel_administer", "py_flexilevel_administer(responses, n_persons, n_items)",
     "Lord self-scoring flexilevel routing + scoring over a full 0/1 response"),
    ("py_flexilevel_score_distribution", "py_flexilevel_score_distribution(p)",
     "Exact conditional flexilevel self-score distribution f(x | theta) by"),
    ("py_stradaptive_administer",
     "py_stradaptive_administer(stratum, difficulty, responses, entry_stratum, chance, min_items, max_items)",
     "Weiss (1973) stratified-adaptive (stradaptive) test administration for a"),
    ("py_k_index", "py_k_index(responses, n_persons, n_items, copier, source)", "K-index of matching incorrect answers"),
    ("py_wollack_omega", "py_wollack_omega(copier, source, probs, n_options)",
     "Wollack-style omega answer-copying statistic"),
    ("py_gbt", "py_gbt(matches, match_probs)", "Generalized binomial test (GBT) tail kernel"),
    ("py_k_variants", "py_k_variants(responses, n_persons, n_items, copier, source)",
     "K1/K2/S1/S2 answer-copying indices"),
    ("assemble_test_form_greedy", "assemble_test_form_greedy(information, length, content=None, "
     "min_per_content=None, max_per_content=None, exclude=None)",
     "Greedy maximum-information fixed-form assembly with content constraints."),
])
def test_docstring_heads(fn, sig, first):
    doc = getattr(_core, fn).__doc__
    assert doc.splitlines()[0] == first
    assert fn + getattr(_core, fn).__text_signature__ == sig
