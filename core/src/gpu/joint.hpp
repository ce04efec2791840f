// GPU joint likelihood. Returns a complete result, or no value when the GPU path declines.
#pragma once

#include <optional>
#include <span>

#include "lib/latent.hpp"

namespace ortavel_core::gpu {

std::optional<JointResult> neg_loglik_and_grad_gpu(std::span<const double> y,
                                                   std::optional<std::span<const bool>> mask,
                                                   std::span<const std::size_t> factor_id, const Params& params,
                                                   const ModelSpec& spec, const PenaltySpec& penalty);

}  // namespace ortavel_core::gpu
