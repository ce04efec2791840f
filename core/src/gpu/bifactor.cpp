// Reduced bifactor E-step on the shared GPU context: every size is planned against the device limits
// and the 32-bit kernels before any GPU object exists; the shader module, layouts, seven pipelines and
// all buffers are built at every call; the logical arrays are packed into eight storage bindings at
// offsets carried in the uniform record; the read-back is accepted only when finite, and the
// log-likelihood the EM guards compare is computed on the host in f64.
#include "gpu/bifactor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "bifactor/bifactor_grm.hpp"
#include "gpu/bifactor_detail.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shared_context.hpp"
#include "parallel.hpp"
#include "result.hpp"

namespace ortavel_core::gpu_bifactor {

namespace detail {

namespace {

constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kElementBound = std::size_t{1} << 62;
// Work indices of the kernels are formed in 32 bits: no grid may hold more invocations.
constexpr std::uint64_t kMaxInvocations = std::uint64_t{1} << 32;

std::optional<std::size_t> product(std::initializer_list<std::size_t> factors) {
  std::size_t p = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

// The sum of the lengths, absent when one is absent or the sum overflows.
std::optional<std::size_t> total(std::initializer_list<std::optional<std::size_t>> lengths) {
  std::size_t t = 0;
  for (const auto& n : lengths)
    if (!n || __builtin_add_overflow(t, *n, &t)) return std::nullopt;
  return t;
}

// A buffer of `elements` 4-byte values bound whole, indexed in 32 bits by the kernels.
bool buffer_fits(const gpu::DeviceLimits& limits, std::optional<std::size_t> elements) {
  return elements && *elements < kElementBound && gpu::LimitCheck(limits).storage(*elements).index(*elements).ok();
}

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

std::atomic<const DeviceStandIn*> g_stand_in{nullptr};

}  // namespace

Sizes sizes_of(const ReducedEstepInputs& in) {
  return Sizes{in.n_persons, in.n_items, in.n_specific, in.n_cat, in.q_general, in.q_specific, in.n_groups};
}

std::uint64_t max_loop_passes(const Sizes& z) {
  using gpu::loop_passes;
  using gpu::loop_passes_sum;
  const std::uint64_t np = z.n_persons, ni = z.n_items, ns = z.n_specific, qg = z.q_general, qs = z.q_specific;
  // A block's member list is at most every item long.
  const std::uint64_t general_term = loop_passes(ns);
  const std::uint64_t per_kernel[] = {
      // accumulate: the general items, then per block the member sums per specific node and the log-sum-exp.
      loop_passes_sum({loop_passes(ni), loop_passes(ns, loop_passes_sum({loop_passes(qs, loop_passes(ni)),
                                                                          loop_passes(qs)}))}),
      // normalize: three sweeps over the general nodes, each term a loop over the blocks.
      loop_passes_sum({loop_passes(qg, general_term), loop_passes(qg, general_term), loop_passes(qg, general_term)}),
      // joint_post: both branches.
      loop_passes_sum({loop_passes(qs), loop_passes(ns), loop_passes(qs)}),
      loop_passes(np),                                    // reduce_counts_gen
      loop_passes(np),                                    // reduce_counts_blk
      loop_passes(np, loop_passes(qg)),                   // reduce_moments_g
      loop_passes(np, loop_passes(qg, loop_passes(qs))),  // reduce_moments_s
  };
  std::uint64_t most = 0;
  for (std::uint64_t passes : per_kernel) most = passes > most ? passes : most;
  return most;
}

std::optional<Layout> plan(const Sizes& z, const gpu::DeviceLimits& limits, std::uint32_t storage_buffer_limit) {
  if (storage_buffer_limit < kStorageBuffers) return std::nullopt;
  const std::size_t np = z.n_persons, ni = z.n_items, ns = z.n_specific, nc = z.n_cat, qg = z.q_general,
                    qs = z.q_specific, ng = z.n_groups;
  if (np == 0 || ni == 0 || ns == 0 || nc == 0 || qg == 0 || qs == 0 || ng == 0) return std::nullopt;
  const auto genlog = product({np, qg}), logi = product({np, ns, qg}), blocks = product({np, ns, qg, qs}),
             anyobs = product({np, ns}), counts = product({ng, ni, qg, qs, nc}), cells = product({np, ni}),
             tab_off = product({ng, ni}), tg = product({ng, qg}), ts = product({ng, ns, qs});
  const auto row = total({product({ns, 2}), 3});
  const std::optional<std::size_t> moments = row ? product({ng, *row}) : std::nullopt;
  // The bindings in their fixed order (blockacc and joint alike); the routine declines at the first
  // that does not fit. The member lists are sized for every item.
  const auto work = total({genlog, logi, genlog, anyobs}), results = total({np, counts, moments}),
             lists = total({np, tab_off, ni, total({ns, 1}), ni}), reals = total({qg, qs, tg, ts});
  for (const auto& elements : {work, blocks, results, cells, lists, reals})
    if (!buffer_fits(limits, elements)) return std::nullopt;
  if (!gpu::LimitCheck(limits).uniform(sizeof(Dims)).ok()) return std::nullopt;
  if (!gpu::LimitCheck(limits).loops(max_loop_passes(z)).ok()) return std::nullopt;

  Layout out;
  // Every size and offset below is bounded by a binding checked above, so each fits 32 bits.
  const std::size_t n_counts = *counts, n_moments = *moments;
  // Each binding holds its arrays back to back, in the order of Dims.
  const std::size_t logi_at = np * qg, postg_at = logi_at + np * ns * qg;
  out.dims = Dims{.np = u32(np), .ni = u32(ni), .ns = u32(ns), .nc = u32(nc), .qg = u32(qg), .qs = u32(qs),
                  .ng = u32(ng), .stride = u32(qg * qs),
                  // lists
                  .gid = 0, .tab_off = u32(np), .item_block = u32(np + ng * ni), .blk_off = u32(np + ng * ni + ni),
                  .blk_members = u32(np + ng * ni + ni + ns + 1),
                  // reals
                  .log_wg = 0, .log_ws = u32(qg), .tg = u32(qg + qs), .ts = u32(qg + qs + ng * qg),
                  // work
                  .genlog = 0, .logi = u32(logi_at), .postg = u32(postg_at), .anyobs = u32(postg_at + np * qg),
                  // results
                  .ll = 0, .counts = u32(np), .moments = u32(np + n_counts)};
  out.work = {np * qg, np * ns * qg, *blocks, np, np * qg, *blocks, np * ns, n_counts, n_moments};
  out.written = {*blocks, *blocks, *work, *results};
  out.invocations = {np * qg, np, np * ns * qg, ng * ni * nc * qg, n_counts, ng, ng * ns};
  for (std::size_t k = 0; k < kPasses; ++k) {
    const auto n_groups = gpu::workgroups_for(out.invocations[k]);
    const auto grid = n_groups ? gpu::dispatch_workgroups_nd(*n_groups, limits.max_workgroups_per_dimension)
                               : std::nullopt;
    if (!grid) return std::nullopt;
    const std::uint64_t invocations = std::uint64_t{(*grid)[0]} * (*grid)[1] * (*grid)[2] * gpu::kWorkgroupSize;
    if (invocations > kMaxInvocations) return std::nullopt;
    out.groups[k] = *grid;
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> offsets_u32(std::span<const std::size_t> lengths) {
  std::vector<std::uint32_t> out;
  out.reserve(lengths.size() + 1);
  std::size_t running = 0;
  for (std::size_t n : lengths) {
    if (running > kU32Max) return std::nullopt;
    out.push_back(u32(running));
    if (__builtin_add_overflow(running, n, &running)) return std::nullopt;
  }
  if (running > kU32Max) return std::nullopt;
  out.push_back(u32(running));
  return out;
}

std::optional<Packed> pack(const ReducedEstepInputs& in, const gpu::DeviceLimits& limits,
                           std::uint32_t storage_buffer_limit) {
  auto layout = plan(sizes_of(in), limits, storage_buffer_limit);
  if (!layout) return std::nullopt;
  const std::size_t np = in.n_persons, ni = in.n_items, ns = in.n_specific, nc = in.n_cat, qg = in.q_general,
                    qs = in.q_specific, ng = in.n_groups, cells = np * ni;
  if (in.y.size() != cells || (in.observed && in.observed->size() != cells) ||
      (in.group_id && in.group_id->size() != np) || in.item_block.size() != ni || in.blocks.size() > ns ||
      in.tables.size() != ng || in.tg.size() != ng || in.ts.size() != ng || in.log_wg.size() != qg ||
      in.log_ws.size() != qs)
    return std::nullopt;
  Packed out;
  out.layout = *layout;
  const Dims& d = layout->dims;
  // "lists": group ids, table offsets, item blocks, block offsets and block members, at the offsets
  // of the plan; the members, last, are at most every item.
  std::vector<std::uint32_t>& lists = out.lists;
  lists.assign(d.blk_members, 0);

  // Group ids.
  if (in.group_id) {
    for (std::size_t p = 0; p < np; ++p) {
      const std::size_t g = (*in.group_id)[p];
      if (g >= ng) return std::nullopt;
      lists[d.gid + p] = u32(g);
    }
  }

  // Item blocks and the compressed block lists, which must name each item of a block exactly once.
  std::size_t in_blocks = 0;
  for (std::size_t i = 0; i < ni; ++i) {
    std::int32_t block = -1;
    if (const auto s = in.item_block[i]) {
      if (*s >= ns || *s > kI32Max) return std::nullopt;
      block = static_cast<std::int32_t>(*s);
      ++in_blocks;
    }
    lists[d.item_block + i] = static_cast<std::uint32_t>(block);
  }
  std::vector<std::size_t> lengths(ns, 0);
  for (std::size_t s = 0; s < in.blocks.size(); ++s) lengths[s] = in.blocks[s].size();
  const auto blk_off = offsets_u32(lengths);
  if (!blk_off || blk_off->back() != in_blocks) return std::nullopt;
  std::copy(blk_off->begin(), blk_off->end(), lists.begin() + d.blk_off);
  std::vector<std::uint8_t> listed(ni, 0);
  lists.reserve(lists.size() + in_blocks);
  for (std::size_t s = 0; s < in.blocks.size(); ++s) {
    for (std::size_t i : in.blocks[s]) {
      if (i >= ni || listed[i] || in.item_block[i] != s) return std::nullopt;
      listed[i] = 1;
      lists.push_back(u32(i));
    }
  }

  // Tables, group by group and item by item, with their float offsets.
  std::vector<std::size_t> table_lengths(ng * ni);
  for (std::size_t g = 0; g < ng; ++g) {
    if (in.tables[g].size() != ni) return std::nullopt;
    for (std::size_t i = 0; i < ni; ++i) {
      const std::size_t want = (in.item_block[i] ? qg * qs : qg) * nc;
      if (in.tables[g][i].size() != want) return std::nullopt;
      table_lengths[g * ni + i] = want;
    }
  }
  const auto tab_off = offsets_u32(table_lengths);
  if (!tab_off || !buffer_fits(limits, tab_off->back())) return std::nullopt;
  std::copy(tab_off->begin(), tab_off->end() - 1, lists.begin() + d.tab_off);
  out.tables.reserve(tab_off->back());
  for (std::size_t g = 0; g < ng; ++g)
    for (std::size_t i = 0; i < ni; ++i)
      for (double v : in.tables[g][i]) out.tables.push_back(static_cast<float>(v));

  // "reals": the log weights, then the nodes of every group.
  std::vector<float>& reals = out.reals;
  reals.reserve(d.ts + ng * ns * qs);
  for (double v : in.log_wg) reals.push_back(static_cast<float>(v));
  for (double v : in.log_ws) reals.push_back(static_cast<float>(v));
  for (std::size_t g = 0; g < ng; ++g) {
    if (in.tg[g].size() != qg) return std::nullopt;
    for (double v : in.tg[g]) reals.push_back(static_cast<float>(v));
  }
  for (std::size_t g = 0; g < ng; ++g) {
    if (in.ts[g].size() != ns) return std::nullopt;
    for (const auto& nodes : in.ts[g]) {
      if (nodes.size() != qs) return std::nullopt;
      for (double v : nodes) reals.push_back(static_cast<float>(v));
    }
  }

  // Responses (-1 where not observed).
  out.yobs.assign(cells, -1);
  for (std::size_t c = 0; c < cells; ++c) {
    if (in.observed && (*in.observed)[c] == 0) continue;
    const std::size_t y = in.y[c];
    if (y >= nc || y > kI32Max) return std::nullopt;
    out.yobs[c] = static_cast<std::int32_t>(y);
  }
  return out;
}

std::vector<double> host_person_logliks(const ReducedEstepInputs& in) {
  const std::size_t np = in.n_persons, ni = in.n_items, k = in.n_cat, qg = in.q_general, qs = in.q_specific;
  std::vector<std::size_t> general_only;
  for (std::size_t i = 0; i < ni; ++i)
    if (!in.item_block[i]) general_only.push_back(i);
  const auto counted = [&](std::size_t cell) { return !in.observed || (*in.observed)[cell] != 0; };
  static const std::vector<std::size_t> kNoMembers;  // a block the list leaves out is empty
  std::vector<double> out(np);
  // The same sums, in the same order, as the CPU pass: general-only items into the general node's
  // term, then per block the members over every node pair and a log-sum-exp over the specific nodes.
  const auto body = [&](std::size_t first, std::size_t end) {
    std::vector<double> total(qg), vb(qg * qs);
    for (std::size_t p = first; p < end; ++p) {
      const auto& tab = in.tables[in.group_id ? (*in.group_id)[p] : 0];
      const std::size_t row = p * ni;
      std::copy(in.log_wg.begin(), in.log_wg.end(), total.begin());
      for (std::size_t j : general_only) {
        if (!counted(row + j)) continue;
        const double* t = tab[j].data() + in.y[row + j];
        for (std::size_t g = 0; g < qg; ++g) total[g] += t[g * k];
      }
      for (std::size_t b = 0; b < in.n_specific; ++b) {
        const std::vector<std::size_t>& members = b < in.blocks.size() ? in.blocks[b] : kNoMembers;
        for (std::size_t g = 0; g < qg; ++g) std::copy(in.log_ws.begin(), in.log_ws.end(), vb.begin() + g * qs);
        for (std::size_t j : members) {
          if (!counted(row + j)) continue;
          const double* t = tab[j].data() + in.y[row + j];
          for (std::size_t n = 0; n < qg * qs; ++n) vb[n] += t[n * k];
        }
        for (std::size_t g = 0; g < qg; ++g)
          total[g] += bifactor_grm::log_sum_exp(std::span<const double>(vb).subspan(g * qs, qs));
      }
      out[p] = bifactor_grm::log_sum_exp(total);
    }
  };
  for_units(np, 256, body, "bifactor host log-likelihood worker failed");
  return out;
}

std::optional<ReducedEstepOutputs> finish(const ReducedEstepInputs& in, std::span<const std::vector<float>> read) {
  const std::size_t ns = in.n_specific, ng = in.n_groups, stride = in.q_general * in.q_specific;
  const std::size_t row = 3 + 2 * ns;
  if (read.size() < 3 || read[0].size() != in.n_persons || read[1].size() != ng * in.n_items * stride * in.n_cat ||
      read[2].size() != ng * row)
    return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k)
    if (!gpu::all_finite(read[k])) return std::nullopt;
  double loglik = 0.0;
  for (double v : host_person_logliks(in)) loglik += v;
  if (!std::isfinite(loglik)) return std::nullopt;

  ReducedEstepOutputs out;
  out.counts.assign(read[1].begin(), read[1].end());
  const std::vector<float>& m = read[2];
  for (std::size_t g = 0; g < ng; ++g) {
    const std::size_t r = g * row;
    out.w.push_back(m[r]);
    out.s1.push_back(m[r + 1]);
    out.s2.push_back(m[r + 2]);
    for (std::size_t s = 0; s < ns; ++s) out.w_spec.push_back(m[r + 3 + s]);
    for (std::size_t s = 0; s < ns; ++s) out.s2_spec.push_back(m[r + 3 + ns + s]);
  }
  out.loglik = loglik;
  out.stride = stride;
  return out;
}

void set_device_stand_in(const DeviceStandIn* s) { g_stand_in.store(s); }

namespace {

// Builds the module, layouts, pipelines and buffers of one call, records the seven passes, reads back
// "results" and splits it into ll, counts and moments. Absent when any step fails.
std::optional<std::vector<std::vector<float>>> run_on_device(const gpu::Context& ctx, const Packed& in) {
  using gpu::Binding;
  using gpu::Buffer;
  namespace usage = gpu::usage;
  auto module = gpu::create_shader_module(ctx, "bifactor_reduced_estep", gpu::wgsl_source("gpu/bifactor.wgsl"));
  if (!module) return std::nullopt;
  constexpr std::size_t kInputs = kStorageBuffers - kWritten;
  std::array<Binding, 1 + kStorageBuffers> kinds{};
  kinds[0] = Binding::Uniform;
  for (std::size_t k = 1; k <= kInputs; ++k) kinds[k] = Binding::ReadOnlyStorage;
  for (std::size_t k = kInputs + 1; k <= kStorageBuffers; ++k) kinds[k] = Binding::Storage;
  auto layout = gpu::create_bind_group_layout(ctx, "reduced_estep_bgl", kinds);
  if (!layout) return std::nullopt;
  auto pipeline_layout = gpu::create_pipeline_layout(ctx, "reduced_estep_layout", *layout);
  if (!pipeline_layout) return std::nullopt;
  std::array<gpu::ComputePipeline, kPasses> pipelines;
  for (std::size_t k = 0; k < kPasses; ++k) {
    auto p = gpu::create_compute_pipeline(ctx, *pipeline_layout, *module, kEntryPoints[k]);
    if (!p) return std::nullopt;
    pipelines[k] = std::move(*p);
  }

  const Layout& plan = in.layout;
  std::array<std::optional<Buffer>, 1 + kStorageBuffers> buffers = {
      gpu::create_buffer_with(ctx, "dims_buf", usage::kUniform, std::as_bytes(std::span(&plan.dims, 1))),
      gpu::upload(ctx, "yobs", usage::kStorageIn, std::span<const std::int32_t>(in.yobs)),
      gpu::upload(ctx, "tables", usage::kStorageIn, std::span<const float>(in.tables)),
      gpu::upload(ctx, "lists", usage::kStorageIn, std::span<const std::uint32_t>(in.lists)),
      gpu::upload(ctx, "reals", usage::kStorageIn, std::span<const float>(in.reals))};
  for (std::size_t w = 0; w < kWritten; ++w) {
    const auto bytes = gpu::buffer_bytes(plan.written[w]);
    if (bytes) buffers[1 + kInputs + w] = gpu::create_buffer(ctx, kWrittenLabels[w], usage::kStorageOut, *bytes);
  }
  std::array<const Buffer*, 1 + kStorageBuffers> bound{};
  for (std::size_t k = 0; k < buffers.size(); ++k) {
    if (!buffers[k]) return std::nullopt;
    bound[k] = &*buffers[k];
  }
  const std::size_t n_results = plan.written[kResultsBinding];
  auto staging = gpu::create_readback(ctx, "results_read", n_results);
  if (!staging) return std::nullopt;
  const gpu::Readback copy{bound[1 + kInputs + kResultsBinding], &*staging, n_results};
  auto group = gpu::create_bind_group(ctx, "reduced_estep_bg", *layout, bound);
  auto encoder = gpu::create_encoder(ctx, "");
  if (!group || !encoder) return std::nullopt;
  for (std::size_t k = 0; k < kPasses; ++k)
    if (!gpu::record_compute_pass(ctx, *encoder, pipelines[k], *group, plan.groups[k])) return std::nullopt;
  auto read = gpu::submit_and_readback(ctx, std::move(*encoder), std::span(&copy, 1));
  if (!read || read->size() != 1 || (*read)[0].size() != n_results) return std::nullopt;
  const std::vector<float>& r = (*read)[0];
  const auto part = [&](std::uint32_t offset, Work array) {
    const auto first = r.begin() + offset;
    return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(plan.work[array]));
  };
  return std::vector<std::vector<float>>{part(plan.dims.ll, kLl), part(plan.dims.counts, kCounts),
                                         part(plan.dims.moments, kMoments)};
}

}  // namespace

}  // namespace detail

std::optional<ReducedEstepOutputs> e_step_reduced_gpu(const ReducedEstepInputs& in) {
  std::optional<std::vector<std::vector<float>>> read;
  if (const detail::DeviceStandIn* stand_in = detail::g_stand_in.load()) {
    const auto packed = detail::pack(in, stand_in->limits, stand_in->storage_buffer_limit);
    if (!packed || !stand_in->run) return std::nullopt;
    read = stand_in->run(in, *packed);
  } else {
    const gpu::GpuContext* shared = gpu::CONTEXT.get();
    if (shared == nullptr) return std::nullopt;
    auto packed = detail::pack(in, shared->base.limits(), shared->storage_buffer_limit);
    if (!packed) return std::nullopt;
    read = gpu::run_on_gpu_thread(
        [shared, packed = std::move(*packed)] { return detail::run_on_device(shared->base, packed); });
  }
  if (!read) return std::nullopt;
  try {
    return detail::finish(in, *read);
  } catch (const InternalError&) {
    return std::nullopt;  // no worker thread for the host log-likelihood: the CPU pass runs instead
  }
}

}  // namespace ortavel_core::gpu_bifactor
