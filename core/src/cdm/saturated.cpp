// DINA/DINO and saturated G-DINA by marginal EM over a free profile distribution.
#include <algorithm>
#include <bit>
#include <cmath>

#include "cdm/estep.hpp"

namespace ortavel_core::cdm {

// The item object owns slip and guess, and the EM changes them in place through the lambdas that
// capture it by reference. Each round turns them into a log table, runs the E-step and updates
// them from the counts, so they are moved into the result only after the EM has returned.
Result<CdmResult> fit_cdm(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                          std::size_t n_attributes, CdmModel model, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const auto masks = row_masks(q, J, K);
  const auto group = group_table(masks, L);
  const auto codes = detail::response_codes(y, observed);
  detail::SlipGuessItems items(masks, detail::codes_seen(codes, N, J), model == CdmModel::Dino, config);
  detail::ProfileEStep estep(codes, N, J, L, group.data(), masks, items.cells);
  detail::FreeFit fit = detail::run_free_em(
      estep, N, K, config, [&](std::span<double> tab) { items.log_table(tab, config.eps); },
      [&](std::span<const double> counts) { items.m_step(counts, config); }, items.params(),
      [&] { items.project(config); });
  CdmResult out;
  out.model = model;
  out.slip = std::move(items.slip);
  out.guess = std::move(items.guess);
  detail::move_common(out, fit);
  // One slip and one guess per item, plus L - 1 free profile probabilities because they sum to
  // one: 20 items and 3 attributes give 40 + 8 - 1 = 47.
  out.n_parameters = 2 * J + L - 1;
  return out;
}

Result<GdinaResult> fit_gdina(Reals y, Bools observed, Bytes q, std::size_t n_persons, std::size_t n_items,
                              std::size_t n_attributes, const CdmConfig& config) {
  OV_CHECK(validate(y, observed, q, n_persons, n_items, n_attributes, config));
  const std::size_t N = n_persons, J = n_items, K = n_attributes, L = std::size_t{1} << K;
  const auto masks = row_masks(q, J, K);
  const auto group = group_table(masks, L);
  const auto codes = detail::response_codes(y, observed);
  detail::GdinaItems items(masks, detail::codes_seen(codes, N, J), config);
  detail::ProfileEStep estep(codes, N, J, L, group.data(), masks, items.cells());
  detail::FreeFit fit = detail::run_free_em(
      estep, N, K, config, [&](std::span<double> tab) { items.log_table(tab, config.eps); },
      [&](std::span<const double> counts) { items.m_step(counts, config); }, items.params(),
      [&] { items.project(config.eps); });
  GdinaResult out;
  out.item_off = std::move(items.item_off);
  out.item_prob = std::move(items.prob);
  out.k_required = std::move(items.k_required);
  detail::move_common(out, fit);
  // The transform works in place, so it runs on a copy and item_prob stays on the probability
  // scale. The offsets are read from out because items has already given them up. A one-attribute
  // item with probabilities 0.2 and 0.8 gets deltas 0.2 and 0.6.
  out.item_delta = out.item_prob;
  moebius_in_place(out.item_delta, out.item_off, out.k_required);
  // item_off[J] is the end of the last item's cells, hence the total number of item probabilities.
  out.n_parameters = L - 1 + out.item_off[J];
  return out;
}

}  // namespace ortavel_core::cdm
