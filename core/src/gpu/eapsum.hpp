// GPU summed-score passes: the EAP-sum table build and the table lookup. Each returns its complete
// result, or no value when the GPU path declines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "scoring/eapsum.hpp"

namespace ortavel_core::gpu_eapsum {

// logp1: n_items x n_theta x n_xi (one context). Tables in dimension order.
std::optional<std::vector<scoring::EapSumTable>> eapsum_tables_gpu(
    std::span<const std::size_t> factor_id, std::span<const double> logp1, std::span<const double> theta_log_weights,
    std::span<const double> xi_log_weights, std::span<const double> theta_nodes, std::span<const double> prior_mean,
    std::span<const double> prior_sd, std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi);

struct LookupOutput {
  std::vector<double> theta_eap;  // n_persons x n_dims
  std::vector<double> theta_sd;   // n_persons x n_dims
};

// tables: validated, one per dimension in any order.
std::optional<LookupOutput> score_eapsum_gpu(std::span<const double> y, std::span<const std::size_t> factor_id,
                                             std::span<const scoring::EapSumTable> tables, std::size_t n_persons,
                                             std::size_t n_items, std::size_t n_dims);

}  // namespace ortavel_core::gpu_eapsum
