/*
 * Holds the vectorised kernels to slower scalar references. The exponential and log1p are compared
 * with the standard library in units in the last place, and the graded log-probabilities and item
 * objective with the scalar polytomous kernels. Seeds are fixed, and the array lengths include
 * ones that leave a tail past a full vector, so remainder handling is exercised too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "bifactor/graded_item.hpp"
#include "lanes_math.hpp"
#include "poly_kernels.hpp"

namespace bg = ortavel_core::bifactor_grm;
namespace simd = ortavel_core::lanes;
namespace poly = ortavel_core::poly;

namespace {

// |a - b| in units in the last place of b.
double ulps(double a, double b) {
  // Needed for equal infinities, where the spacing below would be inf - inf, and it settles exact
  // matches without a division.
  if (a == b) return 0.0;
  return std::fabs(a - b) / std::fabs(std::nextafter(b, std::numeric_limits<double>::infinity()) - b);
}

}  // namespace

TEST(BifactorKernels, ExpWithinOneUlpOfLibm) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> wide(-708.0, 709.0), narrow(-1.0, 1.0);
  std::vector<double> x(200003);
  // Odd positions cover nearly the whole range with a normal result, even ones the neighbourhood
  // of 0, which the wide draw would seldom hit.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? wide(rng) : narrow(rng);
  std::vector<double> e = x;
  simd::exp_array(e.data(), e.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(e[i], std::exp(x[i])));
  EXPECT_LE(worst, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  // The exact exponential of -708.5 is a subnormal number, but the kernel returns 0 there, so this
  // point is tested apart from the one-unit comparison. The largest finite double is about
  // exp(709.78), so 710 must give infinity.
  std::vector<double> edge{0.0, -0.0, -708.5, -1000.0, -inf, 710.0, inf, std::nan("")};
  simd::exp_array(edge.data(), edge.size());
  EXPECT_EQ(edge[0], 1.0);
  EXPECT_EQ(edge[1], 1.0);
  EXPECT_EQ(edge[2], 0.0);  // below the normal range
  EXPECT_EQ(edge[3], 0.0);
  EXPECT_EQ(edge[4], 0.0);
  EXPECT_EQ(edge[5], inf);
  EXPECT_EQ(edge[6], inf);
  EXPECT_TRUE(std::isnan(edge[7]));
}

TEST(BifactorKernels, Log1pOnTheUnitIntervalWithinOneUlpOfLibm) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> unit(0.0, 1.0), expo(-700.0, 0.0);
  std::vector<double> x(200001);
  // Even positions draw the exponent uniformly, which spreads the inputs over magnitudes down to
  // about exp(-700); a uniform draw alone would hardly produce tiny values.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? unit(rng) : std::exp(expo(rng));
  x[0] = 0.0;
  x[2] = 1.0;
  // These two neighbouring doubles put 1 + x on either side of sqrt(2), so a change of reduction
  // at that point would be tested from both sides.
  x[4] = std::nextafter(std::sqrt(2.0) - 1.0, 0.0);
  x[6] = std::sqrt(2.0) - 1.0;
  std::vector<double> l = x;
  simd::log1p_unit_array(l.data(), l.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(l[i], std::log1p(x[i])));
  EXPECT_LE(worst, 1.0);
  EXPECT_EQ(l[0], 0.0);
}

TEST(BifactorKernels, GradedLogprobsMatchTheScalarKernel) {
  // The sets give 2, 3 and 5 categories. The close pair 1.0 and 0.999 makes one category very
  // unlikely, where subtracting two nearly equal probabilities would lose digits.
  const std::vector<std::vector<double>> intercepts{{0.4}, {1.5, -0.7}, {3.0, 1.0, 0.999, -2.5}};
  std::vector<double> bases;
  for (double b = -45.0; b <= 45.0; b += 0.37) bases.push_back(b);  // 244 bases, not a multiple of 4 plus 1
  bases.push_back(0.0);
  for (const auto& d : intercepts) {
    const std::size_t k = d.size() + 1, n = bases.size();
    std::vector<double> out(n * k);
    bg::graded_logprobs(d, bases, out);
    for (std::size_t i = 0; i < n; ++i) {
      const auto ref = poly::grm_logprobs(d, bases[i]);
      for (std::size_t c = 0; c < k; ++c) {
        // The output holds all bases of category 0, then all of category 1, and so on. The
        // tolerance is absolute for values below 1 in size and relative above.
        EXPECT_NEAR(out[c * n + i], ref[c], 1e-13 * std::max(1.0, std::fabs(ref[c]))) << "base " << bases[i];
      }
    }
  }
}

TEST(BifactorKernels, GradedObjectiveMatchesTheScalarKernels) {
  std::mt19937_64 rng(13);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.0, 3.0);
  for (std::size_t n_nodes : {1, 7, 13, 64}) {
    for (std::size_t n_cols : {1, 2, 3}) {
      const std::size_t k = 4;
      std::vector<std::vector<double>> cols(n_cols, std::vector<double>(n_nodes));
      std::vector<double> counts(n_nodes * k);
      for (auto& c : cols) {
        for (double& v : c) v = 2.0 * z(rng);
      }
      // Every fifth count is exactly zero, so empty cells take part in the comparison.
      for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = i % 5 == 0 ? 0.0 : u(rng);
      std::vector<double> x{1.1, -0.4, 0.7};
      // Keeps the first n_cols slopes and appends three descending intercepts, so the parameters
      // are always slopes first, then intercepts.
      x.resize(n_cols);
      x.insert(x.end(), {1.2, 0.1, -0.9});
      // reference: F = -sum r ln P and its gradient from the scalar kernels
      double f_ref = 0.0;
      std::vector<double> g_ref(x.size(), 0.0), dd(k - 1);
      const std::span<const double> d(x.data() + n_cols, k - 1);
      for (std::size_t i = 0; i < n_nodes; ++i) {
        double base = 0.0;
        for (std::size_t c = 0; c < n_cols; ++c) base += x[c] * cols[c][i];
        const std::span<const double> r(counts.data() + i * k, k);
        const auto lp = poly::grm_logprobs(d, base);
        for (std::size_t c = 0; c < k; ++c) f_ref -= r[c] * lp[c];
        // Returns the derivative of the log-likelihood with respect to the base and writes those
        // for the intercepts to dd. The chain rule turns the first into slope derivatives through
        // cols, and both are subtracted because F is the negative log-likelihood.
        const double db = poly::grm_node_gradient_into(d, r, base, dd);
        for (std::size_t c = 0; c < n_cols; ++c) g_ref[c] -= db * cols[c][i];
        for (std::size_t c = 0; c + 1 < k; ++c) g_ref[n_cols + c] -= dd[c];
      }
      std::vector<std::span<const double>> spans(cols.begin(), cols.end());
      bg::GradedItemObjective obj(spans, counts, k);
      std::vector<double> g(x.size());
      const double f = obj(x, g);
      EXPECT_NEAR(f, f_ref, 1e-12 * std::fabs(f_ref));
      // An empty gradient span asks for the value alone, which must be exactly the same number.
      EXPECT_EQ(obj(x, {}), f);
      for (std::size_t c = 0; c < x.size(); ++c) EXPECT_NEAR(g[c], g_ref[c], 1e-11 * (1.0 + std::fabs(g_ref[c])));
      // crossed intercepts reject the point
      std::vector<double> crossed = x;
      // The intercepts become 0.1, 1.2, -0.9, no longer descending, and the objective reports this
      // as NaN.
      std::swap(crossed[n_cols], crossed[n_cols + 1]);
      EXPECT_TRUE(std::isnan(obj(crossed, {})));
    }
  }
}
