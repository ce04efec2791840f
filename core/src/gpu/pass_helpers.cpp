/*
 * Steps shared by the compute passes: narrowing host doubles to f32, uploading them, binding
 * buffers, running dispatches and reading results back as doubles. Failures travel as empty
 * optionals or false. bind_buffers and run_passes accept the empty results of the steps before
 * them, so a caller can create everything first and test once.
 */
#include "gpu/pass_helpers.hpp"

#include <algorithm>
#include <cmath>

namespace ortavel_core::gpu {

std::optional<std::vector<float>> checked_f32(std::span<const double> values) {
  std::vector<float> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    out[k] = static_cast<float>(values[k]);
    // Tested after narrowing, so a finite double beyond the f32 range, such as 1e39, is refused
    // too. A tiny one such as 1e-50 becomes 0 and passes.
    if (!std::isfinite(out[k])) return std::nullopt;
  }
  return out;
}

// No finiteness check: NaN and infinity reach the device, so use checked_f32 where they must not.
std::vector<float> rounded_f32(std::span<const double> values) {
  std::vector<float> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) out[k] = static_cast<float>(values[k]);
  return out;
}

std::optional<Buffer> storage_f32(const Context& ctx, std::span<const float> values) {
  return upload(ctx, {}, wgpu::buffer_usage::Storage, values);
}

std::optional<Buffer> storage_u32(const Context& ctx, std::span<const std::uint32_t> values) {
  return upload(ctx, {}, wgpu::buffer_usage::Storage, values);
}

std::optional<Buffer> output_f32(const Context& ctx, std::string_view label, std::size_t n) {
  const auto bytes = buffer_bytes(n, 4);
  if (!bytes) return std::nullopt;
  return create_buffer(ctx, label, usage::kStorageOut, *bytes);
}

std::optional<BindGroupLayout> storage_layout(const Context& ctx, std::string_view label, std::uint32_t count,
                                              std::uint32_t first_read_write) {
  // Widened before the addition so that it cannot wrap. With count 6 and first_read_write 5,
  // bindings 1 to 4 are read-only and 5 and 6 writable.
  std::vector<Binding> kinds(std::size_t{count} + 1);
  kinds[0] = Binding::Uniform;
  for (std::uint32_t k = 1; k <= count; ++k)
    kinds[k] = k < first_read_write ? Binding::ReadOnlyStorage : Binding::Storage;
  return create_bind_group_layout(ctx, label, kinds);
}

std::optional<BindGroup> bind_buffers(const Context& ctx, std::string_view label, const BindGroupLayout& layout,
                                      std::span<const std::optional<Buffer>> buffers) {
  std::vector<const Buffer*> bound(buffers.size());
  for (std::size_t k = 0; k < buffers.size(); ++k) {
    if (!buffers[k]) return std::nullopt;
    bound[k] = &*buffers[k];
  }
  return create_bind_group(ctx, label, layout, bound);
}

// All passes share one bind group and one encoder, recorded in list order and submitted once, so a
// failure while recording leaves nothing submitted.
bool run_passes(const Context& ctx, std::string_view encoder_label, const std::optional<BindGroup>& group,
                std::initializer_list<Pass> passes) {
  auto encoder = create_encoder(ctx, encoder_label);
  if (!group || !encoder) return false;
  for (const Pass& pass : passes) {
    const auto groups = workgroups_for(pass.invocations);
    // At least one workgroup runs, even for zero invocations.
    if (!groups ||
        !record_compute_pass(ctx, *encoder, pass.pipeline, *group, {std::max<std::uint32_t>(*groups, 1), 1, 1}))
      return false;
  }
  // With no copies requested, only the success of the submission matters.
  return submit_and_readback(ctx, std::move(*encoder), {}).has_value();
}

std::optional<std::vector<double>> read_f32(const Context& ctx, const Buffer& source, std::size_t n,
                                            std::string_view staging_label) {
  // For n = 0 one value is still copied and then dropped below, which avoids an empty staging
  // buffer; the source must therefore hold at least one f32.
  const std::size_t count = n > 0 ? n : 1;
  auto staging = create_readback(ctx, staging_label, count);
  auto encoder = create_encoder(ctx, {});
  if (!staging || !encoder) return std::nullopt;
  const Readback copy[] = {{&source, &*staging, count}};
  auto read = submit_and_readback(ctx, std::move(*encoder), copy);
  if (!read) return std::nullopt;
  return std::vector<double>((*read)[0].begin(), (*read)[0].begin() + static_cast<std::ptrdiff_t>(n));
}

ReadPair read_pair(const Context& ctx, const Buffer& first, std::size_t n_first, const Buffer& second,
                   std::size_t n_second, std::string_view staging_label) {
  // Two separate submissions; the second is not tried when the first fails.
  auto a = read_f32(ctx, first, n_first, staging_label);
  if (!a) return std::nullopt;
  auto b = read_f32(ctx, second, n_second, staging_label);
  if (!b) return std::nullopt;
  return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace ortavel_core::gpu
