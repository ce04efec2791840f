import math
import re

import numpy as np
import pytest

from vozo_ortavel import _core

from special_reference import rasch_marginal_loglik

KEYS = ["eta", "intercept", "b", "theta", "loglik_trace", "n_iter", "converged", "n_parameters", "loglik_rasch",
        "lr_stat", "lr_df", "lr_p"]


def simulate(n=300, seed=1):
    rng = np.random.default_rng(seed)
    q = np.array([[1, 0], [0, 1], [1, 1], [2, 0], [0, 2], [1, 2], [2, 1], [1, 0], [0, 1], [2, 2]], float)
    b = 0.3 + q @ np.array([0.6, -0.5])
    th = rng.normal(size=n)
    y = (rng.random((n, len(b))) < 1 / (1 + np.exp(-(th[:, None] + b)))).astype(float)
    return y, np.ones(y.shape, bool), q


def call(y, obs, q, **kw):
    n, j = y.shape
    return _core.fit_lltm(y.ravel(), obs.ravel(), q.ravel(), n, j, q.shape[1], **kw)


def test_fit_is_a_penalised_marginal_maximum():
    y, obs, q = simulate()
    r = call(y, obs, q, tol=1e-10)
    assert list(r) == KEYS
    assert r["converged"] and r["n_iter"] == len(r["loglik_trace"]) - 1 and r["lr_df"] == 7
    coef = np.r_[r["intercept"], r["eta"]]
    design = np.c_[np.ones(10), q]
    np.testing.assert_allclose(r["b"], design @ coef, atol=1e-12)
    assert r["loglik_trace"][-1] == pytest.approx(rasch_marginal_loglik(y, obs, np.array(r["b"])), abs=1e-8)

    def objective(c):
        return rasch_marginal_loglik(y, obs, design @ c) - 0.0005 * c @ c

    h = 1e-5
    grad = [(objective(coef + h * e) - objective(coef - h * e)) / (2 * h) for e in np.eye(3)]
    np.testing.assert_allclose(grad, 0.0, atol=1e-4)
    assert r["eta"] == pytest.approx([0.6, -0.5], abs=0.2)
    # The free model nests this one.
    assert r["loglik_rasch"] >= r["loglik_trace"][-1] - 1e-6
    assert r["lr_stat"] == pytest.approx(max(2 * (r["loglik_rasch"] - r["loglik_trace"][-1]), 0.0))
    from scipy.stats import chi2
    assert r["lr_p"] == pytest.approx(chi2.sf(r["lr_stat"], 7), rel=1e-8)


def test_identity_design_is_the_reference_model_and_flags():
    y, obs, _ = simulate(n=120, seed=3)
    r = call(y, obs, np.eye(10), fit_intercept=False)
    assert math.isnan(r["intercept"]) and r["n_parameters"] == 10 and r["lr_df"] == 0
    assert r["lr_stat"] == pytest.approx(0.0, abs=1e-6) and math.isnan(r["lr_p"])
    r = call(y, obs, simulate()[2], compute_lr=False)
    assert all(math.isnan(r[k]) for k in ("loglik_rasch", "lr_stat", "lr_p")) and r["lr_df"] == 7


@pytest.mark.parametrize("max_iter", [1, 4])
def test_tol_zero_runs_every_step(max_iter):
    y, obs, q = simulate(n=80)
    r = call(y, obs, q, tol=0.0, max_iter=max_iter)
    assert not r["converged"] and r["n_iter"] == max_iter and len(r["loglik_trace"]) == max_iter + 1


def test_person_without_responses_and_unobserved_cells():
    y, obs, q = simulate(n=60)
    y[0, :] = np.nan
    obs[0, :] = False
    y[1, 5], obs[1, 5] = 2.0, False
    r = call(y, obs, q)
    assert r["theta"][0] == pytest.approx(0.0, abs=1e-10)
    assert r["loglik_trace"][-1] == pytest.approx(rasch_marginal_loglik(y, obs, np.array(r["b"])), abs=1e-8)


