#include "factor/parallel_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "eigen.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"
#include "rng.hpp"

namespace ortavel_core::factor {

Result<std::vector<double>> symmetric_eigenvalues_desc(std::span<const double> m, std::size_t p) {
  std::vector<double> a(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(p * p));
  bool converged = false;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = i + 1; j < p; ++j) off = std::fmax(off, std::fabs(a[i * p + j]));
    if (off < 1e-12) {
      converged = true;
      break;
    }
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = i + 1; j < p; ++j) {
        const double aij = a[i * p + j];
        if (std::fabs(aij) < 1e-12) continue;
        const double theta = (a[j * p + j] - a[i * p + i]) / (2.0 * aij);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < p; ++k) {
          const double x = a[i * p + k], y = a[j * p + k];
          a[i * p + k] = c * x - s * y;
          a[j * p + k] = s * x + c * y;
        }
        for (std::size_t k = 0; k < p; ++k) {
          const double x = a[k * p + i], y = a[k * p + j];
          a[k * p + i] = c * x - s * y;
          a[k * p + j] = s * x + c * y;
        }
      }
  }
  if (!converged) return fail("Jacobi eigenvalue iteration did not converge");
  std::vector<double> ev(p);
  for (std::size_t i = 0; i < p; ++i) ev[i] = a[i * p + i];
  std::stable_sort(ev.begin(), ev.end(), std::greater<double>());
  return ev;
}

double type7_quantile(std::vector<double>& x, double q) {
  std::stable_sort(x.begin(), x.end());
  const double h = q * static_cast<double>(x.size() - 1);
  const double lo = std::floor(h), hi = std::ceil(h);
  const auto l = static_cast<std::size_t>(lo), u = static_cast<std::size_t>(hi);
  if (l == u) return x[l];
  return x[l] + (h - lo) * (x[u] - x[l]);
}

Result<ParallelAnalysisResult> parallel_analysis(std::span<const double> data, std::size_t n_persons,
                                                 std::size_t n_items, std::size_t n_iterations,
                                                 std::uint32_t centile, std::uint64_t seed) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (n_persons <= 2) return fail("parallel analysis needs n_persons >= 3");
  if (n_items <= 1) return fail("parallel analysis needs n_items >= 2");
  if (n_iterations == 0) return fail("n_iterations must be >= 1");
  if (centile >= 100) return fail("centile must be 0 (mean) or in 1..=99");
  if (n_items > kMax / n_persons) return fail("data dimensions overflow usize");
  const std::size_t cells = n_persons * n_items;
  if (data.size() != cells)
    return fail(format("data length {} does not match n_persons * n_items = {}", data.size(), cells));
  for (double v : data)
    if (!std::isfinite(v)) return fail("data must be finite (no NaN/inf; complete data required)");
  if (n_iterations > kMax / n_items || n_items * n_iterations > (std::size_t{1} << 61) - 1)
    return fail("parallel analysis random benchmark workspace size overflows usize");
  const std::size_t ws = n_items * n_iterations;
  if (ws > 16777216) return fail(format("parallel analysis random benchmark workspace exceeds {} bytes", 134217728));

  OV_TRY(std::vector<double> r, parallel::correlation_matrix(data, n_persons, n_items));
  ParallelAnalysisResult out;
  OV_TRY(out.eigenvalues, symmetric_eigenvalues_desc(r, n_items));

  Lcg64 rng(seed > 1 ? seed : 1);
  std::vector<double> x(cells), work(ws);
  for (std::size_t k = 0; k < n_iterations; ++k) {
    check_interrupt();
    for (double& v : x) v = rng.normal();
    auto rk = parallel::correlation_matrix(x, n_persons, n_items);
    if (!rk) return fail(format("random benchmark iteration {}: {}", k, rk.error()));
    auto ek = symmetric_eigenvalues_desc(*rk, n_items);
    if (!ek) return fail(format("random benchmark iteration {}: {}", k, ek.error()));
    std::copy(ek->begin(), ek->end(), work.begin() + static_cast<std::ptrdiff_t>(k * n_items));
  }
  std::vector<double> column(n_iterations);
  out.random_eigenvalues.resize(n_items);
  out.bias.resize(n_items);
  out.adjusted_eigenvalues.resize(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    for (std::size_t k = 0; k < n_iterations; ++k) column[k] = work[k * n_items + j];
    double b;
    if (centile == 0) {
      double s = 0.0;
      for (double v : column) s += v;
      b = s / static_cast<double>(n_iterations);
    } else {
      b = type7_quantile(column, static_cast<double>(centile) / 100.0);
    }
    out.random_eigenvalues[j] = b;
    out.bias[j] = b - 1.0;
    out.adjusted_eigenvalues[j] = out.eigenvalues[j] - out.bias[j];
  }
  while (out.retained < n_items && out.adjusted_eigenvalues[out.retained] > 1.0) ++out.retained;
  return out;
}

}  // namespace ortavel_core::factor
