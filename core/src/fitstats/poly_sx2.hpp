// Generalized S-X2 item fit of unidimensional graded / partial-credit items by summed-score bands.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

struct PolySX2Result {
  std::vector<double> statistic, df, p_value;
  std::vector<std::size_t> n_cells;
};

// The tables that the item, category and node counts size alone, against the common table budget:
// the observed counts (items x summed scores x categories, summed scores n_items (n_cat - 1) + 1) and
// the summed-score likelihoods (summed scores x nodes). Counts below 2 are left to poly_s_x2's messages.
Status check_poly_sx2_sizes(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes);

Result<PolySX2Result> poly_s_x2(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                std::span<const double> slope, double min_expected,
                                std::span<const double> cat_params, PolyModel model, std::size_t q_theta);

}  // namespace ortavel_core::poly
