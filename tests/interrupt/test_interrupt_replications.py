"""Ctrl-C stops the long repeated routines (diagnosis EM, bootstraps, random benchmarks, rotation starts,
purification, adaptive-test simulation, test assembly, limited-information fit, spectral ranking) within a
second, and the module then gives the same result for a small call as before the interrupt."""

import textwrap

import pytest

from interrupt_child import assert_interruptible

# `small()` is a quick call of the family; its result before the long call must come back unchanged after.
COMMON = """
from vozo_ortavel import _core, _rotation_core
rng = np.random.default_rng(3)
"""

CASES = {
    "diagnosis_em": (
        """
        n, j, k = 10000, 30, 7
        q = np.vstack([np.eye(k, dtype=np.int64), (rng.random((j - k, k)) < 0.3).astype(np.int64)])
        q[k:, 0] |= q[k:].sum(1) == 0
        alpha = rng.integers(0, 2, (n, k))
        eta = (alpha @ q.T) == q.sum(1)
        y = (rng.random((n, j)) < np.where(eta, 0.85, 0.2)).astype(float).ravel()
        obs = np.ones(n * j, bool)
        def small():
            return _core.fit_cdm(y[:200 * j], obs[:200 * j], q.ravel(), 200, j, k, max_iter=50)
        """,
        "_core.fit_cdm(y, obs, q.ravel(), n, j, k, max_iter=100000, tol=5e-324)",
    ),
    "equating_bootstrap": (
        """
        x = rng.binomial(40, 0.55, 20000).astype(float)
        y = rng.binomial(40, 0.5, 20000).astype(float)
        def small():
            return _core.bootstrap_see(x[:300], y[:300], 40, 40, n_boot=50, seed=5)
        """,
        "_core.bootstrap_see(x, y, 40, 40, n_boot=200000, seed=5)",
    ),
    "parallel_analysis": (
        """
        data = rng.standard_normal((2000, 40)).ravel()
        def small():
            return _core.parallel_analysis(data[:400], 100, 4, 20, 95, 1)
        """,
        "_core.parallel_analysis(data, 2000, 40, 100000, 95, 1)",
    ),
    "random_split_halves": (
        """
        data = (rng.standard_normal((500, 1)) + rng.standard_normal((500, 30))).ravel()
        def small():
            return _core.guttman_lambdas(data, 500, 30, 1000, 4)
        """,
        "_core.guttman_lambdas(data, 500, 30, 10**12, 4)",
    ),
    "rotation_starts": (
        """
        loadings = rng.uniform(-0.2, 0.8, (60, 8))
        def rotate(n_starts, max_iter, tol):
            return _rotation_core.rotate_factor_loadings(loadings, "varimax", "orthogonal", False, n_starts, 7,
                                                         max_iter, tol, 10, 30, 1e-6, 0, None, None, None, None,
                                                         None, None)
        def small():
            return rotate(4, 500, 1e-8)
        """,
        "rotate(1000, 100000, 1e-300)",
    ),
    "dif_purification": (
        """
        n, j = 200000, 40
        theta = rng.standard_normal(n)
        group = (rng.random(n) < 0.5).astype(np.int64)
        shift = np.zeros(j)
        shift[:8] = 0.8
        logit = theta[:, None] - rng.normal(size=j) - shift * group[:, None]
        y = (rng.random((n, j)) < 1 / (1 + np.exp(-logit))).astype(np.int64).ravel()
        def small():
            return _core.logistic_dif_purified(y[:500 * j], group[:500], 500, j)
        """,
        "_core.logistic_dif_purified(y, group, n, j)",
    ),
    "adaptive_test_simulation": (
        """
        a = rng.uniform(0.6, 2.0, 300)
        b = rng.normal(size=300)
        c = np.full(300, 0.15)
        def small():
            return _core.py_a_stratified(a, b, c, 3, 12, 50, 7, 21)
        """,
        "_core.py_a_stratified(a, b, c, 4, 200, 10**6, 7, 100)",
    ),
    "test_assembly": (
        """
        info = rng.random(200000)
        def small():
            return _core.assemble_test_form_greedy(info[:50], 10, None, None, None, None)
        """,
        "_core.assemble_test_form_greedy(info, 100000, None, None, None, None)",
    ),
    "limited_information_fit": (
        """
        n, j = 2000, 58
        theta = rng.standard_normal(n)
        alpha, b = np.log(rng.uniform(0.7, 1.8, j)), rng.normal(0, 0.8, j)
        y = (rng.random((n, j)) < 1 / (1 + np.exp(-(np.exp(alpha) * theta[:, None] + b)))).astype(float)
        zeta = rng.uniform(-0.5, 0.5, 2 * j)
        def m2(n_items, **kw):
            return _core.m2_stat(y[:, :n_items].ravel(), np.ones(n * n_items, bool), n, alpha[:n_items],
                                 b[:n_items], tau=0.0, factor_id=np.zeros(n_items, np.int64), n_dims=1,
                                 eps_distance=1e-6, prior_mean=np.zeros(1), prior_sd=np.ones(1), **kw)
        def small():
            return m2(6, zeta=np.zeros(6), model="mirt", latent_dim=1)
        """,
        # about 1700 moments: the moment covariance and its factorization are long single steps
        'm2(j, zeta=zeta, model="kvd2plm", latent_dim=2, q_xi=11)',
    ),
    "spectral_ranking": (
        """
        n = 1200
        wins = rng.poisson(3.0, (n, n)).astype(float)
        np.fill_diagonal(wins, 0.0)
        def small():
            return _core.ilsr_pairwise(wins[:8, :8].ravel(), 8)
        """,
        # one iteration solves an n x n system: the elimination itself must stop
        "_core.ilsr_pairwise(wins.ravel(), n, max_iter=100000, tol=5e-324)",
    ),
}


@pytest.mark.parametrize("family", list(CASES))
def test_long_call_stops_and_the_module_stays_usable(family):
    setup, long_call = CASES[family]
    assert_interruptible(
        COMMON + textwrap.dedent(setup) + "want = repr(small())\n",
        long_call,
        after="assert repr(small()) == want\n",
    )
