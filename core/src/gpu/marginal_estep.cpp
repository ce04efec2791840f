#include "gpu/marginal_estep.hpp"

#include <algorithm>
#include <array>

#include "gpu/marginal_context.hpp"

namespace ortavel_core::gpu_marginal {

using namespace gpu;

namespace {

// Bindings 0 to 13 of every pass: the sizes, the inputs, logz and lp.
using Common = std::array<const Buffer*, 14>;

// The bind group of one pass: the common bindings, then 14 the outer weights, 15 the output and
// 16, 17 the item offsets and persons.
std::optional<BindGroup> bind_pass(const GpuContext& g, const Common& common, const Buffer& w_outer,
                                   const Buffer& out, const Buffer& a, const Buffer& b) {
  std::array<const Buffer*, 18> bound{};
  std::copy(common.begin(), common.end(), bound.begin());
  bound[14] = &w_outer;
  bound[15] = &out;
  bound[16] = &a;
  bound[17] = &b;
  return create_bind_group(g.base, "ortavel-marginal-bind-group", g.estep_layout, bound);
}

// One accumulation pass over `count` output cells: binds the outer weights, a fresh output and the
// item lists (a, b), dispatches ceil(count / 64) workgroups and reads the output back.
std::optional<std::vector<float>> accumulate(const GpuContext& g, const Common& common, const Buffer& w_outer,
                                             const ComputePipeline& pipeline, std::size_t count, const Buffer& a,
                                             const Buffer& b) {
  const Context& ctx = g.base;
  const auto bytes = buffer_bytes(count);
  const auto groups = workgroups_for(count);
  if (!bytes || !groups) return std::nullopt;
  auto out = create_buffer(ctx, "acc-out", usage::kStorageOut, *bytes);
  auto staging = create_readback(ctx, "acc-read", count);
  if (!out || !staging) return std::nullopt;
  auto group = bind_pass(g, common, w_outer, *out, a, b);
  auto encoder = create_encoder(ctx, "ortavel-marginal-accumulate");
  if (!group || !encoder || !record_compute_pass(ctx, *encoder, pipeline, *group, Groups{*groups, 1, 1}))
    return std::nullopt;
  const std::array<Readback, 1> copy = {Readback{&*out, &*staging, count}};
  auto read = submit_and_readback(ctx, std::move(*encoder), copy);
  if (!read) return std::nullopt;
  return std::move((*read)[0]);
}

std::vector<double> widen(const std::vector<float>& xs) { return std::vector<double>(xs.begin(), xs.end()); }

}  // namespace

bool e_step_fits(const DeviceLimits& limits, const EStepSizes& s) {
  if (s.q_t > kMaxQt) return false;
  const std::size_t cell = saturating_product({s.q_t, s.n_x});
  const std::size_t item_cells = saturating_product({s.n_ctx, s.n_items, cell});
  const std::size_t dim_cells = saturating_product({s.n_ctx, s.n_dims, cell});
  const std::size_t pairs = saturating_product({s.n_persons, s.n_ctx});
  const std::size_t logz = saturating_product({pairs, s.n_dims, s.n_x});
  LimitCheck check(limits);
  check.index(s.n_persons).index(s.n_items).index(s.n_dims).index(s.n_ctx).index(s.n_x);
  check.index(item_cells).index(dim_cells).index(pairs).index(logz).index(s.n_positive).index(s.n_missing);
  // Past the 32-bit checks no size below can wrap.
  if (!check.ok()) return false;
  check.storage_buffers(17).uniform(kSizesRecordBytes);
  check.storage(item_cells).storage(dim_cells).storage(s.q_t).storage(s.n_x).storage(s.n_items + 1);
  check.storage(s.n_persons + 1).storage(s.n_positive).storage(s.n_missing).storage(logz).storage(pairs);
  check.dispatch_1d(pairs).dispatch_1d(dim_cells).dispatch_1d(item_cells);
  // cell_l walks the person's lists; person_term adds a loop over the dimensions. lp_pass loops over
  // latent nodes, dimensions and theta nodes, nbar_pass over every person, item_pass over the
  // item's persons.
  const std::uint64_t cell_l = loop_passes_sum({loop_passes(s.max_positive), loop_passes(s.max_missing)});
  const std::uint64_t person_term = loop_passes_sum({loop_passes(s.n_dims), cell_l});
  check.loops(loop_passes(s.n_x, loop_passes(s.n_dims, loop_passes(s.q_t, cell_l))));
  check.loops(loop_passes(s.n_persons, person_term)).loops(loop_passes(s.max_item_persons, person_term));
  return check.ok();
}

std::optional<GpuEStepOutput> e_step_gpu(const ModelSpec& spec, const GpuEStepInputs& in,
                                         const OuterWeights& outer_weights) {
  const GpuContext* g = context();
  if (g == nullptr) return std::nullopt;
  const Context& ctx = g->base;
  const std::size_t np = spec.n_persons, ni = spec.n_items, nd = spec.n_dims, nc = in.n_ctx;
  const std::size_t qt = in.t_logw.size(), nx = in.x_logw.size();
  const EStepSizes sizes{np,
                         ni,
                         nd,
                         nc,
                         qt,
                         nx,
                         in.pos_items.size(),
                         in.miss_items.size(),
                         longest_list(in.pos_off),
                         longest_list(in.miss_off),
                         std::max(longest_list(in.item_off_pos), longest_list(in.item_off_miss))};
  if (!e_step_fits(ctx.limits(), sizes)) return std::nullopt;
  const std::size_t cell = qt * nx, item_cells = nc * ni * cell, dim_cells = nc * nd * cell, pairs = np * nc;
  if (in.logp0.size() != item_cells || in.logp1.size() != item_cells || in.c0.size() != dim_cells ||
      in.factor_id.size() != ni || in.ctx_of_person.size() != np || in.pos_off.size() != np + 1 ||
      in.miss_off.size() != np + 1 || in.item_off_pos.size() != ni + 1 || in.item_off_miss.size() != ni + 1 ||
      in.item_persons_pos.size() != in.pos_items.size() || in.item_persons_miss.size() != in.miss_items.size())
    return std::nullopt;
  const auto factor32 = as_u32(in.factor_id);
  if (!factor32) return std::nullopt;

  auto lock = exclusive();
  std::optional<Buffer> inputs[12] = {
      // Uniforms: n_persons, n_items, n_dims, n_ctx, q_t, n_x, all_ctx, padding.
      upload_sizes(ctx, {np, ni, nd, nc, qt, nx, in.all_ctx ? 1u : 0u, 0}),
      upload_f32(ctx, in.logp0),
      upload_f32(ctx, in.logp1),
      upload_f32(ctx, in.c0),
      upload_f32(ctx, in.t_logw),
      upload_f32(ctx, in.x_logw),
      upload_u32(ctx, *factor32),
      upload_u32(ctx, in.ctx_of_person),
      upload_u32(ctx, in.pos_off),
      upload_u32(ctx, in.pos_items),
      upload_u32(ctx, in.miss_off),
      upload_u32(ctx, in.miss_items)};
  const auto logz_bytes = buffer_bytes(pairs * nd * nx), lp_bytes = buffer_bytes(pairs);
  if (!logz_bytes || !lp_bytes) return std::nullopt;
  auto logz = create_buffer(ctx, "logz", wgpu::buffer_usage::Storage, *logz_bytes);
  auto lp = create_buffer(ctx, "lp", usage::kStorageOut, *lp_bytes);
  // Placeholders of the first pass: the outer weights, the accumulation and the item lists.
  auto no_weights = create_buffer(ctx, "", wgpu::buffer_usage::Storage, 4);
  auto dummy_rw = create_buffer(ctx, "dummy-rw", wgpu::buffer_usage::Storage, 4);
  auto no_lists = create_buffer(ctx, "", wgpu::buffer_usage::Storage, 8);
  if (!logz || !lp || !no_weights || !dummy_rw || !no_lists) return std::nullopt;
  Common common{};
  for (std::size_t k = 0; k < 12; ++k) {
    if (!inputs[k]) return std::nullopt;
    common[k] = &*inputs[k];
  }
  common[12] = &*logz;
  common[13] = &*lp;

  // First pass: one invocation per (person, context).
  auto group = bind_pass(*g, common, *no_weights, *dummy_rw, *no_lists, *no_lists);
  auto encoder = create_encoder(ctx, "ortavel-marginal-lp");
  auto staging = create_readback(ctx, "lp-read", pairs);
  if (!group || !encoder || !staging ||
      !record_compute_pass(ctx, *encoder, g->lp_pass, *group, Groups{*workgroups_for(pairs), 1, 1}))
    return std::nullopt;
  const std::array<Readback, 1> copy = {Readback{&*lp, &*staging, pairs}};
  auto read = submit_and_readback(ctx, std::move(*encoder), copy);
  if (!read) return std::nullopt;
  GpuEStepOutput out;
  out.lp = widen((*read)[0]);

  const auto weights = outer_weights(out.lp);
  if (!weights || weights->size() != pairs) return std::nullopt;
  auto w_outer = upload_f32(ctx, *weights);
  if (!w_outer) return std::nullopt;
  auto item_lists = [&](std::span<const std::uint32_t> off, std::span<const std::uint32_t> persons) {
    return std::array<std::optional<Buffer>, 2>{upload_u32(ctx, off), upload_u32(ctx, persons)};
  };
  const auto pos_lists = item_lists(in.item_off_pos, in.item_persons_pos);
  if (!pos_lists[0] || !pos_lists[1]) return std::nullopt;
  auto nbar = accumulate(*g, common, *w_outer, g->nbar_pass, dim_cells, *no_lists, *no_lists);
  if (!nbar) return std::nullopt;
  auto rbar = accumulate(*g, common, *w_outer, g->item_pass, item_cells, *pos_lists[0], *pos_lists[1]);
  if (!rbar) return std::nullopt;
  out.nbar = widen(*nbar);
  out.rbar = widen(*rbar);
  if (in.item_persons_miss.empty()) {
    out.mbar.assign(item_cells, 0.0);
    return out;
  }
  const auto miss_lists = item_lists(in.item_off_miss, in.item_persons_miss);
  if (!miss_lists[0] || !miss_lists[1]) return std::nullopt;
  auto mbar = accumulate(*g, common, *w_outer, g->item_pass, item_cells, *miss_lists[0], *miss_lists[1]);
  if (!mbar) return std::nullopt;
  out.mbar = widen(*mbar);
  return out;
}

}  // namespace ortavel_core::gpu_marginal
