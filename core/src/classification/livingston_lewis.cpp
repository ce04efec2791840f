/*
 * Estimates decision accuracy and consistency at one cut by treating each score as a result on a
 * hypothetical binomial test. The length of that test comes from the reliability, mean and
 * variance. The scores are then turned into four true-score moments on the 0 to 1 scale, and a
 * four-parameter beta is fitted to them, with a two-parameter beta on [0, 1] as the fallback. The
 * fitted curve and a binomial fail probability go to decision_indexes.
 */
#include "classification/livingston_lewis.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "format.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::classification {

Result<LivingstonLewisResult> livingston_lewis(std::span<const double> scores, double reliability, double min,
                                               double max, double cut) {
  if (scores.size() < 10) return fail("at least 10 observed scores are required");
  if (!std::isfinite(min) || !std::isfinite(max) || min >= max) return fail("min and max must be finite with min < max");
  unsigned tick = 0;
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(x) || x < min || x > max) return fail("scores must be finite and within [min, max]");
  }
  if (!std::isfinite(cut) || cut <= min || cut >= max) return fail("cut must be strictly inside (min, max)");
  if (!std::isfinite(reliability) || reliability <= 0.0 || reliability >= 1.0)
    return fail("reliability must be in the open interval (0, 1)");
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
  // With bounds 0 and 10, mean 6, variance 4 and reliability 0.8 this is (24 - 3.2) / 0.8 = 26
  // items. The checks above keep the divisor above zero.
  const double etl = ((mean - min) * (max - mean) - reliability * var) / ((1.0 - reliability) * var);
  if (!std::isfinite(etl) || etl < 2.0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", etl);
    return fail(format("effective test length {} is not usable (needs >= 2); check the reliability and score bounds",
                       std::string(buf)));
  }
  double mom[4] = {0.0, 0.0, 0.0, 0.0};
  for (double x : scores) {
    check_interrupt_every(tick, 1u << 15);
    const double y = etl * ((x - min) / (max - min));
    double phi = 1.0;
    for (int r = 1; r <= 4; ++r) {
      // phi grows as y(y - 1)..., and stopping at y < r leaves the higher orders with nothing from
      // this score. For y = 2.5 the sums gain 2.5 and 3.75, and orders 3 and 4 are skipped.
      if (y < r) break;
      phi *= y - (r - 1);
      mom[r - 1] += phi;
    }
  }
  double denom = 1.0;
  for (int r = 1; r <= 4; ++r) {
    // Dividing by the same falling product of the test length turns the averages into raw moments
    // of the true proportion.
    denom *= etl - (r - 1);
    mom[r - 1] = (mom[r - 1] / nd) / denom;
  }
  const double var_t = mom[1] - mom[0] * mom[0];
  if (var_t <= 0.0) return fail("estimated true-score variance is not positive");
  LivingstonLewisResult out;
  out.effective_test_length = etl;
  if (auto b4 = fit_beta4_moments(mom[0], mom[1], mom[2], mom[3])) {
    out.alpha = b4->alpha;
    out.beta = b4->beta;
    out.lower = b4->lower;
    out.upper = b4->upper;
  } else {
    OV_TRY(auto b2, fit_beta2_moments(mom[0], var_t));
    out.alpha = b2.first;
    out.beta = b2.second;
    out.lower = 0.0;
    out.upper = 1.0;
    out.used_two_parameter = true;
  }
  const double n = std::nearbyint(etl);  // default rounding mode: ties to even
  out.etl_rounded = static_cast<std::uint64_t>(n);
  const double uc = (cut - min) / (max - min);
  // The cut on the rounded test's own scale is a whole number too: a cut halfway up a 25-item test
  // is 12.5, which becomes 12.
  const double c = std::nearbyint(uc * n);
  // The cut is re-expressed on the beta's support and clamped, because the fitted lower and upper
  // need not enclose it.
  const double xc = std::fmin(std::fmax((uc - out.lower) / (out.upper - out.lower), 0.0), 1.0);
  const double lo = out.lower, width = out.upper - out.lower;
  const FailProbability f = [&](double x) {
    const double p = std::fmin(std::fmax(lo + x * width, 0.0), 1.0);
    return binomial_fail_cdf(c, n, p);
  };
  OV_TRY(out.indexes, decision_indexes(out.alpha, out.beta, xc, f));
  return out;
}

}  // namespace ortavel_core::classification
