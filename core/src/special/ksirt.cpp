/*
 * Estimates, for each item, how the share of subjects giving each response value changes with
 * ability, without a parametric model. Subjects are ranked by total score and the ranks become
 * normal quantiles; at each grid point a kernel weighs subjects by their distance from it, and the
 * weight shares per response value form the curves. Abilities and grid are shared by the items,
 * while options and curves are worked out item by item and added into one expected total.
 */
#include "special/ksirt.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"

namespace ortavel_core::ksirt {

namespace {

// Weights are left unnormalised because ksirt divides by their sum, which cancels any constant. At
// u = 0.5 the Gaussian gives about 0.88, the quadratic 0.75 and the uniform 1.
double kernel_weight(KsirtKernel k, double u) {
  switch (k) {
    case KsirtKernel::Gaussian:
      return std::exp(-0.5 * u * u);
    case KsirtKernel::Quadratic:
      return std::fabs(u) <= 1.0 ? 1.0 - u * u : 0.0;
    case KsirtKernel::Uniform:
      return std::fabs(u) <= 1.0 ? 1.0 : 0.0;
  }
  return 0.0;
}

}  // namespace

Status check_sizes(std::size_t n_subjects, std::size_t n_items, std::size_t nevalpoints) {
  if (n_subjects < 2) return fail("ksirt requires at least 2 subjects");
  if (n_items == 0) return fail("ksirt requires at least 1 item");
  // The grid step divides by nevalpoints - 1, so a single point would divide by zero.
  if (nevalpoints < 2) return fail("nevalpoints must be at least 2");
  return check_cap(nevalpoints, 10000, "nevalpoints");  // every point smooths over all subjects
}

Result<KsirtOutput> ksirt(const std::vector<std::vector<double>>& rows, KsirtKernel kernel, std::size_t nevalpoints,
                          const std::optional<std::vector<double>>& bandwidth) {
  const std::size_t n_items = rows.empty() ? 0 : rows[0].size();
  OV_CHECK(check_sizes(rows.size(), n_items, nevalpoints));
  unsigned tick = 0;
  const unsigned row_period = interrupt_period(n_items);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    check_interrupt_every(tick, row_period);
    if (rows[i].size() != n_items) {
      return fail(format("ragged response matrix: row {} has {} items, expected {}", i, rows[i].size(), n_items));
    }
    for (std::size_t j = 0; j < n_items; ++j) {
      // A NaN would break the ordering the sorts rely on and, never equal to itself, would add a
      // new option each time it occurs.
      if (!std::isfinite(rows[i][j])) return fail(format("non-finite response at subject {}, item {}", i, j));
    }
  }
  if (bandwidth) {
    if (bandwidth->size() != n_items) {
      return fail(format("bandwidth length {} does not match {} items", bandwidth->size(), n_items));
    }
    for (double h : *bandwidth) {
      if (!(std::isfinite(h) && h > 0.0)) return fail("bandwidths must be finite and positive");
    }
  }

  const std::size_t n = rows.size();
  const std::size_t nq = nevalpoints;
  const double nf = static_cast<double>(n);
  KsirtOutput out;
  // The default width suits abilities with a spread near 1, which the normal quantiles give; 100
  // subjects get about 0.42 for every item.
  out.bandwidth = bandwidth ? *bandwidth : std::vector<double>(n_items, 1.06 * std::pow(nf, -0.2));

  std::vector<double> total(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    for (double v : rows[i]) total[i] += v;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability makes tied totals keep their row order, so tied subjects still get distinct,
  // adjacent ranks and abilities.
  stable_sort_checked(order, [&](std::size_t a, std::size_t b) { return total[a] < total[b]; });
  out.theta.assign(n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    check_interrupt_every(tick, interrupt_period(64));  // a quantile costs tens of steps
    const double rank = static_cast<double>(r + 1);
    // Dividing by n + 1 keeps the probability strictly between 0 and 1, where the quantile is
    // finite: three subjects sit at 0.25, 0.5 and 0.75, about -0.67, 0 and 0.67.
    out.theta[order[r]] = mokken::normal_upper_quantile(1.0 - rank / (nf + 1.0));
  }
  const double lo = mokken::normal_upper_quantile(1.0 - 1.0 / (nf + 1.0));
  const double hi = mokken::normal_upper_quantile(1.0 - nf / (nf + 1.0));
  const double step = (hi - lo) / static_cast<double>(nq - 1);
  out.grid.resize(nq);
  for (std::size_t q = 0; q < nq; ++q) out.grid[q] = lo + static_cast<double>(q) * step;

  out.expected_total.assign(nq, 0.0);
  out.items.resize(n_items);
  std::vector<double> values(n), w(n);
  std::vector<std::size_t> option_of(n);
  const unsigned point_period = interrupt_period(n);  // a grid point smooths over every subject
  for (std::size_t j = 0; j < n_items; ++j) {
    KsirtItem& item = out.items[j];
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, interrupt_period(16));
      values[i] = rows[i][j];
    }
    std::vector<double> sorted = values;
    stable_sort_checked(sorted, std::less<double>());
    for (double v : sorted) {
      if (item.options.empty() || !(item.options.back() == v)) item.options.push_back(v);
    }
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, interrupt_period(64));
      // The search always finds an equal value, since options was built from these same responses:
      // responses 2, 0, 2 give options 0, 2 and indices 1, 0, 1.
      option_of[i] = static_cast<std::size_t>(
          std::lower_bound(item.options.begin(), item.options.end(), values[i]) - item.options.begin());
    }
    const std::size_t m = item.options.size();
    item.occ.assign(m, std::vector<double>(nq, 0.0));
    item.expected.assign(nq, 0.0);
    const double h = out.bandwidth[j];
    for (std::size_t q = 0; q < nq; ++q) {
      check_interrupt_every(tick, point_period);
      double wsum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        w[i] = kernel_weight(kernel, (out.grid[q] - out.theta[i]) / h);
        wsum += w[i];
      }
      // With a bounded kernel and a narrow bandwidth no subject may be in reach; the item's curves
      // then stay 0 at this point and it adds nothing to the expected total.
      if (!(wsum > 0.0)) continue;
      for (std::size_t i = 0; i < n; ++i) item.occ[option_of[i]][q] += w[i] / wsum;
      double e = 0.0;
      for (std::size_t k = 0; k < m; ++k) e += item.options[k] * item.occ[k][q];
      item.expected[q] = e;
      out.expected_total[q] += e;
    }
  }
  return out;
}

}  // namespace ortavel_core::ksirt
