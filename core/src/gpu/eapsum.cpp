/*
 * Builds tables of posterior mean and SD by summed score on the GPU, then looks persons up in such
 * tables, returning no result as soon as a step cannot be completed. Table building indexes items
 * and scores by dimension, checks the device limits, splits probabilities into mantissa and
 * exponent, runs the recursion and then the reduction, and validates the rows read back. The
 * lookup concatenates finished tables by dimension, runs one pass with an invocation per person
 * and dimension, and validates its two outputs. Both paths share one context with the device and
 * three pipelines, and do their buffer and pass work inside run_on_gpu_thread after the inputs
 * have been checked and packed on the host.
 */
#include "gpu/eapsum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "gpu/pass_helpers.hpp"
#include "gpu/runtime.hpp"

namespace ortavel_core::gpu_eapsum {

namespace {

// The lookup layout binds 7 storage buffers, the table layout 5 (it packs its small u32 lists into one
// binding and its small f32 tables into another, offsets in the uniform record).
constexpr std::uint32_t kStorageBuffers = 7;
constexpr std::uint32_t kTableStorageBuffers = 5;
constexpr std::size_t kMaxItemsPerDimension = 256;  // the recursion's local distribution holds 257 scores
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Five sizes, five list offsets, five grid offsets and one pad word make the 64 bytes asserted
// below. eapsum_tables_gpu fills the record by position, so a field moved or inserted here must be
// moved there too. Each group of offsets follows the order in which its arrays are handed to
// gpu::pack.
struct TableUniforms {
  std::uint32_t n_dims, q_t, n_x, cell, n_scores;
  // Element offsets in the u32 list binding and in the f32 table binding.
  std::uint32_t dim_item_offsets_at, dim_items_at, score_offsets_at, score_dims_at, score_values_at;
  std::uint32_t t_w_at, x_w_at, t_nodes_at, prior_mean_at, prior_sd_at;
  std::uint32_t pad0;
};
static_assert(sizeof(TableUniforms) == 64);

// The kernels' Scaled (m 2^e) and ItemCell (P(1), P(0) of one item at one grid cell).
struct ItemCell {
  // p is filled from logp1 and q from logp0. The array is uploaded as it lies in memory, so the
  // member order and the lack of padding are part of the kernel's input format.
  Scaled p, q;
};
static_assert(sizeof(ItemCell) == 16);
// Words per table row read back: the probability's mantissa and exponent, the mean and the SD.
constexpr std::size_t kRowWords = 4;

// pad0 fills the record up to 16 bytes and is set to 0 by the positional initialiser in
// score_eapsum_gpu.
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

// base is declared first and so destroyed last, after the layouts and pipelines created from it.
// The recursion and the reduction are both built on table_layout, which lets one bind group serve
// both passes.
struct GpuContext {
  gpu::Context base;  // device and queue
  gpu::BindGroupLayout table_layout;
  gpu::ComputePipeline recursion;
  gpu::ComputePipeline reduction;
  gpu::BindGroupLayout lookup_layout;
  gpu::ComputePipeline lookup;

