// GPU information pass of the scoring module: item and test information of a frozen bank at many
// points. Returns the complete result, or no value when the GPU path declines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/limits.hpp"

namespace ortavel_core::gpu_scoring {

struct InformationRequest {
  std::span<const double> alpha;
  std::span<const double> b;
  std::span<const double> zeta;            // n_items x latent_dim
  std::span<const std::size_t> factor_id;  // n_items
  std::span<const double> theta;           // n_points x n_dims
  std::span<const double> xi;              // n_points x latent_dim
  std::size_t n_points = 0;
  std::size_t n_items = 0;
  std::size_t n_dims = 0;
  std::size_t latent_dim = 0;
  double gamma = 0.0;  // exp(tau) for the distance kind, else 0
  double eps_distance = 0.0;
  std::uint32_t interaction_kind = 0;  // 0 none, 1 distance, 2 inner product
  bool free_slopes = true;
};

struct InformationOutput {
  std::vector<double> item_info;  // n_points x n_items
  std::vector<double> test_info;  // n_points x n_dims
};

std::optional<InformationOutput> bank_information_gpu(const InformationRequest& request);

// The host-side steps of the pass (tests run them with other limits and read-back values):
// the counts and every index the kernels form in 32 bits, and the request's lengths, checked
// before the context is fetched;
bool information_counts_ok(std::size_t n_points, std::size_t n_items, std::size_t n_dims, std::size_t latent_dim);
bool information_request_ok(const InformationRequest& request);
// the storage buffers, buffer sizes, workgroup counts and the kernels' loops against the device's limits;
bool information_fits(const InformationRequest& request, const gpu::DeviceLimits& limits);
// the read-back values: complete when every value is finite and not negative.
std::optional<InformationOutput> finish_information(std::vector<double> item_info, std::vector<double> test_info);

}  // namespace ortavel_core::gpu_scoring
