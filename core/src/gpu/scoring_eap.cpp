#include "gpu/scoring_eap.hpp"

#include <algorithm>
#include <array>

#include "gpu/marginal_context.hpp"

namespace ortavel_core::gpu_marginal {

using namespace gpu;

namespace {

// The uniform record: n_persons, n_items, n_dims, latent_dim, q_t, n_x, two paddings, then the
// offsets of the packed arrays (see packing_of).
constexpr std::size_t kRecordFields = 20;

// Where the arrays of each packed binding start, each list ending with the binding's length.
struct Packing {
  std::vector<std::size_t> tabs;   // c0, t_logw, x_logw, t_nodes, x_grid, prior_mean, prior_sd
  std::vector<std::size_t> lists;  // factor_id, pos_off, pos_items, miss_off, miss_items
};

// For sizes whose counts have been checked to fit 32 bits (so no sum here wraps).
Packing packing_of(const ScoreSizes& s) {
  return {packed_offsets({s.n_dims * s.q_t * s.n_x, s.q_t, s.n_x, s.q_t, s.n_x * s.latent_dim, s.n_dims, s.n_dims}),
          packed_offsets({s.n_items, s.n_persons + 1, s.n_positive, s.n_persons + 1, s.n_missing})};
}

}  // namespace

bool score_fits(const DeviceLimits& limits, const ScoreSizes& s) {
  if (s.n_dims > kMaxScoreDims || s.latent_dim > kMaxScoreDims || s.q_t > kMaxQt) return false;
  const std::size_t cell = saturating_product({s.q_t, s.n_x});
  const std::size_t item_cells = saturating_product({s.n_items, cell});
  const std::size_t dim_cells = saturating_product({s.n_dims, cell});
  const std::size_t points = saturating_product({s.n_x, s.latent_dim});
  const std::size_t traits = saturating_product({s.n_persons, s.n_dims});
  const std::size_t positions = saturating_product({s.n_persons, s.latent_dim});
  LimitCheck check(limits);
  check.index(s.n_persons).index(s.n_items).index(s.n_x).index(item_cells).index(dim_cells).index(points);
  check.index(traits).index(positions).index(s.n_positive).index(s.n_missing);
  // Past the 32-bit checks no size below can wrap; the packed bindings are indexed in 32 bits too.
  if (!check.ok()) return false;
  const Packing pk = packing_of(s);
  check.index(pk.tabs.back()).index(pk.lists.back());
  check.storage_buffers(kContextStorageBuffers).uniform(record_bytes(kRecordFields));
  check.storage(item_cells).storage(pk.tabs.back()).storage(pk.lists.back()).storage(traits).storage(positions);
  check.storage(s.n_persons);
  check.dispatch_1d(s.n_persons);
  // score_pass: cell_l walks the person's lists, log_norm the theta nodes over cell_l; every branch
  // counted.
  const std::uint64_t cell_l = loop_passes_sum({loop_passes(s.max_positive), loop_passes(s.max_missing)});
  const std::uint64_t over_theta = loop_passes(s.q_t, cell_l);  // log_norm, and the posterior moments
  const std::uint64_t norms = loop_passes(s.n_dims, over_theta);
  const std::uint64_t moments = loop_passes_sum({norms, loop_passes(s.latent_dim), loop_passes(s.n_dims, over_theta)});
  check.loops(loop_passes_sum({loop_passes(s.n_x, norms), loop_passes(s.n_x, moments), loop_passes(s.n_dims),
                               loop_passes(s.latent_dim)}));
  return check.ok();
}

std::optional<GpuEapOutput> finish_scores(std::span<const std::vector<float>, 4> read) {
  std::array<std::vector<double>, 4> wide;
  for (std::size_t k = 0; k < 4; ++k) {
    auto values = widen_finite(read[k]);
    if (!values) return std::nullopt;
    wide[k] = std::move(*values);
  }
  return GpuEapOutput{std::move(wide[0]), std::move(wide[1]), std::move(wide[2]), std::move(wide[3])};
}

std::optional<GpuEapOutput> score_eap_gpu(const GpuScoreInputs& in) {
  const GpuContext* g = context();
  if (g == nullptr) return std::nullopt;
  const Context& ctx = g->base;
  const std::size_t np = in.n_persons, ni = in.n_items, nd = in.n_dims, ld = in.latent_dim;
  const std::size_t qt = in.q_t, nx = in.n_x;
  const ScoreSizes sizes{np, ni, nd, ld, qt, nx, in.pos_items.size(), in.miss_items.size(),
                         longest_list(in.pos_off), longest_list(in.miss_off)};
  if (!score_fits(ctx.limits(), sizes)) return std::nullopt;
  const std::size_t cell = qt * nx;
  if (in.logp0.size() != ni * cell || in.logp1.size() != ni * cell || in.c0.size() != nd * cell ||
      in.t_logw.size() != qt || in.x_logw.size() != nx || in.t_nodes.size() != qt || in.x_grid.size() != nx * ld ||
      in.prior_mean.size() != nd || in.prior_sd.size() != nd || in.factor_id.size() != ni ||
      in.pos_off.size() != np + 1 || in.miss_off.size() != np + 1)
    return std::nullopt;
  const auto factor32 = as_u32(in.factor_id);
  if (!factor32) return std::nullopt;

  const Packing pk = packing_of(sizes);

  const std::array<std::size_t, kRecordFields> fields = {
      np,          ni,          nd,          ld,          qt,          nx,         0, 0,
      pk.tabs[0],  pk.tabs[1],  pk.tabs[2],  pk.tabs[3],  pk.tabs[4],  pk.tabs[5], pk.tabs[6],
      pk.lists[0], pk.lists[1], pk.lists[2], pk.lists[3], pk.lists[4]};
  // What the device receives, converted here into data the GPU task owns.
  struct Uploads {
    std::vector<std::uint32_t> record, lists;
    std::vector<float> logp0, logp1, tabs;
  };
  Uploads up{record_values(fields), packed_u32({*factor32, in.pos_off, in.pos_items, in.miss_off, in.miss_items}),
             rounded_f32(in.logp0), rounded_f32(in.logp1),
             packed_f32({in.c0, in.t_logw, in.x_logw, in.t_nodes, in.x_grid, in.prior_mean, in.prior_sd})};
  // theta_eap, theta_sd, xi_eap, loglik; each buffer holds at least one value.
  const std::array<std::size_t, 4> counts = {np * nd, np * nd, np * ld, np};
  using Read = std::optional<std::array<std::vector<float>, 4>>;
  auto read = run_on_gpu_thread([g, np, counts, up = std::move(up)]() -> Read {
    const Context& ctx = g->base;
    std::optional<Buffer> inputs[5] = {
        upload(ctx, "", wgpu::buffer_usage::Uniform, std::span<const std::uint32_t>(up.record)),
        storage_f32(ctx, up.logp0), storage_f32(ctx, up.logp1), storage_f32(ctx, up.tabs),
        storage_u32(ctx, up.lists)};
    std::optional<Buffer> outputs[4];
    std::array<const Buffer*, 9> bound{};
    for (std::size_t k = 0; k < 5; ++k) {
      if (!inputs[k]) return std::nullopt;
      bound[k] = &*inputs[k];
    }
    for (std::size_t k = 0; k < 4; ++k) {
      outputs[k] =
          create_buffer(ctx, "score-out", usage::kStorageOut, *buffer_bytes(std::max<std::size_t>(counts[k], 1)));
      if (!outputs[k]) return std::nullopt;
      bound[5 + k] = &*outputs[k];
    }
    auto group = create_bind_group(ctx, "ortavel-score-bind-group", g->score_layout, bound);
    auto encoder = create_encoder(ctx, "ortavel-score");
    if (!group || !encoder ||
        !record_compute_pass(ctx, *encoder, g->score_pass, *group, Groups{*workgroups_for(np), 1, 1}))
      return std::nullopt;
    if (!submit_and_readback(ctx, std::move(*encoder), {})) return std::nullopt;
    // Each output is copied and read back in a submission of its own.
    std::array<std::vector<float>, 4> read;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t n = std::max<std::size_t>(counts[k], 1);
      auto staging = create_readback(ctx, "score-read", n);
      auto copy_encoder = create_encoder(ctx, "ortavel-score-read");
      if (!staging || !copy_encoder) return std::nullopt;
      const std::array<Readback, 1> copy = {Readback{&*outputs[k], &*staging, n}};
      auto values = submit_and_readback(ctx, std::move(*copy_encoder), copy);
      if (!values) return std::nullopt;
      read[k] = std::move((*values)[0]);
      read[k].resize(counts[k]);
    }
    return read;
  });
  if (!read) return std::nullopt;
  return finish_scores(*read);
}

}  // namespace ortavel_core::gpu_marginal
