/*
 * Checks the integration nodes for a latent space and the inverse normal CDF they depend on.
 * build_xi_nodes turns a Gauss-Hermite, Halton or Monte Carlo rule into a flat point array, with
 * the coordinates of one point adjacent, plus one log weight per point. Halton points pass through
 * inv_normal_cdf, while Monte Carlo points come straight from pairs of uniforms. The tests rebuild
 * both from a small local generator, so the order in which random numbers are drawn is part of
 * what is fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "nodes.hpp"
#include "quadrature.hpp"

using namespace ortavel_core;
using nodes::build_xi_nodes;
using nodes::inv_normal_cdf;

namespace {

// Plain restatement of the library generator: x <- x * 6364136223846793005 + 1442695040888963407.
struct RefLcg {
  // The state advances before it is used, so the seed itself is not output. Unsigned arithmetic
  // wraps modulo 2^64, which the recurrence relies on.
  std::uint64_t s;
  double uniform() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits and divides by 2^53, which gives an exact double in [0, 1). Zero is
    // possible, one is not.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

double sum_exp(const std::vector<double>& lw) {
  double s = 0.0;
  for (double v : lw) s += std::exp(v);
  return s;
}

}  // namespace

TEST(Nodes, TensorGridOrderAndWeights) {
  auto set = build_xi_nodes(XiRule::gauss_hermite(3), 2);
  ASSERT_TRUE(set.ok());
  auto rule = quadrature::resolve_gh_rule(3).value();
  ASSERT_EQ(set->n_points(), 9u);
  ASSERT_EQ(set->points.size(), 18u);
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t a = 0; a < 3; ++a) {
      const std::size_t p = b * 3 + a;  // first dimension varies fastest
      EXPECT_EQ(set->points[2 * p], rule.nodes[a]);
      EXPECT_EQ(set->points[2 * p + 1], rule.nodes[b]);
      // The comparison is exact, so the sum must start at 0.0 and add the dimensions in this
      // order; another order could differ in the last bit.
      EXPECT_EQ(set->log_weights[p], 0.0 + std::log(rule.weights[a]) + std::log(rule.weights[b]));
    }
  }
  EXPECT_NEAR(sum_exp(set->log_weights), 1.0, 1e-14);

  auto cube = build_xi_nodes(XiRule::gauss_hermite(7), 3);
  ASSERT_TRUE(cube.ok());
  ASSERT_EQ(cube->n_points(), 343u);
  EXPECT_NEAR(sum_exp(cube->log_weights), 1.0, 1e-14);
  auto r7 = quadrature::resolve_gh_rule(7).value();
  // The index is 2 + 35 + 294 = 331 out of 343. Three different digits make a swap of dimensions
  // show up.
  const std::size_t p = 2 + 7 * 5 + 49 * 6;  // digits (2, 5, 6)
  EXPECT_EQ(cube->points[3 * p], r7.nodes[2]);
  EXPECT_EQ(cube->points[3 * p + 1], r7.nodes[5]);
  EXPECT_EQ(cube->points[3 * p + 2], r7.nodes[6]);
}

TEST(Nodes, FailuresInCheckOrder) {
  using K = marginal::XiRuleKind;
  struct Case {
    XiRule rule;
    std::size_t dim;
    const char* message;
  };
  // Most rows break more than one rule, and the message shows which check runs first. For example,
  // monte_carlo(0, 1) in dimension 9 reports the dimension, not the count. The size 4294967296 is
  // 2^32, which would turn into 0 if it were narrowed to 32 bits before the check.
  const Case cases[] = {
      {XiRule::gauss_hermite(7), 0, "latent_dim must be in 1..=8 for latent-space nodes"},
      {XiRule::monte_carlo(0, 1), 9, "latent_dim must be in 1..=8 for latent-space nodes"},
      {XiRule::gauss_hermite(0), 5, "unsupported quadrature size 0"},  // the rule is resolved first
      {XiRule::gauss_hermite(4294967296u), 2, "unsupported quadrature size 4294967296"},
      {XiRule::gauss_hermite(7), 4, "tensor Gauss-Hermite supports latent_dim <= 3; use Halton/MonteCarlo"},
      {XiRule::halton(0, 0), 7, "Halton rule needs n >= 1"},  // the count before the dimension
      {XiRule::halton(1000001, 0), 7, "Halton rule supports at most 1000000 points; got 1000001"},
      {XiRule::halton(10, 0), 7, "Halton rule supports latent_dim <= 6"},
      {XiRule{K::MonteCarlo, 0, 0, 1}, 2, "MonteCarlo rule needs n >= 1"},
      {XiRule::monte_carlo(1000001, 3), 2, "MonteCarlo rule supports at most 1000000 points; got 1000001"},
  };
  for (const auto& c : cases) {
    auto r = build_xi_nodes(c.rule, c.dim);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Both dimension limits are inclusive: 8 for Monte Carlo, 6 for Halton.
  EXPECT_TRUE(build_xi_nodes(XiRule::monte_carlo(5, 3), 8).ok());
  EXPECT_TRUE(build_xi_nodes(XiRule::halton(5, 3), 6).ok());
}

TEST(Nodes, HaltonUnshiftedMatchesScipy) {
  // scipy.stats.qmc.Halton(d=3, scramble=False).random(6)[1:]: the sequence from index 1.
  const double ref[5][3] = {{0.5, 0.3333333333333333, 0.2},
                            {0.25, 0.6666666666666666, 0.4},
                            {0.75, 0.1111111111111111, 0.6000000000000001},
                            {0.125, 0.4444444444444444, 0.8},
                            {0.625, 0.7777777777777777, 0.04}};
  auto set = build_xi_nodes(XiRule::halton(5, 0), 3);
  ASSERT_TRUE(set.ok());
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(set->points[i * 3 + j], inv_normal_cdf(ref[i][j]), 1e-14) << i << j;
  // Base 2 fractions are exact in binary, so the first dimension can be compared without a
  // tolerance.
  EXPECT_EQ(set->points[0], 0.0);
  EXPECT_EQ(set->points[3], inv_normal_cdf(0.25));
  EXPECT_EQ(set->points[6], inv_normal_cdf(0.75));
  for (double lw : set->log_weights) EXPECT_EQ(lw, -std::log(5.0));
}

TEST(Nodes, HaltonSeedShiftsEachDimensionOnce) {
  const std::uint64_t seed = 12345;
  RefLcg g{seed};
  // A braced list is evaluated left to right, so dimension 0 takes the first draw. The same two
  // shifts then serve all the points.
  const double shift[2] = {g.uniform(), g.uniform()};
  auto set = build_xi_nodes(XiRule::halton(4, seed), 2);
  ASSERT_TRUE(set.ok());
  const double base[4][2] = {{0.5, 1.0 / 3}, {0.25, 2.0 / 3}, {0.75, 1.0 / 9}, {0.125, 4.0 / 9}};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) {
      double u = base[i][j] + shift[j];
      // The shift is taken modulo 1: 0.75 with a shift of 0.4 gives 1.15 and wraps to 0.15.
      if (u >= 1.0) u -= 1.0;
      EXPECT_NEAR(set->points[i * 2 + j], inv_normal_cdf(u), 1e-12) << i << j;
    }
  }
}

TEST(Nodes, MonteCarloDeviatesAndSeeds) {
  auto a = build_xi_nodes(XiRule{marginal::XiRuleKind::MonteCarlo, 0, 6, 0}, 2);  // seed 0 acts as 1
  auto b = build_xi_nodes(XiRule::monte_carlo(6, 1), 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->points, b->points);
  RefLcg g{1};
  // Six points in two dimensions need 12 deviates, filled point by point. Each one uses two
  // uniforms and only the cosine half of Box-Muller.
  for (std::size_t i = 0; i < 12; ++i) {
    // The lower limit keeps log away from zero, since the generator can return exactly 0.
    const double u1 = std::fmax(g.uniform(), 1e-12);
    const double u2 = g.uniform();
    EXPECT_EQ(a->points[i], std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2)) << i;
  }
  for (double lw : a->log_weights) EXPECT_EQ(lw, -std::log(6.0));
  auto c = build_xi_nodes(XiRule::monte_carlo(6, 2), 2);
  EXPECT_NE(c->points, a->points);
}

TEST(Nodes, SinglePointHasNegativeZeroLogWeight) {
  for (auto rule : {XiRule::halton(1, 0), XiRule::monte_carlo(1, 9)}) {
    auto set = build_xi_nodes(rule, 2);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->log_weights[0], 0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the weight is the negated
    // log(1); log(1 / n) would give +0.0.
    EXPECT_TRUE(std::signbit(set->log_weights[0]));
  }
}

TEST(InvNormalCdf, MatchesScipyPpf) {
  // scipy.stats.norm.ppf; the approximation's relative error is below 1.15e-9.
  const double ref[][2] = {
      {1e-300, -37.0470962993612},      {1e-10, -6.361340902404056},     {1e-05, -4.264890793922825},
      {0.001, -3.090232306167813},      {0.02, -2.053748910631823},      {0.02425, -1.972961051311885},
      {0.1, -1.2815515655446004},       {0.3, -0.5244005127080409},      {0.5, 0.0},
      {0.7, 0.5244005127080407},        {0.9, 1.2815515655446004},       {0.97575, 1.972961051311885},
      {0.99, 2.3263478740408408},       {0.999999, 4.753424308817087},
  };
  // The tolerance is relative. The added 1e-300 only matters at p = 0.5, where the reference is
  // zero.
  for (const auto& r : ref) EXPECT_NEAR(inv_normal_cdf(r[0]), r[1], 1.2e-9 * std::fabs(r[1]) + 1e-300) << r[0];
}

TEST(InvNormalCdf, SymmetryAndDomain) {
  EXPECT_EQ(inv_normal_cdf(0.5), 0.0);
  for (double p : {1e-8, 0.01, 0.02425, 0.2, 0.45}) EXPECT_NEAR(inv_normal_cdf(1 - p), -inv_normal_cdf(p), 1e-9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The endpoints, values outside (0, 1) and NaN give NaN, not an infinity or an error.
  for (double p : {0.0, 1.0, 1.5, -0.1, nan}) EXPECT_TRUE(std::isnan(inv_normal_cdf(p))) << p;
  // The regions meet without a visible jump.
  EXPECT_NEAR(inv_normal_cdf(std::nextafter(0.02425, 0.0)), inv_normal_cdf(0.02425), 1e-8);
  EXPECT_NEAR(inv_normal_cdf(std::nextafter(0.97575, 1.0)), inv_normal_cdf(0.97575), 1e-8);
}
