#include "gpu/eapsum.hpp"

namespace ortavel_core::gpu_eapsum {

// No WebGPU runtime is linked into this build: both summed-score passes always decline.
std::optional<std::vector<scoring::EapSumTable>> eapsum_tables_gpu(std::span<const std::size_t>,
                                                                   std::span<const double>, std::span<const double>,
                                                                   std::span<const double>, std::span<const double>,
                                                                   std::span<const double>, std::span<const double>,
                                                                   std::size_t, std::size_t, std::size_t,
                                                                   std::size_t) {
  return std::nullopt;
}

std::optional<LookupOutput> score_eapsum_gpu(std::span<const double>, std::span<const std::size_t>,
                                             std::span<const scoring::EapSumTable>, std::size_t, std::size_t,
                                             std::size_t) {
  return std::nullopt;
}

}  // namespace ortavel_core::gpu_eapsum
