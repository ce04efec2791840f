/*
 * Computes one empirical reliability per trait dimension on the GPU, or returns no value as soon
 * as a check or a GPU step declines. The entry point checks the lengths, fetches the shared
 * context, tests the device's limits, narrows both inputs to f32 and runs a single pass on the GPU
 * thread. The values read back are then screened on the host against the original doubles, which
 * tell an expected NaN from an overflow.
 */
#include "gpu/scoring_reliability.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "gpu/pass_helpers.hpp"
#include "gpu/scoring_context.hpp"

namespace ortavel_core::gpu_scoring {

namespace {

// The two pads bring the record to 16 bytes, the size the assertion pins and the limit check
// passes on.
struct ReliabilityUniforms {
  std::uint32_t n_persons, n_dims, pad0, pad1;
};
static_assert(sizeof(ReliabilityUniforms) == 16);

// Compares each person with person 0, whose EAP for dimension d sits at index d. With 3
// dimensions, person 2's value for d = 1 is at 2 * 3 + 1 = 7. The comparison is exact, and a NaN
// input gives false because it equals nothing.
bool degenerate_dimension(std::span<const double> theta_eap, std::span<const double> theta_sd, std::size_t n_persons,
                          std::size_t n_dims, std::size_t d) {
  for (std::size_t p = 0; p < n_persons; ++p)
    if (theta_eap[p * n_dims + d] != theta_eap[d] || theta_sd[p * n_dims + d] != 0.0) return false;
  return true;
}

}  // namespace

bool reliability_request_ok(std::size_t n_eap, std::size_t n_sd, std::size_t n_persons, std::size_t n_dims) {
  // The kernel indexes person x n_dims + d in 32 bits.
  if (n_persons == 0 || n_dims == 0 || !gpu::LimitCheck(gpu::DeviceLimits{}).index(n_persons, n_dims).ok())
    return false;
  // The index check above has bounded the product, so it cannot wrap here.
  return n_eap == n_persons * n_dims && n_sd == n_persons * n_dims;
}

bool reliability_fits(std::size_t n_persons, std::size_t n_dims, const gpu::DeviceLimits& limits) {
  // Each invocation runs two loops over the persons.
  const std::uint64_t passes = gpu::loop_passes_sum({gpu::loop_passes(n_persons), gpu::loop_passes(n_persons)});
  // One storage check of persons x dimensions covers both inputs, which have the same length.
  return gpu::LimitCheck(limits)
      .loops(passes)
      .uniform(sizeof(ReliabilityUniforms))
      .storage(n_persons * n_dims)
      .storage(n_dims)
      .dispatch_1d(n_dims)
      .ok();
}

std::optional<std::vector<double>> finish_reliability(std::vector<double> values, std::span<const double> theta_eap,
                                                      std::span<const double> theta_sd, std::size_t n_persons,
                                                      std::size_t n_dims) {
  if (values.size() != n_dims) return std::nullopt;
  for (std::size_t d = 0; d < n_dims; ++d) {
    double& v = values[d];
    // NaN must be handled first: it compares false with both bounds below and would pass them.
    if (std::isnan(v)) {
      if (!degenerate_dimension(theta_eap, theta_sd, n_persons, n_dims, d)) return std::nullopt;
      continue;
    }
    if (std::isinf(v) || v < 0.0 || v > 1.000001) return std::nullopt;
    // Rounding can land just above 1: 1.0000005 becomes 1.0, while 1.00001 has already declined.
    if (v > 1.0) v = 1.0;
  }
  return values;
}

std::optional<std::vector<double>> empirical_reliability_gpu(std::span<const double> theta_eap,
                                                             std::span<const double> theta_sd, std::size_t n_persons,
                                                             std::size_t n_dims) {
  if (!reliability_request_ok(theta_eap.size(), theta_sd.size(), n_persons, n_dims)) return std::nullopt;
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!reliability_fits(n_persons, n_dims, ctx.limits())) return std::nullopt;
  auto eap = gpu::checked_f32(theta_eap);
  auto sd = gpu::checked_f32(theta_sd);
  if (!eap || !sd) return std::nullopt;
  // The request check keeps both counts within 32 bits, so the casts lose nothing.
  const ReliabilityUniforms record{static_cast<std::uint32_t>(n_persons), static_cast<std::uint32_t>(n_dims), 0, 0};

  auto values = gpu::run_on_gpu_thread(
      [shared, record, n_dims, eap = std::move(*eap), sd = std::move(*sd)]() -> std::optional<std::vector<double>> {
        const gpu::Context& ctx = shared->base;
        auto layout = gpu::bind_group_layout_of(ctx, shared->empirical_reliability, 0);
        if (!layout) return std::nullopt;
        const std::array<std::optional<gpu::Buffer>, 4> buffers = {
            gpu::uniform_record(ctx, record), gpu::storage_f32(ctx, eap), gpu::storage_f32(ctx, sd),
            gpu::output_f32(ctx, "scoring-information-output", n_dims)};
        auto group = gpu::bind_buffers(ctx, "ortavel-empirical-reliability-bind-group", *layout, buffers);
        if (!gpu::run_passes(ctx, {}, group, {{shared->empirical_reliability, n_dims}})) return std::nullopt;
        // Index 3 is the output buffer, so this line depends on the order of the array above.
        return read_f32(ctx, *buffers[3], n_dims);
      });
  if (!values) return std::nullopt;
  return finish_reliability(std::move(*values), theta_eap, theta_sd, n_persons, n_dims);
}

}  // namespace ortavel_core::gpu_scoring
