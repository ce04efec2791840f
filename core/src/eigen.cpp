#include "eigen.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::parallel {

Result<std::vector<double>> correlation_matrix(std::span<const double> data, std::size_t n, std::size_t p) {
  if (p == 0) return std::vector<double>();
  const auto len = checked_mul_usize(n, p, "n * p overflows usize");
  if (!len || data.size() < *len) throw InternalError("correlation_matrix: data holds fewer than n * p values");

  const double nf = static_cast<double>(n);
  std::vector<double> mean(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = data.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) mean[j] += row[j];
  }
  for (double& m : mean) m /= nf;

  // Centred columns, column-major, so the pair sums below run over contiguous memory.
  std::vector<double> dev(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = data.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) dev[j * n + i] = row[j] - mean[j];
  }
  std::vector<double> root_ss(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double* col = dev.data() + j * n;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += col[i] * col[i];
    if (!std::isfinite(ss) || !std::isfinite(mean[j]))
      return fail(format("column {} magnitude overflows the correlation computation", j));
    if (ss <= 0.0) return fail(format("column {} has zero variance; Pearson correlation undefined", j));
    root_ss[j] = std::sqrt(ss);
  }

  std::vector<double> r(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) r[j * p + j] = 1.0;
  for (std::size_t a = 0; a < p; ++a) {
    const double* ca = dev.data() + a * n;
    for (std::size_t b = a + 1; b < p; ++b) {
      const double* cb = dev.data() + b * n;
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += ca[i] * cb[i];
      const double v = s / (root_ss[a] * root_ss[b]);
      if (!std::isfinite(v)) return fail(format("correlation of columns {},{} is not finite (data magnitude overflow)", a, b));
      r[a * p + b] = v;
      r[b * p + a] = v;
    }
  }
  return r;
}

}  // namespace ortavel_core::parallel

namespace ortavel_core::factor {

Result<SymmetricEigen> symmetric_eigen_desc(std::span<const double> m, std::size_t p) {
  const auto len = checked_mul_usize(p, p, "p * p overflows usize");
  if (!len || m.size() < *len) throw InternalError("symmetric_eigen_desc: matrix holds fewer than p * p values");
  std::vector<double> a(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(p * p));
  std::vector<double> v(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i) v[i * p + i] = 1.0;

  constexpr int kMaxSweeps = 128;
  constexpr double kTol = 1e-12;
  bool converged = false;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    check_interrupt();
    double off = 0.0;
    for (std::size_t i = 0; i + 1 < p; ++i)
      for (std::size_t j = i + 1; j < p; ++j) off = std::max(off, std::fabs(a[i * p + j]));
    if (off < kTol) {
      converged = true;
      break;
    }
    for (std::size_t i = 0; i + 1 < p; ++i) {
      for (std::size_t j = i + 1; j < p; ++j) {
        const double aij = a[i * p + j];
        if (std::fabs(aij) < kTol) continue;
        const double theta = (a[j * p + j] - a[i * p + i]) / (2.0 * aij);
        const double sgn = theta >= 0.0 ? 1.0 : -1.0;
        const double t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        double* ri = a.data() + i * p;
        double* rj = a.data() + j * p;
        for (std::size_t k = 0; k < p; ++k) {
          const double x = ri[k], y = rj[k];
          ri[k] = c * x - s * y;
          rj[k] = s * x + c * y;
        }
        for (std::size_t k = 0; k < p; ++k) {
          double* row = a.data() + k * p;
          const double x = row[i], y = row[j];
          row[i] = c * x - s * y;
          row[j] = s * x + c * y;
        }
        for (std::size_t k = 0; k < p; ++k) {
          double* row = v.data() + k * p;
          const double x = row[i], y = row[j];
          row[i] = c * x - s * y;
          row[j] = s * x + c * y;
        }
      }
    }
  }
  if (!converged) return fail("Jacobi eigenvalue iteration did not converge");

  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t k = 0; k < p; ++k)
    if (!std::isfinite(a[k * p + k])) throw InternalError("eigenvalues are finite");
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return a[x * p + x] > a[y * p + y]; });
  SymmetricEigen out{std::vector<double>(p), std::vector<double>(p * p)};
  for (std::size_t c = 0; c < p; ++c) {
    const std::size_t k = order[c];
    out.eigenvalues[c] = a[k * p + k];
    for (std::size_t r = 0; r < p; ++r) out.eigenvectors[r * p + c] = v[r * p + k];
  }
  return out;
}

}  // namespace ortavel_core::factor
