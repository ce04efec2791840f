import re

import numpy as np
import pytest

from vozo_ortavel import _core

from admin_reference import a_stratified as ref_a_stratified
from admin_reference import sympson_hetter as ref_sympson_hetter

A = np.array([0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4])
B = np.array([-1.5, 0.3, -0.2, 1.1, 0.0, -0.8, 0.6, 1.4, -1.1, 0.2])
C = np.array([0.0, 0.1, 0.2, 0.0, 0.15, 0.0, 0.05, 0.2, 0.0, 0.1])


def test_a_stratified_matches_plain_simulation():
    r = _core.py_a_stratified(A, B, C, 3, 5, 40, 7, 11)
    assert list(r) == ["exposure", "max_exposure", "stratum", "stage_lengths", "theta_rmse", "theta_bias"]
    assert r["stratum"] == [0, 0, 0, 0, 1, 1, 1, 2, 2, 2]
    assert r["stage_lengths"] == [2, 2, 1]
    exposure, rmse, bias = ref_a_stratified(list(A), list(B), list(C), 3, 5, 40, 7, 11)
    np.testing.assert_allclose(r["exposure"], exposure, rtol=0, atol=0)
    assert r["max_exposure"] == max(exposure)
    assert r["theta_rmse"] == pytest.approx(rmse, rel=1e-12)
    assert r["theta_bias"] == pytest.approx(bias, rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("n,n_strata,seed", [(10, 3, 1), (257, 4, 2), (1000, 7, 3)])
def test_a_stratified_strata_follow_a_stable_order_of_discriminations(n, n_strata, seed):
    # Few distinct discriminations, shuffled: ties keep their item order, as a stable argsort gives.
    rng = np.random.default_rng(seed)
    a = rng.choice([0.5, 0.8, 1.2, 1.7], n)
    order = np.argsort(a, kind="stable")
    sizes = [n // n_strata + (k < n % n_strata) for k in range(n_strata)]
    expected = np.empty(n, dtype=np.int64)
    expected[order] = np.repeat(np.arange(n_strata), sizes)
    r = _core.py_a_stratified(a, np.linspace(-2, 2, n), np.zeros(n), n_strata, n_strata, 2, seed, 5)
    assert r["stratum"] == expected.tolist()


def test_a_stratified_full_length_and_single_stratum():
    r = _core.py_a_stratified(A, B, C, 2, 10, 5, 0, 5)
    np.testing.assert_array_equal(r["exposure"], np.ones(10))
    r1 = _core.py_a_stratified(A, B, C, 1, 4, 30, 3, 9)
    assert r1["stage_lengths"] == [4] and set(r1["stratum"]) == {0}
    assert r1["exposure"].sum() == pytest.approx(4.0)


@pytest.mark.parametrize("r_max,max_iter", [(0.7, 6), (0.5, 1), (1.0, 4)])
def test_sympson_hetter_matches_plain_simulation(r_max, max_iter):
    r = _core.py_sympson_hetter(A, B, C, r_max, 5, 30, max_iter, 0.01, 11, 7)
    assert list(r) == ["k", "exposure", "selection", "max_exposure", "n_iter", "converged", "history_max_exposure"]
    k, exposure, selection, history = ref_sympson_hetter(list(A), list(B), list(C), r_max, 5, 30, max_iter, 0.01, 11, 7)
    np.testing.assert_array_equal(r["k"], k)
    np.testing.assert_array_equal(r["exposure"], exposure)
    np.testing.assert_array_equal(r["selection"], selection)
    np.testing.assert_array_equal(r["history_max_exposure"], history)
    assert r["n_iter"] == len(history)
    assert r["converged"] == (history[-1] <= r_max + 0.01)
    if r_max == 1.0:
        assert r["n_iter"] == 1 and r["converged"] and np.all(r["k"] == 1.0)


def test_same_seed_reproduces():
    r1 = _core.py_sympson_hetter(A, B, C, 0.7, 4, 20, 3, 0.0, 5, 9)
    r2 = _core.py_sympson_hetter(A, B, C, 0.7, 4, 20, 3, 0.0, 5, 9)
    for key in r1:
        np.testing.assert_array_equal(r1[key], r2[key])


def test_sympson_hetter_feasibility_boundary():
    a = np.ones(20)
    z = np.zeros(20)
    with pytest.raises(ValueError, match=re.escape(
            "r_max = 0.2 is infeasible: max exposure cannot fall below test_length/n_items = 0.25")):
        _core.py_sympson_hetter(a, z, z, 0.2, 5, 10, 2, 0.0, 1, 5)
    _core.py_sympson_hetter(a, np.linspace(-2, 2, 20), z, 0.25, 5, 10, 1, 0.0, 1, 5)  # equality passes


OK = dict(a=A, b=B, c=C)


@pytest.mark.parametrize("change,msg", [
    (dict(b=B[:3]), "a, b, c must have equal lengths"),
    (dict(a=np.array([]), b=np.array([]), c=np.array([])), "item pool is empty"),
    (dict(a=np.r_[A[:9], 0.0], b=np.r_[B[:9], np.nan]), "discriminations a must be finite and positive"),
    (dict(b=np.r_[B[:9], np.inf], c=np.r_[C[:9], 1.0]), "difficulties b must be finite"),
    (dict(c=np.r_[C[:9], -0.1]), "guessing c must be finite and in [0, 1)"),
    (dict(test_length=11), "test_length must be in 1..=n_items"),
    (dict(n_strata=6), "n_strata must be in 1..=test_length (every stage administers >= 1 item)"),
    (dict(n_strata=0), "n_strata must be in 1..=test_length (every stage administers >= 1 item)"),
    (dict(n_simulees=0), "n_simulees must be positive"),
    (dict(q_theta=2), "q_theta must be at least 3"),
])
def test_a_stratified_messages(change, msg):
    args = dict(OK, n_strata=2, test_length=5, n_simulees=3, seed=0, q_theta=5)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_a_stratified(**args)


@pytest.mark.parametrize("change,msg", [
    (dict(c=np.r_[C[:9], 1.0]), "guessing c must be finite and in [0, 1)"),
    (dict(r_max=0.0), "r_max must be in (0, 1]"),
    (dict(r_max=1.5), "r_max must be in (0, 1]"),
    (dict(test_length=0), "test_length must be in 1..=n_items"),
    (dict(n_simulees=0), "n_simulees must be positive"),
    (dict(max_iter=0), "max_iter must be positive"),
    (dict(tol=-1.0), "tol must be finite and non-negative"),
    (dict(q_theta=0), "q_theta must be at least 3"),
])
def test_sympson_hetter_messages(change, msg):
    args = dict(OK, r_max=0.8, test_length=5, n_simulees=3, max_iter=2, tol=0.0, seed=0, q_theta=5)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.py_sympson_hetter(**args)


def test_sympson_hetter_pool_exhaustion():
    # Identical items: everybody selects in index order, so low control parameters reject many.
    a = np.ones(6)
    z = np.zeros(6)
    with pytest.raises(ValueError, match=re.escape(
            "item pool exhausted before reaching test_length (all remaining items rejected)")):
        _core.py_sympson_hetter(a, z, z, 0.5, 3, 50, 30, 0.0, 2, 5)


def test_argument_kinds():
    with pytest.raises(OverflowError):
        _core.py_a_stratified(A, B, C, -1, 5, 3, 0, 5)
    with pytest.raises(TypeError):
        _core.py_a_stratified(A.astype(np.float32), B, C, 2, 5, 3, 0, 5)
    with pytest.raises(TypeError):
        _core.py_sympson_hetter(A, B[::2], C, 0.8, 5, 3, 1, 0.0, 0, 5)


@pytest.mark.parametrize("entry,changes,msg", [
    ("a", dict(q_theta=1001), "q_theta 1001 exceeds the cap 1000"),
    ("a", dict(n_simulees=10**7, q_theta=11), "n_simulees * q_theta 110000000 exceeds the cap 100000000"),
    ("sh", dict(max_iter=1001), "max_iter 1001 exceeds the cap 1000"),
    ("sh", dict(n_simulees=10**6, max_iter=10), "n_simulees * q_theta * max_iter 110000000 exceeds the cap 100000000"),
])
def test_simulation_work_is_capped(entry, changes, msg):
    if entry == "a":
        args = dict(n_strata=3, test_length=5, n_simulees=40, seed=7, q_theta=11)
        call = _core.py_a_stratified
    else:
        args = dict(r_max=0.7, test_length=5, n_simulees=30, max_iter=3, tol=0.01, seed=7, q_theta=11)
        call = _core.py_sympson_hetter
    with pytest.raises(ValueError, match=re.escape(msg)):
        call(A, B, C, **dict(args, **changes))
