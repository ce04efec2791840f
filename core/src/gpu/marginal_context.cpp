/*
 * Builds the device context of the marginal passes and converts host arrays into the 32-bit
 * buffers they read. The lp, nbar and item pipelines come from one shader module and share a bind
 * group layout, while the score pipeline has a module and layout of its own. The helpers below
 * round, pack and upload inputs, and widen results back to f64. Narrowing of sizes is checked in
 * as_u32 but not in record_values, which relies on its caller for that.
 */
#include "gpu/marginal_context.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "gpu/pass_helpers.hpp"

namespace ortavel_core::gpu_marginal {

using namespace gpu;

namespace {

// Starts with every binding read-only, then makes binding 0 the uniform record and the listed ones
// writable. n_entries must be at least 1 and larger than each listed index.
std::optional<BindGroupLayout> layout_of(const Context& ctx, std::string_view label, std::size_t n_entries,
                                         std::span<const std::size_t> read_write) {
  std::vector<Binding> kinds(n_entries, Binding::ReadOnlyStorage);
  kinds[0] = Binding::Uniform;
  for (std::size_t k : read_write) kinds[k] = Binding::Storage;
  return create_bind_group_layout(ctx, label, kinds);
}

}  // namespace

ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

const GpuContext* context() { return CONTEXT.get(); }

// Each object is checked before a later step dereferences it, and the first failure gives up the
// whole context, so a context that exists has all four pipelines.
std::optional<GpuContext> GpuContext::init() {
  auto base = build_context({"ortavel-marginal-gpgpu", kContextStorageBuffers});
  if (!base) return std::nullopt;
  const Context& ctx = *base;
  auto estep_module = create_shader_module(ctx, "ortavel-marginal-estep", wgsl_source("gpu/marginal_estep.wgsl"));
  if (!estep_module) return std::nullopt;
  // Binding 0 the sizes; 5 (lp and logz) and 7 (the accumulation) are written, the rest read.
  constexpr std::size_t kEStepWritten[] = {5, 7};
  auto estep_layout = layout_of(ctx, "ortavel-marginal-layout", kContextStorageBuffers + 1, kEStepWritten);
  if (!estep_layout) return std::nullopt;
  auto estep_pl = create_pipeline_layout(ctx, "ortavel-marginal-pipeline-layout", *estep_layout);
  auto score_module = create_shader_module(ctx, "ortavel-score", wgsl_source("gpu/marginal_score.wgsl"));
  if (!estep_pl || !score_module) return std::nullopt;
  // Binding 0 the sizes; 5 to 8 the four results, the rest read.
  constexpr std::size_t kScoreWritten[] = {5, 6, 7, 8};
  auto score_layout = layout_of(ctx, "ortavel-score-layout", kContextStorageBuffers + 1, kScoreWritten);
  if (!score_layout) return std::nullopt;
  auto score_pl = create_pipeline_layout(ctx, "ortavel-score-pl", *score_layout);
  if (!score_pl) return std::nullopt;
  auto score = create_compute_pipeline(ctx, *score_pl, *score_module, "score_pass");
  auto lp = create_compute_pipeline(ctx, *estep_pl, *estep_module, "lp_pass");
  auto nbar = create_compute_pipeline(ctx, *estep_pl, *estep_module, "nbar_pass");
  auto item = create_compute_pipeline(ctx, *estep_pl, *estep_module, "item_pass");
  if (!score || !lp || !nbar || !item) return std::nullopt;
  // The base is moved only here, after the last use of ctx, which refers to it. The initializers
  // are matched by position, so their order must follow the fields of GpuContext: swapping two
  // pipelines would still compile.
  return GpuContext{std::move(*base),         std::move(*lp),    std::move(*nbar),        std::move(*item),
                    std::move(*estep_layout), std::move(*score), std::move(*score_layout)};
}

std::optional<std::vector<double>> widen_finite(std::span<const float> xs) {
  if (!all_finite(xs)) return std::nullopt;
  return std::vector<double>(xs.begin(), xs.end());
}

std::optional<std::vector<std::uint32_t>> as_u32(std::span<const std::size_t> xs) {
  std::vector<std::uint32_t> out(xs.size());
  for (std::size_t k = 0; k < xs.size(); ++k) {
    // Declines instead of truncating: a cut-off index would silently point at another element.
    if (xs[k] > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out[k] = static_cast<std::uint32_t>(xs[k]);
  }
  return out;
}

// Returns at the first overflow, so a later factor of 0 does not bring the result back to 0. The
// maximum it returns then fails a 32-bit size check such as LimitCheck::index. An empty list gives
// 1.
std::size_t saturating_product(std::initializer_list<std::size_t> factors) {
  std::size_t out = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(out, f, &out)) return std::numeric_limits<std::size_t>::max();
  return out;
}

// The record is sized by record_bytes, and words after the last field stay 0. Each field is
// narrowed to 32 bits without a check, so values must already be known to fit.
std::vector<std::uint32_t> record_values(std::span<const std::size_t> fields) {
  std::vector<std::uint32_t> record(record_bytes(fields.size()) / 4, 0);
  std::copy(fields.begin(), fields.end(), record.begin());
  return record;
}

std::optional<Buffer> upload_record(const Context& ctx, std::span<const std::size_t> fields) {
  // The temporary vector lives until the full expression ends, so the span stays valid for the
  // whole upload call. The packed uploads below rely on the same rule.
  return upload(ctx, "", wgpu::buffer_usage::Uniform, std::span<const std::uint32_t>(record_values(fields)));
}

// Parts follow one another with no gap or header, so a reader must derive the offsets from the
// same order and lengths: after a first part of 2 values the second starts at index 2. An empty
// part adds nothing.
std::vector<float> packed_f32(std::initializer_list<std::span<const double>> parts) {
  std::vector<float> values;
  for (std::span<const double> part : parts) {
    const std::vector<float> rounded = gpu::rounded_f32(part);
    values.insert(values.end(), rounded.begin(), rounded.end());
  }
  return values;
}

std::vector<std::uint32_t> packed_u32(std::initializer_list<std::span<const std::uint32_t>> parts) {
  std::vector<std::uint32_t> values;
  for (std::span<const std::uint32_t> part : parts) values.insert(values.end(), part.begin(), part.end());
  return values;
}

std::optional<Buffer> upload_f32(const Context& ctx, std::span<const double> xs) {
  return upload_packed_f32(ctx, {xs});
}

std::optional<Buffer> upload_packed_f32(const Context& ctx, std::initializer_list<std::span<const double>> parts) {
  return upload(ctx, "", wgpu::buffer_usage::Storage, std::span<const float>(packed_f32(parts)));
}

std::optional<Buffer> upload_packed_u32(const Context& ctx,
                                        std::initializer_list<std::span<const std::uint32_t>> parts) {
  return upload(ctx, "", wgpu::buffer_usage::Storage, std::span<const std::uint32_t>(packed_u32(parts)));
}

}  // namespace ortavel_core::gpu_marginal
