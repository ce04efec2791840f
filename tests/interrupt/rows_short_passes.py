"""Long calls of the entries whose work is a few passes over their arrays (see table.py).

An array these entries only read costs no memory while it holds zeros: np.zeros leaves it to the kernel's
shared zero page until something writes it. So the long calls read many gigabytes that the child never
holds, and write only the few values that keep the data valid (a variance, a row sum, a matching index).
"""

from table import Row

# A frozen distance-model bank of n items in a latent space of ld dimensions, its positions all zero.
ZERO_BANK = """
def zero_bank(n, ld):
    return dict(alpha=np.zeros(n), b=np.linspace(-2, 2, n), zeta=np.zeros(n * ld), tau=-0.5,
                factor_id=np.zeros(n, np.int64), model="KVD2PLM", n_dims=1, latent_dim=ld, eps_distance=1e-3)
"""

# n scores: the first million drawn by `draw`, the rest zero.
MOSTLY_ZERO = """
def mostly_zero(n, draw):
    s = np.zeros(n)
    s[:1_000_000] = draw(1_000_000)
    return s
"""

ROWS = [
    # ---- equating ----
    Row("_core.equate_neat_linear",
        "x = np.zeros(600_000_000); x[:3] = [1.0, 0.0, 1.0]; v = np.zeros(600_000_000); v[:3] = [1.0, 1.0, 0.0]",
        "core.equate_neat_linear(x, v, v, x, 10, 10, method='levine')",
        "core.equate_neat_linear(x[:50], v[:50], v[:50], x[:50], 10, 10, method='levine')"),
    Row("_core.nominal_weights_mean_equate",
        "x = np.zeros(600_000_000); x[:3] = [1.0, 0.0, 1.0]; v = np.zeros(600_000_000); v[:3] = [1.0, 1.0, 0.0]",
        "core.nominal_weights_mean_equate(x, v, v, x, 10, 10, 5)",
        "core.nominal_weights_mean_equate(x[:50], v[:50], v[:50], x[:50], 10, 10, 5)"),
    # 1e8 scores inside the arc: the result (as long as the scores) is copied to the returned array in blocks.
    Row("_core.circle_arc_equate",
        "s = np.full(100_000_000, 5.0)",
        "core.circle_arc_equate(s, (2.0, 0.5), (10.0, 6.0), (30.0, 29.0), method='arc2')",
        "core.circle_arc_equate(s[:50] + np.arange(50) / 5, (2.0, 0.5), (10.0, 6.0), (30.0, 29.0), method='arc2')"),
    # Two million references to one table of 1000 scores: the entry reads every table in place.
    Row("_core.composite_linking",
        "t = np.zeros(1000); t[:5] = [1.0, 2.0, 3.0, 4.0, 5.0]; tables = [t] * 2_000_000; w = np.ones(2_000_000)",
        "core.composite_linking(tables, w)",
        "core.composite_linking(tables[:3], w[:3], slopes=np.array([0.5, 1.0, 2.0]), p=2.0)"),
    # ---- test security ----
    Row("_core.py_k_index",
        "n, j = 1_000_000, 1000; y = np.zeros(n * j); y[2 * j:2 * j + 10] = 1.0",
        "core.py_k_index(y, n, j, 0, 1)",
        "core.py_k_index(y[:10 * j], 10, j, 2, 1)"),
    # 1000 items of 1.5 million options, each row's mass on the copier's and the source's options.
    Row("_core.py_wollack_omega",
        "n, o = 1000, 1_500_000; p = np.zeros(n * o); p[::o] = 0.3; p[1::o] = 0.7\n"
        "copier = [0] * n; source = [k % 2 for k in range(n)]",
        "core.py_wollack_omega(copier, source, p, o)",
        "core.py_wollack_omega(copier[:5], source[:5], np.tile([0.3, 0.7, 0.0], 5), 3)"),
    # ---- agreement and generalizability ----
    Row("_core.fleiss_kappa",
        "ns, nr = 600_000, 1000; r = np.zeros(ns * nr, np.int64); r[:5] = 1; r[nr:nr + 7] = 1",
        "core.fleiss_kappa(r, ns, nr, 2, exact=True)",
        "core.fleiss_kappa(r[:4 * nr], 4, nr, 2)"),
    Row("_core.gtheory_pio",
        "x = np.zeros(1_000_000_000); x[:3] = [1.0, 2.0, 4.0]",
        "core.gtheory_pio(x, 1000, 1000, 1000, [(5, 5), (10, 2)])",
        "core.gtheory_pio(x[:1000], 10, 10, 10, [(5, 5)])"),
    Row("_core.separation_reliability",
        "m = np.zeros(750_000_000); m[:2] = [1.0, -1.0]; se = np.zeros(750_000_000); se[:2] = 0.5",
        "core.separation_reliability(m, se)",
        "core.separation_reliability(m[:10], se[:10])"),
    # ---- classification and standard setting ----
    Row("_core.hanson_brennan",
        MOSTLY_ZERO + "s = mostly_zero(800_000_000, lambda k: rng.binomial(40, 0.6, k))",
        "core.hanson_brennan(s, 40, 0.8, 24, False)",
        "core.hanson_brennan(s[:1000], 40, 0.8, 24, False)"),
    Row("_core.livingston_lewis",
        MOSTLY_ZERO + "s = mostly_zero(1_000_000_000, lambda k: rng.binomial(40, 0.6, k))",
        "core.livingston_lewis(s, 0.8, 0.0, 40.0, 24.0)",
        "core.livingston_lewis(s[:1000], 0.8, 0.0, 40.0, 24.0)"),
    Row("_core.py_hofstee",
        MOSTLY_ZERO + "s = mostly_zero(500_000_000, lambda k: rng.uniform(0, 100, k))",
        "core.py_hofstee(s, 40.0, 60.0, 10.0, 30.0)",
        "core.py_hofstee(s[:1000], 40.0, 60.0, 10.0, 30.0)"),
    Row("_core.livingston_k2",
        MOSTLY_ZERO + "s = mostly_zero(1_400_000_000, lambda k: rng.uniform(0, 100, k))",
        "core.livingston_k2(s, 50.0, 0.8, np.array([0.5, 1.0, 2.0]))",
        "core.livingston_k2(s[:1000], 50.0, 0.8, np.array([0.5, 1.0, 2.0]))"),
    Row("_core.livingston_correlation",
        MOSTLY_ZERO + "x = mostly_zero(700_000_000, rng.standard_normal)\n"
        "y = mostly_zero(700_000_000, rng.standard_normal); y[:1_000_000] += x[:1_000_000]",
        "core.livingston_correlation(x, y, 0.5, 0.5)",
        "core.livingston_correlation(x[:1000], y[:1000], 0.5, 0.5)"),
    # ---- polytomous kernels and person scoring ----
    # The first category dominates, so every other one's weight is a subnormal exponential.
    Row("_core.gpcm_cell_logprobs",
        "s = np.zeros(55_000_000); c = np.zeros(55_000_000); c[0] = 740.0",
        "core.gpcm_cell_logprobs(0.5, s, c)",
        "core.gpcm_cell_logprobs(0.5, s[:9], c[:9] + np.arange(9.0))"),
    Row("_core.empirical_reliability",
        "n = 800_000_000; e = np.zeros(n); e[:4] = [1.0, -1.0, 0.5, -0.5]; sd = np.zeros(n); sd[:4] = 0.3",
        "core.empirical_reliability(e, sd, n, 1, device='cpu')",
        "core.empirical_reliability(e[:10], sd[:10], 5, 2, device='cpu')"),
    # ---- adaptive testing: a million items in a 1000-dimensional latent space ----
    Row("_core.cat_item_information",
        ZERO_BANK + "items = zero_bank(1_000_000, 1000); xi = np.full(1000, 0.01); few = zero_bank(30, 1000)",
        "core.cat_item_information(np.zeros(1), xi, **items, device='cpu')",
        "core.cat_item_information(np.zeros(1), xi, **few, device='cpu')"),
    Row("_core.cat_select_item",
        ZERO_BANK + "items = zero_bank(1_000_000, 1000); xi = np.full(1000, 0.01); few = zero_bank(30, 1000)",
        "core.cat_select_item(np.zeros(1), xi, None, **items, device='cpu')",
        "core.cat_select_item(np.zeros(1), xi, np.array([3, 7]), **few, device='cpu')"),
    Row("_core.cat_ability_standard_error",
        ZERO_BANK + "items = zero_bank(1_000_000, 1000); xi = np.full(1000, 0.01); few = zero_bank(30, 1000)",
        "core.cat_ability_standard_error(xi, np.zeros(1), None, **items, device='cpu')",
        "core.cat_ability_standard_error(xi, np.zeros(1), np.array([3, 7]), **few, device='cpu')"),
    # ---- adaptive administration ----
    Row("_core.py_two_stage_route",
        "b = np.zeros(1_000_000_000); b[:3] = [-1.0, -0.3, 1.0]",
        "core.py_two_stage_route(5, 10, 1.0, 0.0, b, 0.2)",
        "core.py_two_stage_route(5, 10, 1.0, 0.0, b[:10], 0.2)"),
    Row("_core.py_two_stage_score",
        "b = np.zeros(1_000_000_000); b[:3] = [-1.0, -0.3, 1.0]; a = np.zeros(1_000_000_000); a[:3] = 1.2",
        "core.py_two_stage_score(5, 10, 1.0, 0.0, 6, 10, 1, a, b, 0.2)",
        "core.py_two_stage_score(5, 10, 1.0, 0.0, 6, 10, 1, a[:10], b[:10], 0.2)"),
    # 151 steps for each of a million persons: the record of items is copied to the returned array in blocks.
    Row("_core.py_flexilevel_administer",
        "y = (rng.random(1_000_000 * 301) < 0.5).astype(np.uint8)",
        "core.py_flexilevel_administer(y, 1_000_000, 301)",
        "core.py_flexilevel_administer(y[:3010], 10, 301)"),
    Row("_core.py_pyramidal_administer",
        "n = 63_000; b = np.zeros(n * (n + 1) // 2); u = (np.arange(n) % 3 != 0).astype(np.uint8)",
        "core.py_pyramidal_administer(b, n, u)",
        "core.py_pyramidal_administer(np.linspace(-1, 1, 10), 4, u[:4], b_next=np.linspace(-1, 1, 5))"),
    # ---- regression and assembly ----
    Row("_regression_core.linear_contrast",
        "k = 40_000; beta = np.zeros(k); vcov = np.zeros(k * k); vcov[0] = 1.0; c = np.zeros(k); c[0] = 1.0",
        "regression.linear_contrast(beta, vcov, c, 12.0)",
        "regression.linear_contrast(np.array([0.3, -1.2]), np.array([0.02, 0.003, 0.003, 0.01]), "
        "np.array([1.0, 1.0]), 12.0)"),
    Row("_regression_core.design_row_dot",
        "row = np.zeros(1_000_000_000); beta = np.zeros(1_000_000_000)",
        "regression.design_row_dot(row, beta)",
        "regression.design_row_dot(np.array([1.0, 2.0]), np.array([3.0, 4.0]))"),
    Row("_ata_core.target_information_gains",
        "m = np.zeros((1000, 1_000_000)); cand = np.arange(1_000_000, dtype=np.int64)",
        "ata.target_information_gains(m, cand, np.ones(1000), np.zeros(1000))",
        "ata.target_information_gains(np.array([[1.0, 2.0, 3.0], [0.5, 0.5, 4.0]]), np.array([0, 1]), "
        "np.array([2.0, 1.0]), np.array([2.0, 1.0]))"),
]
