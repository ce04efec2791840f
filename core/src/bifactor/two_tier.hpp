// Two-tier graded response model: correlated primary dimensions (tensor Gauss-Hermite grid,
// re-weighted to the correlation matrix Phi) plus at most one orthogonal specific factor per item,
// integrated block by block inside each primary grid point. Bock-Aitkin EM from deterministic starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bifactor/bifactor_grm.hpp"
#include "result.hpp"

namespace ortavel_core::two_tier_grm {

using bifactor_grm::Mask;

struct TwoTierConfig {
  std::size_t q_primary = 15;
  std::size_t q_specific = 11;
  std::size_t max_iter = 500;
  double tol = 1e-6;
  std::size_t n_starts = 1;
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  std::size_t newton_iter = 10;
  double ridge = 1e-8;
};

struct Validated {
  std::vector<std::vector<std::size_t>> item_primaries;
  std::vector<std::vector<std::size_t>> blocks;
  std::vector<std::size_t> free_items;
  std::vector<std::optional<std::size_t>> item_specific;
  std::size_t n_persons = 0, n_items = 0, n_primary = 0, n_specific = 0, n_cat = 0, n_thresholds = 0;
  std::size_t grid_size = 0;
};

struct ItemParams {
  std::vector<double> a_primary;  // n_primary, 0 where the item does not load
  std::optional<double> a_specific;
  std::vector<double> thresholds;
};

struct TwoTierGrmFit {
  std::vector<double> a_primary, a_specific, threshold, phi, theta_p_eap, theta_p_sd;
  std::vector<std::size_t> category_counts;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::string termination_reason;
  double final_loglik_change = 0.0;
  std::size_t best_start = 0;
  std::size_t n_parameters = 0;
};

// The checks of validate that read no data (counts, settings, node, grid and table caps, lengths), in
// its order; the entry makes them before it converts the responses.
Status check_sizes(std::size_t y_size, std::optional<std::size_t> observed_size, std::size_t primary_map_size,
                   std::size_t specific_map_size, std::size_t n_persons, std::size_t n_items, std::size_t n_primary,
                   std::size_t n_specific, std::size_t n_cat, const TwoTierConfig& config);

Result<Validated> validate(std::span<const std::size_t> y, const Mask& observed, std::span<const std::uint8_t> primary_map,
                           std::span<const std::int32_t> specific_map, std::size_t n_persons, std::size_t n_items,
                           std::size_t n_primary, std::size_t n_specific, std::size_t n_cat,
                           const TwoTierConfig& config);

// Start values of start s (start 0 draws nothing from the stream).
std::vector<ItemParams> initial_params(const Validated& v, std::span<const std::size_t> y, const Mask& observed,
                                       std::size_t start, bifactor_grm::detail::StartStream& rng);

// Items loading primary p, ascending.
std::vector<std::size_t> items_loading_primary(const Validated& v, std::size_t p);

Result<TwoTierGrmFit> fit_two_tier_grm(std::span<const std::size_t> y, const Mask& observed,
                                       std::span<const std::uint8_t> primary_map,
                                       std::span<const std::int32_t> specific_map, std::size_t n_persons,
                                       std::size_t n_items, std::size_t n_primary, std::size_t n_specific,
                                       std::size_t n_cat, const TwoTierConfig& config);

}  // namespace ortavel_core::two_tier_grm
