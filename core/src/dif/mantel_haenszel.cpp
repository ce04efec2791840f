/*
 * Compares two groups item by item after matching persons on their score. Shared helpers validate
 * the data, compute base scores and list the score levels that can occur; the logistic sweep uses
 * the first two as well. For each item the sweep fills a 2 x 2 table per level, pools the tables
 * into a test, an odds ratio and a standardized difference, and derives a class from them. One
 * tally buffer serves all items, so it has to be cleared between them. The false-discovery flags
 * follow once all p-values are known.
 */
#include "dif/mantel_haenszel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "dif/purify.hpp"
#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::dif {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Upper limit on persons times items, itself allowed: 2,000,000 persons pass with 100 items and
// fail with 101.
constexpr std::size_t kCellCap = 200000000;
}  // namespace

char dif_class_letter(DifClass c) {
  switch (c) {
    case DifClass::A: return 'A';
    case DifClass::B: return 'B';
    case DifClass::C: return 'C';
    case DifClass::U: break;
  }
  return 'U';
}

// Empty dimensions pass here, which also keeps the division below away from zero;
// validate_dif_inputs rejects them before calling.
Status check_dif_budget(std::size_t n_persons, std::size_t n_items) {
  if (n_persons == 0 || n_items == 0) return {};
  // Dividing first catches a product that would wrap around and could then slip under the cap.
  if (n_items > std::numeric_limits<std::size_t>::max() / n_persons) return fail("n_persons * n_items overflow");
  const std::size_t cells = n_persons * n_items;
  if (cells > kCellCap) return fail(format("n_persons * n_items = {} exceeds the cap {}", cells, kCellCap));
  return {};
}

// Sizes are checked before contents, and later code relies on both: the sweeps index y by person
// and item without bounds checks, and the logistic sweep uses a response directly as an array
// index.
Status validate_dif_inputs(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                           std::size_t n_persons, std::size_t n_items, double fdr_q) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  OV_CHECK(check_dif_budget(n_persons, n_items));
  const std::size_t cells = n_persons * n_items;
  if (y.size() != cells) return fail(format("y has {} entries; expected {}", y.size(), cells));
  if (group.size() != n_persons) return fail(format("group has {} entries; expected {}", group.size(), n_persons));
  unsigned tick = 0;
  for (const std::uint8_t v : y) {
    check_interrupt_every(tick);
    if (v > 1) return fail("y responses must be 0 or 1");
  }
  bool has_ref = false, has_foc = false;
  for (const std::uint8_t g : group) {
    check_interrupt_every(tick);
    if (g > 1) return fail("group labels must be 0 (reference) or 1 (focal)");
    (g == 0 ? has_ref : has_foc) = true;
  }
  if (!has_ref || !has_foc) return fail("both a reference (0) and a focal (1) group must be present");
  // The finiteness test is needed because NaN makes both range comparisons false.
  if (!std::isfinite(fdr_q) || fdr_q <= 0.0 || fdr_q > 1.0) return fail("fdr_q must be in (0, 1]");
  return {};
}

// Without an anchor the score is the sum of the person's whole row; with one, it covers the items
// marked true. It is therefore at most n_items, which is why the sweep allocates n_items + 1
// levels.
std::vector<std::size_t> base_scores(std::span<const std::uint8_t> y, std::size_t n_persons, std::size_t n_items,
                                     std::optional<std::span<const bool>> anchor) {
  std::vector<std::size_t> score;
  score.reserve(n_persons);  // first touched by the checked pass
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    const std::uint8_t* row = y.data() + p * n_items;
    std::size_t s = 0;
    if (anchor) {
      for (std::size_t i = 0; i < n_items; ++i) s += (*anchor)[i] ? row[i] : 0u;
    } else {
      for (std::size_t i = 0; i < n_items; ++i) s += row[i];
    }
    score.push_back(s);
  }
  return score;
}

