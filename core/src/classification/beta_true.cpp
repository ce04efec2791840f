/*
 * Integrates functions of a beta-distributed true score by quadrature and turns a conditional fail
 * probability into accuracy and consistency figures. decision_indexes builds seven integrands from
 * the fail function and passes each to beta_weighted_integral, which chooses panels from the
 * shapes and limits and sums the 64-point rule over them. The moment fits can supply the shapes,
 * so they run before the integrals. No state is kept between calls: every integral rebuilds the
 * rule.
 */
#include "classification/beta_true.hpp"

#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "reliability/special.hpp"

namespace ortavel_core::classification {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Rule = std::pair<std::array<double, 64>, std::array<double, 64>>;

// The nodes live on [-1, 1], so c + h * node moves them to [a, b], and the factor h outside the
// sum is the Jacobian of that change of variable.
double panel(const Rule& rule, double a, double b, const std::function<double(double)>& g) {
  const double c = (a + b) / 2.0, h = (b - a) / 2.0;
  double s = 0.0;
  for (std::size_t k = 0; k < 64; ++k) s += rule.second[k] * g(c + h * rule.first[k]);
  return h * s;
}

}  // namespace

Rule gauss_legendre() {
  Rule r;
  for (int i = 0; i < 32; ++i) {
    // Starting guess for the i-th largest root of the degree-64 Legendre polynomial, refined by
    // Newton steps. Roots come in pairs of opposite sign, so 32 searches give all 64 nodes.
    double z = std::cos(M_PI * (i + 0.75) / 64.5), zn = z, d = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, pm = 0.0;
      // The three-term recurrence ends with the degree-64 value in p0 and the degree-63 value in
      // pm; the derivative d needs both.
      for (int k = 0; k < 64; ++k) {
        const double p1 = ((2.0 * k + 1.0) * z * p0 - k * pm) / (k + 1.0);
        pm = p0;
        p0 = p1;
      }
      d = 64.0 * (z * p0 - pm) / (z * z - 1.0);
      zn = z - p0 / d;
      if (std::fabs(zn - z) < 1e-15) break;
      z = zn;
    }
    // Storing the negated root first keeps the nodes in ascending order; both members of a pair
    // share one weight.
    r.first[static_cast<std::size_t>(i)] = -zn;
    r.first[static_cast<std::size_t>(63 - i)] = zn;
    const double w = 2.0 / ((1.0 - zn * zn) * d * d);
    r.second[static_cast<std::size_t>(i)] = r.second[static_cast<std::size_t>(63 - i)] = w;
  }
  return r;
}

