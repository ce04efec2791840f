/*
 * Tests the numerical core of the bifactor graded model: the log-sum, the item objective with its
 * gradient, curvature solve and M-step, parameter checks, and the matrix inverse. Derivatives are
 * verified by central differences of the functions themselves, so a value and its gradient must
 * agree with each other. The item tests use a parameter vector of two slopes followed by two
 * descending intercepts, with counts for three nodes by three categories.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "bifactor/oakes.hpp"

namespace bg = ortavel_core::bifactor_grm;

// NaN is ignored when everything else is -inf, but spreads once a finite term is present. An input
// of +inf also yields NaN rather than +inf, so callers can't mistake it for a valid sum.
TEST(BifactorCore, LogSumExp) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  EXPECT_EQ(bg::log_sum_exp({}), -inf);
  const std::vector<double> all_neg_inf{-inf, nan, -inf};
  EXPECT_EQ(bg::log_sum_exp(all_neg_inf), -inf);
  const std::vector<double> with_nan{0.0, nan};
  EXPECT_TRUE(std::isnan(bg::log_sum_exp(with_nan)));
  const std::vector<double> with_inf{0.0, inf};
  EXPECT_TRUE(std::isnan(bg::log_sum_exp(with_inf)));
  const std::vector<double> zeros{0.0, 0.0};
  EXPECT_DOUBLE_EQ(bg::log_sum_exp(zeros), std::log(2.0));
}

// The solver overwrites its last argument with the solution, so w starts as a copy of v and v
// stays available for the check. Multiplying the solution by a numerically built curvature matrix
// must give v back.
TEST(BifactorCore, ItemInverseCurvature) {
  const std::vector<double> ng{-1.0, 0.0, 1.0}, ns{0.5, -0.5, 0.0};
  const std::vector<double> counts{3.0, 1.0, 2.0, 0.5, 4.0, 1.5, 2.0, 2.0, 1.0};
  const std::vector<double> x{1.0, 0.8, 0.5, -0.5}, v{0.3, -1.0, 2.0, 0.7};
  std::vector<double> w = v;
  bg::item_inverse_curvature(x, true, ng, ns, counts, w);
  // H w = v, H from central differences of the analytic gradient
  constexpr double h = 1e-6;
  std::vector<double> hw(x.size(), 0.0);
  for (std::size_t c = 0; c < x.size(); ++c) {
    auto xp = x, xm = x;
    xp[c] += h;
    xm[c] -= h;
    const auto gp = bg::item_neg_ll_grad(xp, true, ng, ns, counts).grad;
    const auto gm = bg::item_neg_ll_grad(xm, true, ng, ns, counts).grad;
    // Adds column c of the curvature matrix times w[c], so the product builds up without storing
    // the matrix.
    for (std::size_t r = 0; r < x.size(); ++r) hw[r] += (gp[r] - gm[r]) / (2.0 * h) * w[c];
  }
  for (std::size_t r = 0; r < x.size(); ++r) EXPECT_NEAR(hw[r], v[r], 1e-4 * (1.0 + std::fabs(v[r])));
  // no counts: no curvature, and the direction is dropped rather than blown up
  std::vector<double> z = v;
  bg::item_inverse_curvature(x, true, ng, ns, std::vector<double>(9, 0.0), z);
  EXPECT_EQ(z, std::vector<double>(4, 0.0));
}

TEST(BifactorCore, MStepZeroCountsAndGradient) {
  const std::vector<double> ng{-1.0, 0.0, 1.0}, ns{0.5, -0.5, 0.0};
  const std::vector<double> zero(9, 0.0);
  const std::vector<double> x{1.0, 0.8, 0.5, -0.5};
  // With no counts the objective is flat, so the start must come back unchanged, bit for bit or at
  // least equal in value.
  EXPECT_EQ(bg::m_step_item(x, true, ng, ns, zero, 10, 1e-8), x);
  // analytic gradient against central differences
  const std::vector<double> counts{3.0, 1.0, 2.0, 0.5, 4.0, 1.5, 2.0, 2.0, 1.0};
  const auto f = bg::item_neg_ll_grad(x, true, ng, ns, counts);
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto xp = x, xm = x;
    xp[i] += 1e-6;
    xm[i] -= 1e-6;
    const double fd = (bg::item_neg_ll_grad(xp, true, ng, ns, counts).value -
                       bg::item_neg_ll_grad(xm, true, ng, ns, counts).value) / 2e-6;
    EXPECT_NEAR(f.grad[i], fd, 1e-6);
  }
  const auto better = bg::m_step_item(x, true, ng, ns, counts, 10, 1e-8);
  EXPECT_LT(bg::item_neg_ll_grad(better, true, ng, ns, counts).value, f.value);
  // The step must keep the first intercept above the second, or the middle category would lose its
  // positive probability.
  EXPECT_GT(better[2], better[3]);
}

TEST(BifactorCore, ParamShapes) {
  const std::vector<std::size_t> y{0, 1, 0, 1, 1, 0, 1, 0};
  // Items 0 and 1 load on specific factor 0; -1 marks items that load on the general factor only.
  const std::vector<std::int32_t> smap{0, 0, -1, -1};
  bg::BifactorConfig c;
  auto v = bg::validate(y, std::nullopt, smap, 2, 4, 1, 2, c);
  ASSERT_TRUE(v);
  const std::vector<double> ag{1, 1, 1, 1}, thr{0, 0, 0, 0};
  // Negative zero passes because it compares equal to 0.0, while 1e-300 below is refused: the test
  // is for exact zero, with no tolerance.
  EXPECT_TRUE(bg::check_param_shapes(*v, ag, std::vector<double>{0.5, 0.5, -0.0, 0.0}, thr));
  auto bad = bg::check_param_shapes(*v, ag, std::vector<double>{0.5, 0.5, 1e-300, 0.0}, thr);
  ASSERT_FALSE(bad);
  // Finding the text at position 0 checks only how the message starts, so further digits after 0.0
  // are allowed.
  EXPECT_EQ(bad.error().rfind("a_specific[2] must be exactly 0.0 for general-only items (specific_map[2] == -1); got 0.0", 0),
            0u);
}

TEST(BifactorCore, CholeskyInverseMessages) {
  namespace bo = ortavel_core::bifactor_oakes;
  // The determinant is 4 * 3 - 2 * 2 = 8, so the first row of the inverse is 3/8, -2/8.
  const std::vector<double> ok{4.0, 2.0, 2.0, 3.0};
  auto inv = bo::cholesky_inverse(ok, 2);
  ASSERT_TRUE(inv);
  EXPECT_NEAR((*inv)[0], 3.0 / 8.0, 1e-15);
  EXPECT_NEAR((*inv)[1], -2.0 / 8.0, 1e-15);
  auto neg = bo::cholesky_inverse(std::vector<double>{1.0, 0.0, 0.0, -4.0}, 2);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "observed information is not positive definite (cholesky pivot 1 = -4.000e0 <= 1e-12); SEs "
                         "unavailable");
  // NaN needs its own message, since NaN <= 1e-12 is false and the ordinary pivot test would let
  // it through.
  auto nan = bo::cholesky_inverse(std::vector<double>{std::nan("")}, 1);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), "observed information is not positive definite (cholesky pivot 0 is non-finite); SEs unavailable");
  EXPECT_TRUE(bo::cholesky_inverse({}, 0));
}
