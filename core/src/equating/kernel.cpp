// Continuized equating: optional log-linear presmoothing, then uniform (equipercentile) or Gaussian
// kernel continuization with given or penalty-chosen bandwidths.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "distributions.hpp"
#include "equating/equating.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::equating {

namespace {

// Maps each score on form X to its equivalent on form Y by matching cumulative probabilities.
// equate_eg_ext turns both samples into densities, takes their moments, and then either hands them
// to equipercentile or builds Gaussian mixtures. On the Gaussian path the bandwidths are settled
// first, by the caller or by minimising kernel_penalty, because the shape of a GaussianKernel
// depends on them. The X kernel then gives a lower and an upper tail probability at each integer
// score, and kernel_inv finds the Y point with those tails. Smoothing has to come before the
// moments, since these are taken from the smoothed densities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double phi(double z) { return std::exp(z * (z * -0.5)) / 2.5066282746310002; }
double Phi(double z) { return 0.5 * fitstats::erfc(z / -1.4142135623730951); }
// Upper tail 1 - Phi(z), evaluated directly so that it keeps its relative precision far above the mean.
double Phi_upper(double z) { return 0.5 * fitstats::erfc(z / 1.4142135623730951); }

// The bandwidth penalty of one distribution as a function of h.
struct Penalty {
  // This span is a view, so the probabilities must outlive the functor.
  std::span<const double> r;
  std::size_t k;
  double mu, var;
  double operator()(double h) const { return kernel_penalty(r, k, mu, var, h); }
};

}  // namespace

std::optional<Continuization> ContinuizationParser::parse(std::string_view text) {
  const std::string w = normalize_word(text);
  if (w == "uniform" || w == "equipercentile" || w == "kb") return Continuization::Uniform;
  if (w == "gaussian" || w == "kernel" || w == "normal") return Continuization::Gaussian;
  return std::nullopt;
}

// Shrinking the score points by a towards mu offsets the variance h * h that the kernel adds, so
// the mixture keeps mean mu and variance var. With var = 3 and h = 1, a * a is 0.75: the points
// contribute 2.25 and the kernel s * s = 0.75, again 3. Both var and h must be positive, because s
// divides in every evaluation.
GaussianKernel::GaussianKernel(std::span<const double> r_, double mu, double var, double h) : r(r_) {
  a = std::sqrt(var / (var + h * h));
  s = h * a;
  c = (1.0 - a) * mu;
}

double GaussianKernel::cdf(double t) const {
  double F = 0.0;
  for (std::size_t j = 0; j < r.size(); ++j) F += r[j] * Phi((t - a * static_cast<double>(j) - c) / s);
  return F;
}

// Adds upper tails directly rather than returning 1 - cdf(t), which would round to 0 once the tail
// falls below double precision near 1.
double GaussianKernel::sf(double t) const {
  double S = 0.0;
  for (std::size_t j = 0; j < r.size(); ++j) S += r[j] * Phi_upper((t - a * static_cast<double>(j) - c) / s);
  return S;
}

double GaussianKernel::pdf(double t) const {
  double f = 0.0;
  for (std::size_t j = 0; j < r.size(); ++j) f += r[j] * phi((t - a * static_cast<double>(j) - c) / s) / s;
  return f;
}

double GaussianKernel::pdf_derivative(double t) const {
  const double s2 = s * s;
  double f = 0.0;
  for (std::size_t j = 0; j < r.size(); ++j) {
    const double z = (t - a * static_cast<double>(j) - c) / s;
    // The derivative of phi(z) / s with respect to t is -z * phi(z) / (s * s), as z itself varies
    // with t at rate 1 / s.
    f += r[j] * (-z) * phi(z) / s2;
  }
  return f;
}

Result<std::vector<double>> density(std::span<const double> scores, std::size_t k,
                                    std::optional<std::size_t> degree) {
  OV_TRY(std::vector<double> f, rel_freq(scores, k));
  // Without a degree the raw relative frequencies are the result, zeros included.
  if (!degree) return f;
  const double n = static_cast<double>(scores.size());
  // The log-linear fit works on counts, and its tolerance and information criteria depend on their
  // total. A proportion of 0.25 among 40 scores goes back to 10.
  for (double& v : f) v *= n;
  OV_TRY(LoglinearFit fit, loglinear_smooth(f, *degree));
  if (!fit.converged)
    return fail(format("log-linear presmoothing did not converge: reason={}, iterations={}, max|score|={}, "
                       "tolerance={}",
                       fit.termination_reason, fit.iters, fmt_exp(fit.final_gradient_max, 3),
                       fmt_exp(fit.gradient_tolerance, 3)));
  // The explicit move matters because a member of a local is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(fit.probs);
}

