"""The bifactor and two-tier fits give bit-identical results on one processor and on all of them."""
import numpy as np
import pytest

from vozo_ortavel import _core as core

from bifactor_reference import simulate

A_G = np.array([1.5, 1.2, 1.0, 1.3, 0.9, 1.1, 1.4])
A_S = np.array([0.8, 1.0, 0.7, 0.9, 1.1, 0.6, 0.0])
D = np.array([[1.0, -0.5], [0.5, -1.0], [1.5, 0.0], [0.2, -1.2], [0.8, -0.3], [1.1, -0.9], [0.3, -0.4]])
SMAP = np.array([0, 0, 0, 1, 1, 1, -1])
N = 1300  # several accumulation blocks of persons
Q = dict(q_general=9, q_specific=5, max_iter=15)


@pytest.fixture(scope="module")
def data():
    y = np.vstack([simulate(N // 2, A_G, A_S, D, SMAP, 2, seed=21),
                   simulate(N - N // 2, A_G, A_S, D, SMAP, 2, seed=22, mean=0.4, sd=1.2)])
    obs = np.random.default_rng(23).random(y.shape) > 0.1
    return y, obs


FITS = {
    "single": lambda y, obs: core.fit_bifactor_grm(y.ravel(), obs.ravel(), SMAP, N, 7, 2, 3, n_starts=2, **Q),
    "multigroup": lambda y, obs: core.fit_bifactor_grm_multigroup(
        y.ravel(), obs.ravel(), (np.arange(N) >= N // 2).astype(np.int64), 2, SMAP, N, 7, 2, 3,
        anchor=np.array([True] * 5 + [False] * 2), estimate_specific_vars=True, **Q),
    "fipc": lambda y, obs: core.fit_bifactor_grm_fipc(
        y.ravel(), obs.ravel(), SMAP, N, 7, 2, 3, np.array([True] * 4 + [False] * 3), A_G, A_S, D.ravel(),
        estimate_specific_vars=True, **Q),
    "two_tier": lambda y, obs: core.fit_two_tier_grm(
        y.ravel(), obs.ravel(), np.repeat(np.eye(2, dtype=bool), [4, 3], axis=0).ravel(), SMAP, N, 7, 2, 2, 3,
        q_primary=5, q_specific=3, max_iter=10),
}


@pytest.fixture(params=list(FITS))
def on_all_processors(request, data):
    return request.param, FITS[request.param](*data)


def test_one_processor_gives_the_same_bits(on_all_processors, data, one_cpu):
    name, expected = on_all_processors
    assert FITS[name](*data) == expected
