#include "gpu/marginal_estep.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "gpu/marginal_context.hpp"
#include "gpu/pass_helpers.hpp"

namespace ortavel_core::gpu_marginal {

using namespace gpu;

namespace {

// The uniform record: n_persons, n_items, n_dims, n_ctx, q_t, n_x, all_ctx, a padding, then the
// offsets of the packed arrays (see packing_of).
constexpr std::size_t kRecordFields = 21;

// Where the arrays of each packed binding start, each list ending with the binding's length.
struct Packing {
  std::vector<std::size_t> tabs;        // c0, t_logw, x_logw
  std::vector<std::size_t> lists;       // factor_id, ctx_of_person, pos_off, pos_items, miss_off, miss_items
  std::vector<std::size_t> lp_logz;     // lp, logz
  std::vector<std::size_t> item_lists;  // item offsets, persons (of the longer family)
};

// For sizes whose counts have been checked to fit 32 bits (so no sum here wraps).
Packing packing_of(const EStepSizes& s) {
  const std::size_t pairs = s.n_persons * s.n_ctx;
  return {packed_offsets({s.n_ctx * s.n_dims * s.q_t * s.n_x, s.q_t, s.n_x}),
          packed_offsets({s.n_items, s.n_persons, s.n_persons + 1, s.n_positive, s.n_persons + 1, s.n_missing}),
          packed_offsets({pairs, pairs * s.n_dims * s.n_x}),
          packed_offsets({s.n_items + 1, std::max(s.n_positive, s.n_missing)})};
}

// The bindings every pass shares: the sizes, the tables, the packed inputs and lp with logz.
struct Common {
  const Buffer *record, *logp0, *logp1, *tabs, *lists, *lp_logz;
};

// The bind group of one pass: the common bindings, then 6 the outer weights, 7 the output and 8 the
// item lists.
std::optional<BindGroup> bind_pass(const GpuContext& g, const Common& c, const Buffer& w_outer, const Buffer& out,
                                   const Buffer& item_lists) {
  const std::array<const Buffer*, 9> bound = {c.record, c.logp0, c.logp1,  c.tabs,     c.lists,
                                              c.lp_logz, &w_outer, &out,   &item_lists};
  return create_bind_group(g.base, "ortavel-marginal-bind-group", g.estep_layout, bound);
}

// One accumulation pass over `count` output cells: binds the outer weights, a fresh output and the
// item lists, dispatches ceil(count / 64) workgroups and reads the output back.
std::optional<std::vector<float>> accumulate(const GpuContext& g, const Common& common, const Buffer& w_outer,
                                             const ComputePipeline& pipeline, std::size_t count,
                                             const Buffer& item_lists) {
  const Context& ctx = g.base;
  const auto bytes = buffer_bytes(count);
  const auto groups = workgroups_for(count);
  if (!bytes || !groups) return std::nullopt;
  auto out = create_buffer(ctx, "acc-out", usage::kStorageOut, *bytes);
  auto staging = create_readback(ctx, "acc-read", count);
  if (!out || !staging) return std::nullopt;
  auto group = bind_pass(g, common, w_outer, *out, item_lists);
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
  // Past the 32-bit checks no size below can wrap; the packed bindings are indexed in 32 bits too.
  if (!check.ok()) return false;
  const Packing pk = packing_of(s);
  check.index(pk.tabs.back()).index(pk.lists.back()).index(pk.lp_logz.back()).index(pk.item_lists.back());
  check.storage_buffers(kContextStorageBuffers).uniform(record_bytes(kRecordFields));
  check.storage(item_cells).storage(pk.tabs.back()).storage(pk.lists.back()).storage(pk.lp_logz.back());
  check.storage(pairs).storage(std::max(item_cells, dim_cells)).storage(pk.item_lists.back());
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
  const Packing pk = packing_of(sizes);

  const std::array<std::size_t, kRecordFields> fields = {
      np,          ni,          nd,          nc,          qt,          nx,          in.all_ctx ? 1u : 0u, 0,
      pk.tabs[0],  pk.tabs[1],  pk.tabs[2],
      pk.lists[0], pk.lists[1], pk.lists[2], pk.lists[3], pk.lists[4], pk.lists[5],
      pk.lp_logz[0], pk.lp_logz[1], pk.item_lists[0], pk.item_lists[1]};
  const auto lp_logz_bytes = buffer_bytes(pk.lp_logz.back());
  if (!lp_logz_bytes) return std::nullopt;
  // Everything the device receives, converted here into data the GPU tasks own, and the buffers both
  // tasks bind.
  struct State {
    std::vector<std::uint32_t> record, lists, pos_lists, miss_lists;
    std::vector<float> logp0, logp1, tabs;
    std::optional<Buffer> record_buffer, logp0_buffer, logp1_buffer, tabs_buffer, lists_buffer, lp_logz, no_weights,
        dummy_rw, no_lists;
    Common common() const {
      return {&*record_buffer, &*logp0_buffer, &*logp1_buffer, &*tabs_buffer, &*lists_buffer, &*lp_logz};
    }
  };
  auto st = std::make_shared<State>();
  st->record = record_values(fields);
  st->logp0 = rounded_f32(in.logp0);
  st->logp1 = rounded_f32(in.logp1);
  st->tabs = packed_f32({in.c0, in.t_logw, in.x_logw});
  st->lists = packed_u32({*factor32, in.ctx_of_person, in.pos_off, in.pos_items, in.miss_off, in.miss_items});
  st->pos_lists = packed_u32({in.item_off_pos, in.item_persons_pos});
  const bool any_missing = !in.item_persons_miss.empty();
  if (any_missing) st->miss_lists = packed_u32({in.item_off_miss, in.item_persons_miss});

  // First pass: one invocation per (person, context).
  auto lp = run_on_gpu_thread([g, st, pairs, bytes = *lp_logz_bytes]() -> std::optional<std::vector<float>> {
    const Context& ctx = g->base;
    State& s = *st;
    s.record_buffer = upload(ctx, "", wgpu::buffer_usage::Uniform, std::span<const std::uint32_t>(s.record));
    s.logp0_buffer = storage_f32(ctx, s.logp0);
    s.logp1_buffer = storage_f32(ctx, s.logp1);
    s.tabs_buffer = storage_f32(ctx, s.tabs);
    s.lists_buffer = storage_u32(ctx, s.lists);
    s.logp0 = s.logp1 = s.tabs = {};
    s.lists = {};
    // lp first, so that its read-back copies from the start of the buffer.
    s.lp_logz = create_buffer(ctx, "lp-logz", usage::kStorageOut, bytes);
    // Placeholders of the first pass: the outer weights, the accumulation and the item lists.
    s.no_weights = create_buffer(ctx, "", wgpu::buffer_usage::Storage, 4);
    s.dummy_rw = create_buffer(ctx, "dummy-rw", wgpu::buffer_usage::Storage, 4);
    s.no_lists = create_buffer(ctx, "", wgpu::buffer_usage::Storage, 8);
    if (!s.record_buffer || !s.logp0_buffer || !s.logp1_buffer || !s.tabs_buffer || !s.lists_buffer || !s.lp_logz ||
        !s.no_weights || !s.dummy_rw || !s.no_lists)
      return std::nullopt;
    auto group = bind_pass(*g, s.common(), *s.no_weights, *s.dummy_rw, *s.no_lists);
    auto encoder = create_encoder(ctx, "ortavel-marginal-lp");
    auto staging = create_readback(ctx, "lp-read", pairs);
    if (!group || !encoder || !staging ||
        !record_compute_pass(ctx, *encoder, g->lp_pass, *group, Groups{*workgroups_for(pairs), 1, 1}))
      return std::nullopt;
    const std::array<Readback, 1> copy = {Readback{&*s.lp_logz, &*staging, pairs}};
    auto read = submit_and_readback(ctx, std::move(*encoder), copy);
    if (!read) return std::nullopt;
    return std::move((*read)[0]);
  });
  if (!lp) return std::nullopt;
  GpuEStepOutput out;
  out.lp = widen(*lp);

  const auto weights = outer_weights(out.lp);
  if (!weights || weights->size() != pairs) return std::nullopt;
  using Sums = std::array<std::vector<float>, 3>;
  auto sums = run_on_gpu_thread([g, st = std::move(st), dim_cells, item_cells, any_missing,
                                 w32 = rounded_f32(*weights)]() mutable -> std::optional<Sums> {
    const Context& ctx = g->base;
    const State& s = *st;
    auto w_outer = storage_f32(ctx, w32);
    auto pos_lists = storage_u32(ctx, s.pos_lists);
    if (!w_outer || !pos_lists) return std::nullopt;
    Sums out;
    auto nbar = accumulate(*g, s.common(), *w_outer, g->nbar_pass, dim_cells, *s.no_lists);
    if (!nbar) return std::nullopt;
    auto rbar = accumulate(*g, s.common(), *w_outer, g->item_pass, item_cells, *pos_lists);
    if (!rbar) return std::nullopt;
    out[0] = std::move(*nbar);
    out[1] = std::move(*rbar);
    if (any_missing) {
      auto miss_lists = storage_u32(ctx, s.miss_lists);
      if (!miss_lists) return std::nullopt;
      auto mbar = accumulate(*g, s.common(), *w_outer, g->item_pass, item_cells, *miss_lists);
      if (!mbar) return std::nullopt;
      out[2] = std::move(*mbar);
    }
    st.reset();  // the device buffers go here, on the GPU thread
    return out;
  });
  if (!sums) return std::nullopt;
  out.nbar = widen((*sums)[0]);
  out.rbar = widen((*sums)[1]);
  if (any_missing) {
    out.mbar = widen((*sums)[2]);
  } else {
    out.mbar.assign(item_cells, 0.0);
  }
  return out;
}

}  // namespace ortavel_core::gpu_marginal
