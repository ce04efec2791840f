"""Plain NumPy references for the observed-score equating tests (Kolen and Brennan definitions)."""

import numpy as np


def rel_freq(scores, k):
    pts = np.floor(np.asarray(scores, float) + 0.5).astype(int)
    return np.bincount(pts, minlength=k + 1)[: k + 1] / len(pts)


def moments(f, values=None):
    values = np.arange(len(f), dtype=float) if values is None else np.asarray(values, float)
    mu = float(np.sum(f * values))
    return mu, float(np.sqrt(max(np.sum(f * (values - mu) ** 2), 0.0)))


def percentile_rank_inverse(g, p):
    """Score on the uniformly continuized distribution g whose cumulative proportion is p (0 < p < 1)."""
    G = np.cumsum(g)
    G[-1] = 1.0
    u = int(np.argmax(G > p))
    below = G[u - 1] if u > 0 else 0.0
    return u - 0.5 + (p - below) / (G[u] - below)


def equipercentile(fx, fy):
    F = np.cumsum(fx)
    F[-1] = 1.0
    k_y = len(fy) - 1
    out = []
    for x in range(len(fx)):
        p = (F[x - 1] if x > 0 else 0.0) + 0.5 * fx[x]
        if p <= 0:
            out.append(-0.5)
        elif p >= 1:
            out.append(k_y + 0.5)
        else:
            out.append(percentile_rank_inverse(fy, p))
    return np.array(out)
