#include "gpu/scoring_plausible.hpp"

namespace ortavel_core::gpu_plausible {

// No WebGPU runtime is linked into this build: the plausible-value pass always declines.
std::optional<std::vector<double>> plausible_values_gpu(const PlausibleGpuRequest&) { return std::nullopt; }

}  // namespace ortavel_core::gpu_plausible
