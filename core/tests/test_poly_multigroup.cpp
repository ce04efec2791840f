/*
 * Simulates 1,200 people answering five three-category items in two groups, then checks the
 * two-group fit and the DIF sweep on those answers. The expected values come from code that shares
 * nothing with the fitter's category formula: simulate draws answers through pcm_probs, and
 * plain_marginal uses the same function to recompute the log-likelihood at the fitted parameters.
 * Later tests cover refusal messages, a group copy whose optimum lies at infinity, and items that
 * carry no information.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "poly/multigroup.hpp"
#include "quadrature.hpp"
#include "rng.hpp"

using namespace ortavel_core;
using namespace ortavel_core::poly;
using std::vector;

namespace {

constexpr std::size_t kItems = 5, kCat = 3, kPersons = 1200;

// Partial-credit probabilities from the plain formula P_k ~ exp(k a theta + c_k).
vector<double> pcm_probs(double a, const double* c, double theta) {
  vector<double> z(kCat);
  double mx = -1e300;
  for (std::size_t k = 0; k < kCat; ++k) {
    // Category 0 is the reference with score 0, so c holds only kCat - 1 values. With a = 1, theta
    // = 0 and c = {0.5, 0.2}, z becomes {0, 0.5, 0.2}.
    z[k] = static_cast<double>(k) * a * theta + (k == 0 ? 0.0 : c[k - 1]);
    mx = std::max(mx, z[k]);
  }
  double s = 0;
  // Subtracting the maximum makes every exponent zero or less and one term exactly 1, so nothing
  // overflows and the sum cannot be zero.
  for (double& v : z) s += (v = std::exp(v - mx));
  for (double& v : z) v /= s;
  return z;
}

// y is person-major: the answer of person p to item j sits at p * kItems + j, while group has one
// entry per person.
struct Data {
  vector<std::size_t> y, group;
};

// Two groups (focal N(0.4, 1.1^2)); item 1 is harder for the focal group.
Data simulate() {
  const double a[kItems] = {1.2, 0.9, 1.5, 0.7, 1.1};
  const double c[kItems][kCat - 1] = {{0.5, 0.2}, {0.0, -0.6}, {0.8, -0.3}, {-0.2, -0.4}, {0.3, -1.0}};
  // The fixed seed and the draw order (one normal, then one uniform per item for each person)
  // determine the data set; reordering the draws changes the data that the tolerances below are
  // checked on.
  Lcg64 rng(99);
  Data d;
  for (std::size_t p = 0; p < kPersons; ++p) {
    const std::size_t g = p % 2;
    const double theta = (g ? 0.4 : 0.0) + (g ? 1.1 : 1.0) * rng.normal();
    d.group.push_back(g);
    for (std::size_t j = 0; j < kItems; ++j) {
      double cj[kCat - 1] = {c[j][0], c[j][1]};
      // Lowering both parameters by 0.7 multiplies the odds of categories 1 and 2 against category
      // 0 by exp(-0.7), about 0.5, and leaves the odds between 1 and 2 alone. The DIF checks look
      // for this shift.
      if (g == 1 && j == 1) cj[0] -= 0.7, cj[1] -= 0.7;
      const vector<double> pr = pcm_probs(a[j], cj, theta);
      const double u = rng.uniform();
      std::size_t k = 0;
      // Inverse-CDF draw: k advances while u lies above the running sum. With pr = {0.2, 0.5, 0.3}
      // and u = 0.6, the sum goes from 0.2 to 0.7 and k stops at 1. The bound on k keeps rounding
      // in the sum from stepping past the last category.
      for (double run = pr[0]; k + 1 < kCat && u > run; run += pr[++k]) {
      }
      d.y.push_back(k);
    }
  }
  return d;
}

// Marginal log-likelihood at the returned parameters, recomputed plainly.
double plain_marginal(const Data& d, const TwoGroupPolyFit& f, std::optional<std::size_t> studied) {
  // The node count must equal the 21 passed to the fits, because the 1e-9 relative comparison is
  // between two sums over the same grid, not two approximations of an integral.
  const auto rule = quadrature::require_gh_rule_unidim(21, "q_theta").value();
  double total = 0;
  for (std::size_t p = 0; p < kPersons; ++p) {
    const std::size_t g = d.group[p];
    double lik = 0;
    for (std::size_t q = 0; q < rule.size(); ++q) {
      // The rule is for a standard normal, so the nodes are moved to the group's mean and spread
      // while the weights stay as they are.
      const double theta = f.mu[g] + f.sigma[g] * rule.nodes[q];
      double l = rule.weights[q];
      for (std::size_t j = 0; j < kItems; ++j) {
        // The studied item has one parameter set per group; the other items read the shared set
        // whichever group the person is in.
        const bool own = studied && j == *studied;
        const double a = own ? f.group_slope[g] : f.slope[j];
        const double* c = own ? f.group_cat_params[g].data() : f.cat_params[j].data();
        l *= pcm_probs(a, c, theta)[d.y[p * kItems + j]];
      }
      lik += l;
    }
    total += std::log(lik);
  }
  return total;
}

}  // namespace

TEST(PolyMultigroup, FitsAndLikelihoodRatio) {
  const Data d = simulate();
  const auto compact =
      fit_poly_multigroup(d.y, std::nullopt, d.group, 2, kPersons, kItems, kCat, PolyModel::Gpcm, std::nullopt, 21,
                          500, 1e-9);
  ASSERT_TRUE(compact.ok()) << compact.error();
  EXPECT_TRUE(compact->converged);
  EXPECT_EQ(compact->termination_reason, "tolerance");
  EXPECT_TRUE(compact->group_slope.empty() && compact->group_cat_params.empty());
  // Group 0 stays at mean 0 and deviation 1, which fixes the scale; the focal estimates below are
  // relative to it.
  EXPECT_EQ(std::fabs(compact->mu[0]), 0.0);
  EXPECT_EQ(compact->sigma[0], 1.0);
  EXPECT_NEAR(compact->mu[1], 0.4, 0.15);
  EXPECT_NEAR(compact->sigma[1], 1.1, 0.15);
  EXPECT_EQ(compact->loglik, compact->loglik_trace.back());
  // The trace has one entry more than the iteration count, and its last entry is the reported
  // value.
  EXPECT_EQ(compact->loglik_trace.size(), compact->n_iter + 1);
  for (std::size_t i = 1; i < compact->loglik_trace.size(); ++i)
    EXPECT_GE(compact->loglik_trace[i], compact->loglik_trace[i - 1]);
  EXPECT_NEAR(compact->loglik, plain_marginal(d, *compact, std::nullopt), 1e-9 * std::fabs(compact->loglik));

  const auto aug = fit_poly_multigroup(d.y, std::nullopt, d.group, 2, kPersons, kItems, kCat, PolyModel::Gpcm, 1,
                                       21, 500, 1e-9);
  ASSERT_TRUE(aug.ok());
  EXPECT_TRUE(aug->converged);
  EXPECT_EQ(aug->slope[1], 1.0);  // the studied item's shared vector keeps its start slope
  ASSERT_EQ(aug->group_cat_params.size(), 2u);
  EXPECT_NEAR(aug->loglik, plain_marginal(d, *aug, 1), 1e-9 * std::fabs(aug->loglik));
  // Average category parameter of group 0 minus that of group 1. Both focal values were simulated
  // 0.7 lower, so the target is 0.7, with a wide tolerance for sampling error.
  const double shift = (aug->group_cat_params[0][0] + aug->group_cat_params[0][1]) / 2 -
                       (aug->group_cat_params[1][0] + aug->group_cat_params[1][1]) / 2;
  EXPECT_NEAR(shift, 0.7, 0.3);

  const vector<std::size_t> studied = {1, 3};
  const auto rows = poly_dif_sweep(d.y, std::nullopt, d.group, 2, kPersons, kItems, kCat, PolyModel::Gpcm,
                                   std::span<const std::size_t>(studied), 21, 500, 1e-9, 0.05);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const PolyDifRow& r = (*rows)[0];
  EXPECT_EQ(r.item, 1u);
  // Freeing an item in the second group adds one slope and kCat - 1 category parameters, here 1 +
  // 2 = 3.
  EXPECT_EQ(r.df, kCat);
  // Exact equality requires the sweep to reach the same log-likelihoods as the two separate fits,
  // so its settings must stay identical to theirs.
  EXPECT_EQ(r.lr, 2.0 * (aug->loglik - compact->loglik));
  EXPECT_DOUBLE_EQ(r.effect_size, std::fabs(shift));
  EXPECT_TRUE(r.flagged_bh);
  // Item 3 was simulated with the same parameters in both groups, so its statistic should be below
  // that of item 1.
  EXPECT_LT((*rows)[1].lr, r.lr);
}

// The answers form two persons by three items, so studied item 3 is just out of range and item 2
// is the last one accepted.
TEST(PolyMultigroup, Messages) {
  const vector<std::size_t> y = {0, 1, 2, 1, 0, 1};
  const vector<std::size_t> g = {0, 1};
  auto run = [&](std::optional<std::size_t> studied, std::size_t n_groups, const vector<std::size_t>& groups) {
    return fit_poly_multigroup(y, std::nullopt, groups, n_groups, 2, 3, 3, PolyModel::Grm, studied, 21, 10, 1e-6);
  };
  EXPECT_EQ(run(3, 2, g).error(), "studied_item out of range");
  EXPECT_EQ(run(std::nullopt, 3, g).error(), "every group 0..n_groups-1 must contain at least one person: group 2 is empty");
  EXPECT_EQ(run(std::nullopt, 2, {0, 0, 1}).error(), "group_id must have length n_persons");
  EXPECT_TRUE(run(2, 2, g).ok());
}

// Item 1 answered in the top category by every focal person, item 4 by nobody: the focal copy of item 1
// is at its supremum (its cells add nothing), which is the fit with those cells masked; item 4 is left out.
TEST(PolyMultigroup, CopyAtItsSupremumAndAnItemNobodyAnswered) {
  Data d = simulate();
  // The two masks differ only in the focal answers to item 1; both hide item 4 completely. They
  // are char vectors because vector<bool> packs its bits and offers no array of bool to span.
  vector<char> seen(kPersons * kItems, 1), masked(kPersons * kItems, 1);
  for (std::size_t p = 0; p < kPersons; ++p) {
    if (d.group[p] == 1) d.y[p * kItems + 1] = kCat - 1;
    seen[p * kItems + 4] = masked[p * kItems + 4] = 0;
    if (d.group[p] == 1) masked[p * kItems + 1] = 0;
  }
  const std::span<const bool> obs(reinterpret_cast<const bool*>(seen.data()), seen.size());
  const std::span<const bool> obs_masked(reinterpret_cast<const bool*>(masked.data()), masked.size());
  const auto aug = fit_poly_multigroup(d.y, obs, d.group, 2, kPersons, kItems, kCat, PolyModel::Gpcm, 1, 21, 500, 1e-9);
  ASSERT_TRUE(aug.ok()) << aug.error();
  EXPECT_TRUE(aug->converged);
  EXPECT_EQ(aug->excluded_items, vector<std::size_t>{4});
  EXPECT_TRUE(std::isnan(aug->slope[4]) && std::isnan(aug->cat_params[4][0]));
  EXPECT_TRUE(std::isnan(aug->group_slope[1]));
  const double inf = std::numeric_limits<double>::infinity();
  // Infinite parameters encode certainty of the top category: the middle one has probability 0 and
  // the last one 1. The slope then has no value to settle on, hence the NaN above.
  EXPECT_EQ(aug->group_cat_params[1], (vector<double>{-inf, inf}));
  EXPECT_TRUE(std::isfinite(aug->group_slope[0]));
  const auto without = fit_poly_multigroup(d.y, obs_masked, d.group, 2, kPersons, kItems, kCat, PolyModel::Gpcm, 1,
                                           21, 500, 1e-9);
  ASSERT_TRUE(without.ok());
  // A certain answer contributes log 1 = 0, so keeping or masking those cells should give nearly
  // the same total.
  EXPECT_NEAR(aug->loglik, without->loglik, 1e-3);
  // With the cells masked there is no data for the copy, so its category parameters are NaN too,
  // unlike the infinities that mark a supremum.
  EXPECT_TRUE(std::isnan(without->group_slope[1]) && std::isnan(without->group_cat_params[1][0]));

}

TEST(PolyMultigroup, EveryItemLeftOutIsRefusedNamingThem) {
  // Each row of three is one person, and every row reads 0, 2, 1, so each item shows a single
  // category and none can be estimated.
  const vector<std::size_t> y = {0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1};
  const vector<std::size_t> g = {0, 1, 0, 1};
  vector<char> seen(y.size(), 1);
  // Hiding item 2 from everyone moves it from the single-category list to the answered-by-nobody
  // list in the message expected from the sweep.
  for (std::size_t p = 0; p < 4; ++p) seen[p * 3 + 2] = 0;
  const std::span<const bool> obs(reinterpret_cast<const bool*>(seen.data()), seen.size());
  EXPECT_EQ(fit_poly_multigroup(y, std::nullopt, g, 2, 4, 3, 3, PolyModel::Grm, std::nullopt, 21, 10, 1e-6).error(),
            "no response is left to fit after leaving out items 0, 1, 2 (each answered in one category by everyone)");
  EXPECT_EQ(poly_dif_sweep(y, obs, g, 2, 4, 3, 3, PolyModel::Grm, std::nullopt, 21, 10, 1e-6, 0.05).error(),
            "no response is left to fit after leaving out items 0, 1 (each answered in one category by everyone) and "
            "item 2 (answered by nobody)");
}
