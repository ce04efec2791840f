// Limited-information fit of unidimensional graded / partial-credit banks: M2 on cumulative category
// indicators, and the pairwise K x K local-dependence tables.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fitstats/m2_kernels.hpp"

namespace ortavel_core::fitstats {

// The limits of polytomous M2 that depend on the item and category counts alone (at least 3 items
// and 2 categories, a positive df, the projection workspace); poly_m2 checks them first.
Status check_poly_m2_sizes(std::size_t n_items, std::size_t n_cat);

Result<M2Result> poly_m2(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                         std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                         std::span<const double> slope, std::span<const double> cat_params, PolyModel model,
                         std::size_t q_theta);

struct PolyLdResult {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<double> x2, g2, p_value, cramers_v, max_abs_std_resid;
  std::vector<std::size_t> n_pair;
  double df = 0.0;
};

// The category table (items x nodes x categories) and one result row per item pair, against the common
// table budget (2 items or more; fewer are left to poly_local_dependence's message).
Status check_local_dependence_sizes(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes);

Result<PolyLdResult> poly_local_dependence(std::span<const std::size_t> y,
                                           std::optional<std::span<const bool>> observed, std::size_t n_persons,
                                           std::size_t n_items, std::size_t n_cat, std::span<const double> slope,
                                           std::span<const double> cat_params, PolyModel model, std::size_t q_theta);

}  // namespace ortavel_core::fitstats
