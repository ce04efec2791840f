/*
 * Checks the building blocks of factor rotation: random starts, the orthogonal update, small
 * matrix inverses, the step length, and the matching and ranking used for selection. Structural
 * properties are tested to rounding error, refusals by their exact message, and the assignment
 * solver against every permutation. Random inputs come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "rotation/matrix.hpp"
#include "rotation/mod.hpp"
#include "rotation/optimizer.hpp"
#include "rotation/selector.hpp"
#include "rng.hpp"

namespace rot = ortavel_core::rotation;

TEST(FactorRotationKernels, RandomStartsAndCayleyKeepTheirStructure) {
  for (std::uint64_t seed : {0ULL, 1ULL, 12345ULL}) {
    auto q = rot::random_orthogonal(4, seed);
    ASSERT_TRUE(q.ok());
    EXPECT_LT(rot::orthogonality_error(*q, 4), 1e-13);
    auto o = rot::random_oblique(4, seed);
    ASSERT_TRUE(o.ok());
    for (std::size_t j = 0; j < 4; ++j) {
      double s = 0.0;
      for (std::size_t i = 0; i < 4; ++i) s += (*o)[i * 4 + j] * (*o)[i * 4 + j];
      // An oblique start promises unit columns only; they need not be orthogonal to each other.
      EXPECT_NEAR(s, 1.0, 1e-14);
    }
    // An arbitrary gradient, neither symmetric nor skew: the step itself has to keep the result
    // orthogonal.
    const rot::Matrix g{0.3, -0.2, 0.1, 0.0, 0.5, 0.1, -0.4, 0.2, 0.0, 0.3, 0.2, -0.1, 0.1, 0.0, 0.4, 0.2};
    auto t = rot::cayley_step(*q, g, 4, 0.7);
    ASSERT_TRUE(t.ok());
    EXPECT_LT(rot::orthogonality_error(*t, 4), 1e-13);
  }
  const rot::Matrix a{4, 2, 1, 2, 3, 0.5, 1, 0.5, 2};
  auto inv = rot::inverse(a, 3);
  ASSERT_TRUE(inv.ok());
  const auto e = rot::matmul(a, 3, 3, *inv, 3);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(e[i], i % 4 == 0 ? 1.0 : 0.0, 1e-14);
  auto ld = rot::positive_logdet_inverse(a, 3);
  ASSERT_TRUE(ld.ok());
  // Expansion along the first row: 4 * 5.75 - 2 * 3.5 + 1 * (-2) = 14.
  const double det = 4 * (3 * 2 - 0.25) - 2 * (2 * 2 - 0.5) + 1 * (2 * 0.5 - 3);
  EXPECT_NEAR(ld->first, std::log(det), 1e-13);
  EXPECT_EQ(rot::inverse(rot::Matrix{1, 2, 2, 4}, 2).error(), "rotation transform is singular or ill-conditioned");
  EXPECT_EQ(rot::inverse(rot::Matrix{1, 2}, 2).error(), "inverse input has an invalid shape");
  EXPECT_EQ(rot::positive_logdet_inverse(rot::Matrix{1, 2, 0, 1}, 2).error(), "criterion matrix must be symmetric");
}

TEST(FactorRotationKernels, BarzilaiBorweinStep) {
  const rot::Matrix t{1, 0, 0, 1}, gp{0, 0, 0, 0};
  // Without a previous point the step is twice the last argument, capped at 20: 1 gives 2, while
  // 15 would give 30.
  EXPECT_EQ(rot::bb_step(t, nullptr, gp, nullptr, 1.0), 2.0);
  EXPECT_EQ(rot::bb_step(t, nullptr, gp, nullptr, 15.0), 20.0);
  const rot::Matrix tp{0, 0, 0, 1}, g1{0.01, 0, 0, 0};  // s.s = 1, s.y = 0.01 -> 100 -> 20
  EXPECT_EQ(rot::bb_step(t, &tp, g1, &gp, 1.0), 20.0);
  const rot::Matrix g2{1e12, 0, 0, 0};  // 1e-12 -> 1e-10
  EXPECT_EQ(rot::bb_step(t, &tp, g2, &gp, 1.0), 1e-10);
  // The fallback gives 2 * 0.25 = 0.5; dividing by 1e-21 and capping would have given 20.
  const rot::Matrix g3{1e-21, 0, 0, 0};  // |s.y| <= 1e-20 -> fallback
  EXPECT_EQ(rot::bb_step(t, &tp, g3, &gp, 0.25), 0.5);
}

TEST(FactorRotationSelection, AssignmentMatchesBruteForce) {
  ortavel_core::Lcg64 rng(9);
  for (std::size_t k = 1; k <= 6; ++k)
    for (int rep = 0; rep < 5; ++rep) {
      std::vector<double> cost(k * k);
      for (double& c : cost) c = std::floor(rng.uniform() * 5.0);  // ties on purpose
      auto asg = rot::minimum_cost_assignment(cost, k);
      ASSERT_TRUE(asg.ok());
      double got = 0.0;
      for (std::size_t i = 0; i < k; ++i) got += cost[i * k + (*asg)[i]];
      std::vector<std::size_t> perm(k);
      // next_permutation visits all k! orders only when it starts from the sorted one.
      std::iota(perm.begin(), perm.end(), std::size_t{0});
      double best = 1e300;
      do {
        double s = 0.0;
        for (std::size_t i = 0; i < k; ++i) s += cost[i * k + perm[i]];
        best = std::min(best, s);
      } while (std::next_permutation(perm.begin(), perm.end()));
      // Totals are compared, not assignments, since ties allow several optima; whole-number costs
      // make the sums exact.
      EXPECT_EQ(got, best);
    }
  EXPECT_EQ(rot::minimum_cost_assignment({}, 0).error(), "assignment cost matrix must be finite and square");
  // Ranks are scaled to 0..1 and ties share their mean: ranks 0 and 1 become 0.5 each.
  EXPECT_EQ(rot::ranks({1.0, 1.0}, false), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(rot::ranks({3.0, 1.0, 2.0}, true), (std::vector<double>{0.0, 1.0, 0.5}));
  EXPECT_EQ(rot::count_distinct_minima({1.0, 1.0 + 1e-9, 1.5}, 1e-6), 2u);
}
