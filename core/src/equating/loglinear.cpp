// Polynomial log-linear presmoothing of a score-frequency distribution, fitted by Newton-Raphson
// with step halving on an orthonormal polynomial basis.
#include <algorithm>
#include <cmath>

#include "equating/equating.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly_kernels.hpp"

namespace ortavel_core::equating {

namespace {

// Replaces observed score counts with a smooth distribution whose logarithm is a polynomial in the
// score. loglinear_smooth builds the design once with ortho_poly_design, then alternates
// score_vector for the gradient, a linear solve for the direction and log_lik for judging trial
// steps. The fitted means m must correspond to the current beta throughout, because the gradient
// and the information matrix are both computed from them. Non-convergence is reported in the
// returned fit rather than as a failure, so the caller has to inspect converged.
constexpr std::size_t kMaxIter = 50;
// Halving from 1.0, the last trial uses a step of 2^-29.
constexpr int kLineSearchTrials = 30;

// eta = X beta, then the Poisson kernel sum of (n eta - exp(eta)); m receives exp(eta).
double log_lik(std::span<const double> X, std::size_t a, std::size_t p, std::span<const double> beta,
               std::span<const double> counts, std::vector<double>& m) {
  double L = 0.0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(p);
  for (std::size_t i = 0; i < a; ++i) {
    check_interrupt_every(tick, period);
    const double* row = X.data() + i * p;
    double eta = 0.0;
    for (std::size_t l = 0; l < p; ++l) eta += row[l] * beta[l];
    const double e = std::exp(eta);
    m[i] = e;
    // The term with the factorial of the counts does not depend on beta and is left out, so values
    // can be compared only between fits to the same counts.
    L += counts[i] * eta - e;
  }
  return L;
}

// g = X^T (n - m); returns the largest |g_l|, NaN components ignored (0 when all are NaN).
double score_vector(std::span<const double> X, std::size_t a, std::size_t p, std::span<const double> counts,
                    std::span<const double> m, std::vector<double>& g) {
  // The gradient is accumulated, so remnants of the previous iteration must be cleared.
  std::fill(g.begin(), g.end(), 0.0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(p);
  for (std::size_t i = 0; i < a; ++i) {
    check_interrupt_every(tick, period);
    const double* row = X.data() + i * p;
    const double r = counts[i] - m[i];
    for (std::size_t l = 0; l < p; ++l) g[l] += row[l] * r;
  }
  double g_max = 0.0;
  for (const double v : g)
    if (std::fabs(v) > g_max) g_max = std::fabs(v);
  return g_max;
}

}  // namespace

// Returns a row-major matrix with a rows and degree + 1 columns. At least two scores are required,
// since a single one would make k zero and the scaling 0 / 0.
std::vector<double> ortho_poly_design(std::size_t a, std::size_t degree) {
  const std::size_t p = degree + 1;
  const std::size_t k = a - 1;
  std::vector<double> X(a * p);
  for (std::size_t i = 0; i < a; ++i) {
    // Scores are mapped onto -1 to 1, so five scores become -1, -0.5, 0, 0.5, 1. Powers then stay
    // bounded by 1 instead of growing with the score range.
    const double x = static_cast<double>(i + i) / static_cast<double>(k) - 1.0;
    double power = 1.0;
    for (std::size_t l = 0; l < p; ++l) {
      X[i * p + l] = power;
      power *= x;
    }
  }
  // Modified Gram-Schmidt, column by column; one projection costs two passes over the rows.
  unsigned tick = 0;
  const unsigned period = interrupt_period(a);
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t j = 0; j < l; ++j) {
      check_interrupt_every(tick, period);
      double dot = 0.0;
      // Earlier columns already have unit length, so the dot product is the projection coefficient
      // without a division. It is taken from the partly reduced column l, which limits the
      // build-up of rounding errors.
      for (std::size_t i = 0; i < a; ++i) dot += X[i * p + l] * X[i * p + j];
      for (std::size_t i = 0; i < a; ++i) X[i * p + l] -= dot * X[i * p + j];
    }
    double ss = 0.0;
    for (std::size_t i = 0; i < a; ++i) ss += X[i * p + l] * X[i * p + l];
    const double norm = std::sqrt(ss);
    // A column that vanished entirely is left at zero instead of being divided into NaN.
    if (norm > 0.0)
      for (std::size_t i = 0; i < a; ++i) X[i * p + l] /= norm;
  }
  return X;
}

