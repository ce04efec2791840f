"""The threaded profile E-step: results independent of the number of processors, and the log-likelihood
at the returned estimates equal to a plain NumPy computation of the model."""
import numpy as np
import pytest
from numpy.polynomial import hermite_e

from vozo_ortavel import _core as c

from cdm_reference import EPS, args, group_index, profiles

K = 6
# 1 to 3 required attributes per item, every attribute used.
Q = np.array([[1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0], [0, 0, 0, 1, 0, 0],
              [0, 0, 0, 0, 1, 0], [0, 0, 0, 0, 0, 1], [1, 1, 0, 0, 0, 0], [0, 0, 1, 1, 0, 0],
              [0, 1, 0, 0, 1, 1], [1, 0, 1, 0, 1, 0], [0, 1, 0, 1, 0, 1], [1, 0, 0, 1, 1, 0]])
N = 1000  # three person blocks
PROF = profiles(K)
GROUPS = [group_index(row, PROF) for row in Q]


def _simulate(seed, n_steps):
    rng = np.random.default_rng(seed)
    alpha = rng.integers(0, 2, (N, K))
    master = alpha @ Q.T == Q.sum(1)
    y = np.zeros(master.shape)
    for t in range(n_steps):
        y += (y == t) & (rng.random(master.shape) < np.where(master, 0.85, 0.25))
    observed = rng.random(y.shape) > 0.1
    return y, observed


Y2, OBS2 = _simulate(5, 1)
Y4, OBS4 = _simulate(6, 3)
STEPS = [int(Y4[OBS4[:, j], j].max()) for j in range(len(Q))]
# Per-step Q rows: the item's row, with one more attribute on its odd steps.
STEP_Q = np.array([np.where(np.arange(K) == (j + t) % K, 1, row) if t % 2 else row
                   for j, row in enumerate(Q) for t in range(STEPS[j])])

FITS = {
    "dina": lambda it: c.fit_cdm(*args(Y2, Q, OBS2), max_iter=it),
    "dino": lambda it: c.fit_cdm(*args(Y2, Q, OBS2), model="dino", max_iter=it),
    "gdina": lambda it: c.fit_gdina(*args(Y2, Q, OBS2), max_iter=it),
    "ho_dina": lambda it: c.fit_ho_cdm(*args(Y2, Q, OBS2), max_iter=it),
    "ho_dino": lambda it: c.fit_ho_cdm(*args(Y2, Q, OBS2), model="dino", max_iter=it),
    "ho_gdina": lambda it: c.fit_ho_gdina(*args(Y2, Q, OBS2), max_iter=it),
    "seq": lambda it: c.fit_seq_gdina(*args(Y4, Q, OBS4), max_iter=it),
    "seq_qr": lambda it: c.fit_seq_gdina_qr(Y4.ravel(), OBS4.ravel(), STEP_Q.ravel().astype(np.int64), STEPS,
                                            N, len(Q), K, max_iter=it),
}


# Checks run on a converged saturated calibration.
CHECKS = {
    "wald": lambda it: c.gdina_wald_selection(*args(Y2, Q, OBS2), tol=1e-3),
    "qval": lambda it: c.validate_q_matrix(*args(Y2, Q, OBS2), tol=1e-3),
}
RUNS = {**FITS, **CHECKS}


@pytest.fixture(scope="module")
def all_processors():
    return {name: fit(40) for name, fit in RUNS.items()}


def _bits(value):
    """Floats as their IEEE bit patterns, so that NaN compares equal to itself."""
    if isinstance(value, float):
        return np.float64(value).view(np.uint64)
    if isinstance(value, list) and value and isinstance(value[0], float):
        return np.asarray(value).view(np.uint64).tolist()
    return value


@pytest.mark.parametrize("name", list(RUNS))
def test_one_processor_gives_the_same_bits(all_processors, one_cpu, name):
    one, every = RUNS[name](40), all_processors[name]
    assert list(one) == list(every)
    assert all(_bits(one[k]) == _bits(every[k]) for k in one)