double beta_weighted_integral(double alpha, double beta, double lo, double hi,
                              const std::function<double(double)>& f) {
  const Rule rule = gauss_legendre();
  // The density in logs, its normaliser included: B(alpha, beta) and the powers underflow once the
  // shapes pass some 540 (B(600, 600) is 2^-1200), where the density itself is of order 10.
  const double ln_b = fitstats::ln_gamma(alpha) + fitstats::ln_gamma(beta) - fitstats::ln_gamma(alpha + beta);
  // A zero exponent must give factor 1 even where x is 0: without the test, 0 * log(0) would be
  // NaN.
  const auto ln_pow = [](double e, double x) { return e == 0.0 ? 0.0 : e * std::log(x); };
  const auto ln_pow1m = [](double e, double x) { return e == 0.0 ? 0.0 : e * std::log1p(-x); };
  // Large shapes put the mass within some 40 standard deviations of the mode, narrower than the
  // panels below resolve (a standard deviation of 1e-3 at shapes 1e5): there the window alone is
  // integrated, on 16 equal panels, and the density is normalised over the whole window rather than
  // by B(alpha, beta), whose logarithm loses digits to cancellation (3e-9 of the density at 1e6).
  if (alpha > 1.0 && beta > 1.0) {
    const double ab = alpha + beta;
    const double sd = std::sqrt(alpha / ab * (beta / ab) / (ab + 1.0));
    // With both shapes at 1e5, sd is about 0.00112 and 40 sd about 0.045, so the window is used.
    // With both at 10, sd is about 0.109 and control falls through to the general panels.
    if (40.0 * sd < 0.25) {
      const double mode = (alpha - 1.0) / (ab - 2.0);
      const auto h = [&](double x) {  // the density over its value at the mode
        const double d = x - mode;
        return std::exp((alpha - 1.0) * std::log1p(d / mode) + (beta - 1.0) * std::log1p(-d / (1.0 - mode)));
      };
      const auto window = [&](double a, double b, const std::function<double(double)>& g) {
        double sum = 0.0;
        // An empty or reversed range contributes nothing, which happens when [lo, hi] lies wholly
        // outside the window.
        if (a < b)
          for (int k = 0; k < 16; ++k) sum += panel(rule, a + (b - a) * k / 16.0, a + (b - a) * (k + 1) / 16.0, g);
        return sum;
      };
      const double w0 = std::fmax(0.0, mode - 40.0 * sd), w1 = std::fmin(1.0, mode + 40.0 * sd);
      const double mass = window(w0, w1, h);
      // Only the numerator is clipped to [lo, hi]. The mass stays that of the full window, so
      // integrals over adjoining ranges share one normaliser and add up.
      return window(std::fmax(lo, w0), std::fmin(hi, w1), [&](double x) { return h(x) * f(x); }) / mass;
    }
  }
  // The range is split at 0.5 so that each half has at most one troublesome end: x = 0 on the
  // left, x = 1 on the right.
  const double m = std::fmin(hi, 0.5), ll = std::fmax(lo, 0.5);
  double left = 0.0, right = 0.0;
  if (lo < m) {
    if (alpha < 1.0) {
      // For alpha < 1 the density is unbounded at 0. Substituting t = x^alpha turns x^(alpha-1) dx
      // into dt / alpha, which removes the singular factor; that is why g has no power of x and
      // divides by alpha.
      const double t0 = std::pow(lo, alpha), t1 = std::pow(m, alpha);
      if (t1 > t0) {
        const double s = (t1 - t0) / 8.0;
        auto g = [&](double t) {
          const double x = std::pow(t, 1.0 / alpha);
          return std::exp(ln_pow1m(beta - 1.0, x) - ln_b) * f(x) / alpha;
        };
        for (int k = 0; k < 8; ++k) left += panel(rule, t0 + s * k, t0 + s * (k + 1), g);
      }
    } else {
      const double d = m - lo;
      auto g = [&](double x) { return std::exp(ln_pow(alpha - 1.0, x) + ln_pow1m(beta - 1.0, x) - ln_b) * f(x); };
      double upper = m;
      for (int j = 1; j <= 7; ++j) {
        // Panels shrink by a factor of 4 towards lo, where a fractional power of x is least
        // smooth. For lo = 0 and m = 0.5 the edges are 0.125, 0.03125 and so on to about 3e-5, and
        // the last panel closes the gap to lo.
        const double b = lo + d * std::pow(4.0, -j);
        left += panel(rule, b, upper, g);
        upper = b;
      }
      left += panel(rule, lo, upper, g);
    }
  }
  if (hi > ll) {
    if (beta < 1.0) {
      // Mirror image of the left half with t = (1-x)^beta. The limits swap roles: hi gives the
      // smaller t, so t0 comes from hi and t1 from ll.
      const double t0 = std::pow(1.0 - hi, beta), t1 = std::pow(1.0 - ll, beta);
      if (t1 > t0) {
        const double s = (t1 - t0) / 8.0;
        auto g = [&](double t) {
          const double x = 1.0 - std::pow(t, 1.0 / beta);
          return std::exp(ln_pow(alpha - 1.0, x) - ln_b) * f(x) / beta;
        };
        for (int k = 0; k < 8; ++k) right += panel(rule, t0 + s * k, t0 + s * (k + 1), g);
      }
    } else {
      const double d = hi - ll;
      auto g = [&](double u) {
        // Reflecting u about the middle of [ll, hi] makes the panels that shrink towards ll in u
        // shrink towards hi in x, where 1-x is smallest.
        const double x = (ll + hi) - u;
        return std::exp(ln_pow(alpha - 1.0, x) + ln_pow1m(beta - 1.0, x) - ln_b) * f(x);
      };
      double upper = hi;
      for (int j = 1; j <= 7; ++j) {
        const double e = ll + d * std::pow(4.0, -j);
        right += panel(rule, e, upper, g);
        upper = e;
      }
      right += panel(rule, ll, upper, g);
    }
  }
  return left + right;
}

// Probability that a binomial count stays below c, through the incomplete beta identity. For n = 2
// and c = 1 the arguments are (2, 1, 1-p), which gives (1-p)^2, the chance of no successes. The
// early returns keep both shape arguments positive.
double binomial_fail_cdf(double c, double n, double p) {
  if (c <= 0.0) return 0.0;
  if (c - 1.0 >= n) return 1.0;
  return reliability::inc_beta(n - c + 1.0, c, 1.0 - p);
}

