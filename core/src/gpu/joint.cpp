#include "gpu/joint.hpp"

namespace ortavel_core::gpu {

// No WebGPU runtime is linked into this build: the GPU path always declines.
std::optional<JointResult> neg_loglik_and_grad_gpu(std::span<const double>, std::optional<std::span<const bool>>,
                                                   std::span<const std::size_t>, const Params&, const ModelSpec&,
                                                   const PenaltySpec&) {
  return std::nullopt;
}

}  // namespace ortavel_core::gpu
