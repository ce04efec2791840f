"""Plain NumPy references and simulated data for the diagnosis-model tests."""
import numpy as np

EPS = 1e-6


def profiles(k):
    """L x K mastery matrix, profile l masters attribute k when bit k of l is set."""
    ls = np.arange(2 ** k)
    return ((ls[:, None] >> np.arange(k)) & 1).astype(int)


def simulate_dina(n, q, slip=0.15, guess=0.2, seed=0, dino=False):
    rng = np.random.default_rng(seed)
    q = np.asarray(q)
    k = q.shape[1]
    alpha = rng.integers(0, 2, (n, k))
    hits = alpha @ q.T
    eta = (hits > 0) if dino else (hits == q.sum(1))
    p = np.where(eta, 1 - slip, guess)
    y = (rng.random(p.shape) < p).astype(float)
    return y, alpha


def args(y, q, observed=None):
    y = np.asarray(y, float)
    q = np.asarray(q)
    n, j = y.shape
    obs = np.ones(n * j, bool) if observed is None else np.asarray(observed, bool).ravel()
    return y.ravel(), obs, q.ravel().astype(np.int64), n, j, q.shape[1]


def group_index(q_row, prof):
    """Reduced group of every profile for one Q row (required attributes packed in ascending order)."""
    req = np.flatnonzero(q_row)
    return (prof[:, req] * (1 << np.arange(len(req)))).sum(1)


def gdina_em(y, obs, q, n_iter):
    """Saturated G-DINA EM written directly from the model; returns the trace of E-step log-likelihoods."""
    n, j = y.shape
    k = q.shape[1]
    prof = profiles(k)
    L = len(prof)
    groups = [group_index(q[i], prof) for i in range(j)]
    probs = [0.2 + 0.6 * np.array([bin(g).count("1") for g in range(2 ** q[i].sum())]) / q[i].sum()
             for i in range(j)]
    pi = np.full(L, 1.0 / L)
    trace = []
    for _ in range(n_iter):
        loglik = np.log(pi)[None, :].repeat(n, 0)
        for i in range(j):
            p = np.clip(probs[i][groups[i]], EPS, 1 - EPS)
            contrib = y[:, [i]] * np.log(p)[None, :] + (1 - y[:, [i]]) * np.log(1 - p)[None, :]
            loglik += np.where(obs[:, [i]], contrib, 0.0)
        m = loglik.max(1, keepdims=True)
        post = np.exp(loglik - m)
        tot = post.sum(1, keepdims=True)
        trace.append(float((m[:, 0] + np.log(tot[:, 0])).sum()))
        post /= tot
        for i in range(j):
            w = post * obs[:, [i]]
            nc = np.bincount(groups[i], weights=w.sum(0), minlength=len(probs[i]))
            rc = np.bincount(groups[i], weights=(w * y[:, [i]]).sum(0), minlength=len(probs[i]))
            upd = nc > 1e-8
            probs[i] = np.where(upd, np.clip(rc / np.where(upd, nc, 1), EPS, 1 - EPS), probs[i])
        pi = np.maximum(post.sum(0) / n, EPS)
        pi /= pi.sum()
    return trace, probs, pi
