/*
 * Scores each person by the mean and standard deviation of their posterior over a Gauss-Hermite
 * grid. Arguments are checked first, cheapest before those that walk the data, and the first
 * failure is returned without scores. The item bank is then tabulated once as log-probabilities,
 * the responses are packed per person, and one work buffer is refilled for every person.
 */
#include "poly/eap.hpp"

#include <algorithm>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "poly/em_common.hpp"
#include "poly/items.hpp"
#include "quadrature.hpp"

namespace ortavel_core::poly {

Result<PolyEapScores> score_poly_eap(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                     std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                     std::span<const double> slope, std::span<const double> cat_params,
                                     PolyModel model, std::size_t q_theta) {
  if (n_cat < 2) return fail("n_cat must be >= 2");
  OV_TRY(const std::size_t n_cells, checked_mul_usize(n_persons, n_items, "n_persons * n_items overflows usize"));
  if (y.size() != n_cells) return fail("y must have length n_persons * n_items");
  if (observed && observed->size() != y.size()) return fail("observed must have length n_persons * n_items");
  OV_TRY(const quadrature::GaussHermiteRule rule, quadrature::require_gh_rule_unidim(q_theta, "q_theta"));
  OV_CHECK(detail::check_table_budget(n_items, n_cat, rule.nodes.size()));
  OV_CHECK(validate_poly_item_parameters(slope, cat_params, n_items, n_cat, model));
  unsigned tick = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    check_interrupt_every(tick, interrupt_period(1));
    // Codes in unobserved cells are not checked, so they may hold any value; ResponseCells::build
    // skips the same cells, and none of them reaches a table index.
    if (observed && !(*observed)[i]) continue;
    if (y[i] >= n_cat) return fail(format("observed responses must be categories in 0..{}; y[{}]={}", n_cat - 1, i, y[i]));
  }
  const std::span<const double> nodes = rule.nodes;
  const std::size_t n_nodes = nodes.size();
  const std::vector<double> log_w = detail::log_weights(rule.weights);

  const std::vector<double> tables = detail::bank_tables(model, slope, cat_params, n_items, n_cat, nodes);

  const detail::ResponseCells cells = detail::ResponseCells::build(y, observed, n_persons, n_items);
  std::vector<double> work(n_nodes);
  PolyEapScores out;
  out.theta_eap = filled_checked(n_persons, 0.0);
  out.theta_sd = filled_checked(n_persons, 0.0);
  const unsigned period = interrupt_period(n_items * n_nodes);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    // Overwrites work with this person's normalised weights, which posterior_mean_sd must read
    // before the next person. Someone with no observed response keeps the rule's own weights, so
    // the scores are those of the prior.
    detail::person_posterior(log_w, tables.data(), n_cat, cells.person(p), work);
    const auto [mean, sd] = detail::posterior_mean_sd(work, nodes);
    out.theta_eap[p] = mean;
    out.theta_sd[p] = sd;
  }
  return out;
}

}  // namespace ortavel_core::poly
