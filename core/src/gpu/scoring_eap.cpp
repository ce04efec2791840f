#include "gpu/scoring_eap.hpp"

namespace ortavel_core::gpu_marginal {

// No WebGPU runtime is linked into this build: the scoring pass always declines.
std::optional<GpuEapOutput> score_eap_gpu(const GpuScoreInputs&) { return std::nullopt; }

}  // namespace ortavel_core::gpu_marginal
