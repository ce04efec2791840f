/*
 * Fits a linear model by QR, turns its residuals and leverages into a robust covariance, and tests
 * linear combinations of the coefficients against chi-square, t and F tails. fit_ols leaves the
 * orthonormal factor and the scaled inverse of R in the OlsFit, and sandwich_vcov works from these
 * instead of refactoring the design. The slope functions build ten-entry contrasts in the column
 * order of xwz_e_design_row and pass them to linear_contrast. Bad data and non-finite results come
 * back as failed Results, while t_sf, f_sf and betai answer arguments outside their domain with
 * NaN.
 */
#include "regression/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/householder.hpp"
#include "lib/interrupt.hpp"
#include "lib/options.hpp"

namespace ortavel_core::regression {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A diagonal entry of R at most this fraction of the largest is rounding noise: the design is rank
// deficient. The noise of an exactly dependent column grows with the rows summed over (some 0.1 n
// units of the last place at a few thousand rows) and is a few units for a handful of rows.
double rank_tolerance(std::size_t n) {
  // The floor of 32 governs small designs: 10 rows give 32 epsilon, about 7.1e-15, and 1000 rows
  // give about 2.2e-13.
  return static_cast<double>(std::max<std::size_t>(n, 32)) * std::numeric_limits<double>::epsilon();
}

// A leverage of 1 (a row that alone determines a coefficient, such as a dummy with one non-zero entry)
// comes out of the orthonormal factor as 1 less a few rounding units; 1000 units per column keeps
// such rows apart from any leverage the data can genuinely reach.
double leverage_ceiling(std::size_t k) {
  // With k = 5 the ceiling is 1 - 5000 epsilon, about 1 - 1.1e-12.
  return 1.0 - 1e3 * static_cast<double>(k) * std::numeric_limits<double>::epsilon();
}
}

