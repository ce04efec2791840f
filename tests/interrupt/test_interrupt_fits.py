"""Ctrl-C stops the long fits of every family (EM, MH-RM, Newton, L-BFGS, simulations): KeyboardInterrupt
within a second, and the module stays usable for the next call."""

import textwrap

import pytest

import table
from interrupt_child import assert_interruptible

# The table's helpers (`same`, `binary`, `codes`), with the modules under their own names too.
COMMON = table.COMMON + "from vozo_ortavel import _core, _multilevel_core\n"

# (setup, long call, small call). The small call runs before the long one and again after the interrupt,
# in the same process, and must give the same result. Uniform random responses carry no trait, so the
# EM fits creep towards a flat optimum for thousands of short iterations.
CASES = {
    "marginal EM": (
        """
        n, j = 3000, 20
        y = binary(n, j)
        small = binary(200, 4)
        """,
        """
        _core.fit_marginal(y.ravel(), np.ones(n * j, bool), np.zeros(j, np.int64), n, j, 1, 1, "MIRT", 1e-3,
                           max_iter=100000, tol=0.0)
        """,
        '_core.fit_marginal(small.ravel(), np.ones(800, bool), np.zeros(4, np.int64), 200, 4, 1, 1, "MIRT", 1e-3)',
    ),
    "polytomous EM": (
        """
        n, j = 3000, 10
        y = rng.integers(0, 4, (n, j))
        small = codes(200, 4, 3)
        """,
        """
        _core.fit_poly_unidim(y.ravel(), n, j, 4, q_theta=61, max_iter=100000, tol=1e-300)
        """,
        "_core.fit_poly_unidim(small.ravel(), 200, 4, 3)",
    ),
    "confirmatory graded EM": (
        """
        n, j = 2000, 12
        y = rng.integers(0, 3, (n, j))
        pattern = np.zeros((j, 2), np.int64)
        pattern[: j // 2, 0] = pattern[j // 2 :, 1] = 1
        small = codes(200, 4, 3)
        """,
        """
        _core.fit_grm(y.ravel(), np.ones(n * j, bool), pattern.ravel(), n, j, 2, 3, q=15, max_iter=100000,
                      tol=1e-300)
        """,
        "_core.fit_grm(small.ravel(), np.ones(800, bool), np.ones(4, np.int64), 200, 4, 1, 3)",
    ),
    "bifactor EM": (
        """
        n, j = 1500, 8
        y = rng.integers(0, 3, (n, j))
        smap = np.repeat(np.arange(2), j // 2).astype(np.int64)
        small = codes(200, 4, 3)
        """,
        """
        _core.fit_bifactor_grm(y.ravel(), None, smap, n, j, 2, 3, max_iter=100000, tol=1e-300)
        """,
        "_core.fit_bifactor_grm(small.ravel(), None, np.array([0, 0, 1, 1], np.int64), 200, 4, 2, 3, q_general=7, "
        "q_specific=5)",
    ),
    "MH-RM": (
        """
        n, j = 2000, 10
        y = binary(n, j).astype(np.int64)
        pattern = np.ones(j, np.int64)
        small = binary(200, 4).astype(np.int64)
        """,
        """
        _core.fit_mhrm(y.ravel(), None, pattern, n, j, 1, max_cycles=100000, burn_in=50000, tol=1e-300,
                       estimate_se=False)
        """,
        "_core.fit_mhrm(small.ravel(), None, np.ones(4, np.int64), 200, 4, 1, max_cycles=300, burn_in=100)",
    ),
    "Rasch-family mixture EM": (
        """
        n, j = 2000, 10
        y = rng.integers(0, 2, (n, j)).astype(float)
        small = binary(200, 4)
        """,
        """
        _core.fit_mixture(y.ravel(), np.ones(n * j, bool), n, j, 3, model="2pl", n_starts=30, max_iter=100000,
                          tol=0.0)
        """,
        "_core.fit_mixture(small.ravel(), np.ones(800, bool), 200, 4, 2)",
    ),
    "response-time EM": (
        """
        n, j = 20000, 20
        t = np.exp(rng.normal(size=(n, j)))
        small = np.exp(rng.normal(size=(100, 3)))
        """,
        """
        _core.fit_rt_lognormal(t.ravel(), np.ones(n * j, bool), n, j, max_iter=100000, tol=1e-300)
        """,
        "_core.fit_rt_lognormal(small.ravel(), np.ones(300, bool), 100, 3)",
    ),
    "testlet EM": (
        """
        n, j = 2000, 8
        y = rng.integers(0, 2, (n, j)).astype(float)
        tid = np.repeat(np.arange(2), j // 2).astype(np.int64)
        small = binary(200, 4)
        """,
        """
        _core.fit_testlet(y.ravel(), np.ones(n * j, bool), tid, n, j, 2, max_iter=100000, tol=0.0)
        """,
        "_core.fit_testlet(small.ravel(), np.ones(800, bool), np.array([0, 0, 1, 1], np.int64), 200, 4, 2)",
    ),
    "hierarchical longitudinal L-BFGS": (
        """
        n_resp, n_occ, n_items = 4000, 6, 20
        day = 86_400_000
        ro = (np.arange(n_resp + 1) * n_occ).astype(np.uint64)
        times = (np.tile(np.arange(n_occ), n_resp) * day).astype(np.int64)
        resp = rng.integers(0, 2, (n_resp * n_occ, n_items)).astype(float)
        small_ro = (np.arange(11) * 3).astype(np.uint64)
        small_t = (np.tile(np.arange(3), 10) * day).astype(np.int64)
        small = rng.integers(0, 2, (30, 4)).astype(float)
        """,
        """
        _multilevel_core.fit_hierarchical_ctar_rasch(ro, times, resp, 1, 100000, 1e-300, 1e-4)
        """,
        "_multilevel_core.fit_hierarchical_ctar_rasch(small_ro, small_t, small, 1, 50, 1e-6, 1e-4)",
    ),
    "joint maximum likelihood Adam": (
        """
        x0 = np.ones(2000)

        def objective(x):
            return float(x @ x) + 1.0, 2 * x, 0.0
        """,
        """
        _core.jmle_optimize(x0, objective, "adam", 10**9, 1e-6, 1e-300, 5)
        """,
        '_core.jmle_optimize(np.ones(3), objective, "lbfgs", 50, 0.1, 1e-8, 5)',
    ),
    "adaptive-testing simulation": (
        """
        j, k = 30, 4
        slope = rng.uniform(0.8, 2.0, j)
        cuts = -np.sort(rng.normal(size=(j, k - 1)), axis=1)  # graded thresholds decrease
        truths = rng.standard_normal(2_000_000)
        """,
        """
        _core.poly_cat_simulate(truths, slope, cuts.ravel(), j, k, se_threshold=0.0, max_items=j)
        """,
        "_core.poly_cat_simulate(truths[:20], slope, cuts.ravel(), j, k)",
    ),
}


@pytest.mark.parametrize("family", sorted(CASES))
def test_long_fit_stops_and_the_module_stays_usable(family):
    setup, long_call, small = CASES[family]
    assert_interruptible(COMMON + textwrap.dedent(setup) + f"before = {small}\n", long_call,
                         after=f"assert same({small}, before)")