  static std::optional<GpuContext> init() {
    // The context asks for the larger of the two buffer counts, so one device can serve the table
    // and the lookup layouts.
    auto base = gpu::build_context({"ortavel-eapsum", kStorageBuffers});
    if (!base) return std::nullopt;
    const gpu::Context& ctx = *base;
    auto table = gpu::create_shader_module(ctx, "ortavel-eapsum-table", gpu::wgsl_source("gpu/eapsum_table.wgsl"));
    auto lookup = gpu::create_shader_module(ctx, "ortavel-eapsum-lookup", gpu::wgsl_source("gpu/eapsum_lookup.wgsl"));
    // The last argument, 4 here and 6 for the lookup, equals the position of the first output
    // buffer in the arrays bound later. Adding or reordering an input buffer means changing it as
    // well.
    auto table_layout = gpu::storage_layout(ctx, "ortavel-eapsum-table-layout", kTableStorageBuffers, 4);
    auto lookup_layout = gpu::storage_layout(ctx, "ortavel-eapsum-lookup-layout", 7, 6);
    // Tested before the pipelines are built, because the calls below dereference these values.
    if (!table || !lookup || !table_layout || !lookup_layout) return std::nullopt;
    auto recursion = pipeline(ctx, "ortavel-eapsum-recursion", *table_layout, *table, "recursion_pass");
    auto reduction = pipeline(ctx, "ortavel-eapsum-reduction", *table_layout, *table, "reduction_pass");
    auto lookup_pass = pipeline(ctx, "ortavel-eapsum-lookup", *lookup_layout, *lookup, "lookup_pass");
    if (!recursion || !reduction || !lookup_pass) return std::nullopt;
    // ctx refers to the object inside base, so it must not be used once base has been moved from
    // here.
    return GpuContext{std::move(*base),      std::move(*table_layout),  std::move(*recursion),
                      std::move(*reduction), std::move(*lookup_layout), std::move(*lookup_pass)};
  }
};

// One slot serves both entry points, and each of them returns no result when get() yields null.
gpu::ContextSlot<GpuContext> CONTEXT(&GpuContext::init);

// Loop passes of one recursion_pass invocation over a dimension of m items: item k updating scores k
// down to 1 (k + 2 passes with its own trip), then storing m + 1 scores.
std::uint64_t recursion_passes(std::uint64_t m) {  // m < 2^32
  // The sum of k + 2 for k from 0 to m - 1 is m(m + 3) / 2, and the division is exact because m
  // and m + 3 differ in parity. The extra 1 is the outer loop's closing test: for m = 3 the
  // updates take 2 + 3 + 4 = 9 passes, giving 10 before the storing loop is added.
  std::uint64_t updates = 0;
  // An overflow is reported as unbounded, since a wrapped product could look like a small count.
  if (__builtin_mul_overflow(m, m + 3, &updates)) return gpu::kUnboundedLoops;
  return gpu::loop_passes_sum({updates / 2 + 1, gpu::loop_passes(m + 1)});
}

// Each value exp(v) split by scaled_from_log; absent where one cannot be.
std::optional<std::vector<Scaled>> scaled_exp(std::span<const double> log_values) {
  // A single refused value, such as the -inf log of a zero weight, makes the whole list absent.
  std::vector<Scaled> out(log_values.size());
  for (std::size_t k = 0; k < log_values.size(); ++k) {
    const auto v = scaled_from_log(log_values[k]);
    if (!v) return std::nullopt;
    out[k] = *v;
  }
  return out;
}

// Mantissa and exponent of each value as two f32 entries.
std::vector<float> interleaved(std::span<const Scaled> values) {
  // The exponent is stored as a float value, not as the bits of an integer: a weight of 0.25 is
  // 0.5 * 2^-1 and becomes the pair 0.5, -1.0. This is why tables_fit counts two entries per
  // weight.
  std::vector<float> out;
  out.reserve(2 * values.size());
  for (const Scaled& v : values) {
    out.push_back(v.m);
    out.push_back(static_cast<float>(v.e));
  }
  return out;
}

// Every value rounded to f32; absent when one is beyond the f32 range, or not zero but below its
// normal range, where f32 keeps fewer digits and an adapter may flush it to zero.
std::optional<std::vector<float>> normal_f32(std::span<const double> values) {
  auto out = gpu::checked_f32(values);
  if (!out) return std::nullopt;
  // An exact zero passes. A value like 1e-40 turns subnormal in f32 and 1e-50 rounds to zero, so
  // std::isnormal is false for both and the list is refused.
  for (std::size_t k = 0; k < values.size(); ++k)
    if (values[k] != 0.0 && !std::isnormal((*out)[k])) return std::nullopt;
  return out;
}

std::optional<std::vector<double>> read_f32(const gpu::Context& ctx, const gpu::Buffer& source, std::size_t n) {
  return gpu::read_f32(ctx, source, n, "eapsum-readback");
}

}  // namespace

// Groups items by dimension and lists every score row, with running offsets that start at 0. For
// factor_id {0, 1, 0} and two dimensions, dim_items is {0, 2, 1} with offsets {0, 2, 3}, while
// score_dims is {0, 0, 0, 1, 1} and score_values {0, 1, 2, 0, 1} with offsets {0, 3, 5}.
std::optional<TableIndex> table_index(std::span<const std::size_t> factor_id, std::size_t n_items, std::size_t n_dims) {
  if (factor_id.size() != n_items || n_dims > kU32Max) return std::nullopt;
  TableIndex index;
  index.dim_item_offsets.push_back(0);
  index.score_offsets.push_back(0);
  for (std::size_t d = 0; d < n_dims; ++d) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n_items; ++i) {
      if (factor_id[i] != d) continue;
      // The 257th item of a dimension ends the call, and the item number is tested here before it
      // is narrowed on the next line.
      if (++m > kMaxItemsPerDimension || i > kU32Max) return std::nullopt;
      index.dim_items.push_back(static_cast<std::uint32_t>(i));
    }
    if (index.dim_items.size() > kU32Max) return std::nullopt;
    index.dim_item_offsets.push_back(static_cast<std::uint32_t>(index.dim_items.size()));
    // A dimension of m items has m + 1 scores, so one without items still gets a row for score 0.
    // finish_tables relies on this when it takes the item count as the number of rows minus one.
    for (std::size_t s = 0; s <= m; ++s) {
      index.score_dims.push_back(static_cast<std::uint32_t>(d));
      index.score_values.push_back(static_cast<std::uint32_t>(s));
    }
    if (index.score_dims.size() > kU32Max) return std::nullopt;
    index.score_offsets.push_back(static_cast<std::uint32_t>(index.score_dims.size()));
  }
  return index;
}

