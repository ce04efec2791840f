/*
 * Checks the Adam and L-BFGS minimisers and run_optimizer, which picks one or chains both. An
 * objective fills an Evaluation with value, gradient and loglik; the minimiser records value and
 * loglik in parallel traces and returns the final point with a status string. Non-finite numbers
 * end a run with a status, while bad settings and a failing objective come back as errors. Several
 * tests count or log the evaluations, so how often and where the objective is called matters as
 * much as the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "optim.hpp"

namespace jo = ortavel_core::jmle_opt;
using ortavel_core::Status;
using jo::Evaluation;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// f(x) = 0.5 sum c_i (x_i - a_i)^2, loglik = -f.
struct Quadratic {
  // c holds the curvatures and a the optimum, where value and gradient are both zero.
  std::vector<double> c, a;
  // Tests read this after a run, so the minimiser has to call the caller's object and not a copy
  // of it.
  int calls = 0;
  Status operator()(std::span<const double> x, Evaluation& e) {
    ++calls;
    e.value = 0.0;
    e.gradient.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double d = x[i] - a[i];
      e.value += 0.5 * c[i] * d * d;
      e.gradient[i] = c[i] * d;
    }
    e.loglik = -e.value;
    return {};
  }
};

// Curved valley with its minimum of 0 at (1, 1). loglik is a constant, so only the value and
// gradient carry information.
Status rosenbrock(std::span<const double> x, Evaluation& e) {
  const double a = 1.0 - x[0], b = x[1] - x[0] * x[0];
  e.value = a * a + 100.0 * b * b;
  e.gradient = {-2.0 * a - 400.0 * x[0] * b, 200.0 * b};
  e.loglik = 0.0;
  return {};
}

}  // namespace

TEST(JmleOpt, QuadraticReachesOptimum) {
  Quadratic q{{1.0, 4.0, 0.25}, {1.0, -2.0, 3.0}};
  const std::vector<double> x0{0.0, 0.0, 0.0};

  // The settings after the objective are the iteration cap, the tolerance and the number of stored
  // pairs.
  auto l = jo::lbfgs(x0, q, 100, 1e-10, 5);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->status, "converged");
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(l->x[i], q.a[i], 1e-5);
  EXPECT_EQ(l->objective_trace.size(), l->loglik_trace.size());
  for (std::size_t i = 0; i < l->objective_trace.size(); ++i) {
    EXPECT_EQ(l->loglik_trace[i], -l->objective_trace[i]);
    if (i > 0) {
      // Only accepted points are recorded, so rejected line search trials do not show up as
      // increases.
      EXPECT_LT(l->objective_trace[i], l->objective_trace[i - 1]);
    }
  }

  auto a = jo::adam(x0, q, 0.05, 5000, 1e-9);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->status, "converged");
  // Adam moves by steps of roughly the learning rate, so it is held to a looser distance from the
  // optimum than L-BFGS.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a->x[i], q.a[i], 1e-3);
}

// Adam written out plainly with literal constants, evaluated at the same points.
TEST(JmleOpt, AdamMatchesPlainRecurrence) {
  auto f = [](std::span<const double> x, Evaluation& e) -> Status {
    e.value = std::exp(x[0]) + x[1] * x[1] * x[1] * x[1] - x[0] * x[1];
    e.gradient = {std::exp(x[0]) - x[1], 4.0 * x[1] * x[1] * x[1] - x[0]};
    // Using x[0] as loglik turns the loglik trace into a record of where each evaluation took
    // place, which shows that values are stored before the update.
    e.loglik = x[0];
    return {};
  };
  const std::vector<double> x0{0.7, -1.3};
  const double lr = 0.03;
  const std::size_t iters = 25;
  // A tolerance of 1e-300 keeps the run from converging early, so all 25 iterations can be
  // compared.
  auto r = jo::adam(x0, f, lr, iters, 1e-300);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "max_iter_reached");
  ASSERT_EQ(r->objective_trace.size(), iters);

  std::vector<double> x = x0, m(2, 0.0), v(2, 0.0);
  Evaluation e;
  for (std::size_t t = 1; t <= iters; ++t) {
    ASSERT_TRUE(f(x, e).ok());
    EXPECT_EQ(r->objective_trace[t - 1], e.value) << t;
    EXPECT_EQ(r->loglik_trace[t - 1], x[0]) << t;
    for (int i = 0; i < 2; ++i) {
      // These literals are what 1.0 - 0.9 and 1.0 - 0.999 give in double precision. Writing 0.1
      // and 0.001 would change the last bits and break the exact comparisons.
      m[i] = 0.9 * m[i] + 0.09999999999999998 * e.gradient[i];
      v[i] = 0.999 * v[i] + 0.0010000000000000009 * e.gradient[i] * e.gradient[i];
      // Bias correction counts from t = 1. At that step 1 - 0.9 cancels the weight on the
      // gradient, so mh equals the gradient up to rounding.
      const double mh = m[i] / (1.0 - std::pow(0.9, double(t)));
      const double vh = v[i] / (1.0 - std::pow(0.999, double(t)));
      x[i] -= lr * mh / (std::sqrt(vh) + 1e-8);
    }
  }
  // The result is the point after the 25th update, which has no entry in the trace.
  EXPECT_EQ(r->x, x);
}

// Strictly convex, not quadratic: sum(exp(x_i) - c_i x_i) + 5 (sum x_i - sum log c_i)^2, optimum x_i = log c_i.
TEST(JmleOpt, LbfgsConvexNonQuadratic) {
  const std::vector<double> c{0.5, 2.0, 7.0, 1.0, 0.1};
  // The product of c is 0.7, so shift is log 0.7, about -0.357. At x_i = log c_i both exp(x_i) -
  // c_i and u are zero, which makes the gradient vanish there.
  double shift = 0.0;
  for (double ci : c) shift += std::log(ci);
  auto f = [&](std::span<const double> x, Evaluation& e) -> Status {
    double sum = 0.0;
    e.value = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      e.value += std::exp(x[i]) - c[i] * x[i];
      sum += x[i];
    }
    const double u = sum - shift;
    e.value += 5.0 * u * u;
    e.gradient.resize(x.size());
    // The squared sum adds the same 10 u to each component and couples the variables, so the
    // Hessian is not diagonal.
    for (std::size_t i = 0; i < x.size(); ++i) e.gradient[i] = std::exp(x[i]) - c[i] + 10.0 * u;
    e.loglik = -e.value;
    return {};
  };
  const std::vector<double> x0(5, 0.0);
  auto r = jo::lbfgs(x0, f, 200, 1e-13, 4);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "converged");
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(r->x[i], std::log(c[i]), 1e-5);
  // Armijo acceptance makes every recorded value a strict decrease.
  for (std::size_t i = 1; i < r->objective_trace.size(); ++i) {
    EXPECT_LT(r->objective_trace[i], r->objective_trace[i - 1]);
  }
  // An iteration cap stops the run early with 1 + iterations values.
  auto capped = jo::lbfgs(x0, f, 3, 1e-13, 4);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->status, "max_iter_reached");
  EXPECT_EQ(capped->objective_trace.size(), 4u);
}

// The two-loop recursion equals the dense inverse-BFGS recursion from H0 = gamma I over the same pairs.
TEST(JmleOpt, TwoLoopMatchesDenseInverseBfgs) {
  const std::vector<std::vector<double>> s{{1.0, 0.2, -0.3}, {0.1, -0.5, 0.4}, {0.3, 0.3, 0.9}};
  const std::vector<std::vector<double>> y{{2.0, 0.1, -0.2}, {0.3, -1.1, 0.7}, {0.2, 0.9, 1.5}};
  std::vector<double> rho;
  // The products s.y are 2.08, 0.86 and 1.68. They must be positive for the updated matrix to stay
  // positive definite.
  for (int j = 0; j < 3; ++j) rho.push_back(1.0 / jo::dot(s[j], y[j]));
  const std::vector<double> g{0.4, -1.0, 2.5};

  // Without stored pairs the result is the gradient itself. The function returns H g without a
  // minus sign, so the caller has to subtract it.
  EXPECT_EQ(jo::lbfgs_direction(g, {}, {}, {}), g);

  // The starting scale comes from the newest pair: 1.68 / 3.10, about 0.542.
  const double gamma = jo::dot(s[2], y[2]) / jo::dot(y[2], y[2]);
  double H[3][3] = {{gamma, 0, 0}, {0, gamma, 0}, {0, 0, gamma}};
  // Pairs are applied from oldest to newest as H = V^T H V + rho s s^T. T holds H V and N the
  // complete update; another order would give a different matrix.
  for (int j = 0; j < 3; ++j) {
    double V[3][3], T[3][3], N[3][3];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) V[a][b] = (a == b) - rho[j] * y[j][a] * s[j][b];  // I - rho y s^T
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        T[a][b] = 0;
        for (int c = 0; c < 3; ++c) T[a][b] += H[a][c] * V[c][b];
      }
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        N[a][b] = rho[j] * s[j][a] * s[j][b];
        for (int c = 0; c < 3; ++c) N[a][b] += V[c][a] * T[c][b];
      }
    std::copy(&N[0][0], &N[0][0] + 9, &H[0][0]);
  }
  const auto r = jo::lbfgs_direction(g, s, y, rho);
  for (int a = 0; a < 3; ++a) {
    double want = 0;
    for (int b = 0; b < 3; ++b) want += H[a][b] * g[b];
    EXPECT_NEAR(r[a], want, 1e-12);
  }
}

TEST(JmleOpt, ZeroGradientAtStart) {
  Quadratic q{{1.0, 1.0}, {0.5, -0.5}};
  const std::vector<double> x0{0.5, -0.5};
  // L-BFGS tests the gradient at the start and stops after one evaluation.
  auto l = jo::lbfgs(x0, q, 10, 1e-8, 3);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->status, "converged");
  EXPECT_EQ(l->objective_trace.size(), 1u);
  EXPECT_EQ(l->x, x0);

  auto a = jo::adam(x0, q, 0.1, 10, 1e-8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, "converged");
  // Adam needs a second evaluation before it reports convergence. With a zero gradient its moments
  // stay zero, the step is 0 / 1e-8 = 0 and the point does not move.
  EXPECT_EQ(a->objective_trace.size(), 2u);
  EXPECT_EQ(a->x, x0);
}

TEST(JmleOpt, SingleIteration) {
  Quadratic q{{1.0, 1.0}, {1.0, -1.0}};
  const std::vector<double> x0{0.0, 0.0};
  // The gradient at the origin is (-1, 1), so the step of 0.1 against its sign leads to (0.1,
  // -0.1).
  auto a = jo::adam(x0, q, 0.1, 1, 1e-8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, "max_iter_reached");
  EXPECT_EQ(a->objective_trace.size(), 1u);
  EXPECT_EQ(q.calls, 1);  // the returned point was never evaluated
  EXPECT_NEAR(a->x[0], 0.1, 1e-6);  // first Adam step is lr * sign(g)
  EXPECT_NEAR(a->x[1], -0.1, 1e-6);

  // From value 1 at the origin the gradient is (-2, 0). Steps 1, 1/2 and 1/4 give 1601, 100 and
  // 6.5; step 1/8 gives about 0.953, the first value below the start. The trace holds only the
  // start and the accepted point.
  auto l = jo::lbfgs(x0, rosenbrock, 1, 1e-12, 3);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->status, "max_iter_reached");
  EXPECT_EQ(l->objective_trace.size(), 2u);
}

TEST(JmleOpt, NonFiniteEvaluations) {
  // Adam: the fourth evaluation is NaN -> three recorded values and the point that produced it.
  std::vector<double> seen;
  int calls = 0;
  auto adam_obj = [&](std::span<const double> x, Evaluation& e) -> Status {
    ++calls;
    seen.assign(x.begin(), x.end());
    e.value = calls == 4 ? kNaN : x[0] * x[0] + 1.0;
    e.gradient = {2.0 * x[0]};
    return {};
  };
  auto a = jo::adam(std::vector<double>{3.0}, adam_obj, 0.1, 50, 1e-12);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, "nan_or_inf");
  EXPECT_EQ(a->objective_trace.size(), 3u);
  // The run returns the point that gave NaN, not the last one with a finite value, so a caller
  // must look at the status before using x.
  EXPECT_EQ(a->x, seen);

  // Adam: a gradient of the wrong length or with an infinite entry.
  auto short_grad = [](std::span<const double>, Evaluation& e) -> Status {
    e.value = 1.0;
    e.gradient = {1.0};
    return {};
  };
  auto inf_grad = [](std::span<const double>, Evaluation& e) -> Status {
    e.value = 1.0;
    e.gradient = {1.0, kInf};
    return {};
  };
  const std::vector<double> x0{0.25, 0.5};
  // A bad first evaluation leaves nothing to record, hence the empty traces and the unchanged
  // start. The result is still ok(); only the status tells of the problem.
  for (auto r : {jo::adam(x0, short_grad, 0.1, 5, 1e-8), jo::adam(x0, inf_grad, 0.1, 5, 1e-8),
                 jo::lbfgs(x0, short_grad, 5, 1e-8, 3), jo::lbfgs(x0, inf_grad, 5, 1e-8, 3)}) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, "nan_or_inf");
    EXPECT_TRUE(r->objective_trace.empty());
    EXPECT_TRUE(r->loglik_trace.empty());
    EXPECT_EQ(r->x, x0);
  }

  // L-BFGS: every trial point non-finite -> line search fails, x and traces unchanged.
  int lcalls = 0;
  auto cliff = [&](std::span<const double> x, Evaluation& e) -> Status {
    e.value = lcalls++ == 0 ? 2.0 : kInf;
    e.gradient = {1.0, -1.0};
    e.loglik = 7.0;
    return {};
  };
  auto l = jo::lbfgs(x0, cliff, 5, 1e-8, 3);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->status, "line_search_failed");
  // One evaluation at the start plus 20 trial steps: the line search gives up after 20 rejections.
  EXPECT_EQ(lcalls, 21);
  EXPECT_EQ(l->x, x0);
  EXPECT_EQ(l->objective_trace, std::vector<double>{2.0});
  EXPECT_EQ(l->loglik_trace, std::vector<double>{7.0});

  // L-BFGS: a non-finite trial is a rejected step, the halved step is taken.
  std::vector<std::vector<double>> trials;
  auto wall = [&](std::span<const double> x, Evaluation& e) -> Status {
    trials.emplace_back(x.begin(), x.end());
    e.value = x[0] < 0.0 ? kNaN : (x[0] - 0.5) * (x[0] - 0.5);
    e.gradient = {2.0 * (x[0] - 0.5)};
    return {};
  };
  // At 1.5 the gradient is 2, so the full step lands on -0.5 and the halved step on 0.5, the
  // minimum.
  auto w = jo::lbfgs(std::vector<double>{1.5}, wall, 1, 1e-12, 3);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(trials.size(), 3u);  // start, step 1 (x = -0.5, NaN), step 1/2 (x = 0.5)
  EXPECT_EQ(trials[1][0], -0.5);
  EXPECT_EQ(w->x[0], 0.5);
  EXPECT_EQ(w->objective_trace.size(), 2u);
}

TEST(JmleOpt, SettingsValidatedInOrder) {
  Quadratic q{{1.0}, {0.0}};
  const std::vector<double> ok{1.0}, empty{}, bad{kNaN};
  struct Case {
    const char* what;
    ortavel_core::Result<jo::OptimizerResult> r;
    const char* message;
  };
  // Building the array already runs the minimisers. Where several settings are invalid, the
  // message shows the order: Adam checks learning rate, tolerance, max_iter, emptiness, then
  // finiteness; L-BFGS checks tolerance, max_iter, history, emptiness, then finiteness.
  const Case cases[] = {
      {"adam lr 0", jo::adam(ok, q, 0.0, 0, 0.0), "learning_rate must be > 0 and finite"},
      {"adam lr inf", jo::adam(ok, q, kInf, 5, 1e-6), "learning_rate must be > 0 and finite"},
      {"adam lr nan", jo::adam(ok, q, kNaN, 5, 1e-6), "learning_rate must be > 0 and finite"},
      {"adam tol 0", jo::adam(ok, q, 0.1, 0, 0.0), "tolerance must be > 0 and finite"},
      {"adam tol -1", jo::adam(ok, q, 0.1, 5, -1.0), "tolerance must be > 0 and finite"},
      {"adam max_iter", jo::adam(empty, q, 0.1, 0, 1e-6), "max_iter must be >= 1"},
      {"adam empty", jo::adam(empty, q, 0.1, 5, 1e-6), "parameter vector must be non-empty"},
      {"adam nan x0", jo::adam(bad, q, 0.1, 5, 1e-6), "initial parameter vector must be finite"},
      {"lbfgs tol", jo::lbfgs(empty, q, 0, 0.0, 0), "tolerance must be > 0 and finite"},
      {"lbfgs max_iter", jo::lbfgs(empty, q, 0, 1e-6, 0), "max_iter must be >= 1"},
      {"lbfgs history", jo::lbfgs(empty, q, 5, 1e-6, 0), "lbfgs history must be >= 1"},
      {"lbfgs empty", jo::lbfgs(empty, q, 5, 1e-6, 3), "parameter vector must be non-empty"},
      {"lbfgs inf x0", jo::lbfgs(std::vector<double>{1.0, -kInf}, q, 5, 1e-6, 3),
       "initial parameter vector must be finite"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.what;
    EXPECT_EQ(c.r.error(), c.message) << c.what;
  }
  // Validation comes before the first evaluation. This has to be read before the valid run below,
  // which does call q.
  EXPECT_EQ(q.calls, 0);
  // A positive subnormal setting passes.
  EXPECT_TRUE(jo::adam(ok, q, 5e-324, 2, 5e-324).ok());
}

TEST(JmleOpt, ObjectiveFailureEndsRun) {
  int calls = 0;
  auto f = [&](std::span<const double> x, Evaluation& e) -> Status {
    if (++calls == 3) return ortavel_core::fail("objective broke");
    e.value = x[0] * x[0];
    e.gradient = {2.0 * x[0]};
    return {};
  };
  for (int which = 0; which < 2; ++which) {
    // Both minimisers share the counter, so without the reset the second run would not meet the
    // failing third call.
    calls = 0;
    // L-BFGS starts at 2 with gradient 4. The full step gives -2 with the same value 4 and is
    // rejected, and the halved step to 0 is the third call. The failure thus occurs inside the
    // line search and must end the run, not count as one more rejected step.
    auto r = which == 0 ? jo::adam(std::vector<double>{2.0}, f, 0.1, 10, 1e-12)
                        : jo::lbfgs(std::vector<double>{2.0}, f, 10, 1e-12, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "objective broke");
  }
  // A C++ exception from the objective unwinds through the minimiser untouched.
  auto thrower = [](std::span<const double>, Evaluation&) -> Status { throw std::runtime_error("stop"); };
  EXPECT_THROW((void)jo::lbfgs(std::vector<double>{1.0}, thrower, 5, 1e-6, 3), std::runtime_error);
  EXPECT_THROW((void)jo::adam(std::vector<double>{1.0}, thrower, 0.1, 5, 1e-6), std::runtime_error);
}

TEST(JmleOpt, RunOptimizerSequencing) {
  Quadratic q{{1.0, 3.0}, {2.0, -1.0}};
  const std::vector<double> x0{0.0, 0.0};

  // Names are trimmed (Unicode white space) and ASCII case-folded; the raw name is reported.
  auto pair = jo::run_optimizer(x0, q, " \t\u3000ADAM_Lbfgs\n", 40, 0.05, 1e-10, 5);
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair->n_recorded, pair->objective_trace.size());
  EXPECT_EQ(pair->loglik_trace.size(), pair->objective_trace.size());

  // Compose the two stages by hand: Adam for 20 iterations, then L-BFGS from its point.
  auto a = jo::adam(x0, q, 0.05, 20, 1e-10);
  ASSERT_TRUE(a.ok());
  // Adam gets half of the 40 iterations and L-BFGS what remains after the number Adam recorded, so
  // an early Adam stop leaves more for the second stage.
  auto l = jo::lbfgs(a->x, q, 40 - a->objective_trace.size(), 1e-10, 5);
  ASSERT_TRUE(l.ok());
  std::vector<double> trace = a->objective_trace;
  // The traces are simply joined. L-BFGS evaluates its starting point again, and that value is
  // part of the joined trace.
  trace.insert(trace.end(), l->objective_trace.begin(), l->objective_trace.end());
  EXPECT_EQ(pair->objective_trace, trace);
  EXPECT_EQ(pair->x, l->x);
  EXPECT_EQ(pair->status, l->status);

  for (const char* name : {"sgd", "", "adam lbfgs"}) {
    auto r = jo::run_optimizer(x0, q, name, 0, 0.1, 1e-6, 3);  // the name is tested before max_iter
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("unsupported optimizer: ") + name);
  }
  auto zero = jo::run_optimizer(x0, q, "adam", 0, 0.1, 1e-6, 3);
  EXPECT_EQ(zero.error(), "max_iter must be >= 1");

  // "lbfgs" ignores the learning rate, "adam" the history.
  auto lb = jo::run_optimizer(x0, q, "lbfgs", 50, kNaN, 1e-10, 3);
  ASSERT_TRUE(lb.ok()) << lb.error();
  EXPECT_EQ(lb->status, "converged");
  auto ad = jo::run_optimizer(x0, q, "adam", 3, 0.1, 1e-10, 0);
  ASSERT_TRUE(ad.ok()) << ad.error();
  EXPECT_EQ(ad->n_recorded, 3u);
  EXPECT_EQ(ad->status, "max_iter_reached");

  // "adam_lbfgs" with history 0: the whole Adam stage runs, then the L-BFGS check fails.
  q.calls = 0;
  auto h0 = jo::run_optimizer(x0, q, "adam_lbfgs", 10, 0.1, 1e-12, 0);
  ASSERT_FALSE(h0.ok());
  EXPECT_EQ(h0.error(), "lbfgs history must be >= 1");
  // Half of 10 iterations are spent on Adam, so the objective has been called 5 times before the
  // history is looked at.
  EXPECT_EQ(q.calls, 5);

  // max_iter 1: one Adam iteration, then one L-BFGS iteration (start value + one step).
  auto one = jo::run_optimizer(x0, q, "adam_lbfgs", 1, 0.1, 1e-12, 3);
  ASSERT_TRUE(one.ok());
  // Half of 1 rounds down to 0, yet each stage still gets at least one iteration: one value from
  // Adam and two from L-BFGS. The total can therefore exceed max_iter.
  EXPECT_EQ(one->n_recorded, 3u);
}

// The first trial of every iteration is x_k - H g_k built from only the newest `history` pairs.
TEST(JmleOpt, LbfgsKeepsOnlyNewestPairs) {
  const std::size_t n = 6;
  std::vector<std::vector<double>> xs, gs;
  std::vector<double> values;
  // Logs each evaluation, rejected trials included, so that the run can be rebuilt afterwards. The
  // quartic term makes the curvature vary, so old and new pairs carry different information.
  auto f = [&](std::span<const double> x, Evaluation& e) -> Status {
    e.value = 0.0;
    e.gradient.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 1.0 + 3.0 * double(i);
      const double d = x[i] - 0.5 * double(i);
      e.value += 0.5 * w * d * d + 0.1 * d * d * d * d;
      e.gradient[i] = w * d + 0.4 * d * d * d;
    }
    xs.emplace_back(x.begin(), x.end());
    gs.push_back(e.gradient);
    values.push_back(e.value);
    return {};
  };
  for (std::size_t history : {1u, 2u, 3u}) {
    xs.clear();
    gs.clear();
    values.clear();
    auto r = jo::lbfgs(std::vector<double>(n, 2.0), f, 12, 1e-14, history);
    ASSERT_TRUE(r.ok());
    // Evaluation index of each accepted point (its value is the recorded one).
    std::vector<std::size_t> acc;
    for (double v : r->objective_trace) {
      // The search starts after the previous accepted point and compares exactly, since the trace
      // holds the very value that was evaluated.
      std::size_t j = acc.empty() ? 0 : acc.back() + 1;
      while (j < values.size() && values[j] != v) ++j;
      ASSERT_LT(j, values.size());
      acc.push_back(j);
    }
    // Six accepted points give five pairs, more than the largest history of 3, so old pairs really
    // are discarded.
    ASSERT_GE(acc.size(), 6u) << history;
    std::vector<std::vector<double>> s, y;
    std::vector<double> rho;
    for (std::size_t k = 0; k + 1 < acc.size(); ++k) {
      const auto& xk = xs[acc[k]];
      const auto& gk = gs[acc[k]];
      auto h = jo::lbfgs_direction(gk, s, y, rho);
      // The evaluation right after an accepted point is the full step of the next iteration. This
      // relies on the minimiser making no extra call in between.
      const auto& trial = xs[acc[k] + 1];
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(trial[i] - xk[i], -h[i], 1e-12) << history << " " << k;
      std::vector<double> sk(n), yk(n);
      for (std::size_t i = 0; i < n; ++i) {
        sk[i] = xs[acc[k + 1]][i] - xk[i];
        yk[i] = gs[acc[k + 1]][i] - gk[i];
      }
      // The new pair is added only after the check above, so direction k uses pairs from earlier
      // steps alone; at k = 0 there are none and the step is the plain gradient.
      s.push_back(sk);
      y.push_back(yk);
      rho.push_back(1.0 / jo::dot(yk, sk));
      // The oldest pair is dropped from the three lists together, which keeps rho aligned with s
      // and y.
      if (s.size() > history) {
        s.erase(s.begin());
        y.erase(y.begin());
        rho.erase(rho.begin());
      }
    }
  }
}
