// GPU plausible-value pass: draws from each person's grid posterior with a host-made uniform stream.
// Returns all n_persons x n_draws x n_dims values, or no value when the pass declines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ortavel_core::gpu_plausible {

struct PlausibleGpuRequest {
  std::span<const double> logp0;
  std::span<const double> logp1;
  std::span<const double> c0;
  std::span<const double> theta_log_weights;
  std::span<const double> xi_log_weights;
  std::span<const double> theta_nodes;
  std::span<const double> prior_mean;
  std::span<const double> prior_sd;
  std::span<const std::size_t> factor_id;
  std::span<const std::uint32_t> pos_off;
  std::span<const std::uint32_t> pos_items;
  std::span<const std::uint32_t> miss_off;
  std::span<const std::uint32_t> miss_items;
  std::span<const double> uniforms;  // n_persons x n_draws x (n_dims + 1)
  std::size_t n_persons = 0;
  std::size_t n_items = 0;
  std::size_t n_dims = 0;
  std::size_t n_theta = 0;
  std::size_t n_xi = 0;
  std::size_t n_draws = 0;
};

std::optional<std::vector<double>> plausible_values_gpu(const PlausibleGpuRequest& request);

}  // namespace ortavel_core::gpu_plausible
