#include "gpu/eapsum.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "gpu/pass_helpers.hpp"
#include "gpu/runtime.hpp"

namespace ortavel_core::gpu_eapsum {

namespace {

// Both layouts bind 7 storage buffers: the table layout packs its small u32 lists into one binding and
// its small f32 tables into another (offsets in the uniform record).
constexpr std::uint32_t kStorageBuffers = 7;
constexpr std::size_t kMaxItemsPerDimension = 256;  // the recursion's local distribution holds 257 scores
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

struct TableUniforms {
  std::uint32_t n_dims, q_t, n_x, cell, n_scores;
  // Element offsets in the u32 list binding and in the f32 table binding.
  std::uint32_t dim_item_offsets_at, dim_items_at, score_offsets_at, score_dims_at, score_values_at;
  std::uint32_t t_logw_at, x_logw_at, t_nodes_at, prior_mean_at, prior_sd_at;
  std::uint32_t pad0;
};
static_assert(sizeof(TableUniforms) == 64);

struct LookupUniforms {
  std::uint32_t n_persons, n_items, n_dims, pad0;
};
static_assert(sizeof(LookupUniforms) == 16);

// A pipeline layout over `layout` and a compute pipeline, both labelled `label`.
std::optional<gpu::ComputePipeline> pipeline(const gpu::Context& ctx, std::string_view label,
                                             const gpu::BindGroupLayout& layout, const gpu::ShaderModule& module,
                                             std::string_view entry_point) {
  auto pipeline_layout = gpu::create_pipeline_layout(ctx, label, layout);
  if (!pipeline_layout) return std::nullopt;
  return gpu::create_compute_pipeline(ctx, *pipeline_layout, module, entry_point, label);
}

struct GpuContext {
  gpu::Context base;  // device and queue
  gpu::BindGroupLayout table_layout;
  gpu::ComputePipeline recursion;
  gpu::ComputePipeline reduction;
  gpu::BindGroupLayout lookup_layout;
  gpu::ComputePipeline lookup;

  static std::optional<GpuContext> init() {
    auto base = gpu::build_context({"ortavel-eapsum", kStorageBuffers});
    if (!base) return std::nullopt;
    auto lock = gpu::exclusive();
    const gpu::Context& ctx = *base;
    auto table = gpu::create_shader_module(ctx, "ortavel-eapsum-table", gpu::wgsl_source("gpu/eapsum_table.wgsl"));
    auto lookup = gpu::create_shader_module(ctx, "ortavel-eapsum-lookup", gpu::wgsl_source("gpu/eapsum_lookup.wgsl"));
    auto table_layout = gpu::storage_layout(ctx, "ortavel-eapsum-table-layout", 7, 4);
    auto lookup_layout = gpu::storage_layout(ctx, "ortavel-eapsum-lookup-layout", 7, 6);
    if (!table || !lookup || !table_layout || !lookup_layout) return std::nullopt;
    auto recursion = pipeline(ctx, "ortavel-eapsum-recursion", *table_layout, *table, "recursion_pass");
    auto reduction = pipeline(ctx, "ortavel-eapsum-reduction", *table_layout, *table, "reduction_pass");
    auto lookup_pass = pipeline(ctx, "ortavel-eapsum-lookup", *lookup_layout, *lookup, "lookup_pass");
    if (!recursion || !reduction || !lookup_pass) return std::nullopt;
    return GpuContext{std::move(*base),      std::move(*table_layout),  std::move(*recursion),
                      std::move(*reduction), std::move(*lookup_layout), std::move(*lookup_pass)};
  }
};

gpu::ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

// Loop passes of one recursion_pass invocation over a dimension of m items: clearing m + 1 scores,
// item k updating scores k + 1 down to 1 (k + 3 passes with its own trip), storing m + 1 scores.
std::uint64_t recursion_passes(std::uint64_t m) {  // m < 2^32
  std::uint64_t updates = 0;
  if (__builtin_mul_overflow(m, m + 5, &updates)) return gpu::kUnboundedLoops;
  const std::uint64_t scores = gpu::loop_passes(m + 1);
  return gpu::loop_passes_sum({scores, updates / 2 + 1, scores});
}

std::optional<std::vector<double>> read_f32(const gpu::Context& ctx, const gpu::Buffer& source, std::size_t n) {
  return gpu::read_f32(ctx, source, n, "eapsum-readback");
}

}  // namespace

std::optional<TableIndex> table_index(std::span<const std::size_t> factor_id, std::size_t n_items, std::size_t n_dims) {
  if (factor_id.size() != n_items || n_dims > kU32Max) return std::nullopt;
  TableIndex index;
  index.dim_item_offsets.push_back(0);
  index.score_offsets.push_back(0);
  for (std::size_t d = 0; d < n_dims; ++d) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n_items; ++i) {
      if (factor_id[i] != d) continue;
      if (++m > kMaxItemsPerDimension || i > kU32Max) return std::nullopt;
      index.dim_items.push_back(static_cast<std::uint32_t>(i));
    }
    if (index.dim_items.size() > kU32Max) return std::nullopt;
    index.dim_item_offsets.push_back(static_cast<std::uint32_t>(index.dim_items.size()));
    for (std::size_t s = 0; s <= m; ++s) {
      index.score_dims.push_back(static_cast<std::uint32_t>(d));
      index.score_values.push_back(static_cast<std::uint32_t>(s));
    }
    if (index.score_dims.size() > kU32Max) return std::nullopt;
    index.score_offsets.push_back(static_cast<std::uint32_t>(index.score_dims.size()));
  }
  return index;
}

