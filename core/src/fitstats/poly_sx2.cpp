/*
 * Compares, for one item after another, the observed category counts within bands of equal or
 * neighbouring summed scores with the counts the fitted model expects. Category probabilities are
 * tabulated once on the quadrature grid. poly_recursion then turns that table into summed-score
 * likelihoods, once over all items for the score probabilities and once per item with that item
 * left out. Persons with complete rows supply the observed counts. Sparse categories are merged
 * inside a band before the chi-square sum, and the merged cells also decide the degrees of
 * freedom.
 */
#include "fitstats/poly_sx2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "fitstats/passes.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly {

namespace {

// Summed-score likelihoods L_s(q) over `items` (score-major, (n m + 1) x n_nodes).
std::vector<double> poly_recursion(std::span<const std::size_t> items, const std::vector<double>& tab,
                                   std::size_t nq, std::size_t k) {
  const std::size_t m = k - 1;
  // Starts from a single row, score 0 with likelihood 1 at each node, so an empty item list would
  // return just that row.
  std::vector<double> cur(nq, 1.0), next;
  std::size_t top = 0;
  const unsigned period = interrupt_period(k * nq);  // one reached score of one item
  unsigned tick = 0;
  for (std::size_t i : items) {
    // Folding in one item raises the highest reachable score by m, hence top + m + 1 rows. With k
    // = 3 and two items done, top is 4 and the third item needs 7 rows. The rows must start at
    // zero because several (t, c) pairs add into the same score.
    next.assign((top + m + 1) * nq, 0.0);
    for (std::size_t t = 0; t <= top; ++t) {
      check_interrupt_every(tick, period);
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t q = 0; q < nq; ++q) next[(t + c) * nq + q] += cur[t * nq + q] * tab[(i * nq + q) * k + c];
    }
    cur.swap(next);
    top += m;
  }
  return cur;
}

}  // namespace

// Both products are bounded before poly_s_x2 allocates, so oversized counts come back as a failed
// Status instead of a huge allocation.
Status check_poly_sx2_sizes(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes) {
  if (n_items < 2 || n_cat < 2) return {};
  std::size_t scores = saturating_mul(n_items, n_cat - 1);
  // The multiplication saturates at SIZE_MAX, and adding 1 there would wrap to 0 and slip under
  // the budget.
  if (scores < SIZE_MAX) ++scores;
  OV_CHECK(check_cell_budget(kTableCellBudget, "polytomous S-X2 tables of {} items x {} summed scores x {} categories",
                             n_items, scores, n_cat));
  return check_cell_budget(kTableCellBudget, "polytomous S-X2 tables of {} summed scores x {} theta nodes", scores,
                           n_nodes);
}

