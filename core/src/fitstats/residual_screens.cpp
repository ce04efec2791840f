/*
 * Computes three screens over numbers the caller supplies or over two item banks. The first
 * reduces each person's row to observed minus expected mean and then summarizes those differences
 * across persons. The second correlates residual columns pair by pair, using the persons who have
 * both values. The third evaluates both banks on quadrature grids and repeatedly drops the item
 * with the largest curve difference until the summed curves agree closely enough. The screens
 * share no state, and each validates its input before computing and polls for interrupts during
 * long scans.
 */
#include "fitstats/residual_screens.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "fitstats/passes.hpp"
#include "lib/finite.hpp"
#include "lib/interrupt.hpp"
#include "lib/sort.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::fitstats {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Reads y, observed and prob as person-major rows whose width follows from the length. Persons
// without an observed response keep zeros in their result entries and stay out of mean, sd and
// abs_p95.
Result<LeniencyResult> leniency_residuals(std::span<const double> y, std::span<const bool> observed,
                                          std::span<const double> prob, std::size_t n_persons) {
  if (n_persons == 0) return fail("n_persons must be positive");
  if (y.size() != observed.size() || y.size() != prob.size())
    return fail("y, observed, and prob must share the same length");
  if (y.size() % n_persons != 0) return fail("response length must be divisible by n_persons");
  // Given divisibility, this is reached only with empty arrays, that is with zero items.
  if (y.size() < n_persons) return fail("n_items must be positive");
  const std::size_t ni = y.size() / n_persons;
  for (std::size_t first = 0; first < y.size(); first += kPassBlock) {
    check_interrupt();
    const std::size_t end = std::min(y.size(), first + kPassBlock);
    // Only observed cells are tested, so a masked cell may hold any value, NaN included. An
    // observed NaN fails both equalities and is rejected.
    for (std::size_t c = first; c < end; ++c)
      if (observed[c] && !(y[c] == 0.0 || y[c] == 1.0))
        return fail("observed responses must be 0/1 for leniency residuals");
  }
  for (std::size_t first = 0; first < y.size(); first += kPassBlock) {
    check_interrupt();
    const std::size_t end = std::min(y.size(), first + kPassBlock);
    for (std::size_t c = first; c < end; ++c)
      if (observed[c] && !(std::isfinite(prob[c]) && prob[c] >= 0.0 && prob[c] <= 1.0))
        return fail("observed probabilities must be finite and in [0, 1]");
  }
  LeniencyResult r;
  r.residual.assign(n_persons, 0.0);
  r.observed_mean.assign(n_persons, 0.0);
  r.expected_mean.assign(n_persons, 0.0);
  r.n_observed.assign(n_persons, 0);
  std::vector<double> list;
  const unsigned period = interrupt_period(ni);
  unsigned tick = 0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    std::size_t m = 0;
    double s = 0.0, e = 0.0;
    for (std::size_t j = 0; j < ni; ++j) {
      const std::size_t c = p * ni + j;
      if (!observed[c]) continue;
      ++m;
      s += y[c];
      e += prob[c];
    }
    r.n_observed[p] = m;
    // Skips the division by zero, and also the push, so that a person without data does not pull
    // the distribution towards 0.
    if (m == 0) continue;
    const double md = static_cast<double>(m);
    r.observed_mean[p] = s / md;
    r.expected_mean[p] = e / md;
    r.residual[p] = s / md - e / md;
    list.push_back(r.residual[p]);
  }
  const std::size_t l = list.size();
  if (l == 0) return r;
  const double ld = static_cast<double>(l);
  double sum = 0.0;
  for (double v : list) sum += v;
  r.mean = sum / ld;
  double ss = 0.0;
  for (double v : list) ss += (v - r.mean) * (v - r.mean);
  // Divides by the number of persons, not by one less, so a single person gives 0 and not NaN.
  r.sd = std::sqrt(ss / ld);
  // The signs are overwritten in place, so mean and sd must be computed before this step.
  for (double& v : list) v = std::fabs(v);
  stable_sort_checked(list, std::less<double>());
  // Interpolated 95th percentile of the sorted absolute residuals. With 11 persons h is 9.5, so
  // the result lies halfway between list[9] and list[10]. With one person h is 0 and that value is
  // returned.
  const double h = (ld - 1.0) * 0.95;
  const auto lo = static_cast<std::size_t>(std::floor(h)), hi = static_cast<std::size_t>(std::ceil(h));
  r.abs_p95 = lo == hi ? list[lo] : (1.0 - (h - static_cast<double>(lo))) * list[lo] + (h - static_cast<double>(lo)) * list[hi];
  return r;
}

