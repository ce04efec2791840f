/*
 * Checks the edge cases of the scoring helpers: which error a bad bank reports first, what the
 * quadrature grids hold with and without a latent space, and when the small linear solver gives
 * up. The last test compares analytic derivative ratios with numerical ones. Failing calls return
 * a result that tests false and carries a message, so the tests compare exact error texts. The
 * tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "scoring/frame.hpp"
#include "scoring/map.hpp"
#include "scoring/wle.hpp"

using namespace ortavel_core;
using namespace ortavel_core::scoring;

namespace {

struct Bank {
  std::vector<double> alpha, b, zeta;
  std::vector<std::size_t> factor_id;
  BankView view(std::size_t n_dims, std::size_t latent_dim, double eps, ModelType m = ModelType::MIRT) const {
    return BankView{alpha, b, zeta, factor_id, 0.0, n_dims, latent_dim, eps, m};
  }
};

}  // namespace

TEST(ScoringFrame, ValidateBankEdges) {
  const Bank empty;
  auto r = validate_bank(empty.view(1, 1, 1e-6));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  // A single item whose parameters and factor id are all zero; the calls below vary the dimensions
  // and eps around it.
  const Bank one{{0.0}, {0.0}, {0.0}, {0}};
  // The factor-id check comes before the dimension check.
  EXPECT_EQ(validate_bank(one.view(0, 1, 1.0)).error(), "factor_id values must be in 0..n_dims-1");
  // With no items there is no factor id to reject, so n_dims = 0 gets as far as the dimension
  // check.
  EXPECT_EQ(validate_bank(empty.view(0, 1, 1.0)).error(), "parameter dimensions must be positive");
  EXPECT_EQ(validate_bank(one.view(1, 1, 0.0)).error(), "eps_distance must be positive and finite");
  // The smallest positive subnormal passes, so eps has no lower floor above zero.
  EXPECT_TRUE(validate_bank(one.view(1, 1, std::numeric_limits<double>::denorm_min())));
}

TEST(ScoringFrame, GridsFollowTheModelCode) {
  // Without a latent space the node rule is never consulted.
  auto g = scoring_grids(9, false, 5, XiRule::halton(0, 0));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->n_xi, 1u);
  // One node with nine coordinates, all zero; its log weight of 0 is a weight of 1.
  EXPECT_EQ(g->xi_points, std::vector<double>(9, 0.0));
  EXPECT_EQ(g->xi_log_weights, std::vector<double>{0.0});
  double total = 0.0;
  for (double lw : g->theta_log_weights) total += std::exp(lw);
  EXPECT_NEAR(total, 1.0, 1e-14);
  EXPECT_EQ(scoring_grids(1, true, 0, XiRule::gauss_hermite(3)).error(), "unsupported quadrature size 0");
  EXPECT_EQ(scoring_grids(4, ModelType::KVD2PLM, 5, XiRule::gauss_hermite(3)).error(),
            "tensor Gauss-Hermite supports latent_dim <= 3; use Halton/MonteCarlo");
}

TEST(ScoringMap, SolveSym) {
  EXPECT_FALSE(solve_sym({0, 0, 0, 0}, {1, 1}, 2));
  auto z = solve_sym({0, 1, 1, 0}, {2, 3}, 2);  // needs a row swap
  ASSERT_TRUE(z);
  EXPECT_DOUBLE_EQ((*z)[0], 3.0);
  EXPECT_DOUBLE_EQ((*z)[1], 2.0);
  auto e = solve_sym({}, {}, 0);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  // Larger system checked by its residual: multiplying back must give 1, 2, 3.
  auto s = solve_sym({4, 1, 2, 1, 3, 0, 2, 0, 5}, {1, 2, 3}, 3);
  ASSERT_TRUE(s);
  const double a[3][3] = {{4, 1, 2}, {1, 3, 0}, {2, 0, 5}};
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(a[i][0] * (*s)[0] + a[i][1] * (*s)[1] + a[i][2] * (*s)[2], i + 1.0, 1e-14);
}

// The derivative ratios against central differences of the category probabilities.
TEST(ScoringWle, PolyRatiosMatchFiniteDifferences) {
  const std::vector<double> grm{1.5, 0.2, -1.1}, gpcm{0.4, -0.3, 0.8};
  for (PolyModel m : {PolyModel::Grm, PolyModel::Gpcm}) {
    const auto& params = m == PolyModel::Grm ? grm : gpcm;
    // The second difference divides rounding error by h * h = 1e-8, so r2 gets a looser tolerance
    // than r1.
    const double a = 1.3, t = 0.37, h = 1e-4;
    const auto mid = poly_wle_ratios(m, a, params, t);
    const auto up = poly_wle_ratios(m, a, params, t + h);
    const auto dn = poly_wle_ratios(m, a, params, t - h);
    double total = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      total += mid.p[k];
      const double d1 = (up.p[k] - dn.p[k]) / (2 * h);
      const double d2 = (up.p[k] - 2 * mid.p[k] + dn.p[k]) / (h * h);
      EXPECT_NEAR(mid.r1[k], d1 / mid.p[k], 1e-7);
      EXPECT_NEAR(mid.r2[k], d2 / mid.p[k], 1e-5);
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
  }
}