def _posterior(log_p, log_prior):
    """log_p: N x L log-likelihoods; returns the total log-likelihood and the posterior rows."""
    joint = log_p + log_prior[None, :]
    m = joint.max(1, keepdims=True)
    e = np.exp(joint - m)
    return float((m[:, 0] + np.log(e.sum(1))).sum()), e / e.sum(1, keepdims=True)


def _dichotomous_loglik(p):
    """p: J x L success probabilities."""
    p = np.clip(p, EPS, 1 - EPS)
    return np.where(OBS2, Y2, 0) @ np.log(p) + np.where(OBS2, 1 - Y2, 0) @ np.log(1 - p)


def _item_probabilities(name, r):
    if name in ("dina", "dino", "ho_dina", "ho_dino"):
        hits = PROF @ Q.T
        ideal = (hits > 0) if name.endswith("dino") else (hits == Q.sum(1))
        return np.where(ideal.T, 1 - np.array(r["slip"])[:, None], np.array(r["guess"])[:, None])
    prob, off = np.array(r["item_prob"]), r["item_off"]
    return np.array([prob[off[j] + GROUPS[j]] for j in range(len(Q))])


def _sequential_loglik(step_prob_of):
    """step_prob_of(j, t): success probability of step t (1-based) of item j per profile (L)."""
    out = np.zeros((N, len(PROF)))
    for j in range(len(Q)):
        s = [np.clip(step_prob_of(j, t), EPS, 1 - EPS) for t in range(1, STEPS[j] + 1)]
        for x in range(STEPS[j] + 1):
            logp = sum(np.log(s[t]) for t in range(x)) + (np.log(1 - s[x]) if x < STEPS[j] else 0.0)
            out += np.where(OBS4[:, [j]] & (Y4[:, [j]] == x), logp[None, :], 0.0)
    return out


def _ho_prior(r):
    nodes, w = hermite_e.hermegauss(41)
    w = w / w.sum()
    z = np.array(r["attr_intercept"])[:, None] + np.array(r["attr_slope"])[:, None] * nodes[None, :]
    lsig = -np.logaddexp(0, -z)
    slp = PROF @ lsig + (1 - PROF) @ (lsig - z)  # ln P(l | theta_q), L x 41
    return nodes, np.log(w)[None, :] + slp


@pytest.mark.parametrize("name", list(FITS))
def test_loglik_at_returned_estimates(name):
    r = FITS[name](3)  # unconverged: the last trace entry is the final pass at the returned estimates
    if name == "seq":
        off, m = r["s_off"], STEPS
        sp = np.array(r["step_prob"])
        log_p = _sequential_loglik(lambda j, t: sp[off[j] + GROUPS[j] * m[j] + t - 1])
    elif name == "seq_qr":
        sp, spo, first = np.array(r["step_prob"]), r["spo"], r["step_off"]
        log_p = _sequential_loglik(
            lambda j, t: sp[spo[first[j] + t - 1] + group_index(STEP_Q[first[j] + t - 1], PROF)])
    else:
        log_p = _dichotomous_loglik(_item_probabilities(name, r))
    if name.startswith("ho_"):
        nodes, log_joint_prior = _ho_prior(r)
        log_prior = np.logaddexp.reduce(log_joint_prior, axis=1)
        np.testing.assert_allclose(r["profile_prob"], np.exp(log_prior), rtol=1e-12)
        # Posterior mean of theta over the (profile, node) grid.
        joint = log_p[:, :, None] + log_joint_prior[None]
        joint = np.exp(joint - joint.max(axis=(1, 2), keepdims=True))
        joint /= joint.sum(axis=(1, 2), keepdims=True)
        np.testing.assert_allclose(r["theta"], joint.sum(1) @ nodes, rtol=1e-9, atol=1e-12)
    else:
        log_prior = np.log(r["profile_prob"])
    ll, post = _posterior(log_p, log_prior)
    assert r["loglik_trace"][-1] == pytest.approx(ll, rel=1e-12)
    np.testing.assert_allclose(np.reshape(r["attr_prob"], (N, K)), post @ PROF, rtol=1e-10, atol=1e-13)
    assert r["map_profile"] == list(post.argmax(1))
