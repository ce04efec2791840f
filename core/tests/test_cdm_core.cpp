#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cdm/cdm.hpp"
#include "quadrature.hpp"

namespace cdm = ortavel_core::cdm;

TEST(CdmCore, SelectWaldModel) {
  struct Case {
    std::vector<std::size_t> df;
    std::vector<double> p;
    std::size_t kj;
    std::int64_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{2, 2, 1, 1, 1}, {0.30, 0.01, 0.60, 0.01, 0.01}, 2, 0},   // DINA beats a larger-p A-CDM
      {{2, 2, 1, 1, 1}, {0.30, 0.40, 0.01, 0.01, 0.01}, 2, 1},   // equal size: larger p
      {{2, 2, 1, 1, 1}, {0.05, 0.01, 0.04, 0.01, 0.01}, 2, -1},  // p == alpha rejects
      {{2, 2, 1, 1, 1}, {0.01, 0.01, 0.20, 0.20, 0.50}, 2, 4},
      {{2, 2, 1, 1, 1}, {0.01, 0.01, 0.20, 0.20, 0.10}, 2, 2},   // equal p: earlier model
      {{0, 0, 0, 0, 0}, {nan, nan, nan, nan, nan}, 1, -1},
      {{2, 2, 1, 1, 1}, {nan, 0.2, 0.01, 0.01, 0.01}, 2, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cdm::select_wald_model(c.df, c.p, c.kj, 0.05), c.want);
}

TEST(CdmCore, PextPacksAscendingAttributes) {
  EXPECT_EQ(cdm::pext(0b101, 0b101), 0b11u);
  EXPECT_EQ(cdm::pext(0b001, 0b101), 0b01u);
  EXPECT_EQ(cdm::pext(0b100, 0b101), 0b10u);
  EXPECT_EQ(cdm::pext(0b010, 0b101), 0u);
}

TEST(CdmCore, MoebiusOfTwoAttributeItem) {
  std::vector<double> v = {0.1, 0.3, 0.4, 0.9};
  const std::size_t off[] = {0, 4};
  const std::uint32_t k[] = {2};
  cdm::moebius_in_place(v, off, k);
  EXPECT_NEAR(v[0], 0.1, 1e-15);
  EXPECT_NEAR(v[1], 0.2, 1e-15);
  EXPECT_NEAR(v[2], 0.3, 1e-15);
  EXPECT_NEAR(v[3], 0.3, 1e-15);
}

TEST(CdmCore, NewtonAttrEdgeCases) {
  std::vector<double> n(41, 10.0), r(41, 5.0);
  auto ab = cdm::newton_attr_2pl(r, n, 41, 0.0, 0.0);
  EXPECT_EQ(ab.first, 0.0);
  EXPECT_EQ(ab.second, 0.0);
  // Masses that favour a steep positive slope: the slope stays within [0, 10].
  const auto grid = cdm::ho_pi_from_params(std::vector<double>{1.0}, std::vector<double>{0.0}, 1);
  EXPECT_NEAR(grid[0] + grid[1], 1.0, 1e-12);
  for (std::size_t q = 0; q < 41; ++q) r[q] = q >= 20 ? 10.0 : 0.0;
  ab = cdm::newton_attr_2pl(r, n, 41, 1.0, 0.0);
  EXPECT_GE(ab.first, 0.0);
  EXPECT_LE(ab.first, 10.0);
  EXPECT_GT(ab.first, 1.0);
  // Anti-correlated masses push the slope to its lower bound 0.
  for (std::size_t q = 0; q < 41; ++q) r[q] = q < 20 ? 8.0 : 2.0;
  ab = cdm::newton_attr_2pl(r, n, 41, 1.0, 0.0);
  EXPECT_EQ(ab.first, 0.0);
}

// Masses that favour a slope beyond the box: from the slope at its bound 10 the intercept still reaches
// its best value given that slope (the step is solved over the intercept alone, not clamped from a joint
// step that no trial accepts).
TEST(CdmCore, NewtonAttrAtSlopeBoundMovesIntercept) {
  const auto rule = ortavel_core::quadrature::resolve_gh_rule(41);
  ASSERT_TRUE(static_cast<bool>(rule));
  const auto& th = rule->nodes;
  std::vector<double> n(41), r(41);
  for (std::size_t q = 0; q < 41; ++q) {
    n[q] = 1000.0 * rule->weights[q];
    r[q] = th[q] > 0.35 ? n[q] : 0.0;
  }
  auto penalised = [&](double a, double b) {
    double o = 0.0;
    for (std::size_t q = 0; q < 41; ++q) {
      const double z = b + a * th[q];
      const double l1 = z >= 0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z));
      const double l0 = z <= 0 ? -std::log1p(std::exp(z)) : -z - std::log1p(std::exp(-z));
      o += r[q] * l1 + (n[q] - r[q]) * l0;
    }
    return o - 0.5e-3 * (a * a + b * b);
  };
  // The best intercept at slope 10, by golden section on the concave profile.
  double lo = -20.0, hi = 20.0;
  for (int k = 0; k < 200; ++k) {
    const double m1 = hi - 0.618033988749895 * (hi - lo), m2 = lo + 0.618033988749895 * (hi - lo);
    (penalised(10.0, m1) < penalised(10.0, m2) ? lo : hi) = penalised(10.0, m1) < penalised(10.0, m2) ? m1 : m2;
  }
  const auto ab = cdm::newton_attr_2pl(r, n, 41, 10.0, 0.0);
  EXPECT_EQ(ab.first, 10.0);
  EXPECT_NEAR(ab.second, 0.5 * (lo + hi), 1e-4);
}

TEST(CdmCore, UpdateItemBackoff) {
  cdm::CdmConfig cfg;
  std::vector<double> n1{10}, r1{2}, n0{10}, r0{9}, slip{0.2}, guess{0.2};
  cdm::update_item(0, n1, r1, n0, r0, slip, guess, cfg);
  EXPECT_NEAR(slip[0] + guess[0], 1.0 - 1e-3, 1e-15);
  EXPECT_NEAR(guess[0], 11.0 / 20.0 - 5e-4, 1e-15);
  std::vector<double> z{0.0};
  slip[0] = 0.3;
  guess[0] = 0.1;
  cdm::update_item(0, z, z, z, z, slip, guess, cfg);  // counts at the floor keep the values
  EXPECT_EQ(slip[0], 0.3);
  EXPECT_EQ(guess[0], 0.1);
}
