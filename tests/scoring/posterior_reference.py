"""Plain NumPy re-computations of the fixed-bank grid posterior behind EAP scoring and plausible values."""

import itertools

import numpy as np
from numpy.polynomial.hermite_e import hermegauss
from scipy.special import logsumexp


def gh(n):
    """Probabilists' Gauss-Hermite nodes and weights summing to 1."""
    x, w = hermegauss(n)
    return x, w / w.sum()


def make_bank(model="KVD2PLM", n_items=8, n_dims=2, latent_dim=2, seed=3, **changes):
    rng = np.random.default_rng(seed)
    bank = dict(alpha=rng.normal(0, 0.3, n_items), b=rng.normal(0, 1, n_items),
                zeta=rng.normal(0, 0.8, n_items * latent_dim), tau=-0.4,
                factor_id=(np.arange(n_items) % n_dims).astype(np.int64), model=model, n_dims=n_dims,
                latent_dim=latent_dim, eps_distance=1e-2)
    bank.update(changes)
    return bank


def make_responses(bank, n_persons, seed=4, p_missing=0.2):
    rng = np.random.default_rng(seed)
    n_items = len(bank["b"])
    y = (rng.random(n_persons * n_items) < 0.5).astype(float)
    observed = rng.random(n_persons * n_items) >= p_missing
    y[~observed] = np.nan  # unobserved cells may hold anything
    return y, observed


def xi_nodes(bank, q_xi):
    """Latent points and weights: the origin for MIRT, else the tensor Gauss-Hermite grid (any order)."""
    ld = bank["latent_dim"]
    if bank["model"] == "MIRT":
        return np.zeros((1, ld)), np.ones(1)
    x, w = gh(q_xi)
    # First coordinate varying fastest, as the library enumerates the grid.
    idx = np.array([t[::-1] for t in itertools.product(range(q_xi), repeat=ld)])
    return x[idx], np.prod(w[idx], axis=1)


def item_logits(bank, theta_d, xi):
    """eta[i, t, k]: logit of item i with its own trait at theta_d[i, t] and latent point xi[k]."""
    n_items, ld = len(bank["b"]), bank["latent_dim"]
    model = bank["model"]
    a = np.ones(n_items) if model in ("KVDRM", "ULSRM") else np.exp(bank["alpha"])
    zeta = np.asarray(bank["zeta"]).reshape(n_items, ld)
    if model == "MIRT":
        lat = np.zeros((n_items, xi.shape[0]))
    elif model == "BIFAC2PLM":
        lat = zeta @ xi.T
    else:
        d2 = ((zeta[:, None, :] - xi[None, :, :]) ** 2).sum(-1)
        lat = -np.exp(bank["tau"]) * np.sqrt(bank["eps_distance"] + d2)
    return a[:, None, None] * theta_d[:, :, None] + bank["b"][:, None, None] + lat[:, None, :]


def posterior(bank, y, observed, mean, sd, q_theta=21, q_xi=11):
    """Per person: loglik, latent posterior pi[k], conditional theta posteriors post[d, t, k], and the grid."""
    n_items, nd = len(bank["b"]), bank["n_dims"]
    nodes, tw = gh(q_theta)
    xi, xw = xi_nodes(bank, q_xi)
    fid = bank["factor_id"]
    theta = np.asarray(mean)[:, None] + np.asarray(sd)[:, None] * nodes[None, :]  # D, T
    eta = item_logits(bank, theta[fid], xi)  # I, T, K
    lp1, lp0 = -np.logaddexp(0, -eta), -np.logaddexp(0, eta)
    y = np.asarray(y).reshape(-1, n_items)
    obs = np.asarray(observed).reshape(-1, n_items)
    out = []
    for yp, op in zip(y, obs):
        cell = np.zeros((nd, q_theta, xi.shape[0]))
        for i in range(n_items):
            if op[i]:
                cell[fid[i]] += lp1[i] if yp[i] == 1.0 else lp0[i]
        z = logsumexp(np.log(tw)[None, :, None] + cell, axis=1)  # D, K
        ll = logsumexp(np.log(xw) + z.sum(0))
        pi = np.exp(np.log(xw) + z.sum(0) - ll)
        post = np.exp(np.log(tw)[None, :, None] + cell - z[:, None, :])
        out.append((ll, pi, post))
    return out, theta, xi


def eap(bank, y, observed, mean, sd, q_theta=21, q_xi=11):
    """theta_eap, theta_sd, xi_eap, loglik as flat person-major arrays."""
    people, theta, xi = posterior(bank, y, observed, mean, sd, q_theta, q_xi)
    te, ts, xe, ll = [], [], [], []
    for lp, pi, post in people:
        marg = (post * pi[None, None, :]).sum(2)  # D, T
        m1 = (marg * theta).sum(1)
        m2 = (marg * theta ** 2).sum(1)
        te.extend(m1)
        ts.extend(np.sqrt(np.maximum(m2 - m1 ** 2, 0)))
        xe.extend(pi @ xi)
        ll.append(lp)
    return np.array(te), np.array(ts), np.array(xe), np.array(ll)
