/*
 * Simulates tests drawn from an item bank, one simulee after another. Each round picks an unused
 * item, draws a response at the true trait value, and rescores all responses so far; the new mean
 * steers the next adaptive choice and the new sd decides whether to stop. The log weights and bank
 * tables are computed once and shared by all rescorings, while the used flags and response lists
 * are reset for each simulee.
 */
#include "poly/cat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/information.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"
#include "rng.hpp"

namespace ortavel_core::poly {

Result<PolyCatResult> poly_cat_simulate(std::span<const double> true_theta, std::span<const double> slope,
                                        std::span<const double> cat_params, std::size_t n_items, std::size_t n_cat,
                                        double se_threshold, PolyModel model, std::size_t q_theta,
                                        std::size_t min_items, std::size_t max_items, bool adaptive,
                                        std::uint64_t seed) {
  if (n_cat < 2) return fail("n_cat must be >= 2");
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, n_items, n_cat, model));
  if (n_items < 2) return fail("CAT needs a bank of at least 2 items");
  const std::size_t n_sim = true_theta.size();
  // No item is given twice, so the bank size also caps the test. This cap wins over min_items when
  // that is larger.
  const std::size_t length = std::min(n_items, max_items);
  const bool runs = n_sim != 0 && length != 0;
  // Every simulee is rescored after its first item, so an unsupported rule fails the call exactly as
  // the scorer would at that first rescoring (a call that scores nobody never does); its node cap
  // comes before the pass over the simulees.
  std::optional<quadrature::GaussHermiteRule> rule;
  if (runs) {
    OV_TRY(rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
    OV_CHECK(detail::check_table_budget(n_items, n_cat, rule->nodes.size()));
  }
  unsigned theta_tick = 0;
  for (double t : true_theta) {
    check_interrupt_every(theta_tick);
    if (!std::isfinite(t)) return fail("true_theta must be finite");
  }

  PolyCatResult out;
  out.theta_eap.assign(n_sim, 0.0);
  // An infinite sd with n_used 0 marks a simulee who was given no item, as when max_items is 0.
  out.theta_sd.assign(n_sim, std::numeric_limits<double>::infinity());
  out.n_used.assign(n_sim, 0);
  if (!runs) return out;

  // The bank tables are built once for all rescorings.
  const std::span<const double> nodes = rule->nodes;
  const std::size_t n_nodes = nodes.size();
  const std::vector<double> log_w = detail::log_weights(rule->weights);
  const std::size_t m = n_cat - 1;
  const std::vector<double> tables = detail::bank_tables(model, slope, cat_params, n_items, n_cat, nodes);

  // The stream runs on across simulees, so each one's draws depend on how many items the earlier
  // ones took. An item costs one draw in adaptive mode and two in random mode.
  Lcg64 rng(std::max<std::uint64_t>(seed, 1));
  std::vector<char> used(n_items);
  std::vector<std::size_t> admin_items, admin_cats, pool;
  admin_items.reserve(length);
  admin_cats.reserve(length);
  pool.reserve(n_items);
  std::vector<double> work(n_nodes), logp(n_cat), intercepts(n_cat), scores(n_cat);
  for (std::size_t k = 0; k < n_cat; ++k) scores[k] = static_cast<double>(k);

  unsigned tick = 0;
  const unsigned period = interrupt_period(8 * n_cat);
  for (std::size_t s = 0; s < n_sim; ++s) {
    check_interrupt();
    const double truth = true_theta[s];
    std::fill(used.begin(), used.end(), 0);
    admin_items.clear();
    admin_cats.clear();
    double est = 0.0, sd = std::numeric_limits<double>::infinity();
    std::size_t count = 0;
    // Written as a negated comparison so that a NaN sd counts as not yet precise enough and
    // testing goes on.
    while (count < min_items || !(sd < se_threshold)) {
      std::size_t pick = n_items;
      if (adaptive) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n_items; ++j) {
          check_interrupt_every(tick, period);
          if (used[j]) continue;
          const double info = poly_item_information(cat_params.subspan(j * m, m), model, est, slope[j]);
          // The strict comparison gives ties to the lowest index and never lets a NaN win.
          if (info > best) {
            best = info;
            pick = j;
          }
        }
        if (pick == n_items) {  // no finite information (a NaN estimate): take the first free item
          for (std::size_t j = 0; j < n_items && pick == n_items; ++j)
            if (!used[j]) pick = j;
        }
      } else {
        pool.clear();
        for (std::size_t j = 0; j < n_items; ++j) {
          check_interrupt_every(tick, period);
          if (!used[j]) pool.push_back(j);
        }
        const double u = rng.uniform();
        const std::size_t left = pool.size();
        // With 5 items left, u = 0.6 gives floor(3.0) and so pool[3]. The clamp keeps the index
        // inside the pool should the product round up to its size. The pool is never empty here,
        // because the loop ends once length items are used.
        pick = pool[std::min(left - 1, static_cast<std::size_t>(std::floor(u * static_cast<double>(left))))];
      }

      // The response depends on the true value, not on the estimate that guided the choice.
      item_logprobs_into(model, cat_params.subspan(pick * m, m), truth * slope[pick], logp, intercepts, scores);
      const double u = rng.uniform();
      // The last category is the default in case rounding leaves the summed probabilities just
      // below u. With probabilities 0.2, 0.5 and 0.3 and u = 0.6, the running sum passes u at 0.7
      // and category 1 is drawn.
      std::size_t cat = n_cat - 1;
      double run = 0.0;
      for (std::size_t k = 0; k < n_cat; ++k) {
        run += std::exp(logp[k]);
        if (u <= run) {
          cat = k;
          break;
        }
      }

      used[pick] = 1;
      // Keeps the items in ascending order with their categories alongside: items {2, 7} and
      // categories {1, 0} become {2, 5, 7} and {1, 2, 0} after item 5 is answered in category 2.
      // The categories go first because inserting into admin_items invalidates the iterator their
      // offset comes from.
      const auto at = std::lower_bound(admin_items.begin(), admin_items.end(), pick);
      admin_cats.insert(admin_cats.begin() + (at - admin_items.begin()), cat);
      admin_items.insert(at, pick);
      detail::person_posterior(log_w, tables.data(), n_cat, detail::PersonCells{admin_items, admin_cats}, work);
      const auto [mean, post_sd] = detail::posterior_mean_sd(work, nodes);
      est = mean;
      sd = post_sd;
      ++count;
      if (count == length) break;
    }
    out.theta_eap[s] = est;
    out.theta_sd[s] = sd;
    out.n_used[s] = count;
  }
  return out;
}

}  // namespace ortavel_core::poly
