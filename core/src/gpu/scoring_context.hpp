// The GPU context of the scoring passes (bank information and empirical reliability): its own
// device, the information layout and the three pipelines. Built on the first request of either pass
// and remembered for the life of the process, also when it could not be built.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/runtime.hpp"

namespace ortavel_core::gpu_scoring {

// Storage buffers per stage the information layout needs (the reliability shader binds 3): within
// the 8 every WebGPU adapter offers, the bank's small f32 arrays sharing one binding.
inline constexpr std::uint32_t kScoringStorageBuffers = 7;

struct GpuContext {
  gpu::Context base;  // device and queue
  gpu::BindGroupLayout information_layout;
  gpu::ComputePipeline item_information;
  gpu::ComputePipeline test_information;
  gpu::ComputePipeline empirical_reliability;  // its layout is derived from its shader

  static std::optional<GpuContext> init();
};

extern gpu::ContextSlot<GpuContext> CONTEXT;

// The first n values of `source`, read back through "scoring-information-readback".
std::optional<std::vector<double>> read_f32(const gpu::Context& ctx, const gpu::Buffer& source, std::size_t n);

}  // namespace ortavel_core::gpu_scoring
