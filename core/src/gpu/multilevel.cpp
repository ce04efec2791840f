/*
 * Computes two values per person on the GPU from a persons x items response matrix, the item
 * slopes and intercepts and the person locations. person_irt_scores_gpu takes the shared context,
 * has the sizes checked and the inputs converted to f32, then runs all device work of the call as
 * one task on the GPU thread. The results are checked for finiteness on the host. A step that
 * fails ends the call with no value, never with a partial result.
 */
#include "gpu/multilevel.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "gpu/pass_helpers.hpp"
#include "gpu/runtime.hpp"

namespace ortavel_core::gpu_multilevel {

namespace {

// Four inputs and two outputs; must agree with the storage bindings declared in init.
constexpr std::uint32_t kStorageBuffers = 6;

// The uniform record at binding 0. The two pads fill it to one 16-byte row, which the assertion
// below holds fixed.
struct Dims {
  std::uint32_t n_persons, n_items, pad0, pad1;
};
static_assert(sizeof(Dims) == 16);

struct GpuContext {
  gpu::Context base;  // device and queue
  gpu::BindGroupLayout layout;
  gpu::ComputePipeline pipeline;

  static std::optional<GpuContext> init() {
    // No minimum beyond the runtime's own: the pass checks its storage buffers per call.
    auto base = gpu::build_context({"ortavel-crossed-person-effects", 0});
    if (!base) return std::nullopt;
    // A reference into `base`, so `base` may be moved out only in the final return, after the last
    // use of `ctx`.
    const gpu::Context& ctx = *base;
    auto module = gpu::create_shader_module(ctx, "ortavel-crossed-person-effects",
                                            gpu::wgsl_source("gpu/multilevel_person_scores.wgsl"));
    // Binding 0 is the uniform record, 1 to 4 are read-only and 5 and 6 writable, the order in
    // which person_irt_scores_gpu lists its buffers.
    auto layout = gpu::storage_layout(ctx, "ortavel-crossed-person-effects-layout", 6, 5);
    if (!module || !layout) return std::nullopt;
    auto pipeline_layout = gpu::create_pipeline_layout(ctx, "ortavel-crossed-person-effects-pipeline-layout", *layout);
    if (!pipeline_layout) return std::nullopt;
    auto pipeline = gpu::create_compute_pipeline(ctx, *pipeline_layout, *module, "person_score_pass");
    if (!pipeline) return std::nullopt;
    return GpuContext{std::move(*base), std::move(*layout), std::move(*pipeline)};
  }
};

gpu::ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

}  // namespace

bool scores_fit(std::size_t y_length, std::size_t n_slopes, std::size_t n_intercepts, std::size_t n_locations,
                std::size_t n_persons, std::size_t n_items, const gpu::DeviceLimits& limits) {
  std::size_t cells = 0;
  // A wrapped product could match a wrong length: 2^33 persons by 2^31 items would wrap to 0 and
  // agree with an empty y.
  if (__builtin_mul_overflow(n_persons, n_items, &cells)) return false;
  if (n_locations != n_persons || y_length != cells || n_slopes != n_items || n_intercepts != n_items) return false;
  // The kernel indexes person x n_items + item in 32 bits; each invocation loops over the items.
  return gpu::LimitCheck(limits)
      .loops(gpu::loop_passes(n_items))
      .index(cells)
      .storage_buffers(kStorageBuffers)
      .uniform(sizeof(Dims))
      .storage(cells)
      .storage(n_items)
      .storage(n_persons)
      .dispatch_1d(n_persons)
      .ok();
}

std::optional<ScoreInputs> score_inputs(std::span<const double> y, std::span<const double> item_slopes,
                                        std::span<const double> item_intercepts, std::span<const double> locations) {
  ScoreInputs in;
  in.y.resize(y.size());
  for (std::size_t c = 0; c < y.size(); ++c) {
    const double v = y[c];
    // Tested before the sign, so that negative infinity declines the pass instead of counting as
    // missing. Responses 1, 0, NaN, -9 become 1, 0, -1, -1.
    if (std::isinf(v)) return std::nullopt;
    // Missing cells reach the kernel as -1 only, so that it never depends on NaN comparisons.
    in.y[c] = std::isnan(v) || v < 0.0 ? -1.0f : static_cast<float>(v);
  }
  // Unlike a response, a NaN here has no missing code, so one bad parameter declines the whole
  // pass.
  auto slopes = gpu::checked_f32(item_slopes);
  auto intercepts = gpu::checked_f32(item_intercepts);
  auto at = gpu::checked_f32(locations);
  if (!slopes || !intercepts || !at) return std::nullopt;
  in.slopes = std::move(*slopes);
  in.intercepts = std::move(*intercepts);
  in.locations = std::move(*at);
  return in;
}

std::optional<Scores> finish_scores(std::vector<double> residual, std::vector<double> information) {
  for (const auto* values : {&residual, &information})
    for (double v : *values)
      if (!std::isfinite(v)) return std::nullopt;
  return Scores{std::move(residual), std::move(information)};
}

std::optional<Scores> person_irt_scores_gpu(std::span<const double> y, std::span<const double> item_slopes,
                                            std::span<const double> item_intercepts, std::span<const double> locations,
                                            std::size_t n_persons, std::size_t n_items) {
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  // Must precede the casts to 32 bits below, which rely on both counts having been accepted.
  if (!scores_fit(y.size(), item_slopes.size(), item_intercepts.size(), locations.size(), n_persons, n_items,
                  ctx.limits()))
    return std::nullopt;
  auto in = score_inputs(y, item_slopes, item_intercepts, locations);
  if (!in) return std::nullopt;
  const Dims dims{static_cast<std::uint32_t>(n_persons), static_cast<std::uint32_t>(n_items), 0, 0};

  // The task owns the converted inputs, and its buffers are released on the GPU thread when it
  // returns.
  auto read = gpu::run_on_gpu_thread([shared, dims, n_persons, in = std::move(*in)]() -> gpu::ReadPair {
    const gpu::Context& ctx = shared->base;
    // Array position is binding number. A buffer that could not be made stays empty here and is
    // caught by bind_buffers.
    const std::array<std::optional<gpu::Buffer>, 7> buffers = {
        gpu::uniform_record(ctx, dims),
        gpu::storage_f32(ctx, in.y),
        gpu::storage_f32(ctx, in.slopes),
        gpu::storage_f32(ctx, in.intercepts),
        gpu::storage_f32(ctx, in.locations),
        gpu::output_f32(ctx, "crossed-person-effect-output", n_persons),
        gpu::output_f32(ctx, "crossed-person-effect-output", n_persons)};
    auto group = gpu::bind_buffers(ctx, "crossed-person-effect-bind-group", shared->layout, buffers);
    // One invocation per person, so 130 persons take three workgroups of 64. A missing bind group
    // also fails here, so the outputs are dereferenced below only when all seven buffers exist.
    if (!gpu::run_passes(ctx, "crossed-person-effect-encoder", group, {{shared->pipeline, n_persons}}))
      return std::nullopt;
    return gpu::read_pair(ctx, *buffers[5], n_persons, *buffers[6], n_persons, "crossed-person-effect-readback");
  });
  if (!read) return std::nullopt;
  return finish_scores(std::move(read->first), std::move(read->second));
}

}  // namespace ortavel_core::gpu_multilevel
