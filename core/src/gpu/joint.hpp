// GPU joint likelihood on the shared context: a complete result (penalty included), or no value when
// the GPU path declines (no shared context, a size beyond the 32-bit kernels or the device limits, a
// device error, or a non-finite read-back). The dispatcher checks adapter_allowed(device) first.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "gpu/limits.hpp"
#include "lib/latent.hpp"

namespace ortavel_core::gpu {

std::optional<JointResult> neg_loglik_and_grad_gpu(std::span<const double> y,
                                                   std::optional<std::span<const bool>> mask,
                                                   std::span<const std::size_t> factor_id, const Params& params,
                                                   const ModelSpec& spec, const PenaltySpec& penalty);

// The host-side check of the pass (tests run it with other limits): the 32-bit counts and indices of
// n_persons x n_items cells, the buffers, the workgroup counts and the kernels' loops.
bool joint_fits(std::size_t n_persons, std::size_t n_items, std::size_t n_dims, std::size_t latent_dim,
                const DeviceLimits& limits);

}  // namespace ortavel_core::gpu
