/*
 * Treats the per-item estimates as noisy draws around a common normal prior and pulls each one
 * toward the mean according to its noise. One pass validates the inputs, a second estimates the
 * prior mean and variance, and the last writes weight, posterior mean, posterior variance and five
 * category probabilities per item. A zero prior variance takes a branch of its own, because the
 * posterior is then a single point at the mean.
 */
#include "dif/eb_mh.hpp"

#include <algorithm>
#include <cmath>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::dif {

Result<EbDifResult> eb_mh_dif(std::span<const double> mh, std::span<const double> se) {
  const std::size_t n = mh.size();
  if (n != se.size()) return fail(format("mh length {} != se length {}", n, se.size()));
  if (n < 2) return fail(format("need at least 2 items for the across-item variance, got {}", n));
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    if (!std::isfinite(mh[i])) return fail(format("mh[{}] is not finite", i));
    if (!std::isfinite(se[i]) || se[i] <= 0.0) return fail(format("se[{}] must be finite and positive", i));
    if (!std::isfinite(se[i] * se[i])) return fail(format("se[{}]^2 overflows", i));
  }
  const double nn = static_cast<double>(n);
  double mu = 0.0;
  for (const double v : mh) mu += v;
  mu /= nn;
  double s2 = 0.0, e = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    s2 += (mh[i] - mu) * (mh[i] - mu);
    e += se[i] * se[i];
  }
  s2 /= nn - 1.0;
  e /= nn;
  const double tau2_raw = s2 - e;
  if (!std::isfinite(mu) || !std::isfinite(s2) || !std::isfinite(e) || !std::isfinite(tau2_raw))
    return fail("computed prior moments are not finite (inputs too large)");
  EbDifResult out;
  out.mu = mu;
  out.tau2_raw = tau2_raw;
  // The variance of the estimates less their mean squared standard error can be negative, so it is
  // clamped here while tau2_raw keeps the sign. For mh {1, -1} and se {1, 1}, s2 is 2 and e is 1,
  // so tau2 is 1 and the first item gets weight 0.5, mean 0.5 and variance 0.5.
  out.tau2 = std::max(tau2_raw, 0.0);
  // Eight values per item: first touched in checked blocks.
  resize_checked(out.weight, n);
  resize_checked(out.post_mean, n);
  resize_checked(out.post_var, n);
  assign_checked(out.cat_probs, 5 * n, 0.0);
  if (out.tau2 == 0.0) {
    const double a = std::fabs(mu);
    // A mean exactly on a cut goes to the outer category: mu = -1.2 gives index 1 and mu = 1.5
    // gives index 4.
    const std::size_t cat = a < 1.0 ? 2 : (a < 1.5 ? (mu < 0.0 ? 1 : 3) : (mu < 0.0 ? 0 : 4));
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick);
      out.weight[i] = 0.0;
      out.post_mean[i] = mu;
      out.post_var[i] = 0.0;
      out.cat_probs[5 * i + cat] = 1.0;
    }
    return out;
  }
  auto phi = [](double z) { return fitstats::erfc(-z / std::sqrt(2.0)) / 2.0; };
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    const double se2 = se[i] * se[i];
    const double d = out.tau2 + se2;
    if (!std::isfinite(d)) return fail("posterior weight denominator tau2 + se^2 is not finite (inputs too large)");
    const double w = out.tau2 / d;
    const double pm = mu * (1.0 - w) + w * mh[i];
    if (!std::isfinite(pm)) return fail("posterior moments are not finite (inputs too large)");
    const double pv = w * se2;
    if (!std::isfinite(pv)) return fail("posterior moments are not finite (inputs too large)");
    out.weight[i] = w;
    out.post_mean[i] = pm;
    out.post_var[i] = pv;
    const double s = std::sqrt(pv);
    const double l1 = phi((-1.5 - pm) / s), l2 = phi((-1.0 - pm) / s), l3 = phi((1.0 - pm) / s),
                 l4 = phi((1.5 - pm) / s);
    // The upper tail is computed directly, since 1 - l4 would lose a small probability to rounding
    // once l4 is near 1.
    const double u = fitstats::erfc((1.5 - pm) / (s * std::sqrt(2.0))) / 2.0;
    double* c = out.cat_probs.data() + 5 * i;
    c[0] = l1;
    c[1] = std::max(l2 - l1, 0.0);
    c[2] = std::max(l3 - l2, 0.0);
    c[3] = std::max(l4 - l3, 0.0);
    c[4] = u;
  }
  return out;
}

}  // namespace ortavel_core::dif
