// GPU branch of the marginal E-step dispatcher. The device E-step is not available in this build, so
// the branch always declines and the dispatcher runs the CPU E-step (writing its notice under "gpu").
#include "marginal/estep.hpp"

namespace ortavel_core::marginal {

bool e_step_gpu_adapter(Device, const ItemLogProbTables&, const ResponseIndex&, std::span<const std::size_t>,
                        const ModelSpec&, const PopulationSpec&, const Contexts&, const Grids&,
                        const ZeroInflation&, EStep&) {
  return false;
}

}  // namespace ortavel_core::marginal