// Returns, in ascending order and without duplicates, the levels present in base plus the
// neighbours asked for. Base scores {3, 5} with above set give {3, 4, 5, 6}.
std::vector<std::size_t> score_levels(std::span<const std::size_t> base, std::size_t n_levels, bool below,
                                      bool above) {
  std::vector<std::uint8_t> seen = filled_checked<std::uint8_t>(n_levels, 0);
  unsigned tick = 0;
  std::size_t n_seen = 0;
  auto mark = [&](std::size_t s) {
    // The bound drops a neighbour past the top level. Nothing reachable is lost, since an item
    // that is added to the score is not yet in the base, which then is at most n_items - 1.
    if (s < n_levels && seen[s] == 0) {
      seen[s] = 1;
      ++n_seen;
    }
  };
  for (const std::size_t s : base) {
    check_interrupt_every(tick);
    mark(s);
    // A score of zero has no lower neighbour, and subtracting from it would wrap to a huge value.
    if (below && s > 0) mark(s - 1);
    if (above) mark(s + 1);
  }
  std::vector<std::size_t> out;
  out.reserve(n_seen);
  for (std::size_t s = 0; s < n_levels; ++s) {
    check_interrupt_every(tick);
    if (seen[s] != 0) out.push_back(s);
  }
  return out;
}

