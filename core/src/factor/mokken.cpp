/*
 * Computes scalability coefficients for items with non-negative integer scores and sorts the items
 * into scales automatically. pairwise reduces the responses to two item by item tables, the
 * covariances and the largest covariances the item distributions allow; every later figure is a
 * ratio or a standardised sum of their entries. h_subset turns the tables into item and scale
 * coefficients for any chosen items. coef_h applies it once to all items, while aisp calls it
 * repeatedly as it grows scales one item at a time.
 */
#include "factor/mokken.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "distributions.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"

namespace ortavel_core::mokken {

Status validate(std::span<const std::int64_t> x, std::size_t n, std::size_t j) {
  // Checked first because n is the divisor in the overflow test below.
  if (n <= 2) return fail("mokken requires at least 3 persons");
  if (j <= 1) return fail("mokken requires at least 2 items");
  if (j > std::numeric_limits<std::size_t>::max() / n) return fail("n_persons * n_items overflows usize");
  if (x.size() != n * j) return fail(format("responses length {} != n_persons*n_items {}", x.size(), n * j));
  // The pair tables are items x items: three persons may bring as many items as they like.
  OV_CHECK(check_cell_budget(kTableCellBudget, "Mokken pair tables of {} items x {} items", j, j));
  const unsigned row_period = interrupt_period(j);
  unsigned tick = 0;
  for (std::size_t p = 0; p < n; ++p) {
    check_interrupt_every(tick, row_period);
    for (std::size_t k = 0; k < j; ++k)
      if (x[p * j + k] < 0) return fail("scores must be nonnegative integers");
  }
  return {};
}

// cov_max pairs the two columns after sorting each on its own, which gives the largest covariance
// possible with those scores. For (0, 1, 2) and (2, 0, 1) cov is -0.5 and cov_max is 1, so their H
// is -0.5.
Result<PairwiseCovariances> pairwise(std::span<const std::int64_t> x, std::size_t n, std::size_t nj) {
  // Column-major (item k at k * n), filled by the checked pass over the items.
  const auto centred = std::make_unique_for_overwrite<double[]>(n * nj);
  const auto sorted = std::make_unique_for_overwrite<double[]>(n * nj);
  // An item's column (gathered, centred and sorted) costs some n log n steps, a pair of items 2 n.
  const unsigned item_period = interrupt_period(16 * n), pair_period = interrupt_period(2 * n);
  unsigned tick = 0;
  std::vector<double> means = filled_checked(nj, 0.0);
  for (std::size_t k = 0; k < nj; ++k) {
    check_interrupt_every(tick, item_period);
    double s = 0.0;
    for (std::size_t p = 0; p < n; ++p) s += static_cast<double>(x[p * nj + k]);
    const double mean = s / static_cast<double>(n);
    means[k] = mean;
    for (std::size_t p = 0; p < n; ++p) centred[k * n + p] = static_cast<double>(x[p * nj + k]) - mean;
    std::copy(centred.get() + k * n, centred.get() + (k + 1) * n, sorted.get() + k * n);
    stable_sort_checked(sorted.get() + k * n, sorted.get() + (k + 1) * n, std::less<double>());
  }
  const double d = static_cast<double>(n - 1);
  PairwiseCovariances out{filled_checked(nj * nj, 0.0), filled_checked(nj * nj, 0.0)};
  for (std::size_t i = 0; i < nj; ++i) {
    for (std::size_t j = i; j < nj; ++j) {
      check_interrupt_every(tick, pair_period);
      double a = 0.0, b = 0.0;
      for (std::size_t p = 0; p < n; ++p) {
        a += centred[i * n + p] * centred[j * n + p];
        b += sorted[i * n + p] * sorted[j * n + p];
      }
      // Both halves are filled, so callers may look up a pair in either order.
      out.cov[i * nj + j] = out.cov[j * nj + i] = a / d;
      out.cov_max[i * nj + j] = out.cov_max[j * nj + i] = b / d;
    }
    // A constant item is refused because the coefficients divide by variances and by cov_max. Once
    // every item varies, each cov_max is positive, as two sorted non-constant columns rise
    // together.
    if (constant_column(x.data() + i, n, nj, means[i], out.cov[i * nj + i] * d))
      return fail(format("item {} has zero variance", i));
  }
  return out;
}

// Needs at least two distinct items, as a lone item has no partner and yields 0 / 0. The results
// in hi and zi follow the order of `items`, which aisp relies on to read the value of its last
// item.
SubsetScalability h_subset(const std::vector<double>& cov, const std::vector<double>& cov_max, std::size_t nj,
                           const std::vector<std::size_t>& items, std::size_t n) {
  const double g = std::sqrt(static_cast<double>(n - 1));
  SubsetScalability out;
  double a = 0.0, b = 0.0, v = 0.0;
  const unsigned item_period = interrupt_period(items.size());  // a large subset is checked per item
  unsigned tick = 0;
  for (std::size_t t : items) {
    check_interrupt_every(tick, item_period);
    double at = 0.0, bt = 0.0, vt = 0.0;
    for (std::size_t u : items) {
      if (u == t) continue;
      at += cov[t * nj + u];
      bt += cov_max[t * nj + u];
      vt += cov[t * nj + t] * cov[u * nj + u];
    }
    out.hi.push_back(at / bt);
    out.zi.push_back(g * at / std::sqrt(vt));
    a += at;
    b += bt;
    v += vt;
  }
  out.h = a / b;
  // The loops meet each pair twice. That cancels in H but not in Z, so both sums are halved. Two
  // items with cov 0.3, cov_max 0.5, unit variances and n = 101 give H = 0.6 and Z = 10 * 0.3 / 1
  // = 3.
  out.z = g * (a / 2.0) / std::sqrt(v / 2.0);
  return out;
}

Result<CoefHResult> coef_h(std::span<const std::int64_t> x, std::size_t n, std::size_t nj) {
  if (auto s = validate(x, n, nj); !s) return std::move(s).failure();
  OV_TRY(PairwiseCovariances pc, pairwise(x, n, nj));
  const double g = std::sqrt(static_cast<double>(n - 1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CoefHResult out;
  // The diagonal keeps this NaN, since an item has no coefficient with itself.
  out.hij = filled_checked(nj * nj, nan);
  out.zij = filled_checked(nj * nj, nan);
  const unsigned row_period = interrupt_period(4 * nj);
  unsigned tick = 0;
  for (std::size_t i = 0; i < nj; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < nj; ++j) {
      if (i == j) continue;
      const std::size_t k = i * nj + j;
      out.hij[k] = pc.cov[k] / pc.cov_max[k];
      out.zij[k] = g * pc.cov[k] / std::sqrt(pc.cov[i * nj + i] * pc.cov[j * nj + j]);
    }
  }
  std::vector<std::size_t> all(nj);
  for (std::size_t i = 0; i < nj; ++i) all[i] = i;
  SubsetScalability s = h_subset(pc.cov, pc.cov_max, nj, all, n);
  out.hi = std::move(s.hi);
  out.zi = std::move(s.zi);
  out.h = s.h;
  out.z = s.z;
  return out;
}

Result<std::vector<std::uint32_t>> aisp(std::span<const std::int64_t> x, std::size_t n, std::size_t nj, double c,
                                        double alpha) {
  if (auto s = validate(x, n, nj); !s) return std::move(s).failure();
  if (!(c >= 0.0 && c < 1.0)) return fail("lower bound c must be in [0, 1)");
  if (!(alpha > 0.0 && alpha < 1.0)) return fail("alpha must be in (0, 1)");
  OV_TRY(PairwiseCovariances pc, pairwise(x, n, nj));
  const auto& cov = pc.cov;
  const auto& cmax = pc.cov_max;
  const double g = std::sqrt(static_cast<double>(n - 1));
  // Label 0 means not in any scale; scales are numbered from 1 in the order they are found.
  std::vector<std::uint32_t> label(nj, 0);
  // Checks per row of the pair search, per candidate item of a scale (whose trial costs the square of
  // the scale's size) and per item of the candidate screen.
  const unsigned pool_period = interrupt_period(16 * nj);
  unsigned tick = 0;
  // Each pass either labels at least two items or ends the search, so the loop terminates.
  for (std::uint32_t m = 1;; ++m) {
    std::vector<std::size_t> pool;
    for (std::size_t i = 0; i < nj; ++i)
      if (label[i] == 0) pool.push_back(i);
    if (pool.size() < 2) break;
    const double nd = static_cast<double>(pool.size());
    const double k_tests = nd * (nd - 1.0) / 2.0;
    // The level is divided by the number of pairs tested: five free items make 10 pairs, so alpha
    // = 0.05 becomes 0.005 for each.
    const double zk = normal_upper_quantile(alpha / k_tests);
    // Starting pair: largest H among the pairs whose Z passes; ties to smaller U, then smaller P.
    bool found = false;
    std::size_t bp = 0, bu = 0;
    double bh = 0.0;
    for (std::size_t ui = 0; ui < pool.size(); ++ui) {
      check_interrupt_every(tick, pool_period);
      for (std::size_t pi = 0; pi < ui; ++pi) {
        const std::size_t p = pool[pi], u = pool[ui];
        const double z = g * cov[p * nj + u] / std::sqrt(cov[p * nj + p] * cov[u * nj + u]);
        // The absolute value lets a strongly negative pair through, but its H is below zero and so
        // below c, and the test after the search refuses it.
        if (!(std::fabs(z) >= zk)) continue;
        const double h = cov[p * nj + u] / cmax[p * nj + u];
        if (!found || h > bh) {
          found = true;
          bh = h;
          bp = p;
          bu = u;
        }
      }
    }
    // Without a starting pair no further scale can begin, so the whole procedure stops and the
    // remaining items keep label 0.
    if (!found || bh < c) break;
    label[bp] = label[bu] = m;
    std::vector<std::size_t> scale{bp, bu};
    double t_tests = 0.0;
    for (;;) {
      check_interrupt();
      std::vector<std::size_t> cand;
      const std::size_t size = scale.size();
      const unsigned screen_period = interrupt_period(size), trial_period = interrupt_period((size + 1) * (size + 1));
      for (std::size_t i = 0; i < nj; ++i) {
        check_interrupt_every(tick, screen_period);
        if (label[i] != 0) continue;
        bool ok = true;
        // An item with a negative H towards any member is kept out of this round. The screen is
        // repeated after every addition because the new member may rule out further items.
        for (std::size_t s : scale) ok = ok && cov[i * nj + s] / cmax[i * nj + s] >= 0.0;
        if (ok) cand.push_back(i);
      }
      if (cand.empty()) break;
      // Tests accumulate over the rounds of a scale, so the critical value rises: after 10 pairs,
      // rounds with 3 and then 2 candidates use alpha / 13 and alpha / 15.
      t_tests += static_cast<double>(cand.size());
      const double zt = normal_upper_quantile(alpha / (k_tests + t_tests));
      bool any = false;
      std::size_t best = 0;
      double best_h = 0.0;
      std::vector<std::size_t> trial = scale;
      // The last slot is a placeholder that each candidate overwrites, so hi.back() and zi.back()
      // below belong to the candidate.
      trial.push_back(0);
      for (std::size_t i : cand) {
        check_interrupt_every(tick, trial_period);
        trial.back() = i;
        const SubsetScalability s = h_subset(cov, cmax, nj, trial, n);
        if (!(s.hi.back() >= c && s.zi.back() >= zt)) continue;
        // Among candidates that pass on their own, the one giving the whole scale the highest H
        // wins; on a tie the lower index stays.
        if (!any || s.h > best_h) {
          any = true;
          best = i;
          best_h = s.h;
        }
      }
      if (!any || best_h < c) break;
      // Labelling removes the item from later screens and from the pools of later scales.
      label[best] = m;
      scale.push_back(best);
    }
  }
  return label;
}

}  // namespace ortavel_core::mokken
