/*
 * Runs an information request through one GPU round trip that ends in two tables, item information
 * per point and item, and test information per point and dimension. The request passes host-side
 * checks on counts, lengths and device limits in that order, since each check relies on the
 * products the one before it has bounded. Its doubles are then rounded to f32, packed and moved
 * into a task on the GPU thread, which runs the item and test passes over one shared bind group.
 * The values read back are accepted or refused as a whole.
 */
#include "gpu/scoring_information.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "gpu/pass_helpers.hpp"
#include "gpu/scoring_context.hpp"

namespace ortavel_core::gpu_scoring {

namespace {

// Mirrors the uniform record the kernels read, so field order and width matter: eight 32-bit words
// with no padding, 32 bytes in total.
struct InformationUniforms {
  std::uint32_t n_points, n_items, n_dims, latent_dim, free_alpha, interaction_kind;
  // Element offsets in the bank table (log slopes at 0, intercepts, then [gamma, eps_distance]).
  std::uint32_t intercept_at, scalars_at;
};
static_assert(sizeof(InformationUniforms) == 32);

}  // namespace

// Checks the sizes pairwise because the products are buffer lengths and element indices. It needs
// no device, so a request that is too large is refused before a context is asked for. A latent_dim
// of 0 is not refused explicitly.
bool information_counts_ok(std::size_t n_points, std::size_t n_items, std::size_t n_dims, std::size_t latent_dim) {
  if (n_points == 0 || n_items == 0) return false;
  // The latent coordinates of points and items are indexed in 32 bits too.
  return gpu::LimitCheck(gpu::DeviceLimits{})
      .index(n_points, n_items)
      .index(n_points, n_dims)
      .index(n_points, latent_dim)
      .index(n_items, latent_dim)
      .index(n_items)
      .index(n_dims)
      .index(latent_dim)
      .index(2 * n_items + 2)  // the bank table, below 2^32 when n_items is
      .ok();
}

// Must run before any code multiplies the sizes. The counts check comes first, so the products
// compared with the span lengths below cannot wrap.
bool information_request_ok(const InformationRequest& r) {
  if (!information_counts_ok(r.n_points, r.n_items, r.n_dims, r.latent_dim)) return false;
  if (r.alpha.size() != r.n_items || r.b.size() != r.n_items || r.factor_id.size() != r.n_items ||
      r.zeta.size() != r.n_items * r.latent_dim || r.theta.size() != r.n_points * r.n_dims ||
      r.xi.size() != r.n_points * r.latent_dim)
    return false;
  // Each item must load on an existing dimension. This also refuses n_dims of 0, because at least
  // one item exists by now, and it makes the later narrowing of the ids to 32 bits lossless.
  for (std::size_t d : r.factor_id)
    if (d >= r.n_dims) return false;
  return true;
}

// Expects a request that information_request_ok has accepted, as it multiplies the sizes freely.
// The storage sizes follow the binding order of the buffers built in bank_information_gpu; a new
// or resized buffer needs its entry here too.
bool information_fits(const InformationRequest& r, const gpu::DeviceLimits& limits) {
  // The item pass loops over the latent coordinates (in one of two branches), the test pass over the items.
  const std::uint64_t coordinates = gpu::loop_passes(r.latent_dim);
  return gpu::LimitCheck(limits)
      .loops(gpu::loop_passes_sum({coordinates, coordinates}))
      .loops(gpu::loop_passes(r.n_items))
      .storage_buffers(kScoringStorageBuffers)
      .uniform(sizeof(InformationUniforms))
      .storage(2 * r.n_items + 2)
      .storage(r.zeta.size())
      .storage(r.n_items)
      .storage(r.theta.size())
      .storage(r.xi.size())
      .storage(r.n_points * r.n_items)
      .storage(r.n_points * r.n_dims)
      .dispatch_1d(r.n_points * r.n_items)
      .dispatch_1d(r.n_points * r.n_dims)
      .ok();
}

// One bad value in either table discards both, so a caller cannot receive a partial result. NaN
// compares false with 0, which is why the finite test is needed beside the sign test.
std::optional<InformationOutput> finish_information(std::vector<double> item_info, std::vector<double> test_info) {
  for (const auto* values : {&item_info, &test_info})
    for (double v : *values)
      if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return InformationOutput{std::move(item_info), std::move(test_info)};
}

std::optional<InformationOutput> bank_information_gpu(const InformationRequest& r) {
  if (!information_request_ok(r)) return std::nullopt;
  // Fetched after the request check, so a malformed request declines without touching the GPU. A
  // null context is an ordinary decline.
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!information_fits(r, ctx.limits())) return std::nullopt;
  const std::size_t n_item_info = r.n_points * r.n_items, n_test_info = r.n_points * r.n_dims;

