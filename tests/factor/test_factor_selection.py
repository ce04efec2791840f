import re

import numpy as np
import pytest

from vozo_ortavel import _rotation_core as rc

A9 = np.array(
    [
        [0.7, 0.3, 0.2], [0.6, 0.35, 0.1], [0.65, 0.2, 0.3],
        [0.3, 0.7, 0.2], [0.25, 0.6, 0.25], [0.2, 0.65, 0.35],
        [0.3, 0.2, 0.7], [0.2, 0.3, 0.6], [0.35, 0.25, 0.65],
    ]
)


def select(candidates, policy="interpretability_first", mode="oblique", loadings=A9, boot=None, theory=None, **kw):
    args = dict(kappa=None, gamma=None, delta=None, simplimax_zeros=None, target=None, weights=None)
    args.update(kw)
    return rc.select_rotation_criterion(
        loadings, candidates, mode, policy, False, 3, 5, 500, 1e-7, 10, 30, 1e-6, 2,
        args["kappa"], args["gamma"], args["delta"], args["simplimax_zeros"], args["target"], args["weights"],
        boot, theory,
    )


def ref_ranks(v, higher):
    v = np.asarray(v, float)
    order = sorted(range(len(v)), key=lambda i: -v[i] if higher else v[i])
    out = np.zeros(len(v))
    l = 0
    while l < len(v):
        i = l
        while i + 1 < len(v) and abs(v[order[i + 1]] - v[order[l]]) <= (abs(v[order[l]]) + 1) * 1e-12:
            i += 1
        for t in range(l, i + 1):
            out[order[t]] = (l + i) / 2 / max(len(v) - 1, 1)
        l = i + 1
    return out


def test_evidence_and_interpretability_scores():
    r = select(["quartimin", "geomin", "bentler", "cf"])
    assert list(r) == ["selected_index", "selected_criterion", "policy", "bootstrap_replicates", "evidence_grade",
                       "warning", "candidates"]
    cs = r["candidates"]
    assert [c["criterion"] for c in cs] == ["oblimin", "geomin", "bentler", "crawford_ferguson"]
    assert list(cs[0]) == ["criterion", "solution", "row_complexity", "factor_balance", "max_factor_correlation",
                           "convergence_rate", "basin_support_rate", "bootstrap_congruence",
                           "bootstrap_min_congruence", "target_rmse", "policy_score", "pareto_optimal"]
    for c in cs:
        P = np.array(c["solution"]["pattern_matrix"]).reshape(9, 3)
        s2 = (P**2).sum(1)
        assert c["row_complexity"] == pytest.approx((s2**2 - (P**4).sum(1)).sum() / (s2**2).sum(), rel=1e-12)
        col = (P**2).sum(0)
        assert c["factor_balance"] == pytest.approx(col.min() / col.max(), rel=1e-12)
        assert np.isnan(c["bootstrap_congruence"]) and np.isnan(c["target_rmse"])
        assert c["convergence_rate"] == c["solution"]["converged_starts"] / 3
    col = lambda k: [c[k] for c in cs]
    u = 0.55 * ref_ranks(col("basin_support_rate"), True) + 0.45 * ref_ranks(col("convergence_rate"), True)
    score = (0.50 * ref_ranks(col("row_complexity"), False) + 0.18 * ref_ranks(col("factor_balance"), True)
             + 0.17 * ref_ranks(col("max_factor_correlation"), False) + 0.15 * u)
    np.testing.assert_allclose(col("policy_score"), score, atol=1e-15)
    assert r["selected_index"] == int(np.argmin(score)) and r["selected_criterion"] == cs[r["selected_index"]]["criterion"]
    assert r["evidence_grade"] == "single_sample_diagnostic"
    assert r["warning"].startswith("Selection is conditional on the requested policy and one loading matrix;")


