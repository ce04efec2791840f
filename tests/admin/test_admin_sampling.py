import hashlib
import pathlib
import re
import struct

import pytest

from vozo_ortavel import _core

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "core" / "src" / "sampling" / "sampling_design.cpp"


def u64(v):
    return struct.pack(">Q", v)


def real(v):
    return struct.pack(">d", v)


def text(s):
    b = s.encode()
    return u64(len(b)) + b


def sha(b):
    return hashlib.sha256(b).hexdigest()


def design(*args):
    return _core.finite_population_proportion_design(*args)


NEYMAN = (1000, 0.95, 0.05, [100, 300, 600], [0.1, 0.3, 0.5], "neyman")


def test_design_digests_recomputed():
    d = design(*NEYMAN)
    assert list(d)[:4] == ["schema_version", "source_identity", "source_sha256", "algorithm_version"]
    assert d["schema_version"] == _core.SAMPLING_DESIGN_SCHEMA_VERSION == "vozo-ortavel.sampling-design.v1"
    assert d["source_identity"] == "vozo-ortavel.ortavel-core.sampling-design"
    # The embedded source text is this build's sampling-design source file.
    assert d["source_sha256"] == sha(SOURCE.read_bytes())
    inp = (text(d["schema_version"]) + text(d["source_identity"]) + text("1.1.0") + u64(1000) + real(0.95) +
           real(0.05) + text("neyman") + u64(3) + u64(100) + real(0.1) + u64(300) + real(0.3) + u64(600) + real(0.5))
    assert d["input_sha256"] == sha(inp)
    out = (real(d["expected_proportion"]) + real(d["critical_value"]) + real(d["uncorrected_sample_size"]) +
           u64(d["sample_size"]) + real(d["finite_population_correction"]) + u64(3) +
           b"".join(u64(v) for v in d["stratum_sample_sizes"]) + u64(3) +
           b"".join(u64(a) + u64(b) for a, b in d["stratum_inclusion_probability_ratios"]))
    assert d["output_sha256"] == sha(out)
    art = b"".join(text(s) for s in (d["schema_version"], d["source_identity"], d["source_sha256"], "1.1.0",
                                     d["input_sha256"], d["output_sha256"]))
    assert d["artifact_sha256"] == sha(art)
    assert d == design(*NEYMAN)
    changed = design(1000, 0.95, 0.05, [100, 300, 600], [0.1, 0.3, 0.6], "neyman")
    assert changed["input_sha256"] != d["input_sha256"] and changed["artifact_sha256"] != d["artifact_sha256"]


def test_design_sample_size_closed_form():
    from scipy.stats import norm
    d = design(*NEYMAN)
    z = norm.ppf(0.975)
    assert d["critical_value"] == pytest.approx(z, rel=1e-8)
    assert d["expected_proportion"] == pytest.approx(0.4)
    n0 = z * z * 0.4 * 0.6 / 0.0025
    assert d["uncorrected_sample_size"] == pytest.approx(n0, rel=1e-8)
    assert d["sample_size"] == 270
    assert d["finite_population_correction"] == pytest.approx(((1000 - 270) / 999) ** 0.5)


@pytest.mark.parametrize("args,n,alloc,fpc0", [
    (NEYMAN, 270, [17, 80, 173], False),
    ((1000, 0.95, 0.05, [100, 300, 600], [0.1, 0.3, 0.5], "proportional"), None, [27, 81, 162], False),
    ((500, 0.99, 0.02, [5, 495], [0.5, 0.05], "neyman"), 316, [5, 311], False),
    ((40, 0.95, 0.01, [10, 30], [0.5, 0.5], "proportional"), 40, [10, 30], True),
    ((1, 0.5, 0.5, [1], [0.3], "neyman"), 1, [1], True),
])
def test_design_allocations(args, n, alloc, fpc0):
    d = design(*args)
    assert d["stratum_sample_sizes"] == alloc
    if n is not None:
        assert d["sample_size"] == n
    assert d["stratum_inclusion_probability_ratios"] == list(zip(alloc, args[3]))
    assert (d["finite_population_correction"] == 0.0) == fpc0


@pytest.mark.parametrize("args,msg", [
    ((0, 0.9, 0.1, [1], [0.5], "neyman"), "population_size must be between 1 and 2^53"),
    ((2 ** 53 + 1, 0.9, 0.1, [1], [0.5], "neyman"), "population_size must be between 1 and 2^53"),
    ((10, 1.0, 0.1, [10], [0.5], "neyman"), "confidence_level must be strictly between zero and one"),
    ((10, float("nan"), 0.1, [10], [0.5], "neyman"), "confidence_level must be strictly between zero and one"),
    ((10, 0.9, 0.0, [10], [0.5], "neyman"), "margin_of_error must be strictly between zero and one"),
    ((10, 0.9, 0.1, [], [], "neyman"), "strata must contain between 1 and 100000 entries"),
    ((10, 0.9, 0.1, [0, 10], [0.5, 0.5], "neyman"), "every stratum population_size must be positive"),
    ((10, 0.9, 0.1, [10], [1.0], "neyman"), "every expected_proportion must be finite and strictly between zero and one"),
    ((10, 0.9, 0.1, [2 ** 64 - 1, 2], [0.5, 0.5], "neyman"), "stratum population sum overflows"),
    ((10, 0.9, 0.1, [4, 5], [0.5, 0.5], "neyman"), "stratum population sizes must sum to population_size"),
    ((10, 1e-17, 0.1, [10], [0.5], "neyman"), "sampling design did not produce a finite positive sample size"),
    ((100, 0.9, 0.3, [1, 99], [0.5, 0.5], "proportional"),
     "the requested precision cannot allocate at least one unit to every stratum"),
    ((10, 0.9, 0.1, [10], [0.5, 0.5], "neyman"),
     "stratum population sizes and expected proportions must have equal length"),
    ((10, 0.9, 0.1, [10], [0.5], "Neyman"), "allocation_method must be proportional or neyman"),
    ((10, 0.9, 0.1, [10], [0.5], " neyman"), "allocation_method must be proportional or neyman"),
])
def test_design_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        design(*args)


