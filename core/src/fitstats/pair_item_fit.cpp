/*
 * Compares observed 0/1 response counts with those a fixed bank implies once its latent variables
 * are averaged out over the weighted nodes of icc_nodes. The pair screen takes plain probabilities
 * of two items at a time, over the persons who answered both. The item screen works in logs, one
 * dimension at a time, over the persons who answered all of that dimension's items, and ends with
 * one false-discovery pass over the whole bank. Both check their input before building any result,
 * and they share no state. A value that cannot be formed is NaN in its usual slot, so positions
 * stay aligned with pairs and items.
 */
#include "fitstats/pair_item_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distributions.hpp"
#include "fitstats/passes.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "scoring/lord_wingersky.hpp"

namespace ortavel_core::fitstats {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Ratios come out in the order (0,1), (0,2), .., (1,2), ..; a pair skipped for lack of data still
// takes its slot.
Result<AdjustedPairsResult> adjusted_chi2_pairs(const scoring::BankView& bank, std::span<const double> y,
                                                std::span<const bool> observed, std::size_t n_persons,
                                                const scoring::PriorSpec& prior, std::size_t q_theta,
                                                const XiRule& rule) {
  OV_TRY(const std::size_t ni, scoring::validate_bank(bank));
  if (ni < 2) return fail("adjusted pairwise fit requires at least two items");
  if (n_persons < 1) return fail("adjusted pairwise fit requires at least one person");
  OV_CHECK(scoring::validate_prior(prior, bank.n_dims));
  OV_TRY(const IccNodeGrid grid, icc_nodes(bank, prior, q_theta, rule));
  OV_CHECK(scoring::validate_dichotomous_responses(y, observed, n_persons, ni));
  std::size_t np = 0;
  // The product is checked before it is halved, because ni * (ni - 1) can overflow even where the
  // pair count itself would fit.
  if (__builtin_mul_overflow(ni, ni - 1, &np)) return fail("item-pair count overflows usize");
  np /= 2;
  const std::size_t nn = grid.n_nodes;
  AdjustedPairsResult r;
  r.ratio.reserve(np);
  // The maximum starts at minus infinity, not 0, because a ratio can be negative.
  double sum = 0.0, mx = -std::numeric_limits<double>::infinity();
  std::size_t count = 0;
  const unsigned period = interrupt_period(nn);  // the model table of a pair; its persons check by blocks
  unsigned tick = 0;
  for (std::size_t i = 0; i < ni; ++i)
    for (std::size_t j = i + 1; j < ni; ++j) {
      check_interrupt_every(tick, period);
      const double* pi = grid.probs.data() + i * nn;
      const double* pj = grid.probs.data() + j * nn;
      double p11 = 0.0, p01 = 0.0, p10 = 0.0;
      // Given the node the two items are independent, so each joint probability is a weighted sum
      // of products. The first digit belongs to item i: p01 is i wrong and j right.
      for (std::size_t g = 0; g < nn; ++g) {
        const double w = grid.weights[g];
        p11 += w * pi[g] * pj[g];
        p01 += w * (1.0 - pi[g]) * pj[g];
        p10 += w * pi[g] * (1.0 - pj[g]);
      }
      // The remainder makes the four cells sum to one; the floor covers rounding that would leave
      // it at zero or below.
      const double p00 = std::max(1.0 - p11 - p10 - p01, 1e-12);
      double o11 = 0, o10 = 0, o01 = 0, o00 = 0;
      std::size_t m = 0;
      for (std::size_t first = 0; first < n_persons; first += kPassBlock) {
        check_interrupt();
        const std::size_t end = std::min(n_persons, first + kPassBlock);
        for (std::size_t p = first; p < end; ++p) {
          if (!observed[p * ni + i] || !observed[p * ni + j]) continue;
          const bool a = y[p * ni + i] == 1.0, b = y[p * ni + j] == 1.0;
          (a ? (b ? o11 : o10) : (b ? o01 : o00)) += 1.0;
          ++m;
        }
      }
      // Pairs with under 20 common persons get NaN and stay out of the mean and the maximum.
      if (m < 20) {
        r.ratio.push_back(kNaN);
        continue;
      }
      const double md = static_cast<double>(m);
      double x2 = 0.0;
      // Both arrays must keep the same cell order (11, 10, 01, 00), since the loop matches them by
      // index.
      const double obs[4] = {o11, o10, o01, o00};
      const double prob[4] = {p11, p10, p01, p00};
      for (int c = 0; c < 4; ++c) {
        const double e = std::max(prob[c] * md, 1e-9);
        x2 += (obs[c] - e) * (obs[c] - e) / e;
      }
      // Rescales the excess over 3 df to a sample of 3000 and divides by df again, so pairs with
      // different m compare. With x2 = 9 and m = 1000: (6 * 3 + 3) / 3 = 7. With x2 = 3 the ratio
      // is 1 at any m.
      const double ratio = ((x2 - 3.0) * 3000.0 / md + 3.0) / 3.0;
      r.ratio.push_back(ratio);
      sum += ratio;
      ++count;
      if (ratio > mx) mx = ratio;
    }
  r.mean_ratio = count > 0 ? sum / static_cast<double>(count) : kNaN;
  r.max_ratio = count > 0 ? mx : kNaN;
  return r;
}

// The count s_x2 subtracts from the number of score groups to get df. Outside MIRT an item with a
// free slope in two latent dimensions has 2 + 2 = 4; for MIRT latent_dim is ignored.
std::size_t item_parameter_count(ModelType model, std::size_t latent_dim) {
  if (model == ModelType::MIRT) return 2;
  return (free_slopes(model) ? 2 : 1) + latent_dim;
}

Result<SX2Result> s_x2(const scoring::BankView& bank, std::span<const double> y, std::span<const bool> observed,
                       std::size_t n_persons, const scoring::PriorSpec& prior, const SX2Settings& st,
                       const std::optional<std::vector<double>>& weight) {
  OV_TRY(const std::size_t ni, scoring::validate_bank(bank));
  OV_CHECK(scoring::validate_prior(prior, bank.n_dims));
  if (!(std::isfinite(st.min_expected) && st.min_expected > 0.0)) return fail("min_expected must be finite and positive");
  if (!(std::isfinite(st.fdr_q) && st.fdr_q > 0.0 && st.fdr_q <= 1.0)) return fail("fdr_q must be finite and in (0, 1]");
  if (!(std::isfinite(st.min_effect) && st.min_effect >= 0.0)) return fail("min_effect must be finite and non-negative");
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_persons, ni, &cells)) return fail("n_persons * n_items overflows usize");
  if (observed.size() != y.size() || y.size() != cells)
    return fail("y and observed must both have length n_persons * n_items");
  // Asking for logs leaves grid.probs empty, so the code below may read only log_p0 and log_p1.
  OV_TRY(const IccNodeGrid grid, icc_nodes(bank, prior, st.q_theta, st.rule, true));
  for (std::size_t first = 0; first < cells; first += kPassBlock) {
    check_interrupt();
    const std::size_t end = std::min(cells, first + kPassBlock);
    for (std::size_t c = first; c < end; ++c)
      if (observed[c] && !(y[c] == 0.0 || y[c] == 1.0))
        return fail("s_x2 requires dichotomous (0/1) observed responses");
  }
  if (weight) {
    if (weight->size() != n_persons) return fail("person_weight length must match n_persons");
    // Weights only select persons in or out; fractional weights are refused because the score
    // tables are counts.
    if (!all_of_checked(std::span<const double>(*weight), [](double w) { return w == 0.0 || w == 1.0; }))
      return fail("person_weight must contain only finite 0/1 values");
  }
  const std::size_t nn = grid.n_nodes;
  const double k_par = static_cast<double>(item_parameter_count(bank.model, bank.latent_dim));

  SX2Result r;
  // Items that the loop below skips keep these NaN values: those alone on their dimension, or on
  // one with no qualifying person.
  r.statistic.assign(ni, kNaN);
  r.g2_statistic.assign(ni, kNaN);
  r.df.assign(ni, kNaN);
  r.p_value.assign(ni, kNaN);
  r.g2_p_value.assign(ni, kNaN);
  r.rms_residual.assign(ni, kNaN);
  r.flagged_bh.assign(ni, false);
  r.n_score_groups.assign(ni, 0);

  std::vector<std::size_t> items;
  std::vector<const double*> rows, rest_rows;
  struct Group {
    double n = 0, o = 0, ex = 0;
  };
  std::vector<Group> groups;
  // The node weights, and with them P(item correct) for the numerators, in logs.
  std::vector<double> log_weight(nn), log_numerator(nn);
  for (std::size_t g = 0; g < nn; ++g) log_weight[g] = std::log(grid.weights[g]);
  scoring::ScaledRow node_weight, numerator_weight;
  scoring::scaled_row_from_logs(log_weight.data(), nn, node_weight);
  unsigned tick = 0;
  for (std::size_t d = 0; d < bank.n_dims; ++d) {
    check_interrupt_every(tick, interrupt_period(ni));
    items.clear();
    for (std::size_t i = 0; i < ni; ++i)
      if (bank.factor_id[i] == d) items.push_back(i);
    const std::size_t m = items.size();
    // With a single item there is no score strictly between 0 and m, hence nothing to test.
    if (m < 2) continue;
    // os[j * (m+1) + s]: m(m + 1) cells, hundreds of millions for a long test, first touched in checked blocks.
    std::vector<double> ns(m + 1, 0.0), os = filled_checked(m * (m + 1), 0.0);
    std::size_t qualifying = 0;
    const unsigned person_period = interrupt_period(3 * m);
    for (std::size_t p = 0; p < n_persons; ++p) {
      check_interrupt_every(tick, person_period);
      if (weight && !((*weight)[p] > 0.0)) continue;
      // A summed score is comparable only over the same items, so one missing response on this
      // dimension drops the person here, though not on other dimensions.
      bool all = true;
      for (std::size_t i : items) all = all && observed[p * ni + i];
      if (!all) continue;
      ++qualifying;
      std::size_t s = 0;
      for (std::size_t i : items) s += y[p * ni + i] == 1.0 ? 1 : 0;
      ns[s] += 1.0;
      for (std::size_t jj = 0; jj < m; ++jj)
        if (y[p * ni + items[jj]] == 1.0) os[jj * (m + 1) + s] += 1.0;
    }
    if (qualifying == 0) continue;
    // The score distributions from ln P(0) and ln P(1) of the items, each score at its own scale: the
    // expectations are ratios of two such sums and stay exact where both lie below the double range.
    rows.resize(2 * m);
    // Rows interleave the two categories, category k of item jj at 2 * jj + k, the layout that the
    // rest-score copy below also relies on.
    for (std::size_t jj = 0; jj < m; ++jj) {
      rows[2 * jj] = grid.log_p0.data() + items[jj] * nn;
      rows[2 * jj + 1] = grid.log_p1.data() + items[jj] * nn;
    }
    const scoring::ScoreDistribution full = scoring::summed_score_distribution(rows, m, 2, nn);
    std::vector<scoring::Scaled> pis(m + 1);
    const unsigned score_period = interrupt_period(2 * nn);
    // pis[s] is the model probability of summed score s, the denominator of the conditional
    // expectations.
    for (std::size_t s = 0; s <= m; ++s) {
      check_interrupt_every(tick, score_period);
      pis[s] = scoring::weighted_sum(full.mantissas(s), full.scales(s), node_weight, nn);
    }
    for (std::size_t jj = 0; jj < m; ++jj) {
      check_interrupt();
      rest_rows.clear();
      for (std::size_t kk = 0; kk < m; ++kk)
        if (kk != jj) rest_rows.insert(rest_rows.end(), rows.begin() + 2 * kk, rows.begin() + 2 * kk + 2);
      const scoring::ScoreDistribution rest = scoring::summed_score_distribution(rest_rows, m - 1, 2, nn);
      const double* lpj = rows[2 * jj + 1];
      for (std::size_t g = 0; g < nn; ++g) log_numerator[g] = lpj[g] + log_weight[g];
      scoring::scaled_row_from_logs(log_numerator.data(), nn, numerator_weight);
      groups.clear();
      Group open;
      // Scores 0 and m are left out: there the item is surely wrong or surely right, so observed
      // and expected agree by construction.
      for (std::size_t s = 1; s < m; ++s) {
        check_interrupt_every(tick, score_period);
        // P(item correct | score s): the item is right and the others sum to s - 1, over the
        // probability of s. A score with no finite value is dropped together with its persons.
        double e = kNaN;
        if (pis[s].m > 0.0)
          e = scoring::scaled_ratio(
              scoring::weighted_sum(rest.mantissas(s - 1), rest.scales(s - 1), numerator_weight, nn), pis[s]);
        if (!std::isfinite(e)) continue;
        open.n += ns[s];
        open.o += os[jj * (m + 1) + s];
        open.ex += ns[s] * e;
        // A group closes once both expected correct and expected incorrect reach the minimum. With
        // min_expected = 1, a score with n = 2, e = 0.3 stays open (0.6 correct); adding n = 4, e
        // = 0.4 gives 2.2 and 3.8, and it closes.
        if (open.n > 0 && open.ex >= st.min_expected && open.n - open.ex >= st.min_expected) {
          groups.push_back(open);
          open = Group{};
        }
      }
      // Leftover top scores join the last closed group. If none ever closed they form the only
      // group, even below the minimum.
      if (open.n > 0) {
        if (groups.empty()) {
          groups.push_back(open);
        } else {
          groups.back().n += open.n;
          groups.back().o += open.o;
          groups.back().ex += open.ex;
        }
      }
      double x2 = 0.0, g2 = 0.0, ss = 0.0, ntot = 0.0;
      std::size_t used = 0;
      for (const Group& gr : groups) {
        if (!(gr.n > 0)) continue;
        const double o = gr.o / gr.n, e = gr.ex / gr.n;
        if (!(e > 0.0 && e < 1.0)) continue;
        // Correct and incorrect cells in one term: (o - e)^2 / e + (o - e)^2 / (1 - e) equals (o -
        // e)^2 / (e (1 - e)).
        x2 += gr.n * (o - e) * (o - e) / (e * (1.0 - e));
        double t = 0.0;
        // A zero share contributes nothing, the limit of t ln t; evaluating it would give 0 times
        // minus infinity, which is NaN.
        if (o != 0.0) t += o * std::log(o / e);
        if (1.0 - o != 0.0) t += (1.0 - o) * std::log((1.0 - o) / (1.0 - e));
        g2 += 2.0 * gr.n * t;
        ss += gr.n * (o - e) * (o - e);
        ntot += gr.n;
        ++used;
      }
      const std::size_t i = items[jj];
      r.statistic[i] = x2;
      r.g2_statistic[i] = g2;
      r.n_score_groups[i] = used;
      r.rms_residual[i] = ntot > 0 ? std::sqrt(ss / ntot) : kNaN;
      const double df = static_cast<double>(used) - k_par;
      // Six groups and four parameters leave df = 2. Below 1 the statistics are still reported,
      // but df and both p-values stay NaN.
      if (df >= 1.0) {
        r.df[i] = df;
        r.p_value[i] = chi2_sf(x2, df);
        r.g2_p_value[i] = chi2_sf(g2, df);
      }
    }
  }
  const std::vector<bool> mask = benjamini_hochberg(r.p_value, st.fdr_q);
  // A flag needs both a significant p-value after the adjustment and a residual of at least
  // min_effect, which keeps tiny misfit in large samples from being flagged.
  for (std::size_t i = 0; i < ni; ++i)
    r.flagged_bh[i] = mask[i] && std::isfinite(r.rms_residual[i]) && r.rms_residual[i] >= st.min_effect;
  return r;
}

}  // namespace ortavel_core::fitstats
