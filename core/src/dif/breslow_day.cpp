/*
 * Tests, item by item, whether the odds ratio between two groups is the same at each score level.
 * Each item's responses are tallied into one 2x2 table per level, and the usable tables give a
 * Mantel-Haenszel common odds ratio. expected_count then finds the cell count each table would
 * have under that ratio, and the squared departures add up to a chi-square. The p-values of all
 * items are collected before the Benjamini-Hochberg step, which needs them together.
 */
#include "dif/breslow_day.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dif/mantel_haenszel.hpp"
#include "distributions.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::dif {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Table {
  double a, n_r, n_f, m1;
};

// The reference-correct count that reproduces `alpha` under the table's margins, strictly inside the
// feasible range; nothing when no such count exists or two distinct ones do.
std::optional<double> expected_count(const Table& t, double alpha) {
  // Strictly between these limits all four cells are positive, so the reciprocals taken by the
  // caller are finite.
  const double lo = std::max(t.m1 - t.n_f, 0.0), hi = std::min(t.n_r, t.m1);
  auto inside = [&](double e) { return std::isfinite(e) && e > lo && e < hi; };
  // At alpha = 1 the quadratic term vanishes, and the count is the ordinary independence value.
  if (alpha == 1.0) {
    const double e = t.n_r * t.m1 / (t.n_r + t.n_f);
    if (!inside(e)) return std::nullopt;
    return e;
  }
  // Setting the odds ratio e(n_f - m1 + e) / ((n_r - e)(m1 - e)) to alpha gives the quadratic
  // qa*e^2 + b*e + c = 0. With all margins 10 and alpha 4 the roots are 20 and 6.667, and only the
  // second is feasible.
  const double qa = 1.0 - alpha;
  const double b = (t.n_f - t.m1) + alpha * (t.n_r + t.m1);
  const double c = -alpha * t.n_r * t.m1;
  const double disc = b * b - 4.0 * qa * c;
  if (!(disc >= 0.0)) return std::nullopt;
  const double sign = std::isnan(b) ? kNaN : (std::signbit(b) ? -1.0 : 1.0);
  // Adding the root with the sign of b avoids cancellation. The second solution then comes from c
  // / q, not from a subtraction.
  const double q = -0.5 * (b + sign * std::sqrt(disc));
  const double u = q / qa;
  const double v = q == 0.0 ? kNaN : c / q;
  if (inside(v)) {
    if (inside(u) && std::fabs(u - v) > 1e-9 * std::max(hi, 1.0)) return std::nullopt;
    return v;
  }
  if (inside(u)) return u;
  return std::nullopt;
}

}  // namespace

Result<std::vector<BreslowDayRow>> breslow_day_dif(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                   std::size_t n_persons, std::size_t n_items,
                                                   const MhDifConfig& config) {
  OV_CHECK(validate_dif_inputs(y, group, n_persons, n_items, config.fdr_q));
  const std::vector<std::size_t> base = base_scores(y, n_persons, n_items, std::nullopt);
  const std::size_t levels = n_items + 1;
  // Up to 4e8 tallies for a long test: set in checked blocks, as the per-item results are appended.
  std::vector<std::uint64_t> tally = filled_checked<std::uint64_t>(4 * levels, 0);
  const std::vector<std::size_t> occur = score_levels(base, levels, config.exclude_studied_item, false);
  std::vector<Table> used;
  used.reserve(levels);
  std::vector<BreslowDayRow> rows;
  rows.reserve(n_items);
  std::vector<double> p_values;
  p_values.reserve(n_items);
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt();
    // The table starts at zero, so the first item needs no reset. Later items clear just the
    // levels that can occur.
    if (j > 0)
      for (const std::size_t k : occur) {
        check_interrupt_every(tick);
        std::fill_n(tally.begin() + static_cast<std::ptrdiff_t>(4 * k), 4, std::uint64_t{0});
      }
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick);
      const std::size_t r = y[p * n_items + j];
      // Leaves the studied item out of the matching score when the configuration asks for it.
      const std::size_t s = config.exclude_studied_item ? base[p] - r : base[p];
      // Each level holds four cells: reference correct, reference incorrect, focal correct, focal
      // incorrect. A focal person at level 3 who answers wrongly goes to cell 12 + 2 + 1 = 15.
      ++tally[4 * s + (group[p] == 0 ? 0u : 2u) + (r == 1 ? 0u : 1u)];
    }
    used.clear();
    double R = 0.0, S = 0.0;
    for (const std::size_t k : occur) {  // levels no person reaches have n_r = n_f = 0
      check_interrupt_every(tick);
      const double A = static_cast<double>(tally[4 * k]), B = static_cast<double>(tally[4 * k + 1]);
      const double C = static_cast<double>(tally[4 * k + 2]), D = static_cast<double>(tally[4 * k + 3]);
      const double n_r = A + B, n_f = C + D, m1 = A + C, m0 = B + D;
      // A level with one group, or with one kind of answer, says nothing about the odds ratio.
      if (n_r == 0.0 || n_f == 0.0 || m1 == 0.0 || m0 == 0.0) continue;
      const double t = n_r + n_f;
      used.push_back(Table{A, n_r, n_f, m1});
      // Cells 8, 2, 5, 5 add 40/20 = 2 to R and 10/20 = 0.5 to S, a ratio of 4 on their own.
      R += A * D / t;
      S += B * C / t;
    }
    BreslowDayRow row;
    row.item = j;
    row.alpha_mh = (R > 0.0 && S > 0.0) ? R / S : kNaN;
    row.n_strata_used = used.size();
    row.chi2 = row.df = row.p_value = kNaN;
    if (std::isfinite(row.alpha_mh)) {
      // A single usable stratum gives df = 0 and leaves chi2 and p_value as NaN.
      row.df = static_cast<double>(used.size()) - 1.0;
      if (used.size() >= 2) {
        double chi2 = 0.0;
        bool abandoned = false;
        for (const Table& t : used) {
          check_interrupt_every(tick);
          const std::optional<double> e = expected_count(t, row.alpha_mh);
          // One stratum without a unique solution voids the statistic for the item, as a partial
          // sum would not match df.
          if (!e) {
            abandoned = true;
            break;
          }
          // The inverse variance is the sum of reciprocals of the four fitted cells. With margins
          // of 10, e = 6.667 and a = 8 it is 0.9, and the term is 1.6.
          const double inv_v = 1.0 / *e + 1.0 / (t.n_r - *e) + 1.0 / (t.m1 - *e) + 1.0 / (t.n_f - t.m1 + *e);
          chi2 += (t.a - *e) * (t.a - *e) * inv_v;
        }
        if (!abandoned && std::isfinite(chi2)) {
          row.chi2 = chi2;
          row.p_value = fitstats::chi2_sf(chi2, row.df);
        }
      }
    }
    // Pushed even when NaN, so that flags[j] still refers to item j.
    p_values.push_back(row.p_value);
    rows.push_back(row);
  }
  const std::vector<bool> flags = fitstats::benjamini_hochberg(p_values, config.fdr_q);
  for (std::size_t j = 0; j < n_items; ++j) rows[j].flagged_bh = flags[j];
  return rows;
}

}  // namespace ortavel_core::dif