bool tables_fit(const TableIndex& index, std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi,
                const gpu::DeviceLimits& limits) {
  gpu::LimitCheck check(limits);
  // The counts and every index the kernels form: item x cell + c and row x cell + c included.
  check.index(n_theta).index(n_xi).index(n_theta, n_xi).index(n_dims);
  if (!check.ok()) return false;
  const std::size_t cell = n_theta * n_xi, n_scores = index.n_scores();
  // The packed bindings and every offset into them.
  const std::size_t n_lists = index.dim_item_offsets.size() + index.dim_items.size() + index.score_offsets.size() +
                              index.score_dims.size() + index.score_values.size();
  const std::size_t n_grid = 2 * n_theta + n_xi + 2 * n_dims;
  check.index(n_dims, cell).index(n_items, cell).index(n_scores, cell).index(n_lists).index(n_grid);
  if (!check.ok()) return false;
  // The reduction loops over the grid cells.
  check.loops(recursion_passes(gpu::longest_list(index.dim_item_offsets))).loops(gpu::loop_passes(cell));
  check.storage_buffers(kStorageBuffers)
      .uniform(sizeof(TableUniforms))
      .dispatch_1d(n_dims * cell)
      .dispatch_1d(n_scores)
      .storage(n_lists)
      .storage(n_items * cell)
      .storage(n_grid)
      .storage(n_scores * cell)
      .storage(n_scores);
  return check.ok();
}

std::optional<std::vector<scoring::EapSumTable>> finish_tables(const TableIndex& index, std::span<const double> prob,
                                                               std::span<const double> eap,
                                                               std::span<const double> sd) {
  const std::size_t n_scores = index.n_scores();
  if (prob.size() != n_scores || eap.size() != n_scores || sd.size() != n_scores) return std::nullopt;
  const std::size_t n_dims = index.score_offsets.size() - 1;
  std::vector<scoring::EapSumTable> tables(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    const std::size_t first = index.score_offsets[d], end = index.score_offsets[d + 1];
    scoring::EapSumTable& t = tables[d];
    t.dim = d;
    t.n_items_dim = end - first - 1;
    t.score_prob.assign(prob.begin() + first, prob.begin() + end);
    t.eap.assign(eap.begin() + first, eap.begin() + end);
    t.sd.assign(sd.begin() + first, sd.begin() + end);
    double total = 0.0;
    for (double p : t.score_prob) total += p;
    if (!std::isfinite(total) || std::fabs(total - 1.0) > 5e-4) return std::nullopt;
    for (std::size_t s = 0; s < t.score_prob.size(); ++s)
      if (!std::isfinite(t.score_prob[s]) || t.score_prob[s] < 0.0 || !std::isfinite(t.eap[s]) ||
          !std::isfinite(t.sd[s]) || t.sd[s] < 0.0)
        return std::nullopt;
    double others = 0.0;
    for (std::size_t s = 0; s < t.score_prob.size(); ++s) {
      t.score_prob[s] /= total;
      if (s + 1 < t.score_prob.size()) others += t.score_prob[s];
    }
    t.score_prob.back() = 1.0 - others;
    for (double p : t.score_prob)
      if (p < 0.0) return std::nullopt;
  }
  return tables;
}

