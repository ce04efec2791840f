#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "poly/item_mstep.hpp"
#include "poly/items.hpp"
#include "poly/nominal.hpp"

using namespace ortavel_core;
using namespace ortavel_core::poly;
using std::vector;

namespace {

const vector<double> kNodes = {-2.0, -0.7, 0.0, 0.9, 2.1};

// Node-major counts (5 nodes x 3 categories) with a clear interior optimum.
vector<double> counts3() {
  return {9, 2, 0.5, 6, 4, 1, 3, 5, 3, 1, 4, 6, 0.5, 2, 9};
}

// Central differences of a value-only evaluation.
vector<double> numeric_grad(ItemObjectiveRef f, vector<double> x) {
  vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = 1e-6;
    vector<double> lo = x, hi = x;
    lo[i] -= h;
    hi[i] += h;
    g[i] = (f(hi, {}) - f(lo, {})) / (2 * h);
  }
  return g;
}

double plain_grm_negll(const vector<double>& x, const vector<double>& r) {
  // P_k = s(a t + d_k) - s(a t + d_{k+1}) with boundary 1 and 0.
  auto s = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  double f = 0;
  for (std::size_t q = 0; q < kNodes.size(); ++q) {
    const double b = x[0] * kNodes[q];
    const double p[3] = {1 - s(b + x[1]), s(b + x[1]) - s(b + x[2]), s(b + x[2])};
    for (int k = 0; k < 3; ++k) f -= r[q * 3 + k] * std::log(p[k]);
  }
  return f;
}

}  // namespace

TEST(PolyMStep, ObjectivesMatchPlainFormulasAndFiniteDifferences) {
  const vector<double> r = counts3();
  for (PolyModel model : {PolyModel::Grm, PolyModel::Gpcm}) {
    UnidimItemObjective obj(kNodes, CountTable{r, 3}, model);
    const vector<double> x = {1.3, 0.8, -0.6};
    vector<double> g(3);
    const double f = obj(x, g);
    EXPECT_EQ(f, obj(x, {}));  // value does not depend on whether the gradient is asked for
    if (model == PolyModel::Grm) {
      EXPECT_NEAR(f, plain_grm_negll(x, r), 1e-11);
    }
    const vector<double> ng = numeric_grad(obj, x);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], ng[i], 1e-6) << i;
    const ItemNegLL alloc = item_neg_ll_grad(x, kNodes, CountTable{r, 3}, model);
    EXPECT_EQ(alloc.value, f);
    EXPECT_EQ(alloc.grad, g);
  }
  NominalItemObjective nom(kNodes, CountTable{r, 3});
  const vector<double> xn = {0.7, 1.9, 0.4, -0.3};
  vector<double> gn(4);
  nom(xn, gn);
  const vector<double> ngn = numeric_grad(nom, xn);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(gn[i], ngn[i], 1e-6) << i;
  // Nominal with scores (1, 2) is the partial-credit item with slope 1.
  UnidimItemObjective pc(kNodes, CountTable{r, 3}, PolyModel::Gpcm);
  EXPECT_NEAR(nom(vector<double>{1, 2, 0.4, -0.3}, {}), pc(vector<double>{1, 0.4, -0.3}, {}), 1e-12);
}

TEST(PolyMStep, InconsistentSizesAreRefused) {
  const vector<double> r = counts3();
  UnidimItemObjective obj(kNodes, CountTable{r, 3}, PolyModel::Gpcm);
  EXPECT_TRUE(std::isnan(obj(vector<double>{1.0, 0.0}, {})));                 // x shorter than K
  UnidimItemObjective short_counts(kNodes, CountTable{std::span(r).first(6), 3}, PolyModel::Grm);
  EXPECT_TRUE(std::isnan(short_counts(vector<double>{1.0, 0.5, -0.5}, {})));  // fewer count vectors than nodes
  const vector<double> x = {1.0, 0.5, -0.5};
  EXPECT_EQ(m_step_item(x, {}, CountTable{{}, 3}, PolyModel::Grm), x);         // empty count table
}

