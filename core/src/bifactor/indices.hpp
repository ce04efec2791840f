// Model-based indices of a standardized bifactor solution: explained common variance (ECV) family,
// omega total / hierarchical per factor, construct replicability H, PUC and the strict-pattern test.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::bifactor_indices {

struct BifactorIndicesConfig {
  std::size_t n_items = 0;
  std::size_t n_factors = 0;
  std::size_t general_factor = 0;
  double zero_tolerance = 0.0;  // a loading is active when |loading| > zero_tolerance
};

struct BifactorIndicesResult {
  std::vector<std::size_t> factor_item_counts;
  bool is_strict_bifactor = false;
  std::optional<double> puc;
  std::vector<double> ecv_ss, ecv_sg, ecv_gs, item_ecv;
  std::vector<double> omega_total, omega_hierarchical, construct_replicability;
};

// n_items * n_factors, or the first settings failure.
Result<std::size_t> validate_config(const BifactorIndicesConfig& config);

Result<BifactorIndicesResult> bifactor_indices(std::span<const double> loadings, std::span<const double> uniquenesses,
                                               const BifactorIndicesConfig& config);

double strict_bifactor_puc(std::span<const std::size_t> factor_item_counts, std::size_t n_items,
                           std::size_t general_factor);

Result<BifactorIndicesResult> bifactor_latent_response_indices_from_logit_slopes(std::span<const double> logit_slopes,
                                                                                 const BifactorIndicesConfig& config);

}  // namespace ortavel_core::bifactor_indices
