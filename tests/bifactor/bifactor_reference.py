"""Plain NumPy references for the bifactor tests: simulation and brute-force marginal likelihoods."""
import numpy as np


def logistic(x):
    return 1.0 / (1.0 + np.exp(-x))


def grm_probs(a_g, a_s, d, th_g, th_s):
    """Category probabilities (..., K) of one graded item at trait values th_g, th_s."""
    eta = a_g * np.asarray(th_g)[..., None] + a_s * np.asarray(th_s)[..., None] + np.asarray(d)
    cum = logistic(eta)
    ones = np.ones(cum.shape[:-1] + (1,))
    zeros = np.zeros(cum.shape[:-1] + (1,))
    full = np.concatenate([ones, cum, zeros], axis=-1)
    return full[..., :-1] - full[..., 1:]


def grm_log_probs(a_g, a_s, d, th_g, th_s):
    """ln of the category probabilities (K,) of one graded item (decreasing d) at th_g, th_s, from
    the logistic forms: sigma(x_c) - sigma(x_(c+1)) = sigma(x_c) sigma(-x_(c+1)) (1 - exp(x_(c+1) - x_c))."""
    from scipy.special import log_expit
    x = a_g * th_g + a_s * th_s + np.asarray(d, float)
    upper = np.r_[0.0, log_expit(x)]  # ln P(Y >= c)
    lower = np.r_[log_expit(-x), 0.0]  # ln P(Y <= c)
    gap = np.r_[0.0, np.log(-np.expm1(x[1:] - x[:-1])), 0.0]
    inner = upper + lower + gap
    inner[0], inner[-1] = lower[0], upper[-1]
    return inner


def simulate(n_persons, a_g, a_s, d, specific_map, n_specific, seed=1, n_cat=None, mean=0.0, sd=1.0):
    rng = np.random.default_rng(seed)
    n_items = len(a_g)
    tg = mean + sd * rng.standard_normal(n_persons)
    ts = rng.standard_normal((n_persons, n_specific))
    y = np.zeros((n_persons, n_items), dtype=np.int64)
    for j in range(n_items):
        s = specific_map[j]
        th_s = ts[:, s] if s >= 0 else np.zeros(n_persons)
        p = grm_probs(a_g[j], a_s[j] if s >= 0 else 0.0, d[j], tg, th_s)
        u = rng.random(n_persons)
        y[:, j] = (u[:, None] > np.cumsum(p, axis=1)).sum(axis=1)
    return y


def gh(n):
    x, w = np.polynomial.hermite_e.hermegauss(n)
    return x, w / w.sum()


def marginal_loglik(y, observed, specific_map, n_specific, a_g, a_s, d, qg, qs, mean=0.0, sd=1.0,
                    specific_sd=None):
    """Observed-data log-likelihood by explicit nested quadrature (no reduction tricks); the general
    trait ~ N(mean, sd^2) and specific trait s ~ N(0, specific_sd[s]^2) on the relocated rules."""
    xg, wg = gh(qg)
    xg = mean + sd * xg
    x01, ws = gh(qs)
    total = 0.0
    n_persons, n_items = y.shape
    for p in range(n_persons):
        lik_g = np.ones(qg)
        for j in range(n_items):
            if specific_map[j] != -1 or (observed is not None and not observed[p, j]):
                continue
            lik_g *= grm_probs(a_g[j], 0.0, d[j], xg, np.zeros(qg))[:, y[p, j]]
        for s in range(n_specific):
            xs = x01 * (1.0 if specific_sd is None else specific_sd[s])
            blk = np.ones((qg, qs))
            for j in range(n_items):
                if specific_map[j] != s or (observed is not None and not observed[p, j]):
                    continue
                th_g = np.repeat(xg[:, None], qs, axis=1)
                th_s = np.repeat(xs[None, :], qg, axis=0)
                blk *= grm_probs(a_g[j], a_s[j], d[j], th_g, th_s)[..., y[p, j]]
            lik_g *= blk @ ws
        total += np.log(lik_g @ wg)
    return total
