"""Paired rating-range evidence of _rating_range_core: summaries against NumPy, the optional ratios,
the two flags and every message verbatim."""

import re

import numpy as np
import pytest

from vozo_ortavel import _rating_range_core as rr

KEYS = ["sample_size", "automated_min", "automated_max", "reference_min", "reference_max",
        "automated_distinct_categories", "reference_distinct_categories", "automated_span", "reference_span",
        "automated_sd", "reference_sd", "span_ratio", "distinct_category_ratio", "sd_ratio", "lower_endpoint_gap",
        "upper_endpoint_gap", "narrower_observed_support", "central_tendency_signal"]


def u32(x):
    return np.asarray(x, dtype=np.uint32)


def evidence(a, r, k=5):
    return rr.paired_rating_range_evidence(u32(a), u32(r), k)


def test_summary_against_numpy():
    rng = np.random.default_rng(0)
    a, r = rng.integers(1, 4, 300), rng.integers(0, 7, 300)
    got = evidence(a, r, 7)
    assert list(got) == KEYS
    assert (got["sample_size"], got["automated_min"], got["automated_max"]) == (300, 1, 3)
    assert (got["reference_min"], got["reference_max"]) == (0, 6)
    assert (got["automated_distinct_categories"], got["reference_distinct_categories"]) == (3, 7)
    assert (got["automated_span"], got["reference_span"]) == (2, 6)
    assert got["automated_sd"] == pytest.approx(a.std(), rel=1e-13)
    assert got["reference_sd"] == pytest.approx(r.std(), rel=1e-13)
    assert got["span_ratio"] == pytest.approx(2 / 6) and got["distinct_category_ratio"] == pytest.approx(3 / 7)
    assert got["sd_ratio"] == pytest.approx(a.std() / r.std(), rel=1e-12)
    assert (got["lower_endpoint_gap"], got["upper_endpoint_gap"]) == (1, 3)
    assert got["narrower_observed_support"] is True and got["central_tendency_signal"] is True


@pytest.mark.parametrize("a,r,narrower,central,gaps", [
    ([1, 2, 3, 2, 1], [0, 1, 2, 3, 4], True, True, (1, 1)),
    ([0, 1, 2, 3, 3], [0, 1, 2, 3, 4], True, False, (0, 1)),
    ([0, 4, 0, 4, 2], [1, 2, 3, 2, 1], False, False, (-1, -1)),
    ([1, 3, 1, 3, 1], [0, 4, 0, 4, 0], False, False, (1, 1)),  # narrower span, as many categories
])
def test_flags(a, r, narrower, central, gaps):
    got = evidence(a, r)
    assert got["narrower_observed_support"] is narrower and got["central_tendency_signal"] is central
    assert (got["lower_endpoint_gap"], got["upper_endpoint_gap"]) == gaps


def test_constant_reference():
    got = evidence([0, 1, 2], [2, 2, 2])
    assert got["reference_span"] == 0 and got["span_ratio"] is None
    assert got["reference_sd"] == 0.0 and got["sd_ratio"] is None
    assert got["distinct_category_ratio"] == 3.0
    assert evidence([1, 0], [0, 1], 2)["sample_size"] == 2
    assert evidence([999, 0], [0, 1], 1000)["automated_max"] == 999


@pytest.mark.parametrize("a,r,k,message", [
    ([0, 1], [0, 1], 1, "category_count must be between 2 and 1000"),
    ([0, 1], [0, 1], 1001, "category_count must be between 2 and 1000"),
    ([0, 1], [0, 1, 1], 5, "automated and reference rating lengths must match"),
    ([0], [1], 5, "paired ratings require at least two observations"),
    ([0, 1, 2, 5, 9], [9, 9, 9, 9, 9], 5, "rating label at paired index 3 must be in 0..category_count-1"),
    ([0, 1, 2, 3], [0, 1, 7, 3], 5, "rating label at paired index 2 must be in 0..category_count-1"),
])
def test_messages(a, r, k, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        evidence(a, r, k)


def test_argument_kinds():
    with pytest.raises(TypeError):
        rr.paired_rating_range_evidence(np.array([0, 1]), u32([0, 1]), 3)  # int64, not uint32
    with pytest.raises(OverflowError):
        rr.paired_rating_range_evidence(u32([0, 1]), u32([0, 1]), -1)
