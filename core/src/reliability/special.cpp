/*
 * Evaluates the regularized incomplete beta function, inverts it to get F quantiles, and inverts
 * matrices by elimination. The quantile search calls the beta function at each step, which in turn
 * picks the side where the continued fraction converges quickly. The matrix inverse is independent
 * of these and is the one routine here that can fail.
 */
#include "reliability/special.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::reliability {

namespace {
constexpr double kTiny = 1e-300;
// Keeps the denominators of the continued fraction away from zero; a tiny negative value becomes
// positive kTiny, and NaN passes through.
inline double floor_tiny(double v) { return std::abs(v) < kTiny ? kTiny : v; }
}  // namespace

double beta_cf(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / floor_tiny(1.0 - qab * x / qap);
  double h = d;
  // Each pass applies two coefficients of the fraction, first the even and then the odd one.
  // Convergence is judged on the second factor.
  for (int m = 1; m <= 300; ++m) {
    const double md = static_cast<double>(m), m2 = 2.0 * md;
    double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
    d = 1.0 / floor_tiny(1.0 + aa * d);
    c = floor_tiny(1.0 + aa / c);
    h = h * d * c;
    aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
    d = 1.0 / floor_tiny(1.0 + aa * d);
    c = floor_tiny(1.0 + aa / c);
    const double del = d * c;
    h = h * del;
    if (std::abs(del - 1.0) < 1e-15) break;
  }
  return h;
}

double inc_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  using fitstats::ln_gamma;
  const double bt =
      std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * std::log(x) + b * std::log(1.0 - x));
  // Beyond this point the identity I_x(a, b) = 1 - I_(1-x)(b, a) is used. With a = b = 2 the
  // switch is at 3 / 6 = 0.5, so x = 0.8 is evaluated at 0.2.
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * beta_cf(a, b, x) / a;
  return 1.0 - bt * beta_cf(b, a, 1.0 - x) / b;
}

double f_quantile(double p, double d1, double d2) {
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  double lo = 0.0, hi = 1.0;
  for (int step = 0; step < 200; ++step) {
    // Bisecting on u in 0..1 covers the whole unbounded F range; f maps the midpoint back to the F
    // scale.
    const double u = (lo + hi) / 2.0;
    const double f = d2 * u / (d1 * (1.0 - u));
    const double cdf = f <= 0.0 ? 0.0 : inc_beta(d1 / 2.0, d2 / 2.0, d1 * f / (d2 + d1 * f));
    if (cdf < p) {
      lo = u;
    } else {
      hi = u;
    }
  }
  const double u = (lo + hi) / 2.0;
  return d2 * u / (d1 * (1.0 - u));
}

Result<std::vector<double>> invert_symmetric(std::span<const double> m, std::size_t n) {
  std::vector<double> a(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> x(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) x[i * n + i] = 1.0;
  const unsigned row_period = interrupt_period(2 * n);  // one row of the elimination
  unsigned tick = 0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t piv = j;
    double best = -1.0;  // a NaN candidate never wins, so an all-NaN column counts as singular
    for (std::size_t r = j; r < n; ++r) {
      const double v = std::abs(a[r * n + j]);
      if (v >= best) {
        best = v;
        piv = r;
      }
    }
    // Columns are eliminated in order: the first with no pivot left is a combination of those before it.
    if (!(best >= 1e-12))
      return fail(format("correlation matrix is singular (column {} is a combination of the columns before it)", j));
    if (piv != j) {
      for (std::size_t c = 0; c < n; ++c) {
        std::swap(a[j * n + c], a[piv * n + c]);
        std::swap(x[j * n + c], x[piv * n + c]);
      }
    }
    // Copied before the loop, which overwrites the pivot with 1 when c reaches j and would leave
    // later entries unscaled.
    const double pv = a[j * n + j];
    double* aj = &a[j * n];
    double* xj = &x[j * n];
    for (std::size_t c = 0; c < n; ++c) {
      aj[c] /= pv;
      xj[c] /= pv;
    }
    // Clears column j above and below the pivot, so no back substitution is needed. The same row
    // operations applied to x turn the identity into the inverse.
    for (std::size_t k = 0; k < n; ++k) {
      check_interrupt_every(tick, row_period);
      if (k == j) continue;
      const double f = a[k * n + j];
      if (f == 0.0) continue;
      double* ak = &a[k * n];
      double* xk = &x[k * n];
      for (std::size_t c = 0; c < n; ++c) {
        ak[c] -= f * aj[c];
        xk[c] -= f * xj[c];
      }
    }
  }
  return x;
}

}  // namespace ortavel_core::reliability
