"""Long calls of the item-response fits, diagnosis models, Rasch family, special models, bifactor and
two-tier fits, response-time models, minimisers, multilevel models, regression and assembly (see
table.py). Most rows make a single pass or iteration long (many nodes, profiles, points or rows), so
that the checks inside the pass are what answers."""

from table import Row

# A loading pattern of j items on d traits, item i a pure anchor of trait i % d.
ANCHORS = """
def anchors(j, d):
    p = np.zeros((j, d), np.int64)
    p[np.arange(j), np.arange(j) % d] = 1
    return p.ravel()
"""

# A Q-matrix of j items on k attributes: attribute i % k, and the next one for every third item.
Q_MATRIX = """
def q_matrix(j, k):
    q = np.zeros((j, k), np.int64)
    q[np.arange(j), np.arange(j) % k] = 1
    q[np.arange(0, j, 3), (np.arange(0, j, 3) + 1) % k] = 1
    return q
"""

SMALL_BINARY = """
small = binary(200, 4)
small_obs = np.ones(800, bool)
"""

# 0/1 responses and their all-observed mask for the diagnosis models.
DIAGNOSIS = Q_MATRIX + SMALL_BINARY + """
def diagnosis_data(n, j):
    return binary(n, j).ravel(), np.ones(n * j, bool)
"""

# Graded responses in four categories on six specific factors of four items each.
BIFACTOR = """
n, j = 50000, 24
y = codes(n, j, 4).ravel()
smap = np.repeat(np.arange(6), 4).astype(np.int64)
small = codes(200, 4, 3).ravel()
small_smap = np.array([0, 0, 1, 1], np.int64)
"""

# Two persons answering j two-category items (0s, then 1s) on j / 2 specific factors of two items.
TWO_PERSONS = """
y = np.repeat([0, 1], j)
smap = np.repeat(np.arange(j // 2), 2)
small = codes(200, 4, 3).ravel()
"""

