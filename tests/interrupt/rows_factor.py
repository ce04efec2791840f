"""Long calls of the factor, reliability, classification and rotation families (see table.py)."""

from table import Row

# Correlations of n x p data with one strong trait, and their flattened matrix.
CORR = """
def trait_data(n, p):
    theta = rng.standard_normal((n, 1))
    return theta * np.linspace(0.4, 0.8, p) + rng.standard_normal((n, p))

def corr(n, p):
    return np.corrcoef(trait_data(n, p), rowvar=False).ravel()

small = trait_data(60, 5)
small_r = np.corrcoef(small, rowvar=False).ravel()
"""

# Rater tables: ns subjects x nr raters rating a shared truth on a few categories.
RATINGS = """
def ratings(ns, nr, k=5):
    truth = rng.integers(0, k, (ns, 1))
    noise = rng.integers(-1, 2, (ns, nr), dtype=np.int8)
    return np.clip(truth + noise, 0, k - 1)

small = ratings(30, 3).astype(float)
small_i = ratings(40, 10, 10)
"""

# Loadings of a p x m two-level structure for rotation.
LOADINGS = """
def loadings(p, m):
    a = np.full((p, m), 0.1) + 0.05 * rng.standard_normal((p, m))
    a[np.arange(p), np.arange(p) % m] += 0.6
    return a

small = loadings(8, 2)
NONE6 = (None,) * 6
"""

