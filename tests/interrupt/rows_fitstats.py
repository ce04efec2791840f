"""Long calls of the fit statistics (M2 family, item and person fit, residual screens, moments) and of
the summed-score EAP tables."""

import textwrap

from table import Row

# Bank helpers shared by the setups: a latent-space bank of ni items and its prior.
BANK = """
def bank(ni, model="MIRT", n_dims=1, latent_dim=1, **rule):
    return dict(alpha=rng.normal(0, 0.3, ni), b=rng.normal(0, 1, ni), zeta=rng.normal(0, 0.5, ni * latent_dim),
                tau=-0.5, factor_id=(np.arange(ni) % n_dims).astype(np.int64), model=model, n_dims=n_dims,
                latent_dim=latent_dim, eps_distance=1e-3, **rule)

def prior(n_dims=1):
    return dict(prior_mean=np.zeros(n_dims), prior_sd=np.ones(n_dims))

def scores(n, n_dims=1, latent_dim=1):
    return dict(theta=rng.standard_normal(n * n_dims), xi=rng.standard_normal(n * latent_dim))

def poly_bank(ni, k):
    return dict(slope=rng.uniform(0.7, 1.6, ni), cat_params=np.tile(np.linspace(1.2, -1.2, k - 1), ni))
"""


def row(entry, setup, long, small, label=""):
    return Row("_core." + entry, BANK + textwrap.dedent(setup), long, small, label)


def bank_row(entry, n, j, args, kw="", small_items=4, small_args="bank(4), **prior()", small_kw=None, label=""):
    """An entry of the binary-response bank signature: n x j responses (blocks of 10,000 persons
    repeated), all observed, and `args` (the bank and its prior or person scores); `kw` ends both calls
    unless the small one has its own `small_kw`."""
    setup = f"""
        n, j = {n}, {j}
        y = np.tile(binary({min(n, 10_000)}, j), ({max(n // 10_000, 1)}, 1)).ravel()
        obs = np.ones(y.size, bool)
        args = dict({args})
        ys, small_args = binary(300, {small_items}).ravel(), dict({small_args})
        """
    small_kw = kw if small_kw is None else small_kw
    return row(entry, setup, f"core.{entry}(y, obs, n, **args{kw})",
               f"core.{entry}(ys, np.ones(ys.size, bool), 300, **small_args{small_kw})", label)


def poly_row(entry, n, j, k, kw="", small_items=4):
    """An entry of the polytomous signature: n x j graded responses in k categories."""
    setup = f"""
        n, j, k = {n}, {j}, {k}
        y = np.tile(codes(10_000, j, k), ({n // 10_000}, 1)).ravel()
        args = poly_bank(j, k)
        ys, small_args = codes(300, {small_items}, 3).ravel(), poly_bank({small_items}, 3)
        """
    return row(entry, setup, f"core.{entry}(y, n, j, k, **args{kw})",
               f"core.{entry}(ys, 300, {small_items}, 3, **small_args)")


def moment_sets(ns, qu, n_sets):
    """Grids of 50 items on 3 traits (21 trait and ns latent nodes, qu cluster nodes) and n_sets
    item sets of three."""
    return f"""
        j, q, ns, qu, n_sets = 50, 21, {ns}, {qu}, {n_sets}
        probs = rng.uniform(0.1, 0.9, qu * j * q * ns)
        cw, tw, sw = np.full(qu, 1 / qu), np.full(q, 1 / q), np.full(ns, 1 / ns)
        fid = (np.arange(j) % 3).astype(np.int64)
        vals = rng.integers(0, j, 3 * n_sets)
        offs = np.arange(0, 3 * n_sets + 1, 3)
        """