double kernel_penalty(std::span<const double> r, std::size_t k, double mu, double var, double h) {
  const GaussianKernel kern(r, mu, var, h);
  double pen = 0.0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(3 * r.size());  // a score point evaluates three kernel sums
  // Indexing runs to k inclusive, so r must hold at least k + 1 probabilities.
  for (std::size_t i = 0; i <= k; ++i) {
    check_interrupt_every(tick, period);
    const double x = static_cast<double>(i);
    const double diff = r[i] - kern.pdf(x);
    pen += diff * diff;
    const double left = kern.pdf_derivative(x - 0.001);
    const double right = kern.pdf_derivative(x + 0.001);
    // A slope that turns from negative to positive within 0.001 of a score marks a valley in the
    // density. Each one costs a full 1.0, which outweighs typical squared differences between
    // probabilities and pushes the search towards smoother bandwidths.
    if (left < 0.0 && right > 0.0) pen += 1.0;
  }
  return pen;
}

double bandwidth_or_optimal(std::optional<double> given, std::span<const double> r, std::size_t k, double mu,
                            double var) {
  // A given bandwidth is returned unchecked; equate_eg_ext validates it beforehand.
  if (given) return *given;
  const Penalty pen{r, k, mu, var};
  double best_h = 0.1, best_pen = kInf;
  // The grid covers 0.1 to 3.0 in 41 points spaced 0.0725 apart. A scan is needed first because
  // the unit jumps in the penalty can create several local minima, and the golden-section search
  // below follows just one.
  for (int step = 0; step <= 40; ++step) {
    const double h = static_cast<double>(step) * 2.9 / 40.0 + 0.1;
    const double v = pen(h);
    if (v < best_pen) {
      best_pen = v;
      best_h = h;
    }
  }
  // When the best grid point sits on an edge, the limit on that side is relaxed so the minimum may
  // lie beyond the grid. For best_h = 3.0, upper becomes 6.0, d is 0.1475 and the bracket is
  // 2.8525 to 3.1475; for an interior 0.825 it is 0.7525 to 0.8975.
  const double lower = best_h > 0.100000001 ? 0.1 : 0.02;
  const double upper = best_h < 2.999999999 ? 3.0 : 6.0;
  const double d = (upper - lower) / 40.0;
  double lo = std::max(best_h - d, lower);
  double hi = std::min(best_h + d, upper);

  constexpr double g = 0.6180339887498949;
  double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
  double p1 = pen(x1), p2 = pen(x2);
  for (int it = 0; it < 30; ++it) {
    // Each round drops the end next to the worse probe and reuses the surviving probe, so it costs
    // one new penalty evaluation. The ordering lo < x1 < x2 < hi must hold for that reuse to work.
    if (p1 < p2) {
      const double x2_old = x2;
      hi = x2;
      x2 = x1;
      p2 = p1;
      x1 = x2_old - g * (x2_old - lo);
      p1 = pen(x1);
    } else {
      const double x1_old = x1;
      lo = x1;
      x1 = x2;
      p1 = p2;
      x2 = x1_old + g * (hi - x1_old);
      p2 = pen(x2);
    }
  }
  const double mid = (lo + hi) * 0.5;
  // The refined point replaces the grid point only if its penalty is no worse, since a jump inside
  // the bracket can mislead the search.
  return pen(mid) <= best_pen ? mid : best_h;
}

// Forming q as 1 - p loses a tiny upper tail, so a caller that knows the tail should use the
// overload taking both.
double kernel_inv(std::span<const double> r, std::size_t k, double mu, double var, double h, double p) {
  return kernel_inv(r, k, mu, var, h, p, 1.0 - p);
}