// NaN marks a missing cell, and deletion is pairwise: each item pair uses its own set of persons.
// Infinities are refused because they would turn the running sums into inf or NaN.
Result<DimensionalityResult> dimensionality_residuals(std::span<const double> resid, std::size_t n_persons,
                                                      std::size_t n_items) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be positive");
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_persons, n_items, &cells)) return fail("n_persons * n_items overflows usize");
  if (resid.size() != cells) return fail("resid must be n_persons x n_items");
  if (!all_of_checked(resid, [](double v) { return !std::isinf(v); }))
    return fail("resid entries must be finite or NaN for missing cells");
  DimensionalityResult r;
  double abs_sum = 0.0, mx = 0.0, cross = 0.0;
  std::size_t n_finite = 0, n_cross = 0;
  for (std::size_t i = 0; i < n_items; ++i) {
    for (std::size_t j = i + 1; j < n_items; ++j) {
      // The means are taken over the same shared persons as the products, so an item's mean can
      // differ from one pair to the next.
      double t = 0, si = 0, sj = 0, sii = 0, sjj = 0, sij = 0;
      for (std::size_t first = 0; first < n_persons; first += kPassBlock) {
        check_interrupt();
        const std::size_t end = std::min(n_persons, first + kPassBlock);
        for (std::size_t p = first; p < end; ++p) {
          const double a = resid[p * n_items + i], b = resid[p * n_items + j];
          if (std::isnan(a) || std::isnan(b)) continue;
          t += 1;
          si += a;
          sj += b;
          sii += a * a;
          sjj += b * b;
          sij += a * b;
        }
      }
      // The NaN placeholder keeps q3 aligned with the pair order. Such a pair enters neither the
      // Q3 summaries nor the cross-product mean.
      if (t < 3) {
        r.q3.push_back(kNaN);
        continue;
      }
      const double vi = sii / t - (si / t) * (si / t), vj = sjj / t - (sj / t) * (sj / t);
      const double cov = sij / t - (si / t) * (sj / t);
      // A constant column has zero variance and no correlation. The comparisons also stop a
      // variance that rounding made negative from reaching the square root.
      const double q3 = vi > 0.0 && vj > 0.0 ? cov / std::sqrt(vi * vj) : kNaN;
      r.q3.push_back(q3);
      if (std::isfinite(q3)) {
        abs_sum += std::fabs(q3);
        ++n_finite;
        if (std::fabs(q3) > mx) mx = std::fabs(q3);
      }
      // Uses the raw mean product, without centring, so a pair whose Q3 is NaN for lack of
      // variance still counts here.
      cross += std::fabs(sij / t);
      ++n_cross;
    }
  }
  r.q3_mean_abs = n_finite > 0 ? abs_sum / static_cast<double>(n_finite) : kNaN;
  r.q3_max_abs = n_finite > 0 ? mx : kNaN;
  r.mean_abs_residual_cross_product = n_cross > 0 ? cross / static_cast<double>(n_cross) : kNaN;
  return r;
}