std::optional<std::vector<scoring::EapSumTable>> eapsum_tables_gpu(
    std::span<const std::size_t> factor_id, std::span<const double> logp1, std::span<const double> theta_log_weights,
    std::span<const double> xi_log_weights, std::span<const double> theta_nodes, std::span<const double> prior_mean,
    std::span<const double> prior_sd, std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi) {
  std::size_t cell = 0, dim_cells = 0, item_cells = 0;
  if (__builtin_mul_overflow(n_theta, n_xi, &cell) || __builtin_mul_overflow(n_dims, cell, &dim_cells) ||
      __builtin_mul_overflow(n_items, cell, &item_cells))
    return std::nullopt;
  if (logp1.size() != item_cells || theta_log_weights.size() != n_theta || theta_nodes.size() != n_theta ||
      xi_log_weights.size() != n_xi || prior_mean.size() != n_dims || prior_sd.size() != n_dims)
    return std::nullopt;
  const auto index = table_index(factor_id, n_items, n_dims);
  std::size_t score_cells = 0;
  if (!index || __builtin_mul_overflow(index->n_scores(), cell, &score_cells)) return std::nullopt;
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!tables_fit(*index, n_items, n_dims, n_theta, n_xi, ctx.limits())) return std::nullopt;
  std::array<std::optional<std::vector<float>>, 6> f32{
      gpu::checked_f32(logp1),       gpu::checked_f32(theta_log_weights), gpu::checked_f32(xi_log_weights),
      gpu::checked_f32(theta_nodes), gpu::checked_f32(prior_mean),        gpu::checked_f32(prior_sd)};
  for (const auto& values : f32)
    if (!values) return std::nullopt;
  const std::size_t n_scores = index->n_scores();
  using U32s = std::span<const std::uint32_t>;
  using F32s = std::span<const float>;
  const auto lists = gpu::pack<std::uint32_t, 5>({U32s(index->dim_item_offsets), U32s(index->dim_items),
                                             U32s(index->score_offsets), U32s(index->score_dims),
                                             U32s(index->score_values)});
  const auto grid = gpu::pack<float, 5>({F32s(*f32[1]), F32s(*f32[2]), F32s(*f32[3]), F32s(*f32[4]), F32s(*f32[5])});
  const TableUniforms record{static_cast<std::uint32_t>(n_dims),
                             static_cast<std::uint32_t>(n_theta),
                             static_cast<std::uint32_t>(n_xi),
                             static_cast<std::uint32_t>(cell),
                             static_cast<std::uint32_t>(n_scores),
                             lists.at[0],
                             lists.at[1],
                             lists.at[2],
                             lists.at[3],
                             lists.at[4],
                             grid.at[0],
                             grid.at[1],
                             grid.at[2],
                             grid.at[3],
                             grid.at[4],
                             0};

  auto lock = gpu::exclusive();
  std::array<std::optional<gpu::Buffer>, 8> buffers = {gpu::uniform_record(ctx, record),
                                                       gpu::storage_u32(ctx, lists.values),
                                                       gpu::storage_f32(ctx, *f32[0]),
                                                       gpu::storage_f32(ctx, grid.values),
                                                       gpu::output_f32(ctx, "eapsum-score-dist", score_cells),
                                                       gpu::output_f32(ctx, "eapsum-score-prob", n_scores),
                                                       gpu::output_f32(ctx, "eapsum-eap", n_scores),
                                                       gpu::output_f32(ctx, "eapsum-sd", n_scores)};
  auto group = gpu::bind_buffers(ctx, "ortavel-eapsum-table-bind-group", shared->table_layout, buffers);
  if (!gpu::run_passes(ctx, {}, group, {{shared->recursion, dim_cells}, {shared->reduction, n_scores}}))
    return std::nullopt;
  auto prob = read_f32(ctx, *buffers[5], n_scores);
  if (!prob) return std::nullopt;
  auto eap = read_f32(ctx, *buffers[6], n_scores);
  if (!eap) return std::nullopt;
  auto sd = read_f32(ctx, *buffers[7], n_scores);
  if (!sd) return std::nullopt;
  return finish_tables(*index, *prob, *eap, *sd);
}