Result<LoglinearFit> loglinear_smooth(std::span<const double> counts, std::size_t degree) {
  if (counts.size() < 2) return fail("counts must cover at least two scores");
  const std::size_t a = counts.size();
  const std::size_t k = a - 1;
  // Scores 0 to k can support at most k + 1 independent columns, constant included; with five
  // scores the highest degree is 4.
  if (degree == 0 || degree > k) return fail("degree must be in 1..=k");
  // Each Newton step costs scores x degree^2 and a degree^3 solve; useful degrees are far below this.
  OV_CHECK(check_cap(degree, 100, "degree"));
  unsigned tick = 0;
  for (const double c : counts) {
    check_interrupt_every(tick);
    if (!std::isfinite(c) || c < 0.0) return fail("counts must be finite and non-negative");
  }
  double N = 0.0;
  for (const double c : counts) N += c;
  if (!(N > 0.0)) return fail("counts must sum to a positive total");

  const std::size_t p = degree + 1;
  const std::vector<double> X = ortho_poly_design(a, degree);
  // Starting from beta = 0 makes every fitted mean 1, which is valid for any counts, zeros
  // included.
  std::vector<double> beta(p, 0.0), beta_new(p), g(p), d(p), H(p * p), m(a), m_trial(a);
  // The gradient consists of count differences, so its tolerance grows with the total: 500 scores
  // allow 5e-7.
  const double g_tol = 1e-9 * std::max(N, 1.0);

  LoglinearFit fit;
  const unsigned hessian_period = interrupt_period(p * p / 2 + 1);  // a row adds p (p + 1) / 2 products
  double L = log_lik(X, a, p, beta, counts, m);
  std::size_t t = 0;
  for (;;) {
    check_interrupt();
    const double g_max = score_vector(X, a, p, counts, m, g);
    ++t;
    if (g_max < g_tol) {
      fit.termination_reason = "gradient_tolerance";
      fit.converged = true;
      break;
    }
    std::fill(H.begin(), H.end(), 0.0);
    for (std::size_t i = 0; i < a; ++i) {
      check_interrupt_every(tick, hessian_period);
      const double* row = X.data() + i * p;
      for (std::size_t l = 0; l < p; ++l) {
        const double ml = m[i] * row[l];
        // Accumulates X^T diag(m) X in the upper triangle only; the loops after it mirror the
        // values to complete the symmetric matrix.
        for (std::size_t j = l; j < p; ++j) H[l * p + j] += ml * row[j];
      }
    }
    for (std::size_t l = 0; l < p; ++l)
      for (std::size_t j = 0; j < l; ++j) H[l * p + j] = H[j * p + l];
    // The solve works in place: d goes in as the gradient and comes out as the Newton step.
    d = g;
    // A near-singular information matrix gives no usable Newton direction: the partly reduced
    // right-hand side can pass the line search and end on the likelihood test far from the optimum.
    if (!poly::solve_small_inplace(H, d)) {
      fit.termination_reason = "line_search_stalled";
      fit.converged = false;
      break;
    }

    // Rounding can make an essentially unchanged likelihood look slightly lower, so the tests
    // below allow this relative margin.
    const double eps = 1e-12 * std::max(std::fabs(L), 1.0);
    double s = 1.0, L_new = 0.0;
    bool accepted = false;
    for (int trial = 0; trial < kLineSearchTrials; ++trial) {
      for (std::size_t l = 0; l < p; ++l) beta_new[l] = beta[l] + s * d[l];
      L_new = log_lik(X, a, p, beta_new, counts, m_trial);
      // A step that overshoots into NaN or minus infinity fails this comparison too and is halved.
      if (L_new >= L - eps) {
        accepted = true;
        break;
      }
      s *= 0.5;
    }
    if (!accepted) {
      fit.termination_reason = "line_search_stalled";
      fit.converged = false;
      break;
    }
    beta.swap(beta_new);
    // Swapped together with beta, so m again holds the means of the accepted coefficients without
    // another pass.
    m.swap(m_trial);
    // An accepted step that gains no more than the margin ends the fit, even if the gradient has
    // not reached its own tolerance.
    if (L_new - L <= eps) {
      fit.termination_reason = "log_likelihood_tolerance";
      fit.converged = true;
      break;
    }
    L = L_new;
    // The check follows the update, so the 50th step is kept in the result.
    if (t == kMaxIter) {
      fit.termination_reason = "max_iter";
      fit.converged = false;
      break;
    }
  }
  fit.iters = t;

  // Some exits happen right after beta changed, when g still belongs to the previous point.
  // Recomputing gives likelihood, means and gradient at the final beta for every exit.
  fit.log_lik = log_lik(X, a, p, beta, counts, m);
  fit.final_gradient_max = score_vector(X, a, p, counts, m, g);
  double total = 0.0;
  for (const double v : m) total += v;
  fit.probs.resize(a);
  // Dividing by the fitted total rather than N makes the probabilities sum to 1 up to rounding
  // even if the fit stopped early.
  for (std::size_t i = 0; i < a; ++i) fit.probs[i] = m[i] / total;
  const double n_params = static_cast<double>(p);
  fit.aic = -2.0 * fit.log_lik + 2.0 * n_params;
  // The sample size in the penalty is the number of examinees N, not the number of score points.
  fit.bic = -2.0 * fit.log_lik + n_params * std::log(N);
  fit.moments.assign(degree, 0.0);
  for (std::size_t r = 1; r <= degree; ++r) {
    double sum = 0.0;
    const unsigned period = interrupt_period(r);
    for (std::size_t i = 0; i < a; ++i) {
      check_interrupt_every(tick, period);
      // Moments are taken on scores rescaled to 0 to 1, which keeps high powers bounded. With k =
      // 10, score 5 contributes 0.25 times its probability to the second moment.
      const double u = static_cast<double>(i) / static_cast<double>(k);
      double ur = 1.0;
      for (std::size_t q = 0; q < r; ++q) ur *= u;
      sum += fit.probs[i] * ur;
    }
    fit.moments[r - 1] = sum;
  }
  fit.gradient_tolerance = g_tol;
  return fit;
}

}  // namespace ortavel_core::equating
