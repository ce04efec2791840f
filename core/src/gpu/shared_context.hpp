// The GPU context shared by the latent-space joint likelihood (its five pipelines) and the bifactor
// E-step (which borrows the device and queue and builds its own pipelines at every call).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gpu/runtime.hpp"

namespace ortavel_core::gpu {

// Entry points of the joint-likelihood shader, in pipeline order.
enum JointPipeline : std::size_t { kComputeE, kGradBAlpha, kGradTheta, kGradXi, kGradZeta, kJointPipelines };

// Storage buffers per shader stage of the joint-likelihood layout: responses, mask, factor ids and the
// packed parameters read-only; residuals, the two per-cell parts and the packed gradients read-write.
inline constexpr std::uint32_t kJointStorageBuffers = 8;

struct GpuContext {
  Context base;  // device and queue
  BindGroupLayout layout;
  std::array<ComputePipeline, kJointPipelines> pipelines;
  std::uint32_t storage_buffer_limit = 0;  // the adapter's maxStorageBuffersPerShaderStage

  // Builds the context, or none when the adapter offers fewer than kJointStorageBuffers storage buffers
  // or no uniform buffer per stage, the device is refused, the self-test fails or a pipeline cannot be
  // made.
  static std::optional<GpuContext> init();
};

// Filled on first use and remembered for the life of the process, also when no context could be built.
extern ContextSlot<GpuContext> CONTEXT;

}  // namespace ortavel_core::gpu
