// EAP scoring against a fixed unidimensional polytomous bank under a standard normal prior.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

struct PolyEapScores {
  std::vector<double> theta_eap;  // one per person
  std::vector<double> theta_sd;   // posterior standard deviations
};

// y: category codes, person-major (person i, item j at i * n_items + j); observed: optional mask of y's
// length. Validation order and messages: "n_cat must be >= 2"; "n_persons * n_items overflows usize";
// "y must have length n_persons * n_items"; "observed must have length n_persons * n_items";
// require_gh_rule_unidim(q_theta, "q_theta") (its node cap before any pass over the data);
// validate_poly_item_parameters; "observed responses must be categories in 0..{n_cat-1}; y[{idx}]={v}".
Result<PolyEapScores> score_poly_eap(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                     std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                     std::span<const double> slope, std::span<const double> cat_params,
                                     PolyModel model, std::size_t q_theta);

}  // namespace ortavel_core::poly