std::string quoted_upper(std::string_view text) {
  std::string t = trim_fold_ascii(text);
  for (char& ch : t)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  std::string out = "\"";
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Case and outer blanks don't matter, so " hc3 " selects HC3. Any other text fails with a message
// that quotes it.
Result<HcType> HcType::parse(std::string_view text) {
  std::string t = trim_fold_ascii(text);
  for (char& ch : t)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (t == "HC0") return HcType{HC0};
  if (t == "HC1") return HcType{HC1};
  if (t == "HC2") return HcType{HC2};
  if (t == "HC3") return HcType{HC3};
  return fail(format("unknown HC type {}; expected HC0..HC3", quoted_upper(text)));
}

Status check_ols_shape(std::size_t n, std::size_t k) {
  if (n == 0 || k == 0) return fail("n and k must be positive");
  // n = k is refused as well: fit_ols and the HC1 factor divide by n - k, which would be zero, and
  // for n < k the unsigned difference would wrap.
  if (k >= n) return fail(format("need n > k for OLS (got n={}, k={})", n, k));
  return {};
}

// x is row-major, n rows by k columns. The steps run in a fixed order: validate, factor, solve for
// beta, take the leverages, form the residuals from the original data, then build (X'X)^-1.
Result<OlsFit> fit_ols(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t k) {
  OV_CHECK(check_ols_shape(n, k));
  if (y.size() != n) return fail(format("y length {} does not match n={}", y.size(), n));
  // Divides instead of comparing with n * k, because a product that wrapped around could match by
  // accident. Length 12 with k = 3 gives 4 remainder 0, so it passes for n = 4 only.
  if (x.size() / k != n || x.size() % k != 0) return fail(format("x length {} does not match n*k = {}", x.size(), n * k));
  unsigned tick = 0;
  for (double v : y)
    if (!std::isfinite(v)) return fail("x and y must be finite");
  for (double v : x) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(v)) return fail("x and y must be finite");
  }
  // Householder QR of the column-scaled design; beta, the leverages and (X'X)^-1 come from Q and R.
  // Forming X'X instead would square the condition number, which loses the slope of a predictor that
  // sits far from zero (times since the epoch, say) and refuses one of tiny scale.
  householder::ScaledQr qr = householder::factor_scaled_qr(x, n, k);
  // An index below k names the first dependent column; anything else means full rank.
  if (const std::size_t j = householder::dependent_column(qr, rank_tolerance(n)); j < k)
    return fail(format("X'X is singular; design is rank deficient (column {} is a combination of the columns "
                       "before it)",
                       j));
  // apply_qt works in place, so it gets a copy; the residuals below still need y itself.
  std::vector<double> qty(y.begin(), y.end());
  householder::apply_qt(qr, qty);
  OlsFit fit;
  fit.n = n;
  fit.k = k;
  fit.beta = householder::solve_coefficients(qr, qty);
  fit.r_inverse = householder::scaled_r_inverse(qr);
  // From here on qr.a is read as Q, so the steps that work from the factorisation itself, Q'y,
  // beta and the inverse of R, come first.
  householder::form_thin_q(qr);
  fit.hat_diagonal = householder::leverages(qr.a, n, k);
  fit.residuals.resize(n);
  const unsigned row_period = interrupt_period(k);
  const double ceiling = leverage_ceiling(k);
  double rss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    const double* row = x.data() + i * k;
    double fitted = 0.0;
    for (std::size_t l = 0; l < k; ++l) fitted += row[l] * fit.beta[l];
    const double h = fit.hat_diagonal[i];
    // A leverage at the ceiling fails the fit whichever HC type follows. HC2 and HC3 divide by 1 -
    // h, which would be little more than rounding noise there.
    if (!std::isfinite(h) || h < 0.0 || !(h < ceiling)) return fail(format("hat diagonal out of range at row {}: {}", i, h));
    const double e = y[i] - fitted;
    if (!std::isfinite(e)) return fail(format("non-finite residual at row {}", i));
    fit.residuals[i] = e;
    rss += e * e;
  }
  // The shape check guarantees a positive divisor. A residual sum of 12 with n = 10 and k = 4
  // gives 2.
  fit.sigma2 = rss / static_cast<double>(n - k);
  if (!std::isfinite(fit.sigma2) || fit.sigma2 < 0.0) return fail("non-finite classical residual variance");
  // (X'X)^-1 = (D R^-1)(D R^-1)', upper triangular factors.
  const auto& u = fit.r_inverse;
  fit.xtx_inverse.assign(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      check_interrupt_every(tick, interrupt_period(k - j));
      double acc = 0.0;
      // Row j of u is zero left of its diagonal and j >= i, so the terms before m = j vanish. For
      // k = 3, entry (0, 2) needs m = 2 alone.
      for (std::size_t m = j; m < k; ++m) acc += u[i * k + m] * u[j * k + m];
      fit.xtx_inverse[i * k + j] = fit.xtx_inverse[j * k + i] = acc;
    }
  // Last use of qr; sandwich_vcov reads Q from the fit.
  fit.q = std::move(qr.a);
  return fit;
}