// Greedy elimination: each pass recomputes the area between the two summed curves over the active
// items, then removes one item or stops. The weights of the old bank's grid serve both banks,
// which is why the node counts must match.
Result<TccDriftResult> tcc_drift(const scoring::BankView& old_bank, const scoring::BankView& new_bank,
                                 const scoring::PriorSpec& prior, std::size_t q_theta, const XiRule& rule,
                                 double threshold) {
  if (!(std::isfinite(threshold) && threshold >= 0.0)) return fail("threshold must be finite and non-negative");
  if (old_bank.b.size() != new_bank.b.size()) return fail("both calibrations must cover the same item set");
  // A non-finite parameter would make every area NaN and end the screen as if it had run its course.
  for (const auto& [bank, suffix] : {std::pair{&old_bank, "_old"}, std::pair{&new_bank, "_new"}})
    if (!all_finite(bank->alpha) || !all_finite(bank->b) || !all_finite(bank->zeta) || !std::isfinite(bank->tau) ||
        !std::isfinite(bank->eps_distance))
      return fail("item bank parameters must be finite" +
                  (scoring::bank_nonfinite(*bank, suffix) + nonfinite_scalar("eps_distance", bank->eps_distance)));
  OV_TRY(const IccNodeGrid go, icc_nodes(old_bank, prior, q_theta, rule));
  OV_TRY(const IccNodeGrid gn, icc_nodes(new_bank, prior, q_theta, rule));
  if (go.n_nodes != gn.n_nodes) return fail("calibrations must share the quadrature configuration");
  const std::size_t ni = old_bank.b.size(), nn = go.n_nodes;
  TccDriftResult r;
  // At least two items always remain once elimination starts, so five items allow at most three
  // removals.
  r.max_iterations = ni > 2 ? ni - 2 : 0;
  std::vector<bool> active(ni, true);
  std::vector<double> contrib(ni), diff(nn);
  std::size_t n_active = ni;
  // A step of the elimination sums every active item over the grid: one check per item row.
  const unsigned period = interrupt_period(nn);
  unsigned tick = 0;
  for (;;) {
    check_interrupt();
    // The signed differences are rebuilt from zero on each pass rather than updated, so rounding
    // does not build up over the removals.
    std::fill(diff.begin(), diff.end(), 0.0);
    for (std::size_t k = 0; k < ni; ++k) {
      contrib[k] = 0.0;
      if (!active[k]) continue;
      check_interrupt_every(tick, period);
      const double* po = go.probs.data() + k * nn;
      const double* pn = gn.probs.data() + k * nn;
      double c = 0.0;
      for (std::size_t t = 0; t < nn; ++t) {
        // The item's own contribution takes absolute differences, while diff keeps the sign. Items
        // that differ by +0.1 and -0.1 at a node cancel in the summed curve, yet each still
        // contributes 0.1 times the weight.
        c += go.weights[t] * std::fabs(pn[t] - po[t]);
        diff[t] += pn[t] - po[t];
      }
      contrib[k] = c;
    }
    double area = 0.0;
    for (std::size_t t = 0; t < nn; ++t) area += go.weights[t] * std::fabs(diff[t]);
    // Recorded before the stopping tests, so the trace has one more entry than removed, and its
    // last value is the area at termination.
    r.area_trace.push_back(area);
    if (area <= threshold || ni == 0) {
      r.termination_reason = "threshold_met";
      break;
    }
    // A NaN area fails the comparison with the threshold, so it needs its own exit here or items
    // would go on being removed.
    if (n_active < 3 || std::isnan(area)) {
      r.termination_reason = "minimum_items_reached";
      break;
    }
    std::size_t best = ni;
    // The comparison with >= gives ties to the item with the higher index. At least three items
    // are active here, so best is always set.
    for (std::size_t k = 0; k < ni; ++k)
      if (active[k] && (best == ni || contrib[k] >= contrib[best])) best = k;
    active[best] = false;
    --n_active;
    r.removed.push_back(best);
  }
  r.iterations = r.removed.size();
  return r;
}

}  // namespace ortavel_core::fitstats
