/*
 * Minimises a caller-supplied objective by Adam, by L-BFGS, or by Adam followed by L-BFGS from the
 * point Adam reached. Both minimisers check their settings and the start, then loop over evaluate,
 * usable and record, so a point enters the traces only after its value and gradient have passed.
 * Bad settings come back as a failure, while numerical trouble ends a run normally with a status
 * string and the last point held. run_optimizer chooses the stages, joins their traces and charges
 * the values Adam recorded against the iteration allowance of the second stage.
 */
#include "optim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/interrupt.hpp"
#include "lib/options.hpp"

namespace ortavel_core::jmle_opt {

namespace {

constexpr double kBeta1 = 0.9;
constexpr double kBeta2 = 0.999;
constexpr double kAdamEps = 1e-8;
constexpr double kArmijo = 1e-4;
constexpr int kLineSearchTrials = 20;
// Used for two tests: the smallest s·y for which a pair enters the L-BFGS history, and the
// smallest y·y that may serve as divisor in the initial scaling.
constexpr double kCurvatureFloor = 1e-12;
// Trace capacity reserved up front; a larger max_iter grows the traces as needed.
constexpr std::size_t kReserveCap = std::size_t{1} << 16;

bool finite_and_positive(double v) { return std::isfinite(v) && v > 0.0; }

Status check_start(std::span<const double> x0) {
  if (x0.empty()) return fail("parameter vector must be non-empty");
  for (double v : x0) {
    if (!std::isfinite(v)) return fail("initial parameter vector must be finite");
  }
  return {};
}

// An evaluation the minimisers can continue from.
bool usable(const Evaluation& e, std::size_t n) {
  // The length is tested before the entries because the minimisers index the gradient up to n
  // without further checks.
  if (!std::isfinite(e.value) || e.gradient.size() != n) return false;
  for (double g : e.gradient) {
    if (!std::isfinite(g)) return false;
  }
  return true;
}

Status evaluate(ObjectiveRef objective, std::span<const double> x, Evaluation& out) {
  // Clearing first means a gradient left from the previous point cannot pass the length check if
  // the objective writes none. The vector keeps its capacity, so repeated evaluations need not
  // allocate.
  out.gradient.clear();
  return objective(x, out);
}

void record(OptimizerResult& r, const Evaluation& e) {
  r.objective_trace.push_back(e.value);
  r.loglik_trace.push_back(e.loglik);
}

}  // namespace

double dot(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

double l2_norm(std::span<const double> a) {
  double s = 0.0;
  for (double v : a) s += v * v;
  return std::sqrt(s);
}

// Two passes over the pairs replace a stored matrix. In one dimension with s = 1, y = 4, rho = 1/4
// and gradient 8, the first pass gives alpha = 2 and q = 0, scaling leaves 0, and the second pass
// adds 2 · 1. The result 2 is 8 divided by the curvature 4.
std::vector<double> lbfgs_direction(std::span<const double> gradient,
                                    std::span<const std::vector<double>> s,
                                    std::span<const std::vector<double>> y, std::span<const double> rho) {
  const std::size_t m = std::min({s.size(), y.size(), rho.size()});
  std::vector<double> q(gradient.begin(), gradient.end());
  std::vector<double> alpha(m);
  // Newest pair to oldest; the second loop must run the opposite way. Each alpha is taken from q
  // as the newer pairs left it and is kept for that second loop. The decrement inside the test
  // lets the unsigned index stop at zero, also when m is 0.
  for (std::size_t j = m; j-- > 0;) {
    alpha[j] = rho[j] * dot(s[j], q);
    const std::size_t len = std::min(q.size(), y[j].size());
    for (std::size_t i = 0; i < len; ++i) q[i] -= alpha[j] * y[j][i];
  }
  if (m == 0) return q;  // steepest descent at unit length
  const auto& s_new = s[m - 1];
  const auto& y_new = y[m - 1];
  const double yy = dot(y_new, y_new);
  // Scales by the inverse curvature seen along the newest pair: s = 1 and y = 4 give 4 / 16 =
  // 0.25. This gives the direction a sensible length, so the unit step is a reasonable first
  // trial.
  const double gamma = yy > kCurvatureFloor ? dot(s_new, y_new) / yy : 1.0;
  for (double& v : q) v *= gamma;
  for (std::size_t j = 0; j < m; ++j) {
    const double b = rho[j] * dot(y[j], q);
    const std::size_t len = std::min(q.size(), s[j].size());
    for (std::size_t i = 0; i < len; ++i) q[i] += (alpha[j] - b) * s[j][i];
  }
  return q;
}

Result<OptimizerResult> adam(std::span<const double> x0, ObjectiveRef objective, double learning_rate,
                             std::size_t max_iter, double tolerance) {
  if (!finite_and_positive(learning_rate)) return fail("learning_rate must be > 0 and finite");
  if (!finite_and_positive(tolerance)) return fail("tolerance must be > 0 and finite");
  if (max_iter < 1) return fail("max_iter must be >= 1");
  OV_CHECK(check_start(x0));

  const std::size_t n = x0.size();
  OptimizerResult r;
  r.x.assign(x0.begin(), x0.end());
  r.objective_trace.reserve(std::min(max_iter, kReserveCap));
  r.loglik_trace.reserve(std::min(max_iter, kReserveCap));
  // Stands unless one of the early returns in the loop replaces it.
  r.status = kStatusMaxIter;
  std::vector<double> m(n, 0.0), v(n, 0.0);
  Evaluation e;
  double prev = std::numeric_limits<double>::infinity();
  const double w1 = 1.0 - kBeta1;  // 0.09999999999999998
  const double w2 = 1.0 - kBeta2;  // 0.0010000000000000009

  for (std::size_t t = 1; t <= max_iter; ++t) {
    check_interrupt();
    OV_CHECK(evaluate(objective, r.x, e));
    // r.x still holds the point that failed, since the update comes later in the loop body.
    if (!usable(e, n)) {
      r.status = kStatusNanOrInf;
      return r;
    }
    record(r, e);
    // At t = 1 prev is +inf and the quotient is NaN, so the test cannot pass before t = 2.
    if (std::abs(prev - e.value) / std::max(std::abs(prev), 1.0) < tolerance) {
      r.status = kStatusConverged;
      return r;
    }
    // The moments start at zero and are too small early on; these divisors undo that. At t = 1
    // with g = 4, m is 0.4 and c1 is 0.1, giving 4, while v is 0.016 and c2 is 0.001, giving 16.
    // The first step is therefore about learning_rate · 4 / 4, whatever the gradient's scale.
    const double c1 = 1.0 - std::pow(kBeta1, static_cast<double>(t));
    const double c2 = 1.0 - std::pow(kBeta2, static_cast<double>(t));
    const double* g = e.gradient.data();
    for (std::size_t i = 0; i < n; ++i) {
      m[i] = kBeta1 * m[i] + w1 * g[i];
      v[i] = kBeta2 * v[i] + w2 * (g[i] * g[i]);
      r.x[i] = r.x[i] - learning_rate * (m[i] / c1) / (std::sqrt(v[i] / c2) + kAdamEps);
    }
    prev = e.value;
  }
  return r;
}

Result<OptimizerResult> lbfgs(std::span<const double> x0, ObjectiveRef objective, std::size_t max_iter,
                              double tolerance, std::size_t history) {
  if (!finite_and_positive(tolerance)) return fail("tolerance must be > 0 and finite");
  if (max_iter < 1) return fail("max_iter must be >= 1");
  if (history < 1) return fail("lbfgs history must be >= 1");
  OV_CHECK(check_start(x0));

  const std::size_t n = x0.size();
  OptimizerResult r;
  r.x.assign(x0.begin(), x0.end());
  Evaluation cur, trial;
  // The start is evaluated outside the loop, so each pass begins with cur holding the value and
  // gradient at r.x.
  OV_CHECK(evaluate(objective, r.x, cur));
  if (!usable(cur, n)) {
    r.status = kStatusNanOrInf;
    return r;
  }
  // One entry more than max_iter, because the start is recorded as well as every accepted step.
  r.objective_trace.reserve(std::min(max_iter, kReserveCap) + 1);
  r.loglik_trace.reserve(std::min(max_iter, kReserveCap) + 1);
  record(r, cur);
  r.status = kStatusMaxIter;

  // History, oldest first; the storage of a dropped pair is reused for the next one.
  std::vector<std::vector<double>> s_hist, y_hist;
  std::vector<double> rho_hist;
  std::vector<double> d(n), xt(n), s_new(n), y_new(n);
  double f = cur.value;
  std::size_t k = 0;

  for (;;) {
    check_interrupt();
    if (l2_norm(cur.gradient) < tolerance) {
      r.status = kStatusConverged;
      return r;
    }
    const std::vector<double> h = lbfgs_direction(cur.gradient, s_hist, y_hist, rho_hist);
    for (std::size_t i = 0; i < n; ++i) d[i] = -h[i];
    // If rounding or poor pairs make the direction fail to descend, fall back to the negative
    // gradient. The norm test above has already ruled out a zero gradient, so its slope is
    // negative. The history is kept.
    if (dot(cur.gradient, d) >= 0.0) {
      for (std::size_t i = 0; i < n; ++i) d[i] = -cur.gradient[i];
    }
    const double gd = dot(cur.gradient, d);
    // Counts line searches begun, not evaluations; one search may call the objective up to
    // kLineSearchTrials times.
    ++k;

    double step = 1.0;
    bool accepted = false;
    for (int tr = 0; tr < kLineSearchTrials; ++tr) {
      if (tr > 0) check_interrupt();  // each trial is a full evaluation of the objective
      for (std::size_t i = 0; i < n; ++i) xt[i] = r.x[i] + step * d[i];
      OV_CHECK(evaluate(objective, xt, trial));
      // The value must fall by at least a small share of what the slope predicts. With f = 10, gd
      // = -4 and step 0.5 the bound is 10 - 4 · 0.00005 = 9.9998. An unusable trial is treated
      // like one that is too high, so the step is halved and the search retreats from regions
      // where the objective is not finite.
      if (usable(trial, n) && !(trial.value > f + gd * (step * kArmijo))) {
        accepted = true;
        break;
      }
      step *= 0.5;
    }
    if (!accepted) {
      // r.x and the traces still describe the last accepted point, as trials are written only to
      // xt and trial.
      r.status = kStatusLineSearchFailed;
      return r;
    }

    // Must run before the swaps below, while r.x and cur still hold the old point.
    for (std::size_t i = 0; i < n; ++i) {
      s_new[i] = xt[i] - r.x[i];
      y_new[i] = trial.gradient[i] - cur.gradient[i];
    }
    const double sy = dot(y_new, s_new);
    // Positive curvature keeps rho finite and positive. A pair that fails is left out and the step
    // itself still stands.
    if (sy > kCurvatureFloor) {
      if (s_hist.size() < history) {
        s_hist.push_back(std::move(s_new));
        y_hist.push_back(std::move(y_new));
        rho_hist.push_back(1.0 / sy);
        // The moved-from vectors must get their length back, since the next iteration writes them
        // by index.
        s_new.assign(n, 0.0);
        y_new.assign(n, 0.0);
      } else {
        // Rotation brings the oldest entry to the back, where the new pair takes its place. All
        // three lists move together so that index j keeps naming the same pair.
        std::rotate(s_hist.begin(), s_hist.begin() + 1, s_hist.end());
        std::rotate(y_hist.begin(), y_hist.begin() + 1, y_hist.end());
        std::rotate(rho_hist.begin(), rho_hist.begin() + 1, rho_hist.end());
        std::swap(s_hist.back(), s_new);
        std::swap(y_hist.back(), y_new);
        rho_hist.back() = 1.0 / sy;
      }
    }

    std::swap(r.x, xt);
    std::swap(cur, trial);
    record(r, cur);
    const double ft = cur.value;
    // The divisor is at least 1, so the test is relative for large values and absolute for small
    // ones. A fall from 200 to 199.9 gives 0.1 / 200 = 0.0005.
    if ((f - ft) / std::max({std::abs(f), std::abs(ft), 1.0}) <= tolerance) {
      r.status = kStatusConverged;
      return r;
    }
    if (k == max_iter) return r;
    f = ft;
  }
}

Result<OptimizerRun> run_optimizer(std::span<const double> x0, ObjectiveRef objective,
                                   std::string_view optimizer, std::size_t max_iter,
                                   double learning_rate, double tolerance, std::size_t lbfgs_history) {
  const std::string name = trim_fold_ascii(optimizer);
  const bool adam_only = name == "adam";
  const bool lbfgs_only = name == "lbfgs";
  if (!adam_only && !lbfgs_only && name != "adam_lbfgs") {
    return fail(format("unsupported optimizer: {}", optimizer));
  }
  if (max_iter == 0) return fail("max_iter must be >= 1");

  OptimizerRun run;
  auto append = [&run](const OptimizerResult& r) {
    run.objective_trace.insert(run.objective_trace.end(), r.objective_trace.begin(),
                               r.objective_trace.end());
    run.loglik_trace.insert(run.loglik_trace.end(), r.loglik_trace.begin(), r.loglik_trace.end());
    run.n_recorded += r.objective_trace.size();
  };

  std::vector<double> start;
  if (!lbfgs_only) {
    // With max_iter = 100 Adam may take 50 iterations; if it converges after recording 12 values,
    // L-BFGS gets the other 88. With max_iter = 1 each stage still gets one.
    const std::size_t iters = adam_only ? max_iter : std::max<std::size_t>(max_iter / 2, 1);
    OV_TRY(OptimizerResult a, adam(x0, objective, learning_rate, iters, tolerance));
    append(a);
    if (adam_only) {
      run.x = std::move(a.x);
      run.status = std::move(a.status);
      return run;
    }
    // start is declared outside this block because the span passed to L-BFGS views it after a is
    // gone.
    start = std::move(a.x);
  }

  // Adam used at most max(max_iter / 2, 1) <= max_iter values, so the difference cannot wrap.
  const std::size_t iters =
      lbfgs_only ? max_iter : std::max<std::size_t>(max_iter - run.n_recorded, 1);
  const std::span<const double> from = lbfgs_only ? x0 : std::span<const double>(start);
  OV_TRY(OptimizerResult l, lbfgs(from, objective, iters, tolerance, lbfgs_history));
  append(l);
  run.x = std::move(l.x);
  run.status = std::move(l.status);
  return run;
}

}  // namespace ortavel_core::jmle_opt
