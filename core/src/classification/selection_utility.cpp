/*
 * Computes what a selection test is worth under a bivariate normal model. Both entry points check
 * their inputs, then turn the selection ratio into a predictor cutoff with the inverse normal.
 * taylor_russell integrates the joint upper tail with bvn_upper and divides by the selection
 * ratio, while selection_utility needs just the normal density at the cutoff. Bad inputs and
 * non-finite results come back as failures.
 */
#include "classification/selection_utility.hpp"

#include <cmath>

#include "classification/woodruff_sawyer.hpp"
#include "format.hpp"
#include "nodes.hpp"

namespace ortavel_core::utility {

namespace {

Status check_validity(double rxy) {
  if (!std::isfinite(rxy) || std::fabs(rxy) >= 1.0)
    return fail(format("validity rxy must be strictly inside (-1, 1), got {}", rxy));
  return {};
}

Status check_rate(double rate, const char* label) {
  // Written as a negated range test so that NaN is rejected as well.
  if (!(rate > 0.0 && rate < 1.0)) return fail(format("{} must be strictly inside (0, 1), got {}", label, rate));
  // A rate such as 1e-17 passes the range test, yet 1 - rate is exactly 1, where the normal
  // quantile is infinite.
  if (1.0 - rate == 1.0)
    return fail(format("{} = {} is too close to 0 to resolve in f64 (1.0 - {} rounds to 1.0)", label, rate, label));
  return {};
}

}  // namespace

Result<TaylorRussellResult> taylor_russell(double rxy, double sr, double br) {
  if (auto s = check_validity(rxy); !s) return std::move(s).failure();
  if (auto s = check_rate(sr, "selection ratio sr"); !s) return std::move(s).failure();
  if (auto s = check_rate(br, "base rate br"); !s) return std::move(s).failure();
  // bvn_upper sizes its panels by this root, so a tiny value would demand a huge number of them.
  if (std::sqrt(1.0 - rxy * rxy) < 1e-4)
    return fail(format("validity rxy = {} is too close to +/-1 for accurate BVN quadrature (requires sqrt(1 - rxy^2) "
                       ">= 1e-4)",
                       rxy));
  const double xc = nodes::inv_normal_cdf(1.0 - sr), yc = nodes::inv_normal_cdf(1.0 - br);
  const double q = bvn_upper(xc, yc, rxy);
  // A joint probability cannot exceed either margin, so quadrature error is capped at the smaller
  // of sr and br.
  double qj = sr < br ? sr : br;
  if (q < qj) qj = q;  // a NaN q is passed over
  TaylorRussellResult r;
  r.q_joint = qj;
  r.success_ratio = std::fmin(std::fmax(qj / sr, 0.0), 1.0);
  r.base_rate = br;
  if (!std::isfinite(r.q_joint) || !std::isfinite(r.success_ratio))
    return fail(format("taylor_russell produced non-finite output for rxy={}, sr={}, br={}", rxy, sr, br));
  return r;
}

Result<SelectionUtilityResult> selection_utility(double n, double sdy, double rxy, double sr, double cost_total,
                                                 double period) {
  if (!std::isfinite(n) || n < 1.0) return fail(format("n must be finite and >= 1, got {}", n));
  if (!std::isfinite(sdy) || sdy < 0.0) return fail(format("sdy must be finite and >= 0, got {}", sdy));
  if (auto s = check_validity(rxy); !s) return std::move(s).failure();
  if (auto s = check_rate(sr, "selection ratio sr"); !s) return std::move(s).failure();
  if (!std::isfinite(cost_total)) return fail(format("cost_total must be finite, got {}", cost_total));
  if (!std::isfinite(period) || period < 1.0) return fail(format("period must be finite and >= 1, got {}", period));
  SelectionUtilityResult r;
  r.xc = nodes::inv_normal_cdf(1.0 - sr);
  // Normal density at the cutoff over the selected share, which is the mean standard score of
  // those selected. For sr = 0.5, xc is 0 and ux is 0.3989 / 0.5 = 0.798.
  r.ux = std::exp(-r.xc * r.xc / 2.0) / 2.5066282746310002 / sr;
  r.pux = rxy * r.ux;
  // With n = 10, period = 2, sdy = 1000, rxy = 0.5 and sr = 0.5 the gain before cost is about
  // 7979.
  r.utility_gain = sdy * (n * period) * (rxy * r.ux) - cost_total;
  if (!std::isfinite(r.xc) || !std::isfinite(r.utility_gain))
    return fail(format("selection_utility produced non-finite output for sr={}", sr));
  return r;
}

}  // namespace ortavel_core::utility
