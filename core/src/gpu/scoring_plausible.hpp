// GPU plausible-value pass: draws from each person's grid posterior with a host-made uniform stream.
// Returns all n_persons x n_draws x n_dims values, or no value when the pass declines. The pass has its
// own context (7 storage buffers per stage: small arrays share a binding, each at an offset in the
// uniform record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/limits.hpp"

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

// The host-side steps of the pass (tests run them with other limits and read-back values):
// the counts and every index the kernels form in 32 bits (the work buffers, the stream, the
// tables), and the request's lengths and lists (also the lengths of the bindings that hold several of
// them), checked before the context is fetched;
bool plausible_counts_ok(std::size_t n_persons, std::size_t n_items, std::size_t n_dims, std::size_t n_theta,
                         std::size_t n_xi, std::size_t n_draws);
bool plausible_request_ok(const PlausibleGpuRequest& request);
// the storage buffers, buffer sizes, workgroup counts and the kernels' loops against the device's
// limits;
bool plausible_fits(const PlausibleGpuRequest& request, const gpu::DeviceLimits& limits);
// the read-back draws: complete when every value is finite and within (|g| + 1) x 2e-5 of a grid
// value g = prior_mean[d] + prior_sd[d] x theta_nodes[k] of its dimension.
std::optional<std::vector<double>> finish_plausible(std::vector<double> values, const PlausibleGpuRequest& request);

}  // namespace ortavel_core::gpu_plausible
