// No GPU runtime in this build: the reduced bifactor E-step always declines.
#include "gpu/bifactor.hpp"

namespace ortavel_core::gpu_bifactor {

std::optional<ReducedEstepOutputs> e_step_reduced_gpu(const ReducedEstepInputs&) { return std::nullopt; }

}  // namespace ortavel_core::gpu_bifactor
