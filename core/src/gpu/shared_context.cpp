#include "gpu/shared_context.hpp"

namespace ortavel_core::gpu {

namespace {

constexpr std::uint32_t kSharedStorageBuffers = 16;
constexpr const char* kEntryPoints[kJointPipelines] = {"compute_e", "grad_b_alpha", "grad_theta_kernel",
                                                       "grad_xi_kernel", "grad_zeta_kernel"};

}  // namespace

ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

std::optional<GpuContext> GpuContext::init() {
  auto base = build_context({"ortavel-gpgpu", kSharedStorageBuffers});
  if (!base) return std::nullopt;
  auto lock = exclusive();
  const Context& ctx = *base;
  auto module = create_shader_module(ctx, "ortavel-neg-loglik", wgsl_source("gpu/joint.wgsl"));
  if (!module) return std::nullopt;
  // Binding 0 the uniform record, 1-8 the inputs, 9-16 the per-call results.
  std::array<Binding, 17> kinds{};
  kinds[0] = Binding::Uniform;
  for (std::size_t k = 1; k <= 8; ++k) kinds[k] = Binding::ReadOnlyStorage;
  for (std::size_t k = 9; k <= 16; ++k) kinds[k] = Binding::Storage;
  auto layout = create_bind_group_layout(ctx, "ortavel-gpgpu-layout", kinds);
  if (!layout) return std::nullopt;
  auto pipeline_layout = create_pipeline_layout(ctx, "ortavel-gpgpu-pipeline-layout", *layout);
  if (!pipeline_layout) return std::nullopt;
  std::array<ComputePipeline, kJointPipelines> pipelines;
  for (std::size_t k = 0; k < kJointPipelines; ++k) {
    auto p = create_compute_pipeline(ctx, *pipeline_layout, *module, kEntryPoints[k]);
    if (!p) return std::nullopt;
    pipelines[k] = std::move(*p);
  }
  const std::uint32_t limit = ctx.limits().max_storage_buffers_per_stage;
  lock.unlock();
  return GpuContext{std::move(*base), std::move(*layout), std::move(pipelines), limit};
}

}  // namespace ortavel_core::gpu
