/*
 * Provides a bivariate normal upper-tail integral and three consistency measures built around
 * pass/fail cuts. bvn_upper reduces the double integral to a single one over the first variable
 * and sums it with a fixed quadrature rule on narrow panels. livingston_correlation correlates two
 * forms about their cuts instead of their means. The two Woodruff-Sawyer routes fill the same
 * result, one from a 2x2 table of half-test outcomes and the other from a normal model that calls
 * bvn_upper.
 */
#include "classification/woodruff_sawyer.hpp"

#include <cmath>
#include <limits>

#include "classification/irt_classification.hpp"
#include "format.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::utility {

namespace {

// The fit covers u >= 0 through t, which falls from 1 towards 0 as |u| grows. Negative arguments
// use erfc(-u) = 2 - erfc(u).
double nr_erfc(double u) {
  const double t = 1.0 / (0.5 * std::fabs(u) + 1.0);
  const double p =
      t * (1.00002368 +
           t * (0.37409196 +
                t * (0.09678418 +
                     t * (-0.18628806 +
                          t * (0.27886807 + t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))));
  const double y = t * std::exp((-1.26551223 - u * u) + p);
  return u >= 0.0 ? y : 2.0 - y;
}

// Positive half of a symmetric 16-node Gauss-Legendre rule on [-1, 1]. Each node is used with both
// signs, and kWeights must stay in the same order.
constexpr double kNodes[8] = {0.0950125098376374, 0.2816035507792589, 0.4580167776572274, 0.6178762444026438,
                              0.755404408355003,  0.8656312023878318, 0.9445750230732326, 0.9894009349916499};
constexpr double kWeights[8] = {0.1894506104550685, 0.1826034150449236, 0.1691565193950025, 0.1495959888165767,
                                0.1246289712555339, 0.0951585116824928, 0.0622535239386479, 0.0271524594117541};

}  // namespace

double bvn_upper(double h, double k, double rho) {
  const double sigma = std::sqrt(1.0 - rho * rho);
  // Integration stops at 10 or at h + 2, whichever is larger, since the normal mass beyond is
  // negligible.
  const double upper = (h > 8.0 ? h : 8.0) + 2.0;
  // The integrand can switch from near 0 to near 1 over a distance of order sigma, so panels
  // narrow with it. For rho = 0 and h = 0 the width is 0.25 and 40 panels are used.
  const double s = std::fmin(sigma / 2.0, 0.25);
  const double q = std::ceil((upper - h) / s);
  const std::size_t n = q > 0.0 ? static_cast<std::size_t>(q) : 0;
  auto f = [&](double x) {
    // Given X = x, Y is normal with mean rho * x and deviation sigma, so half of erfc(u) is the
    // chance that Y exceeds k.
    const double u = -(rho * x - k) / sigma / 1.4142135623730951;
    return std::exp(-x * x / 2.0) / 2.5066282746310002 * (0.5 * nr_erfc(u));
  };
  double total = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, 1u << 12);  // up to some 4e5 panels of 16 nodes
    // The panel count is rounded up, so the last panel is trimmed to end at upper.
    const double a = h + static_cast<double>(i) * s, b = std::fmin(a + s, upper);
    const double c = (a + b) / 2.0, w = (b - a) / 2.0;
    for (int j = 0; j < 8; ++j) {
      total += w * kWeights[j] * f(c - w * kNodes[j]);
      total += w * kWeights[j] * f(c + w * kNodes[j]);
    }
  }
  return std::fmin(std::fmax(total, 0.0), 1.0);
}

}  // namespace ortavel_core::utility

namespace ortavel_core::classification {

Result<double> livingston_correlation(std::span<const double> x, std::span<const double> y, double cut_x,
                                      double cut_y) {
  if (x.size() < 2) return fail("at least 2 observed scores are required");
  if (x.size() != y.size()) return fail("x and y must have the same length");
  unsigned tick = 0;
  for (double v : x) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(v)) return fail("scores must be finite");
  }
  for (double v : y) {
    check_interrupt_every(tick, 1u << 16);
    if (!std::isfinite(v)) return fail("scores must be finite");
  }
  if (!std::isfinite(cut_x) || !std::isfinite(cut_y)) return fail("cuts must be finite");
  const double n = static_cast<double>(x.size());
  // Exact comparisons catch a form whose scores all equal its cut, even if rounding leaves a small
  // residue in vx or vy.
  bool all_x = true, all_y = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    all_x = all_x && x[i] == cut_x;
    all_y = all_y && y[i] == cut_y;
  }
  // About the corrected means (lib/column.hpp), the distance of each mean from its cut formed with
  // what the rounded mean leaves of the exact one: scores and cuts far from zero (a common shift)
  // change nothing beyond rounding.
  const double mx = centred_mean(x.data(), x.size()), my = centred_mean(y.data(), y.size());
  double sxx = 0.0, syy = 0.0, sxy = 0.0, rx = 0.0, ry = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    check_interrupt_every(tick, 1u << 16);
    const double dx = x[i] - mx, dy = y[i] - my;
    rx += dx;
    ry += dy;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  sxx = corrected_sum(sxx, rx, rx, x.size());
  syy = corrected_sum(syy, ry, ry, x.size());
  sxy = corrected_sum(sxy, rx, ry, x.size());
  const double ox = (mx - cut_x) + rx / n, oy = (my - cut_y) + ry / n;
  // Mean square about the cut: the squared offset of the mean plus the variance.
  const double vx = ox * ox + sxx / n;
  const double vy = oy * oy + syy / n;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The coefficient is undefined without spread about a cut. That is returned as a NaN value, not
  // as a failure.
  if (all_x || all_y || vx == 0.0 || vy == 0.0) return nan;
  if (!std::isfinite(vx) || !std::isfinite(vy)) return fail("criterion offset too large: squared deviation overflows f64");
  // Offsets of 1, variances of 4 and a covariance of 2 give 3 / 5 = 0.6.
  return (ox * oy + sxy / n) / std::sqrt(vx * vy);
}

