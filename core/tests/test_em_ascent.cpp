#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "lib/em_ascent.hpp"

namespace em = ortavel_core::em;

namespace {

// f(x) = b'x - x'Ax / 2 on four coordinates, two blocks of two, coupled across the blocks and scaled
// 1 : 1000 between them; the maximum is A^-1 b.
struct Quadratic {
  double a[4][4] = {{2.0, 0.6, 0.3, 0.0}, {0.6, 1.0, 0.0, 0.2}, {0.3, 0.0, 2000.0, 500.0}, {0.0, 0.2, 500.0, 1000.0}};
  double b[4] = {1.0, -2.0, 30.0, 5.0};
  std::vector<double> at;  // the last evaluation
  std::size_t evaluations = 0;

  double value(std::vector<double>& x) {
    ++evaluations;
    at = x;
    double f = 0.0;
    for (int i = 0; i < 4; ++i) {
      f += b[i] * x[i];
      for (int j = 0; j < 4; ++j) f -= 0.5 * x[i] * a[i][j] * x[j];
    }
    return f;
  }
  void gradient(std::vector<double>& g) const {
    for (int i = 0; i < 4; ++i) {
      g[i] = b[i];
      for (int j = 0; j < 4; ++j) g[i] -= a[i][j] * at[j];
    }
  }
  // v := B^-1 v for the 2 x 2 diagonal blocks B of A (the coupling across blocks left out).
  void block_inverse(std::span<double> v) const {
    for (int k = 0; k < 4; k += 2) {
      const double p = a[k][k], q = a[k][k + 1], r = a[k + 1][k + 1], det = p * r - q * q;
      const double v0 = v[k], v1 = v[k + 1];
      v[k] = (r * v0 - q * v1) / det;
      v[k + 1] = (p * v1 - q * v0) / det;
    }
  }
  std::vector<double> maximum() const {
    // Gauss-Jordan on A x = b.
    double m[4][5];
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) m[i][j] = a[i][j];
      m[i][4] = b[i];
    }
    for (int c = 0; c < 4; ++c) {
      for (int i = 0; i < 4; ++i) {
        if (i == c) continue;
        const double f = m[i][c] / m[c][c];
        for (int j = c; j < 5; ++j) m[i][j] -= f * m[c][j];
      }
    }
    std::vector<double> x(4);
    for (int i = 0; i < 4; ++i) x[i] = m[i][4] / m[i][i];
    return x;
  }
};

struct Ascent {
  std::vector<double> x;
  em::AscentOutcome out;
  std::size_t curvature_calls = 0;
  bool curvature_at_current = true;  // every call came with the last evaluation at the current x
};

Ascent climb(bool preconditioned) {
  Quadratic q;
  Ascent run;
  run.x.assign(4, 0.0);
  em::AscentRule rule = em::polish_rule(200);
  rule.undo_small = false;
  rule.last_gain = 1e-12;
  std::vector<double> x_seen = run.x;
  if (preconditioned) {
    rule.inverse_curvature = [&](std::span<double> v) {
      ++run.curvature_calls;
      run.curvature_at_current = run.curvature_at_current && q.at == x_seen;
      q.block_inverse(v);
    };
  }
  auto value = [&](std::vector<double>& x) { return q.value(x); };
  auto gradient = [&](std::vector<double>& g, std::vector<double>&) {
    q.gradient(g);
    x_seen = q.at;
  };
  const double f0 = q.value(run.x);
  run.out = em::ascend(run.x, f0, rule, value, gradient);
  return run;
}

}  // namespace

TEST(EmAscent, OwnInverseCurvatureStartsTheCurvatureAndPairsLearnTheRest) {
  const std::vector<double> top = Quadratic{}.maximum();
  const Ascent plain = climb(false), pre = climb(true);
  for (const Ascent* r : {&plain, &pre}) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r->x[i], top[i], 1e-6) << i;
  }
  // The block start already holds the scale of each block: far fewer steps than the scalar start.
  EXPECT_LE(pre.out.trace.size(), 6u);
  EXPECT_LT(2 * pre.out.trace.size(), plain.out.trace.size());
  EXPECT_GE(pre.curvature_calls, pre.out.trace.size());
  EXPECT_TRUE(pre.curvature_at_current);
  EXPECT_EQ(plain.curvature_calls, 0u);
}

TEST(EmAscent, ExactInverseCurvatureIsOneNewtonStep) {
  Quadratic q;
  // The two blocks uncoupled: the block inverse is then A^-1 itself.
  q.a[0][2] = q.a[2][0] = q.a[1][3] = q.a[3][1] = 0.0;
  const std::vector<double> top = q.maximum();
  std::vector<double> x(4, 0.0);
  em::AscentRule rule = em::polish_rule(50);
  rule.inverse_curvature = [&](std::span<double> v) { q.block_inverse(v); };
  auto value = [&](std::vector<double>& at) { return q.value(at); };
  auto gradient = [&](std::vector<double>& g, std::vector<double>&) { q.gradient(g); };
  const double f0 = q.value(x);
  const em::AscentOutcome out = em::ascend(x, f0, rule, value, gradient);
  ASSERT_FALSE(out.trace.empty());
  EXPECT_LE(out.trace.size(), 2u);  // the step to the maximum, then one that gains nothing
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], top[i], 1e-10) << i;
}
