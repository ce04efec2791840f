/*
 * Compares two models from their per-case log-likelihoods in two passes over the differences, the
 * first for the mean, the second for the variance around it. Bad input, zero variance and
 * non-finite moments are refused before the division, so a returned z is finite and is positive
 * when it favours the first model.
 */
#include "fitstats/vuong.hpp"

#include <cmath>

#include "distributions.hpp"
#include "fitstats/passes.hpp"

namespace ortavel_core::fitstats {

Result<VuongResult> vuong_nonnested(std::span<const double> la, std::span<const double> lb, std::size_t k_a,
                                    std::size_t k_b, bool bic_correction) {
  if (la.size() < 2 || lb.size() != la.size())
    return fail("casewise log-likelihood vectors must be equal-length with n >= 2");
  if (!all_finite(la) || !all_finite(lb)) return fail("casewise log-likelihoods must be finite");
  const std::size_t n = la.size();
  // The differences are formed again in the second pass rather than stored: no n-sized buffer.
  double sum = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, kPassBlock);
    const double d = la[i] - lb[i];
    // Finite inputs can still overflow here: 1e308 - (-1e308) is infinite.
    if (!std::isfinite(d)) return fail("casewise log-likelihood differences must be finite");
    sum += d;
  }
  const double nd = static_cast<double>(n);
  const double mean = sum / nd;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, kPassBlock);
    const double d = la[i] - lb[i];
    ss += (d - mean) * (d - mean);
  }
  // The divisor is n, not n - 1: differences 1 and 3 give mean 2 and omega2 = 2 / 2 = 1.
  const double omega2 = ss / nd;
  if (!std::isfinite(mean) || !std::isfinite(omega2)) return fail("casewise log-likelihood moments must be finite");
  if (omega2 <= 0.0) return fail("models are indistinguishable on this sample (omega^2 = 0)");
  // With k_a = 5, k_b = 3 and n = 100, c is about 4.61, which lowers z against the larger model;
  // mean_diff stays uncorrected.
  const double c =
      bic_correction ? 0.5 * (static_cast<double>(k_a) - static_cast<double>(k_b)) * std::log(nd) : 0.0;
  const double z = (sum - c) / (std::sqrt(nd) * std::sqrt(omega2));
  if (!std::isfinite(z)) return fail("Vuong z statistic is non-finite for these inputs");
  VuongResult r;
  r.z = z;
  r.p_two_sided = erfc(std::fabs(z) / 1.4142135623730951);
  r.omega = std::sqrt(omega2);
  r.mean_diff = mean;
  return r;
}

}  // namespace ortavel_core::fitstats
