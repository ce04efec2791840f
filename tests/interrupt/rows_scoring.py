"""Long calls of polytomous calibration and scoring, person scoring, adaptive testing and adaptive
administration (see table.py)."""

from table import Row

# A frozen latent-space bank of n items (keyword arguments of the scoring and adaptive-testing entries).
BANK = """
def bank(n, model="KVD2PLM", n_dims=1, latent_dim=2):
    return dict(alpha=rng.normal(0, 0.2, n), b=rng.normal(0, 1, n), zeta=rng.normal(0, 0.5, n * latent_dim),
                tau=-0.5, factor_id=(np.arange(n) % n_dims).astype(np.int64), model=model, n_dims=n_dims,
                latent_dim=latent_dim, eps_distance=1e-3)
"""

# A graded bank of j items with k categories: slopes and flat decreasing thresholds.
POLY_BANK = """
def poly_bank(j, k):
    return np.full(j, 1.2), np.tile(np.linspace(1.5, -1.5, k - 1), j)
"""

# Three-parameter pools for the administration entries.
POOL = """
def pool(n):
    return np.linspace(0.6, 2.0, n), np.linspace(-2.5, 2.5, n), np.full(n, 0.15)
"""

ROWS = [
    Row("_core.grm_cell_logprobs",
        "thresholds = np.linspace(30.0, -30.0, 65_000_000)",
        "core.grm_cell_logprobs(0.3, thresholds)",
        "core.grm_cell_logprobs(0.3, thresholds[:9])"),
    Row("_core.fit_poly_unidim",
        "n, j = 1_000_000, 40\ny = rng.integers(0, 4, n * j)\nsmall = codes(200, 4, 3).ravel()",
        "core.fit_poly_unidim(y, n, j, 4, model='gpcm', q_theta=61, max_iter=8, tol=1e-300)",
        "core.fit_poly_unidim(small, 200, 4, 3)"),
    # One person and many items, within the table budget: tables of 8.4e7 cells.
    Row("_core.fit_poly_unidim",
        "j = 2_000_000\ny = np.arange(j) % 2\nsmall = codes(200, 4, 3).ravel()",
        "core.fit_poly_unidim(y, 1, j, 2, max_iter=8, tol=1e-300)",
        "core.fit_poly_unidim(small, 200, 4, 3)", "many items"),
    Row("_core.fit_poly_fipc",
        "n, j = 1_000_000, 40\ny = rng.integers(0, 4, n * j)\nanchor = np.arange(j) < 5\n"
        "cuts = np.tile([1.0, 0.0, -1.0], (j, 1))\nsmall = codes(200, 4, 4).ravel()",
        "core.fit_poly_fipc(y, n, j, 4, anchor, np.ones(j), cuts, q_theta=61, max_iter=8, tol=1e-300)",
        "core.fit_poly_fipc(small, 200, 4, 4, anchor[:4], np.ones(4), cuts[:4])"),
    Row("_core.fit_nominal",
        "n, j = 1_000_000, 40\ny = rng.integers(0, 4, n * j)\nsmall = codes(200, 4, 3).ravel()",
        "core.fit_nominal(y, n, j, 4, q_theta=61, max_iter=8, tol=1e-300)",
        "core.fit_nominal(small, 200, 4, 3)"),
    Row("_core.score_poly_eap",
        POLY_BANK + "n, j = 1_500_000, 60\ny = np.tile(rng.integers(0, 4, 1000 * j), 1500)\nslope, cuts = poly_bank(j, 4)",
        "core.score_poly_eap(y, n, j, 4, slope, cuts, q_theta=61)",
        "core.score_poly_eap(y[:50 * j], 50, j, 4, slope, cuts)"),
    Row("_core.poly_information_curves",
        POLY_BANK + "slope, cuts = poly_bank(1500, 64)\ntheta = np.linspace(-3, 3, 1500)",
        "core.poly_information_curves(theta, slope, cuts, 1500, 64)",
        "core.poly_information_curves(theta[:5], slope[:4], cuts[:4 * 63], 4, 64)"),
    Row("_core.poly_cat_simulate",
        POLY_BANK + "slope, cuts = poly_bank(7000, 4)\ntruths = np.linspace(-2, 2, 5)",
        "core.poly_cat_simulate(truths[:1], slope, cuts, 7000, 4, se_threshold=0.0, max_items=7000)",
        "core.poly_cat_simulate(truths, slope[:40], cuts[:120], 40, 4)"),
    Row("_core.poly_dif",
        "n, j = 250_000, 10\ny = codes(n, j, 3).ravel()\ngroup = np.arange(n) % 2\nsmall = codes(300, 4, 3).ravel()",
        "core.poly_dif(y, group, 2, n, j, 3)",
        "core.poly_dif(small, group[:300], 2, 300, 4, 3, studied_items=np.array([1]))"),
    # Two persons in two groups and many items: group tables of 8.4e7 cells.
    Row("_core.poly_dif",
        "j = 1_000_000\ny = np.arange(2 * j) % 2\ngroup = np.array([0, 1])\nsmall = codes(300, 4, 3).ravel()",
        "core.poly_dif(y, group, 2, 2, j, 2, studied_items=np.array([0]), max_iter=8, tol=1e-300)",
        "core.poly_dif(small, np.arange(300) % 2, 2, 300, 4, 3, studied_items=np.array([1]))", "many items"),

    Row("_core.score_bank_eap",
        BANK + "n, j = 100_000, 200\ny = np.tile(binary(1000, j), (100, 1))\nobs = np.ones(n * j, bool)\nitems = bank(j)",
        "core.score_bank_eap(y.ravel(), obs, n, **items, prior_mean=np.zeros(1), prior_sd=np.ones(1), q_theta=41)",
        "core.score_bank_eap(y[:20].ravel(), obs[:20 * j], 20, **items, prior_mean=np.zeros(1), "
        "prior_sd=np.ones(1))"),
    # 400,000 Halton nodes, within the table budget: tables of 9e7 cells, first touched for seconds.
    Row("_core.score_bank_eap",
        BANK + "n, j = 2000, 10\ny = binary(n, j)\nobs = np.ones(n * j, bool)\nitems = bank(j)",
        "core.score_bank_eap(y.ravel(), obs, n, **items, prior_mean=np.zeros(1), prior_sd=np.ones(1), "
        "xi_rule='qmc', xi_points=400_000)",
        "core.score_bank_eap(y[:20].ravel(), obs[:20 * j], 20, **items, prior_mean=np.zeros(1), "
        "prior_sd=np.ones(1))", "Halton nodes"),
    Row("_core.score_bank_map",
        BANK + "n, j = 7000, 200\ny = np.tile(binary(1000, j), (7, 1))\nobs = np.ones(n * j, bool)\nitems = bank(j)",
        "core.score_bank_map(y.ravel(), obs, n, **items, prior_mean=np.zeros(1), prior_sd=np.ones(1))",
        "core.score_bank_map(y[:20].ravel(), obs[:20 * j], 20, **items, prior_mean=np.zeros(1), "
        "prior_sd=np.ones(1))"),
    Row("_core.score_wle",
        "n, j = 60_000, 100\ny = np.tile(binary(1000, j).ravel(), 60)\nobs = np.ones(n * j, bool)\n"
        "a, b, c, d = np.linspace(0.5, 2, j), np.linspace(-2, 2, j), np.zeros(j), np.ones(j)",
        "core.score_wle(a, b, c, d, y, obs, n, j)",
        "core.score_wle(a, b, c, d, y[:30 * j], obs[:30 * j], 30, j)"),
    Row("_core.score_wle",
        "j = 400\ny = binary(10, j).ravel()\nobs = np.ones(10 * j, bool)\n"
        "a, b, c, d = np.linspace(0.5, 2, j), np.linspace(-2, 2, j), np.zeros(j), np.ones(j)",
        "core.score_wle(a, b, c, d, y, obs, 10, j, theta_bound=4000.0)",
        "core.score_wle(a, b, c, d, y[:3 * j], obs[:3 * j], 3, j)", "wide grid"),
    Row("_core.score_wle_poly",
        POLY_BANK + "n, j = 20_000, 60\ny = np.tile(codes(1000, j, 4).ravel(), 20)\nslope, cuts = poly_bank(j, 4)",
        "core.score_wle_poly(y, n, j, 4, slope, cuts)",
        "core.score_wle_poly(y[:20 * j], 20, j, 4, slope, cuts)"),
    Row("_core.plausible_values",
        BANK + "n, j = 120_000, 200\ny = np.tile(binary(1000, j), (120, 1))\nobs = np.ones(n * j, bool)\nitems = bank(j)",
        "core.plausible_values(y.ravel(), obs, n, **items, prior_mean=np.zeros(1), prior_sd=np.ones(1), "
        "q_theta=41, n_draws=50)",
        "core.plausible_values(y[:20].ravel(), obs[:20 * j], 20, **items, prior_mean=np.zeros(1), "
        "prior_sd=np.ones(1))"),
    Row("_core.bank_information",
        BANK + "n, p, ld = 2000, 20000, 1000\nitems = bank(n, latent_dim=ld)\ntheta = rng.standard_normal(p)\n"
        "xi = rng.standard_normal(p * ld)",
        "core.bank_information(theta, xi, p, **items)",
        "core.bank_information(theta[:3], xi[:3 * ld], 3, **items)"),
    Row("_core.cat_ability_eap",
        BANK + "n = 40_000\nitems = bank(n)\nadm = np.arange(n)\nresp = (np.arange(n) % 3 == 0).astype(float)",
        "core.cat_ability_eap(np.zeros(2), adm, resp, **items, prior_mean=np.zeros(1), prior_sd=np.ones(1), "
        "n_quad=10000)",
        "core.cat_ability_eap(np.zeros(2), adm[:30], resp[:30], **items, prior_mean=np.zeros(1), "
        "prior_sd=np.ones(1))"),
    Row("_core.cat_ability_mle",
        BANK + "n = 20_000_000\nitems = dict(bank(1, latent_dim=1), alpha=np.zeros(n), b=np.linspace(-2, 2, n), "
        "zeta=np.zeros(n), factor_id=np.zeros(n, np.int64))\nadm = np.arange(n)\n"
        "resp = (np.arange(n) % 3 == 0).astype(float)\nfew = bank(30, latent_dim=1)",
        "core.cat_ability_mle(np.zeros(1), adm, resp, **items, max_iter=20, tol=1e-300)",
        "core.cat_ability_mle(np.zeros(1), adm[:30], resp[:30], **few)"),
    Row("_core.cat_next_item",
        BANK + "n = 10_000_000\nitems = bank(n, model='MIRT', latent_dim=1)\ny = (np.arange(n) % 3 == 0).astype(float)\n"
        "adm = np.arange(n) % 2 == 0\nfew = bank(40, model='MIRT', latent_dim=1)",
        "core.cat_next_item(y, adm, **items, prior_mean=np.zeros(1), prior_sd=np.ones(1), q_theta=5)",
        "core.cat_next_item(y[:40], adm[:40], **few, prior_mean=np.zeros(1), prior_sd=np.ones(1))"),
    Row("_core.py_a_stratified",
        POOL + "a, b, c = pool(2500)",
        "core.py_a_stratified(a, b, c, 1, 2500, 1, 7, 100)",
        "core.py_a_stratified(a[:50], b[:50], c[:50], 2, 10, 20, 7, 21)"),
    Row("_core.py_a_stratified",
        POOL + "a, b, c = pool(10_000_000)\na = rng.random(len(a)) + 0.5",
        "core.py_a_stratified(a, b, c, 2, 2, 1, 7, 5)",
        "core.py_a_stratified(a[:50], b[:50], c[:50], 2, 10, 20, 7, 21)", "large pool"),
    Row("_core.py_sympson_hetter",
        POOL + "a, b, c = pool(2500)",
        "core.py_sympson_hetter(a, b, c, 1.0, 2500, 1, 1, 0.0, 7, 100)",
        "core.py_sympson_hetter(a[:50], b[:50], c[:50], 0.5, 10, 20, 3, 0.0, 7, 21)"),
    Row("_core.py_kl_information",
        POOL + "a, b, c = pool(40_000)",
        "core.py_kl_information(a, b, c, 0.3, 1.0)",
        "core.py_kl_information(a[:20], b[:20], c[:20], 0.3, 1.0)"),
    Row("_core.py_kl_select",
        POOL + "a, b, c = pool(40_000)\nadm = np.zeros(40_000, bool)",
        "core.py_kl_select(a, b, c, adm, 0.3, 4, 2.0)",
        "core.py_kl_select(a[:20], b[:20], c[:20], adm[:20], 0.3, 4, 2.0)"),
    Row("_core.py_owen_cat",
        POOL + "a, b, c = pool(80_000)\ny = (np.arange(80_000) % 2).astype(np.uint8)",
        "core.py_owen_cat(a, b, c, y, 0.0, 1.0, 80_000)",
        "core.py_owen_cat(a[:20], b[:20], c[:20], y[:20], 0.0, 1.0, 10)"),
    Row("_core.py_ccat_select",
        "n = 50_000_000\na, b, c = np.ones(n), np.zeros(n), np.zeros(n)\ngroups = np.zeros(n, np.uint64)\n"
        "adm = np.zeros(n, bool)",
        "core.py_ccat_select(a, b, c, groups, np.ones(1), adm, 0.2)",
        "core.py_ccat_select(a[:20], b[:20], c[:20], groups[:20] + np.arange(20, dtype=np.uint64) % 4, "
        "np.full(4, 0.25), adm[:20], 0.2)"),
    Row("_core.py_epv_select",
        POOL + "n = 20_000_000\na, b, c = pool(n)\nadm = np.zeros(n, bool)",
        "core.py_epv_select(a, b, c, adm, 0.2, 1.0)",
        "core.py_epv_select(a[:20], b[:20], c[:20], adm[:20], 0.2, 1.0)"),
    Row("_core.py_sprt_classify",
        "n = 75_000_000\na, b, c = np.ones(n), np.zeros(n), np.full(n, 0.2)\ny = np.zeros(n, np.uint8)",
        "core.py_sprt_classify(a, b, c, y, 0.0, 0.5, 0.05, 0.05)",
        "core.py_sprt_classify(a[:20], b[:20], c[:20], y[:20], 0.0, 0.5, 0.05, 0.05)"),
    Row("_core.py_ci_classify",
        POOL + "n = 5_000_000\na, b, c = pool(n)\ny = (np.arange(n) % 2).astype(np.uint8)",
        "core.py_ci_classify(a, b, c, y, 0.0, 1.96)",
        "core.py_ci_classify(a[:20], b[:20], c[:20], y[:20], 0.0, 1.96)"),
    Row("_core.py_stradaptive_administer",
        "n = 150_000\nstratum = np.minimum(np.arange(n), n // 2).astype(np.uint64)\n"
        "difficulty = np.linspace(-3, 3, n)\nresponses = np.ones(n, np.uint8)",
        "core.py_stradaptive_administer(stratum, difficulty, responses, 0, 0.2, n, n)",
        "core.py_stradaptive_administer(stratum[:9] % 3, difficulty[:9], responses[:9], 0, 0.2, 2, 9)"),
    Row("_core.py_flexilevel_score_distribution",
        "p = np.linspace(0.95, 0.05, 100_001)",
        "core.py_flexilevel_score_distribution(p)",
        "core.py_flexilevel_score_distribution(p[:7])"),
]

# Entries whose whole work is bounded (a closed form, or a size cap that keeps every call short), and one
# whose result is as large as its work, which the frame copies out without a check.
EXEMPT = {
    "_core.py_owen_update": "one normal-ogive update of a posterior mean and variance: a closed-form scalar",
    "_core.polytomous_predictions": "at most 20,000,000 prediction cells (a size cap): about 0.8 s at the cap",
}