// Splits exp(v) into m * 2^e with m in [0.5, 1), without forming exp(v) itself, which could
// underflow. For v = 0, e is floor(0) + 1 = 1 and m is exp(-ln 2) = 0.5, so the pair stands for
// 0.5 * 2 = 1. A log of -inf, meaning probability zero, has no such split and is refused.
std::optional<Scaled> scaled_from_log(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double e = std::floor(v * std::numbers::log2e) + 1.0;
  // One step outside the range is let through at either end because the corrections below may move
  // the exponent by one; the exact range is tested after them. This test must also precede the
  // cast to a 32-bit integer, which is undefined for a double beyond its range.
  if (e < kMinExponent - 1 || e > kMaxExponent + 1) return std::nullopt;
  Scaled out{static_cast<float>(std::exp(v - e * std::numbers::ln2)), static_cast<std::int32_t>(e)};
  // The f64 split lands in [0.5, 1) but for rounding at either end.
  if (out.m >= 1.0f) out = {out.m * 0.5f, out.e + 1};
  // Doubling here, like halving above, only moves a factor of two between mantissa and exponent,
  // so the value is kept: 1.0 * 2^-2 becomes 0.5 * 2^-1.
  if (out.m < 0.5f) out = {out.m * 2.0f, out.e - 1};
  if (out.e < kMinExponent || out.e > kMaxExponent) return std::nullopt;
  return out;
}

// Gathers all size requirements of the two table passes in one check, which eapsum_tables_gpu
// consults before it allocates the item cells or narrows any count to 32 bits.
bool tables_fit(const TableIndex& index, std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi,
                const gpu::DeviceLimits& limits) {
  gpu::LimitCheck check(limits);
  // The counts and every index the kernels form: item x cell + c and row x cell + c included.
  check.index(n_theta).index(n_xi).index(n_theta, n_xi).index(n_dims);
  // The products on the next line are formed only once their factors have passed, and the same
  // holds for the second early return ahead of n_grid.
  if (!check.ok()) return false;
  const std::size_t cell = n_theta * n_xi, n_scores = index.n_scores();
  // The packed bindings and every offset into them (the grid holds each theta and latent weight as
  // two entries).
  const std::size_t n_lists = index.dim_item_offsets.size() + index.dim_items.size() + index.score_offsets.size() +
                              index.score_dims.size() + index.score_values.size();
  check.index(n_dims, cell).index(n_items, cell).index(n_scores, cell).index(n_lists).index(n_theta, 3);
  if (!check.ok()) return false;
  // Each theta has a two-entry weight and a node, each latent node a two-entry weight, and each
  // dimension a mean and an SD. With 3 thetas, 2 latent nodes and 2 dimensions that is 9 + 4 + 4 =
  // 17 entries.
  const std::size_t n_grid = 3 * n_theta + 2 * n_xi + 2 * n_dims;
  check.index(n_grid);
  // The reduction loops over the grid cells.
  check.loops(recursion_passes(gpu::longest_list(index.dim_item_offsets))).loops(gpu::loop_passes(cell));
  // The two dispatches match the invocation counts given to run_passes, and the five storage sizes
  // follow the binding order of the buffers. The score distribution takes one 8-byte Scaled per
  // score and cell, the same room as the 2 * score_cells floats allocated for it; a result row
  // takes 16 bytes.
  check.storage_buffers(kStorageBuffers)
      .uniform(sizeof(TableUniforms))
      .dispatch_1d(n_dims * cell)
      .dispatch_1d(n_scores)
      .storage(n_lists)
      .storage(n_items * cell, sizeof(ItemCell))
      .storage(n_grid)
      .storage(n_scores * cell, sizeof(Scaled))
      .storage(n_scores, kRowWords * 4);
  return check.ok();
}