// Takes a fit from fit_ols and the design it was made from. Only the length of x is used; the
// numbers come from the fit's residuals, leverages, Q and inverse factor.
Result<std::vector<double>> sandwich_vcov(const OlsFit& fit, std::span<const double> x, HcType hc) {
  const std::size_t n = fit.n, k = fit.k;
  if (x.size() != n * k) return fail(format("x length {} does not match n*k = {}", x.size(), n * k));
  // A missing factor means the caller built the OlsFit some other way, which is a programming
  // error and so is thrown, unlike the data errors returned as failures.
  if (fit.q.size() != n * k || fit.r_inverse.size() != k * k)
    throw InternalError("sandwich_vcov needs the orthonormal factor of fit_ols");
  // HC1 rescales every weight by n / (n - k): 20 rows and 4 columns give 1.25. The other types use
  // 1.
  const double s = hc.kind == HcType::HC1 ? static_cast<double>(n) / static_cast<double>(n - k) : 1.0;
  std::vector<double> weight(n);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, interrupt_period(1));
    const double e = fit.residuals[i];
    double omega = e * e;
    if (hc.kind == HcType::HC2 || hc.kind == HcType::HC3) {
      const double one_minus_h = 1.0 - fit.hat_diagonal[i];
      if (one_minus_h <= 0.0) return fail(format("non-positive 1-h at row {}", i));
      // For e = 2 and h = 0.5, HC0 keeps 4, HC2 gives 4 / 0.5 = 8 and HC3 gives (2 / 0.5)^2 = 16.
      omega = hc.kind == HcType::HC2 ? e * e / one_minus_h : (e / one_minus_h) * (e / one_minus_h);
    }
    weight[i] = s * omega;
    if (!std::isfinite(weight[i])) return fail(format("non-finite sandwich weight at row {}", i));
  }
  // V = (X'X)^-1 X' W X (X'X)^-1 = U (Q' W Q) U' with U = D R^-1 upper triangular: the meat is formed
  // on the orthonormal factor, whose columns are well conditioned whatever the design's.
  const std::vector<double> meat = householder::weighted_gram(fit.q, n, k, weight);
  const auto& u = fit.r_inverse;
  // t holds U times the meat, then v = t U'. The zeros of the triangular U shorten both sums: the
  // first starts at m = i, the second at m = j.
  std::vector<double> t(k * k, 0.0), v(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      check_interrupt_every(tick, interrupt_period(k - i));
      double acc = 0.0;
      for (std::size_t m = i; m < k; ++m) acc += u[i * k + m] * meat[j * k + m];  // meat is symmetric
      t[i * k + j] = acc;
    }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      check_interrupt_every(tick, interrupt_period(k - j));
      double acc = 0.0;
      for (std::size_t m = j; m < k; ++m) acc += t[i * k + m] * u[j * k + m];
      if (!std::isfinite(acc)) return fail("non-finite sandwich covariance entry");
      // Only the upper triangle is computed; writing both places at once makes the result exactly
      // symmetric.
      v[i * k + j] = v[j * k + i] = acc;
    }
  return v;
}

Result<OlsHcFit> fit_ols_hc(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t k,
                            HcType hc) {
  OV_TRY(OlsFit ols, fit_ols(x, y, n, k));
  OV_TRY(std::vector<double> vcov, sandwich_vcov(ols, x, hc));
  return OlsHcFit{std::move(ols), std::move(vcov)};
}

Result<double> design_row_dot(std::span<const double> row, std::span<const double> beta) {
  if (row.size() != beta.size())
    return fail(format("design row length {} does not match beta length {}", row.size(), beta.size()));
  double sum = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    check_interrupt_every(tick, interrupt_period(1));
    const double p = row[i] * beta[i];
    // Testing each product catches an overflow, or a zero times infinity, where it arises. The
    // test after the loop catches finite terms whose sum overflows. Empty spans give 0.
    if (!std::isfinite(p)) return fail("non-finite design_row_dot contribution");
    sum += p;
  }
  if (!std::isfinite(sum)) return fail("non-finite design_row_dot");
  return sum;
}

