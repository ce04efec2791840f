/*
 * Checks equating and linking helpers against hand-worked values or against one another. Moments
 * of a small score distribution feed the kernel, whose inverse, density and density slope must all
 * agree with its distribution function. The simplex search runs once on a bowl with a known
 * minimum and once on a plane without one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "equating/equating.hpp"
#include "equating/linking.hpp"

using namespace ortavel_core;

TEST(EquatingHelpers, DistributionsAndMoments) {
  EXPECT_TRUE(equating::cdf(std::vector<double>{}).empty());
  // These sum to 0.9999999, so a plain running sum would miss the exact comparison with 1 below.
  const std::vector<double> f{0.2, 0.3, 0.4999999};
  const auto F = equating::cdf(f);
  EXPECT_DOUBLE_EQ(F[1], 0.5);
  EXPECT_EQ(F[2], 1.0);  // last entry is exactly 1
  const auto [m0, s0] = equating::moments(std::vector<double>{});
  EXPECT_EQ(m0, 0.0);
  EXPECT_EQ(s0, 0.0);
  // Weighted moments use the shorter length and the weights as given.
  const auto [m, s] = equating::weighted_moments(std::vector<double>{1.0, 3.0, 100.0}, std::vector<double>{0.5, 0.5});
  EXPECT_DOUBLE_EQ(m, 2.0);
  EXPECT_DOUBLE_EQ(s, 1.0);
  // Joint table: row = total, column = anchor, cells divided by the number of examinees.
  const auto P = equating::bivariate(std::vector<double>{0.0, 2.4, 2.6}, std::vector<double>{1.0, 0.0, 1.49}, 3, 1);
  ASSERT_TRUE(P.ok());
  // Totals round to 0, 2, 3 and anchors to 1, 0, 1; with two columns per row the hits are cells 1,
  // 4 and 7.
  const std::vector<double> want{0, 1.0 / 3, 0, 0, 1.0 / 3, 0, 0, 1.0 / 3};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ((*P)[i], want[i]) << i;
  // One more than the largest size wraps to 0, so the count must throw rather than come back
  // small.
  EXPECT_THROW(equating::grid_cells(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
  EXPECT_THROW(equating::grid_cells(std::size_t{1} << 40, std::size_t{1} << 40), std::bad_alloc);
  EXPECT_EQ(equating::grid_cells(3, 1), 8u);
}

TEST(EquatingKernel, InverseMatchesDistributionFunction) {
  const std::vector<double> r{0.1, 0.2, 0.4, 0.2, 0.1};
  const auto [mu, sd] = equating::moments(r);
  const equating::GaussianKernel kern(r, mu, sd * sd, 0.7);
  for (double p : {0.01, 0.3, 0.5, 0.77, 0.99}) {
    const double t = equating::kernel_inv(r, 4, mu, sd * sd, 0.7, p);
    EXPECT_NEAR(kern.cdf(t), p, 1e-10) << p;
  }
  // The continuized density integrates the distribution function (central difference).
  const double h = 1e-5;
  // The difference's truncation error is of order h squared, 1e-10, well inside the 1e-6 allowed.
  EXPECT_NEAR((kern.cdf(2.3 + h) - kern.cdf(2.3 - h)) / (2 * h), kern.pdf(2.3), 1e-6);
  EXPECT_NEAR((kern.pdf(1.1 + h) - kern.pdf(1.1 - h)) / (2 * h), kern.pdf_derivative(1.1), 1e-6);
}

TEST(LinkingNelderMead, MinimisesQuadraticAndStopsAtBudget) {
  const auto bowl = [](double a, double b) { return (a - 1.5) * (a - 1.5) + 3.0 * (b + 0.25) * (b + 0.25); };
  const auto r = linking::nelder_mead(bowl, {1.0, 0.0});
  EXPECT_TRUE(r.converged);
  EXPECT_NEAR(r.best.first, 1.5, 1e-9);
  EXPECT_NEAR(r.best.second, -0.25, 1e-9);
  EXPECT_LE(r.parameter_span, r.parameter_tolerance);
  EXPECT_GT(r.iterations, 1u);
  // Staying under 500 shows that the tolerance ended the search, not the step budget.
  EXPECT_LT(r.iterations, 500u);
  // A criterion without a minimum never converges: 500 steps, best vertex reported.
  const auto slope = [](double a, double b) { return -a - b; };
  const auto s = linking::nelder_mead(slope, {0.0, 0.0});
  EXPECT_FALSE(s.converged);
  EXPECT_EQ(s.iterations, 500u);
  EXPECT_EQ(s.value, slope(s.best.first, s.best.second));
}
