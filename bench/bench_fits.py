"""Timing of the EM fits on simulated data, on one processor and on all of them (never asserts).

Cases: a 2-D correlated-factor 2PL (fit_2pl), a bifactor graded model (fit_bifactor_grm), a unidimensional
graded model (fit_poly_unidim), the marginal 2PL (fit_marginal, MIRT; fit_mmle_2pl), the two-class Rasch
and 2PL mixtures (fit_mixture), the continuous response model (fit_crm) and the lognormal response-time
model (fit_rt_lognormal). Each line shows the iterations (M-steps) and E-steps of the fit, the seconds of the
whole fit, the milliseconds per E-step (whole fit over E-steps, so the M-steps are included) and the
persons x items x nodes handled per second at that pace.

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_fits.py [2pl bifactor poly marginal mmle mixture_rasch
     mixture_2pl crm rt] [--repeat N]
"""

import argparse
import os

import numpy as np
from timing import best_of, on_cpus

from vozo_ortavel import _core

SEED = 20240612


def logistic(x):
    return 1.0 / (1.0 + np.exp(-x))


def graded(rng, eta, thresholds):
    """Categories of graded items: eta persons x items, thresholds items x (K-1), decreasing."""
    star = logistic(eta[:, :, None] + thresholds[None])
    return (rng.random(eta.shape)[:, :, None] < star).sum(axis=2).astype(np.int64)


def decreasing_thresholds(rng, n_items, n_cat):
    d = np.sort(rng.normal(0.0, 1.0, (n_items, n_cat - 1)), axis=1)[:, ::-1]
    return d + np.linspace(1.0, -1.0, n_cat - 1)[None]


