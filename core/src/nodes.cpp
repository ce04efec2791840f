/*
 * Builds point sets with log weights for a latent space by one of three rules: a tensor
 * Gauss-Hermite grid, a shifted Halton sequence, or pseudo-random normal draws. The builder and
 * the check-only entry point go through the same helper checks, so both accept the same rules and
 * dimensions. Grid weights are products of one-dimensional weights, while the other two rules
 * weight all points equally. Halton points are made as uniforms and then pass through
 * inv_normal_cdf, which is why they are kept away from 0 and 1.
 */
#include "nodes.hpp"

#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/checked.hpp"
#include "quadrature.hpp"
#include "rng.hpp"

namespace ortavel_core::nodes {

namespace {

// The general limit; the tensor and Halton limits below are tighter, so dimensions 7 and 8 are
// open to Monte Carlo only.
constexpr std::size_t kMaxLatentDim = 8;
constexpr std::size_t kMaxTensorDim = 3;
constexpr std::size_t kMaxHaltonDim = 6;
// One prime per coordinate. Distinct primes keep the coordinates from repeating each other's
// pattern.
constexpr unsigned kHaltonBases[kMaxHaltonDim] = {2, 3, 5, 7, 11, 13};

// The checks of the tensor grid; returns its point count.
Result<std::size_t> tensor_points(std::size_t q, std::size_t dim) {
  OV_CHECK(quadrature::check_node_cap(q, "q_xi"));
  if (!quadrature::resolve_gh_rule(q)) return fail(format("unsupported quadrature size {}", q));
  if (dim > kMaxTensorDim) return fail("tensor Gauss-Hermite supports latent_dim <= 3; use Halton/MonteCarlo");
  std::size_t n_points = 1;
  // Multiplies with an overflow check at each step, so the cap below never compares a wrapped
  // count. With q = 10 and dim = 3 the count is 1000.
  for (std::size_t j = 0; j < dim; ++j) {
    OV_TRY(n_points, checked_mul_usize(n_points, q, "Gauss-Hermite node count overflows usize"));
  }
  // The same point budget as the Halton and Monte Carlo rules.
  OV_CHECK(check_cap(n_points, kMaxPoints, "q_xi^latent_dim"));
  OV_CHECK(checked_mul_usize(n_points, dim, "Gauss-Hermite grid length overflows usize"));
  return n_points;
}

Result<NodeSet> tensor_gauss_hermite(std::size_t q, std::size_t dim) {
  OV_TRY(const std::size_t n_points, tensor_points(q, dim));
  const std::size_t len = n_points * dim;
  // tensor_points has already confirmed that a rule exists for q, so the result can be
  // dereferenced.
  const auto rule = quadrature::resolve_gh_rule(q);
  const auto nodes = rule->nodes;
  std::vector<double> log_w(q);
  // In logs, the product of weights over coordinates becomes a sum.
  for (std::size_t i = 0; i < q; ++i) log_w[i] = std::log(rule->weights[i]);

  NodeSet out{std::vector<double>(len), std::vector<double>(n_points)};
  std::size_t digit[kMaxTensorDim] = {0, 0, 0};  // base-q digits of p, lowest first
  for (std::size_t p = 0; p < n_points; ++p) {
    double lw = 0.0;
    double* row = out.points.data() + p * dim;
    for (std::size_t j = 0; j < dim; ++j) {
      row[j] = nodes[digit[j]];
      lw += log_w[digit[j]];
    }
    out.log_weights[p] = lw;
    // Advances the digits like an odometer with coordinate 0 fastest: for q = 3 and dim = 2 they
    // run (0,0), (1,0), (2,0), (0,1) and so on. A digit that reaches q returns to zero and carries
    // to the next.
    for (std::size_t j = 0; j < dim; ++j) {
      if (++digit[j] < q) break;
      digit[j] = 0;
    }
  }
  return out;
}

// The upper limit also protects the Halton digit table: an index of 1000000 needs 20 binary
// digits, within kMaxDigits.
Status check_point_count(const char* name, std::size_t n) {
  if (n == 0) return fail(format("{} rule needs n >= 1", name));
  if (n > kMaxPoints)
    return fail(format("{} rule supports at most {} points; got {}", name, kMaxPoints, n));
  return {};
}

// Enough base-2 digits for every index up to kMaxPoints.
constexpr std::size_t kMaxDigits = 24;

// Coordinate j of points 0 .. n-1: radical inverse of i + 1 in base B (lowest digit first), plus the
// shift with one wrap, clamped away from 0 and 1, mapped through the normal quantile.
template <unsigned B>
void halton_column(std::size_t n, std::size_t dim, std::size_t j, const double* f, double shift, double* points) {
  for (std::size_t i = 0; i < n; ++i) {
    // Counting starts at 1 because the radical inverse of 0 is 0, which lies at the edge of the
    // quantile's range.
    std::uint32_t k = static_cast<std::uint32_t>(i + 1);
    double radical = 0.0;
    for (std::size_t d = 0; k > 0; ++d) {
      // In base 2, i = 5 gives k = 6 with digits 0, 1, 1 from the lowest, so radical is 0.25 +
      // 0.125 = 0.375.
      radical += static_cast<double>(k % B) * f[d];
      k /= B;
    }
    double u = radical + shift;
    if (u >= 1.0) u -= 1.0;
    // At exactly 0 or 1 the quantile would take the log of zero and give no finite point.
    if (u < 1e-12) u = 1e-12;
    if (u > 0.999999999999) u = 0.999999999999;
    points[i * dim + j] = inv_normal_cdf(u);
  }
}

Status halton_checks(std::size_t n, std::size_t dim) {
  OV_CHECK(check_point_count("Halton", n));
  if (dim > kMaxHaltonDim) return fail(format("Halton rule supports latent_dim <= {}", kMaxHaltonDim));
  return {};
}

Result<NodeSet> halton(std::size_t n, std::uint64_t seed, std::size_t dim) {
  OV_CHECK(halton_checks(n, dim));
  double shift[kMaxHaltonDim] = {0, 0, 0, 0, 0, 0};
  // Seed 0 keeps the plain sequence. Any other seed draws one shift per coordinate, shared by all
  // points.
  if (seed != 0) {
    Lcg64 rng(seed);
    for (std::size_t j = 0; j < dim; ++j) shift[j] = rng.uniform();
  }
  // Each point weighs 1 / n, so the weights sum to 1; for n = 4 the log weight is about -1.386.
  NodeSet out{std::vector<double>(n * dim), std::vector<double>(n, -std::log(static_cast<double>(n)))};
  for (std::size_t j = 0; j < dim; ++j) {
    // Digit weights f = 1/b, (1/b)/b, ... by repeated division, as the digit loop would form them.
    double f[kMaxDigits];
    double fk = 1.0;
    for (std::size_t d = 0; d < kMaxDigits; ++d) f[d] = fk /= static_cast<double>(kHaltonBases[j]);
    // The base is a template argument, so the digit loop divides by a compile-time constant. The
    // default case stands for 13; another base in kHaltonBases would need its own case.
    switch (kHaltonBases[j]) {
      case 2: halton_column<2>(n, dim, j, f, shift[j], out.points.data()); break;
      case 3: halton_column<3>(n, dim, j, f, shift[j], out.points.data()); break;
      case 5: halton_column<5>(n, dim, j, f, shift[j], out.points.data()); break;
      case 7: halton_column<7>(n, dim, j, f, shift[j], out.points.data()); break;
      case 11: halton_column<11>(n, dim, j, f, shift[j], out.points.data()); break;
      default: halton_column<13>(n, dim, j, f, shift[j], out.points.data()); break;
    }
  }
  return out;
}

Result<NodeSet> monte_carlo(std::size_t n, std::uint64_t seed, std::size_t dim) {
  OV_CHECK(check_point_count("MonteCarlo", n));
  NodeSet out{std::vector<double>(n * dim), std::vector<double>(n, -std::log(static_cast<double>(n)))};
  // Seeds 0 and 1 produce the same draws, unlike in the Halton rule, where 0 means no shift.
  Lcg64 rng(seed < 1 ? 1 : seed);
  // Filled in storage order, so all coordinates of one point are drawn before those of the next.
  for (double& v : out.points) v = rng.normal();
  return out;
}

}  // namespace

Status check_xi_nodes(const XiRule& rule, std::size_t latent_dim) {
  if (latent_dim < 1 || latent_dim > kMaxLatentDim)
    return fail(format("latent_dim must be in 1..={} for latent-space nodes", kMaxLatentDim));
  switch (rule.kind) {
    case marginal::XiRuleKind::GaussHermite: {
      OV_TRY([[maybe_unused]] const std::size_t n_points, tensor_points(rule.q, latent_dim));
      return {};
    }
    case marginal::XiRuleKind::Halton: return halton_checks(rule.points, latent_dim);
    case marginal::XiRuleKind::MonteCarlo: return check_point_count("MonteCarlo", rule.points);
  }
  // Reached only by a kind outside the enumerators handled above, so it is thrown as an internal
  // error instead of returned as a failed input check.
  throw InternalError("unknown latent node rule kind");
}

// Repeats the dimension check of check_xi_nodes, so callers need not call that first.
Result<NodeSet> build_xi_nodes(const XiRule& rule, std::size_t latent_dim) {
  if (latent_dim < 1 || latent_dim > kMaxLatentDim)
    return fail(format("latent_dim must be in 1..={} for latent-space nodes", kMaxLatentDim));
  switch (rule.kind) {
    case marginal::XiRuleKind::GaussHermite: return tensor_gauss_hermite(rule.q, latent_dim);
    case marginal::XiRuleKind::Halton: return halton(rule.points, rule.seed, latent_dim);
    case marginal::XiRuleKind::MonteCarlo: return monte_carlo(rule.points, rule.seed, latent_dim);
  }
  throw InternalError("unknown latent node rule kind");
}

double inv_normal_cdf(double p) {
  // Acklam's rational approximation (relative error below 1.15e-9), no refinement step.
  static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                  1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                  6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                  -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                  3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  constexpr double kHigh = 0.97575;
  // The negated form also sends a NaN input here.
  if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  // Lower tail: p = 0.01 gives q of about 3.035 and a result near -2.326.
  if (p < kLow) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= kHigh) {
    // Centred on the median, so p = 0.5 gives q = 0 and a result of exactly zero.
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  // Uses symmetry for the upper tail: p = 0.99 is evaluated at 0.01 and negated, giving about
  // 2.326.
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace ortavel_core::nodes