// Estimates c'beta with variance c'Vc and tests it against zero. df shapes only the t and F tails;
// the chi-square tail with one degree of freedom ignores it.
Result<ContrastResult> linear_contrast(std::span<const double> beta, std::span<const double> vcov,
                                       std::span<const double> contrast, double df) {
  const std::size_t k = contrast.size();
  if (beta.size() != k) return fail(format("contrast length {} does not match beta length {}", k, beta.size()));
  if (vcov.size() != k * k) return fail(format("vcov length {} does not match k*k = {}", vcov.size(), k * k));
  if (!std::isfinite(df) || !(df > 0.0)) return fail(format("residual df must be positive finite, got {}", df));
  double est = 0.0;
  for (std::size_t i = 0; i < k; ++i) est += contrast[i] * beta[i];
  double var = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < k; ++i) {
    check_interrupt_every(tick, interrupt_period(k));
    double inner = 0.0;
    for (std::size_t j = 0; j < k; ++j) inner += vcov[i * k + j] * contrast[j];
    var += inner * contrast[i];
  }
  // An all-zero contrast has variance 0 and is refused here, before the division by var.
  if (!std::isfinite(var) || !(var > 0.0)) return fail(format("contrast variance is not finite positive: {}", var));
  ContrastResult r;
  r.estimate = est;
  r.se = std::sqrt(var);
  r.wald_chi2 = est * est / var;
  r.p_chi2 = fitstats::chi2_sf(r.wald_chi2, 1.0);
  r.t_stat = est / std::sqrt(var);
  r.f_stat = r.t_stat * r.t_stat;
  // Maps the statistic to the argument of the incomplete beta: t = 2 with df = 12 gives 12 / 16 =
  // 0.75, and t = 0 gives 1.
  const double u = df / (df + r.f_stat);
  if (!std::isfinite(r.t_stat)) {
    r.p_t = kNaN;
  } else {
    const double p = 0.5 * betai(df / 2.0, 0.5, u);
    // p_t is the upper tail only, so a negative t gives more than one half. p_f depends on t
    // squared and is therefore two-sided: for t > 0 it is twice p_t.
    r.p_t = r.t_stat >= 0.0 ? p : 1.0 - p;
  }
  if (!std::isfinite(r.f_stat)) r.p_f = kNaN;
  else if (r.f_stat <= 0.0) r.p_f = 1.0;
  else r.p_f = betai(df / 2.0, 0.5, u);
  // Any NaN set above, or a square that overflowed, turns into a failure here, so a returned
  // result holds finite statistics.
  for (double v : {r.f_stat, r.t_stat, r.estimate, r.wald_chi2, r.p_chi2, r.p_t, r.p_f})
    if (!std::isfinite(v)) return fail("non-finite contrast statistics");
  r.df = df;
  return r;
}

// Returns the derivative of the design row with respect to the focal variable, so its product with
// beta is the slope at that point. The positions follow xwz_e_design_row and must change with it.
// For focal X at w = 2, z = 3, e = 1 the entries 1, 5, 6, 8, 9 are 1, 2, 3, 1, 6 and the rest stay
// 0.
Result<std::array<double, kXwzEK>> conditional_slope_weights(std::string_view focal, double x, double w, double z,
                                                             double e) {
  std::string t = trim_fold_ascii(focal);
  for (char& ch : t)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  std::array<double, kXwzEK> out{};
  if (t == "X") {
    const double wz = w * z;
    // x itself is not tested, because the slope in x does not depend on it. Focal Z likewise
    // ignores z and e.
    if (!std::isfinite(w) || !std::isfinite(z) || !std::isfinite(e) || !std::isfinite(wz))
      return fail("non-finite conditional slope weights");
    out[1] = 1.0;
    out[5] = w;
    out[6] = z;
    out[8] = e;
    out[9] = wz;
  } else if (t == "Z") {
    const double xw = x * w;
    if (!std::isfinite(x) || !std::isfinite(w) || !std::isfinite(xw)) return fail("non-finite conditional slope weights");
    out[3] = 1.0;
    out[6] = x;
    out[7] = w;
    out[9] = xw;
  } else {
    return fail(format("unknown focal {}; expected \"X\" or \"Z\" for XWZ+E", quoted_upper(focal)));
  }
  return out;
}

Result<ContrastResult> conditional_slope(std::span<const double> beta, std::span<const double> vcov,
                                         std::string_view focal, double x, double w, double z, double e, double df) {
  // Only the length of beta is checked here; linear_contrast checks vcov against the ten weights.
  if (beta.size() != kXwzEK) return fail(format("conditional_slope expects beta length {}, got {}", kXwzEK, beta.size()));
  OV_TRY(const auto weights, conditional_slope_weights(focal, x, w, z, e));
  return linear_contrast(beta, vcov, weights, df);
}