def cases():
    y, obs, q = simulate(n=20)
    n, j = y.shape
    bad_y = y.copy()
    bad_y[0, 5] = 2.0
    q_zero = q.copy()
    q_zero[:, 0] = 0
    q_inf = q.copy()
    q_inf[3, 1] = np.inf
    obs_item = obs.copy()
    obs_item[:, 4] = False
    q_dup = np.c_[q[:, 0], q[:, 0]]
    q_one = np.c_[np.ones(j), q[:, 1]]
    # An item answered alike where observed: its free easiness is infinite (unobserved cells do not count).
    # The design ties items 3 and 6 to the others, so only the free Rasch model of the test loses them;
    # a basic parameter that item 6 alone carries runs off with it.
    y_right = y.copy()
    y_right[:, 3] = 1
    y_wrong, obs_wrong = y.copy(), obs.copy()
    y_wrong[:, 6] = 0
    y_wrong[:2, 6], obs_wrong[:2, 6] = 1, False
    q_own = np.c_[q, np.eye(j)[6]]
    std = dict(y=y, obs=obs, q=q, n=n, j=j, k=2)
    extreme = "by every person who answered it: its easiness has no finite estimate (leave the item out)"
    extreme_lr = ("by every person who answered it: its easiness has no finite estimate in the Rasch model of the "
                  "likelihood-ratio test (pass compute_lr=False, or leave the item out)")
    return [
        (dict(std, n=0), {}, "n_persons, n_items and n_basic must be >= 1"),
        (std, dict(max_iter=0), "max_iter must be positive"),
        # tol = 0 never stops the EM, so the count alone must end it.
        (std, dict(max_iter=10**12, tol=0.0), "max_iter must be in 1..=100000"),
        (std, dict(max_iter=100001), "max_iter must be in 1..=100000"),
        (std, dict(tol=-1.0), "tol must be finite and non-negative"),
        (std, dict(tol=float("nan")), "tol must be finite and non-negative"),
        (dict(std, n=n + 1), {}, "y and observed must have length n_persons * n_items"),
        (dict(std, k=3), {}, "q_design must have length n_items * n_basic"),
        (dict(std, y=bad_y), {}, "y[5] must be 0 or 1 where observed; got 2"),
        (dict(std, q=q_inf), {}, "q_design entries must be finite"),
        (dict(std, obs=obs_item), {}, "item 4 has no observed responses"),
        (dict(std, q=q_zero), {}, "design column 1 is all-zero"),
        (dict(std, q=q_dup), {}, "design matrix (with intercept) is column-rank-deficient; eta is not identified"),
        (dict(std, q=q_one), {}, "design matrix (with intercept) is column-rank-deficient; eta is not identified"),
        (dict(std, y=y_right), {}, "item 3 is answered right " + extreme_lr),
        (dict(std, y=y_wrong, obs=obs_wrong), {}, "item 6 is answered wrong " + extreme_lr),
        (dict(std, y=y_wrong, obs=obs_wrong, q=q_own, k=3), dict(compute_lr=False),
         "item 6 is answered wrong " + extreme),
        (dict(std, y=y_right, q=q_dup), {}, "design matrix (with intercept) is column-rank-deficient"),
    ]


def unpenalised_maximum(y, obs, design):
    from scipy.optimize import minimize

    best = None
    for start in (np.zeros(design.shape[1]), np.linspace(2.0, -2.0, design.shape[1])):
        o = minimize(lambda c: -rasch_marginal_loglik(y, obs, design @ c), start, method="BFGS")
        best = o if best is None or o.fun < best.fun else best
    return best.x, -best.fun