def test_identical_candidates_tie_and_first_wins():
    r = select(["quartimin", "oblimin"])
    a, b = r["candidates"]
    assert a["policy_score"] == b["policy_score"] and a["pareto_optimal"] and b["pareto_optimal"]
    assert r["selected_index"] == 0


def test_bootstrap_and_theory_target():
    boot = np.stack([A9, A9])
    theory = np.where(A9 > 0.5, A9, np.nan)
    r = select(["geomin", "quartimin"], policy="Recovery-First ", boot=boot, theory=theory)
    assert r["policy"] == "recovery_first" and r["bootstrap_replicates"] == 2
    assert r["evidence_grade"] == "bootstrap_exploratory"
    for c in r["candidates"]:
        assert c["bootstrap_congruence"] == pytest.approx(1, abs=1e-12)
        assert c["bootstrap_min_congruence"] == pytest.approx(1, abs=1e-12)
        assert c["target_rmse"] < 0.2
    flipped = theory.copy()
    flipped[:, 1] = -flipped[:, 1]
    r2 = select(["geomin", "quartimin"], policy="theory_guided", theory=flipped)
    assert [c["target_rmse"] for c in r2["candidates"]] == pytest.approx([c["target_rmse"] for c in r["candidates"]], rel=1e-12)
    fallback = select(["geomin", "quartimin"], policy="recovery_first")
    assert fallback["warning"].endswith("recovery_first received no theory target and therefore used its documented stability fallback.")
    assert select(["geomin", "quartimin"], boot=np.stack([A9] * 20))["evidence_grade"] == "bootstrap_supported"


def test_bifactor_discovery_bonus():
    r = select(["biquartimin_bifactor", "geomin"], policy="bifactor_discovery")
    assert r["candidates"][0]["criterion"] == "bifactor"
    P = np.array(r["candidates"][0]["solution"]["pattern_matrix"]).reshape(9, 3)[:, 1:]
    s2 = (P**2).sum(1)
    assert r["candidates"][0]["row_complexity"] == pytest.approx((s2**2 - (P**4).sum(1)).sum() / (s2**2).sum(), rel=1e-12)


@pytest.mark.parametrize(
    "call,msg",
    [
        (dict(candidates=["geomin"]), "criterion selection requires at least two candidates"),
        (dict(candidates=[]), "criterion selection requires at least two candidates"),
        (dict(candidates=["geomin", "nope"]), "unknown rotation criterion: nope"),
        (dict(candidates=["geomin", "oblimin"], mode="sideways"), "mode must be orthogonal or oblique"),
        (dict(candidates=["geomin", "oblimin"], policy="best"), "unknown rotation selection policy"),
        (dict(candidates=["geomin", "oblimin"], policy="theory_guided"), "theory_guided selection requires theory_target"),
        (dict(candidates=["geomin", "oblimin"], theory=np.where(A9 > 0.5, np.inf, np.nan)),
         "theory_target must match the loading shape and contain finite values or NaN"),
        (dict(candidates=["geomin", "oblimin"], theory=np.full((9, 3), np.nan)), "theory_target must specify at least one cell"),
        (dict(candidates=["geomin", "oblimin"], theory=np.c_[A9[:, :2], np.full(9, np.nan)]),
         "theory_target column 2 has no specified cells"),
        (dict(candidates=["geomin", "oblimin"], boot=np.ones((2, 9, 2))), "bootstrap loading matrices must match the reference shape"),
        (dict(candidates=["geomin", "oblimin"], boot=np.full((1, 9, 3), np.nan)),
         "every bootstrap loading matrix must be finite and match the reference shape"),
        (dict(candidates=["geomin", "oblimin"], policy="bifactor_discovery", loadings=np.ascontiguousarray(A9[:, :2])),
         "bifactor_discovery requires at least three factors"),
        (dict(candidates=["geomin", "varimax"]), "varimax does not support oblique rotation"),
    ],
)
def test_failures(call, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        select(**call)
