/*
 * Finds items that behave differently in two groups by comparing their difficulties on a delta
 * scale. Proportions correct are adjusted away from extremes and turned into one delta pair per
 * item. A principal axis is fitted through the pairs, and items too far from it are flagged. With
 * purification the axis is refitted without the flagged items until the flagged set repeats or the
 * pass limit is reached. Each pass appends its distances, axis and threshold to the result, so the
 * vectors hold the history in order.
 */
#include "dif/delta_plot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "nodes.hpp"

namespace ortavel_core::dif {

namespace {

struct DeltaStats {
  double var_x, cov_xy, var_y, mean_x, mean_y;
};

// Returns variances and covariance with divisor m - 1, so a single point yields NaN, which carries
// through to the distances.
DeltaStats delta_stats(const std::vector<std::pair<double, double>>& pts) {
  const double m = static_cast<double>(pts.size());
  double sx = 0.0, sy = 0.0;
  unsigned tick = 0;
  for (const auto& [x, y] : pts) {
    check_interrupt_every(tick);
    sx += x;
    sy += y;
  }
  const double mx = sx / m, my = sy / m;
  double vx = 0.0, vy = 0.0, cxy = 0.0;
  for (const auto& [x, y] : pts) {
    check_interrupt_every(tick);
    vx += (x - mx) * (x - mx);
    vy += (y - my) * (y - my);
    cxy += (x - mx) * (y - my);
  }
  return {vx / (m - 1.0), cxy / (m - 1.0), vy / (m - 1.0), mx, my};
}

// z times the standard deviation of the perpendicular distance to a line of slope b. With b = 1,
// both variances 4 and covariance 3.5 the deviation is sqrt(1/2) = 0.707, so z = 1.96 gives 1.386.
double normal_threshold(double z, double b, const DeltaStats& s) {
  return z * std::sqrt((b * b * s.var_x - 2.0 * b * s.cov_xy + s.var_y) / (b * b + 1.0));
}

}  // namespace

Result<DeltaPlotResult> delta_plot(std::span<const double> responses, std::span<const std::uint8_t> group,
                                   std::size_t n_persons, std::size_t n_items, const ExtremeAdjustment& extreme,
                                   bool threshold_is_fixed, double threshold_value,
                                   std::optional<PurificationScheme> purification, std::size_t max_iter) {
  if (n_persons == 0 || n_items < 2) return fail("delta_plot: need at least 1 person and 2 items");
  // Division avoids overflowing the product, and the check above has already ruled out zero
  // persons.
  const bool overflow = n_items > std::numeric_limits<std::size_t>::max() / n_persons;
  if (overflow || responses.size() != n_persons * n_items)
    return fail(overflow ? "delta_plot: input too large" : "delta_plot: responses length != n_persons * n_items");
  if (group.size() != n_persons) return fail("delta_plot: group length != n_persons");
  if (responses.size() > 200000000) return fail("delta_plot: input too large");
  bool has0 = false, has1 = false;
  unsigned tick = 0;
  for (const std::uint8_t g : group) {
    check_interrupt_every(tick);
    // Later loops use the group value as an array index, so it must be 0 or 1.
    if (g > 1) return fail("delta_plot: group entries must be 0 (reference) or 1 (focal)");
    (g == 0 ? has0 : has1) = true;
  }
  if (!has0 || !has1) return fail("delta_plot: both groups must be non-empty");
  for (const double r : responses) {
    check_interrupt_every(tick);
    if (!(r == 0.0 || r == 1.0 || std::isnan(r))) return fail("delta_plot: responses must be 0, 1, or NaN");
  }
  if (extreme.kind == ExtremeAdjustment::Kind::Add) {
    // Adding nothing would leave proportions of 0 and 1 unchanged, and these have no finite normal
    // quantile.
    if (extreme.nr_add == 0) return fail("delta_plot: nr_add must be >= 1");
  } else if (!(std::isfinite(extreme.lo) && std::isfinite(extreme.hi) && extreme.lo >= 0.0 && extreme.lo < extreme.hi &&
               extreme.hi <= 1.0)) {
    return fail("delta_plot: constraint range must satisfy 0 <= lo < hi <= 1");
  }
  if (!threshold_is_fixed && !(threshold_value > 0.0 && threshold_value < 1.0))
    return fail("delta_plot: alpha must be in (0, 1)");
  if (purification && max_iter == 0) return fail("delta_plot: max_iter must be >= 1");

  DeltaPlotResult out;
  // Sums and counts of non-missing responses, per item and group: up to 4e8 cells, first touched in
  // checked blocks, as the per-item results are by the checked loop that appends them.
  std::vector<double> sum = filled_checked(2 * n_items, 0.0), cnt = filled_checked(2 * n_items, 0.0);
  out.props.reserve(n_items);
  out.adj_props.reserve(n_items);
  out.deltas.reserve(n_items);
  const unsigned row_period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, row_period);
    const std::size_t g = group[p];
    for (std::size_t j = 0; j < n_items; ++j) {
      const double r = responses[p * n_items + j];
      // Missing responses count in neither the sum nor the total, so each item and group has its
      // own denominator.
      if (std::isnan(r)) continue;
      sum[2 * j + g] += r;
      cnt[2 * j + g] += 1.0;
    }
  }
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick);
    double pr[2];
    for (std::size_t g = 0; g < 2; ++g) {
      // Without a response the proportion would be 0/0.
      if (cnt[2 * j + g] == 0.0)
        return fail(format("delta_plot: item {} has no non-missing responses in group {}", j, g));
      pr[g] = sum[2 * j + g] / cnt[2 * j + g];
    }
    out.props.emplace_back(pr[0], pr[1]);
    double adj[2];
    for (std::size_t g = 0; g < 2; ++g) {
      if (extreme.kind == ExtremeAdjustment::Kind::Add) {
        const double k = static_cast<double>(extreme.nr_add);
        // Adds k successes and k failures, but just for proportions of exactly 0 or 1. No correct
        // answers among 50 with k = 1 becomes 1/52 = 0.019.
        adj[g] = (pr[g] == 0.0 || pr[g] == 1.0) ? (sum[2 * j + g] + k) / (2.0 * k + cnt[2 * j + g]) : pr[g];
      } else {
        adj[g] = std::clamp(pr[g], extreme.lo, extreme.hi);
      }
    }
    out.adj_props.emplace_back(adj[0], adj[1]);
    // Harder items get larger deltas, and a proportion of 0.5 maps to 13.
    out.deltas.emplace_back(4.0 * nodes::inv_normal_cdf(1.0 - adj[0]) + 13.0,
                            4.0 * nodes::inv_normal_cdf(1.0 - adj[1]) + 13.0);
  }
  // Two-sided normal quantile, so 0.05 gives about 1.96. A fixed threshold has no use for it.
  const double z = threshold_is_fixed ? 0.0 : nodes::inv_normal_cdf(1.0 - threshold_value / 2.0);
  // One pass on the axis data S; returns the flagged items.
  auto pass = [&](const std::vector<std::pair<double, double>>& s, std::optional<DeltaStats> threshold_stats,
                  std::optional<double> threshold_override) {
    // The axis is fitted to the points passed in, which may leave out flagged items.
    const DeltaStats st = delta_stats(s);
    const double d = st.var_y - st.var_x;
    const double r = std::sqrt(d * d + 4.0 * st.cov_xy * st.cov_xy);
    // Slopes of the two principal axes. Their product is -1, so exactly one is positive, and the
    // larger root picks it. Equal variances of 4 with covariance 3 give -1 and 1. Zero covariance
    // makes at least one of them 0/0.
    const double r1 = (d - r) / (2.0 * st.cov_xy), r2 = (d + r) / (2.0 * st.cov_xy);
    const double b = r1 <= r2 ? r2 : r1;
    const double a = st.mean_y - b * st.mean_x;
    // Reserved, not filled: its pages are first touched by the checked loop (as are the flags').
    std::vector<double> dist;
    dist.reserve(n_items);
    const double norm = std::sqrt(b * b + 1.0);
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick);
      // Distances cover every item, including those left out of the fit, so an item flagged
      // earlier can be cleared again. With a = 0 and b = 1 the pair (12, 14) lies at -1.414.
      dist.push_back((a + b * out.deltas[j].first - out.deltas[j].second) / norm);
    }
    double thr;
    if (threshold_is_fixed) {
      // Takes precedence over the purification scheme's threshold. The sign is dropped because
      // distances are compared by magnitude.
      thr = std::fabs(threshold_value);
    } else if (threshold_override) {
      thr = *threshold_override;
    } else {
      // Uses the spread of the fitted points unless the caller supplies other statistics.
      thr = normal_threshold(z, b, threshold_stats ? *threshold_stats : st);
    }
    std::vector<std::size_t> flagged;
    flagged.reserve(n_items);
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick);
      // Indices are appended in ascending order, which the skipping loop and the comparison of
      // passes below depend on.
      if (std::fabs(dist[j]) > thr) flagged.push_back(j);
    }
    out.dist.push_back(std::move(dist));
    out.axis_par.emplace_back(a, b);
    out.thresholds.push_back(thr);
    ++out.n_iter;
    return flagged;
  };
  // A NaN distance is never flagged, so a pass whose axis cannot be fitted (constant deltas, zero
  // covariance, a single item left) would otherwise report "no DIF".
  const auto distances_undefined = [&] {
    return std::ranges::any_of(out.dist.back(), [](double d) { return std::isnan(d); });
  };
  constexpr const char* kNanDistances =
      "delta_plot: perpendicular distances cannot be computed - one set of Delta scores is probably constant";
  // Kept from the full item set for the scheme that does not re-estimate the spread.
  const DeltaStats all_stats = delta_stats(out.deltas);
  std::vector<std::size_t> flagged = pass(out.deltas, std::nullopt, std::nullopt);
  if (distances_undefined()) return fail(kNanDistances);
  // With nothing flagged, a refit would use the same points, so the first pass is already final.
  if (!purification || flagged.empty()) {
    out.dif_items = std::move(flagged);
    out.converged = true;
    return out;
  }
  const double first_threshold = out.thresholds[0];
  bool converged = false;
  // Counting starts at 2 because the first pass has been made. With max_iter = 1 the loop is
  // skipped and converged stays false.
  for (std::size_t m = 2; m <= max_iter; ++m) {
    check_interrupt();
    std::vector<std::pair<double, double>> s;
    s.reserve(n_items - flagged.size());
    std::size_t f = 0;
    for (std::size_t j = 0; j < n_items; ++j) {
      check_interrupt_every(tick);
      // Walks the sorted flagged list alongside the items, so the exclusion takes one sweep.
      if (f < flagged.size() && flagged[f] == j) {
        ++f;
        continue;
      }
      s.push_back(out.deltas[j]);
    }
    if (s.empty()) return fail("delta_plot: every item was flagged during purification");
    std::vector<std::size_t> next;
    switch (*purification) {
      // The axis is refitted, while the threshold stays as the first pass set it.
      case PurificationScheme::IPP1: next = pass(s, std::nullopt, first_threshold); break;
      // The threshold follows the new slope but keeps the variances of all items.
      case PurificationScheme::IPP2: next = pass(s, all_stats, std::nullopt); break;
      // Axis and threshold both come from the remaining items.
      case PurificationScheme::IPP3: next = pass(s, std::nullopt, std::nullopt); break;
    }
    if (distances_undefined()) return fail(kNanDistances);
    // The same flagged set would lead to the same axis and flags again, so repetition is the
    // stopping rule.
    const bool same = next == flagged;
    flagged = std::move(next);
    if (same) {
      converged = true;
      break;
    }
  }
  // If the limit was reached first, this is the last pass's set, reported with converged false.
  out.dif_items = std::move(flagged);
  out.converged = converged;
  return out;
}

}  // namespace ortavel_core::dif