Result<WsResult> woodruff_sawyer_sb(std::span<const double> counts) {
  if (counts.size() != 4) return fail("counts must have exactly 4 entries [n00, n01, n10, n11]");
  for (double v : counts)
    if (!std::isfinite(v) || v < 0.0) return fail("counts must be finite and non-negative");
  const double n = counts[0] + counts[1] + counts[2] + counts[3];
  if (!std::isfinite(n) || n == 0.0) return fail("total count must be finite and positive");
  // Averages the two disagreeing cells so both halves share one pass rate. Counts 30, 10, 10, 50
  // give g = 0.1, p = 0.6 and q = 0.4.
  const double g = (counts[1] / n + counts[2] / n) * 0.5;
  const double p = counts[3] / n + g, q = 1.0 - p;
  if (p <= 0.0 || q <= 0.0) return fail("a smoothed pass/fail margin is zero; phi is undefined");
  // Keeps the divisor of the full-length phi positive.
  if (2.0 * p * q - g <= 0.0) return fail("phi = -1 singularity: 2*p*q equals the smoothed off-diagonal");
  WsResult r;
  r.pass_rate = p;
  r.phi_half = 1.0 - g / (p * q);
  r.theta_half = counts[0] / n + counts[3] / n;
  // Equals the Spearman-Brown step-up of phi_half. In the example phi_half is 0.583 and phi is 1 -
  // 0.1 / 0.38 = 0.737.
  const double phi = 1.0 - g / (2.0 * p * q - g);
  r.phi = phi;
  r.theta = q * q + (p * p + 2.0 * p * q * phi);
  r.pi00 = q * q + p * q * phi;
  r.pi01 = p * q * (1.0 - phi);
  r.pi11 = p * p + p * q * phi;
  return r;
}

Result<WsResult> woodruff_sawyer_normal(double mean, double sd, double cut, double r_half) {
  if (!std::isfinite(mean) || !std::isfinite(cut)) return fail("mean and cut must be finite");
  if (!std::isfinite(sd) || !(sd > 0.0)) return fail("sd must be finite and positive");
  if (!std::isfinite(r_half) || std::fabs(r_half) > 1.0) return fail("r_half must be finite and in [-1, 1]");
  // Steps a half-test correlation up to full length, so 0.6 becomes 0.75. Values of -1/3 or lower
  // step to -1 or beyond and are rejected below, as is 1.
  const double rsb = 2.0 * r_half / (r_half + 1.0);
  if (!std::isfinite(rsb) || std::fabs(rsb) >= 1.0)
    return fail(format("Spearman-Brown stepped-up correlation r_SB = {} must be strictly inside (-1, 1)", rsb));
  if (std::sqrt(1.0 - rsb * rsb) < 1e-4)
    return fail("r_SB too close to +/-1 for the BVN quadrature (sqrt(1-rho^2) < 1e-4)");
  const double z = (cut - mean) / sd;
  if (!std::isfinite(z)) return fail("standardized cut (cut - mean)/sd is not finite");
  const double f = phi(z), pp = 1.0 - f;
  // f and pp are divisors later, so a cut so far out that either rounds to 0 or 1 is refused.
  if (pp >= 1.0 || f <= 0.0 || f >= 1.0 || pp <= 0.0)
    return fail("cut is outside the resolvable score range (fail rate rounds to 0 or 1)");
  WsResult r;
  // By symmetry, both scores falling below z has the same probability as both exceeding -z.
  r.pi00 = utility::bvn_upper(-z, -z, rsb);
  r.pi11 = utility::bvn_upper(z, z, rsb);
  // The two disagreeing cells are equal here, so each takes half of what remains. The floor
  // absorbs quadrature error.
  r.pi01 = std::fmax((1.0 - r.pi00 - r.pi11) * 0.5, 0.0);
  // f * pp is the disagreement expected under independence.
  r.phi = 1.0 - r.pi01 / (f * pp);
  r.theta = std::fmin(r.pi00 + r.pi11, 1.0);
  r.pass_rate = pp;
  // This route never forms half-test indices, so they are marked as undefined.
  r.phi_half = r.theta_half = std::numeric_limits<double>::quiet_NaN();
  return r;
}

}  // namespace ortavel_core::classification