DIGEST = "0123456789abcdef" * 4


@pytest.mark.parametrize("N,n,x,conf,L,U,var", [
    (100, 10, 3, 0.9, 10, 59, 0.021),
    (100, 10, 0, 0.9, 0, 24, 0.0),
    (100, 10, 10, 0.9, 76, 100, 0.0),
    (1000, 40, 12, 0.95, 168, 462, None),
    (50, 50, 20, 0.9, 20, 20, 0.0),
    (1, 1, 1, 0.9, 1, 1, 0.0),
])
def test_achieved_worked_examples(N, n, x, conf, L, U, var):
    r = _core.finite_population_achieved_proportion(DIGEST, N, n, x, conf)
    assert (r["lower_success_count"], r["upper_success_count"]) == (L, U)
    assert r["lower_proportion"] == L / N and r["upper_proportion"] == U / N
    if var is not None:
        assert r["design_variance"] == pytest.approx(var, abs=1e-15)


def test_achieved_bounds_are_hypergeometric_inversions():
    from scipy.stats import hypergeom
    N, n, t = 60, 12, 0.05
    for x in range(n + 1):
        r = _core.finite_population_achieved_proportion(DIGEST, N, n, x, 0.9)
        lower = next(M for M in range(N + 1) if hypergeom.sf(x - 1, N, M, n) > t) if x > 0 else 0
        upper = max(M for M in range(N + 1) if hypergeom.cdf(x, N, M, n) > t) if x < n else N
        assert (r["lower_success_count"], r["upper_success_count"]) == (lower, upper)


def test_achieved_digests_chain():
    d = design(*NEYMAN)
    r = _core.finite_population_achieved_proportion(d["artifact_sha256"], 1000, 40, 12, 0.95)
    assert r["schema_version"] == _core.ACHIEVED_PROPORTION_SCHEMA_VERSION
    inp = (text("vozo-ortavel.achieved-proportion.v1") + text("vozo-ortavel.ortavel-core.sampling-design") +
           text("1.0.0") + text(d["artifact_sha256"]) + u64(1000) + u64(40) + u64(12) + real(0.95))
    assert r["input_sha256"] == sha(inp)
    out = (real(r["estimated_proportion"]) + real(r["design_variance"]) + text("wang_konijn_equal_tailed") +
           u64(168) + u64(462) + real(0.168) + real(0.462))
    assert r["output_sha256"] == sha(out)
    art = b"".join(text(s) for s in (r["schema_version"], r["source_identity"], r["source_sha256"], "1.0.0",
                                     d["artifact_sha256"], r["input_sha256"], r["output_sha256"]))
    assert r["artifact_sha256"] == sha(art)
    other = _core.finite_population_achieved_proportion(DIGEST, 1000, 40, 12, 0.95)
    assert other["output_sha256"] == r["output_sha256"]
    assert other["input_sha256"] != r["input_sha256"] and other["artifact_sha256"] != r["artifact_sha256"]


@pytest.mark.parametrize("args,msg", [
    (("A" + DIGEST[1:], 10, 5, 1, 0.9), "design_artifact_sha256 must be 64 lowercase hexadecimal characters"),
    ((DIGEST[:63], 10, 5, 1, 0.9), "design_artifact_sha256 must be 64 lowercase hexadecimal characters"),
    ((DIGEST + "0", 10, 5, 1, 0.9), "design_artifact_sha256 must be 64 lowercase hexadecimal characters"),
    ((DIGEST, 0, 1, 0, 0.9), "population_size must be between 1 and 2^53"),
    ((DIGEST, 10, 0, 0, 0.9), "sample_size must be between 1 and population_size"),
    ((DIGEST, 10, 11, 0, 0.9), "sample_size must be between 1 and population_size"),
    ((DIGEST, 10, 5, 6, 0.9), "success_count must be between zero and sample_size"),
    ((DIGEST, 10, 5, 1, 1.0), "confidence_level must be strictly between zero and one"),
    ((DIGEST, 10, 1, 1, 0.9), "a non-census design variance requires at least two sampled units"),
])
def test_achieved_messages(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.finite_population_achieved_proportion(*args)


def test_achieved_proportion_caps_the_summation_range():
    # Each bisection step sums over min(n, N - n) terms: large populations are fine, huge samples are capped.
    r = _core.finite_population_achieved_proportion(DIGEST, 10**12, 1000, 400, 0.95)
    assert r["lower_success_count"] < 4 * 10**11 < r["upper_success_count"]
    with pytest.raises(ValueError, match=re.escape(
            "min(sample_size, population_size - sample_size) = 500000000000 exceeds the cap 2000000")):
        _core.finite_population_achieved_proportion(DIGEST, 10**12, 5 * 10**11, 10, 0.95)
    assert _core.finite_population_achieved_proportion(DIGEST, 10**12, 10**12 - 1000, 10**11, 0.95)