// Tests slope at a minus slope at b. The constant 1 of the focal column cancels, and probes that
// differ only in values the slope ignores, such as x for focal X, leave a zero contrast that
// linear_contrast refuses.
Result<ContrastResult> slope_difference(std::span<const double> beta, std::span<const double> vcov,
                                        std::string_view focal, const Probe& a, const Probe& b, double df) {
  if (beta.size() != kXwzEK) return fail(format("slope_difference expects beta length {}, got {}", kXwzEK, beta.size()));
  OV_TRY(const auto wa, conditional_slope_weights(focal, a[0], a[1], a[2], a[3]));
  OV_TRY(const auto wb, conditional_slope_weights(focal, b[0], b[1], b[2], b[3]));
  std::array<double, kXwzEK> c{};
  for (std::size_t i = 0; i < kXwzEK; ++i) c[i] = wa[i] - wb[i];
  return linear_contrast(beta, vcov, c, df);
}

std::array<double, kXwzEK> xwz_e_design_row(double x, double w, double z, double e) {
  return {1.0, x, w, z, e, x * w, x * z, w * z, x * e, (x * w) * z};
}

// One-sided upper tail P(T > t): 0.5 at t = 0, and for negative t the complement of the tail at
// -t.
double t_sf(double t, double df) {
  if (!std::isfinite(t) || !(std::isfinite(df) && df > 0.0)) return kNaN;
  const double p = 0.5 * betai(df / 2.0, 0.5, df / (df + t * t));
  return t >= 0.0 ? p : 1.0 - p;
}

double f_sf(double f, double df1, double df2) {
  if (!std::isfinite(f) || !std::isfinite(df1) || df1 <= 0.0 || !(std::isfinite(df2) && df2 > 0.0)) return kNaN;
  if (f <= 0.0) return 1.0;
  // The argument falls from 1 towards 0 as f grows. For f = 3, df1 = 2, df2 = 6 it is 6 / 12 =
  // 0.5, and I_0.5(3, 1) = 0.5^3 = 0.125.
  return betai(df2 / 2.0, df1 / 2.0, df2 / (df2 + f * df1));
}

double chi2_sf_df1(double q) { return fitstats::chi2_sf(q, 1.0); }

double betai(double a, double b, double x) {
  if (!std::isfinite(a) || !(a > 0.0) || !std::isfinite(b) || !(b > 0.0) || !std::isfinite(x) || x < 0.0 || x > 1.0)
    return kNaN;
  // The end points are answered directly because the logarithms below would be infinite there.
  if (x == 0.0) return 0.0;
  if (x == 1.0) return 1.0;
  const double bt = std::exp(fitstats::ln_gamma(a + b) - fitstats::ln_gamma(a) - fitstats::ln_gamma(b) +
                             a * std::log(x) + b * std::log(1.0 - x));
  // The continued fraction converges fast only below this threshold; above it the identity I_x(a,
  // b) = 1 - I_(1-x)(b, a) is used. bt is unchanged by that swap, so it serves both branches. For
  // a = 3, b = 1 the threshold is 4 / 6, so x = 0.5 takes the direct form.
  double r = x < (a + 1.0) / (a + b + 2.0) ? bt * betacf(a, b, x) / a : 1.0 - bt * betacf(b, a, 1.0 - x) / b;
  // Rounding can push the value slightly past 0 or 1, which would not be a probability.
  if (r < 0.0) r = 0.0;
  if (r > 1.0) r = 1.0;
  return r;
}

double betacf(double a, double b, double x) {
  // Stands in for a c or d that comes out nearly zero, so that the divisions by them stay finite.
  constexpr double kFpMin = 1e-300;
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kFpMin) d = kFpMin;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= 200; ++m) {
    const double md = m, m2 = 2.0 * m;
    // Each round applies two terms of the fraction, this even one and the odd one below, and
    // multiplies h by the d * c of each.
    double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kFpMin) d = kFpMin;
    d = 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    h *= d * c;
    aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kFpMin) d = kFpMin;
    d = 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    const double del = d * c;
    h *= del;
    // The odd step's factor is the relative change of h; the loop ends once it is within 3e-14 of
    // 1, or after 200 rounds.
    if (std::fabs(del - 1.0) < 3e-14) break;
  }
  return h;
}

}  // namespace ortavel_core::regression
