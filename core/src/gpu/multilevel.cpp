#include "gpu/multilevel.hpp"

namespace ortavel_core::gpu_multilevel {

// No WebGPU runtime is linked into this build: the score pass always declines. The shader it will
// dispatch is multilevel_person_scores.wgsl beside this file.
std::optional<std::pair<std::vector<double>, std::vector<double>>> person_irt_scores_gpu(
    std::span<const double>, std::span<const double>, std::span<const double>, std::span<const double>,
    std::size_t, std::size_t) {
  return std::nullopt;
}

}  // namespace ortavel_core::gpu_multilevel
