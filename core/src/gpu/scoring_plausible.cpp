/*
 * Draws plausible values on the GPU in two passes, posterior then sample, and checks the draws
 * against the theta grid on the host. A request is validated for counts, lengths and list
 * structure, then measured against the device limits, and its arrays are packed into a few
 * bindings whose inner offsets travel in the uniform record. Both passes share one layout and one
 * bind group, held with the device in a file-level context slot. The checks must keep their order,
 * because later ones multiply sizes that earlier ones have bounded.
 */
#include "gpu/scoring_plausible.hpp"

#include <array>
#include <cmath>

#include "gpu/pass_helpers.hpp"
#include "gpu/runtime.hpp"

namespace ortavel_core::gpu_plausible {

namespace {

// logp0, logp1, the small f32 tables, the u32 lists, the stream and the two work buffers.
constexpr std::uint32_t kStorageBuffers = 7;

// The sizes, then the element offset of each array within its binding: c0, the theta and latent
// log-weights, the theta nodes, the prior means and sds in `tabs`; the item dimensions and the
// positive and missing offsets and items in `lists`.
struct PlausibleUniforms {
  // The two pads fill the sizes up to eight words, so tabs_at starts at byte 32 and lists_at at
  // byte 56.
  std::uint32_t n_persons, n_items, n_dims, q_t, n_x, n_draws, pad0, pad1;
  std::array<std::uint32_t, 6> tabs_at;
  std::array<std::uint32_t, 5> lists_at;
  // The fields before this one take 19 words, or 76 bytes; this word rounds the record up to 80, a
  // multiple of 16.
  std::uint32_t pad2;
};
static_assert(sizeof(PlausibleUniforms) == 80);

// The one place that fixes the order of the `tabs` binding. Both the length check and the packing
// use it, and tabs_at holds the offsets in this same order.
std::array<std::span<const double>, 6> tabs_parts(const PlausibleGpuRequest& r) {
  return {r.c0, r.theta_log_weights, r.xi_log_weights, r.theta_nodes, r.prior_mean, r.prior_sd};
}

// Lengths of the `tabs` and `lists` bindings.
std::size_t tabs_length(const PlausibleGpuRequest& r) { return gpu::total_length(tabs_parts(r)); }
// Has to count the same five lists that plausible_values_gpu packs, or the limit checks would
// measure a different binding from the one uploaded.
std::size_t lists_length(const PlausibleGpuRequest& r) {
  return r.factor_id.size() + r.pos_off.size() + r.pos_items.size() + r.miss_off.size() + r.miss_items.size();
}

// Members are destroyed in reverse order, so the pipelines and the layout go before the device
// they were made from. The aggregate return in init also depends on this order.
struct GpuContext {
  gpu::Context base;  // device and queue
  gpu::BindGroupLayout layout;
  gpu::ComputePipeline posterior;
  gpu::ComputePipeline sample;

