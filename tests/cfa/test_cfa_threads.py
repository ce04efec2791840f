"""The confirmatory EM fits on one processor give the bits they give on all of them, and the
log-likelihood they report at their estimates is NumPy's, on a design with several person blocks, a
node count that is no multiple of the vector width, an item that most persons skip and a person who
answers nothing."""

import numpy as np
import pytest

import cfa_reference as ref
from vozo_ortavel import _core

N, J, D, K, Q = 1400, 10, 2, 3, 9
PATTERN = np.zeros((J, D), np.int64)
PATTERN[:5, 0] = 1
PATTERN[5:, 1] = 1
PATTERN[9, 0] = 1  # one item loads on both traits
NODES, LOG_W = ref.gh_grid(Q, D)


def observed_mask(rng):
    observed = rng.uniform(size=(N, J)) > 0.1
    observed[:, 0] = rng.uniform(size=N) < 0.15  # most persons skip item 0
    observed[0] = False
    return observed


@pytest.fixture(scope="module")
def design():
    rng = np.random.default_rng(2718)
    slope = PATTERN * rng.uniform(0.8, 1.6, (J, D))
    y2, _ = ref.simulate_2pl(rng, N, slope, rng.normal(0.0, 0.8, J), ref.corr_matrix([0.45], D))
    threshold = -np.sort(rng.normal(0.0, 1.0, (J, K - 1)), axis=1)
    yk, _ = ref.simulate_grm(rng, N, slope, threshold)
    return y2, yk, observed_mask(rng)


def fit(name, design):
    y2, yk, observed = design
    if name == "fit_2pl":
        return _core.fit_2pl(y2.ravel(), observed.ravel(), PATTERN.ravel(), N, J, D, q=Q, estimate_corr=True,
                             tol=1e-7)
    return getattr(_core, name)(yk.ravel(), observed.ravel(), PATTERN.ravel(), N, J, D, K, q=Q, tol=1e-8)


def numpy_loglik(name, r, design):
    y2, yk, observed = design
    slope = np.array(r.get("slope", r.get("loading")))
    if name == "fit_2pl":
        chol = np.linalg.cholesky(np.array(r["corr"]).reshape(D, D))
        return ref.loglik_2pl(y2, observed, slope.reshape(J, D), np.array(r["intercept"]), NODES @ chol.T, LOG_W)
    if name == "fit_grm":
        logp = ref.grm_logp(slope.reshape(J, D), np.array(r["threshold"]).reshape(J, K - 1), NODES)
    elif name == "fit_gpcm":
        logp = ref.gpcm_logp(slope.reshape(J, D), np.array(r["step"]).reshape(J, K - 1), NODES)
    else:
        logp = ref.nominal_logp(slope.reshape(J, K, D), np.array(r["intercept"]).reshape(J, K), NODES)
    return ref.loglik_categorical(yk, observed, logp, LOG_W)


NAMES = ["fit_2pl", "fit_grm", "fit_gpcm", "fit_nominal_model"]


@pytest.fixture(scope="module")
def on_all_processors(design):
    return {name: fit(name, design) for name in NAMES}


@pytest.mark.parametrize("name", NAMES)
def test_one_processor_gives_the_same_bits(name, design, on_all_processors, one_cpu):
    assert fit(name, design) == on_all_processors[name]


@pytest.mark.parametrize("name", NAMES)
def test_reported_loglik_is_numpys(name, design, on_all_processors):
    r = on_all_processors[name]
    assert r["converged"]
    assert numpy_loglik(name, r, design) == pytest.approx(r["loglik_trace"][-1], rel=1e-10)
    eap = np.array(r["theta"]).reshape(N, D)
    assert np.abs(eap[0]).max() < 1e-12  # the person without responses keeps the prior mean