// Turns the flat rows into one table per dimension, with score s of dimension d at row
// score_offsets[d] + s. One implausible row makes the whole result absent, so the caller never
// gets a mix of accepted and refused dimensions.
std::optional<std::vector<scoring::EapSumTable>> finish_tables(const TableIndex& index, std::span<const double> rows,
                                                               std::span<const double> theta_low,
                                                               std::span<const double> theta_high) {
  const std::size_t n_scores = index.n_scores(), n_dims = index.score_offsets.size() - 1;
  if (rows.size() != kRowWords * n_scores || theta_low.size() != n_dims || theta_high.size() != n_dims)
    return std::nullopt;
  std::vector<scoring::EapSumTable> tables(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    const std::size_t first = index.score_offsets[d], end = index.score_offsets[d + 1];
    // A posterior mean lies between the extreme nodes, its SD within half their distance (to f32
    // rounding of the nodes and of the sums).
    const double lo = theta_low[d], hi = theta_high[d];
    // The slack grows with the size of the extreme nodes: for -6 and 6 it is 1.2e-4, so a mean up
    // to 6.00012 is accepted, and an SD up to the same value.
    const double slack = 1e-5 * (std::fabs(lo) + std::fabs(hi));
    scoring::EapSumTable& t = tables[d];
    t.dim = d;
    t.n_items_dim = end - first - 1;
    double total = 0.0;
    std::size_t largest = 0;
    for (std::size_t r = first; r < end; ++r) {
      const double m = rows[kRowWords * r], e = rows[kRowWords * r + 1];
      const double eap = rows[kRowWords * r + 2], sd = rows[kRowWords * r + 3];
      // The range tests are written as negations so that a NaN fails them. The exponent must be
      // bounded and whole before it is cast to int for ldexp. A mantissa of 0 is refused as well,
      // so a score whose probability came back as zero leaves the call without a result.
      if (!(m >= 0.5 && m < 1.0) || !(std::fabs(e) <= kExponentBound) || e != std::floor(e) ||
          !(eap >= lo - slack && eap <= hi + slack) || !(sd >= 0.0 && sd <= (hi - lo) / 2 + slack))
        return std::nullopt;
      const double p = std::ldexp(m, static_cast<int>(e));
      t.score_prob.push_back(p);
      t.eap.push_back(eap);
      t.sd.push_back(sd);
      total += p;
      // p has already been appended, so largest is a valid index from the first row on; a tie
      // keeps the lower score.
      if (p > t.score_prob[largest]) largest = t.score_prob.size() - 1;
    }
    // The probabilities of one dimension cover all its scores and must sum to 1, so a larger gap
    // than this is treated as a failed computation instead of being scaled away.
    if (std::fabs(total - 1.0) > 5e-4) return std::nullopt;
    // Divided by their sum, the largest then set to 1 minus the others, which keeps every small one
    // to its relative accuracy.
    double others = 0.0;
    // With 0.25 and 0.7501 the total is 1.0001: the first becomes about 0.249975 and the second is
    // set to 1 minus that, about 0.750025.
    for (std::size_t s = 0; s < t.score_prob.size(); ++s) {
      t.score_prob[s] /= total;
      if (s != largest) others += t.score_prob[s];
    }
    t.score_prob[largest] = 1.0 - others;
  }
  return tables;
}

