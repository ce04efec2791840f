"""Plain numpy re-computations of the Mantel-Haenszel DIF statistics and ETS classes."""
import numpy as np
from scipy import stats


def mh_reference(y, group, exclude=False, anchor=None):
    y = np.asarray(y).reshape(len(group), -1)
    group = np.asarray(group)
    n_items = y.shape[1]
    mask = np.ones(n_items, bool) if anchor is None else np.asarray(anchor, bool)
    base = y[:, mask].sum(axis=1)
    out = []
    for j in range(n_items):
        s = base.copy()
        if anchor is not None and not mask[j]:
            s = s + y[:, j]
        if exclude:
            s = s - y[:, j]
        R = S = obs = exp = var = 0.0
        num = den = 0.0
        pr = qs = psqr = 0.0
        for k in np.unique(s):
            sel = s == k
            ref, foc = sel & (group == 0), sel & (group == 1)
            A, B = float(y[ref, j].sum()), float((1 - y[ref, j]).sum())
            C, D = float(y[foc, j].sum()), float((1 - y[foc, j]).sum())
            nr, nf = A + B, C + D
            if nr == 0 or nf == 0:
                continue
            num += nf * (C / nf - A / nr)
            den += nf
            if A + C == 0 or B + D == 0:
                continue
            t = nr + nf
            obs += A
            exp += nr * (A + C) / t
            var += nr * nf * (A + C) * (B + D) / (t * t * (t - 1))
            r_k, s_k = A * D / t, B * C / t
            R += r_k
            S += s_k
            p_k, q_k = (A + D) / t, (B + C) / t
            pr += p_k * r_k
            qs += q_k * s_k
            psqr += p_k * s_k + q_k * r_k
        chi2 = max(abs(obs - exp) - 0.5, 0) ** 2 / var if var > 0 else np.nan
        p = stats.chi2.sf(chi2, 1) if var > 0 else np.nan
        alpha = R / S if R > 0 and S > 0 else np.nan
        d = -2.35 * np.log(alpha)
        se = 2.35 * np.sqrt(pr / (2 * R * R) + psqr / (2 * R * S) + qs / (2 * S * S)) if R > 0 and S > 0 else np.nan
        stdp = num / den if den > 0 else np.nan
        out.append(dict(alpha_mh=alpha, chi2_mh=chi2, p_value=p, mh_d_dif=d, se_d_dif=se, std_p_dif=stdp))
    return out


def ets_class(d, p, se):
    if not np.isfinite(d):
        return "U"
    if not np.isfinite(p) or not (p < 0.05 and abs(d) >= 1):
        return "A"
    if abs(d) >= 1.5 and np.isfinite(se) and abs(d) - 1.645 * se > 1:
        return "C"
    return "B"


def bh(p, q):
    p = np.asarray(p, float)
    fin = np.flatnonzero(np.isfinite(p))
    out = np.zeros(len(p), bool)
    m = len(fin)
    if m == 0:
        return out
    order = fin[np.argsort(p[fin], kind="stable")]
    ok = [k for k in range(1, m + 1) if p[order[k - 1]] <= q * k / m]
    if ok:
        out[order[: max(ok)]] = True
    return out


def simulate(n_persons=600, n_items=8, dif_items=(0,), shift=1.0, seed=1):
    rng = np.random.default_rng(seed)
    group = np.repeat([0, 1], n_persons // 2)
    theta = rng.normal(size=n_persons)
    b = np.linspace(-1.5, 1.5, n_items)
    logits = theta[:, None] - b[None, :]
    for i in dif_items:
        logits[group == 1, i] -= shift
    y = (rng.random((n_persons, n_items)) < 1 / (1 + np.exp(-logits))).astype(np.int64)
    return y.ravel(), group.astype(np.int64)


def gappy(n_persons=400, n_items=120, seed=5):
    """Fewer persons than score levels: steep items and eight ability clusters leave empty levels between
    the clusters; two persons answer every item right, two none (items 0-5 are harder for the focal group)."""
    rng = np.random.default_rng(seed)
    group = np.repeat([0, 1], n_persons // 2)
    theta = rng.choice(np.linspace(-2.5, 2.5, 8), n_persons)
    logits = 4 * (theta[:, None] - np.linspace(-2, 2, n_items)[None, :])
    logits[group == 1, :6] -= 2.0
    y = (rng.random((n_persons, n_items)) < 1 / (1 + np.exp(-logits))).astype(np.int64)
    y[[0, -1]] = 1
    y[[1, -2]] = 0
    return y.ravel(), group.astype(np.int64)


def logistic_lr_reference(y, group, j, exclude=False):
    """Nested logistic fits by scipy.optimize: returns (L00, L0, L1, L2)."""
    from scipy import optimize

    y = np.asarray(y).reshape(len(group), -1)
    g = np.asarray(group, float)
    r = y[:, j].astype(float)
    s = y.sum(axis=1) - (y[:, j] if exclude else 0)
    c = s - s.mean()
    full = np.column_stack([np.ones_like(c), c, g, c * g])
    lls = []
    for p in (1, 2, 3, 4):
        x = full[:, :p]

        def nll(b):
            eta = x @ b
            return -np.sum(r * eta - np.logaddexp(0, eta))

        def grad(b):
            mu = 1 / (1 + np.exp(-(x @ b)))
            return -x.T @ (r - mu)

        res = optimize.minimize(nll, np.zeros(p), jac=grad, method="BFGS", options={"gtol": 1e-10})
        lls.append(-res.fun)
    return lls


def breslow_day_reference(y, group, exclude=False):
    """Breslow-Day chi-square per item: expected counts by a bracketed root search (scipy.optimize)."""
    from scipy import optimize, stats

    y = np.asarray(y).reshape(len(group), -1)
    group = np.asarray(group)
    out = []
    for j in range(y.shape[1]):
        s = y.sum(axis=1) - (y[:, j] if exclude else 0)
        tables = []
        for k in np.unique(s):
            sel = s == k
            A = float(y[sel & (group == 0), j].sum()); B = float((sel & (group == 0)).sum()) - A
            C = float(y[sel & (group == 1), j].sum()); D = float((sel & (group == 1)).sum()) - C
            if min(A + B, C + D, A + C, B + D) > 0:
                tables.append((A, B, C, D))
        R = sum(a * d / (a + b + c + d) for a, b, c, d in tables)
        S = sum(b * c / (a + b + c + d) for a, b, c, d in tables)
        alpha = R / S if R > 0 and S > 0 else np.nan
        chi2 = np.nan
        if np.isfinite(alpha) and len(tables) >= 2:
            chi2 = 0.0
            for a, b, c, d in tables:
                nr, nf, m1 = a + b, c + d, a + c
                lo, hi = max(m1 - nf, 0), min(nr, m1)
                f = lambda e: e * (nf - m1 + e) - alpha * (nr - e) * (m1 - e)
                e = optimize.brentq(f, lo, hi, xtol=1e-14)
                chi2 += (a - e) ** 2 * (1 / e + 1 / (nr - e) + 1 / (m1 - e) + 1 / (nf - m1 + e))
        df = len(tables) - 1 if np.isfinite(alpha) else np.nan
        p = stats.chi2.sf(chi2, df) if np.isfinite(chi2) else np.nan
        out.append(dict(alpha_mh=alpha, chi2=chi2, df=df, p_value=p, n_strata_used=len(tables)))
    return out
