import itertools
import re

import numpy as np
import pytest

from vozo_ortavel import _ata_core, _core

assemble = _core.assemble_test_form_greedy


def test_assembly_without_constraints_is_information_order():
    info = np.array([0.2, 0.9, 0.5, 0.9, np.nan, 0.7])
    assert assemble(info, 4) == [1, 3, 5, 2]
    assert assemble(info, 3, exclude=[1, 1]) == [3, 5, 2]
    for bad in (dict(), dict(exclude=[0])):
        with pytest.raises(ValueError, match="could not assemble a form that satisfies constraints"):
            assemble(info, 6, **bad) if bad else assemble(info, 6)


def test_assembly_minimum_forces_later_label():
    info = np.array([5.0, 4.0, 1.0, 2.0, 3.0])
    labels = ["A", "A", "B", "B", "B"]
    assert assemble(info, 3, labels, {"B": 2}) == [0, 4, 3]
    assert assemble(info, 3, labels, None, {"A": 0}) == [4, 3, 2]


@pytest.mark.parametrize("seed", range(6))
def test_assembly_respects_limits(seed):
    rng = np.random.default_rng(seed)
    info = rng.random(9)
    labels = ["A", "A", "A", "B", "B", "B", "C", "C", "C"]
    form = assemble(info, 4, labels, {"A": 1, "C": 2}, {"B": 1})
    assert len(set(form)) == 4
    counts = {k: sum(labels[i] == k for i in form) for k in "ABC"}
    assert counts["A"] >= 1 and counts["C"] >= 2 and counts["B"] <= 1
    # Each slot takes the most informative item that keeps the limits satisfiable.
    assert form[0] == int(np.argmax(info))


@pytest.mark.parametrize("args,kw,msg", [
    ((np.array([]), 1), {}, "information must be a non-empty 1D array"),
    ((np.ones(3), 0), {}, "length must be between 1 and the number of items"),
    ((np.ones(3), 4), {}, "length must be between 1 and the number of items"),
    ((np.ones(3), 2), dict(content=["A"]), "content length must match information"),
    ((np.ones(3), 2), dict(content=["A"] * 3, min_per_content={"A": -1}), "content constraint counts must be non-negative"),
    ((np.ones(3), 2), dict(content=["A"] * 3, min_per_content={"A": 2}, max_per_content={"A": 1}),
     "minimum content constraint cannot exceed maximum"),
    ((np.ones(3), 2), dict(min_per_content={"A": 0}), "content labels are required for content constraints"),
    ((np.ones(3), 2), dict(content=["A"] * 3, max_per_content={"A": -2}), "content constraint counts must be non-negative"),
    ((np.ones(3), 2), dict(exclude=[-1]), "exclude indices must be non-negative"),
    ((np.ones(3), 2), dict(exclude=[3]), "exclude index out of range"),
    ((np.ones(3), 2), dict(content=["A"] * 3, min_per_content={"Z": 1}),
     "could not assemble a form that satisfies constraints"),
])
def test_assembly_messages(args, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        assemble(*args, **kw)


def test_assembly_labels_only_in_the_maps():
    # Maxima and minima may name labels no item carries (the tables grow to hold them).
    info = np.array([3.0, 2.0, 1.0, 0.5])
    labels = ["A", "B", "A", "B"]
    maxima = {f"unused{k}": 1 for k in range(40)} | {"A": 1}
    assert assemble(info, 2, labels, None, maxima) == [0, 1]
    assert assemble(info, 2, labels, {"Z": 0, "Y": 0}, {"X": 3, "A": 1}) == [0, 1]


@pytest.mark.parametrize("mins,msg", [
    ({"A": -1, "B": 3}, "content constraint counts must be non-negative"),
    ({"B": 3, "A": -1}, "minimum content constraint cannot exceed maximum"),
])
def test_assembly_reports_the_first_failing_minimum_in_dict_order(mins, msg):
    for _ in range(3):
        with pytest.raises(ValueError, match=re.escape(msg)):
            assemble(np.ones(4), 2, ["A", "B", "A", "B"], mins, {"B": 1})


def test_assembly_refuses_str_sequences():
    with pytest.raises(TypeError):
        assemble(np.ones(3), 2, "ABC")


gains = _ata_core.target_information_gains
I = np.array([[1.0, 2.0, 3.0], [0.5, 0.5, 4.0]])
T = np.array([2.0, 1.0])
ACC = np.array([0.5, 2.0])


def test_target_gains_arithmetic():
    got = gains(I, np.array([0, 2, 2]), T, ACC)
    want = [sum(min(I[k, j], max(T[k] - ACC[k], 0.0)) for k in range(2)) for j in (0, 2, 2)]
    assert got == want
    assert gains(I, np.array([0, 1]), T, T.copy()) == [0.0, 0.0]
    assert gains(I, np.array([], np.int64), T, ACC) == []


@pytest.mark.parametrize("args,msg", [
    ((I.astype(np.float32), np.array([0]), T, ACC), "information_matrix must be a 2-D float64 NumPy array"),
    ((I[0], np.array([0]), T, ACC), "information_matrix must be a 2-D float64 NumPy array"),
    ((I.tolist(), np.array([0]), T, ACC), "information_matrix must be a 2-D float64 NumPy array"),
    ((np.zeros((0, 3)), np.array([0]), T, ACC), "information matrix must be non-empty"),
    ((I, np.array([0.0]), T, ACC), "candidates must be a 1-D int64 NumPy array"),
    ((I, np.zeros(4, np.int64), T, ACC), "candidate count cannot exceed the information matrix item count"),
    ((I, np.array([0]), [2.0, 1.0], ACC), "target_info must be a 1-D float64 NumPy array"),
    ((I, np.array([0]), T, ACC.astype(np.float32)), "accumulated must be a 1-D float64 NumPy array"),
    ((I, np.array([0]), T, np.zeros(3)), "target_info and accumulated must match the matrix row count"),
    ((I, np.arange(6)[::2], T, ACC), "candidates must be a C-contiguous int64 NumPy array"),
    ((I, np.array([0, -1]), T, ACC), "candidate item indices must be non-negative"),
    ((np.asfortranarray(np.ones((3, 2))), np.array([0]), np.ones(3), np.ones(3)),
     "information_matrix must be a C-contiguous float64 NumPy array"),
    ((I, np.array([0]), np.ones(4)[::2], ACC), "target_info must be a C-contiguous float64 NumPy array"),
    ((I, np.array([0]), T, np.ones(4)[::2]), "accumulated must be a C-contiguous float64 NumPy array"),
    ((np.array([[1.0, np.nan, 1.0], [1, 1, 1]]), np.array([0]), T, ACC),
     "information matrix values must be finite and non-negative"),
    ((I, np.array([0]), np.array([-1.0, 1]), ACC), "target_info values must be finite and non-negative"),
    ((I, np.array([0]), T, np.array([np.inf, 1])), "accumulated information must be finite and non-negative"),
    ((I, np.array([0, 3]), T, ACC), "candidate item index is out of range"),
])
def test_target_gains_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        gains(*args)
