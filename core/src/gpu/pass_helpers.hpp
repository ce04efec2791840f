// Host-side helpers shared by the GPU passes built on the runtime: f64-to-f32 conversion, storage and
// output buffers of 32-bit values, the usual bind-group layout shape (one uniform record, read-only
// inputs, then read-write outputs), submitting recorded work, and reading one buffer back as f64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/runtime.hpp"

namespace ortavel_core::gpu {

// Where each of several arrays laid end to end in one binding starts, then the total length (the
// caller has checked that the lengths fit 32 bits, so the sum cannot wrap).
inline std::vector<std::size_t> packed_offsets(std::initializer_list<std::size_t> lengths) {
  std::vector<std::size_t> out{0};
  for (std::size_t n : lengths) out.push_back(out.back() + n);
  return out;
}

// Arrays laid end to end in one binding, with the element offset of each.
template <class T, std::size_t N>
struct Packed {
  std::vector<T> values;
  std::array<std::uint32_t, N> at{};
};

template <class T, std::size_t N>
std::size_t total_length(const std::array<std::span<const T>, N>& parts) {
  std::size_t n = 0;
  for (const auto& part : parts) n += part.size();
  return n;
}

// The caller has checked that the total length fits 32 bits.
template <class T, std::size_t N>
Packed<T, N> pack(const std::array<std::span<const T>, N>& parts) {
  Packed<T, N> out;
  out.values.reserve(total_length(parts));
  for (std::size_t k = 0; k < N; ++k) {
    out.at[k] = static_cast<std::uint32_t>(out.values.size());
    out.values.insert(out.values.end(), parts[k].begin(), parts[k].end());
  }
  return out;
}

// Every value rounded to f32; absent when a rounded value is not finite (NaN, infinite, or beyond
// the f32 range).
std::optional<std::vector<float>> checked_f32(std::span<const double> values);
// Every value rounded to f32, without a range check.
std::vector<float> rounded_f32(std::span<const double> values);

// Unlabelled read-only inputs (usage STORAGE) holding the values; an empty list uploads one 0.
std::optional<Buffer> storage_f32(const Context& ctx, std::span<const float> values);
std::optional<Buffer> storage_u32(const Context& ctx, std::span<const std::uint32_t> values);
// An unlabelled uniform record (usage UNIFORM).
template <class T>
std::optional<Buffer> uniform_record(const Context& ctx, const T& record) {
  return create_buffer_with(ctx, {}, wgpu::buffer_usage::Uniform, std::as_bytes(std::span(&record, 1)));
}
// A zeroed output of max(n, 1) 32-bit values (usage STORAGE and COPY_SRC).
std::optional<Buffer> output_f32(const Context& ctx, std::string_view label, std::size_t n);

// Binding 0 a uniform record, bindings 1 .. count storage buffers: read-only below
// `first_read_write`, read-write from it on; all visible to compute only.
std::optional<BindGroupLayout> storage_layout(const Context& ctx, std::string_view label, std::uint32_t count,
                                              std::uint32_t first_read_write);

// Binds buffers[k] whole at binding k of `layout`; absent when one of them could not be made.
std::optional<BindGroup> bind_buffers(const Context& ctx, std::string_view label, const BindGroupLayout& layout,
                                      std::span<const std::optional<Buffer>> buffers);

// One compute pass: a pipeline over this many invocations (one per index, 64 per workgroup).
struct Pass {
  const ComputePipeline& pipeline;
  std::size_t invocations;
};
// Records one compute pass per entry, each dispatching (max(ceil(invocations / 64), 1), 1, 1)
// workgroups over bind group `group`, in an encoder labelled `encoder_label`, then finishes and
// submits it. False on any error, an absent group or encoder included.
bool run_passes(const Context& ctx, std::string_view encoder_label, const std::optional<BindGroup>& group,
                std::initializer_list<Pass> passes);

// Copies the first max(n, 1) values of `source` to a staging buffer labelled `staging_label`,
// submits, waits for the device and returns the first n values widened to f64; absent when any
// step fails.
std::optional<std::vector<double>> read_f32(const Context& ctx, const Buffer& source, std::size_t n,
                                            std::string_view staging_label);

// Two outputs read back one after the other, as read_f32 does; absent when either read fails.
using ReadPair = std::optional<std::pair<std::vector<double>, std::vector<double>>>;
ReadPair read_pair(const Context& ctx, const Buffer& first, std::size_t n_first, const Buffer& second,
                   std::size_t n_second, std::string_view staging_label);

}  // namespace ortavel_core::gpu
