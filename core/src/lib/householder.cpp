#include "lib/householder.hpp"

#include <algorithm>
#include <cmath>

#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::householder {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

// Counts elements of work across passes and checks for Ctrl-C about once per kBlock of them, so that
// short passes (a few rows) do not poll every time and long ones (many rows) poll within the pass.
class Pacer {
 public:
  void add(std::size_t count) {
    done_ += count;
    if (done_ >= kBlock) {
      done_ = 0;
      check_interrupt();
    }
  }

 private:
  std::size_t done_ = 0;
};

// sum of u[i] * v[i] over [0, len) in four interleaved partial sums (a fixed order, whatever the build).
double dot(const double* u, const double* v, std::size_t len, Pacer& pace) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t lo = 0; lo < len; lo += kBlock) {
    const std::size_t hi = std::min(len, lo + kBlock);
    std::size_t i = lo;
    for (; i + 4 <= hi; i += 4) {
      s0 += u[i] * v[i];
      s1 += u[i + 1] * v[i + 1];
      s2 += u[i + 2] * v[i + 2];
      s3 += u[i + 3] * v[i + 3];
    }
    for (; i < hi; ++i) s0 += u[i] * v[i];
    pace.add(hi - lo);
  }
  return (s0 + s1) + (s2 + s3);
}

// t[i] -= f * v[i] over [0, len).
void subtract_scaled(double* t, const double* v, double f, std::size_t len, Pacer& pace) {
  for (std::size_t lo = 0; lo < len; lo += kBlock) {
    const std::size_t hi = std::min(len, lo + kBlock);
    for (std::size_t i = lo; i < hi; ++i) t[i] -= f * v[i];
    pace.add(hi - lo);
  }
}

// t[i] *= f over [0, len).
void scale(double* t, double f, std::size_t len, Pacer& pace) {
  for (std::size_t lo = 0; lo < len; lo += kBlock) {
    const std::size_t hi = std::min(len, lo + kBlock);
    for (std::size_t i = lo; i < hi; ++i) t[i] *= f;
    pace.add(hi - lo);
  }
}

// Applies H_c = I - tau v v' to rows [c, n) of t, where v is 1 at row c and col[c + 1, n) below it.
void reflect(const double* col, double tau, std::size_t c, std::size_t n, double* t, Pacer& pace) {
  if (tau == 0.0) return;
  const double w = tau * (t[c] + dot(col + c + 1, t + c + 1, n - c - 1, pace));
  t[c] -= w;
  subtract_scaled(t + c + 1, col + c + 1, w, n - c - 1, pace);
}

}  // namespace

ScaledQr factor_scaled_qr(std::span<const double> x, std::size_t n, std::size_t k) {
  ScaledQr f;
  f.n = n;
  f.k = k;
  Pacer pace;
  // Column maxima in one row-major pass, then the transposed copy scaled to maxima in [0.5, 1).
  std::vector<double> peak(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.data() + i * k;
    for (std::size_t j = 0; j < k; ++j) peak[j] = std::max(peak[j], std::fabs(row[j]));
    pace.add(k);
  }
  f.scale_exp.assign(k, 0);
  for (std::size_t j = 0; j < k; ++j)
    if (peak[j] > 0.0) {
      int e = 0;
      std::frexp(peak[j], &e);
      f.scale_exp[j] = -e;
    }
  // A product with a representable power of two is rounded once, as ldexp is, and much cheaper.
  std::vector<double> factor(k);
  bool products = true;
  for (std::size_t j = 0; j < k; ++j) {
    factor[j] = std::ldexp(1.0, f.scale_exp[j]);
    products = products && factor[j] != 0.0 && std::isfinite(factor[j]);
  }
  resize_checked(f.a, n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.data() + i * k;
    if (products)
      for (std::size_t j = 0; j < k; ++j) f.a[j * n + i] = row[j] * factor[j];
    else
      for (std::size_t j = 0; j < k; ++j) f.a[j * n + i] = std::ldexp(row[j], f.scale_exp[j]);
    pace.add(k);
  }
  // A second power of two brings each norm (at most sqrt(n) now) into [0.5, 1).
  for (std::size_t j = 0; j < k; ++j) {
    double* col = f.a.data() + j * n;
    const double norm = std::sqrt(dot(col, col, n, pace));
    if (norm == 0.0) continue;
    int e = 0;
    std::frexp(norm, &e);
    const double down = std::ldexp(1.0, -e);  // e >= 0 here: the norm is at least the peak, 0.5
    scale(col, down, n, pace);
    f.scale_exp[j] -= e;
  }
  f.tau.assign(k, 0.0);
  f.r.assign(k * k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    double* col = f.a.data() + c * n;
    const double alpha = col[c];
    const double tail = std::sqrt(dot(col + c + 1, col + c + 1, n - c - 1, pace));
    double diag = alpha;
    if (tail != 0.0) {
      // The reflector maps (alpha, tail part) to (diag, 0) with diag of the sign opposite to alpha, so
      // that alpha - diag never cancels.
      diag = -std::copysign(std::hypot(alpha, tail), alpha);
      f.tau[c] = (diag - alpha) / diag;
      const double inv = 1.0 / (alpha - diag);
      scale(col + c + 1, inv, n - c - 1, pace);
      col[c] = diag;
      for (std::size_t j = c + 1; j < k; ++j) reflect(col, f.tau[c], c, n, f.a.data() + j * n, pace);
    }
    for (std::size_t j = c; j < k; ++j) f.r[c * k + j] = j == c ? diag : f.a[j * n + c];
  }
  return f;
}

