/*
 * Compares the eigenvalues of a data correlation matrix with those of random normal data of the
 * same shape, and counts the leading components that beat the benchmark. Inputs and sizes are
 * checked first, then the data eigenvalues are taken, then each iteration stores one row of
 * simulated eigenvalues. The benchmark for a component is the mean or a centile of its column over
 * the iterations, and it shifts the matching data eigenvalue before the count.
 */
#include "factor/parallel_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "eigen.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "rng.hpp"

namespace ortavel_core::factor {

// Needs a non-empty x, since x.size() - 1 is unsigned, and q in 0..1. With 20 values and q = 0.95,
// h = 18.05, so the result is x[18] + 0.05 * (x[19] - x[18]).
double type7_quantile(std::vector<double>& x, double q) {
  stable_sort_checked(x, std::less<double>());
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
  // Dividing the limit tests the product without forming it; n_persons is already known to be
  // nonzero here.
  if (n_items > kMax / n_persons) return fail("data dimensions overflow usize");
  const std::size_t cells = n_persons * n_items;
  if (data.size() != cells)
    return fail(format("data length {} does not match n_persons * n_items = {}", data.size(), cells));
  OV_CHECK(parallel::check_correlation_budget(n_items));
  if (n_iterations > kMax / n_items || n_items * n_iterations > (std::size_t{1} << 61) - 1)
    return fail("parallel analysis random benchmark workspace size overflows usize");
  const std::size_t ws = n_items * n_iterations;
  if (ws > 16777216) return fail(format("parallel analysis random benchmark workspace exceeds {} bytes", 134217728));
  const unsigned row_period = interrupt_period(n_items);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n_persons; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < n_items; ++j)
      if (!std::isfinite(data[i * n_items + j])) return fail("data must be finite (no NaN/inf; complete data required)");
  }

  OV_TRY(std::vector<double> r, parallel::correlation_matrix(data, n_persons, n_items));
  ParallelAnalysisResult out;
  OV_TRY(out.eigenvalues, symmetric_eigenvalues_desc(r, n_items));

  // Seeds 0 and 1 give the same stream. The generator runs on across iterations, so each benchmark
  // matrix depends on the draws before it.
  Lcg64 rng(seed > 1 ? seed : 1);
  const auto x = std::make_unique_for_overwrite<double[]>(cells);  // each draw filled by a checked pass
  std::vector<double> work(ws);
  for (std::size_t k = 0; k < n_iterations; ++k) {
    check_interrupt();
    // A normal draw costs a few tens of steps: the rows of a large sample are checked as they fill.
    for (std::size_t i = 0; i < n_persons; ++i) {
      check_interrupt_every(tick, interrupt_period(32 * n_items));
      for (std::size_t j = 0; j < n_items; ++j) x[i * n_items + j] = rng.normal();
    }
    auto rk = parallel::correlation_matrix(std::span<const double>(x.get(), cells), n_persons, n_items);
    if (!rk) return fail(format("random benchmark iteration {}: {}", k, rk.error()));
    auto ek = symmetric_eigenvalues_desc(*rk, n_items);
    if (!ek) return fail(format("random benchmark iteration {}: {}", k, ek.error()));
    // Row k holds the descending eigenvalues of iteration k, so column j collects the j-th largest
    // value of each run.
    std::copy(ek->begin(), ek->end(), work.begin() + static_cast<std::ptrdiff_t>(k * n_items));
  }
  std::vector<double> column(n_iterations);
  out.random_eigenvalues.resize(n_items);
  out.bias.resize(n_items);
  out.adjusted_eigenvalues.resize(n_items);
  const unsigned column_period = interrupt_period(16 * n_iterations);  // a column sort
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, column_period);
    // The column is refilled for each item, so the quantile may sort it in place without
    // disturbing work.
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
    // Subtracting b - 1 makes "adjusted > 1" the same test as "eigenvalue > benchmark". Eigenvalue
    // 2.3 against benchmark 1.4 gives bias 0.4 and adjusted 1.9, which is retained; 1.1 against
    // 1.2 gives 0.9, which ends the count even if a later value exceeds 1.
    out.bias[j] = b - 1.0;
    out.adjusted_eigenvalues[j] = out.eigenvalues[j] - out.bias[j];
  }
  while (out.retained < n_items && out.adjusted_eigenvalues[out.retained] > 1.0) ++out.retained;
  return out;
}

}  // namespace ortavel_core::factor
