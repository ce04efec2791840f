// Incomplete beta, F quantile and Gauss-Jordan inverse against scipy values and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "reliability/special.hpp"

namespace {

using namespace ortavel_core::reliability;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// scipy.special.betainc(a, b, x)
struct BetaCase {
  double a, b, x, want;
};
const BetaCase kBeta[] = {
    {0.5, 0.5, 0.3, 0.3690101195655454},   {2, 3, 0.4, 0.5247999999999999},
    {2, 3, 0.9, 0.9963},                   {10, 20, 0.2, 0.049263517304212585},
    {50, 1.5, 0.99, 0.7988241128551256},   {0.7, 40, 0.01, 0.4953342449938036},
    {120, 200, 0.37, 0.4304178029856952},
};

// scipy.stats.f.ppf(p, d1, d2)
struct FCase {
  double p, d1, d2, want;
};
const FCase kF[] = {
    {0.975, 99, 891, 1.319757704696331}, {0.025, 99, 891, 0.7315409045437441}, {0.5, 3, 7, 0.8709442531872845},
    {0.95, 1, 1, 161.44763879758827},    {0.99, 2.5, 13.7, 6.009445442938155}, {0.1, 40, 5, 0.5007963237980383},
};

TEST(ReliabilitySpecial, IncBetaMatchesReference) {
  for (const auto& c : kBeta) {
    EXPECT_NEAR(inc_beta(c.a, c.b, c.x), c.want, 1e-13 * std::max(1.0, c.want)) << c.a << " " << c.b << " " << c.x;
    // Symmetry I_x(a, b) + I_{1-x}(b, a) = 1 across the switch point.
    EXPECT_NEAR(inc_beta(c.a, c.b, c.x) + inc_beta(c.b, c.a, 1.0 - c.x), 1.0, 1e-13);
  }
  for (double x : {0.01, 0.3, 0.5, 0.77, 0.999}) EXPECT_NEAR(inc_beta(1, 1, x), x, 1e-15);
}

TEST(ReliabilitySpecial, IncBetaBoundsAndNaN) {
  for (double a : {-1.0, 0.0, 2.0, kNaN}) {
    EXPECT_EQ(inc_beta(a, 3.0, 0.0), 0.0);
    EXPECT_EQ(inc_beta(a, 3.0, -0.5), 0.0);
    EXPECT_EQ(inc_beta(3.0, a, 1.0), 1.0);
    EXPECT_EQ(inc_beta(3.0, a, 2.0), 1.0);
  }
  EXPECT_TRUE(std::isnan(inc_beta(2.0, 3.0, kNaN)));
  // Prefactor underflow: exactly 0 on the lower branch, exactly 1 on the upper one.
  EXPECT_EQ(inc_beta(500.0, 2.0, 1e-300), 0.0);
  EXPECT_EQ(inc_beta(2.0, 500.0, 1.0 - 1e-16), 1.0);
}

TEST(ReliabilitySpecial, FQuantileMatchesReference) {
  for (const auto& c : kF) EXPECT_NEAR(f_quantile(c.p, c.d1, c.d2), c.want, 1e-11 * c.want) << c.p;
  for (double d : {0.5, 3.0, 17.0, 250.0}) EXPECT_NEAR(f_quantile(0.5, d, d), 1.0, 1e-12);
  EXPECT_EQ(f_quantile(0.0, 3, 4), 0.0);
  EXPECT_EQ(f_quantile(-1.0, 3, 4), 0.0);
  EXPECT_EQ(f_quantile(1.0, 3, 4), kInf);
  EXPECT_EQ(f_quantile(1.5, 3, 4), kInf);
  // A NaN p fails every comparison: hi halves 200 times.
  const double tiny = f_quantile(kNaN, 2.0, 6.0);
  EXPECT_GT(tiny, 0.0);
  EXPECT_DOUBLE_EQ(tiny, 6.0 * std::ldexp(1.0, -201) / 2.0);
}

TEST(ReliabilitySpecial, InvertSymmetric) {
  const std::vector<double> eye{1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto inv = invert_symmetric(eye, 3);
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, eye);

  const std::vector<double> r{1.0, 0.5, 0.2, 0.5, 1.0, -0.3, 0.2, -0.3, 1.0};
  inv = invert_symmetric(r, 3);
  ASSERT_TRUE(inv);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += r[i * 3 + k] * (*inv)[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }

  // Pivot tie between |1| and |-1|: the inverse of [[1, 1], [-1, 1]] is [[0.5, -0.5], [0.5, 0.5]].
  inv = invert_symmetric(std::vector<double>{1, 1, -1, 1}, 2);
  ASSERT_TRUE(inv);
  const double want[] = {0.5, -0.5, 0.5, 0.5};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR((*inv)[k], want[k], 1e-15);

  // The first column left without a pivot is named: a combination of those before it (none, for column 0).
  const std::pair<std::vector<double>, int> singular[] = {
      {{1, 1, 1, 1}, 1}, {{0, 0.5, 0, 1}, 0}, {{kNaN, 0, 0, 1}, 0}};
  for (const auto& [m, column] : singular) {
    auto bad = invert_symmetric(m, 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "correlation matrix is singular (column " + std::to_string(column) +
                               " is a combination of the columns before it)");
  }
}

}  // namespace
