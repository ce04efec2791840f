/*
 * Checks the numerical stages of a marginal maximum-likelihood fit, from log-probability tables
 * through the E-step's expected counts to the item and population M-steps, and then axis alignment
 * and parameter counting. Grids and contexts fix the cell layout that tables and counts share, so
 * a context index is followed by item, theta node and xi node. M-step tests skip the E-step and
 * write expected counts directly, from parameters the optimiser must then recover. Contexts hold
 * the population values they were built with, so they are rebuilt whenever those values move.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "lanes.hpp"
#include "marginal/driver.hpp"
#include "marginal/estep.hpp"
#include "marginal/mstep.hpp"
#include "marginal/tables.hpp"

using namespace ortavel_core;
using namespace ortavel_core::marginal;

namespace {

// The fixed 1e-3 is the constant added under the square root of the latent distance, as the
// formula check in the tables test shows.
ModelSpec spec_of(std::size_t n_persons, std::size_t n_items, std::size_t n_dims, std::size_t latent_dim,
                  ModelType model) {
  return ModelSpec{n_persons, n_items, n_dims, latent_dim, 1e-3, model};
}

}  // namespace

TEST(MarginalTables, WorkerFillMatchesSerialFillAndFormula) {
  // 8 groups x 13 items x 21 theta x 25 xi = 54,600 cells (serial); 10 groups = 68,250 (workers).
  const std::size_t ni = 13, nd = 2, ld = 2;
  auto grids = build_grids(ModelType::KVD2PLM, ld, 21, XiRule::gauss_hermite(5));
  ASSERT_TRUE(grids);
  std::vector<double> alpha(ni), b(ni), zeta(ni * ld);
  std::vector<std::size_t> fid(ni);
  for (std::size_t i = 0; i < ni; ++i) {
    alpha[i] = 0.1 * static_cast<double>(i) - 0.5;
    b[i] = std::sin(static_cast<double>(i));
    zeta[i * ld] = 0.3 * std::cos(static_cast<double>(i));
    zeta[i * ld + 1] = -0.2 * static_cast<double>(i % 3);
    // Items alternate between the two dimensions: even items load on 0, odd items on 1.
    fid[i] = i % nd;
  }
  for (std::size_t groups : {8u, 10u}) {
    std::vector<double> means(groups * nd), sds(groups * nd);
    for (std::size_t k = 0; k < means.size(); ++k) {
      means[k] = 0.1 * static_cast<double>(k);
      sds[k] = 1.0 + 0.05 * static_cast<double>(k);
    }
    std::vector<double> offsets(groups * ni, 0.25);
    const Contexts ctx = build_contexts(PopulationKind::MultiGroup, groups, means, sds, nd, 0.0, 15);
    const ModelSpec spec = spec_of(0, ni, nd, ld, ModelType::KVD2PLM);
    const ItemLogProbTables t =
        build_tables_offset(alpha, b, zeta, spec, 0.3, fid, ctx, *grids, std::span<const double>(offsets));
    const std::size_t c = grids->cell();
    ASSERT_EQ(t.logp1.size(), groups * ni * c);
    // c0 starts at 7.0 rather than 0 so that a fill which added to old contents, instead of
    // overwriting them, would fail the comparison below.
    std::vector<double> p1(t.logp1.size()), p0(t.logp0.size()), c0(t.c0.size(), 7.0);
    std::vector<double> slopes(ni);
    // Slopes are stored as logs in alpha, while the range fill takes them already exponentiated.
    for (std::size_t i = 0; i < ni; ++i) slopes[i] = std::exp(alpha[i]);
    const auto L = latent_interaction_table(zeta, InteractionKind::Distance, ld, ni, grids->xi_points, 0.3, 1e-3,
                                            grids->n_xi);
    fill_tables_context_range(p1, p0, c0, 0, groups, slopes, b, L, fid, ctx, *grids, ni, nd,
                              std::span<const double>(offsets));
    // Exact equality, not a tolerance: splitting the work by context must not change a single
    // result.
    EXPECT_EQ(t.logp1, p1);
    EXPECT_EQ(t.logp0, p0);
    EXPECT_EQ(t.c0, c0);
    // One cell against the logit formula: group 3, item 4, theta node 6, xi node 11.
    const std::size_t s = 3, i = 4, tn = 6, k = 11, d = fid[i];
    const double* x = grids->xi_points.data() + k * ld;
    const double dist = std::sqrt(1e-3 + std::pow(zeta[i * ld] - x[0], 2) + std::pow(zeta[i * ld + 1] - x[1], 2));
    const double eta = b[i] + std::exp(alpha[i]) * (means[s * nd + d] + sds[s * nd + d] * grids->theta_nodes[tn]) -
                       std::exp(0.3) * dist + 0.25;
    // The xi node varies fastest, then theta, then item, then group: here ((3 * 13 + 4) * 21 + 6)
    // * 25 + 11 = 22736.
    const std::size_t cell = ((s * ni + i) * grids->n_theta + tn) * grids->n_xi + k;
    // The two logs are of the logistic function at eta and at -eta; log1p keeps precision when the
    // probability is close to 1.
    EXPECT_NEAR(t.logp1[cell], -std::log1p(std::exp(-eta)), 1e-14);
    EXPECT_NEAR(t.logp0[cell], -std::log1p(std::exp(eta)), 1e-14);
    double sum0 = 0.0;
    // c0 is indexed by dimension instead of item and holds the log-probability of answering 0 to
    // every item on that dimension. Item 4 is on dimension 0, so the sum runs over items 0, 2,
    // ..., 12.
    for (std::size_t j = d; j < ni; j += nd) sum0 += t.logp0[((s * ni + j) * grids->n_theta + tn) * grids->n_xi + k];
    EXPECT_NEAR(t.c0[((s * nd + d) * grids->n_theta + tn) * grids->n_xi + k], sum0, 1e-12);
  }
}

TEST(MarginalEStep, PersonWithEveryItemMissing) {
  const std::size_t ni = 3;
  auto grids = build_grids(ModelType::MIRT, 1, 11, XiRule::gauss_hermite(3));
  ASSERT_TRUE(grids);
  const std::vector<double> y{1, 0, 1, 0, 0, 0};
  const bool obs_raw[] = {true, true, true, false, false, false};
  const std::span<const bool> observed(obs_raw, 6);
  const ResponseIndex idx = index_responses(y, observed, 2, ni);
  EXPECT_EQ(idx.positives(0).size(), 2u);
  EXPECT_TRUE(idx.positives(1).empty());
  EXPECT_EQ(idx.missing(1).size(), 3u);
  const std::vector<std::size_t> fid(ni, 0);
  const ModelSpec spec = spec_of(2, ni, 1, 1, ModelType::MIRT);
  const Contexts ctx = build_contexts(PopulationKind::Single, 0, {}, {}, 1, 0.0, 15);
  const std::vector<double> alpha{0.2, -0.1, 0.4}, b{0.5, -1.0, 0.0}, zeta(3, 0.0);
  const ItemLogProbTables t = build_tables_offset(alpha, b, zeta, spec, -30.0, fid, ctx, *grids, std::nullopt);
  PersonScratch sc(1, *grids);
  // With no answers the likelihood is 1 at every node, so the marginal is the sum of the prior
  // weights, 1, and its log is 0.
  EXPECT_NEAR(person_pass(1, 0, t, idx, fid, *grids, sc), 0.0, 1e-12);
  const EStep es = e_step(t, idx, fid, spec, PopulationSpec::single(), ctx, *grids, ZeroInflation{});
  // Person 1 adds its prior (the theta weights) to nbar and mbar of every item, nothing to rbar.
  PersonScratch sc0(1, *grids);
  // Sizes follow from the grid: 11 theta nodes with a single xi node for nbar, and 3 items x 11
  // for rbar and mbar.
  EStepCounts only0{std::vector<double>(11, 0.0), std::vector<double>(33, 0.0), std::vector<double>(33, 0.0)};
  // person_pass must run first: its log-likelihood and the scratch it fills are what
  // accumulate_person turns into counts.
  const double ll0 = person_pass(0, 0, t, idx, fid, *grids, sc0);
  accumulate_person(0, 0, idx, fid, 1, ni, *grids, 1.0, ll0, sc0, only0);
  double total = 0.0;
  for (std::size_t k = 0; k < 11; ++k) {
    const double w = std::exp(grids->theta_log_weights[k]);
    // nbar holds both persons, so taking away person 0's share leaves person 1's. mbar below needs
    // no subtraction, because person 0 has no missing answers.
    EXPECT_NEAR(es.counts.nbar[k] - only0.nbar[k], w, 1e-14);
    for (std::size_t i = 0; i < ni; ++i) {
      EXPECT_NEAR(es.counts.mbar[i * 11 + k], w, 1e-14);
      EXPECT_EQ(es.counts.rbar[i * 11 + k], only0.rbar[i * 11 + k]);
    }
    total += only0.nbar[k];
  }
  // The posterior of one person sums to 1 over the nodes.
  EXPECT_NEAR(total, 1.0, 1e-14);
  EXPECT_DOUBLE_EQ(es.loglik, ll0 + person_pass(1, 0, t, idx, fid, *grids, sc));
}

namespace {

// One item, one person and two latent dimensions with all expected counts at zero, so that a test
// sets only the counts it needs and otherwise sees the penalties alone.
struct ItemProblem {
  Grids grids;
  Contexts ctx = build_contexts(PopulationKind::Single, 0, {}, {}, 1, 0.0, 15);
  ModelSpec spec;
  std::vector<std::size_t> fid{0};
  PenaltySpec pen{0, 0, 1.0, 0.25, 1.0, 1.0, 0.5, 0.5};
  EStepCounts counts;
  explicit ItemProblem(ModelType model) : spec(spec_of(1, 1, 1, 2, model)) {
    grids = *build_grids(model, 2, 11, XiRule::gauss_hermite(3));
    const std::size_t c = grids.cell();
    counts.nbar.assign(c, 0.0);
    counts.rbar.assign(c, 0.0);
    counts.mbar.assign(c, 0.0);
  }
  QInputs inputs() const { return QInputs{counts, ctx, grids, spec, fid, pen, std::nullopt}; }
};

}  // namespace

TEST(MarginalMStep, ItemWithoutAnswersFollowsThePenalties) {
  ItemProblem pr(ModelType::KVD2PLM);
  std::vector<double> alpha{2.0}, b{-1.5}, zeta{0.8, -0.6};
  // With zero counts the objective is the penalty alone, whose optimum is b = 0, log slope 0.5 and
  // zeta at the origin; the start is well away from all three.
  m_step_items(pr.inputs(), alpha, b, zeta, 0.0, 4, nullptr);
  EXPECT_LT(std::fabs(b[0]), 1e-6);
  EXPECT_NEAR(alpha[0], 0.5, 1e-6);
  EXPECT_LT(std::fabs(zeta[0]) + std::fabs(zeta[1]), 1e-6);
  // At the exact optimum the predicted increase is 0: no trial, nothing changes.
  std::vector<double> a2{0.5}, b2{0.0}, z2{0.0, 0.0};
  m_step_items(pr.inputs(), a2, b2, z2, 0.0, 4, nullptr);
  EXPECT_EQ(a2[0], 0.5);
  EXPECT_EQ(b2[0], 0.0);
  EXPECT_EQ(z2, (std::vector<double>{0.0, 0.0}));
}

TEST(MarginalMStep, SlopeIsClampedAndStepsAreCounted) {
  ItemProblem pr(ModelType::MIRT);
  pr.pen = PenaltySpec{};  // no ridge: a perfectly separating item wants an infinite slope
  const std::size_t nt = pr.grids.n_theta;
  for (std::size_t t = 0; t < nt; ++t) {
    pr.counts.nbar[t] = 100.0;
    // Everyone above 0 answers 1 and everyone else answers 0, so the likelihood keeps rising as
    // the slope grows.
    pr.counts.rbar[t] = pr.grids.theta_nodes[t] > 0.0 ? 100.0 : 0.0;
  }
  std::vector<double> alpha{2.9}, b{0.0}, zeta{0.0, 0.0};
  // Repeated calls carry on from the updated values. The log slope starts at 2.9 and must stop at
  // exactly 3.0, a slope of about 20.
  for (int r = 0; r < 20; ++r) m_step_items(pr.inputs(), alpha, b, zeta, -30.0, 4, nullptr);
  EXPECT_EQ(alpha[0], 3.0);
  // With m_steps = 1 an item takes exactly one Newton step: its objective rises, but less than
  // after the four steps of m_steps = 4.
  std::vector<double> a1{0.0}, b1{0.5}, z1{0.0, 0.0}, a4 = a1, b4 = b1, z4 = z1;
  // The counts are now the expected ones for slope 1.3 and intercept 0.2, so the maximum is known:
  // alpha = log 1.3, about 0.262, and b = 0.2.
  for (std::size_t t = 0; t < nt; ++t) pr.counts.rbar[t] = 100.0 / (1.0 + std::exp(-(0.2 + 1.3 * pr.grids.theta_nodes[t])));
  // Q is taken before the steps, because m_step_items overwrites the parameters in place.
  const double q0 = item_q(pr.inputs(), 0, z1, a1[0], b1[0], -30.0);
  m_step_items(pr.inputs(), a1, b1, z1, -30.0, 1, nullptr);
  m_step_items(pr.inputs(), a4, b4, z4, -30.0, 4, nullptr);
  const double q1 = item_q(pr.inputs(), 0, z1, a1[0], b1[0], -30.0);
  const double q4 = item_q(pr.inputs(), 0, z4, a4[0], b4[0], -30.0);
  EXPECT_GT(q1, q0);
  EXPECT_GT(q4, q1);
  EXPECT_NEAR(std::exp(a4[0]), 1.3, 1e-3);
  EXPECT_NEAR(b4[0], 0.2, 1e-3);
  std::vector<double> a0 = a1;
  m_step_items(pr.inputs(), a0, b1, z1, -30.0, 0, nullptr);  // m_steps 0: no step at all
  EXPECT_EQ(a0, a1);
}

namespace {

// Two MIRT items answered in each context s as a model whose trait there is m_s + sd_s x at theta node x
// would answer them: Q of the population is largest at (m_s, sd_s), where every cell's fitted probability
// is its observed share.
struct PopulationProblem {
  Grids grids = *build_grids(ModelType::MIRT, 1, 11, XiRule::gauss_hermite(3));
  ModelSpec spec = spec_of(1, 2, 1, 1, ModelType::MIRT);
  std::vector<std::size_t> fid{0, 0};
  PenaltySpec pen{};
  std::vector<double> alpha{0.3, -0.2}, b{0.4, -0.7}, zeta{0.0, 0.0};
  EStepCounts counts;
  Contexts ctx;
  // Leaves ctx at its default: a caller has to assign it before inputs() or q() is used for a step
  // or a value. The generating means and SDs shape only the counts, so the fit can start
  // elsewhere.
  PopulationProblem(std::span<const double> m, std::span<const double> sd, double mass) {
    const std::size_t c = grids.cell(), n_ctx = m.size();
    counts.nbar.assign(n_ctx * c, 0.0);
    counts.mbar.assign(n_ctx * 2 * c, 0.0);
    counts.rbar.assign(n_ctx * 2 * c, 0.0);
    for (std::size_t s = 0; s < n_ctx; ++s)
      for (std::size_t t = 0; t < c; ++t) {
        // The prior weights sum to 1, so each context holds mass persons in total, spread over the
        // theta nodes.
        counts.nbar[s * c + t] = mass * std::exp(grids.theta_log_weights[t]);
        for (std::size_t i = 0; i < 2; ++i) {
          const double eta = b[i] + std::exp(alpha[i]) * (m[s] + sd[s] * grids.theta_nodes[t]);
          // Expected positives are the node's count times the logistic probability. Context 1,
          // item 1, node 4 lands in (1 * 2 + 1) * 11 + 4 = 37.
          counts.rbar[(s * 2 + i) * c + t] = counts.nbar[s * c + t] / (1.0 + std::exp(-eta));
        }
      }
  }
  QInputs inputs() const { return QInputs{counts, ctx, grids, spec, fid, pen, std::nullopt}; }
  // Sums Q over both items, since a population value moves the fit of each; the latent dimension
  // is 1, so each item owns one entry of zeta.
  double q() const {
    return item_q(inputs(), 0, std::span(zeta).first(1), alpha[0], b[0], -30.0) +
           item_q(inputs(), 1, std::span(zeta).last(1), alpha[1], b[1], -30.0);
  }
};

}  // namespace

TEST(MarginalMStep, PopulationStepsReachTheMaximumOfQOrHoldABound) {
  // Groups: 0 the reference (never moved), 1 answering as N(0.7, 1.4^2), 2 with no mass, 3 as an SD of
  // 0.04, below the floor 0.1.
  const std::vector<double> m{0.0, 0.7, 0.0, -0.5}, sd{1.0, 1.4, 1.0, 0.04};
  PopulationProblem pr(m, sd, 100.0);
  for (std::size_t t = 0; t < pr.grids.cell(); ++t) pr.counts.nbar[2 * pr.grids.cell() + t] = 0.0;
  const PopulationSpec groups = PopulationSpec::multi_group(4, std::vector<std::size_t>{});
  // Starting values differ from the generating ones in groups 1 and 3. Group 2 starts at odd
  // values, so that any movement would show.
  std::vector<double> mu{0.0, 0.3, -0.4, 0.0}, sigma{1.0, 2.0, 1.5, 1.0};
  double sigma_u = 0.0;
  pr.ctx = build_contexts(PopulationKind::MultiGroup, 4, mu, sigma, 1, 0.0, 15);
  const double q0 = pr.q();
  for (int r = 0; r < 30; ++r) {
    // Each round must see the mu and sigma that the previous round wrote, so the contexts are
    // rebuilt before the step.
    pr.ctx = build_contexts(PopulationKind::MultiGroup, 4, mu, sigma, 1, 0.0, 15);
    m_step_population(pr.inputs(), groups, pr.alpha, pr.b, pr.zeta, -30.0, 4, mu, sigma, sigma_u);
  }
  EXPECT_EQ(mu[0], 0.0);
  EXPECT_EQ(sigma[0], 1.0);
  EXPECT_NEAR(mu[1], 0.7, 1e-6);  // to where a step's gain is within the rounding of Q
  EXPECT_NEAR(sigma[1], 1.4, 1e-6);
  EXPECT_EQ(mu[2], -0.4);  // nothing to estimate from
  EXPECT_EQ(sigma[2], 1.5);
  EXPECT_EQ(sigma[3], kSdFloor);
  pr.ctx = build_contexts(PopulationKind::MultiGroup, 4, mu, sigma, 1, 0.0, 15);
  EXPECT_GT(pr.q(), q0);
  // Only group 3 ends on a bound, and it is the floor, so ceiling is false.
  const auto held = population_sd_held(pr.inputs(), groups, pr.alpha, pr.b, pr.zeta, -30.0, mu, sigma, sigma_u);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->group, 3u);
  EXPECT_FALSE(held->ceiling);

  // Clusters: context s shifts the trait by sigma_u z_s; answered as sigma_u 3 (inside the box) and 12
  // (beyond the ceiling 10).
  const Contexts nodes = build_contexts(PopulationKind::MultiLevel, 4, {}, {}, 1, 1.0, 7);
  for (const double target : {3.0, 12.0}) {
    std::vector<double> cm(nodes.n_ctx), csd(nodes.n_ctx, 1.0);
    // Uses the standard nodes z_s from the contexts above, so the generating shift is target *
    // z_s, whatever sigma_u the fit currently has.
    for (std::size_t s = 0; s < nodes.n_ctx; ++s) cm[s] = target * nodes.u_nodes[s];
    PopulationProblem cl(cm, csd, 50.0);
    const PopulationSpec clusters = PopulationSpec::multi_level(4, {});
    sigma_u = 2.0;
    for (int r = 0; r < 30; ++r) {
      cl.ctx = build_contexts(PopulationKind::MultiLevel, 4, {}, {}, 1, sigma_u, 7);
      m_step_population(cl.inputs(), clusters, cl.alpha, cl.b, cl.zeta, -30.0, 4, mu, sigma, sigma_u);
    }
    // A target of 3 is recovered as 3, while 12 stops at the ceiling 10; only the second is then
    // reported as held.
    EXPECT_NEAR(sigma_u, std::min(target, kSdCeiling), 1e-6);
    cl.ctx = build_contexts(PopulationKind::MultiLevel, 4, {}, {}, 1, sigma_u, 7);
    EXPECT_EQ(population_sd_held(cl.inputs(), clusters, cl.alpha, cl.b, cl.zeta, -30.0, mu, sigma, sigma_u)
                  .has_value(),
              target > kSdCeiling);
  }
  sigma_u = 0.7;
  m_step_population(pr.inputs(), PopulationSpec::multi_level(0, {}), pr.alpha, pr.b, pr.zeta, -30.0, 4, mu, sigma,
                    sigma_u);
  EXPECT_EQ(sigma_u, 0.7);  // no clusters: nothing to estimate from
  // A mean of 1 is capped at 0.999, and an empty sample gives 0 instead of dividing by zero.
  EXPECT_EQ(update_pi(std::vector<double>{1.0, 1.0}, 2), 0.999);
  EXPECT_EQ(update_pi(std::vector<double>{}, 0), 0.0);
}

TEST(MarginalAlign, PrincipalAxesAndOrientation) {
  std::vector<double> zeta{1.0, 1.0, -2.0, -2.1, 0.5, -0.4}, xi{0.3, -0.7, 1.0, 2.0};
  const std::vector<double> z0 = zeta, x0 = xi;
  // Rotates zeta and xi in place with the same orthogonal map; the copies above are kept for the
  // inner-product check.
  pca_align(zeta, xi, 3, 2, 2);
  double c00 = 0, c01 = 0, c11 = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Second moments about the origin, with no mean removed: the new axes are principal axes of
    // the raw coordinates, so their cross moment is 0 and the first is the larger.
    c00 += zeta[2 * i] * zeta[2 * i];
    c01 += zeta[2 * i] * zeta[2 * i + 1];
    c11 += zeta[2 * i + 1] * zeta[2 * i + 1];
  }
  EXPECT_NEAR(c01, 0.0, 1e-12);
  EXPECT_GT(c00, c11);
  EXPECT_GT(zeta[2], 0.0);  // item 1 has the largest first coordinate in magnitude
  // A rotation or reflection keeps every item-person inner product.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t p = 0; p < 2; ++p)
      EXPECT_NEAR(zeta[2 * i] * xi[2 * p] + zeta[2 * i + 1] * xi[2 * p + 1],
                  z0[2 * i] * x0[2 * p] + z0[2 * i + 1] * x0[2 * p + 1], 1e-12);
  std::vector<double> z1{0.5, -0.9, 0.9}, x1{0.25};
  pca_align(z1, x1, 3, 1, 1);  // first largest |zeta| is -0.9: flip everything
  EXPECT_EQ(z1, (std::vector<double>{-0.5, 0.9, -0.9}));
  EXPECT_EQ(x1, (std::vector<double>{-0.25}));
  std::vector<double> z2{0.0, 0.0}, x2{-1.0};
  pca_align(z2, x2, 2, 1, 1);  // a largest value of 0 counts as positive
  EXPECT_EQ(x2, (std::vector<double>{-1.0}));
}

TEST(MarginalCount, FreeParameters) {
  const auto count = [](ModelType m, std::size_t ld, const PopulationSpec& pop,
                        const std::optional<Anchors>& an = std::nullopt, std::size_t nd = 1) {
    return n_free_parameters(ModelSpec{100, 20, nd, ld, 1e-3, m}, pop, an);
  };
  const PopulationSpec single = PopulationSpec::single();
  // Each of 20 items has a slope, an intercept and two positions, plus one shared weight: 20 * 4 +
  // 1 = 81. The next cases drop the positions and weight (40), the slopes (61) or the weight alone
  // (80).
  EXPECT_EQ(count(ModelType::KVD2PLM, 2, single), 81u);
  EXPECT_EQ(count(ModelType::MIRT, 2, single), 40u);
  EXPECT_EQ(count(ModelType::KVDRM, 2, single), 61u);
  EXPECT_EQ(count(ModelType::BIFAC2PLM, 2, single), 80u);
  // Two groups besides the reference, each with a mean and an SD on two dimensions, add 8 to the
  // 40 item parameters. Zero groups must add nothing, and clusters add one SD.
  EXPECT_EQ(count(ModelType::MIRT, 1, PopulationSpec::multi_group(3, {}), std::nullopt, 2), 48u);
  EXPECT_EQ(count(ModelType::MIRT, 1, PopulationSpec::multi_group(0, {})), 40u);
  EXPECT_EQ(count(ModelType::MIRT, 1, PopulationSpec::multi_level(5, {})), 41u);
  Anchors an;
  an.fixed.assign(20, 0);
  an.fixed[0] = an.fixed[7] = 1;
  // Two of 20 items are fixed, leaving 18 * 4, plus the shared weight and a free mean and SD on
  // each of two dimensions: 77. Setting an.tau next removes the weight too.
  EXPECT_EQ(count(ModelType::KVD2PLM, 2, PopulationSpec::single_free(), an, 2), 18u * 4 + 1 + 4);
  an.tau = 0.1;
  EXPECT_EQ(count(ModelType::KVD2PLM, 2, single, an), 18u * 4);
}

// The E-step's counts and log-likelihood carry the same bits at every vector width: row lengths that
// are and are not whole eight-lane vectors (21 theta nodes alone, 21 x 9 with xi), missing cells.
TEST(MarginalEStep, SameBitsAtEveryVectorWidth) {
  const std::size_t np = 300, ni = 7;
  std::vector<double> y(np * ni);
  // Held as char because std::vector<bool> packs its values and offers no contiguous array for a
  // span.
  std::vector<char> obs_raw(np * ni);
  for (std::size_t c = 0; c < y.size(); ++c) {
    y[c] = (c * 2654435761u) % 7 < 3 ? 1.0 : 0.0;
    // One cell in eleven is missing, starting with item 3 of person 0; as 11 and 7 share no
    // factor, the gaps move across the items.
    obs_raw[c] = c % 11 != 3;
  }
  const std::span<const bool> observed(reinterpret_cast<const bool*>(obs_raw.data()), obs_raw.size());
  const ResponseIndex idx = index_responses(y, observed, np, ni);
  const std::vector<std::size_t> fid(ni, 0);
  const Contexts ctx = build_contexts(PopulationKind::Single, 0, {}, {}, 1, 0.0, 15);
  std::vector<double> alpha(ni), b(ni), zeta(2 * ni);
  for (std::size_t i = 0; i < ni; ++i) {
    alpha[i] = 0.1 * static_cast<double>(i) - 0.3;
    b[i] = std::sin(static_cast<double>(i));
    zeta[2 * i] = 0.2 * std::cos(static_cast<double>(i));
    zeta[2 * i + 1] = -0.1 * static_cast<double>(i % 3);
  }
  for (const auto& [model, ld] :
       {std::pair{ModelType::MIRT, std::size_t{1}}, std::pair{ModelType::KVD2PLM, std::size_t{2}}}) {
    auto grids = build_grids(model, ld, 21, XiRule::gauss_hermite(3));
    ASSERT_TRUE(grids);
    const ModelSpec spec = spec_of(np, ni, 1, ld, model);
    // Built once, before any cap, so the runs below read identical tables and only the E-step's
    // own width varies.
    const ItemLogProbTables t = build_tables_offset(alpha, b, zeta, spec, 0.2, fid, ctx, *grids, std::nullopt);
    const EStep widest = e_step(t, idx, fid, spec, PopulationSpec::single(), ctx, *grids, ZeroInflation{});
    EXPECT_TRUE(std::isfinite(widest.loglik));
    for (std::size_t lanes : {4, 2}) {
      // The cap is not an argument of e_step but a setting that stays in force across calls.
      lanes::cap_lanes(lanes);
      const EStep narrow = e_step(t, idx, fid, spec, PopulationSpec::single(), ctx, *grids, ZeroInflation{});
      // Plain equality on purpose: sums must be added in the same order at every width, since
      // floating-point addition is not associative.
      EXPECT_EQ(narrow.loglik, widest.loglik) << lanes;
      EXPECT_EQ(narrow.counts.nbar, widest.counts.nbar) << lanes;
      EXPECT_EQ(narrow.counts.rbar, widest.counts.rbar) << lanes;
      EXPECT_EQ(narrow.counts.mbar, widest.counts.mbar) << lanes;
    }
    // Puts the cap back to eight lanes; otherwise the next model's widest run, and later tests in
    // the same process, would stay at two.
    lanes::cap_lanes(8);
  }
}