// logp1 and logp0 hold natural logs for every item and grid cell, item by item, with n_theta *
// n_xi cells each. The order of work matters: shapes first, then the index, the context and the
// device limits, and only then the conversions and the upload.
std::optional<std::vector<scoring::EapSumTable>> eapsum_tables_gpu(
    std::span<const std::size_t> factor_id, std::span<const double> logp1, std::span<const double> logp0,
    std::span<const double> theta_log_weights, std::span<const double> xi_log_weights,
    std::span<const double> theta_nodes, std::span<const double> prior_mean, std::span<const double> prior_sd,
    std::size_t n_items, std::size_t n_dims, std::size_t n_theta, std::size_t n_xi) {
  std::size_t cell = 0, dim_cells = 0, item_cells = 0;
  // Overflow is ruled out before the products are compared with the span lengths, since a wrapped
  // product could match a span that is far too short.
  if (__builtin_mul_overflow(n_theta, n_xi, &cell) || __builtin_mul_overflow(n_dims, cell, &dim_cells) ||
      __builtin_mul_overflow(n_items, cell, &item_cells))
    return std::nullopt;
  // An empty theta grid is refused because the extreme nodes are dereferenced further down, which
  // needs at least one node.
  if (logp1.size() != item_cells || logp0.size() != item_cells || theta_log_weights.size() != n_theta ||
      theta_nodes.size() != n_theta || xi_log_weights.size() != n_xi || prior_mean.size() != n_dims ||
      prior_sd.size() != n_dims || n_theta == 0)
    return std::nullopt;
  const auto index = table_index(factor_id, n_items, n_dims);
  std::size_t score_cells = 0;
  if (!index || __builtin_mul_overflow(index->n_scores(), cell, &score_cells)) return std::nullopt;
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!tables_fit(*index, n_items, n_dims, n_theta, n_xi, ctx.limits())) return std::nullopt;
  // P(1) and P(0) of every item cell and the grid weights, split in f64.
  std::vector<ItemCell> item_cells_in(std::max<std::size_t>(item_cells, 1));  // a binding is never empty
  // A probability of exactly 0 or 1 gives a log of -inf on one side, which cannot be split, so a
  // single such cell ends the call.
  for (std::size_t k = 0; k < item_cells; ++k) {
    const auto p = scaled_from_log(logp1[k]), q = scaled_from_log(logp0[k]);
    if (!p || !q) return std::nullopt;
    item_cells_in[k] = {*p, *q};
  }
  const auto t_weights = scaled_exp(theta_log_weights), x_weights = scaled_exp(xi_log_weights);
  std::array<std::optional<std::vector<float>>, 3> f32{gpu::checked_f32(theta_nodes), gpu::checked_f32(prior_mean),
                                                       gpu::checked_f32(prior_sd)};
  if (!t_weights || !x_weights) return std::nullopt;
  for (const auto& values : f32)
    if (!values) return std::nullopt;
  // The f32 nodes and prior as the kernel forms theta from them, for the read-back check.
  const auto [node_low, node_high] = std::minmax_element(f32[0]->begin(), f32[0]->end());
  // The bounds come from the rounded f32 values widened to f64, so they move with the rounding the
  // kernel sees. A mean of 0.5, an SD of 2 and nodes from -3 to 3 give -5.5 and 6.5.
  std::vector<double> theta_low(n_dims), theta_high(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    const double mean = (*f32[1])[d], sd = (*f32[2])[d];
    theta_low[d] = mean + sd * *node_low;
    theta_high[d] = mean + sd * *node_high;
  }
  const std::size_t n_scores = index->n_scores();
  using U32s = std::span<const std::uint32_t>;
  using F32s = std::span<const float>;
  // The order of these five lists fixes the meaning of lists.at[0] to lists.at[4] in the record
  // below; the grid arrays are tied to grid.at in the same way.
  auto lists = gpu::pack<std::uint32_t, 5>({U32s(index->dim_item_offsets), U32s(index->dim_items),
                                                  U32s(index->score_offsets), U32s(index->score_dims),
                                                  U32s(index->score_values)});
  const std::vector<float> t_w = interleaved(*t_weights), x_w = interleaved(*x_weights);
  auto grid = gpu::pack<float, 5>({F32s(t_w), F32s(x_w), F32s(*f32[0]), F32s(*f32[1]), F32s(*f32[2])});
  // None of these casts can lose bits, because tables_fit has already held each count to 32 bits.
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

  // The large vectors are moved into the task, while index, theta_low and theta_high stay behind
  // for finish_tables.
  auto rows = gpu::run_on_gpu_thread([shared, record, dim_cells, n_scores, score_cells, lists = std::move(lists.values),
                                      item_cells_in = std::move(item_cells_in),
                                      grid = std::move(grid.values)]() -> std::optional<std::vector<double>> {
    const gpu::Context& ctx = shared->base;
    // The position in this array is the binding number: the uniform record, three inputs, then two
    // outputs. Only the last, the rows, is read back; the score distribution stays on the device.
    const std::array<std::optional<gpu::Buffer>, kTableStorageBuffers + 1> buffers = {
        gpu::uniform_record(ctx, record),
        gpu::storage_u32(ctx, lists),
        gpu::upload(ctx, {}, gpu::wgpu::buffer_usage::Storage, std::span<const ItemCell>(item_cells_in)),
        gpu::storage_f32(ctx, grid),
        gpu::output_f32(ctx, "eapsum-score-dist", 2 * score_cells),
        gpu::output_f32(ctx, "eapsum-rows", kRowWords * n_scores)};
    auto group = gpu::bind_buffers(ctx, "ortavel-eapsum-table-bind-group", shared->table_layout, buffers);
    // The recursion is listed ahead of the reduction and runs once per dimension and grid cell;
    // the reduction runs once per score, looping over the cells.
    if (!gpu::run_passes(ctx, {}, group, {{shared->recursion, dim_cells}, {shared->reduction, n_scores}}))
      return std::nullopt;
    return read_f32(ctx, *buffers[5], kRowWords * n_scores);
  });
  if (!rows) return std::nullopt;
  return finish_tables(*index, *rows, theta_low, theta_high);
}

