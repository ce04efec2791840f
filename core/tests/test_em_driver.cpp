// The EM driver on synthetic EMs whose maxima are known.
//
// The EM of a quadratic objective f(x) = -1/2 sum a_i (x_i - c_i)^2 whose M-step maximises the minorant
// with curvature b_i >= a_i: x_i <- x_i + (a_i / b_i) (c_i - x_i). Each coordinate contracts at rate
// 1 - a_i / b_i, so the rates set how fast the EM is, and the maximum is c with f = 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "lib/em_driver.hpp"

namespace ortavel_core::em {
namespace {

struct Quadratic {
  std::vector<double> x, a, c, rate;
  std::vector<double> lo, hi;  // the box (empty: none)
  double offset = 0.0;         // added to f (a log-likelihood far from zero)
  double step = 1.0;           // the M-step's length relative to the EM's (above 2: it overshoots)
  std::size_t e_steps = 0;

  double f() const {
    double s = offset;
    for (std::size_t i = 0; i < x.size(); ++i) s -= 0.5 * a[i] * (x[i] - c[i]) * (x[i] - c[i]);
    return s;
  }
  void m_step() {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += step * (1.0 - rate[i]) * (c[i] - x[i]);
    project();
  }
  void project() {
    for (std::size_t i = 0; i < lo.size(); ++i) x[i] = std::clamp(x[i], lo[i], hi[i]);
  }
  Hooks hooks(double tol) {
    Hooks h;
    h.e_step = [this] {
      ++e_steps;
      return f();
    };
    h.m_step = [this] { m_step(); };
    h.project = [this] { project(); };
    h.stop = [tol](const StopInput& s) { return std::fabs(s.value - s.previous_value) < tol; };
    return h;
  }
  std::vector<ParamBlock> blocks() { return {{x, false}}; }
};

Quadratic fast() { return {{0.0, 0.0}, {1.0, 2.0}, {1.0, -1.0}, {0.3, 0.2}, {}, {}}; }
// One coordinate contracts at 0.999: plain EM needs thousands of steps.
Quadratic slow() { return {{0.0, 0.0}, {1.0, 1.0}, {1.0, 10.0}, {0.3, 0.999}, {}, {}}; }

Summary drive(Quadratic& q, double tol, std::size_t max_iter, Options o = {}) {
  o.max_iter = max_iter;
  auto r = run_em(q.hooks(tol), q.blocks(), o);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The plain EM with the same stop test: iteration at which it stops, the point then.
std::size_t plain_stop(Quadratic q, double tol, std::vector<double>& at) {
  double last = q.f();
  for (std::size_t t = 1; t < 100000; ++t) {
    q.m_step();
    const double now = q.f();
    if (std::fabs(now - last) < tol) {
      at = q.x;
      return t;
    }
    last = now;
  }
  return 0;
}

TEST(EmDriver, AFastEmAtItsMaximumKeepsThePlainRunBitForBit) {
  Quadratic q = fast();
  std::vector<double> at;
  const std::size_t plain = plain_stop(q, 1e-10, at);
  const Summary r = drive(q, 1e-10, 500);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.end, End::Converged);
  EXPECT_EQ(r.n_iter, plain);
  EXPECT_EQ(q.x, at);  // bit for bit
  EXPECT_EQ(r.extrapolated, 0u);
  EXPECT_EQ(r.trace.size(), r.n_iter + 1);
  // the check costs an M-step and a few E-steps, and the final E-step its state
  EXPECT_LE(r.e_steps, r.n_iter + 1 + 4);
}

TEST(EmDriver, ACrawlingEmReachesItsMaximumInTensOfSteps) {
  for (double tol : {1e-4, 1e-8}) {
    Quadratic q = slow();
    const Summary r = drive(q, tol, 500);
    EXPECT_TRUE(r.converged) << tol;
    EXPECT_GT(r.extrapolated, 0u);
    EXPECT_LT(r.n_iter, 100u) << tol;  // plain EM: about 6,500
    EXPECT_GT(q.f(), -1e-3) << tol;  // within the stall gain of the maximum
    for (std::size_t t = 1; t < r.trace.size(); ++t) EXPECT_GE(r.trace[t], r.trace[t - 1]);
  }
}

TEST(EmDriver, OutOfIterationsIsNoConvergenceAndKeepsTheCount) {
  Quadratic q = slow();
  const Summary r = drive(q, 1e-4, 5);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.end, End::MaxIter);
  EXPECT_EQ(r.n_iter, 5u);
  EXPECT_EQ(r.trace.size(), 6u);
  EXPECT_EQ(r.trace.back(), q.f());  // the trace ends at the parameters left
}

TEST(EmDriver, CappedBelowItsOwnStopItIsNotConverged) {
  for (Quadratic (*make)() : {fast, slow}) {
    Quadratic free_run = make();
    const Summary f = drive(free_run, 1e-6, 2000);
    ASSERT_TRUE(f.converged);
    for (std::size_t cap : {f.n_iter - 1, f.n_iter - 2}) {
      Quadratic q = make();
      const Summary r = drive(q, 1e-6, cap);
      EXPECT_FALSE(r.converged) << cap;
      EXPECT_EQ(r.n_iter, cap);
      // the same path as the free run up to the cap
      for (std::size_t t = 0; t < cap; ++t) EXPECT_EQ(r.trace[t], f.trace[t]) << t;
    }
  }
}

TEST(EmDriver, AFallWithinRoundingIsNoFall) {
  // far from zero the objective's rounding is about 1e-10: a step at the maximum that loses 1e-11
  Quadratic q = fast();
  q.offset = -1e3;
  q.x = q.c;
  std::size_t calls = 0;
  Hooks h = q.hooks(1e-6);
  h.e_step = [&] { return q.f() - (calls++ % 2 == 1 ? 1e-11 : 0.0); };
  Options o;
  o.max_iter = 50;
  const auto r = run_em(h, q.blocks(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->end, End::Converged);
}

TEST(EmDriver, AnOvershootingMStepIsHalvedAndStillClimbs) {
  // step 3: plain steps swing ever further out (x - c scaled by -1.1 and -1.4 per step), every one falls
  Quadratic q = fast();
  q.step = 3.0;
  const Summary r = drive(q, 1e-10, 500);
  EXPECT_TRUE(r.converged);
  EXPECT_GT(q.f(), -1e-8);
  for (std::size_t t = 1; t < r.trace.size(); ++t) EXPECT_GE(r.trace[t], r.trace[t - 1]);
}

TEST(EmDriver, AFallNoHalvingMendsEndsAtThePointBefore) {
  // an M-step that leads away from the maximum: the fit ends where it was, not converged
  Quadratic q = fast();
  q.step = -0.5;
  const std::vector<double> start = q.x;
  const Summary r = drive(q, 1e-8, 100);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.end, End::Fell);
  EXPECT_EQ(r.n_iter, 0u);
  EXPECT_EQ(r.fell_at, 1u);
  EXPECT_LT(r.fall, 0.0);
  EXPECT_EQ(q.x, start);
  EXPECT_EQ(r.trace.size(), 1u);
}

TEST(EmDriver, NonFiniteStepsAreFallsAndANonFiniteStartFails) {
  Quadratic q = fast();
  Hooks h = q.hooks(1e-8);
  h.m_step = [&] { q.x[0] = std::numeric_limits<double>::quiet_NaN(); };
  Options o;
  o.max_iter = 10;
  auto r = run_em(h, q.blocks(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, End::Fell);
  EXPECT_TRUE(std::isnan(r->fall));
  EXPECT_EQ(q.x, fast().x);

  q.x[0] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(run_em(q.hooks(1e-8), q.blocks(), o).ok());
}

TEST(EmDriver, AParameterCreepingToItsBoundIsFollowedThere) {
  // x1's maximum lies beyond its box [0, 5]; it creeps there by 0.01 per step, gaining 1e-4 a step:
  // a tol of 1e-3 is met from the first step on, but the point is the face of the box
  Quadratic q{{0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.3, 1.0}, {-10.0, 0.0}, {10.0, 5.0}};
  Hooks h = q.hooks(1e-3);
  h.e_step = [&] { return q.f() + 0.01 * q.x[1]; };
  h.m_step = [&] {
    q.m_step();
    q.x[1] = std::min(q.x[1] + 0.01, 5.0);
  };
  Options o;
  o.max_iter = 1000;
  const auto r = run_em(h, q.blocks(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(q.x[1], 5.0);
  EXPECT_LT(r->n_iter, 100u);
}

TEST(EmDriver, TheReasonForGoingOnIsKeptForMaxIter) {
  // a loose tol met while the slow coordinate still gains: the check's trials go on, out of iterations
  Quadratic q = slow();
  Options o;
  o.accelerate = false;
  const Summary r = drive(q, 0.5, 9, o);
  EXPECT_EQ(r.end, End::MaxIter);
  EXPECT_EQ(r.going_on, StopCheck::kGainToCome);
  EXPECT_EQ(with_going_on("max_iter_reached", r), "max_iter_reached (gain still to come)");
  EXPECT_EQ(with_going_on("max_iter_reached", Summary{}), "max_iter_reached");
}

TEST(EmDriver, TheStopTestRestsLongerAfterEachRefusal) {
  // an EM that creeps round a circle, 0.01 radians a step, gaining 5e-7 a step: a tol of 1e-3 is met at
  // every step, no point on the EM's line (off the circle) gains, and the check refuses for the creep;
  // the test rests for 1, 2, 4, ... iterations, 16 at most
  std::vector<double> x{std::cos(0.5), std::sin(0.5)};
  auto angle = [&] { return std::atan2(x[1], x[0]); };
  Hooks h;
  h.e_step = [&] {
    const double r = std::hypot(x[0], x[1]) - 1.0;
    return 5e-5 * angle() - 100.0 * r * r;
  };
  h.m_step = [&] {
    const double th = angle() + 0.01;
    x = {std::cos(th), std::sin(th)};
  };
  std::vector<std::size_t> asked;
  h.stop = [&](const StopInput& s) {
    asked.push_back(s.t);
    return std::fabs(s.value - s.previous_value) < 1e-3;
  };
  Options o;
  o.max_iter = 100;
  const auto r = run_em(h, {{x, false}}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->going_on, StopCheck::kCreeping);
  EXPECT_EQ(r->extrapolated, 0u);
  ASSERT_GE(asked.size(), 4u);
  for (std::size_t k = 1; k + 1 < asked.size(); ++k)
    EXPECT_EQ(asked[k + 1] - asked[k], std::min<std::size_t>(2 * (asked[k] - asked[k - 1]) - 1, 17)) << k;
}

TEST(EmDriver, AClimbThatGainsCountsItsStepsAndOneThatIsFlatConfirms) {
  // an EM whose M-step never moves x0 (a direction off its line): the climb takes x0 to the maximum in
  // three steps, and a second climb, flat, confirms it
  Quadratic q = fast();
  Hooks h = q.hooks(1e-8);
  h.m_step = [&] {
    const double x0 = q.x[0];
    q.m_step();
    q.x[0] = x0;
  };
  std::size_t climbs = 0, points = 0;
  h.climb = [&](double objective, std::size_t budget, double& trial, ClimbTrace& trace) {
    ++climbs;
    EXPECT_GT(budget, 0u);
    if (q.x[0] == q.c[0]) {
      trial = objective;
      return false;
    }
    const double from = q.x[0];
    for (int k = 1; k <= 3; ++k) {
      q.x[0] = k == 3 ? q.c[0] : from + (q.c[0] - from) * k / 3.0;
      trace.push_back(q.f());
    }
    points += 3;
    trial = q.f();
    return true;
  };
  Options o;
  o.max_iter = 500;
  const auto r = run_em(h, q.blocks(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(climbs, 2u);
  EXPECT_EQ(q.x[0], q.c[0]);
  EXPECT_GT(q.f(), -1e-8);
  EXPECT_EQ(r->trace.size(), r->n_iter + 1);
  // the climb's points are in the trace, one iteration each
  std::vector<double> at;
  Quadratic plain = fast();
  plain.x[0] = plain.c[0];
  EXPECT_GE(r->n_iter, points + 1);
}

TEST(EmDriver, HaltAndFailureEndTheRun) {
  Quadratic q = slow();
  Hooks h = q.hooks(1e-8);
  std::size_t n = 0;
  h.halt = [&] { return ++n == 4; };
  Options o;
  o.max_iter = 100;
  auto r = run_em(h, q.blocks(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, End::Halted);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->n_iter, 3u);

  Quadratic p = slow();
  Hooks g = p.hooks(1e-8);
  std::size_t m = 0;
  g.status = [&]() -> Status {
    if (++m == 7) return fail("item 3 failed");
    return {};
  };
  auto s = run_em(g, p.blocks(), o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "item 3 failed");
}

}  // namespace
}  // namespace ortavel_core::em
