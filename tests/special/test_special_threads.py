"""The testlet and latent-space polytomous fits give bit-identical results on one processor and on all."""

import os

import numpy as np
import pytest

from vozo_ortavel import _core

from special_reference import simulate_testlet_routes
from test_special_poly_lsirm import data as poly_data

pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs several processors")


def fit_testlet_routes(seed, **kw):
    y, obs, tid = simulate_testlet_routes(seed=seed)
    n, j = y.shape
    return _core.fit_testlet(y.ravel(), obs.ravel(), tid.astype(np.int64), n, j, 4, **kw)


# Several person blocks each; items enough for threaded tables and M-steps.
FITS = {
    "testlet_2pl": lambda: fit_testlet_routes(11, model="2pl", q_gamma=7, max_iter=40),
    "testlet_rasch_plain": lambda: fit_testlet_routes(3, q_gamma=5, max_iter=6, estimate_sigma=False),
    "poly_grm": lambda: _core.fit_poly_lsirm(poly_data(n=700, j=6, k=4, seed=3).ravel(), 700, 6, 4, 2, q_theta=7,
                                             q_xi=5, max_iter=4),
    "poly_gpcm_masked": lambda: _core.fit_poly_lsirm(poly_data(n=600, j=5, k=3, seed=4).ravel(), 600, 5, 3, 1,
                                                     observed=np.arange(3000) % 7 != 0, model="gpcm", max_iter=4),
}


@pytest.fixture(scope="module")
def on_all_processors():
    return {name: fit() for name, fit in FITS.items()}


@pytest.mark.parametrize("name", list(FITS))
def test_one_processor_matches_all(name, on_all_processors, one_cpu):
    # repr: every float to the last bit
    assert repr(FITS[name]()) == repr(on_all_processors[name])
