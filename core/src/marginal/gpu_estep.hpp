// The host side of the GPU E-step: the 32-bit answer lists the kernels read, the outer weights and
// the host quantities formed from the person log marginals, and the checks on what comes back. The
// device pass is a parameter so that the host side can be exercised with a stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gpu/marginal_estep.hpp"
#include "marginal/estep.hpp"

namespace ortavel_core::marginal {

// Per item, the persons of one list family in increasing person order, as offsets (n_items + 1,
// from 0) and persons; none when an item index is not below n_items or a count does not fit 32 bits.
struct ItemMajorLists {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> persons;
};
std::optional<ItemMajorLists> item_major_lists(std::span<const std::size_t> person_offsets,
                                               std::span<const std::uint32_t> items, std::size_t n_items);

using EStepGpuPass = std::function<std::optional<gpu_marginal::GpuEStepOutput>(
    const ModelSpec&, const gpu_marginal::GpuEStepInputs&, const gpu_marginal::OuterWeights&)>;

// Runs `pass` on the E-step's inputs and fills `out` from what it returns: true on success; false
// (out unspecified) when the inputs do not fit the 32-bit lists, the pass declines, or a person log
// marginal, an expected count or a host quantity is not finite.
bool e_step_gpu_with(const EStepGpuPass& pass, const ItemLogProbTables& tables, const ResponseIndex& index,
                     std::span<const std::size_t> factor_id, const ModelSpec& spec, const PopulationSpec& population,
                     const Contexts& contexts, const Grids& grids, const ZeroInflation& zi, EStep& out);

}  // namespace ortavel_core::marginal