// Converts raw moments to skewness s and kurtosis k4, solves for the shapes, then recovers the
// bounds from mean and variance. Returns nullopt when no beta inside [0, 1] matches, so callers
// need a fallback. A zero or negative variance ends as NaN in d and is refused there.
std::optional<Beta4> fit_beta4_moments(double m1, double m2, double m3, double m4) {
  const double var = m2 - m1 * m1;
  const double s = (m3 - 3.0 * m1 * m2 + 2.0 * m1 * m1 * m1) / std::pow(var, 1.5);
  const double k4 = (m4 - 4.0 * m1 * m3 + 6.0 * m1 * m1 * m2 - 3.0 * m1 * m1 * m1 * m1) / (var * var);
  // r is the sum of the two shapes and q below their relative difference. For s = 0 and k4 = 15/7,
  // r = 4 and d = 0 in exact arithmetic, so a = b = 2.
  const double r = 6.0 * (k4 - s * s - 1.0) / (6.0 + 3.0 * s * s - 2.0 * k4);
  const double d = 1.0 - 24.0 * (r + 1.0) / ((r + 2.0) * (r + 3.0) * k4 - 3.0 * (r + 1.0) * (r - 6.0));
  if (!std::isfinite(d) || !(d >= 0.0)) return std::nullopt;
  const double q = std::sqrt(d);
  double a, b;
  // Negative skew means the longer tail is on the left, which requires the first shape to be the
  // larger.
  if (s < 0.0) {
    a = (r / 2.0) * (1.0 + q);
    b = (r / 2.0) * (1.0 - q);
  } else {
    a = (r / 2.0) * (1.0 - q);
    b = (r / 2.0) * (1.0 + q);
  }
  if (!std::isfinite(a) || !(a > 0.0) || !(b > 0.0) || !std::isfinite(b)) return std::nullopt;
  // w is (upper - lower) / (a + b). With a = b = 2, variance 0.05 and mean 0.5 it is 0.25, giving
  // bounds 0 and 1.
  const double w = std::sqrt(var * (a + b + 1.0)) / std::sqrt(a * b);
  const double lower = m1 - a * w, upper = m1 + b * w;
  if (!(lower >= 0.0) || !(upper <= 1.0)) return std::nullopt;
  return Beta4{a, b, lower, upper};
}

// c is the sum of the shapes: mean 0.5 and variance 0.05 give c = 4 and shapes 2 and 2. A variance
// of m1 * (1 - m1) or more makes c non-positive, and a zero variance makes it non-finite; both
// fail.
Result<std::pair<double, double>> fit_beta2_moments(double m1, double var) {
  const double c = m1 * (1.0 - m1) / var - 1.0;
  const double a = m1 * c;
  const double b = (1.0 - m1) * c;
  if (!std::isfinite(a) || !(a > 0.0) || !(b > 0.0) || !(b < std::numeric_limits<double>::infinity()))
    return fail("beta true-score fit produced invalid shape parameters");
  return std::pair<double, double>{a, b};
}

// x_c is on the beta's own [0, 1] scale, not the raw score scale. The first four integrals cross
// true status with observed result; the next three treat two administrations as independent given
// x, so their probabilities multiply.
Result<DecisionIndexes> decision_indexes(double alpha, double beta, double x_c, const FailProbability& f) {
  auto pass = [&](double x) { return 1.0 - f(x); };
  const double a_tp = beta_weighted_integral(alpha, beta, x_c, 1.0, pass);
  const double a_fp = beta_weighted_integral(alpha, beta, 0.0, x_c, pass);
  const double a_ff = beta_weighted_integral(alpha, beta, x_c, 1.0, f);
  const double a_tf = beta_weighted_integral(alpha, beta, 0.0, x_c, f);
  const double a_ii = beta_weighted_integral(alpha, beta, 0.0, 1.0, [&](double x) {
    const double v = f(x);
    return v * v;
  });
  const double a_ij = beta_weighted_integral(alpha, beta, 0.0, 1.0, [&](double x) {
    const double v = f(x);
    return v * (1.0 - v);
  });
  const double a_jj = beta_weighted_integral(alpha, beta, 0.0, 1.0, [&](double x) {
    const double v = 1.0 - f(x);
    return v * v;
  });
  // The three terms integrate (f + (1-f))^2 = 1, so total should be near 1; dividing by it removes
  // leftover quadrature error from the consistency figures.
  const double total = a_jj + (a_ii + 2.0 * a_ij);
  if (total <= 0.0) return fail("consistency integrals degenerated to zero mass");
  DecisionIndexes d;
  d.p_ii = a_ii / total;
  d.p_ij = d.p_ji = a_ij / total;
  d.p_jj = a_jj / total;
  d.p_tp = a_tp;
  d.p_fp = a_fp;
  d.p_tf = a_tf;
  d.p_ff = a_ff;
  d.accuracy = d.p_tp + d.p_tf;
  // With almost no true mass on one side of the cut the ratio has no meaning, so NaN is reported
  // instead of a division by nearly zero.
  d.sensitivity = d.p_tp + d.p_ff > 1e-12 ? d.p_tp / (d.p_tp + d.p_ff) : kNaN;
  d.specificity = d.p_fp + d.p_tf > 1e-12 ? d.p_tf / (d.p_fp + d.p_tf) : kNaN;
  d.consistency = d.p_ii + d.p_jj;
  // Chance agreement squares the marginal fail and pass rates. For p_ii = 0.1, p_ij = 0.1 and p_jj
  // = 0.7 it is 0.04 + 0.64 = 0.68, so consistency 0.8 gives kappa 0.12 / 0.32 = 0.375.
  d.chance_consistency = (d.p_ii + d.p_ij) * (d.p_ii + d.p_ij) + (d.p_ij + d.p_jj) * (d.p_ij + d.p_jj);
  d.kappa = 1.0 - d.chance_consistency > 1e-12 ? (d.consistency - d.chance_consistency) / (1.0 - d.chance_consistency)
                                               : kNaN;
  return d;
}

}  // namespace ortavel_core::classification