ROWS = [
    # ---- confirmatory item factor models ----
    Row("_core.fit_2pl", ANCHORS + SMALL_BINARY + """
n, j = 20000, 30
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
""", "core.fit_2pl(y, obs, anchors(j, 3), n, j, 3, q=21, max_iter=12, tol=1e-300)",
        "core.fit_2pl(small.ravel(), small_obs, np.ones(4, np.int64), 200, 4, 1)"),
    Row("_core.fit_mhrm", ANCHORS + """
n, j = 20000, 40
y = binary(n, j, np.int64).ravel()
small = binary(200, 4, np.int64).ravel()
""", "core.fit_mhrm(y, None, anchors(j, 2), n, j, 2, max_cycles=5, burn_in=1, mh_steps=50, tol=1e-300)",
        "core.fit_mhrm(small, None, np.ones(4, np.int64), 200, 4, 1, max_cycles=300, burn_in=100)"),
    # Two persons and many items: each Metropolis step and each chunk of item steps is long.
    Row("_core.fit_mhrm", """
n, j = 2, 2_000_000
y = (np.arange(n * j) % 3 == 0).astype(np.int64)
small = binary(200, 4, np.int64).ravel()
""", "core.fit_mhrm(y, None, np.ones(j, np.int64), n, j, 1, max_cycles=20, burn_in=1, tol=1e-300)",
        "core.fit_mhrm(small, None, np.ones(4, np.int64), 200, 4, 1, max_cycles=300, burn_in=100)", "many items"),
    Row("_core.fit_grm", ANCHORS + """
n, j = 20000, 30
y = codes(n, j, 4).ravel()
small = codes(200, 4, 3).ravel()
""", "core.fit_grm(y, None, anchors(j, 2), n, j, 2, 4, q=41, max_iter=25, tol=1e-300)",
        "core.fit_grm(small, None, np.ones(4, np.int64), 200, 4, 1, 3)"),
    Row("_core.fit_gpcm", ANCHORS + """
n, j = 40000, 30
y = codes(n, j, 4).ravel()
small = codes(200, 4, 3).ravel()
""", "core.fit_gpcm(y, None, anchors(j, 2), n, j, 2, 4, q=51, max_iter=12, tol=1e-300)",
        "core.fit_gpcm(small, None, np.ones(4, np.int64), 200, 4, 1, 3)"),
    Row("_core.fit_nominal_model", ANCHORS + """
n, j = 20000, 30
y = codes(n, j, 4).ravel()
small = codes(200, 4, 3).ravel()
""", "core.fit_nominal_model(y, None, anchors(j, 2), n, j, 2, 4, q=61, max_iter=25, tol=1e-300)",
        "core.fit_nominal_model(small, None, np.ones(4, np.int64), 200, 4, 1, 3)"),
    # One item on quasi-random nodes: a single M-step is thousands of objective evaluations.
    Row("_core.fit_nominal_model", """
n, k = 2000, 32
y = np.resize(np.arange(k), n).astype(np.int64)
small = codes(200, 4, 3).ravel()
""", "core.fit_nominal_model(y, None, np.ones(1, np.int64), n, 1, 1, k, node_rule='qmc', xi_points=12000, "
         "max_iter=1, tol=1e-300)",
        "core.fit_nominal_model(small, None, np.ones(4, np.int64), 200, 4, 1, 3)", label="M-step"),
    Row("_core.observed_information", """
n = 7500
d = np.ones(n)
o = np.ones(n * (n - 1) // 2)
""", "core.observed_information(n, 0.01, 1.0, d, d, o, o, o, o)",
        "core.observed_information(3, 0.01, 1.0, np.ones(3), np.ones(3), np.ones(3), np.ones(3), np.ones(3), np.ones(3))"),
    Row("_core.second_order_test", """
a = rng.standard_normal((650, 650))
h = a + a.T
""", "core.second_order_test(h)", "core.second_order_test(np.eye(3) + 0.1)"),
    Row("_core.vcov_from_hessian", """
a = rng.standard_normal((1700, 1700)) * 1e-3
h = a + a.T + 2 * np.eye(1700)
""", "core.vcov_from_hessian(h, 1e-10)", "core.vcov_from_hessian(np.eye(3) * 2.0, 1e-10)"),
    # A singular Hessian goes through the eigen pseudo-inverse.
    Row("_core.vcov_from_hessian", """
a = rng.standard_normal((500, 250))
h = a @ a.T
""", "core.vcov_from_hessian(h, 1e-10)", "core.vcov_from_hessian(np.zeros((3, 3)), 1e-10)", label="singular"),

    # ---- cognitive diagnosis ----
    Row("_core.fit_cdm", DIAGNOSIS + """
n, j, k = 20000, 40, 12
y, obs = diagnosis_data(n, j)
""", "core.fit_cdm(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=24, tol=1e-300)",
        "core.fit_cdm(small.ravel(), small_obs, q_matrix(4, 2).ravel(), 200, 4, 2)"),
    Row("_core.fit_gdina", DIAGNOSIS + """
n, j, k = 30000, 40, 13
y, obs = diagnosis_data(n, j)
""", "core.fit_gdina(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=10, tol=1e-300)",
        "core.fit_gdina(small.ravel(), small_obs, q_matrix(4, 2).ravel(), 200, 4, 2)"),
    Row("_core.validate_q_matrix", DIAGNOSIS + """
n, j, k = 20000, 40, 10
y, obs = diagnosis_data(n, j)
""", "core.validate_q_matrix(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=100, tol=1e-300)",
        "core.validate_q_matrix(small.ravel(), small_obs, q_matrix(4, 2).ravel(), 200, 4, 2, max_iter=2000, tol=1e-4)"),
    Row("_core.gdina_wald_selection", DIAGNOSIS + """
n, j, k = 20000, 40, 12
y, obs = diagnosis_data(n, j)
""", "core.gdina_wald_selection(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=20, tol=1e-300)",
        "core.gdina_wald_selection(small.ravel(), small_obs, q_matrix(4, 2).ravel(), 200, 4, 2, max_iter=2000, "
        "tol=1e-4)"),
    Row("_core.fit_ho_cdm", DIAGNOSIS + """
n, j, k = 20000, 40, 12
y, obs = diagnosis_data(n, j)
""", "core.fit_ho_cdm(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=26, tol=1e-300)",
        "core.fit_ho_cdm(small.ravel(), small_obs, q_matrix(4, 2).ravel(), 200, 4, 2)"),
    Row("_core.fit_ho_gdina", Q_MATRIX + """
n, j, k = 20000, 40, 12
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
small = binary(300, 6).ravel()
""", "core.fit_ho_gdina(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=28, tol=1e-300)",
        "core.fit_ho_gdina(small, np.ones(1800, bool), q_matrix(6, 3).ravel(), 300, 6, 3)"),
    Row("_core.fit_seq_gdina", Q_MATRIX + """
n, j, k = 20000, 40, 12
y = codes(n, j, 3).astype(float).ravel()
obs = np.ones(n * j, bool)
small = codes(200, 4, 3).astype(float).ravel()
""", "core.fit_seq_gdina(y, obs, q_matrix(j, k).ravel(), n, j, k, max_iter=22, tol=1e-300)",
        "core.fit_seq_gdina(small, np.ones(800, bool), q_matrix(4, 2).ravel(), 200, 4, 2)"),
    Row("_core.fit_seq_gdina_qr", Q_MATRIX + """
n, j, k = 20000, 40, 12
y = codes(n, j, 3).astype(float).ravel()
obs = np.ones(n * j, bool)
steps = [int(v) for v in y.reshape(n, j).max(axis=0)]
step_q = np.repeat(q_matrix(j, k), steps, axis=0).ravel()
small = codes(200, 4, 3).astype(float).ravel()
small_steps = [int(v) for v in small.reshape(200, 4).max(axis=0)]
small_q = np.repeat(q_matrix(4, 2), small_steps, axis=0).ravel()
""", "core.fit_seq_gdina_qr(y, obs, step_q, steps, n, j, k, max_iter=22, tol=1e-300)",
        "core.fit_seq_gdina_qr(small, np.ones(800, bool), small_q, small_steps, 200, 4, 2)"),

    # ---- Rasch family ----
    Row("_core.fit_rsm", """
n, j = 60000, 40
y = codes(n, j, 5).ravel()
obs = np.ones(n * j, bool)
small = codes(200, 4, 3).ravel()
""", "core.fit_rsm(y, obs, n, j, 5, q_theta=61, max_iter=16, tol=1e-300)",
        "core.fit_rsm(small, np.ones(800, bool), 200, 4, 3)"),
    Row("_core.fit_facets", """
n, j, r = 20000, 20, 10
y = codes(n, j * r, 5).ravel()
obs = np.ones(n * j * r, bool)
small = codes(100, 4, 3).ravel()
""", "core.fit_facets(y, obs, n, j, r, 5, q_theta=61, max_iter=10, tol=1e-300)",
        "core.fit_facets(small, np.ones(400, bool), 100, 2, 2, 3)"),
    Row("_core.fit_crm", """
n, j = 200000, 30
x = 1 / (1 + np.exp(-(rng.standard_normal((n, 1)) + rng.standard_normal((n, j)))))
obs = np.ones(n * j, bool)
small = 1 / (1 + np.exp(-rng.standard_normal(800)))
""", "core.fit_crm(x.ravel(), obs, n, j, q_theta=101, max_iter=4, tol=1e-300)",
        "core.fit_crm(small, np.ones(800, bool), 200, 4)"),
    Row("_core.fit_mmle_2pl", SMALL_BINARY + """
n, j = 400000, 50
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
""", "core.fit_mmle_2pl(y, obs, n, j, 4, 0.0)", "core.fit_mmle_2pl(small.ravel(), small_obs, 200, 4, 50, 1e-6)"),
    Row("_core.fit_mixture", SMALL_BINARY + """
n, j = 50000, 40
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
""", "core.fit_mixture(y, obs, n, j, 8, model='2pl', max_iter=24, tol=0.0)",
        "core.fit_mixture(small.ravel(), small_obs, 200, 4, 2)"),
    # Ten million persons on 100 items (8 GB of zero pages, 2,000 informative persons first): the 0/1
    # conversion, the response check and the pass that reduces the persons to their scores are long.
    Row("_core.fit_rasch_cml", """
n, j = 10_000_000, 100
y = np.zeros(n * j, np.int64)
y[:2000 * j] = binary(2000, j, np.int64).ravel()
small = binary(200, 4, np.int64).ravel()
""", "core.fit_rasch_cml(y, n, j)", "core.fit_rasch_cml(small, 200, 4)", label="persons"),
    Row("_core.andersen_lr_test", """
y = binary(5000, 100, np.int64).ravel()
group = np.arange(5000) % 8
small = binary(200, 4, np.int64).ravel()
""", "core.andersen_lr_test(y, group, 8, 5000, 100, max_iter=16, tol=1e-300)",
        "core.andersen_lr_test(small, np.arange(200) % 2, 2, 200, 4)"),

    # ---- special models ----
    Row("_core.fit_lltm", SMALL_BINARY + """
n, j, m = 150000, 60, 20
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
design = rng.integers(0, 2, (j, m)).astype(float)
""", "core.fit_lltm(y, obs, design.ravel(), n, j, m, max_iter=3, tol=0.0)",
        "core.fit_lltm(small.ravel(), small_obs, np.eye(4)[:, :2].ravel(), 200, 4, 2)"),
    Row("_core.ksirt_occ", """
n, j = 40000, 40
x = binary(n, j).ravel()
small = binary(50, 3).ravel()
""", "core.ksirt_occ(x, n, j, nevalpoints=201)", "core.ksirt_occ(small, 50, 3)"),
    Row("_core.fit_poly_lsirm", """
n, j = 5000, 20
y = codes(n, j, 4).ravel()
small = codes(100, 4, 3).ravel()
""", "core.fit_poly_lsirm(y, n, j, 4, 2, q_theta=21, q_xi=21, max_iter=5, tol=0.0)",
        "core.fit_poly_lsirm(small, 100, 4, 3, 1, q_theta=5, q_xi=5, max_iter=3)"),
    # Three persons on a latent grid of 125,000 nodes, within the table budget: each item's tables and
    # each M-step evaluation pass over 2.6e6 cells.
    Row("_core.fit_poly_lsirm", "y = np.tile(np.arange(3), 10)\nsmall = codes(100, 4, 3).ravel()",
        "core.fit_poly_lsirm(y, 3, 10, 3, 3, q_theta=21, q_xi=50, max_iter=5, tol=0.0)",
        "core.fit_poly_lsirm(small, 100, 4, 3, 1, q_theta=5, q_xi=5, max_iter=3)", "many nodes"),
    Row("_core.fit_testlet", SMALL_BINARY + """
n, j = 200000, 40
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
tid = np.repeat(np.arange(10), 4).astype(np.int64)
""", "core.fit_testlet(y, obs, tid, n, j, 10, model='2pl', q_gamma=61, max_iter=100, tol=0.0)",
        "core.fit_testlet(small.ravel(), small_obs, np.array([0, 0, 1, 1], np.int64), 200, 4, 2, max_iter=20)"),
    Row("_core.fit_mixed_items", """
n, j = 5000, 12
y = codes(n, j, 4).ravel()
models = ["grm", "gpcm", "lsirm_grm", "nominal"] * 3
cats = np.full(j, 4, np.int64)
small = codes(200, 3, 3).ravel()
""", "core.fit_mixed_items(y, n, j, models, cats, latent_dim=2, q_theta=31, q_xi=15, max_iter=5, tol=1e-300)",
        "core.fit_mixed_items(small, 200, 3, ['grm', 'gpcm', 'grm'], np.full(3, 3, np.int64), max_iter=3)"),
    # Three persons on a latent grid of 64,000 nodes, within the table budget: 66 item categories at
    # 1.3e6 cells, copied between layouts every E-step.
    Row("_core.fit_mixed_items", "y = np.array([0, 0, 1, 5, 0, 63])\nsmall = codes(200, 3, 3).ravel()",
        "core.fit_mixed_items(y, 3, 2, ['lsirm', 'grm'], np.array([2, 64]), latent_dim=3, q_xi=40, max_iter=5, "
        "tol=1e-300)",
        "core.fit_mixed_items(small, 200, 3, ['grm', 'gpcm', 'grm'], np.full(3, 3, np.int64), max_iter=3)",
        "many nodes"),

    # ---- bifactor and two-tier ----
    Row("_core.fit_bifactor_grm", BIFACTOR, "core.fit_bifactor_grm(y, None, smap, n, j, 6, 4, q_general=41, q_specific=31, max_iter=32, tol=1e-300)",
        "core.fit_bifactor_grm(small, None, small_smap, 200, 4, 2, 3, q_general=7, "
        "q_specific=5, max_iter=20)"),
    # Two persons and many items, within the table budget: tables of 9.2e7 cells.
    Row("_core.fit_bifactor_grm", "j = 200_000" + TWO_PERSONS, "core.fit_bifactor_grm(y, None, smap, 2, j, j // 2, 2, max_iter=20, tol=1e-300)",
        "core.fit_bifactor_grm(small, None, np.array([0, 0, 1, 1]), 200, 4, 2, 3, q_general=7, q_specific=5, "
        "max_iter=20)", "many items"),
    Row("_core.fit_bifactor_grm_multigroup", BIFACTOR + """
groups = np.arange(n) % 2
""", "core.fit_bifactor_grm_multigroup(y, None, groups, 2, smap, n, j, 6, 4, q_general=41, q_specific=31, "
         "max_iter=28, tol=1e-300)",
        "core.fit_bifactor_grm_multigroup(small, None, np.arange(200) % 2, 2, small_smap, 200, "
        "4, 2, 3, q_general=7, q_specific=5, max_iter=20)"),
    Row("_core.fit_bifactor_grm_fipc", BIFACTOR + """
anchor = np.arange(j) % 2 == 0
cuts = np.tile([1.0, 0.0, -1.0], j)
""", "core.fit_bifactor_grm_fipc(y, None, smap, n, j, 6, 4, anchor, np.ones(j), np.ones(j), cuts, q_general=41, "
         "q_specific=31, max_iter=30, tol=1e-300)",
        "core.fit_bifactor_grm_fipc(small, None, small_smap, 200, 4, 2, 3, "
        "np.array([1, 0, 0, 0], bool), np.ones(4), np.ones(4), np.tile([0.5, -0.5], 4), q_general=7, q_specific=5, "
        "max_iter=20)"),
    Row("_core.bifactor_oakes_se", """
n, j = 40000, 12
y = codes(n, j, 4).ravel()
smap = np.repeat(np.arange(3), 4).astype(np.int64)
cuts = np.tile([1.0, 0.0, -1.0], j)
small = codes(200, 4, 3).ravel()
""", "core.bifactor_oakes_se(np.ones(j), np.full(j, 0.5), cuts, y, None, smap, n, j, 3, 4, 41, 31, 1e-5)",
        "core.bifactor_oakes_se(np.ones(4), np.full(4, 0.5), np.tile([0.5, -0.5], 4), small, None, "
        "np.array([0, 0, 1, 1], np.int64), 200, 4, 2, 3, 7, 5, 1e-5)"),
    # Two persons and 9,996 parameters, within the budget: one E-step per parameter, matrices of 1e8 cells.
    Row("_core.bifactor_oakes_se", "j = 3332" + TWO_PERSONS, "core.bifactor_oakes_se(np.ones(j), np.full(j, 0.5), np.zeros(j), y, None, smap, 2, j, j // 2, 2, 9, 5, 1e-4)",
        "core.bifactor_oakes_se(np.ones(4), np.full(4, 0.5), np.tile([0.5, -0.5], 4), small, None, "
        "np.array([0, 0, 1, 1], np.int64), 200, 4, 2, 3, 7, 5, 1e-5)", "many parameters"),
    Row("_core.fit_two_tier_grm", """
n, j = 20000, 24
y = codes(n, j, 4).ravel()
pmap = np.zeros((j, 2), bool)
pmap[: j // 2, 0] = pmap[j // 2 :, 1] = True
smap = np.repeat(np.arange(6), 4).astype(np.int64)
small = codes(200, 4, 3).ravel()
""", "core.fit_two_tier_grm(y, None, pmap.ravel(), smap, n, j, 2, 6, 4, q_primary=15, q_specific=11, "
         "max_iter=15, tol=1e-300)",
        "core.fit_two_tier_grm(small, None, np.ones(4, bool), np.array([0, 0, 1, 1], np.int64), 200, 4, 1, 2, 3, "
        "q_primary=5, q_specific=3, max_iter=20)"),

    # ---- response times ----
    Row("_core.fit_rt_lognormal", """
n, j = 100000, 200
t = np.exp(rng.standard_normal((n, 1)) + rng.standard_normal((n, j))).ravel()
obs = rng.random(n * j) < 0.2  # sparse responses: the EM creeps for hundreds of iterations
obs[:j] = True
small = np.exp(rng.standard_normal(300))
""", "core.fit_rt_lognormal(t, obs, n, j, max_iter=20, tol=1e-300)",
        "core.fit_rt_lognormal(small, np.ones(300, bool), 100, 3)"),
    Row("_core.fit_speed_accuracy_covariance", """
n, j = 50000, 20
u = binary(n, j).ravel()
t = np.exp(rng.standard_normal(n * j))
ones, zeros = np.ones(j), np.zeros(j)
small_u = binary(100, 3).ravel()
small_t = np.exp(rng.standard_normal(300))
""", "core.fit_speed_accuracy_covariance(u, t, None, ones, zeros, ones, zeros, n, j, q=41, max_iter=1, "
         "tol=1e-300)",
        "core.fit_speed_accuracy_covariance(small_u, small_t, None, np.ones(3), np.zeros(3), np.ones(3), np.zeros(3), "
        "100, 3, max_iter=5)"),

    # At the cell cap one call lasts about 2 s; the long call makes three.
    Row("_core.rt_person_fit", """
n, j = 2000, 10000
t = np.exp(0.3 * rng.standard_normal(n * j))
alpha, beta = np.ones(j), np.zeros(j)
small = np.exp(rng.standard_normal(300))
""", "[core.rt_person_fit(t, None, n, j, alpha, beta) for _ in range(3)]",
        "core.rt_person_fit(small, None, 100, 3, np.ones(3), np.zeros(3))", label="at the cell cap"),

    # ---- minimisers over a Python objective ----
    Row("_core.jmle_optimize_adam", """
def objective(x):
    return float(x @ x) + 1.0, 2 * x, 0.0
x0 = np.ones(2000)
""", "core.jmle_optimize_adam(x0, objective, 1e-6, 300000, 1e-300)",
        "core.jmle_optimize_adam(np.ones(3), objective, 0.1, 50, 1e-8)"),
    Row("_core.jmle_optimize_lbfgs", """
down = -np.ones(2000)
def objective(x):  # a slope without a minimum: every full step is accepted
    return float(-x.sum()), down, 0.0
x0 = np.zeros(2000)
""", "core.jmle_optimize_lbfgs(x0, objective, 400000, 1e-300, 5)",
        "core.jmle_optimize_lbfgs(np.ones(2000), objective, 50, 1e-8, 5)"),
    Row("_core.jmle_optimize", """
def objective(x):
    return float(x @ x) + 1.0, 2 * x, 0.0
x0 = np.ones(2000)
""", "core.jmle_optimize(x0, objective, 'adam', 350000, 1e-6, 1e-300, 5)",
        "core.jmle_optimize(np.ones(3), objective, 'lbfgs', 50, 0.1, 1e-8, 5)"),

    # ---- latent-space and marginal fits ----
    Row("_core.neg_loglik_and_grad", """
n, j, d = 20000, 1000, 600
y = binary(n, j)
args = dict(mask=None, factor_id=np.zeros(j, np.int64), theta=rng.standard_normal((n, 1)), alpha=np.zeros(j),
            b=np.zeros(j), xi=rng.standard_normal((n, d)), zeta=rng.standard_normal((j, d)), tau=0.0, model="KVD2PLM",
            eps_distance=1e-3, lambda_theta=1.0, lambda_xi=1.0, lambda_zeta=1.0, lambda_b=1.0, lambda_alpha=1.0,
            lambda_tau=1.0, mu_alpha=0.0, mu_tau=0.0)
small_args = dict(args, factor_id=np.zeros(4, np.int64), theta=np.zeros((200, 1)), alpha=np.zeros(4), b=np.zeros(4),
                  xi=np.zeros((200, 2)), zeta=np.ones((4, 2)))
small = binary(200, 4)
""", "core.neg_loglik_and_grad(y, **args)", "core.neg_loglik_and_grad(small, **small_args)"),
    Row("_core.fit_marginal", SMALL_BINARY + """
n, j = 20000, 20
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
""", "core.fit_marginal(y, obs, np.zeros(j, np.int64), n, j, 1, 2, 'KVD2PLM', 1e-3, q_theta=61, q_xi=15, "
         "max_iter=5, tol=0.0)",
        "core.fit_marginal(small.ravel(), small_obs, np.zeros(4, np.int64), 200, 4, 1, 1, 'MIRT', 1e-3)"),
    # 400,000 Halton nodes, within the table budget: tables of 9e7 cells, first touched for seconds.
    Row("_core.fit_marginal", SMALL_BINARY + """
n, j = 300, 10
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
""", "core.fit_marginal(y, obs, np.zeros(j, np.int64), n, j, 1, 2, 'KVD2PLM', 1e-3, xi_rule='qmc', "
         "xi_points=400_000, max_iter=5, tol=0.0)",
        "core.fit_marginal(small.ravel(), small_obs, np.zeros(4, np.int64), 200, 4, 1, 1, 'MIRT', 1e-3)",
        "Halton nodes"),
    Row("_core.oakes_standard_errors", SMALL_BINARY + """
n, j = 35000, 5
y = binary(n, j).ravel()
obs = np.ones(n * j, bool)
""", "core.oakes_standard_errors(y, obs, np.zeros(j, np.int64), n, j, 1, 2, 'KVD2PLM', 1e-3, np.zeros(j), "
         "np.zeros(j), rng.standard_normal(2 * j), 0.0, q_theta=61, q_xi=15)",
        "core.oakes_standard_errors(small.ravel(), small_obs, np.zeros(4, np.int64), 200, 4, 1, 1, 'MIRT', 1e-3, "
        "np.zeros(4), np.zeros(4), np.zeros(4), 0.0)"),
    # Two persons and 10,000 parameters, within the information budget: an E-step per parameter.
    Row("_core.oakes_standard_errors", SMALL_BINARY + """
j = 3333
y = (np.arange(2 * j) % 2).astype(float)
""", "core.oakes_standard_errors(y, np.ones(2 * j, bool), np.zeros(j, np.int64), 2, j, 1, 1, 'KVD2PLM', 1e-2, "
         "np.ones(j), np.zeros(j), np.zeros(j), 0.0, q_theta=5, q_xi=3)",
        "core.oakes_standard_errors(small.ravel(), small_obs, np.zeros(4, np.int64), 200, 4, 1, 1, 'MIRT', 1e-3, "
        "np.zeros(4), np.zeros(4), np.zeros(4), 0.0)", "many parameters"),
    Row("_core.assemble_test_form_greedy", """
info = rng.random(70000)
""", "core.assemble_test_form_greedy(info, 70000)", "core.assemble_test_form_greedy(info[:10], 3)"),

    # ---- bifactor indices and summed-score distributions ----
    Row("_bifactor_core.bifactor_lord_wingersky", """
j, k = 200, 5
bank = (np.ones(j), np.full(j, 0.5), np.tile([1.5, 0.5, -0.5, -1.5], j), np.zeros(j, np.int64), k, 1)
nodes = np.linspace(-4, 4, 101)
w = np.full(101, 1 / 101)
small_bank = (np.ones(3), np.full(3, 0.5), np.tile([0.5, -0.5], 3), np.zeros(3, np.int64), 3, 1)
""", "bifactor.bifactor_lord_wingersky(*bank, nodes, nodes, w)",
        "bifactor.bifactor_lord_wingersky(*small_bank, nodes[:5], nodes[:5], w[:5])"),
    Row("_bifactor_core.direct_enumeration_bifactor", """
j, k = 11, 3
bank = (np.ones(j), np.full(j, 0.5), np.tile([0.5, -0.5], j), np.arange(j) % 3, k, 3)
nodes = np.linspace(-4, 4, 21)
w = np.full(21, 1 / 21)
small_bank = (np.ones(3), np.full(3, 0.5), np.tile([0.5, -0.5], 3), np.zeros(3, np.int64), 3, 1)
""", "bifactor.direct_enumeration_bifactor(*bank, np.zeros(60), nodes, w)",
        "bifactor.direct_enumeration_bifactor(*small_bank, nodes[:5], nodes[:5], w[:5])"),

    # ---- multilevel ----
    Row("_multilevel_core.fit_hierarchical_ctar_rasch", """
n_resp, n_occ, n_items = 2000, 5, 400
day = 86_400_000
ro = (np.arange(n_resp + 1) * n_occ).astype(np.uint64)
times = (np.tile(np.arange(n_occ), n_resp) * day).astype(np.int64)
resp = binary(n_resp * n_occ, n_items)
small_ro = (np.arange(11) * 3).astype(np.uint64)
small_t = (np.tile(np.arange(3), 10) * day).astype(np.int64)
small = binary(30, 4)
""", "multilevel.fit_hierarchical_ctar_rasch(ro, times, resp, 4, 40, 1e-300, 1e-4)",
        "multilevel.fit_hierarchical_ctar_rasch(small_ro, small_t, small, 1, 50, 1e-6, 1e-4)"),
    Row("_multilevel_core.simulate_hierarchical_ctar_rasch", """
n_resp, n_occ = 5000, 20
day = 86_400_000
ro = (np.arange(n_resp + 1) * n_occ).astype(np.uint64)
times = (np.tile(np.arange(n_occ), n_resp) * day).astype(np.int64)
b = np.linspace(-2, 2, 2000)
b -= b.mean()
small_b = np.array([-1.0, -0.5, 0.5, 1.0])
""", "multilevel.simulate_hierarchical_ctar_rasch(ro, times, b, 0.0, 1.0, 0.1, 7)",
        "multilevel.simulate_hierarchical_ctar_rasch(ro[:3], times[:40], small_b, 0.0, 1.0, 0.1, 7)"),
    Row("_multilevel_core.estimate_crossed_person_effects", """
n, j, ne = 700, 20000, 128
ro = (np.arange(n + 1) * ne).astype(np.uint64)
ci = np.tile(np.arange(ne), n).astype(np.uint64)
w = rng.random(n * ne)
y = binary(n, j).ravel()
co = np.array([0, 64, 128], np.uint64)
args = dict(item_slopes=np.ones(j), item_intercepts=np.zeros(j), person_offsets=np.zeros(n),
            classification_offsets=co, n_persons=n, n_items=j, n_effects=ne, prior_precision=1.0)
small = binary(10, 3).ravel()
small_args = dict(args, item_slopes=np.ones(3), item_intercepts=np.zeros(3), person_offsets=np.zeros(10), n_persons=10,
                  n_items=3, classification_offsets=np.array([0, 2, 4], np.uint64), n_effects=4)
small_ro = (np.arange(11) * 2).astype(np.uint64)
small_ci = np.tile([0, 2], 10).astype(np.uint64)
""", "multilevel.estimate_crossed_person_effects(y, ro, ci, w, max_iter=55, tol=1e-300, worker_count=4, "
         "device='cpu', **args)",
        "multilevel.estimate_crossed_person_effects(small, small_ro, small_ci, np.full(20, 0.5), max_iter=20, tol=1e-8, "
        "worker_count=1, device='cpu', **small_args)"),

    # ---- regression and assembly ----
    Row("_regression_core.fit_ols_hc", """
n, k = 70000, 200
x = rng.standard_normal((n, k))
y = x @ rng.standard_normal(k) + rng.standard_normal(n)
""", "regression.fit_ols_hc(x, y)", "regression.fit_ols_hc(x[:50, :3], y[:50])"),
]