def case_2pl(rng):
    n, j, q = 10_000, 50, 31
    pattern = np.zeros((j, 2), np.int64)
    pattern[: j // 2, 0] = 1
    pattern[j // 2 :, 1] = 1
    loading = pattern * rng.uniform(0.8, 1.8, (j, 2))
    theta = rng.multivariate_normal([0.0, 0.0], [[1.0, 0.4], [0.4, 1.0]], size=n)
    y = (rng.random((n, j)) < logistic(theta @ loading.T + rng.normal(0.0, 0.8, j))).astype(np.float64)
    observed = np.ones(n * j, bool)

    def fit():
        return _core.fit_2pl(y.ravel(), observed, pattern.ravel(), n, j, 2, q=q, estimate_corr=True, tol=1e-4)

    return "fit_2pl 2 factors 10,000 x 50, q 31^2", fit, n * j * q * q


def case_bifactor(rng):
    n, j, k, n_spec, q = 10_000, 30, 5, 3, 31
    smap = np.arange(j) % n_spec
    a_g = rng.uniform(1.0, 2.0, j)
    a_s = rng.uniform(0.5, 1.2, j)
    theta_g = rng.normal(size=n)
    theta_s = rng.normal(size=(n, n_spec))
    y = graded(rng, theta_g[:, None] * a_g + theta_s[:, smap] * a_s, decreasing_thresholds(rng, j, k))

    def fit():
        return _core.fit_bifactor_grm(y.ravel(), None, smap.astype(np.int64), n, j, n_spec, k, q_general=q,
                                      q_specific=q, tol=1e-10)

    return "fit_bifactor_grm 10,000 x 30, K 5, q 31 x 31", fit, n * j * q * q


def case_poly(rng):
    n, j, k, q = 20_000, 30, 5, 61
    a = rng.uniform(0.8, 2.0, j)
    y = graded(rng, rng.normal(size=n)[:, None] * a, decreasing_thresholds(rng, j, k))

    def fit():
        return _core.fit_poly_unidim(y.ravel(), n, j, k, q_theta=q, tol=1e-10)

    return "fit_poly_unidim grm 20,000 x 30, K 5, q 61", fit, n * j * q


def case_marginal(rng):
    n, j, q = 100_000, 50, 61
    theta = rng.normal(size=n)
    eta = np.outer(theta, np.exp(rng.normal(0.0, 0.3, j))) + rng.normal(0.0, 1.0, j)
    y = (rng.random((n, j)) < logistic(eta)).astype(np.float64).ravel()
    observed = np.ones(n * j, bool)

    def fit():
        return _core.fit_marginal(y, observed, np.zeros(j, np.int64), n, j, 1, 1, "MIRT", 1e-3, q_theta=q)

    return "fit_marginal MIRT 100,000 x 50, q 61", fit, n * j * q


def case_crm(rng):
    n, j, q = 20_000, 20, 41
    z = rng.normal(size=(n, 1)) * rng.uniform(0.8, 1.6, j) + rng.normal(0.0, 0.5, j)
    x = 1.0 / (1.0 + np.exp(-(z + rng.normal(size=(n, j)) * rng.uniform(0.5, 0.9, j))))
    observed = np.ones(n * j, bool)

    def fit():
        return _core.fit_crm(x.ravel(), observed, n, j, q_theta=q)

    return "fit_crm 20,000 x 20, q 41", fit, n * j * q


def case_rt(rng):
    n, j = 100_000, 40
    t = np.exp(rng.normal(4.0, 0.3, j) - rng.normal(0.0, 0.4, (n, 1)) + rng.normal(size=(n, j)) /
               rng.uniform(1.5, 3.0, j))

    def fit():
        return _core.fit_rt_lognormal(t.ravel(), None, n, j)

    return "fit_rt_lognormal 100,000 x 40", fit, n * j




def case_mmle(rng):
    n, j = 20_000, 40
    eta = np.outer(rng.normal(size=n), rng.uniform(0.6, 2.0, j)) + rng.normal(0.0, 1.0, j)
    y = (rng.random((n, j)) < logistic(eta)).astype(np.float64).ravel()
    observed = np.ones(n * j, bool)

    def fit():
        a, b, theta, trace, converged = _core.fit_mmle_2pl(y, observed, n, j, 500, 1e-6)
        return {"n_iter": len(trace) - 1, "loglik_trace": trace, "converged": converged}

    return "fit_mmle_2pl 20,000 x 40, q 41", fit, n * j * 41


def mixture_case(model):
    def case(rng):
        n, j = 5_000, 30
        cls = rng.random(n) < 0.4
        b = np.where(cls[:, None], rng.normal(0.0, 1.0, j), rng.normal(0.0, 1.0, j)[::-1])
        eta = np.outer(rng.normal(size=n), rng.uniform(0.7, 1.6, j) if model == "2pl" else np.ones(j)) + b
        y = (rng.random((n, j)) < logistic(eta)).astype(np.float64).ravel()
        observed = np.ones(n * j, bool)

        def fit():
            return _core.fit_mixture(y, observed, n, j, 2, model=model)

        return f"fit_mixture {model} 5,000 x 30, 2 classes", fit, n * j * 2 * 41

    return case


CASES = {"2pl": case_2pl, "bifactor": case_bifactor, "poly": case_poly, "marginal": case_marginal,
         "mmle": case_mmle, "mixture_rasch": mixture_case("rasch"), "mixture_2pl": mixture_case("2pl"),
         "crm": case_crm, "rt": case_rt}


def e_steps(result):
    return len(result["loglik_trace"])


def loglik(result):
    return result["loglik_trace"][-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", nargs="*", help="cases to run: " + ", ".join(CASES) + " (default: all)")
    parser.add_argument("--repeat", type=int, default=1, help="timings per setting (the best is shown)")
    args = parser.parse_args()
    unknown = [c for c in args.cases if c not in CASES]
    if unknown:
        parser.error(f"unknown case(s): {', '.join(unknown)}")
    every = os.sched_getaffinity(0)
    settings = [("1 thread", {min(every)}), (f"{len(every)} threads", every)]
    for name in args.cases or list(CASES):
        label, fit, work = CASES[name](np.random.default_rng(SEED))
        for setting, cpus in settings:
            with on_cpus(cpus):
                seconds, result = best_of(fit, args.repeat)
            n = e_steps(result)
            per = seconds / n
            print(f"{label:<46} {setting:>10}  iterations {result['n_iter']:4d}  E-steps {n:4d}  {seconds:8.3f} s  "
                  f"{per * 1e3:9.2f} ms/E-step  {work / per:10.3e} cells/s  "
                  f"loglik {loglik(result):.4f}  converged {result.get('converged')}", flush=True)


if __name__ == "__main__":
    main()