// Solves F(t) = p in the lower half and S(t) = q in the upper half, so that a tail probability far below
// the rounding of 1 still fixes t. The iteration stops on the step or bracket width in t, never on an
// absolute residual in p (which a tail probability of 1e-16 would meet anywhere). Newton steps are taken
// only while they stay inside the bracket and at least halve the previous step; otherwise the bracket is
// bisected, so the 100 rounds always suffice.
double kernel_inv(std::span<const double> r, std::size_t k, double mu, double var, double h, double p, double q) {
  const GaussianKernel kern(r, mu, var, h);
  const bool lower = p <= q;
  // Every evaluation of G or the density sums over the r.size() score points.
  unsigned tick = 0;
  const unsigned period = interrupt_period(r.size());
  const auto G = [&](double t) {
    check_interrupt_every(tick, period);
    // Both forms increase with t and cross zero at the solution, so one set of bracket rules
    // serves either half.
    return lower ? kern.cdf(t) - p : q - kern.sf(t);
  };
  double t_lo = -0.5;
  // Each end moves outward until the root is enclosed, because the Gaussian tails reach past the
  // score range; the 200-step limit ends the search for probabilities that cannot be reached.
  for (int i = 0; i < 200 && G(t_lo) > 0.0; ++i) t_lo -= 1.0;
  double t_hi = static_cast<double>(k) + 0.5;
  for (int i = 0; i < 200 && G(t_hi) < 0.0; ++i) t_hi += 1.0;
  double t = (t_lo + t_hi) / 2.0;
  double step_old = t_hi - t_lo;
  for (int round = 0; round < 100; ++round) {
    const double g = G(t);
    if (g == 0.0) return t;
    const double f = kern.pdf(t);
    if (g > 0.0)
      t_hi = t;
    else
      t_lo = t;
    // Where the density is almost zero the quotient would explode; NaN makes the comparisons below
    // false and so selects bisection.
    const double t_newton = f > 1e-12 ? t - g / f : kNaN;
    // The last test is |g / f| <= |step_old| / 2 written without a division.
    const bool newton = t_lo < t_newton && t_newton < t_hi && std::fabs(2.0 * g) <= std::fabs(step_old * f);
    const double next = newton ? t_newton : (t_lo + t_hi) / 2.0;
    step_old = next - t;
    const double tol = 1e-12 * (1.0 + std::fabs(t));
    if (std::fabs(step_old) <= tol || t_hi - t_lo <= tol) return next;
    t = next;
  }
  return t;
}

Result<EquateResult> equate_eg_ext(std::span<const double> x_scores, std::span<const double> y_scores,
                                   std::size_t k_x, std::size_t k_y, const EquateExtOptions& options) {
  OV_CHECK(check_score_ranges(k_x, k_y, kMaxKernelScore));
  OV_TRY(const std::vector<double> r_x, density(x_scores, k_x, options.smooth_degree_x));
  OV_TRY(const std::vector<double> r_y, density(y_scores, k_y, options.smooth_degree_y));

  EquateResult r;
  std::tie(r.mu_x, r.sigma_x) = moments(r_x);
  std::tie(r.mu_y, r.sigma_y) = moments(r_y);
  if (options.continuization == Continuization::Uniform) {
    r.y_equivalents = equipercentile(r_x, r_y, k_x, k_y);
    r.h_x = kNaN;
    r.h_y = kNaN;
  } else {
    // An absent bandwidth is acceptable here, as it requests the penalty search.
    const auto bad = [](const std::optional<double>& h) { return h && !(std::isfinite(*h) && *h > 0.0); };
    if (bad(options.bandwidth_x)) return fail(format("{} must be positive and finite", "bandwidth_x"));
    if (bad(options.bandwidth_y)) return fail(format("{} must be positive and finite", "bandwidth_y"));
    const double var_x = r.sigma_x * r.sigma_x;
    const double var_y = r.sigma_y * r.sigma_y;
    // With zero variance the kernel scale s would be 0 and every z a division by zero; the negated
    // comparison rejects NaN too.
    if (!(var_x > 0.0) || !(var_y > 0.0)) return fail("gaussian kernel equating needs a positive SD on both forms");
    r.h_x = bandwidth_or_optimal(options.bandwidth_x, r_x, k_x, r.mu_x, var_x);
    r.h_y = bandwidth_or_optimal(options.bandwidth_y, r_y, k_y, r.mu_y, var_y);
    const GaussianKernel kern_x(r_x, r.mu_x, var_x, r.h_x);
    r.y_equivalents.resize(k_x + 1);
    for (std::size_t x = 0; x <= k_x; ++x) {
      const double t = static_cast<double>(x);
      // Both tails are passed so that high X scores keep their precision when kernel_inv works
      // from the upper side.
      r.y_equivalents[x] = kernel_inv(r_y, k_y, r.mu_y, var_y, r.h_y, kern_x.cdf(t), kern_x.sf(t));
    }
  }
  // The equivalents are weighted by the X density, so these moments describe X examinees on the Y
  // scale and can be compared with mu_y and sigma_y.
  std::tie(r.mu_eq, r.sigma_eq) = weighted_moments(r.y_equivalents, r_x);
  // Neither continuization yields a single straight line, so the linear coefficients are marked as
  // not applicable.
  r.slope = kNaN;
  r.intercept = kNaN;
  r.x_scores.resize(k_x + 1);
  for (std::size_t x = 0; x <= k_x; ++x) r.x_scores[x] = static_cast<double>(x);
  r.n_x = x_scores.size();
  r.n_y = y_scores.size();
  return r;
}

}  // namespace ortavel_core::equating
