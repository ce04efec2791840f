/*
 * Estimates a beta true-score distribution and Lord's k from observed scores, or takes them as
 * given, and derives decision indexes for one cut. hanson_brennan validates, computes k, then the
 * true-score moments that depend on k, then fits the beta; hanson_brennan_from_params skips the
 * estimation. Both end in hb_indexes, which rescales the cut to the beta's unit interval and
 * integrates hb_fail_cdf over it.
 */
#include "classification/hanson_brennan.hpp"

#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"
#include "reliability/special.hpp"

namespace ortavel_core::classification {

namespace {

// Works in logs so that large factorials do not overflow. Impossible counts return 0, which
// hb_fail_cdf relies on, and p at 0 or 1 is settled first because its logarithm would be infinite.
double binom_prob(long long m, long long j, double p) {
  if (m < 0 || j < 0 || j > m) return 0.0;
  if (p <= 0.0) return j == 0 ? 1.0 : 0.0;
  if (p >= 1.0) return j == m ? 1.0 : 0.0;
  const double md = static_cast<double>(m), jd = static_cast<double>(j);
  return std::exp(fitstats::ln_gamma(md + 1.0) - fitstats::ln_gamma(jd + 1.0) - fitstats::ln_gamma(md - jd + 1.0) +
                  jd * std::log(p) + (md - jd) * std::log(1.0 - p));
}

}  // namespace

// Binomial fail probability minus a correction scaled by k. For 4 items, cut 2, p = 0.5 and k = 1
// the binomial part is 0.3125 and the correction 0.25 * (0.5 - 0.25) = 0.0625, leaving 0.25.
double hb_fail_cdf(std::size_t cut, std::size_t n_items, double k, double p) {
  const double c = static_cast<double>(cut), n = static_cast<double>(n_items);
  double b;
  // The cut is tested before p: a cut of 0 can never be failed and one above n_items never
  // reached, whatever p is. The remaining tests keep inc_beta to interior arguments.
  if (cut == 0)
    b = 0.0;
  else if (c - 1.0 >= n)
    b = 1.0;
  else if (p <= 0.0)
    b = 1.0;
  else if (p >= 1.0)
    b = 0.0;
  else
    b = reliability::inc_beta(n - c + 1.0, c, 1.0 - p);
  // Signed arithmetic is needed: a cut of 1 makes ci - 2 equal to -1, which binom_prob turns into
  // 0, where an unsigned value would wrap.
  const long long m = static_cast<long long>(n_items) - 2, ci = static_cast<long long>(cut);
  return b - k * p * (1.0 - p) * (binom_prob(m, ci - 1, p) - binom_prob(m, ci - 2, p));
}

Result<HansonBrennanResult> hb_indexes(std::size_t n_items, std::size_t cut, const std::array<double, 4>& moments,
                                       bool used_two_parameter, double k, double lower, double upper, double alpha,
                                       double beta) {
  const double ratio = static_cast<double>(cut) / static_cast<double>(n_items);
  // Puts the proportion cut on the beta's scale: cut 6 of 10 with bounds 0.2 and 1 gives 0.4 / 0.8
  // = 0.5. A cut outside the bounds is clamped, leaving the whole true-score mass on one side.
  const double xc = std::fmin(std::fmax((ratio - lower) / (upper - lower), 0.0), 1.0);
  const double width = upper - lower;
  const FailProbability f = [&](double x) {
    return hb_fail_cdf(cut, n_items, k, std::fmin(std::fmax(lower + x * width, 0.0), 1.0));
  };
  HansonBrennanResult out;
  OV_TRY(out.indexes, decision_indexes(alpha, beta, xc, f));
  out.lords_k = k;
  out.true_score_moments = moments;
  out.lower = lower;
  out.upper = upper;
  out.alpha = alpha;
  out.beta = beta;
  out.used_two_parameter = used_two_parameter;
  return out;
}

Result<HansonBrennanResult> hanson_brennan(std::span<const double> scores, std::size_t n_items, std::size_t cut,
                                           bool two_parameter, double reliability) {
  if (scores.size() < 10) return fail("at least 10 observed scores are required");
  // The fourth moment is divided by (n - 2) * (n - 3), which is zero for 2 or 3 items.
  if (n_items < 4) return fail("n_items must be at least 4 for moment estimation");
  if (cut == 0 || cut > n_items) return fail("cut must be in 1..=n_items");
  if (!std::isfinite(reliability) || reliability <= 0.0 || reliability >= 1.0)
    return fail("reliability must be in the open interval (0, 1)");
  const double n = static_cast<double>(n_items);
  unsigned tick = 0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(x) || x != std::floor(x) || x < 0.0 || x > n) return fail("scores must be integers in [0, n_items]");
  }
  const double nd = static_cast<double>(scores.size());
  double sum = 0.0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    sum += x;
  }
  const double mean = sum / nd;
  double ss = 0.0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    ss += (x - mean) * (x - mean);
  }
  if (constant_column(scores.data(), scores.size(), 1, mean, ss)) return fail("observed-score variance must be positive");
  const double var = ss / (nd - 1.0);
  // True-score variance, that is the observed variance less its error part; it equals reliability
  // * var.
  const double var_t = var - (1.0 - reliability) * var;
  const double dk = mean * (n - mean) - var_t;
  if (!std::isfinite(dk) || std::fabs(dk) < 1e-12) return fail("Lord's k denominator vanishes; check scores/reliability");
  // With 10 items, mean 5, variance 6 and reliability 0.7, var_t is 4.2, dk is 20.8 and k is 10 *
  // (25 + 37.8 - 60) / 41.6, about 0.67.
  const double k = n * (mean * (n - mean) + ((n - 1.0) * var_t - n * var)) / (2.0 * dk);
  if (!std::isfinite(k)) return fail("Lord's k is not finite");
  std::array<double, 4> m{mean / n, 0.0, 0.0, 0.0};
  double s[5] = {0, 0, 0, 0, 0};
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 15);
    double phi = 1.0;
    for (int r = 1; r <= 4; ++r) {
      // phi is the falling factorial x(x-1)...(x-r+1), which is zero once r exceeds x, so the
      // remaining sums gain nothing. A score of 3 adds 3, 6 and 6 to s[1] to s[3].
      if (x < r) break;
      phi *= x - (r - 1);
      s[r] += phi;
    }
  }
  const double g[5] = {0, 0, 1.0, n - 2.0, (n - 2.0) * (n - 3.0)};
  // Each true-score moment uses the one before it, so r must ascend. At k = 0 the step reduces to
  // the mean falling factorial of the scores over that of n, the plain binomial case.
  for (int r = 2; r <= 4; ++r) {
    const double rr = static_cast<double>(r * (r - 1));
    const double e = n * (n - 1.0) + rr * k;
    if (!std::isfinite(e) || std::fabs(e) < 1e-12) return fail("true-score moment recursion denominator vanishes");
    m[static_cast<std::size_t>(r - 1)] = ((s[r] / nd) / g[r] + rr * k * m[static_cast<std::size_t>(r - 2)]) / e;
  }
  const double var_b = m[1] - m[0] * m[0];
  if (var_b <= 0.0) return fail("estimated true-score variance is not positive");
  // The four-parameter fit may find no admissible beta; control then drops to the two-parameter
  // fit on [0, 1], and used_two_parameter reports true although the caller did not ask for it.
  if (!two_parameter)
    if (auto b4 = fit_beta4_moments(m[0], m[1], m[2], m[3]))
      return hb_indexes(n_items, cut, m, false, k, b4->lower, b4->upper, b4->alpha, b4->beta);
  if (m[0] <= 0.0 || m[0] >= 1.0) return fail("mean proportion score must be strictly inside (0, 1)");
  OV_TRY(auto b2, fit_beta2_moments(m[0], var_b));
  return hb_indexes(n_items, cut, m, true, k, 0.0, 1.0, b2.first, b2.second);
}

Result<HansonBrennanResult> hanson_brennan_from_params(std::size_t n_items, std::size_t cut, double k, double lower,
                                                       double upper, double alpha, double beta) {
  if (n_items < 2) return fail("n_items must be at least 2");
  if (cut == 0 || cut > n_items) return fail("cut must be in 1..=n_items");
  if (!std::isfinite(k)) return fail("lords_k must be finite");
  if (!std::isfinite(lower) || lower >= upper || upper > 1.0 || lower < 0.0 || !std::isfinite(upper))
    return fail("beta bounds must satisfy 0 <= lower < upper <= 1");
  if (!std::isfinite(alpha) || alpha <= 0.0 || !(beta > 0.0 && std::isfinite(beta)))
    return fail("beta shape parameters must be positive and finite");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No scores were seen, so the moments are reported as NaN rather than as zeros that could pass
  // for estimates.
  return hb_indexes(n_items, cut, {nan, nan, nan, nan}, false, k, lower, upper, alpha, beta);
}

}  // namespace ortavel_core::classification