  // Builds everything or nothing: a step that fails ends with no value, and the handles made so
  // far are released by their destructors.
  static std::optional<GpuContext> init() {
    auto base = gpu::build_context({"ortavel-plausible-values", kStorageBuffers});
    if (!base) return std::nullopt;
    const gpu::Context& ctx = *base;
    auto module =
        gpu::create_shader_module(ctx, "ortavel-plausible-values", gpu::wgsl_source("gpu/plausible_values.wgsl"));
    // Binding 0 the uniform record, 1-5 the tables, lists and stream, 6-7 the work buffers.
    auto layout = gpu::storage_layout(ctx, "ortavel-plausible-values-layout", kStorageBuffers, 6);
    if (!module || !layout) return std::nullopt;
    auto pipeline_layout = gpu::create_pipeline_layout(ctx, "ortavel-plausible-values-pipeline-layout", *layout);
    if (!pipeline_layout) return std::nullopt;
    auto posterior = gpu::create_compute_pipeline(ctx, *pipeline_layout, *module, "posterior_pass");
    auto sample = gpu::create_compute_pipeline(ctx, *pipeline_layout, *module, "sample_pass");
    if (!posterior || !sample) return std::nullopt;
    // `ctx` refers to the object moved from here, so no GPU call through it may follow.
    return GpuContext{std::move(*base), std::move(*layout), std::move(*posterior), std::move(*sample)};
  }
};

gpu::ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

std::optional<std::vector<double>> read_f32(const gpu::Context& ctx, const gpu::Buffer& source, std::size_t n) {
  return gpu::read_f32(ctx, source, n, "plausible-values-readback");
}

// Whether an offset list of n_persons + 1 entries starts at 0, never decreases and ends at the
// length of its item list, whose entries are all below n_items.
bool list_ok(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> items, std::size_t n_persons,
             std::size_t n_items) {
  // The length is tested first because the two element reads after it need n_persons + 1 entries.
  if (offsets.size() != n_persons + 1 || offsets[0] != 0 || offsets[n_persons] != items.size()) return false;
  // Equal neighbours are allowed and mean an empty list. Offsets {0, 2, 2, 5} give three persons
  // 2, 0 and 3 items, and the item list must then have 5 entries.
  for (std::size_t p = 0; p < n_persons; ++p)
    if (offsets[p + 1] < offsets[p]) return false;
  for (std::uint32_t i : items)
    if (i >= n_items) return false;
  return true;
}

// Loop passes of one invocation of each kernel (the posterior pass, the sample pass), with every
// branch taken and the longest answer lists of any person.
std::array<std::uint64_t, 2> plausible_loop_passes(const PlausibleGpuRequest& r) {
  using gpu::loop_passes, gpu::loop_passes_sum;
  // The longest missing list and the longest positive list may belong to different persons, so the
  // sum is an upper bound for each person rather than one person's exact work.
  const std::uint64_t cell = loop_passes_sum({loop_passes(gpu::longest_list(r.miss_off)),
                                              loop_passes(gpu::longest_list(r.pos_off))});
  const std::uint64_t over_theta = loop_passes(r.n_theta, cell);
  const std::uint64_t theta_norm = loop_passes_sum({over_theta, over_theta});
  const std::uint64_t over_dims = loop_passes(r.n_dims);  // latent_weight and fail_draw
  const std::uint64_t over_latent = loop_passes(r.n_xi, over_dims);
  // The last term is the heaviest: for each dimension it nests two theta walks, a walk over the
  // dimensions and one more theta walk, and each theta walk contains the answer lists.
  const std::uint64_t sample = loop_passes_sum(
      {over_latent, over_latent, over_latent, over_dims,
       loop_passes(r.n_dims, loop_passes_sum({theta_norm, over_dims, over_theta}))});
  return {theta_norm, sample};
}

}  // namespace

// Works in two stages so that no product wraps: pairs of sizes are checked first, and only then
// multiplied and checked with a third size.
bool plausible_counts_ok(std::size_t n_persons, std::size_t n_items, std::size_t n_dims, std::size_t n_theta,
                         std::size_t n_xi, std::size_t n_draws) {
  if (n_persons == 0 || n_draws == 0 || n_theta == 0 || n_xi == 0) return false;
  std::size_t block = 0;
  // A draw consumes n_dims + 1 uniforms. With 1000 persons, 5 draws and 3 dimensions, there are
  // 5000 pairs and blocks of 4, so the stream has 20000 entries and the output 15000.
  if (__builtin_add_overflow(n_dims, std::size_t{1}, &block)) return false;
  gpu::LimitCheck counts(gpu::DeviceLimits{});
  counts.index(n_persons, n_dims).index(n_persons, n_draws).index(n_theta, n_xi).index(n_items).index(n_draws);
  // Must stay ahead of the multiplications below, which rely on these pairs having passed.
  if (!counts.ok()) return false;
  const std::size_t cell = n_theta * n_xi, pairs = n_persons * n_draws;
  return counts.index(n_persons * n_dims, n_xi)
      .index(pairs, n_dims)
      .index(pairs, block)
      .index(n_items, cell)
      .index(n_dims, cell)
      .ok();
}

// Accepts a request only when every index derived from its contents stays inside the arrays. The
// counts check leads, since the length comparisons multiply the sizes.
bool plausible_request_ok(const PlausibleGpuRequest& r) {
  if (!plausible_counts_ok(r.n_persons, r.n_items, r.n_dims, r.n_theta, r.n_xi, r.n_draws)) return false;
  const std::size_t cell = r.n_theta * r.n_xi;
  if (r.uniforms.size() != r.n_persons * r.n_draws * (r.n_dims + 1)) return false;
  if (r.logp0.size() != r.n_items * cell || r.logp1.size() != r.n_items * cell || r.c0.size() != r.n_dims * cell ||
      r.theta_log_weights.size() != r.n_theta || r.theta_nodes.size() != r.n_theta ||
      r.xi_log_weights.size() != r.n_xi || r.prior_mean.size() != r.n_dims || r.prior_sd.size() != r.n_dims ||
      r.factor_id.size() != r.n_items)
    return false;
  for (std::size_t d : r.factor_id)
    if (d >= r.n_dims) return false;
  // The packed totals get a check of their own, because arrays that fit 32 bits one by one can
  // exceed them once joined in a binding.
  return list_ok(r.pos_off, r.pos_items, r.n_persons, r.n_items) &&
         list_ok(r.miss_off, r.miss_items, r.n_persons, r.n_items) &&
         gpu::LimitCheck(gpu::DeviceLimits{}).index(tabs_length(r)).index(lists_length(r)).ok();
}

// Relies on plausible_request_ok having bounded the products. Both kernels' loops and dispatches
// are checked, then the seven storage buffers in binding order.
bool plausible_fits(const PlausibleGpuRequest& r, const gpu::DeviceLimits& limits) {
  const std::size_t work = r.n_persons * r.n_dims * r.n_xi, out = r.n_persons * r.n_draws * r.n_dims;
  const auto passes = plausible_loop_passes(r);
  gpu::LimitCheck check(limits);
  check.loops(passes[0])
      .loops(passes[1])
      .storage_buffers(kStorageBuffers)
      .uniform(sizeof(PlausibleUniforms))
      .dispatch_1d(work)
      .dispatch_1d(r.n_persons * r.n_draws);
  return check.storage(r.logp0.size())
      .storage(r.logp1.size())
      .storage(tabs_length(r))
      .storage(lists_length(r))
      .storage(r.uniforms.size())
      .storage(work)
      .storage(out)
      .ok();
}

// Guards against a wrong readback: a draw is a theta node scaled by its dimension's prior, so a
// value far from all such nodes rejects the complete result.
std::optional<std::vector<double>> finish_plausible(std::vector<double> values, const PlausibleGpuRequest& r) {
  if (values.size() != r.n_persons * r.n_draws * r.n_dims) return std::nullopt;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double v = values[k];
    if (!std::isfinite(v)) return std::nullopt;
    // The dimension varies fastest in the output. With 3 dimensions, k = 7 is dimension 1 of the
    // third draw row.
    const std::size_t d = k % r.n_dims;
    bool on_grid = false;
    for (std::size_t t = 0; t < r.n_theta && !on_grid; ++t) {
      const double g = r.prior_mean[d] + r.prior_sd[d] * r.theta_nodes[t];
      // The margin leaves room for f32 rounding, as g is computed here in f64. It is 2e-5 at g = 0
      // and 6e-5 at g = 2; the added 1 keeps it from vanishing near zero.
      on_grid = std::fabs(v - g) <= (std::fabs(g) + 1.0) * 2e-5;
    }
    if (!on_grid) return std::nullopt;
  }
  return values;
}

