// GPU EAP scoring pass of a frozen bank over the theta-by-latent-node grid of one context, on the
// marginal GPU context. Returns the complete scores, or no value when the pass declines (no context,
// more than 8 trait dimensions or latent coordinates, a theta rule above 41 nodes, a size beyond the
// 32-bit kernel or the device limits, a device error, or a non-finite read-back); the caller then
// scores on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/limits.hpp"

namespace ortavel_core::gpu_marginal {

struct GpuScoreInputs {
  std::span<const double> logp0;       // n_items x q_t x n_x
  std::span<const double> logp1;       // n_items x q_t x n_x
  std::span<const double> c0;          // n_dims x q_t x n_x
  std::span<const double> t_logw;      // q_t
  std::span<const double> x_logw;      // n_x
  std::span<const double> t_nodes;     // q_t, unscaled
  std::span<const double> x_grid;      // n_x x latent_dim
  std::span<const double> prior_mean;  // n_dims
  std::span<const double> prior_sd;    // n_dims
  std::span<const std::size_t> factor_id;
  std::span<const std::uint32_t> pos_off;  // n_persons + 1
  std::span<const std::uint32_t> pos_items;
  std::span<const std::uint32_t> miss_off;  // n_persons + 1
  std::span<const std::uint32_t> miss_items;
  std::size_t n_persons = 0;
  std::size_t n_items = 0;
  std::size_t n_dims = 0;
  std::size_t latent_dim = 0;
  std::size_t q_t = 0;
  std::size_t n_x = 0;
};

struct GpuEapOutput {
  std::vector<double> theta_eap;  // n_persons x n_dims
  std::vector<double> theta_sd;   // n_persons x n_dims
  std::vector<double> xi_eap;     // n_persons x latent_dim
  std::vector<double> loglik;     // n_persons
};

// Trait dimensions and latent coordinates the kernel holds sums for.
inline constexpr std::size_t kMaxScoreDims = 8;

struct ScoreSizes {
  std::size_t n_persons = 0, n_items = 0, n_dims = 0, latent_dim = 0, q_t = 0, n_x = 0;
  std::size_t n_positive = 0, n_missing = 0;  // list entries
  std::size_t max_positive = 0, max_missing = 0;  // the longest list of one person
};

// Whether a pass of these sizes fits the kernel (n_dims and latent_dim at most 8, q_t at most 41,
// every count and index in 32 bits) and the device (storage buffers, binding and buffer sizes,
// workgroups per dimension, the kernel's loops).
bool score_fits(const gpu::DeviceLimits& limits, const ScoreSizes& sizes);

// The four read-backs (theta_eap, theta_sd, xi_eap, loglik) widened to f64, or none when one holds
// a value that is not finite.
std::optional<GpuEapOutput> finish_scores(std::span<const std::vector<float>, 4> read);

std::optional<GpuEapOutput> score_eap_gpu(const GpuScoreInputs& in);

}  // namespace ortavel_core::gpu_marginal
