"""A met stop test ends a diagnosis EM only at a maximum: a fit that meets the tolerance while it still
climbs goes on, and an ordinary fit ends where the plain EM ends, bit for bit."""
import numpy as np
import pytest

from vozo_ortavel import _core as c

from cdm_reference import args, simulate_dina

Q3 = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1], [1, 0, 0]])
Q7 = Q3[:7]
PARAMS = ["slip", "guess", "item_prob", "step_prob", "profile_prob", "attr_slope", "attr_intercept"]
FITS = {
    "dina": lambda a, **kw: c.fit_cdm(*a, **kw),
    "dino": lambda a, **kw: c.fit_cdm(*a, model="dino", **kw),
    "gdina": lambda a, **kw: c.fit_gdina(*a, **kw),
    "ho_dina": lambda a, **kw: c.fit_ho_cdm(*a, **kw),
    "ho_gdina": lambda a, **kw: c.fit_ho_gdina(*a, **kw),
    "seq_gdina": lambda a, **kw: c.fit_seq_gdina(*a, **kw),
}


@pytest.mark.parametrize("name", FITS)
def test_passed_check_leaves_the_em_point(name):
    # The same EM stopped by max_iter after n_iter M-steps holds the converged fit's parameters exactly:
    # the look-ahead of the check leaves nothing behind.
    fit = FITS[name]
    data, _ = simulate_dina(400, Q3, seed=1, dino=name == "dino")
    r = fit(args(data, Q3))
    plain = fit(args(data, Q3), max_iter=r["n_iter"])
    assert r["converged"] and not plain["converged"]
    for key in PARAMS:
        if key in r:
            np.testing.assert_array_equal(r[key], plain[key], err_msg=key)
    np.testing.assert_array_equal(r["loglik_trace"][:-1], plain["loglik_trace"][:-1])


@pytest.mark.parametrize("seed", [0, 18, 30])
def test_relative_stop_met_while_climbing(seed):
    # 25 persons: the relative stop of the higher-order G-DINA was met 0.16 to 0.28 below where its EM goes.
    y, _ = simulate_dina(25, Q7, slip=0.1, guess=0.2, seed=seed)
    r = c.fit_ho_gdina(*args(y, Q7))
    far = c.fit_ho_gdina(*args(y, Q7), tol=1e-13, max_iter=50000)
    assert r["converged"] and r["termination_reason"] == "tolerance_met"
    assert far["loglik_trace"][-1] - r["loglik_trace"][-1] < 0.01


def test_jump_keeps_the_trace_accounting():
    # Where the check moves the fit on, n_iter still counts the trace: an exhausted run has max_iter + 1
    # entries, and the trace never falls.
    y, _ = simulate_dina(25, Q7, slip=0.1, guess=0.2, seed=0)
    for max_iter in (60, 500):
        r = c.fit_ho_gdina(*args(y, Q7), max_iter=max_iter)
        t = np.array(r["loglik_trace"])
        assert len(t) == r["n_iter"] + 1 and r["n_iter"] <= max_iter
        assert r["converged"] or r["n_iter"] == max_iter
        assert np.all(np.diff(t) > -1e-9)
