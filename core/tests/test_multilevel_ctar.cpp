// Hierarchical CT-AR(1) Rasch objective: analytic gradient against central differences, the clamp
// handling of the hyperparameter gradient, the transition-variance floor and worker invariance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "multilevel/longitudinal_irt.hpp"

namespace li = ortavel_core::longitudinal_irt;

namespace {

// Occasions are stored end to end by person: ro gives 3, 1 and 3 of them, hence 2 + 0 + 2 = 4
// transitions. resp is row-major, seven occasions by three items, with NaN for an unobserved
// response, so 21 cells less 5 NaN leave 16. The fifth occasion has no response at all and still
// counts in the transitions.
struct Design {
  std::vector<std::size_t> ro{0, 3, 4, 7};
  std::vector<std::int64_t> t{0, 86400000, 3 * 86400000 + 5, 0, 1000, 2 * 86400000, 9 * 86400000};
  std::size_t n_items = 3;
  std::vector<double> resp;
  Design() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    resp = {1, 0, 1, 0, nan, 1, 1, 1, 0, 0, 0, 1, nan, nan, nan, 1, 0, 0, 1, 1, nan};
  }
};

// The 13 entries hold ln_sigma at index 1, ln_lambda at index 2, the three raw intercepts at 3 to
// 5 and one value per occasion at 6 to 12.
std::vector<double> packed(double ln_sigma, double ln_lambda) {
  return {0.2, ln_sigma, ln_lambda, 0.4, -0.3, 0.7, 0.1, -0.5, 0.9, 0.3, -1.1, 0.6, 0.2};
}

}  // namespace

TEST(MultilevelCtar, GradientMatchesCentralDifferences) {
  const Design d;
  // The pairs stay below the upper clamps of 2.5 and 2.0, so a step of 1e-6 does not straddle a
  // kink where central differences would disagree with the gradient.
  for (const auto& [ls, ll] : {std::pair{0.1, -0.7}, std::pair{-1.0, 0.5}, std::pair{2.2, -4.5}}) {
    const auto x = packed(ls, ll);
    const auto ev = li::joint_objective(d.ro, d.t, d.resp, d.n_items, x, 2);
    ASSERT_TRUE(ev.ok()) << ev.error();
    EXPECT_DOUBLE_EQ(ev->loglik, -ev->objective);
    EXPECT_EQ(ev->observed_count, 16u);
    EXPECT_EQ(ev->transition_count, 4u);
    double item_sum = 0.0;
    for (std::size_t i = 0; i < d.n_items; ++i) item_sum += ev->gradient[3 + i];
    // Centring makes the objective blind to a common shift of the intercepts, so the derivative
    // along that direction, which is this sum, has to vanish.
    EXPECT_NEAR(item_sum, 0.0, 1e-12);
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double h = 1e-6;
      auto xp = x, xm = x;
      xp[k] += h;
      xm[k] -= h;
      const double fd = (li::joint_objective(d.ro, d.t, d.resp, d.n_items, xp, 1)->objective -
                         li::joint_objective(d.ro, d.t, d.resp, d.n_items, xm, 1)->objective) /
                        (2 * h);
      // The raw intercepts enter only through their centred values, so their differences are centred too.
      EXPECT_NEAR(ev->gradient[k], fd, 1e-5 * (1.0 + std::fabs(fd))) << "coordinate " << k;
    }
    const auto ev7 = li::joint_objective(d.ro, d.t, d.resp, d.n_items, x, 64);
    // Exact equality holds only if partial sums are combined in an order that does not depend on
    // the worker count.
    EXPECT_EQ(ev7->objective, ev->objective);
    EXPECT_EQ(ev7->gradient, ev->gradient);
  }
}

TEST(MultilevelCtar, ClampedHyperparametersHaveZeroGradient) {
  const Design d;
  const auto at_bound = li::joint_objective(d.ro, d.t, d.resp, d.n_items, packed(2.5, -0.7), 1);
  const auto beyond = li::joint_objective(d.ro, d.t, d.resp, d.n_items, packed(3.0, 2.5), 1);
  ASSERT_TRUE(at_bound.ok() && beyond.ok());
  // A value exactly on the bound keeps its gradient; the zero applies only beyond it.
  EXPECT_NE(at_bound->gradient[1], 0.0);
  EXPECT_EQ(beyond->gradient[1], 0.0);
  EXPECT_EQ(beyond->gradient[2], 0.0);
  const auto same = li::joint_objective(d.ro, d.t, d.resp, d.n_items, packed(2.5, 2.0), 1);
  EXPECT_EQ(beyond->objective, same->objective);
  // adding a constant to every raw intercept leaves the objective unchanged
  auto shifted = packed(0.1, -0.7);
  for (std::size_t i = 3; i < 6; ++i) shifted[i] += 1.25;
  EXPECT_NEAR(li::joint_objective(d.ro, d.t, d.resp, d.n_items, shifted, 1)->objective,
              li::joint_objective(d.ro, d.t, d.resp, d.n_items, packed(0.1, -0.7), 1)->objective, 1e-12);
}

TEST(MultilevelCtar, TransitionVariance) {
  // 1 ms apart at the smallest sigma and lambda: below the floor
  const auto tiny = li::ctar_variance_with_derivatives(std::exp(-8.0), std::exp(-5.0), 1.0 / 86400000.0);
  ASSERT_TRUE(tiny.ok());
  // Here 2 lambda d is about 1.56e-10 and s2 about 3.35e-4, giving roughly 5.2e-14, which the
  // floor replaces. The floored variance is constant, so both derivatives are zero.
  EXPECT_EQ(tiny->variance, 1e-12);
  EXPECT_EQ(tiny->d_ln_sigma, 0.0);
  EXPECT_EQ(tiny->d_ln_lambda, 0.0);
  const auto v = li::ctar_variance_with_derivatives(2.0, 0.3, 1.5);
  ASSERT_TRUE(v.ok());
  EXPECT_NEAR(v->variance, 2.0 * (1 - std::exp(-0.9)), 1e-15);
  // d V / d ln lambda = lambda dV/dlambda = s2 * 2 lambda d exp(-2 lambda d)
  EXPECT_NEAR(v->d_ln_lambda, 2.0 * 0.9 * std::exp(-0.9), 1e-15);
  struct Case {
    double s2, lambda, d;
    const char* msg;
  };
  for (const Case& c : {Case{0.0, 1, 1, "population variance must be finite and strictly positive"},
                        Case{1, -1, 1, "decay_rate must be finite and strictly positive"},
                        Case{1, 1, 0, "elapsed days must be finite and strictly positive"}}) {
    const auto r = li::ctar_variance_with_derivatives(c.s2, c.lambda, c.d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.msg);
  }
  // The layout needs 3 + 1 + 2 = 6 entries, so five are refused.
  EXPECT_EQ(li::unpack(std::vector<double>(5, 0.0), 1, 2).error(), "packed parameter length does not match the design");
}
