/*
 * Builds the shared joint-likelihood context and defines the process-wide slot that holds it.
 * Construction goes in order of dependency: device, shader module, bind group layout, pipeline
 * layout, then the pipelines. The first step that fails ends it with no context, so a partly built
 * one is never handed out.
 */
#include "gpu/shared_context.hpp"

#include "gpu/pass_helpers.hpp"

namespace ortavel_core::gpu {

namespace {

// The order must follow JointPipeline, whose values index the pipelines: kGradTheta is 2 and
// selects grad_theta_kernel.
constexpr const char* kEntryPoints[kJointPipelines] = {"compute_e", "grad_b_alpha", "grad_theta_kernel",
                                                       "grad_xi_kernel", "grad_zeta_kernel"};

}  // namespace

ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

std::optional<GpuContext> GpuContext::init() {
  auto base = build_context({"ortavel-gpgpu", kJointStorageBuffers});
  if (!base) return std::nullopt;
  const Context& ctx = *base;
  auto module = create_shader_module(ctx, "ortavel-neg-loglik", wgsl_source("gpu/joint.wgsl"));
  if (!module) return std::nullopt;
  // Binding 0 the uniform record, 1-4 the inputs, 5-8 the per-call results.
  auto layout = storage_layout(ctx, "ortavel-gpgpu-layout", kJointStorageBuffers, 5);
  if (!layout) return std::nullopt;
  auto pipeline_layout = create_pipeline_layout(ctx, "ortavel-gpgpu-pipeline-layout", *layout);
  if (!pipeline_layout) return std::nullopt;
  std::array<ComputePipeline, kJointPipelines> pipelines;
  for (std::size_t k = 0; k < kJointPipelines; ++k) {
    auto p = create_compute_pipeline(ctx, *pipeline_layout, *module, kEntryPoints[k]);
    if (!p) return std::nullopt;
    pipelines[k] = std::move(*p);
  }
  // Read before the return moves base away, because ctx refers to it.
  const std::uint32_t limit = ctx.limits().max_storage_buffers_per_stage;
  return GpuContext{std::move(*base), std::move(*layout), std::move(pipelines), limit};
}

}  // namespace ortavel_core::gpu