@pytest.mark.parametrize("alike, q_extra", [
    ({3: 1}, None),          # all right, tied by the design to items 0 and 7
    ({6: 0, 8: 1}, [6, 8]),  # a basic parameter only these two carry, pulled both ways: its maximum is finite
])
def test_item_answered_alike_but_held_by_the_design_is_fitted(alike, q_extra):
    y, obs, q = simulate(seed=808)
    for item, value in alike.items():
        y[:, item] = value
    if q_extra is not None:
        q = np.c_[q, np.eye(10)[q_extra].sum(axis=0)]
    r = call(y, obs, q, compute_lr=False, tol=1e-9)
    coef, top = unpenalised_maximum(y, obs, np.c_[np.ones(10), q])
    assert r["converged"]
    assert abs(r["loglik_trace"][-1] - top) < 0.01
    np.testing.assert_allclose(np.r_[r["intercept"], r["eta"]], coef, atol=0.01)


@pytest.mark.parametrize("data,kw,msg", cases())
def test_validation_messages(data, kw, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        _core.fit_lltm(data["y"].ravel(), data["obs"].ravel(), data["q"].ravel(), data["n"], data["j"], data["k"],
                       **kw)


def test_more_columns_than_items_and_argument_kinds():
    y = np.array([[0, 1, 1], [1, 0, 1]], float)
    obs = np.ones(6, bool)
    with pytest.raises(ValueError, match=re.escape("design has more columns (4) than items (3); eta not identified")):
        _core.fit_lltm(y.ravel(), obs, np.eye(3).ravel(), 2, 3, 3)
    with pytest.raises(OverflowError):
        _core.fit_lltm(y.ravel(), obs, np.eye(3).ravel(), -1, 3, 3)
    with pytest.raises(TypeError):
        _core.fit_lltm(y.ravel(), None, np.eye(3).ravel(), 2, 3, 3)


def test_items_answered_alike_are_refused_exactly_where_a_move_of_the_basic_parameters_frees_one():
    # Random small designs with items answered alike: the fit refuses exactly when a linear program
    # (SciPy) finds a move of the coefficients that keeps the easiness of every item answered both ways,
    # does not move an alike item against its side, and moves at least one towards it.
    from scipy.optimize import linprog

    rng = np.random.default_rng(21)
    y0, obs, _ = simulate(n=60, seed=2)
    y0, obs = y0[:, :6], obs[:, :6]
    decided = {True: 0, False: 0}
    for _ in range(40):
        q = rng.integers(0, 3, (6, rng.integers(2, 5))).astype(float)
        design = np.c_[np.ones(6), q]
        if np.linalg.matrix_rank(design) < design.shape[1] or not q.any(axis=0).all():
            continue
        alike = rng.choice(6, rng.integers(1, 4), replace=False)
        side = rng.choice([-1.0, 1.0], len(alike))
        y = y0.copy()
        y[:, alike] = side > 0
        mixed = np.setdiff1d(np.arange(6), alike)
        signed = side[:, None] * design[alike]
        lp = linprog(-signed.sum(0), A_ub=-signed, b_ub=np.zeros(len(alike)), A_eq=design[mixed],
                     b_eq=np.zeros(len(mixed)), bounds=[(-1, 1)] * design.shape[1])
        runs_off = -lp.fun > 1e-7
        try:
            call(y, obs, q, compute_lr=False, max_iter=3)
            refused = False
        except ValueError as e:
            assert re.search(r"^item \d is answered (right|wrong) by every person who answered it: its easiness has no "
                             r"finite estimate \(leave the item out\)$", str(e))
            item = int(str(e).split()[1])
            own = signed[list(alike).index(item)]  # the named item itself can run off
            assert -linprog(-own, A_ub=-signed, b_ub=np.zeros(len(alike)), A_eq=design[mixed],
                            b_eq=np.zeros(len(mixed)), bounds=[(-1, 1)] * design.shape[1]).fun > 1e-7
            refused = True
        assert refused == runs_off
        decided[refused] += 1
    assert decided[True] > 0 and decided[False] > 0