EXEMPT = {
    "_bifactor_core.bifactor_indices": "its work is capped at 5e7 item x factor^2 units (checked before any pass): "
                                       "well under a second at the cap (checked per factor anyway)",
    "_bifactor_core.bifactor_indices_from_logit_slopes": "the same work cap as bifactor_indices, which it calls",
    "_multilevel_core.weighted_contextual_effect": "its edges are capped at 1e5 by the entry (checked first): "
                                                   "milliseconds at the cap",
    "_multilevel_core.fit_longitudinal_state": "its values are capped at 1e5 by the entry (checked first): "
                                               "milliseconds at the cap",
    "_core.standard_errors_from_vcov": "reads only the n diagonal entries of its n x n covariance (n is at most a few "
                                       "ten thousand in memory): microseconds",
    "_regression_core.xwz_e_design_row": "a fixed 10-entry design row from four scalars",
    "_regression_core.conditional_slope": "fixed size: beta has the 10 entries of the XWZ+E design",
    "_regression_core.slope_difference": "fixed size: beta has the 10 entries of the XWZ+E design",
    "_regression_core.chi2_sf_df1": "closed-form scalar",
    "_regression_core.f_sf": "scalar: a continued fraction of at most 200 terms",
    "_regression_core.t_sf": "scalar: a continued fraction of at most 200 terms",
}
