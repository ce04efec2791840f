/*
 * Finds how many subjects are needed to tell one kappa from another at given rater rates.
 * n_cohen_kappa rebuilds the 2 x 2 cell probabilities that each kappa implies, has ncohen_q turn
 * both tables into variance factors, and combines these with normal quantiles. Rates and kappas
 * that imply an impossible table are refused before any variance is formed.
 */
#include "reliability/kappa_size.hpp"

#include <cmath>

#include "format.hpp"
#include "nodes.hpp"

namespace ortavel_core::reliability {

namespace {

bool strictly_inside(double v) { return v > 0.0 && v < 1.0; }

struct Cells {
  double p_o, p11, p12, p21, p22;
};

Cells cells(double r1, double r2, double p_e, double kappa) {
  Cells c;
  c.p_o = p_e + kappa * (1.0 - p_e);
  c.p22 = ((1.0 - r2) + (c.p_o - r1)) / 2.0;
  c.p11 = c.p_o - c.p22;
  c.p12 = r1 - c.p11;
  c.p21 = r2 - c.p11;
  return c;
}

// Unequal rates limit the reachable kappa: rates 0.9 and 0.1 with kappa 0.5 would need p21 =
// -0.195.
bool feasible(const Cells& c) {
  for (double v : {c.p11, c.p12, c.p21, c.p22})
    if (!(v >= 0.0 && v <= 1.0)) return false;
  return true;
}

}  // namespace

// For the table 0.4, 0.1, 0.1, 0.4 with p_e = 0.5 the numerator is 0.072 + 0.008 - 0.04 = 0.04 and
// the factor 0.04 / 0.0625 = 0.64.
double ncohen_q(double r1, double r2, double p_e, double p_o, double p11, double p12, double p21, double p22) {
  const double a = (1.0 - p_e) - (r1 + r2) * (1.0 - p_o);
  const double b = (1.0 - p_e) - ((1.0 - r1) + (1.0 - r2)) * (1.0 - p_o);
  const double s = p11 * (a * a) + p22 * (b * b);
  const double e = p_o + (p_e * p_o - 2.0 * p_e);
  const double u = (r2 + (1.0 - r1)) * (r2 + (1.0 - r1));
  const double v = (r1 + (1.0 - r2)) * (r1 + (1.0 - r2));
  const double q1 = (1.0 - p_o) * (1.0 - p_o);
  const double d2 = (1.0 - p_e) * (1.0 - p_e);
  return (s + q1 * (u * p12 + v * p21) - e * e) / (d2 * d2);
}

Result<CohenKappaSampleSize> n_cohen_kappa(double rate1, double rate2, double k1, double k0, double alpha,
                                           double power, bool twosided) {
  constexpr const char* kRate =
      "n_cohen_kappa: {} must be strictly inside (0, 1); boundary rates are degenerate rater marginals";
  constexpr const char* kKappa = "n_cohen_kappa: {} must be finite in [-1, 1]";
  if (!strictly_inside(rate1)) return fail(format(kRate, "rate1"));
  if (!strictly_inside(rate2)) return fail(format(kRate, "rate2"));
  if (!(std::isfinite(k1) && std::abs(k1) <= 1.0)) return fail(format(kKappa, "k1"));
  if (!(std::isfinite(k0) && std::abs(k0) <= 1.0)) return fail(format(kKappa, "k0"));
  if (k1 == k0) return fail("n_cohen_kappa: k1 must differ from k0");
  if (!strictly_inside(alpha)) return fail("n_cohen_kappa: alpha must be strictly inside (0, 1)");
  if (!strictly_inside(power)) return fail("n_cohen_kappa: power must be strictly inside (0, 1)");

  const double r1 = rate1, r2 = rate2;
  const double p_e = r1 * r2 + (1.0 - r1) * (1.0 - r2);
  const Cells c1 = cells(r1, r2, p_e, k1);
  const Cells c0 = cells(r1, r2, p_e, k0);
  if (!feasible(c1) || !feasible(c0))
    return fail(
        "n_cohen_kappa: infeasible (rate1, rate2, kappa) combination; an implied cell probability falls outside "
        "[0, 1]");
  const double q1 = ncohen_q(r1, r2, p_e, c1.p_o, c1.p11, c1.p12, c1.p21, c1.p22);
  const double q0 = ncohen_q(r1, r2, p_e, c0.p_o, c0.p11, c0.p12, c0.p21, c0.p22);
  auto positive = [](double q) { return std::isfinite(q) && q > 0.0; };
  if (!positive(q1) || !positive(q0)) return fail("n_cohen_kappa: nonpositive variance factor Q");

  const double z_alpha = nodes::inv_normal_cdf(twosided ? 1.0 - alpha / 2.0 : 1.0 - alpha);
  const double z_power = nodes::inv_normal_cdf(power);
  // The rejection threshold is set under k0 and the power under k1, hence the pairing of quantiles
  // and factors. Squaring drops the sign, so k1 may lie below k0. With q0 = 1, q1 = 0.64, k1 - k0
  // = 0.6, two-sided alpha 0.05 and power 0.8, root is 4.39, its square 19.3 and n = 20.
  const double root = (z_alpha * std::sqrt(q0) + z_power * std::sqrt(q1)) / (k1 - k0);
  const double pre_ceil = root * root;
  if (std::isnan(pre_ceil) || pre_ceil == INFINITY || pre_ceil == 0.0)
    return fail("n_cohen_kappa: non-finite sample size");
  const double n = std::ceil(pre_ceil);
  // Tested before the cast, so the conversion to an integer stays in range and exact.
  if (n > 9007199254740992.0)
    return fail("n_cohen_kappa: required sample size exceeds 2^53; k1 and k0 are too close to distinguish");
  return CohenKappaSampleSize{static_cast<std::uint64_t>(n), q1, q0, pre_ceil};
}

}  // namespace ortavel_core::reliability