TEST(PolyMStep, StabilizedStep) {
  const vector<double> g = {1.0, 2.0};
  const double gn = std::sqrt(5.0);
  struct Case {
    vector<double> d;
    vector<double> step;
    double slope, max_abs;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{0.5, 0.25}, {0.5, 0.25}, 1.0, 0.5},                 // accepted as is
      {{5.0, 1.0}, {2.0, 0.4}, 2.8, 2.0},                   // scaled by 2/5
      {{-1.0, 0.0}, {1.0, 2.0}, 5.0, 2.0},                  // uphill: gradient, s = |g|^2, then m = 2 exactly
      {{nan, 1.0}, {1.0, 2.0}, 5.0, 2.0},                   // NaN: gradient
      {{0.0, 0.0}, {1.0, 2.0}, 5.0, 2.0},                   // zero slope counts as uphill
  };
  for (const Case& c : cases) {
    const StabilizedStep s = stabilized_newton_step(c.d, g, gn);
    ASSERT_EQ(s.step.size(), 2u);
    EXPECT_DOUBLE_EQ(s.step[0], c.step[0]);
    EXPECT_DOUBLE_EQ(s.step[1], c.step[1]);
    EXPECT_NEAR(s.slope, c.slope, 1e-15);
    EXPECT_EQ(s.max_abs, c.max_abs);
  }
  // The gradient fallback uses the square of the norm passed in.
  EXPECT_EQ(stabilized_newton_step({-1.0, 0.0}, vector<double>{0.1, 0.1}, 3.0).slope, 9.0);
  const StabilizedStep e = stabilized_newton_step({}, {}, 0.0);
  EXPECT_TRUE(e.step.empty());
  EXPECT_EQ(e.max_abs, 0.0);
}

TEST(PolyMStep, NewtonReachesTheItemOptimum) {
  const vector<double> r = counts3();
  for (PolyModel model : {PolyModel::Grm, PolyModel::Gpcm}) {
    const vector<double> x = m_step_item({1.0, 1.0, -1.0}, kNodes, CountTable{r, 3}, model);
    const ItemNegLL at = item_neg_ll_grad(x, kNodes, CountTable{r, 3}, model);
    double gn = 0;
    for (double v : at.grad) gn += v * v;
    EXPECT_LT(std::sqrt(gn), 1e-6);
    EXPECT_LT(at.value, item_neg_ll_grad(vector<double>{1.0, 1.0, -1.0}, kNodes, CountTable{r, 3}, model).value);
  }
}

TEST(PolyMStep, QuietStops) {
  // Gradient already below 1e-9 (zero counts): the input comes back bit for bit.
  const vector<double> zero(15, 0.0);
  const vector<double> x = {0.3, 0.1, -0.2};
  const vector<double> out = m_step_item(x, kNodes, CountTable{zero, 3}, PolyModel::Grm);
  EXPECT_EQ(std::memcmp(out.data(), x.data(), sizeof(double) * 3), 0);

  // No trial length lowers the objective: the current point is kept and no further iteration runs.
  int evaluations = 0;
  auto cliff = [&](std::span<const double> v, std::span<double> g) {
    ++evaluations;
    if (!g.empty()) g[0] = 1.0;
    return v[0] == 0.5 ? 0.0 : std::numeric_limits<double>::infinity();
  };
  const vector<double> kept = damped_newton_minimize({0.5}, cliff);
  EXPECT_EQ(kept, vector<double>{0.5});
  EXPECT_EQ(evaluations, 1 + 1 + 25);  // value+gradient, one Hessian column, 25 trials

  // A quadratic with an exact Hessian is solved in one step; the ridge and limit are honoured.
  int iterations = 0;
  auto quad = [&](std::span<const double> v, std::span<double> g) {
    if (!g.empty()) {
      ++iterations;
      g[0] = 2 * (v[0] - 1.5);
      g[1] = 4 * (v[1] + 0.5);
    }
    return (v[0] - 1.5) * (v[0] - 1.5) + 2 * (v[1] + 0.5) * (v[1] + 0.5);
  };
  const vector<double> sol = damped_newton_minimize({0.0, 0.0}, quad, NewtonSettings{3, 0.0});
  EXPECT_NEAR(sol[0], 1.5, 1e-9);
  EXPECT_NEAR(sol[1], -0.5, 1e-9);
  iterations = 0;
  damped_newton_minimize({0.0, 0.0}, quad, NewtonSettings{1, 0.0});
  EXPECT_EQ(iterations, 3);  // one iteration: gradient plus two Hessian columns
}