  // Converted without a range check: a value beyond f32 becomes an infinity and the read-back declines.
  // The bank table: the log slopes, the intercepts, then gamma and eps_distance.
  std::vector<float> bank = gpu::rounded_f32(r.alpha);
  // With 3 items the table is slopes at 0-2, intercepts at 3-5, gamma at 6 and eps_distance at 7.
  // The record below then carries intercept_at = 3 and scalars_at = 6, and the length is 2 x 3 + 2
  // = 8. Changing this order means changing both offsets.
  const std::vector<float> b = gpu::rounded_f32(r.b);
  bank.insert(bank.end(), b.begin(), b.end());
  bank.push_back(static_cast<float>(r.gamma));
  bank.push_back(static_cast<float>(r.eps_distance));
  std::vector<float> zeta = gpu::rounded_f32(r.zeta), theta = gpu::rounded_f32(r.theta), xi = gpu::rounded_f32(r.xi);
  std::vector<std::uint32_t> factor(r.n_items);
  for (std::size_t i = 0; i < r.n_items; ++i) factor[i] = static_cast<std::uint32_t>(r.factor_id[i]);
  const InformationUniforms record{static_cast<std::uint32_t>(r.n_points),
                                   static_cast<std::uint32_t>(r.n_items),
                                   static_cast<std::uint32_t>(r.n_dims),
                                   static_cast<std::uint32_t>(r.latent_dim),
                                   r.free_slopes ? 1u : 0u,
                                   r.interaction_kind,
                                   static_cast<std::uint32_t>(r.n_items),
                                   static_cast<std::uint32_t>(2 * r.n_items)};

  // The vectors are moved in and the sizes copied, so the task does not read the caller's spans.
  auto read = gpu::run_on_gpu_thread([shared, record, n_item_info, n_test_info, bank = std::move(bank),
                                      zeta = std::move(zeta), factor = std::move(factor), theta = std::move(theta),
                                      xi = std::move(xi)]() -> gpu::ReadPair {
    const gpu::Context& ctx = shared->base;
    // The position in this array is the binding number: the record at 0, five inputs at 1-5, then
    // the item and test outputs at 6 and 7, which the readback below picks by index.
    const std::array<std::optional<gpu::Buffer>, 8> buffers = {
        gpu::uniform_record(ctx, record),
        gpu::storage_f32(ctx, bank),
        gpu::storage_f32(ctx, zeta),
        gpu::storage_u32(ctx, factor),
        gpu::storage_f32(ctx, theta),
        gpu::storage_f32(ctx, xi),
        gpu::output_f32(ctx, "scoring-information-output", n_item_info),
        gpu::output_f32(ctx, "scoring-information-output", n_test_info)};
    auto group = gpu::bind_buffers(ctx, "ortavel-scoring-information-bind-group", shared->information_layout, buffers);
    // The item pass is sized by point and item pairs, the test pass by point and dimension pairs,
    // matching the two dispatch checks in information_fits.
    if (!gpu::run_passes(ctx, {}, group,
                         {{shared->item_information, n_item_info}, {shared->test_information, n_test_info}}))
      return std::nullopt;
    return gpu::read_pair(ctx, *buffers[6], n_item_info, *buffers[7], n_test_info, "scoring-information-readback");
  });
  if (!read) return std::nullopt;
  return finish_information(std::move(read->first), std::move(read->second));
}

}  // namespace ortavel_core::gpu_scoring