// Items are handled independently after the shared tables are built. The statistic and n_cells are
// filled for each item, while df and p_value stay NaN when too few cells survive the merging.
Result<PolySX2Result> poly_s_x2(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                std::size_t n_persons, std::size_t ni, std::size_t k, std::span<const double> slope,
                                double min_expected, std::span<const double> cat_params, PolyModel model,
                                std::size_t q_theta) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (k < 2) return fail("n_cat must be >= 2");
  if (ni < 2) return fail("n_items must be >= 2");
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_persons, ni, &cells)) return fail("n_persons * n_items overflows usize");
  if (y.size() != cells) return fail("y must have length n_persons * n_items");
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, ni, k, model));
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_TRY(const auto gh, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_CHECK(check_poly_sx2_sizes(ni, k, gh.size()));
  OV_CHECK(fitstats::validate_observed_categories(y, observed, k));
  const std::size_t nq = gh.size(), m = k - 1, big_s = ni * m;
  // Indexed (item * nq + node) * k + category, the layout that poly_recursion reads as well.
  std::vector<double> tab = filled_checked(ni * nq * k, 0.0), lp(k), icpt(k), scores(k);
  for (std::size_t c = 0; c < k; ++c) scores[c] = static_cast<double>(c);
  const unsigned node_period = interrupt_period(4 * k);
  unsigned tick = 0;
  for (std::size_t i = 0; i < ni; ++i)
    for (std::size_t q = 0; q < nq; ++q) {
      check_interrupt_every(tick, node_period);
      item_logprobs_into(model, cat_params.subspan(i * m, m), slope[i] * gh.nodes[q], lp, icpt, scores);
      for (std::size_t c = 0; c < k; ++c) tab[(i * nq + q) * k + c] = std::exp(lp[c]);
    }
  std::vector<std::size_t> all(ni);
  for (std::size_t i = 0; i < ni; ++i) all[i] = i;
  const std::vector<double> full = poly_recursion(all, tab, nq, k);
  // Marginal probability of each summed score: the full-test likelihood integrated over the theta
  // weights. It is the denominator of the conditional category probabilities below.
  std::vector<double> pis(big_s + 1, 0.0);
  const unsigned score_period = interrupt_period(k * nq);
  for (std::size_t s = 0; s <= big_s; ++s) {
    check_interrupt_every(tick, score_period);
    for (std::size_t q = 0; q < nq; ++q) pis[s] += full[s * nq + q] * gh.weights[q];
  }
  std::vector<double> ns(big_s + 1, 0.0), counts = filled_checked(ni * (big_s + 1) * k, 0.0);
  const unsigned person_period = interrupt_period(3 * ni);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, person_period);
    // A summed score is comparable only when each item contributes to it, so one missing response
    // drops the whole person from ns and counts.
    bool all_obs = true;
    if (observed)
      for (std::size_t i = 0; i < ni && all_obs; ++i) all_obs = (*observed)[p * ni + i];
    if (!all_obs) continue;
    std::size_t s = 0;
    for (std::size_t i = 0; i < ni; ++i) s += y[p * ni + i];
    ns[s] += 1.0;
    for (std::size_t i = 0; i < ni; ++i) counts[(i * (big_s + 1) + s) * k + y[p * ni + i]] += 1.0;
  }
  // Scores below m join the lowest band and scores above big_s - m join the highest. Five items
  // with k = 3 give m = 2, big_s = 10 and 7 bands. At least two items are needed here, or the
  // unsigned subtraction would wrap.
  const std::size_t n_bands = big_s - 2 * m + 1;
  PolySX2Result r;
  r.statistic.assign(ni, kNaN);
  r.df.assign(ni, kNaN);
  r.p_value.assign(ni, kNaN);
  r.n_cells.assign(ni, 0);
  std::vector<std::size_t> rest_items;
  std::vector<double> band_n(n_bands), band_o(n_bands * k), band_e(n_bands * k);
  for (std::size_t it = 0; it < ni; ++it) {
    rest_items.clear();
    for (std::size_t i = 0; i < ni; ++i)
      if (i != it) rest_items.push_back(i);
    // The likelihood without the studied item has big_s - m + 1 score rows, which sets the upper
    // bound tested on s - c below.
    const std::vector<double> rest = poly_recursion(rest_items, tab, nq, k);
    std::fill(band_n.begin(), band_n.end(), 0.0);
    std::fill(band_o.begin(), band_o.end(), 0.0);
    std::fill(band_e.begin(), band_e.end(), 0.0);
    // Scores 0 and big_s are left out because they fix the response to every item and so carry no
    // information on fit.
    for (std::size_t s = 1; s < big_s; ++s) {
      check_interrupt_every(tick, score_period);
      // Clamps s to [m, big_s - m] and shifts to a zero-based index. With m = 2 and big_s = 10,
      // scores 1 and 2 give band 0 and score 9 gives band 6.
      const std::size_t g = std::min(std::max(s, m), big_s - m) - m;
      band_n[g] += ns[s];
      for (std::size_t c = 0; c <= m; ++c) {
        band_o[g * k + c] += counts[(it * (big_s + 1) + s) * k + c];
        // The other items must supply s - c points. The test c <= s comes first so that the
        // unsigned difference cannot wrap.
        if (c <= s && s - c <= big_s - m) {
          double num = 0.0;
          for (std::size_t q = 0; q < nq; ++q) num += tab[(it * nq + q) * k + c] * rest[(s - c) * nq + q] * gh.weights[q];
          // A summed score the model makes impossible (underflow) contributes no expectation.
          if (pis[s] > 0.0) band_e[g * k + c] += ns[s] * num / pis[s];
        }
      }
    }
    double x2 = 0.0;
    std::size_t retained = 0;
    for (std::size_t g = 0; g < n_bands; ++g) {
      check_interrupt_every(tick, node_period);
      // A band without persons adds neither to the statistic nor to the cell count.
      if (!(band_n[g] > 0.0)) continue;
      std::vector<std::pair<double, double>> band_cells;
      double o = 0.0, e = 0.0;
      for (std::size_t c = 0; c <= m; ++c) {
        o += band_o[g * k + c];
        e += band_e[g * k + c];
        // Adjacent categories accumulate until their expected count reaches min_expected. With a
        // minimum of 1 and expectations 0.4, 0.8, 2.0, 0.3, the cells close at 1.2 and 2.0, and
        // the remaining 0.3 goes into the last one, making it 2.3.
        if (e >= min_expected) {
          band_cells.emplace_back(o, e);
          o = 0.0;
          e = 0.0;
        }
      }
      // A leftover below the minimum is folded into the last closed cell, or stands alone if none
      // closed, so no observed count is lost.
      if (o > 0.0 || e > 0.0) {
        if (band_cells.empty()) {
          band_cells.emplace_back(o, e);
        } else {
          band_cells.back().first += o;
          band_cells.back().second += e;
        }
      }
      for (const auto& [oc, ec] : band_cells)
        if (ec > 0.0) x2 += (oc - ec) * (oc - ec) / ec;
      // The observed and expected counts of a band share one total, which costs one degree of
      // freedom per band. n_cells therefore reports cells minus bands.
      if (!band_cells.empty()) retained += band_cells.size() - 1;
    }
    r.statistic[it] = x2;
    r.n_cells[it] = retained;
    // Subtracts the k parameters of the item, one slope and k - 1 category parameters. Seven bands
    // of three cells with k = 3 retain 14, so df is 11.
    const double df = static_cast<double>(retained) - static_cast<double>(k);
    if (df >= 1.0) {
      r.df[it] = df;
      r.p_value[it] = fitstats::chi2_sf(x2, df);
    }
  }
  return r;
}

}  // namespace ortavel_core::poly
