// Person fit for ordered polytomous items: l_z / l_z* at the EAP estimate of a graded or
// partial-credit bank, Emons' model-free U3poly and its parametric-bootstrap cutoff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

struct PolyPersonFitResult {
  std::vector<double> lz, lz_star, theta_eap;
  std::vector<bool> flagged;
};

Result<PolyPersonFitResult> poly_person_fit(std::span<const std::size_t> y,
                                            std::optional<std::span<const bool>> observed, std::size_t n_persons,
                                            std::size_t n_items, std::size_t n_cat, std::span<const double> slope,
                                            double prior_mean, double prior_sd, double flag_threshold,
                                            std::span<const double> cat_params, PolyModel model,
                                            std::size_t q_theta);

struct U3PolyResult {
  std::vector<double> u3poly;
  std::vector<std::size_t> total_score;
  std::vector<bool> flagged;
};

// The category count of U3poly (at least 2, at most the cap): the entry checks it before it converts the
// responses.
Status check_u3_categories(std::size_t n_cat);
Result<U3PolyResult> u3_poly_person_fit(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                        std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                        bool has_cutoff, double cutoff);

Result<double> u3_poly_bootstrap_cutoff(std::size_t n_persons, std::size_t n_items, std::size_t n_cat,
                                        std::span<const double> slope, std::span<const double> cat_params,
                                        PolyModel model, double alpha, std::size_t n_rep, std::uint64_t seed);

}  // namespace ortavel_core::poly