std::size_t dependent_column(const ScaledQr& f, double rel_tol) {
  double largest = 0.0;
  for (std::size_t j = 0; j < f.k; ++j) largest = std::max(largest, std::fabs(f.r[j * f.k + j]));
  if (!(largest > 0.0)) return 0;
  for (std::size_t j = 0; j < f.k; ++j)
    if (!(std::fabs(f.r[j * f.k + j]) > rel_tol * largest)) return j;
  return f.k;
}

bool rank_deficient(const ScaledQr& f, double rel_tol) { return dependent_column(f, rel_tol) < f.k; }

void apply_qt(const ScaledQr& f, std::span<double> v) {
  Pacer pace;
  for (std::size_t c = 0; c < f.k; ++c) reflect(f.a.data() + c * f.n, f.tau[c], c, f.n, v.data(), pace);
}

std::vector<double> solve_coefficients(const ScaledQr& f, std::span<const double> qty) {
  const std::size_t k = f.k;
  std::vector<double> b(k, 0.0);
  unsigned tick = 0;
  for (std::size_t j = k; j-- > 0;) {
    check_interrupt_every(tick, interrupt_period(k));
    double s = qty[j];
    for (std::size_t m = j + 1; m < k; ++m) s -= f.r[j * k + m] * b[m];
    b[j] = s / f.r[j * k + j];
  }
  for (std::size_t j = 0; j < k; ++j) b[j] = std::ldexp(b[j], f.scale_exp[j]);
  return b;
}

void form_thin_q(ScaledQr& f) {
  const std::size_t n = f.n, k = f.k;
  Pacer pace;
  // Backward accumulation: Q e_c = H_0 ... H_c e_c, and H_c leaves rows above c alone, so column c is
  // built from H_c e_c and then the later reflectors' columns are carried through H_c.
  for (std::size_t c = k; c-- > 0;) {
    double* col = f.a.data() + c * n;
    const double tau = f.tau[c];
    if (c + 1 < k) {
      col[c] = 1.0;
      for (std::size_t j = c + 1; j < k; ++j) reflect(col, tau, c, n, f.a.data() + j * n, pace);
    }
    scale(col + c + 1, -tau, n - c - 1, pace);
    col[c] = 1.0 - tau;
    for (std::size_t i = 0; i < c; ++i) col[i] = 0.0;
  }
}

std::vector<double> leverages(std::span<const double> q, std::size_t n, std::size_t k) {
  std::vector<double> h(n, 0.0);
  Pacer pace;
  for (std::size_t j = 0; j < k; ++j) {
    const double* col = q.data() + j * n;
    for (std::size_t lo = 0; lo < n; lo += kBlock) {
      const std::size_t hi = std::min(n, lo + kBlock);
      for (std::size_t i = lo; i < hi; ++i) h[i] += col[i] * col[i];
      pace.add(hi - lo);
    }
  }
  return h;
}

std::vector<double> weighted_gram(std::span<const double> q, std::size_t n, std::size_t k,
                                  std::span<const double> w) {
  // Rows in blocks, so that the weighted block of every column stays in cache for its k dot products.
  constexpr std::size_t kRows = 256;
  const std::size_t rows = std::min(n, kRows);
  std::vector<double> g(k * k, 0.0), wq(k * rows);
  Pacer pace;
  for (std::size_t lo = 0; lo < n; lo += kRows) {
    const std::size_t len = std::min(n - lo, kRows);
    for (std::size_t l = 0; l < k; ++l) {
      const double* col = q.data() + l * n + lo;
      double* out = wq.data() + l * rows;
      for (std::size_t i = 0; i < len; ++i) out[i] = w[lo + i] * col[i];
    }
    pace.add(k * len);
    for (std::size_t l = 0; l < k; ++l)
      for (std::size_t m = l; m < k; ++m) g[l * k + m] += dot(wq.data() + l * rows, q.data() + m * n + lo, len, pace);
  }
  for (std::size_t l = 0; l < k; ++l)
    for (std::size_t m = 0; m < l; ++m) g[l * k + m] = g[m * k + l];
  return g;
}

std::vector<double> scaled_r_inverse(const ScaledQr& f) {
  const std::size_t k = f.k;
  std::vector<double> inv(k * k, 0.0);
  unsigned tick = 0;
  // Row i of R^-1 from left to right: entry j is -(sum over m in [i, j) of inv_im R_mj) / R_jj, the
  // sums gathered in the row itself along the rows of R.
  for (std::size_t i = 0; i < k; ++i) {
    double* row = inv.data() + i * k;
    for (std::size_t j = i; j < k; ++j) {
      check_interrupt_every(tick, interrupt_period(k - j));
      const double* r_row = f.r.data() + j * k;
      row[j] = j == i ? 1.0 / r_row[j] : -row[j] / r_row[j];
      for (std::size_t l = j + 1; l < k; ++l) row[l] += row[j] * r_row[l];
    }
    for (std::size_t j = i; j < k; ++j) row[j] = std::ldexp(row[j], f.scale_exp[i]);
  }
  return inv;
}

}  // namespace ortavel_core::householder
