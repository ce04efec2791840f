// Observed-information standard errors of the single-group bifactor graded model by the Oakes
// identity: I = -(symmetric part of d2Q/dx'2 + d2Q/dx' dx), the mixed term by forward differences of
// the analytic Q gradient with the posterior recomputed at perturbed parameters (CPU E-steps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "result.hpp"

namespace ortavel_core::bifactor_oakes {

struct BifactorOakesConfig {
  std::size_t q_general = 21;
  std::size_t q_specific = 11;
  double fd_step = 1e-4;
};

struct BifactorOakesOutput {
  std::vector<std::string> labels;
  std::vector<double> information;
  std::optional<std::vector<double>> vcov;
  std::optional<std::vector<double>> se;
  std::optional<std::string> non_pd_reason;
  bool positive_definite = false;
};

// Inverse of a symmetric positive definite matrix (lower triangle read) by its Cholesky factor.
Result<std::vector<double>> cholesky_inverse(std::span<const double> a, std::size_t n);

// The checks that read no data: the settings, then those of bifactor_grm::check_sizes; the entry makes
// them before it converts the responses.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t specific_map_size,
                   std::size_t n_persons, std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                   const BifactorOakesConfig& config);

Result<BifactorOakesOutput> bifactor_oakes_se(std::span<const double> a_general, std::span<const double> a_specific,
                                              std::span<const double> threshold, std::span<const std::size_t> y,
                                              const bifactor_grm::Mask& observed,
                                              std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                              std::size_t n_items, std::size_t n_specific, std::size_t n_cat,
                                              const BifactorOakesConfig& config);

}  // namespace ortavel_core::bifactor_oakes
