// The GPU context of the marginal estimator, shared by its E-step (three pipelines of the module
// "ortavel-marginal-estep") and the EAP scoring pass (one pipeline of "ortavel-score"), and the
// upload helpers both use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "gpu/pass_helpers.hpp"
#include "gpu/runtime.hpp"

namespace ortavel_core::gpu_marginal {

// MAX_QT of both kernels: the largest theta rule they are handed.
inline constexpr std::size_t kMaxQt = 41;
// The storage buffers of each of the two layouts.
inline constexpr std::uint32_t kContextStorageBuffers = 8;

struct GpuContext {
  gpu::Context base;  // device "ortavel-marginal-gpgpu" and its queue
  gpu::ComputePipeline lp_pass, nbar_pass, item_pass;
  gpu::BindGroupLayout estep_layout;  // "ortavel-marginal-layout", 9 entries
  gpu::ComputePipeline score_pass;
  gpu::BindGroupLayout score_layout;  // "ortavel-score-layout", 9 entries

  // Builds the context, or none when the adapter offers fewer than 8 storage buffers or no uniform
  // buffer per stage, the device is refused, the self-test fails or a module or pipeline cannot be made.
  static std::optional<GpuContext> init();
};

// Filled on first use and remembered for the life of the process, also when no context could be built.
extern gpu::ContextSlot<GpuContext> CONTEXT;
const GpuContext* context();

// Each value widened to f64; none when one is not finite.
std::optional<std::vector<double>> widen_finite(std::span<const float> xs);
// Each value as u32; none when one does not fit.
std::optional<std::vector<std::uint32_t>> as_u32(std::span<const std::size_t> xs);
// The product of the factors, saturating at the largest size (which no 32-bit check accepts).
std::size_t saturating_product(std::initializer_list<std::size_t> factors);

using gpu::packed_offsets;

// A uniform record of u32 fields (sizes, then the offsets of packed arrays; the caller has checked
// that they fit), zero-padded to whole 16-byte rows.
constexpr std::size_t record_bytes(std::size_t n_fields) { return (n_fields + 3) / 4 * 16; }
std::vector<std::uint32_t> record_values(std::span<const std::size_t> fields);
std::optional<gpu::Buffer> upload_record(const gpu::Context& ctx, std::span<const std::size_t> fields);
// The arrays one after another, rounded to f32 or as they are: what the packed bindings hold.
std::vector<float> packed_f32(std::initializer_list<std::span<const double>> parts);
std::vector<std::uint32_t> packed_u32(std::initializer_list<std::span<const std::uint32_t>> parts);
// Storage buffers with initial contents and no label (an empty input becomes one zero word): the
// values rounded to f32, or the arrays one after another rounded to f32 or as they are.
std::optional<gpu::Buffer> upload_f32(const gpu::Context& ctx, std::span<const double> xs);
std::optional<gpu::Buffer> upload_packed_f32(const gpu::Context& ctx,
                                             std::initializer_list<std::span<const double>> parts);
std::optional<gpu::Buffer> upload_packed_u32(const gpu::Context& ctx,
                                             std::initializer_list<std::span<const std::uint32_t>> parts);

}  // namespace ortavel_core::gpu_marginal
