// GPU EAP scoring pass of a frozen bank over the theta-by-latent-node grid of one context. Returns the
// complete scores, or no value when the pass declines (the caller then scores on the CPU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

std::optional<GpuEapOutput> score_eap_gpu(const GpuScoreInputs& in);

}  // namespace ortavel_core::gpu_marginal