TEST(PolyMStep, BoxHoldsACoordinateOnTheFaceItsDescentLeaves) {
  // f = (x0 - 3)^2 + 2 (x1 - x0 - 1)^2 with x0 in [-1, 1]: unconstrained (3, 4); in the box x0 sits on its
  // upper face and x1 at the minimum beside it, x0 + 1. From the lower face the descent points inwards:
  // x0 leaves it.
  auto f = [](std::span<const double> v, std::span<double> g) {
    if (!g.empty()) {
      g[0] = 2 * (v[0] - 3) - 4 * (v[1] - v[0] - 1);
      g[1] = 4 * (v[1] - v[0] - 1);
    }
    return (v[0] - 3) * (v[0] - 3) + 2 * (v[1] - v[0] - 1) * (v[1] - v[0] - 1);
  };
  const double inf = std::numeric_limits<double>::infinity();
  const vector<double> lower = {-1.0, -inf}, upper = {1.0, inf};
  NewtonSettings box;
  box.lower = lower;
  box.upper = upper;
  for (const vector<double>& start : {vector<double>{0.0, 0.0}, vector<double>{-1.0, 0.0}, vector<double>{1.0, 5.0}}) {
    const vector<double> x = damped_newton_minimize(start, f, box);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_NEAR(x[1], 2.0, 1e-9);
  }
}

TEST(PolyMStep, NeverChosenMiddleCategoryIsSteppedAsItsTie) {
  // Category 1 of four has no count at any node: the optimum is the three-category item's, with the
  // two thresholds around the empty category tied (a free step would cross them and be refused).
  const vector<double> r3 = counts3();
  vector<double> r4;
  for (std::size_t q = 0; q < kNodes.size(); ++q) r4.insert(r4.end(), {r3[3 * q], 0.0, r3[3 * q + 1], r3[3 * q + 2]});
  const vector<double> x3 = m_step_item({1.0, 1.0, -1.0}, kNodes, CountTable{r3, 3}, PolyModel::Grm);
  const vector<double> x4 = m_step_item({1.0, 1.0, 0.5, -1.0}, kNodes, CountTable{r4, 4}, PolyModel::Grm);
  EXPECT_GT(x4[1], x4[2]);
  EXPECT_GT(x4[2], x4[3]);
  EXPECT_LT(x4[1] - x4[2], 1e-8);
  EXPECT_NEAR(x4[0], x3[0], 1e-6);
  EXPECT_NEAR(x4[2], x3[1], 1e-6);
  EXPECT_NEAR(x4[3], x3[2], 1e-6);
  EXPECT_NEAR(item_neg_ll_grad(x4, kNodes, CountTable{r4, 4}, PolyModel::Grm).value,
              item_neg_ll_grad(x3, kNodes, CountTable{r3, 3}, PolyModel::Grm).value, 1e-7);
  // Nothing chosen at all: nothing to estimate, the input comes back as it is.
  const vector<double> zero(20, 0.0);
  const vector<double> x = {0.3, 0.4, 0.1, -0.2};
  EXPECT_EQ(m_step_item(x, kNodes, CountTable{zero, 4}, PolyModel::Grm), x);
}
