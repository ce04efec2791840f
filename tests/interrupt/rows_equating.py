"""Long calls of equating, DIF, ranking, rating, test security, sampling design and rating-range evidence."""

from table import Row

ROWS = [
    # ---- equating ----
    Row("_core.equate_observed_scores",
        "x = rng.integers(0, 100001, 200000).astype(float); y = np.full(1000, 100000.0)",
        "core.equate_observed_scores(x, y, 100000, 100000)",
        "core.equate_observed_scores(x[:50] % 11, y[:50] % 11, 10, 10)"),
    Row("_core.loglinear_smooth",
        "counts = rng.poisson(50.0, 200001).astype(float)",
        "core.loglinear_smooth(counts, 40)",
        "core.loglinear_smooth(counts[:41], 4)"),
    Row("_core.equate_observed_scores_ext",
        "x = rng.integers(0, 801, 20000).astype(float); y = rng.integers(0, 801, 20000).astype(float)",
        "core.equate_observed_scores_ext(x, y, 800, 800, continuization='kernel')",
        "core.equate_observed_scores_ext(x[:200] % 21, y[:200] % 21, 20, 20, continuization='kernel')",
        "kernel"),
    Row("_core.analytic_see",
        "x = np.tile(np.arange(101.0), 250_000_000 // 101 + 1)[:250_000_000]",
        "core.analytic_see(x, x, 100, 100)",
        "core.analytic_see(x[:100], x[50:150], 100, 100)"),
    Row("_core.bootstrap_see",
        "x = rng.integers(0, 101, 10000).astype(float); y = rng.integers(0, 101, 10000).astype(float)",
        "core.bootstrap_see(x, y, 100, 100, n_boot=40000)",
        "core.bootstrap_see(x[:100], y[:100], 100, 100, n_boot=20)"),
    Row("_core.equate_neat",
        "xt = rng.integers(0, 100001, 100000).astype(float); xa = np.full(100000, 100000.0)\n"
        "yt = np.full(1000, 100000.0); ya = rng.integers(0, 100001, 1000).astype(float)",
        "core.equate_neat(xt, xa, yt, ya, 100000, 100000, 100000)",
        "core.equate_neat(xt[:50] % 11, xa[:50] % 5, yt[:50] % 11, ya[:50] % 5, 10, 10, 4)",
        "chained"),
    Row("_core.equate_neat",
        "xt = rng.integers(0, 100001, 100000).astype(float); xa = rng.integers(0, 99, 100000).astype(float)\n"
        "yt = np.full(1000, 100000.0); ya = rng.integers(0, 99, 1000).astype(float)",
        "core.equate_neat(xt, xa, yt, ya, 100000, 100000, 98, method='frequency_estimation')",
        "core.equate_neat(xt[:50] % 11, xa[:50] % 5, yt[:50] % 11, ya[:50] % 5, 10, 10, 4, "
        "method='frequency_estimation')",
        "frequency_estimation"),
    Row("_core.irt_link",
        "a_old = rng.uniform(0.5, 2.0, 2000); b_old = rng.normal(size=2000)\n"
        "a_new = a_old * 1.1; b_new = b_old - 0.2; theta = np.linspace(-4, 4, 2000); wt = np.exp(-theta ** 2 / 2)",
        "core.irt_link(a_old, b_old, a_new, b_new, theta, wt)",
        "core.irt_link(a_old[:10], b_old[:10], a_new[:10], b_new[:10], theta[:10], wt[:10])",
        "stocking_lord"),
    Row("_core.irt_link",
        "a_old = rng.uniform(0.5, 2.0, 2000); b_old = rng.normal(size=2000)\n"
        "a_new = a_old * 1.1; b_new = b_old - 0.2; theta = np.linspace(-4, 4, 2000); wt = np.exp(-theta ** 2 / 2)",
        "core.irt_link(a_old, b_old, a_new, b_new, theta, wt, method='haebara')",
        "core.irt_link(a_old[:10], b_old[:10], a_new[:10], b_new[:10], theta[:10], wt[:10], method='haebara')",
        "haebara"),
    Row("_core.link_fixed_item_parameters",
        "d = 50000; theta = rng.normal(size=(1, d)); alpha = rng.normal(size=d); b = rng.normal(size=d)\n"
        "anchors = np.arange(d, dtype=np.int64); factors = np.arange(d, dtype=np.int64)",
        "core.link_fixed_item_parameters(theta, alpha, b, alpha + 0.1, b - 0.1, anchors, factors)",
        "core.link_fixed_item_parameters(theta[:, :5], alpha[:5], b[:5], alpha[:5] + 0.1, b[:5] - 0.1, "
        "anchors[:5], factors[:5])"),
    # ---- DIF ----
    Row("_core.mantel_haenszel_dif",
        "n, j = 200000, 1000; y = np.tile(binary(2000, j, np.int64).ravel(), 100); g = (np.arange(n) % 2).astype(np.int64)",
        "core.mantel_haenszel_dif(y, g, n, j)",
        "core.mantel_haenszel_dif(y[:100 * j], g[:100], 100, j)"),
    # Two persons and 1e8 items (zero pages): 4e8 score-level tallies.
    Row("_core.mantel_haenszel_dif",
        "n, j = 2, 100_000_000; y = np.zeros(n * j, np.int64); g = np.array([0, 1], np.int64)\n"
        "ys = binary(100, 10, np.int64).ravel(); gs = (np.arange(100) % 2).astype(np.int64)",
        "core.mantel_haenszel_dif(y, g, n, j)", "core.mantel_haenszel_dif(ys, gs, 100, 10)", "long test"),
    Row("_core.mantel_haenszel_dif_purified",
        "n, j = 200000, 1000; y = np.tile(binary(2000, j, np.int64).ravel(), 100); g = (np.arange(n) % 2).astype(np.int64)",
        "core.mantel_haenszel_dif_purified(y, g, n, j)",
        "core.mantel_haenszel_dif_purified(y[:100 * j], g[:100], 100, j)"),
    Row("_core.py_delta_plot",
        "j = 12_000_000; r = np.tile([0.0, 1.0, 1.0, 0.0], j // 2); g = np.array([0, 1], np.uint8)\n"
        "r[:j:3] = 1.0",
        "core.py_delta_plot(r, g, 2, j, 'add', 1.0, 0.0, 'norm', 0.05, 'IPP3', 10)",
        "core.py_delta_plot(r[:20], g, 2, 10, 'add', 1.0, 0.0, 'norm', 0.05, 'IPP3', 10)"),
    # At the 2e8-response cap: sums and counts of 4e8 cells (the responses beyond every third are zero pages).
    Row("_core.py_delta_plot",
        "j = 100_000_000; r = np.zeros(2 * j); r[:j:3] = 1.0; g = np.array([0, 1], np.uint8)",
        "core.py_delta_plot(r, g, 2, j, 'add', 1.0, 0.0, 'norm', 0.05, 'IPP3', 10)",
        "core.py_delta_plot(r[:20], g, 2, 10, 'add', 1.0, 0.0, 'norm', 0.05, 'IPP3', 10)", "at the cap"),
    Row("_core.py_eb_mh_dif",
        "mh = rng.normal(size=14_000_000); se = rng.uniform(0.2, 0.6, 14_000_000)",
        "core.py_eb_mh_dif(mh, se)",
        "core.py_eb_mh_dif(mh[:10], se[:10])"),
    Row("_core.py_mantel_smd_dif",
        "n, j = 10_000_000, 20; y = codes(n // 100, j, 4).ravel(); y = np.tile(y, 100)\n"
        "g = (np.arange(n) % 2).astype(np.uint8)",
        "core.py_mantel_smd_dif(y, g, n, j)",
        "core.py_mantel_smd_dif(y[:100 * j], g[:100], 100, j)"),
    Row("_core.py_gmh_dif",
        "n, j = 10_000_000, 10; y = codes(n // 100, j, 4).ravel(); y = np.tile(y, 100)\n"
        "g = (np.arange(n) % 2).astype(np.uint8)",
        "core.py_gmh_dif(y, g, n, j)",
        "core.py_gmh_dif(y[:100 * j], g[:100], 100, j)"),
    Row("_core.py_breslow_day_dif",
        "n, j = 8000, 25000; y = np.tile(binary(100, j, np.uint8).ravel(), 80); g = (np.arange(n) % 2).astype(np.uint8)",
        "core.py_breslow_day_dif(y, g, n, j, False, 0.05)",
        "core.py_breslow_day_dif(y.reshape(n, j)[:100, :20].ravel(), g[:100], 100, 20, False, 0.05)"),
    Row("_core.py_breslow_day_dif",
        "n, j = 2, 100_000_000; y = np.zeros(n * j, np.uint8); g = np.array([0, 1], np.uint8)\n"
        "ys = binary(100, 10, np.uint8).ravel(); gs = (np.arange(100) % 2).astype(np.uint8)",
        "core.py_breslow_day_dif(y, g, n, j, False, 0.05)", "core.py_breslow_day_dif(ys, gs, 100, 10, False, 0.05)",
        "long test"),
    Row("_core.logistic_dif",
        "n, j = 500_000, 10; y = binary(n, j, np.int64).ravel(); g = (np.arange(n) % 2).astype(np.int64)",
        "core.logistic_dif(y, g, n, j)",
        "core.logistic_dif(y[:100 * j], g[:100], 100, j)"),
    Row("_core.logistic_dif_purified",
        "n, j = 500_000, 10; y = binary(n, j, np.int64).ravel(); g = (np.arange(n) % 2).astype(np.int64)",
        "core.logistic_dif_purified(y, g, n, j)",
        "core.logistic_dif_purified(y[:100 * j], g[:100], 100, j)"),
    Row("_core.sibtest",
        "n, j = 1_000_000, 200; y = np.tile(binary(2000, j, np.int64).ravel(), 500); g = (np.arange(n) % 2).astype(np.int64)",
        "core.sibtest(y, g, n, j)",
        "core.sibtest(y[:200 * j], g[:200], 200, j)"),
    # Two persons and 1e8 items (zero pages): item sums and score levels of several gigabytes.
    Row("_core.sibtest",
        "n, j = 2, 100_000_000; y = np.zeros(n * j, np.int64); g = np.array([0, 1], np.int64)\n"
        "ys = binary(200, 10, np.int64).ravel(); gs = (np.arange(200) % 2).astype(np.int64)",
        "core.sibtest(y, g, n, j)", "core.sibtest(ys, gs, 200, 10)", "long test"),
    Row("_core.raju_area",
        "m = 17_000_000; a = rng.uniform(0.5, 2.0, m); b = rng.normal(size=m); s = np.full(m, 0.1); c = np.zeros(m)",
        "core.raju_area(a, b, s, s, c, a * 1.2, b + 0.3, s, s, c)",
        "core.raju_area(a[:10], b[:10], s[:10], s[:10], c[:10], a[:10] * 1.2, b[:10] + 0.3, s[:10], s[:10], c[:10])"),
    # ---- ranking ----
    Row("_core.thurstone_case_v",
        "n = 7000; p = rng.uniform(0.2, 0.8, (n, n)); p = (p + 1 - p.T) / 2; np.fill_diagonal(p, 0.5); p = p.ravel()",
        "core.thurstone_case_v(p, n)",
        "core.thurstone_case_v(p.reshape(n, n)[:5, :5].ravel(), 5)"),
    Row("_core.bradley_terry_mm",
        "n = 5000; w = rng.poisson(3.0, (n, n)).astype(float); np.fill_diagonal(w, 0.0); w = w.ravel()",
        "core.bradley_terry_mm(w, n, max_iter=10000, tol=1e-300)",
        "core.bradley_terry_mm(w.reshape(n, n)[:5, :5].ravel(), 5, alpha=1.0)"),
    Row("_core.lsr_pairwise",
        "n = 2400; w = rng.poisson(3.0, (n, n)).astype(float); np.fill_diagonal(w, 0.0); w = w.ravel()",
        "core.lsr_pairwise(w, n)",
        "core.lsr_pairwise(w.reshape(n, n)[:5, :5].ravel(), 5, alpha=1.0)"),
    Row("_core.ilsr_pairwise",
        "n = 700; w = rng.poisson(3.0, (n, n)).astype(float); np.fill_diagonal(w, 0.0); w = w.ravel()",
        "core.ilsr_pairwise(w, n, tol=1e-300, max_iter=100)",
        "core.ilsr_pairwise(w.reshape(n, n)[:5, :5].ravel(), 5, alpha=1.0)"),
    Row("_core.rank_centrality",
        "n = 2400; w = rng.poisson(3.0, (n, n)).astype(float); np.fill_diagonal(w, 0.0); w = w.ravel()",
        "core.rank_centrality(w, n)",
        "core.rank_centrality(w.reshape(n, n)[:5, :5].ravel(), 5, alpha=1.0)"),
    Row("_core.lsr_rankings",
        "n = 2400; rk = np.concatenate([rng.permutation(n)[:50] for _ in range(20000)]).astype(np.uint64)\n"
        "st = np.arange(0, 50 * 20001, 50, dtype=np.uint64)",
        "core.lsr_rankings(rk, st, n)",
        "core.lsr_rankings(np.array([0, 1, 2, 1, 0], np.uint64), np.array([0, 3, 5], np.uint64), 3, alpha=0.5)"),
    Row("_core.ilsr_rankings",
        "n = 650; rk = np.concatenate([rng.permutation(n)[:50] for _ in range(20000)]).astype(np.uint64)\n"
        "st = np.arange(0, 50 * 20001, 50, dtype=np.uint64)",
        "core.ilsr_rankings(rk, st, n, tol=1e-300)",
        "core.ilsr_rankings(np.array([0, 1, 2, 1, 0], np.uint64), np.array([0, 3, 5], np.uint64), 3, alpha=0.5)"),
    Row("_core.lsr_top1",
        "n = 2400; m = 200000; win = rng.integers(0, n, m).astype(np.uint64)\n"
        "los = ((win[:, None] + 1 + 113 * np.arange(20)) % n).astype(np.uint64).ravel(); st = np.arange(0, 20 * (m + 1), 20, dtype=np.uint64)",
        "core.lsr_top1(win, los, st, n)",
        "core.lsr_top1(np.array([0, 1], np.uint64), np.array([1, 2, 2], np.uint64), np.array([0, 2, 3], np.uint64), 3, "
        "alpha=0.5)"),
    Row("_core.ilsr_top1",
        "n = 850; m = 200000; win = rng.integers(0, n, m).astype(np.uint64)\n"
        "los = ((win[:, None] + 1 + 113 * np.arange(20)) % n).astype(np.uint64).ravel(); st = np.arange(0, 20 * (m + 1), 20, dtype=np.uint64)",
        "core.ilsr_top1(win, los, st, n, tol=1e-300)",
        "core.ilsr_top1(np.array([0, 1], np.uint64), np.array([1, 2, 2], np.uint64), np.array([0, 2, 3], np.uint64), 3, "
        "alpha=0.5)"),
    Row("_core.glicko2_rating",
        "m, n = 20_000_000, 10000; per = (np.arange(m) // 2000).astype(np.uint64); wh = rng.integers(0, n, m).astype(np.uint64)\n"
        "bl = ((wh + 1 + rng.integers(0, n - 1, m)) % n).astype(np.uint64); sc = rng.integers(0, 3, m) / 2.0; ga = np.zeros(m)\n"
        "r0 = np.full(n, 1500.0); d0 = np.full(n, 300.0); v0 = np.full(n, 0.06)",
        "core.glicko2_rating(per, wh, bl, sc, ga, r0, d0, v0, 0.5, 350.0)",
        "core.glicko2_rating(per[:100], wh[:100], bl[:100], sc[:100], ga[:100], r0, d0, v0, 0.5, 350.0)"),
    Row("_core.stephenson_rating",
        "m, n = 20_000_000, 10000; per = (np.arange(m) // 2000).astype(np.uint64); wh = rng.integers(0, n, m).astype(np.uint64)\n"
        "bl = ((wh + 1 + rng.integers(0, n - 1, m)) % n).astype(np.uint64); sc = rng.integers(0, 3, m) / 2.0; ga = np.zeros(m)\n"
        "r0 = np.full(n, 1500.0); d0 = np.full(n, 300.0); z = np.zeros(n, np.uint64)",
        "core.stephenson_rating(per, wh, bl, sc, ga, r0, d0, z, z, 10.0, 5.0, 0.0, 2.0, 350.0)",
        "core.stephenson_rating(per[:100], wh[:100], bl[:100], sc[:100], ga[:100], r0, d0, z, z, 10.0, 5.0, 0.0, 2.0, "
        "350.0)"),
    # At the object cap a call lasts 1-2.5 s; the long calls repeat it.
    Row("_core.circular_triads",
        "n = 10000; u = np.triu(rng.random((n, n), np.float32) < 0.5, 1)\n"
        "tour = (u | np.tril(~u.T, -1)).astype(float).ravel(); del u",
        "[core.circular_triads(tour, n) for _ in range(4)]",
        "core.circular_triads(tour.reshape(n, n)[:5, :5].ravel(), 5)", label="at the object cap"),
    Row("_core.kendall_u",
        "n = 10000; u = np.triu(rng.integers(0, 4, (n, n), np.uint8), 1)\n"
        "votes = (u + np.tril(3 - u.T, -1)).astype(float).ravel(); del u",
        "[core.kendall_u(votes, n) for _ in range(2)]",
        "core.kendall_u(votes.reshape(n, n)[:5, :5].ravel(), 5)", label="at the object cap"),
    Row("_core.bratt_mm",
        "n = 5000; w = rng.poisson(3.0, (n, n)).astype(float); np.fill_diagonal(w, 0.0)\n"
        "t = rng.poisson(1.0, (n, n)).astype(float); t = np.triu(t, 1); t = (t + t.T).ravel(); w = w.ravel()",
        "core.bratt_mm(w, t, n, tol=1e-300)",
        "core.bratt_mm(w.reshape(n, n)[:5, :5].ravel(), t.reshape(n, n)[:5, :5].ravel(), 5)"),
    # ---- rating ----
    Row("_core.elo_rating",
        "m, n = 20_000_000, 10000; per = (np.arange(m) // 100).astype(np.uint64); wh = rng.integers(0, n, m).astype(np.uint64)\n"
        "bl = ((wh + 1 + rng.integers(0, n - 1, m)) % n).astype(np.uint64); sc = rng.integers(0, 3, m) / 2.0; ga = np.zeros(m)",
        "core.elo_rating(per, wh, bl, sc, ga, n, 1500.0, 20.0)",
        "core.elo_rating(per[:100], wh[:100], bl[:100], sc[:100], ga[:100], n, 1500.0, 20.0)"),
    Row("_core.fide_rating",
        "m, n = 20_000_000, 10000; per = (np.arange(m) // 200).astype(np.uint64); wh = rng.integers(0, n, m).astype(np.uint64)\n"
        "bl = ((wh + 1 + rng.integers(0, n - 1, m)) % n).astype(np.uint64); sc = rng.integers(0, 3, m) / 2.0; ga = np.zeros(m)",
        "core.fide_rating(per, wh, bl, sc, ga, n, 1500.0, 10.0, 20.0, 40.0)",
        "core.fide_rating(per[:100], wh[:100], bl[:100], sc[:100], ga[:100], n, 1500.0, 10.0, 20.0, 40.0)"),
    Row("_core.glicko_rating",
        "m, n = 20_000_000, 10000; per = (np.arange(m) // 200).astype(np.uint64); wh = rng.integers(0, n, m).astype(np.uint64)\n"
        "bl = ((wh + 1 + rng.integers(0, n - 1, m)) % n).astype(np.uint64); sc = rng.integers(0, 3, m) / 2.0; ga = np.zeros(m)\n"
        "r0 = np.full(n, 1500.0); d0 = np.full(n, 300.0)",
        "core.glicko_rating(per, wh, bl, sc, ga, r0, d0, 10.0, 350.0)",
        "core.glicko_rating(per[:100], wh[:100], bl[:100], sc[:100], ga[:100], r0, d0, 10.0, 350.0)"),
    Row("_core.predict_rating_two",
        "m, n = 60_000_000, 10000; r = rng.normal(1500, 200, n); d = np.full(n, 80.0); gm = np.full(n, 50, np.uint64)\n"
        "wh = rng.integers(0, n, m); bl = (wh + 1) % n; ga = np.zeros(m)",
        "core.predict_rating_two(r, d, gm, wh, bl, ga, 10, None, None, None)",
        "core.predict_rating_two(r, d, gm, wh[:10], bl[:10], ga[:10], 10, None, None, None)"),
    Row("_core.elom_rating",
        "g, n, nn = 200_000, 10000, 4; per = np.arange(g, dtype=np.uint64)\n"
        "pl = ((np.arange(g)[:, None] * 7 + np.arange(nn)) % n).astype(np.int64).ravel(); sc = rng.random(g * nn)\n"
        "base = np.linspace(1.0, 0.0, nn); r0 = np.full(n, 1500.0); z = np.zeros(n, np.uint64); zp = np.zeros(n * nn, np.uint64)",
        "core.elom_rating(per, pl, sc, base, r0, z, z, zp, 'scalar', 16.0, 0.0, 0.0, False)",
        "core.elom_rating(per[:10], pl[:10 * nn], sc[:10 * nn], base, r0, z, z, zp, 'scalar', 16.0, 0.0, 0.0, False)"),
    Row("_core.predict_rating_multi",
        "n, nr, np_ = 10000, 20000, 1000; r = rng.normal(1500, 200, n); gm = np.full(n, 50, np.uint64)\n"
        "pl = rng.integers(0, n, nr * np_)",
        "core.predict_rating_multi(r, gm, pl, nr, np_, 10, None, True)",
        "core.predict_rating_multi(r, gm, pl[:40], 10, 4, 10, None, True)"),
    Row("_core.metrics_rating",
        "nr, np_ = 6_000_000, 20; act = rng.integers(0, 3, nr) / 2.0; pred = rng.random(nr * np_)",
        "core.metrics_rating(act, pred, nr, np_, 0.01, 0.99, True)",
        "core.metrics_rating(act[:10], pred[:10 * np_], 10, np_, 0.01, 0.99, True)"),
    # ---- test security ----
    Row("_core.py_gbt",
        "m = 130000; mt = (rng.random(m) < 0.3).astype(float); pr = rng.uniform(0.1, 0.5, m)",
        "core.py_gbt(mt, pr)",
        "core.py_gbt(mt[:100], pr[:100])"),
    Row("_core.py_k_variants",
        "n, j = 1_400_000, 100; y = np.tile(binary(2000, j).ravel(), 700)",
        "core.py_k_variants(y, n, j, 0, 1)",
        "core.py_k_variants(y[:2000 * j], 2000, j, 0, 1)"),
    # ---- sampling design ----
    Row("_core.finite_population_achieved_proportion",
        "digest = 'ab' * 32",
        "core.finite_population_achieved_proportion(digest, 2 ** 40, 2_000_000, 1_000_000, 0.95)",
        "core.finite_population_achieved_proportion(digest, 1000, 100, 30, 0.95)"),
    # ---- rating range ----
    Row("_rating_range_core.paired_rating_range_evidence",
        "m = 220_000_000; a = np.arange(m, dtype=np.uint32); a %= 7; r = np.arange(m, dtype=np.uint32); r %= 9",
        "rating_range.paired_rating_range_evidence(a, r, 10)",
        "rating_range.paired_rating_range_evidence(a[:100], r[:100], 10)"),
]

EXEMPT = {
    "_core.circle_arc_middle_anchor": "six scalars in, one point out: closed form",
    "_core.finite_population_proportion_design": "at most 100,000 strata (counted before a stratum is read): about "
                                                 "0.05 s at the cap",
}