// Levels with persons from both groups feed the sums, and an item whose sums cannot support a
// statistic gets NaN for it. The rows come back in item order, as mantel_haenszel_dif and the
// purification loop receive them.
Result<std::vector<MhDifRow>> mh_sweep(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                       std::size_t n_persons, std::size_t n_items, bool exclude_studied_item,
                                       double fdr_q, std::optional<std::span<const bool>> anchor) {
  OV_CHECK(validate_dif_inputs(y, group, n_persons, n_items, fdr_q));
  const std::vector<std::size_t> base = base_scores(y, n_persons, n_items, anchor);
  const std::size_t levels = n_items + 1;
  // Tallies per score level: [4 * s + cell] with cells A (ref, 1), B (ref, 0), C (foc, 1), D (foc, 0).
  // Up to 4e8 tallies for a long test: set in checked blocks, as the per-item results are appended.
  std::vector<std::uint64_t> tally = filled_checked<std::uint64_t>(4 * levels, 0);
  // The studied item moves a score down when excluded, up when added to an anchor it is not part of.
  const std::vector<std::size_t> occur = score_levels(base, levels, exclude_studied_item,
                                                      anchor.has_value() && !exclude_studied_item);
  std::vector<MhDifRow> rows;
  rows.reserve(n_items);
  std::vector<double> p_values;
  p_values.reserve(n_items);
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt();
    // Clearing just the levels in occur avoids touching the whole buffer per item. This holds as
    // long as occur covers each level a person can reach below; a level left out would keep counts
    // from earlier items and be skipped in the sums.
    if (j > 0)
      for (const std::size_t k : occur) {
        check_interrupt_every(tick);
        std::fill_n(tally.begin() + static_cast<std::ptrdiff_t>(4 * k), 4, std::uint64_t{0});
      }
    const bool add_self = anchor && !(*anchor)[j];
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick);
      const std::size_t r = y[p * n_items + j];
      std::size_t s = base[p];
      // For an item outside the anchor that is also excluded, the two adjustments cancel to
      // base[p]; this is why occur needs no upper neighbours when exclusion is on.
      if (add_self) s += r;
      if (exclude_studied_item) s -= r;
      const std::size_t cell = (group[p] == 0 ? 0u : 2u) + (r == 1 ? 0u : 1u);
      ++tally[4 * s + cell];
    }
    double std_num = 0.0, std_den = 0.0, obs = 0.0, expct = 0.0, var = 0.0, R = 0.0, S = 0.0;
    double sum_pr = 0.0, sum_qs = 0.0, sum_psqr = 0.0;
    bool informative = false;
    for (const std::size_t k : occur) {  // levels no person reaches have n_r = n_f = 0
      check_interrupt_every(tick);
      const double A = static_cast<double>(tally[4 * k]), B = static_cast<double>(tally[4 * k + 1]);
      const double C = static_cast<double>(tally[4 * k + 2]), D = static_cast<double>(tally[4 * k + 3]);
      const double n_r = A + B, n_f = C + D;
      if (n_r == 0.0 || n_f == 0.0) continue;
      // Differences in proportion correct are weighted by the focal count. With A = 30, B = 10, C
      // = 12 and D = 8 the level adds 20 * (0.6 - 0.75) = -3, negative when the focal group does
      // worse. This comes before the next check because a level where all answers agree still
      // counts here.
      std_num += n_f * (C / n_f - A / n_r);
      std_den += n_f;
      const double m1 = A + C, m0 = B + D;
      if (m1 == 0.0 || m0 == 0.0) continue;
      const double t = n_r + n_f;
      obs += A;
      expct += n_r * m1 / t;
      // Both groups are present at this point, so t is at least 2 and t - 1 cannot be zero.
      var += n_r * n_f * m1 * m0 / (t * t * (t - 1.0));
      const double rk = A * D / t, sk = B * C / t;
      R += rk;
      S += sk;
      const double pk = (A + D) / t, qk = (B + C) / t;
      sum_pr += pk * rk;
      sum_qs += qk * sk;
      // These three sums feed the Robins-Breslow-Greenland variance of the log odds ratio, used
      // for se_d_dif.
      sum_psqr += pk * sk + qk * rk;
      informative = true;
    }
    MhDifRow row;
    row.item = j;
    if (informative && var > 0.0) {
      // The continuity correction stops at zero, otherwise a gap under one half would turn
      // negative and square into a false signal. The level above alone gives obs 30, expct 28 and
      // var about 2.85, so dev is 1.5 and chi2_mh about 0.79.
      const double dev = std::max(std::fabs(obs - expct) - 0.5, 0.0);
      row.chi2_mh = dev * dev / var;
      row.p_value = fitstats::chi2_sf(row.chi2_mh, 1.0);
    } else {
      row.chi2_mh = kNaN;
      row.p_value = kNaN;
    }
    // Both sums must be positive: S = 0 would divide by zero and R = 0 would take the log of zero.
    // In the same example R = 4 and S = 2, so alpha_mh is 2 and mh_d_dif about -1.63.
    const bool rs = R > 0.0 && S > 0.0;
    row.alpha_mh = rs ? R / S : kNaN;
    row.mh_d_dif = (std::isfinite(row.alpha_mh) && row.alpha_mh > 0.0) ? -2.35 * std::log(row.alpha_mh) : kNaN;
    row.se_d_dif =
        rs ? 2.35 * std::sqrt(sum_pr / (2.0 * R * R) + sum_psqr / (2.0 * R * S) + sum_qs / (2.0 * S * S)) : kNaN;
    row.std_p_dif = std_den > 0.0 ? std_num / std_den : kNaN;
    const double d = std::fabs(row.mh_d_dif);
    // The order of the tests matters. The example has d = 1.63 but an insignificant p-value, so it
    // stays A. Among significant items, d = 2 with standard error 0.5 leaves 2 - 0.82 = 1.18,
    // above 1, and is C; with 0.7 it leaves 0.85 and is B.
    if (!std::isfinite(row.mh_d_dif)) {
      row.ets_class = DifClass::U;
    } else if (!std::isfinite(row.p_value) || !(row.p_value < 0.05 && d >= 1.0)) {
      row.ets_class = DifClass::A;
    } else if (d >= 1.5 && std::isfinite(row.se_d_dif) && d - 1.645 * row.se_d_dif > 1.0) {
      row.ets_class = DifClass::C;
    } else {
      row.ets_class = DifClass::B;
    }
    p_values.push_back(row.p_value);
    rows.push_back(row);
  }
  // The flags are stored beside ets_class and do not alter it, since the class uses the unadjusted
  // p-value.
  const std::vector<bool> flags = fitstats::benjamini_hochberg(p_values, fdr_q);
  for (std::size_t j = 0; j < n_items; ++j) rows[j].flagged_bh = flags[j];
  return rows;
}

Result<std::vector<MhDifRow>> mantel_haenszel_dif(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                  std::size_t n_persons, std::size_t n_items,
                                                  const MhDifConfig& config) {
  return mh_sweep(y, group, n_persons, n_items, config.exclude_studied_item, config.fdr_q, std::nullopt);
}

Result<PurifiedDif<MhDifRow>> mantel_haenszel_dif_purified(std::span<const std::uint8_t> y,
                                                           std::span<const std::uint8_t> group,
                                                           std::size_t n_persons, std::size_t n_items,
                                                           const MhDifConfig& config, const PurifyConfig& purify) {
  // Here an item counts as DIF by its class, B or C, and flagged_bh is not consulted. Items of
  // class U, which have no finite estimate, are thus not reported to the loop as DIF.
  return purify_loop<MhDifRow>(
      n_items, purify,
      [&](std::optional<std::span<const bool>> anchor) {
        return mh_sweep(y, group, n_persons, n_items, config.exclude_studied_item, config.fdr_q, anchor);
      },
      [](const MhDifRow& r) { return r.ets_class == DifClass::B || r.ets_class == DifClass::C; });
}

}  // namespace ortavel_core::dif
