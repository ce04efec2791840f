"""Ctrl-C stops a long call: KeyboardInterrupt within a second, and the module stays usable."""

from interrupt_child import assert_interruptible

SETUP_2PL = """
from vozo_ortavel import _core
rng = np.random.default_rng(1)
n, p = 20000, 40
# Responses without a trait: the fit creeps towards a flat optimum for seconds (a 2PL sample
# converges to an unchanging log-likelihood within a second).
y = (rng.random((n, p)) < 0.5).astype(float).ravel()
obs = np.ones(n * p, bool)
pattern = np.ones(p, np.int64)
small = (rng.random((200, 5)) < 0.5).astype(float).ravel()
"""


def test_confirmatory_fit_stops_and_the_module_stays_usable():
    assert_interruptible(
        SETUP_2PL,
        "_core.fit_2pl(y, obs, pattern, n, p, 1, q=41, tol=1e-300, max_iter=100000)",
        after="""
        first = _core.fit_2pl(small, np.ones(1000, bool), np.ones(5, np.int64), 200, 5, 1)
        again = _core.fit_2pl(small, np.ones(1000, bool), np.ones(5, np.int64), 200, 5, 1)
        assert np.array_equal(first["loading"], again["loading"])
        """,
    )