std::optional<std::vector<double>> plausible_values_gpu(const PlausibleGpuRequest& r) {
  if (!plausible_request_ok(r)) return std::nullopt;
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!plausible_fits(r, ctx.limits())) return std::nullopt;
  const auto tabs = gpu::pack(tabs_parts(r));
  std::array<std::optional<std::vector<float>>, 4> f32{gpu::checked_f32(r.logp0), gpu::checked_f32(r.logp1),
                                                       gpu::checked_f32(tabs.values), gpu::checked_f32(r.uniforms)};
  // An array without a converted form declines the pass here, before a buffer is created, and
  // makes the dereferences inside the task valid.
  for (const auto& values : f32)
    if (!values) return std::nullopt;
  // Narrowing loses nothing: the ids are below n_dims, which the request check has bounded to 32
  // bits.
  std::vector<std::uint32_t> factor(r.n_items);
  for (std::size_t i = 0; i < r.n_items; ++i) factor[i] = static_cast<std::uint32_t>(r.factor_id[i]);
  // This order decides what each entry of lists_at points to: item dimensions, positive offsets
  // and items, then missing offsets and items.
  auto lists = gpu::pack<std::uint32_t, 5>({factor, r.pos_off, r.pos_items, r.miss_off, r.miss_items});
  const std::size_t work = r.n_persons * r.n_dims * r.n_xi, pairs = r.n_persons * r.n_draws;
  const std::size_t n_out = pairs * r.n_dims;
  const PlausibleUniforms record{static_cast<std::uint32_t>(r.n_persons),
                                 static_cast<std::uint32_t>(r.n_items),
                                 static_cast<std::uint32_t>(r.n_dims),
                                 static_cast<std::uint32_t>(r.n_theta),
                                 static_cast<std::uint32_t>(r.n_xi),
                                 static_cast<std::uint32_t>(r.n_draws),
                                 0,
                                 0,
                                 tabs.at,
                                 lists.at,
                                 0};

  // The task owns its converted arrays, but the caller's spans must stay valid until the return,
  // since finish_plausible reads the priors and nodes again.
  auto values = gpu::run_on_gpu_thread([shared, record, work, pairs, n_out, f32 = std::move(f32),
                                        lists = std::move(lists.values)]() -> std::optional<std::vector<double>> {
    const gpu::Context& ctx = shared->base;
    std::array<std::optional<gpu::Buffer>, 8> buffers;
    buffers[0] = gpu::uniform_record(ctx, record);
    // The first three converted arrays take bindings 1-3. The fourth, the uniform stream, goes to
    // binding 5, after the lists at 4.
    for (std::size_t k = 0; k < 3; ++k) buffers[1 + k] = gpu::storage_f32(ctx, *f32[k]);
    buffers[4] = gpu::storage_u32(ctx, lists);
    buffers[5] = gpu::storage_f32(ctx, *f32[3]);
    // One value per person, dimension and latent node, the same count the posterior pass is run
    // with. It stays on the device; the draws in binding 7 are what gets read back.
    buffers[6] = gpu::output_f32(ctx, "plausible-values-log-zdx", work);
    buffers[7] = gpu::output_f32(ctx, "plausible-values-output", n_out);
    auto group = gpu::bind_buffers(ctx, "ortavel-plausible-values-bind-group", shared->layout, buffers);
    // The sample pass is sized by person and draw pairs, so each pair accounts for n_dims output
    // values.
    if (!gpu::run_passes(ctx, {}, group, {{shared->posterior, work}, {shared->sample, pairs}})) return std::nullopt;
    return read_f32(ctx, *buffers[7], n_out);
  });
  if (!values) return std::nullopt;
  return finish_plausible(std::move(*values), r);
}

}  // namespace ortavel_core::gpu_plausible
