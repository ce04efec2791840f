// Rank check and guarded solve of the linear logistic test model (also used by logistic DIF).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "special/lltm.hpp"

using namespace ortavel_core::lltm;
using Rows = std::vector<std::vector<double>>;

namespace {

double rel_tol(const Rows& g) {
  double m = 0.0;
  for (const auto& r : g)
    for (double v : r)
      if (std::fabs(v) > m) m = std::fabs(v);
  return 1e-9 * std::max(m, 1e-300);
}

Rows scaled(Rows g, double s) {
  for (auto& r : g)
    for (double& v : r) v *= s;
  return g;
}

bool full_rank(Rows g) {
  const double tol = rel_tol(g);
  return gram_full_rank(g, g.size(), tol);
}

}  // namespace

TEST(SpecialLltmSmallAlgebra, RankCheckScalesWithEntries) {
  Rows empty;
  EXPECT_TRUE(gram_full_rank(empty, 0, 1.0));
  const Rows dup = {{2, 2, 1}, {2, 2, 1}, {1, 1, 3}};  // Gram of a design with two equal columns
  const Rows good = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
  EXPECT_FALSE(full_rank(dup));
  EXPECT_FALSE(full_rank(scaled(dup, 1e6)));
  EXPECT_TRUE(full_rank(good));
  EXPECT_TRUE(full_rank(scaled(good, 1e-8)));
  // Relative check passes on tiny entries; the absolute solve guard refuses them.
  EXPECT_TRUE(full_rank(scaled(good, 1e-13)));
  EXPECT_FALSE(solve_small_checked(scaled(good, 1e-13), {1, 1, 1}).has_value());
}

TEST(SpecialLltmSmallAlgebra, GuardedSolve) {
  EXPECT_TRUE(solve_small_checked({}, {})->empty());
  EXPECT_FALSE(solve_small_checked({{1e-13}}, {1.0}).has_value());
  ASSERT_TRUE(solve_small_checked({{1e-12}}, {1.0}).has_value());
  // Equal pivot magnitudes keep the upper row; the solution is exact either way.
  const auto x = solve_small_checked({{1, 2}, {-1, 3}}, {5, 5});
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], 1.0, 1e-15);
  EXPECT_NEAR((*x)[1], 2.0, 1e-15);
  const auto p = solve_small_checked({{0, 1}, {2, 0}}, {3, 4});  // needs a swap
  ASSERT_TRUE(p.has_value());
  EXPECT_DOUBLE_EQ((*p)[0], 2.0);
  EXPECT_DOUBLE_EQ((*p)[1], 3.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto n = solve_small_checked({{nan}}, {1.0});
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan((*n)[0]));
  Rows nan_rows = {{nan}};
  EXPECT_TRUE(gram_full_rank(nan_rows, 1, 1e-9));
}