ROWS = [
    # ---- factor extraction and dimensionality ----
    Row("_core.minres_fa", CORR + "r = corr(2000, 600)", "core.minres_fa(r, 600, 3)",
        "core.minres_fa(small_r, 5, 1)"),
    Row("_core.minres_fa_from_data", CORR + "x = trait_data(2000, 1200)",
        "core.minres_fa_from_data(x.ravel(), 2000, 1200, 3)", "core.minres_fa_from_data(small.ravel(), 60, 5, 1)"),
    Row("_core.glb_fa", CORR + "r = corr(2000, 600)", "core.glb_fa(r, 600)", "core.glb_fa(small_r, 5)"),
    Row("_core.glb_fa_from_data", CORR + "x = trait_data(2000, 1200)", "core.glb_fa_from_data(x.ravel(), 2000, 1200)",
        "core.glb_fa_from_data(small.ravel(), 60, 5)"),
    Row("_core.omega_total_1f", CORR + "r = corr(2000, 600)", "core.omega_total_1f(r, 600)",
        "core.omega_total_1f(small_r, 5)"),
    Row("_core.omega_total_1f_from_data", CORR + "x = trait_data(2000, 600)",
        "core.omega_total_1f_from_data(x.ravel(), 2000, 600)", "core.omega_total_1f_from_data(small.ravel(), 60, 5)"),
    Row("_core.velicer_map", CORR + "r = corr(1000, 1200)", "core.velicer_map(r, 1200, 1000)",
        "core.velicer_map(small_r, 5, 4)"),
    Row("_core.velicer_map_from_data", CORR + "x = trait_data(1300, 1200)",
        "core.velicer_map_from_data(x.ravel(), 1300, 1200, 1000)", "core.velicer_map_from_data(small.ravel(), 60, 5, 4)"),
    Row("_core.parallel_analysis", CORR + "x = trait_data(500, 200)",
        "core.parallel_analysis(x.ravel(), 500, 200, 1000, 95, 3)",
        "core.parallel_analysis(small.ravel(), 60, 5, 20, 95, 3)"),
    Row("_core.parallel_analysis", CORR + "x = trait_data(3_000_000, 10)",
        "core.parallel_analysis(x.ravel(), 3_000_000, 10, 40, 0, 3)",
        "core.parallel_analysis(small.ravel(), 60, 5, 20, 0, 3)", "many persons"),
    # Three persons and 10,000 items: a correlation matrix at the table budget, then its eigenvalues.
    Row("_core.parallel_analysis", CORR + "x = rng.random(30_000)",
        "core.parallel_analysis(x, 3, 10_000, 1, 95, 3)",
        "core.parallel_analysis(small.ravel(), 60, 5, 20, 95, 3)", "many items"),
    Row("_core.mokken_coef_h", "x = np.tile(codes(20_000, 150, 4), (10, 1)); small = codes(50, 4, 3)",
        "core.mokken_coef_h(x.ravel(), 200_000, 150)", "core.mokken_coef_h(small.ravel(), 50, 4)"),
    Row("_core.mokken_aisp", "x = np.tile(codes(20_000, 150, 4), (10, 1)); small = codes(50, 4, 3)",
        "core.mokken_aisp(x.ravel(), 200_000, 150)", "core.mokken_aisp(small.ravel(), 50, 4)"),
    # Three persons and 10,000 items: pair tables at the table budget.
    Row("_core.mokken_coef_h", "x = np.tile([0, 1, 2], (10_000, 1)).T.ravel().copy(); small = codes(50, 4, 3)",
        "core.mokken_coef_h(x, 3, 10_000)", "core.mokken_coef_h(small.ravel(), 50, 4)", "many items"),
    Row("_core.mokken_aisp", "x = codes(300, 2500, 2); small = codes(50, 4, 3)",
        "core.mokken_aisp(x.ravel(), 300, 2500)", "core.mokken_aisp(small.ravel(), 50, 4)", "item search"),
    Row("_core.detect_analysis", "x = binary(80_000, 60); small = binary(100, 4); cl = [0, 1] * 30",
        "core.detect_analysis(x.ravel(), 80_000, 60, cl)", "core.detect_analysis(small.ravel(), 100, 4, [0, 0, 1, 1])"),
    Row("_core.detect_analysis", "x = np.tile(binary(20_000, 3), (1000, 1)); small = binary(100, 4)",
        "core.detect_analysis(x.ravel(), 20_000_000, 3, [0, 0, 1])",
        "core.detect_analysis(small.ravel(), 100, 4, [0, 0, 1, 1])", "many persons"),
    Row("_core.py_dimtest",
        "x = np.tile(binary(1000, 400), (450, 1)); small = binary(400, 10)",
        "core.py_dimtest(x.ravel(), 450_000, 400, list(range(199)), list(range(199, 398)))",
        "core.py_dimtest(small.ravel(), 400, 10, [0, 1, 2, 3], [4, 5, 6, 7])"),
    # ---- reliability ----
    Row("_core.cronbach_alpha", "x = rng.random((250_000, 200)); small = rng.random((20, 4))",
        "core.cronbach_alpha(x.ravel(), 250_000, 200)", "core.cronbach_alpha(small.ravel(), 20, 4)"),
    Row("_core.guttman_lambdas", CORR + "x = trait_data(300, 100)",
        "core.guttman_lambdas(x.ravel(), 300, 100, 2_000_000, 5)", "core.guttman_lambdas(small.ravel(), 60, 5, 100, 5)"),
    Row("_core.guttman_lambdas", CORR + "x = trait_data(3000, 1500)",
        "core.guttman_lambdas(x.ravel(), 3000, 1500, 1, 5)", "core.guttman_lambdas(small.ravel(), 60, 5, 100, 5)",
        "many items"),
    Row("_core.tenberge_mu", CORR + "x = trait_data(20_000, 1000)", "core.tenberge_mu(x.ravel(), 20_000, 1000)",
        "core.tenberge_mu(small.ravel(), 60, 5)"),
    Row("_core.kripp_alpha", RATINGS + "x = ratings(1_000_000, 24).T.astype(float).ravel()",
        "core.kripp_alpha(x, 24, 1_000_000, 'ordinal')", "core.kripp_alpha(small.T.ravel(), 3, 30, 'ordinal')"),
    Row("_core.kripp_alpha", RATINGS + "x = rng.random((5, 1_000_000)).ravel()",
        "core.kripp_alpha(x, 5, 1_000_000, 'interval')", "core.kripp_alpha(small.T.ravel(), 3, 30, 'interval')",
        "many levels"),
    Row("_core.mean_pairwise_cor", RATINGS + "x = rng.random((200_000, 200))",
        "core.mean_pairwise_cor(x.ravel(), 200_000, 200, True)", "core.mean_pairwise_cor(small.ravel(), 30, 3, True)"),
    Row("_core.mean_pairwise_rho", RATINGS + "x = rng.random((200_000, 150))",
        "core.mean_pairwise_rho(x.ravel(), 200_000, 150, True)", "core.mean_pairwise_rho(small.ravel(), 30, 3, True)"),
    Row("_core.light_kappa", RATINGS + "x = ratings(1_000_000, 14, 10).astype(np.int64)",
        "core.light_kappa(x.ravel(), 1_000_000, 14)", "core.light_kappa(small_i.ravel(), 40, 10)"),
    Row("_core.icc", RATINGS + "x = np.tile(rng.random((1000, 230)), (1000, 1))",
        "core.icc(x.ravel(), 1_000_000, 230, 'twoway', 'agreement', 'single', 0.0, 0.95)",
        "core.icc(small.ravel(), 30, 3, 'twoway', 'agreement', 'single', 0.0, 0.95)"),
    Row("_core.gtheory_pi", "x = rng.random((100, 10)); primes = [1] * 4_000_000",
        "core.gtheory_pi(x.ravel(), 100, 10, primes)", "core.gtheory_pi(x.ravel(), 100, 10, [1, 2])"),
    Row("_core.phi_lambda", "x = rng.random((100, 10)); primes = [1] * 33_000_000",
        "core.phi_lambda(x.ravel(), 100, 10, 0.5, primes)", "core.phi_lambda(x.ravel(), 100, 10, 0.5, [1, 2])"),
    # ---- classification ----
    Row("_core.subkoviak_agreement", "s = rng.integers(0, 100_001, 2000).astype(float)",
        "core.subkoviak_agreement(s, 100_000, np.array([50_000.0]), 0.8)",
        "core.subkoviak_agreement(s[:50] % 11, 10, np.array([5.0]), 0.8)"),
    Row("_core.lee_classification",
        "p = rng.uniform(0.2, 0.8, (9000, 1000)); w = np.ones(9000); sp = rng.uniform(0.2, 0.8, (5, 4))",
        "core.lee_classification(p.ravel(), 9000, 1000, w, [250.0, 500.0, 750.0])",
        "core.lee_classification(sp.ravel(), 5, 4, np.ones(5), [2.0])"),
    Row("_core.rudner_classification",
        "t = rng.standard_normal(20_000); se = np.full(20_000, 0.3); w = np.ones(20_000)"
        "; cuts = list(np.linspace(-3, 3, 2000))",
        "core.rudner_classification(t, se, w, cuts)", "core.rudner_classification(t[:5], se[:5], w[:5], [0.0])"),
    # ---- rotation ----
    Row("_rotation_core.rotate_factor_loadings", LOADINGS + "a = loadings(2000, 300)",
        "rotation.rotate_factor_loadings(a, 'geomin', 'oblique', False, 4, 1, 100000, 1e-300, 10, 30, 1e-6, 0,"
        " *NONE6)",
        "rotation.rotate_factor_loadings(small, 'geomin', 'oblique', False, 2, 1, 500, 1e-8, 10, 30, 1e-6, 0, *NONE6)"),
    Row("_rotation_core.rotate_factor_loadings", LOADINGS + "a = loadings(5000, 20)",
        "rotation.rotate_factor_loadings(a, 'tandem_ii', 'orthogonal', False, 1, 1, 100000, 1e-300, 10, 30, 1e-6,"
        " 1, *NONE6)",
        "rotation.rotate_factor_loadings(small, 'varimax', 'orthogonal', False, 2, 1, 500, 1e-8, 10, 30, 1e-6, 0,"
        " *NONE6)", "tandem"),
    Row("_rotation_core.rotation_criterion_value_gradient", LOADINGS + "a = loadings(5500, 100)",
        "rotation.rotation_criterion_value_gradient(a, 'tandem_i', *NONE6)",
        "rotation.rotation_criterion_value_gradient(small, 'tandem_i', *NONE6)"),
    Row("_rotation_core.select_rotation_criterion", LOADINGS + "a = loadings(1000, 200)",
        "rotation.select_rotation_criterion(a, ['geomin', 'oblimin'], 'oblique', 'stability_first', False, 2, 1,"
        " 100000, 1e-300, 10, 30, 1e-6, 0, *NONE6, None, None)",
        "rotation.select_rotation_criterion(small, ['geomin', 'oblimin'], 'oblique', 'stability_first', False, 2, 1,"
        " 500, 1e-8, 10, 30, 1e-6, 0, *NONE6, None, None)"),
    # ---- single passes over large inputs ----
    Row("_core.finn_coefficient", "x = np.tile(rng.random((1000, 230)), (1000, 1))",
        "core.finn_coefficient(x.ravel(), 1_000_000, 230, 5, 'twoway')",
        "core.finn_coefficient(x[:10, :3].ravel(), 10, 3, 5, 'twoway')"),
    Row("_core.robinson_a", "x = np.tile(rng.random((1000, 230)), (1000, 1))",
        "core.robinson_a(x.ravel(), 1_000_000, 230)", "core.robinson_a(x[:10, :3].ravel(), 10, 3)"),
    Row("_core.validate_scoring",
        "a = np.tile(rng.integers(0, 5, 1000).astype(np.uint32), 50_000); h = (a + (np.arange(a.size) % 3 == 0)) % 5"
        "; h = h.astype(np.uint32); g = (np.arange(a.size, dtype=np.uint32) * 7919) % 100",
        "core.validate_scoring(a, h, 5, a, h, g)", "core.validate_scoring(a[:50], h[:50], 5)"),
]

# Fixed work (closed forms and bounded quadratures) and passes whose size is capped short.
EXEMPT = {
    "_core.feldt_alpha_ci": "closed form in its scalar arguments (a fixed number of F quantile steps)",
    "_core.n_cohen_kappa": "closed form in its scalar arguments",
    "_core.hanson_brennan_from_params": "scalar arguments: a fixed number of quadrature nodes",
    "_core.woodruff_sawyer_sb": "four counts: a closed form",
    "_core.woodruff_sawyer_normal": "scalar arguments: a quadrature of at most about 4e5 panels (0.3 s)",
    "_core.taylor_russell": "scalar arguments: a quadrature of at most about 4e5 panels (0.3 s)",
    "_core.selection_utility": "closed form in its scalar arguments",
    "_core.stuart_maxwell_mh": "at most 1000 categories: an elimination of 0.3 s at the cap",
    "_core.bhapkar_mh": "at most 1000 categories: an elimination of 0.3 s at the cap",
    "_core.rater_bias": "at most 1000 categories: one pass over 1e6 cells (3 ms)",
    "_core.maxwell_re": "at most 1e6 subjects of 2 raters: one pass (5 ms)",
}