ROWS = [
    bank_row("m2_stat", 1_000_000, 60, "bank(j), **prior()", label="persons"),
    bank_row("m2_stat", 2_000, 20, 'bank(j, "KVD2PLM", xi_rule="halton", xi_points=1_500), **prior()', small_items=6,
             small_args="bank(6, 'KVD2PLM', q_xi=5), **prior()", label="latent nodes"),
    bank_row("m2_structured_stat", 1_000_000, 60, "bank(j), **prior()",
             ", fixed_items=np.arange(j) < 2, estimate_population=True", small_items=5,
             small_args="bank(5), **prior()", small_kw=", fixed_items=np.arange(5) < 1, estimate_population=True"),
    bank_row("adjusted_chi2_pairs", 50_000, 100, "bank(j), **prior()"),
    bank_row("s_x2_stat", 2_000, 400, 'bank(j, "KVD2PLM"), **prior()', small_items=6,
             small_args="bank(6), **prior()"),
    # 20,000 items: the score-by-item table of observed counts holds 4e8 cells (first touched for seconds).
    bank_row("s_x2_stat", 200, 20_000, "bank(j), **prior()", small_items=6, small_args="bank(6), **prior()",
             label="long test"),
    bank_row("residual_item_fit", 200_000, 100, 'bank(j, "KVD2PLM", latent_dim=20), **scores(n, 1, 20)',
             small_args="bank(4), **scores(300)"),
    bank_row("infit_outfit_stat", 250_000, 100, 'bank(j, "KVD2PLM", latent_dim=200), **scores(n, 1, 200)',
             small_args="bank(4), **scores(300)"),
    bank_row("person_fit_stat", 200_000, 200, "bank(j, n_dims=100), **scores(n, 100)",
             small_args="bank(4), **scores(300)"),
    bank_row("person_fit_resampling", 10_000, 100, "bank(j), **scores(n)", ", n_replicates=100",
             small_args="bank(4), **scores(300)", small_kw=", n_replicates=5"),
    row("leniency_residuals_stat", """
        # Zeros are valid responses and probabilities and stay on the shared zero page: only the mask
        # (800 MB) takes memory.
        n, j = 1_000_000, 800
        y, prob = np.zeros(n * j), np.zeros(n * j)
        obs = np.ones(n * j, bool)
        ys = binary(300, 4).ravel()
        """,
        "core.leniency_residuals_stat(y, obs, prob, n)",
        "core.leniency_residuals_stat(ys, np.ones(ys.size, bool), np.full(ys.size, 0.4), 300)"),
    row("dimensionality_residuals", """
        n, j = 50_000, 150
        resid = rng.standard_normal(n * j)
        """,
        "core.dimensionality_residuals(resid, n, j)",
        "core.dimensionality_residuals(resid[:1200], 300, 4)"),
    row("tcc_drift", """
        j = 4_500
        old, new = bank(j, "KVD2PLM"), bank(j, "KVD2PLM")
        args = dict({k + "_old": old[k] for k in ("alpha", "b", "zeta", "tau")},
                    **{k + "_new": new[k] for k in ("alpha", "b", "zeta", "tau")},
                    factor_id=old["factor_id"], model="KVD2PLM", n_dims=1, latent_dim=1, eps_distance=1e-3, **prior())
        small = {k: (v[:5] if isinstance(v, np.ndarray) and v.size == j else v) for k, v in args.items()}
        """,
        "core.tcc_drift(**args, threshold=0.0)",
        "core.tcc_drift(**small, threshold=0.0)"),
    row("projected_m2", """
        m, p = 1_700, 290
        a = rng.standard_normal((m, m)) / np.sqrt(m)
        xi = a @ a.T + np.eye(m)
        delta = rng.standard_normal((m, p))
        e = rng.standard_normal(m)
        """,
        "core.projected_m2(e, delta, xi, 1000.0)",
        "core.projected_m2(e[:30], delta[:30, :5].copy(), xi[:30, :30].copy(), 1000.0)"),
    row("factorized_trait_moments_stat", moment_sets(ns=100, qu=1, n_sets=500_000),
        "core.factorized_trait_moments_stat(probs, tw, sw, q, fid, vals, offs)",
        "core.factorized_trait_moments_stat(probs, tw, sw, q, fid, vals[:30], offs[:11])"),
    row("factorized_multilevel_moments_stat", moment_sets(ns=20, qu=10, n_sets=400_000),
        "core.factorized_multilevel_moments_stat(probs, cw, tw, sw, qu, q, fid, vals, offs)",
        "core.factorized_multilevel_moments_stat(probs, cw, tw, sw, qu, q, fid, vals[:30], offs[:11])"),
    row("cluster_moment_covariance_stat", """
        rows, m = 50_000, 500
        z = rng.standard_normal(rows * m)
        mm = np.zeros(m)
        cid = np.arange(rows, dtype=np.int64)
        """,
        "core.cluster_moment_covariance_stat(z, mm, cid, rows, m, rows)",
        "core.cluster_moment_covariance_stat(z[:200], mm[:10], cid[:20] % 12, 20, 10, 12)"),
    row("m2_cmle_rasch_stat", """
        n, j = 200_000, 35
        y = np.tile(binary(20_000, j), (10, 1)).ravel()
        obs = np.ones(y.size, bool)
        eps = np.linspace(-1, 1, j)
        ys = binary(2000, 5).ravel()
        """,
        "core.m2_cmle_rasch_stat(y, obs, n, eps)",
        "core.m2_cmle_rasch_stat(ys, np.ones(ys.size, bool), 2000, np.linspace(-1, 1, 5))"),
    poly_row("poly_m2", 300_000, 20, 4),
    poly_row("poly_local_dependence", 60_000, 100, 4),
    # few nodes and many categories: the person loop outweighs the EAP pass before it
    poly_row("poly_person_fit", 300_000, 20, 10, ", q_theta=5"),
    row("u3_person_fit", """
        n, j, k = 40_000, 100, 5
        y = np.tile(codes(10_000, j, k), (4, 1)).ravel()
        obs = rng.random(y.size) > 0.01
        ys = codes(300, 4, 3).ravel()
        """,
        "core.u3_person_fit(y, n, j, k, observed=obs)",
        "core.u3_person_fit(ys, 300, 4, 3)"),
    row("u3_bootstrap_cutoff", """
        n, j, k = 10_000, 100, 4
        args, small_args = poly_bank(j, k), poly_bank(5, 3)
        """,
        "core.u3_bootstrap_cutoff(n, j, k, **args, n_rep=50)",
        "core.u3_bootstrap_cutoff(40, 5, 3, **small_args, n_rep=5)"),
    row("py_person_fit_np", """
        n, j = 8_000_000, 20
        x = np.tile(binary(10_000, j), (800, 1)).ravel()
        """,
        "core.py_person_fit_np(x, n, j)",
        "core.py_person_fit_np(x[:400], 40, 10)", "persons"),
    row("py_person_fit_np", """
        j = 20_000_000
        x = (rng.random(j) < np.linspace(0.05, 0.95, j)).astype(float)
        """,
        "core.py_person_fit_np(x, 1, j)",
        "core.py_person_fit_np(x[:400], 40, 10)", "items"),
    row("subscore_analysis", """
        n, j, g = 100_000, 400, 100
        # four items on each of 100 subscale traits, which share a general trait
        t = rng.standard_normal((20_000, g))[:, np.arange(j) % g] * 1.5 + rng.standard_normal((20_000, 1)) * 0.7
        x = np.tile(rng.random(t.shape) < 1 / (1 + np.exp(-t)), (5, 1)).astype(float).ravel()
        groups = [i % g for i in range(j)]
        xs = binary(300, 8).ravel()
        """,
        "core.subscore_analysis(x, n, j, groups)",
        "core.subscore_analysis(xs, 300, 8, [0, 0, 0, 0, 1, 1, 1, 1])"),
    row("residual_interaction_map", """
        p, j = 20_000, 500
        o = rng.standard_normal((p, j))
        e = np.zeros((p, j))
        """,
        "core.residual_interaction_map(o, e, 2)",
        "core.residual_interaction_map(o[:30, :6].copy(), e[:30, :6].copy(), 2)"),
    poly_row("poly_item_fit_sx2", 20_000, 380, 4, small_items=6),
    row("vuong_nonnested", """
        # Untouched zeros stay on the kernel's shared zero page: the two arrays take almost no memory.
        n = 600_000_000
        la, lb = np.zeros(n), np.zeros(n)
        la[:1000] = rng.standard_normal(1000)
        """,
        "core.vuong_nonnested(la, lb, 3, 4)",
        "core.vuong_nonnested(la[:100], lb[:100], 3, 4)"),
    row("benjamini_hochberg", """
        p = rng.random(10_000_000)
        """,
        "core.benjamini_hochberg(p, 0.05)",
        "core.benjamini_hochberg(p[:100], 0.05)"),
    row("eapsum_tables", """
        args, small_args = dict(bank(5_000, "KVD2PLM"), **prior()), dict(bank(6, "KVD2PLM"), **prior())
        """,
        "core.eapsum_tables(**args, device='cpu')",
        "core.eapsum_tables(**small_args, device='cpu')"),
    row("eapsum_tables", """
        # 20,000 items on 21 x 121 grid cells: item tables of 400 MB each are sized and filled first
        args = dict(bank(20_000, "KVD2PLM", latent_dim=2), **prior())
        small_args = dict(bank(6, "KVD2PLM"), **prior())
        """,
        "core.eapsum_tables(**args, device='cpu')",
        "core.eapsum_tables(**small_args, device='cpu')", label="large tables"),
    row("score_eapsum", """
        # Few persons of many items keep the result small; the zeros of y stay on the shared zero page.
        n, j = 1_000, 1_000_000
        y = np.zeros(n * j)
        obs = np.ones(n * j, bool)
        args = dict(factor_id=np.zeros(j, np.int64), n_dims=1, table_offsets=np.array([0, j + 1]),
                    table_eap=np.linspace(-1, 1, j + 1), table_sd=np.full(j + 1, 0.5))
        """,
        "core.score_eapsum(y, obs, n, **args, device='cpu')",
        "core.score_eapsum(y[:2 * j], obs[:2 * j], 2, **args, device='cpu')"),
]

EXEMPT = {
    "_core.chi2_sf": "one scalar tail probability: its series and continued fraction stop after 500 terms",
}
