"""The polytomous EM fits give bit-identical results on one processor and on all of them."""

import os

import numpy as np
import pytest

from vozo_ortavel import _core

from poly_reference import grm_bank, nominal_probs, probs, simulate

pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs several processors")

N, J, K = 1300, 8, 4  # several person blocks and items enough for threaded M-steps


def responses(model, seed, mean=0.0, sd=1.0, n=N):
    rng = np.random.default_rng(seed)
    a, c = grm_bank(rng, J, K)
    if model == "gpcm":
        c = -np.cumsum(rng.normal(0.0, 0.8, (J, K - 1)), axis=1)
    y = simulate(lambda t: probs(model, t, a, c), mean + sd * rng.normal(size=n), rng)
    observed = rng.random(y.shape) >= 0.1
    return a, c, y, observed


def unidim(model):
    _, _, y, observed = responses(model, 1)
    return _core.fit_poly_unidim(y.ravel().astype(np.int64), N, J, K, observed=observed.ravel(), model=model,
                                 max_iter=30, tol=1e-12)


def fipc():
    a, d, y, observed = responses("grm", 2, 0.4, 1.3)
    anchor = np.arange(J) < 4
    return _core.fit_poly_fipc(y.ravel().astype(np.int64), N, J, K, anchor, a, d, observed=observed.ravel(),
                               max_iter=30, tol=1e-12)


def nominal():
    rng = np.random.default_rng(3)
    scores = np.sort(rng.uniform(-0.5, 2.5, (J, K - 1)), axis=1)
    y = simulate(lambda t: nominal_probs(t, scores, rng.normal(0.0, 0.6, (J, K - 1))), rng.normal(size=N), rng)
    return _core.fit_nominal(y.ravel().astype(np.int64), N, J, K, max_iter=30, tol=1e-12)


def dif():
    parts = [responses("gpcm", 4 + g, 0.3 * g, 1.0 + 0.1 * g, n=500)[2] for g in range(3)]
    y = np.vstack(parts).ravel().astype(np.int64)
    groups = np.repeat(np.arange(3), 500).astype(np.int64)
    return _core.poly_dif(y, groups, 3, 1500, J, K, studied_items=np.array([0, 5], np.int64), tol=1e-7)


FITS = {"grm": lambda: unidim("grm"), "gpcm": lambda: unidim("gpcm"), "fipc": fipc, "nominal": nominal,
        "dif": dif}


@pytest.fixture(scope="module")
def on_all_processors():
    return {name: run() for name, run in FITS.items()}


@pytest.mark.parametrize("name", list(FITS))
def test_one_processor_matches_all(name, on_all_processors, one_cpu):
    # repr: every float to the last bit, NaN rows included
    assert repr(FITS[name]()) == repr(on_all_processors[name])
