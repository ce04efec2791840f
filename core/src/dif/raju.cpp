/*
 * Measures, per item, the area between the curves of two groups and tests it against zero.
 * Validation covers all items before any result is computed, so the main loop can divide by the
 * discriminations and index the slices freely. That loop fills area, standard error, z and
 * p-value, and a last pass lists the items whose |z| exceeds the critical value. An error at one
 * item fails the whole call.
 */
#include "dif/raju.hpp"

#include <cmath>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::dif {

Result<RajuAreaResult> raju_area(const RajuGroup& ref, const RajuGroup& foc, std::optional<std::span<const double>> guess,
                                 double alpha, bool signed_area) {
  const std::size_t n = ref.a.size();
  if (n == 0) return fail("raju_area: no items");
  const std::span<const double> others[] = {ref.b, ref.se_a, ref.se_b, ref.cov_ab, foc.a,
                                            foc.b, foc.se_a, foc.se_b, foc.cov_ab};
  for (const auto& s : others)
    if (s.size() != n) return fail("raju_area: parameter slices must all have the same length");
  unsigned tick = 0;
  if (guess) {
    if (guess->size() != n) return fail("raju_area: guess length mismatch");
    for (const double c : *guess) {
      check_interrupt_every(tick);
      // c = 1 is excluded because results are scaled by 1 - c, which would reduce area and
      // standard error to zero.
      if (!std::isfinite(c) || c < 0.0 || c >= 1.0) return fail("raju_area: pseudo-guessing c must be finite in [0, 1)");
    }
  }
  if (!(alpha > 0.0 && alpha < 1.0)) return fail("raju_area: alpha must be in (0, 1)");
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    const double v[10] = {ref.a[i], ref.b[i], ref.se_a[i], ref.se_b[i], ref.cov_ab[i],
                          foc.a[i], foc.b[i], foc.se_a[i], foc.se_b[i], foc.cov_ab[i]};
    for (const double x : v)
      if (!std::isfinite(x)) return fail(format("raju_area: non-finite parameter at item {}", i));
    if (!(ref.a[i] > 0.0) || !(foc.a[i] > 0.0)) return fail(format("raju_area: discriminations must be > 0 (item {})", i));
    if (ref.se_a[i] < 0.0 || ref.se_b[i] < 0.0 || foc.se_a[i] < 0.0 || foc.se_b[i] < 0.0)
      return fail(format("raju_area: standard errors must be >= 0 (item {})", i));
    if (std::fabs(foc.cov_ab[i]) > foc.se_a[i] * foc.se_b[i] || std::fabs(ref.cov_ab[i]) > ref.se_a[i] * ref.se_b[i])
      return fail(format(
          "raju_area: |cov_ab| exceeds se_a * se_b (item {}); the group sampling covariance matrix is not positive "
          "semi-definite",
          i));
  }
  RajuAreaResult out;
  out.signed_area = signed_area;
  resize_checked(out.h, n);  // first touched in checked blocks, as the loop below is checked
  resize_checked(out.se, n);
  resize_checked(out.z, n);
  resize_checked(out.p_value, n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    const double af = foc.a[i], ar = ref.a[i];
    const double d = foc.b[i] - ref.b[i];
    double h, v;
    // Equal discriminations need this branch, as x below divides by af - ar. The area then depends
    // on the difficulties alone, and so does its variance.
    if (signed_area || af == ar) {
      h = signed_area ? d : std::fabs(d);
      v = foc.se_b[i] * foc.se_b[i] + ref.se_b[i] * ref.se_b[i];
    } else {
      const double x = d * (af * ar) / (af - ar);
      // Both forms equal log(1 + e^x); choosing by sign keeps the exponent at or below zero, so
      // exp cannot overflow.
      const double l = x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
      const double w = 1.0 / (1.0 + std::exp(-x));
      // With af = 2, ar = 1 and d = 0, x is 0, l is 0.693 and h is 0.693: equal difficulties still
      // leave an unsigned area.
      h = std::fabs((2.0 * (af - ar) / (af * ar)) * l - d);
      // Partial derivatives of the expression inside fabs, with w as the derivative of l. Its sign
      // can be ignored, since the variance is quadratic in them.
      const double g_af = 2.0 * (l - x * w) / (af * af), g_bf = 2.0 * w - 1.0;
      const double g_ar = 2.0 * (x * w - l) / (ar * ar), g_br = 1.0 - 2.0 * w;
      v = foc.se_b[i] * foc.se_b[i] * g_bf * g_bf;
      v += foc.se_a[i] * foc.se_a[i] * g_af * g_af;
      v += 2.0 * foc.cov_ab[i] * g_bf * g_af;
      v += ref.se_a[i] * ref.se_a[i] * g_ar * g_ar;
      v += ref.se_b[i] * ref.se_b[i] * g_br * g_br;
      v += 2.0 * ref.cov_ab[i] * g_br * g_ar;
    }
    if (!std::isfinite(v) || !(v > 0.0))
      return fail(format(
          "raju_area: assembled variance is not positive at item {} (check covariances against the standard errors)",
          i));
    const double s = guess ? 1.0 - (*guess)[i] : 1.0;
    const double root = std::sqrt(v);
    out.h[i] = h * s;
    out.se[i] = root * s;
    // Uses the unscaled h and root: the factor s would cancel, so guessing changes the area and
    // its error but not the test.
    out.z[i] = h / root;
    out.p_value[i] = fitstats::erfc(std::fabs(out.z[i]) / std::sqrt(2.0));
  }
  // Half of alpha goes to each tail, so alpha = 0.05 gives a cutoff near 1.96.
  const double crit = mokken::normal_upper_quantile(alpha / 2.0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick);
    if (std::fabs(out.z[i]) > crit) out.dif_items.push_back(i);
  }
  return out;
}

}  // namespace ortavel_core::dif
