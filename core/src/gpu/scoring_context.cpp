/*
 * Turns two WGSL sources into three compute pipelines on one device, giving up at the first stage
 * with an absent result. CONTEXT runs init on the GPU thread, so its creation wrappers run in
 * place, and read_f32 serves read-back under one fixed label.
 */
#include "gpu/scoring_context.hpp"

#include "gpu/pass_helpers.hpp"

namespace ortavel_core::gpu_scoring {

// Start-up stores just the function pointer; no device is requested until get().
gpu::ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

std::optional<GpuContext> GpuContext::init() {
  auto base = gpu::build_context({"ortavel-scoring-information", kScoringStorageBuffers});
  if (!base) return std::nullopt;
  const gpu::Context& ctx = *base;
  // Binding 0 the uniform record, 1-5 the bank and the points, 6-7 the item and test information.
  auto layout = gpu::storage_layout(ctx, "ortavel-scoring-information-layout", kScoringStorageBuffers, 6);
  if (!layout) return std::nullopt;
  auto pipeline_layout = gpu::create_pipeline_layout(ctx, "ortavel-scoring-information-pipeline-layout", *layout);
  auto information =
      gpu::create_shader_module(ctx, "ortavel-scoring-information", gpu::wgsl_source("gpu/scoring_information.wgsl"));
  auto reliability =
      gpu::create_shader_module(ctx, "ortavel-empirical-reliability", gpu::wgsl_source("gpu/scoring_reliability.wgsl"));
  if (!pipeline_layout || !information || !reliability) return std::nullopt;
  // The empty layout means its bind groups need bind_group_layout_of this pipeline, not
  // information_layout.
  auto reliability_pass =
      gpu::create_compute_pipeline(ctx, gpu::PipelineLayout{}, *reliability, "empirical_reliability_pass");
  auto item_pass = gpu::create_compute_pipeline(ctx, *pipeline_layout, *information, "item_information_pass");
  auto test_pass = gpu::create_compute_pipeline(ctx, *pipeline_layout, *information, "test_information_pass");
  if (!reliability_pass || !item_pass || !test_pass) return std::nullopt;
  // ctx refers into base, so this move must follow its last use. As the first member, base is
  // destroyed last, after the handles made from it.
  return GpuContext{std::move(*base), std::move(*layout), std::move(*item_pass), std::move(*test_pass),
                    std::move(*reliability_pass)};
}

std::optional<std::vector<double>> read_f32(const gpu::Context& ctx, const gpu::Buffer& source, std::size_t n) {
  return gpu::read_f32(ctx, source, n, "scoring-information-readback");
}

}  // namespace ortavel_core::gpu_scoring