// Lays the tables end to end in dimension order, whatever order they arrive in. Dimensions of 2
// and 1 items give offsets {0, 3, 5}, so score s of dimension d sits at offsets[d] + s. A factor
// at or above n_dims, a missing table or a table whose length is not the item count plus one makes
// the result absent.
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
    // The scan does not stop at a match, so if two tables name the same dimension the last one is
    // used.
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

// The size check for the lookup pass. Index products are verified first, so the multiplications in
// the later calls are formed from counts already known to fit.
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

// Accepts the read-back only as a whole: one non-finite value or one negative SD discards both
// vectors.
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
  // No persons or no dimensions also counts as no result, and the overflow tests come before the
  // length comparisons that use the products.
  if (__builtin_mul_overflow(n_persons, n_dims, &n_out) || n_out == 0 ||
      __builtin_mul_overflow(n_persons, n_items, &cells) || y.size() != cells || factor_id.size() != n_items)
    return std::nullopt;
  const auto concatenated = lookup_tables(tables, factor_id, n_dims);
  if (!concatenated) return std::nullopt;
  // Responses need only fit the f32 range, whereas the table values must also stay normal, so a
  // tiny nonzero SD declines the call instead of being flushed to zero.
  auto responses = gpu::checked_f32(y);
  auto eap = normal_f32(concatenated->eap);
  auto sd = normal_f32(concatenated->sd);
  if (!responses || !eap || !sd) return std::nullopt;
  std::vector<std::uint32_t> factor(n_items);
  // The cast keeps the value: lookup_tables adds at least one entry per dimension and caps their
  // total at 32 bits, so a dimension number fits too.
  for (std::size_t i = 0; i < n_items; ++i) factor[i] = static_cast<std::uint32_t>(factor_id[i]);  // < n_dims
  const GpuContext* shared = CONTEXT.get();
  if (shared == nullptr) return std::nullopt;
  const gpu::Context& ctx = shared->base;
  if (!lookup_fits(n_persons, n_items, n_dims, eap->size(), ctx.limits())) return std::nullopt;
  const LookupUniforms record{static_cast<std::uint32_t>(n_persons), static_cast<std::uint32_t>(n_items),
                              static_cast<std::uint32_t>(n_dims), 0};

  auto read = gpu::run_on_gpu_thread([shared, record, n_out, responses = std::move(*responses), factor = std::move(factor),
                                      offsets = concatenated->offsets, eap = std::move(*eap),
                                      sd = std::move(*sd)]() -> gpu::ReadPair {
    const gpu::Context& ctx = shared->base;
    // Bindings 1 to 5 are inputs and 6 and 7 the outputs, in the order lookup_fits sizes them; the
    // read below picks the outputs by these positions.
    std::array<std::optional<gpu::Buffer>, 8> buffers = {gpu::uniform_record(ctx, record),
                                                         gpu::storage_f32(ctx, responses),
                                                         gpu::storage_u32(ctx, factor),
                                                         gpu::storage_u32(ctx, offsets),
                                                         gpu::storage_f32(ctx, eap),
                                                         gpu::storage_f32(ctx, sd),
                                                         gpu::output_f32(ctx, "eapsum-theta", n_out),
                                                         gpu::output_f32(ctx, "eapsum-theta-sd", n_out)};
    auto group = gpu::bind_buffers(ctx, "ortavel-eapsum-lookup-bind-group", shared->lookup_layout, buffers);
    if (!gpu::run_passes(ctx, {}, group, {{shared->lookup, n_out}})) return std::nullopt;
    return gpu::read_pair(ctx, *buffers[6], n_out, *buffers[7], n_out, "eapsum-readback");
  });
  if (!read) return std::nullopt;
  return finish_lookup(std::move(read->first), std::move(read->second));
}

}  // namespace ortavel_core::gpu_eapsum
