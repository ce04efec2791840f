/*
 * Compares the two groups on one item at a time, among persons with equal scores on the remaining
 * items. Item sums and total scores are computed once; the item loop then subtracts the studied
 * item from the totals, tallies persons by the resulting score and estimates each group's
 * reliability. Strata that are large enough contribute a weighted mean difference, corrected for
 * the groups' different regressed true scores. Items without a usable stratum keep NaN statistics,
 * and flags are set only at the end, from all p-values together.
 */
#include "dif/sibtest.hpp"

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

// Tally of one valid score, with array index 0 for reference and 1 for focal; sum and sumsq refer
// to the studied item's responses.
struct SibCell {
  std::size_t score = 0;
  double n[2] = {0.0, 0.0};
  double sum[2] = {0.0, 0.0};
  double sumsq[2] = {0.0, 0.0};
};

}  // namespace

Result<std::vector<SibtestRow>> sibtest(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                        std::size_t n_persons, std::size_t n_items, const SibtestConfig& config) {
  OV_CHECK(validate_dif_inputs(y, group, n_persons, n_items, config.fdr_q));
  // With two items k would be 1 and kr below would divide by zero.
  if (n_items < 3) return fail("sibtest requires n_items >= 3 (the valid subtest needs >= 2 items)");
  if (config.j_min < 2) return fail("j_min must be >= 2 (a within-level variance needs two examinees)");
  const std::vector<std::size_t> total = base_scores(y, n_persons, n_items, std::nullopt);
  double n_g[2] = {0.0, 0.0};
  // The per-item tables (up to 2e8 items) are set in checked blocks and the rows added in slices, so
  // that neither their first touch nor one long row holds up Ctrl-C.
  std::vector<double> item_sum = filled_checked(2 * n_items, 0.0);
  unsigned tick = 0;
  const std::size_t slice = std::min(n_items, kFillBlock);
  const unsigned slice_period = interrupt_period(slice);
  for (std::size_t p = 0; p < n_persons; ++p) {
    const std::size_t g = group[p];
    n_g[g] += 1.0;
    for (std::size_t i0 = 0; i0 < n_items; i0 += slice) {
      check_interrupt_every(tick, slice_period);
      const std::size_t i1 = std::min(n_items, i0 + slice);
      for (std::size_t i = i0; i < i1; ++i) item_sum[g * n_items + i] += y[p * n_items + i];
    }
  }
  std::vector<double> pq;
  pq.reserve(2 * n_items);
  double s_g[2] = {0.0, 0.0};
  for (std::size_t g = 0; g < 2; ++g)
    for (std::size_t i = 0; i < n_items; ++i) {
      check_interrupt_every(tick);
      const double pr = item_sum[g * n_items + i] / n_g[g];
      pq.push_back(pr * (1.0 - pr));
      s_g[g] += pq.back();
    }
  // Number of items left once the studied one is taken out.
  const double k = static_cast<double>(n_items - 1);
  const double kr = k / (k - 1.0);
  const double jmin = static_cast<double>(config.j_min);
  std::vector<SibCell> level = filled_checked(n_items, SibCell{});  // valid scores 0..n_items-1
  // Taking out a 0/1 item leaves a person at the total or one below, hence the `below` flag. A
  // perfect total of n_items can only drop to n_items - 1, the last level.
  const std::vector<std::size_t> occur = score_levels(total, n_items, true, false);
  std::vector<SibCell> cells;
  cells.reserve(n_items);
  std::vector<SibtestRow> rows;
  rows.reserve(n_items);
  std::vector<double> p_values;
  p_values.reserve(n_items);
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt();
    for (const std::size_t s : occur) {
      check_interrupt_every(tick);
      level[s] = SibCell{s, {0, 0}, {0, 0}, {0, 0}};
    }
    double sx[2] = {0.0, 0.0}, sxx[2] = {0.0, 0.0};
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick);
      const std::size_t r = y[p * n_items + j];
      const std::size_t x = total[p] - r;
      const std::size_t g = group[p];
      SibCell& c = level[x];
      c.n[g] += 1.0;
      c.sum[g] += static_cast<double>(r);
      c.sumsq[g] += static_cast<double>(r * r);
      sx[g] += static_cast<double>(x);
      sxx[g] += static_cast<double>(x) * static_cast<double>(x);
    }
    double rho[2];
    for (std::size_t g = 0; g < 2; ++g) {
      const double mean = sx[g] / n_g[g];
      const double var = sxx[g] / n_g[g] - mean * mean;
      // KR-20 reliability of the remaining items, so the studied item's own variance is
      // subtracted. If all valid scores in a group are equal, var is zero and the finiteness test
      // below rejects the result.
      rho[g] = kr * (1.0 - (s_g[g] - pq[g * n_items + j]) / var);
    }
    SibtestRow row{j, kNaN, kNaN, kNaN, kNaN, rho[0], rho[1], 0, false};
    cells.clear();
    for (const std::size_t s : occur) {  // levels no person reaches hold no one
      check_interrupt_every(tick);
      const SibCell& c = level[s];
      if (c.n[0] + c.n[1] > 0.0) cells.push_back(c);
    }
    const bool rho_ok = std::isfinite(rho[0]) && rho[0] > 0.0 && std::isfinite(rho[1]) && rho[1] > 0.0;
    // A usable stratum needs a neighbour on both sides, so fewer than three occupied scores cannot
    // provide one.
    if (rho_ok && cells.size() >= 3) {
      double m_g[2];
      for (std::size_t g = 0; g < 2; ++g) {
        double num = 0.0, den = 0.0;
        for (const SibCell& c : cells) {
          num += c.n[g] * static_cast<double>(c.score);
          den += c.n[g];
        }
        m_g[g] = num / den;
      }
      auto s2 = [](const SibCell& c, std::size_t g) {
        return (c.sumsq[g] - c.sum[g] * c.sum[g] / c.n[g]) / (c.n[g] - 1.0);
      };
      auto both = [](const SibCell& c) { return c.n[0] >= 1.0 && c.n[1] >= 1.0; };
      // The comparison is strict: j_min = 5 asks for at least 6 persons per group. It comes first
      // so that s2 is not evaluated with n of 0 or 1. Neighbours need just one person per group.
      auto usable = [&](std::size_t c) {
        const SibCell& x = cells[c];
        return x.n[0] > jmin && x.n[1] > jmin && s2(x, 0) > 0.0 && s2(x, 1) > 0.0 && both(cells[c - 1]) &&
               both(cells[c + 1]);
      };
      std::size_t m = 0;
      double w_total = 0.0;
      for (std::size_t c = 1; c + 1 < cells.size(); ++c)
        if (usable(c)) {
          ++m;
          w_total += cells[c].n[0] + cells[c].n[1];
        }
      if (m > 0 && w_total > 0.0) {
        // Pulls a score toward its group mean and divides by k: mean 10, rho 0.8, score 15 and k =
        // 20 give (10 + 4) / 20 = 0.7.
        auto tscore = [&](std::size_t g, std::size_t score) {
          return (m_g[g] + rho[g] * (static_cast<double>(score) - m_g[g])) / k;
        };
        double beta = 0.0, v = 0.0;
        for (std::size_t c = 1; c + 1 < cells.size(); ++c) {
          if (!usable(c)) continue;
          const SibCell &x = cells[c], &lo = cells[c - 1], &hi = cells[c + 1];
          const double w = (x.n[0] + x.n[1]) / w_total;
          const double t0 = tscore(0, x.score), t1 = tscore(1, x.score), tbar = (t0 + t1) / 2.0;
          double ystar[2];
          for (std::size_t g = 0; g < 2; ++g) {
            const double tg = g == 0 ? t0 : t1;
            // Neighbours are adjacent occupied scores, not necessarily consecutive ones. Since rho
            // is positive and hi.score exceeds lo.score, the denominator is positive.
            const double slope = (hi.sum[g] / hi.n[g] - lo.sum[g] / lo.n[g]) / (tscore(g, hi.score) - tscore(g, lo.score));
            // Moves the group mean to the common true score: with t0 = 0.70 and t1 = 0.66, the
            // reference mean is shifted by -0.02 times its slope and the focal mean by +0.02 times
            // its own.
            ystar[g] = x.sum[g] / x.n[g] + (tbar - tg) * slope;
          }
          // Positive beta means the reference group does better on the item at equal true score.
          beta += w * (ystar[0] - ystar[1]);
          v += w * w * (s2(x, 0) / x.n[0] + s2(x, 1) / x.n[1]);
        }
        const double se = std::sqrt(v);
        if (std::isfinite(se) && v > 0.0 && std::isfinite(beta)) {
          row.beta_uni = beta;
          row.se_beta = se;
          row.b_uni = beta / se;
          row.n_strata_used = m;
          // The squared ratio on one degree of freedom equals a two-sided normal test.
          row.p_value = std::isfinite(row.b_uni) ? fitstats::chi2_sf(row.b_uni * row.b_uni, 1.0) : kNaN;
        }
      }
    }
    // NaN is stored too, which keeps p_values, and the flags made from it, aligned with rows.
    p_values.push_back(row.p_value);
    rows.push_back(row);
  }
  const std::vector<bool> flags = fitstats::benjamini_hochberg(p_values, config.fdr_q);
  for (std::size_t j = 0; j < n_items; ++j) rows[j].flagged_bh = flags[j];
  return rows;
}

}  // namespace ortavel_core::dif
