/*
 * Evaluates gamma, chi-square and normal tails, a multiple-testing mask and model-selection
 * criteria from plain numbers. chi2_sf takes its normalising factor from ln_gamma and works in
 * logarithms until the last exponential. The mask sorts positions instead of p-values, so its
 * flags land back in input order, and its three loops share one tick counter for interrupt checks.
 */
#include "distributions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "nodes.hpp"

namespace ortavel_core::fitstats {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;
}  // namespace

double ln_gamma(double x) {
  // Reflection goes one level deep, since 1 - x is then above 0.5: x = 0.25 needs ln_gamma(0.75).
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  const double y = x - 1.0;
  const double t = y + 7.5;
  double s = 676.5203681218851 / (y + 1.0);
  s += 0.9999999999998099;
  s += -1259.1392167224028 / (y + 2.0);
  s += 771.3234287776531 / (y + 3.0);
  s += -176.6150291621406 / (y + 4.0);
  s += 12.507343278686905 / (y + 5.0);
  s += -0.13857109526572012 / (y + 6.0);
  s += 9.984369578019572e-6 / (y + 7.0);
  s += 1.5056327351493116e-7 / (y + 8.0);
  return (y + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(s);
}

double chi2_sf(double x, double df) {
  if (df <= 0.0) return kNaN;
  if (!(x >= 0.0)) x = 0.0;  // negative or NaN statistic
  const double a = df / 2.0;
  const double z = x / 2.0;
  // Returning here keeps log(z) below from seeing zero.
  if (z == 0.0) return 1.0;
  // An infinite statistic has upper tail 0; the prefactor below would be inf - inf.
  if (std::isinf(z) && std::isfinite(a)) return 0.0;
  double result;
  // Each expansion converges quickly on its own side of a + 1. With df = 4 (a = 2), x = 3 gives z
  // = 1.5 and takes the series, while x = 10 gives z = 5 and takes the fraction.
  if (z < a + 1.0) {
    // Lower series for P(a, z), then Q = 1 - P.
    double term = 1.0 / a;
    double sum = term;
    double ap = a;
    for (int i = 0; i < 500; ++i) {
      ap += 1.0;
      // Because z < a + 1, the ratio z / ap is below 1 from the first step, so the terms shrink
      // steadily.
      term = term * z / ap;
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-15) break;
    }
    // For x = 2, df = 2 the sum is 1 + 1/2 + 1/6 + ... = 1.71828, the factor is exp(-1), and Q = 1
    // - 0.63212 = 0.36788.
    result = 1.0 - sum * std::exp(a * std::log(z) - z - ln_gamma(a));
  } else {
    // Continued fraction for Q(a, z), modified Lentz.
    constexpr double kTiny = 1e-300;
    double b = z + 1.0 - a;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i < 500; ++i) {
      const double an = -static_cast<double>(i) * (static_cast<double>(i) - a);
      b += 2.0;
      d = an * d + b;
      c = b + an / c;
      // A vanishing c or d is replaced so that the next division stays finite. For a whole a, an
      // is 0 at i = a, which makes delta 1 and ends the loop.
      if (std::fabs(c) < kTiny) c = kTiny;
      d = std::fabs(d) < kTiny ? 1.0 / kTiny : 1.0 / d;
      const double delta = d * c;
      h *= delta;
      if (std::fabs(delta - 1.0) < 1e-15) break;
    }
    result = std::exp(a * std::log(z) - z - ln_gamma(a)) * h;
  }
  // Rounding may leave the result just outside [0, 1]; a NaN fails both comparisons and passes
  // through.
  if (result < 0.0) result = 0.0;
  if (result > 1.0) result = 1.0;
  return result;
}

double erfc(double x) {
  const double z = std::fabs(x);
  const double t = 1.0 / (1.0 + z / 2.0);
  const double poly =
      1.00002368 +
      t * (0.37409196 +
           t * (0.09678418 +
                t * (-0.18628806 +
                     t * (0.27886807 + t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277)))))));
  const double e = t * std::exp(-1.26551223 - x * x + t * poly);
  // The fit is made for |x|; negative arguments use erfc(-z) = 2 - erfc(z), so x = -1 gives 2 -
  // 0.1573 = 1.8427.
  return x >= 0.0 ? e : 2.0 - e;
}

std::vector<bool> benjamini_hochberg(std::span<const double> p_values, double q) {
  std::vector<bool> mask(p_values.size(), false);
  std::vector<std::size_t> idx;
  idx.reserve(p_values.size());
  constexpr unsigned kPeriod = 1u << 16;
  unsigned tick = 0;
  for (std::size_t i = 0; i < p_values.size(); ++i) {
    check_interrupt_every(tick, kPeriod);
    if (std::isfinite(p_values[i])) idx.push_back(i);
  }
  const std::size_t m = idx.size();
  if (m == 0) return mask;
  stable_sort_checked(idx, [&](std::size_t a, std::size_t b) { return p_values[a] < p_values[b]; });
  std::size_t k_max = 0;
  const double mf = static_cast<double>(m);
  for (std::size_t k = 1; k <= m; ++k) {
    check_interrupt_every(tick, kPeriod);
    const double threshold = (q * static_cast<double>(k)) / mf;
    // The scan must not stop at the first miss, because a later rank can still pass. For 0.03,
    // 0.035, 0.04 with q = 0.05 the thresholds are 0.0167, 0.0333, 0.05: only rank 3 passes, yet
    // all three are rejected.
    if (p_values[idx[k - 1]] <= threshold) k_max = k;
  }
  for (std::size_t k = 0; k < k_max; ++k) {
    check_interrupt_every(tick, kPeriod);
    mask[idx[k]] = true;
  }
  return mask;
}

InformationCriteria information_criteria(double loglik, std::size_t n_parameters, std::size_t n) {
  const double k = static_cast<double>(n_parameters);
  const double nf = static_cast<double>(n);
  const double dev = -2.0 * loglik;
  InformationCriteria ic{};
  ic.loglik = loglik;
  ic.n_parameters = n_parameters;
  ic.n = n;
  ic.aic = dev + 2.0 * k;
  ic.bic = dev + k * std::log(nf);
  // Computed in double, so n <= k gives a negative value instead of an unsigned wraparound. With n
  // = 10, k = 3 it is 6 and the correction is 24 / 6 = 4.
  const double denom = nf - k - 1.0;
  ic.aicc = denom > 0.0 ? ic.aic + 2.0 * k * (k + 1.0) / denom : kNaN;
  ic.sabic = dev + k * std::log((nf + 2.0) / 24.0);
  ic.caic = dev + k * (std::log(nf) + 1.0);
  return ic;
}

}  // namespace ortavel_core::fitstats

namespace ortavel_core::mokken {

double normal_upper_quantile(double alpha) { return nodes::inv_normal_cdf(1.0 - alpha); }

}  // namespace ortavel_core::mokken
