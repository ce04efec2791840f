// Subscore added value (classical test theory PRMSE comparison) and the residual interaction map
// (persons and items placed in a common space by the SVD of centred residuals).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::subscores {

double cronbach_alpha(const std::vector<std::span<const double>>& rows, std::span<const std::size_t> items);

struct SubscoreResult {
  std::vector<double> alpha;
  std::vector<double> corr;               // (K + 1)^2
  std::vector<double> disattenuated_corr; // K^2
  std::vector<double> prmse_s, prmse_x, prmse_sx, tau, beta, gamma;
  std::vector<bool> added_value_s, added_value_sx;
  std::vector<double> observed;  // n_persons x K
  std::vector<double> total;
  std::vector<double> subscore_s, subscore_x, subscore_sx;
  double alpha_total = 0.0;
};

Result<SubscoreResult> subscores(const std::vector<std::span<const double>>& rows,
                                 std::span<const std::size_t> groups);

}  // namespace ortavel_core::subscores

namespace ortavel_core::interaction_map {

struct InteractionMap {
  std::vector<std::size_t> person_indices, item_indices;
  std::size_t scored_person_count = 0, scored_item_count = 0;
  std::vector<double> person_coordinates, item_coordinates, singular_values, axis_shares;
  std::vector<double> residual, distance, reconstruction, unexplained;
  std::vector<std::optional<double>> cross_share;
  std::size_t axis_count = 0;
};

Status validate_factorization_workspace(std::size_t persons, std::size_t items, std::size_t axes);

Result<InteractionMap> residual_interaction_map(std::span<const double> observed, std::span<const double> expected,
                                                std::size_t rows, std::size_t cols, std::size_t axis_count);

}  // namespace ortavel_core::interaction_map