std::optional<LookupTables> lookup_tables(std::span<const scoring::EapSumTable> tables,
                                          std::span<const std::size_t> factor_id, std::size_t n_dims) {
  std::vector<std::size_t> items(n_dims, 0);
  for (std::size_t d : factor_id) {
    if (d >= n_dims) return std::nullopt;
    ++items[d];
  }
  LookupTables out;
  out.offsets.push_back(0);
  for (std::size_t d = 0; d < n_dims; ++d) {
    const scoring::EapSumTable* table = nullptr;
    for (const scoring::EapSumTable& t : tables)
      if (t.dim == d) table = &t;
    if (table == nullptr || table->eap.size() != items[d] + 1 || table->sd.size() != table->eap.size())
      return std::nullopt;
    out.eap.insert(out.eap.end(), table->eap.begin(), table->eap.end());
    out.sd.insert(out.sd.end(), table->sd.begin(), table->sd.end());
    if (out.eap.size() > kU32Max) return std::nullopt;
    out.offsets.push_back(static_cast<std::uint32_t>(out.eap.size()));
  }
  return out;
}

bool lookup_fits(std::size_t n_persons, std::size_t n_items, std::size_t n_dims, std::size_t n_entries,
                 const gpu::DeviceLimits& limits) {
  gpu::LimitCheck check(limits);
  // The counts and every index the kernel forms, person x n_items + item included.
  check.index(n_persons, n_dims).index(n_persons, n_items).index(n_items).index(n_dims).index(n_entries);
  if (!check.ok()) return false;
  // Each invocation loops over the items.
  return check.loops(gpu::loop_passes(n_items))
      .storage_buffers(kStorageBuffers)
      .uniform(sizeof(LookupUniforms))
      .dispatch_1d(n_persons * n_dims)
      .storage(n_persons * n_items)
      .storage(n_items)
      .storage(n_dims + 1)
      .storage(n_entries)
      .storage(n_persons * n_dims)
      .ok();
}

std::optional<LookupOutput> finish_lookup(std::vector<double> theta, std::vector<double> sd) {
  for (double v : theta)
    if (!std::isfinite(v)) return std::nullopt;
  for (double v : sd)
    if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return LookupOutput{std::move(theta), std::move(sd)};
}

std::optional<LookupOutput> score_eapsum_gpu(std::span<const double> y, std::span<const std::size_t> factor_id,
                                             std::span<const scoring::EapSumTable> tables, std::size_t n_persons,
                                             std::size_t n_items, std::size_t n_dims) {
  std::size_t n_out = 0, cells = 0;
  if (__builtin_mul_overflow(n_persons, n_dims, &n_out) || n_out == 0 ||
      __builtin_mul_overflow(n_persons, n_items, &cells) || y.size() != cells || factor_id.size() != n_items)
    return std::nullopt;
  const auto concatenated = lookup_tables(tables, factor_id, n_dims);
  if (!concatenated) return std::nullopt;
  const auto responses = gpu::checked_f32(y);
  const auto eap = gpu::checked_f32(concatenated->eap);
  const auto sd = gpu::checked_f32(concatenated->sd);
  if (!responses || !eap || !sd) return std::nullopt;
  std::vector<std::uint32_t> factor(n_items);
  for (std::size_t i = 0; i < n_items; ++i) factor[i] = static_cast<std::uint32_t>(factor_id[i]);  // < n_dims
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!lookup_fits(n_persons, n_items, n_dims, eap->size(), ctx.limits())) return std::nullopt;
  const LookupUniforms record{static_cast<std::uint32_t>(n_persons), static_cast<std::uint32_t>(n_items),
                              static_cast<std::uint32_t>(n_dims), 0};

  auto lock = gpu::exclusive();
  std::array<std::optional<gpu::Buffer>, 8> buffers = {gpu::uniform_record(ctx, record),
                                                       gpu::storage_f32(ctx, *responses),
                                                       gpu::storage_u32(ctx, factor),
                                                       gpu::storage_u32(ctx, concatenated->offsets),
                                                       gpu::storage_f32(ctx, *eap),
                                                       gpu::storage_f32(ctx, *sd),
                                                       gpu::output_f32(ctx, "eapsum-theta", n_out),
                                                       gpu::output_f32(ctx, "eapsum-theta-sd", n_out)};
  auto group = gpu::bind_buffers(ctx, "ortavel-eapsum-lookup-bind-group", shared->lookup_layout, buffers);
  if (!gpu::run_passes(ctx, {}, group, {{shared->lookup, n_out}})) return std::nullopt;
  auto theta = read_f32(ctx, *buffers[6], n_out);
  if (!theta) return std::nullopt;
  auto theta_sd = read_f32(ctx, *buffers[7], n_out);
  if (!theta_sd) return std::nullopt;
  return finish_lookup(std::move(*theta), std::move(*theta_sd));
}

}  // namespace ortavel_core::gpu_eapsum
