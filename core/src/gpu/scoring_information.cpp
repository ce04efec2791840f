#include "gpu/scoring_information.hpp"

namespace ortavel_core::gpu_scoring {

// No WebGPU runtime is linked into this build: the information pass always declines.
std::optional<InformationOutput> bank_information_gpu(const InformationRequest&) { return std::nullopt; }

}  // namespace ortavel_core::gpu_scoring
