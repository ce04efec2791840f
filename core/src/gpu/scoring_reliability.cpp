#include "gpu/scoring_reliability.hpp"

namespace ortavel_core::gpu_scoring {

// No WebGPU runtime is linked into this build: the reliability pass always declines.
std::optional<std::vector<double>> empirical_reliability_gpu(std::span<const double>, std::span<const double>,
                                                             std::size_t, std::size_t) {
  return std::nullopt;
}

}  // namespace ortavel_core::gpu_scoring
