/*
 * Turns item parameters, population parameters and quadrature grids into flat log-probability
 * tables, and turns a response matrix into compact per-person item lists. build_tables_offset_into
 * sizes the tables, computes the slopes and the latent interaction once for the whole bank, and
 * hands them to a fill that runs over the contexts, split across workers when the tables are
 * large. Grids and contexts must exist before the tables, because their node and context counts
 * fix the table shape. Sizes or inputs that break the expected shape throw InternalError, while
 * the budget check and the node-set builder return their failures to the caller.
 */
#include "marginal/tables.hpp"

#include <algorithm>
#include <cmath>

#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "nodes.hpp"
#include "parallel.hpp"
#include "quadrature.hpp"

namespace ortavel_core::marginal {

namespace {

// Table sizes are products of validated sizes; an overflow here is a broken invariant.
std::size_t mul_size(std::size_t a, std::size_t b) {
  auto r = checked_mul_usize(a, b, "marginal table size overflows");
  if (!r) throw InternalError(r.error());
  return *r;
}

}  // namespace

Status check_table_budget(std::size_t n_ctx, std::size_t n_items, std::size_t n_dims, std::size_t n_theta,
                          std::size_t n_xi) {
  // The log-probability tables hold one row per item and c0 one row per dimension, hence the sum.
  // An unsigned sum smaller than one of its operands has wrapped, and is replaced by SIZE_MAX so
  // that the budget check sees a huge count instead of a small one.
  const std::size_t rows = n_items + n_dims < n_items ? SIZE_MAX : n_items + n_dims;
  return check_cell_budget(kTableCellBudget,
                           "marginal tables of {} contexts x {} items and dimensions x {} theta nodes x {} xi nodes",
                           n_ctx, rows, n_theta, n_xi);
}

std::size_t scratch_workers(std::size_t n_units, std::size_t n_dims, const Grids& grids) {
  // One worker's scratch is two arrays of n_dims x cell() values: 3 dimensions with 20 theta and
  // 50 xi nodes give 2 x 3 x 1000 = 6000. The product saturates, so an extreme grid lowers the
  // worker count instead of wrapping to a small number.
  const std::size_t per_worker = saturating_mul(saturating_mul(2, std::max<std::size_t>(n_dims, 1)), grids.cell());
  // The floor of one on the divisor covers empty grids, whose cell() is zero.
  const std::size_t fit = kTableCellBudget / std::max<std::size_t>(per_worker, 1);
  // At least one worker remains even when a single scratch exceeds the whole budget, since the
  // pass still has to run.
  return std::min(worker_count(n_units), std::max<std::size_t>(fit, 1));
}

InteractionKind interaction_kind(ModelType model) {
  switch (model) {
    case ModelType::MIRT: return InteractionKind::None;
    case ModelType::BIFAC2PLM: return InteractionKind::InnerProduct;
    // Every other model code lands here, so a new model without a distance term needs its own case
    // above.
    default: return InteractionKind::Distance;
  }
}

Result<Grids> build_grids(ModelType model, std::size_t latent_dim, std::size_t q_theta, const XiRule& xi_rule) {
  auto rule = quadrature::resolve_gh_rule(q_theta);
  if (!rule) throw InternalError("validated");
  Grids g;
  g.theta_nodes.assign(rule->nodes.begin(), rule->nodes.end());
  g.theta_log_weights.resize(rule->weights.size());
  // Weights are kept as logarithms so that they can be added to log-probabilities instead of
  // multiplying very small numbers.
  for (std::size_t t = 0; t < rule->weights.size(); ++t) g.theta_log_weights[t] = std::log(rule->weights[t]);
  g.n_theta = q_theta;
  if (model == ModelType::MIRT) {
    // A log-weight of 0 is a weight of one, so a sum over the xi nodes leaves the theta integral
    // unchanged and MIRT can share the loops of the other models.
    g.xi_points.assign(latent_dim, 0.0);
    g.xi_log_weights.assign(1, 0.0);
    g.n_xi = 1;
  } else {
    OV_TRY(nodes::NodeSet set, nodes::build_xi_nodes(xi_rule, latent_dim));
    // The count is taken while the set is still whole; the two moves below empty its vectors.
    g.n_xi = set.n_points();
    g.xi_points = std::move(set.points);
    g.xi_log_weights = std::move(set.log_weights);
  }
  return g;
}

Contexts build_contexts(PopulationKind kind, std::size_t count, std::span<const double> means,
                        std::span<const double> sds, std::size_t n_dims, double sigma_u, std::size_t q_u) {
  Contexts c;
  switch (kind) {
    case PopulationKind::Single:
      c.n_ctx = 1;
      // The means and sds passed by the caller are ignored for this design.
      c.ctx_mean.assign(n_dims, 0.0);
      c.ctx_sd.assign(n_dims, 1.0);
      break;
    case PopulationKind::SingleFree:
    case PopulationKind::MultiGroup: {
      // `count` matters only for MultiGroup; SingleFree uses one context whatever is passed.
      c.n_ctx = kind == PopulationKind::SingleFree ? 1 : count;
      const std::size_t n = mul_size(c.n_ctx, n_dims);
      // Longer spans are accepted and only their first n values are read, in context-major order.
      if (means.size() < n || sds.size() < n) throw InternalError("population parameters shorter than contexts");
      c.ctx_mean.assign(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(n));
      c.ctx_sd.assign(sds.begin(), sds.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
    case PopulationKind::MultiLevel: {
      auto rule = quadrature::resolve_gh_rule(q_u);
      if (!rule) throw InternalError("validated earlier");
      c.n_ctx = q_u;
      c.ctx_mean.resize(mul_size(q_u, n_dims));
      // The plain product cannot overflow because the line above has already checked the same one.
      c.ctx_sd.assign(q_u * n_dims, 1.0);
      // Context t stands for cluster-effect node t. With sigma_u = 0.5, a node at 2.0 gives a mean
      // of 1.0 in every dimension, while the sd stays 1.
      for (std::size_t t = 0; t < q_u; ++t)
        for (std::size_t d = 0; d < n_dims; ++d) c.ctx_mean[t * n_dims + d] = sigma_u * rule->nodes[t];
      // For the other designs these two vectors stay empty, so their size differs from n_ctx
      // there.
      c.u_nodes.assign(rule->nodes.begin(), rule->nodes.end());
      c.u_log_weights.resize(q_u);
      for (std::size_t t = 0; t < q_u; ++t) c.u_log_weights[t] = std::log(rule->weights[t]);
      break;
    }
  }
  return c;
}

ResponseIndex index_responses(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                              std::size_t n_items) {
  const std::size_t n_cells = mul_size(n_persons, n_items);
  if (y.size() < n_cells || observed.size() < n_cells)
    throw InternalError("response arrays shorter than n_persons * n_items");
  // Item numbers are narrowed to 32 bits when the lists are written; this bound keeps the casts
  // below exact.
  if (n_items > UINT32_MAX) throw InternalError("response index supports at most 2^32 - 1 items");
  ResponseIndex idx;
  idx.pos_offsets.assign(n_persons + 1, 0);
  idx.miss_offsets.assign(n_persons + 1, 0);
  // Small matrices stay on the calling thread. Both passes use the same `split`, but correctness
  // does not need equal chunks, since each person's output position comes from the offsets alone.
  const std::size_t workers = n_cells >= 65536 ? worker_count(n_persons) : 1;
  auto split = [&](auto&& fn) {
    if (workers <= 1) fn(std::size_t{0}, n_persons);
    else for_chunks(n_persons, workers, fn, "response index worker panicked");
  };
  // Counts per person (stored one slot ahead), then running totals, then the lists.
  const unsigned period = interrupt_period(n_items);
  // First pass. Person p writes only slot p + 1 of each offset array, so chunks never write the
  // same element and need no locking.
  split([&](std::size_t p0, std::size_t p1) {
    unsigned tick = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      check_interrupt_every(tick, period);
      const double* yp = y.data() + p * n_items;
      const bool* op = observed.data() + p * n_items;
      std::size_t n_pos = 0, n_miss = 0;
      for (std::size_t j = 0; j < n_items; ++j) {
        // The non-short-circuit & keeps the loop free of a data-dependent branch. Only an observed
        // value of exactly 1.0 counts; whatever `y` holds at an unobserved cell is masked out by
        // op[j].
        n_pos += static_cast<std::size_t>(op[j] & (yp[j] == 1.0));
        n_miss += static_cast<std::size_t>(!op[j]);
      }
      idx.pos_offsets[p + 1] = n_pos;
      idx.miss_offsets[p + 1] = n_miss;
    }
  });
  // Running totals turn counts into list starts. Counts 2, 0, 3 are stored as 0, 2, 0, 3 and
  // become 0, 2, 2, 5, so the second person owns the empty range [2, 2). This step is sequential
  // because each total depends on the one before.
  for (std::size_t p = 0; p < n_persons; ++p) {
    idx.pos_offsets[p + 1] += idx.pos_offsets[p];
    idx.miss_offsets[p + 1] += idx.miss_offsets[p];
  }
  // The lists get their final size before the second pass, so workers write into fixed storage
  // that does not reallocate under them.
  idx.pos_items.resize(idx.pos_offsets[n_persons]);
  idx.miss_items.resize(idx.miss_offsets[n_persons]);
  split([&](std::size_t p0, std::size_t p1) {
    // Each person's lists are gathered branch-free in a row buffer (one spare slot), then copied.
    std::vector<std::uint32_t> pos(n_items + 1), miss(n_items + 1);
    unsigned tick = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      check_interrupt_every(tick, period);
      const double* yp = y.data() + p * n_items;
      const bool* op = observed.data() + p * n_items;
      std::size_t a = 0, m = 0;
      for (std::size_t j = 0; j < n_items; ++j) {
        // The index is written every time, but the cursor advances only on a match, so a rejected
        // entry is overwritten by the next item. Observed answers 1, 0, 1 write 0, then 1, then 2
        // over the 1, leaving {0, 2}.
        pos[a] = static_cast<std::uint32_t>(j);
        miss[m] = static_cast<std::uint32_t>(j);
        a += static_cast<std::size_t>(op[j] & (yp[j] == 1.0));
        m += static_cast<std::size_t>(!op[j]);
      }
      // The offsets give each person a separate destination range, and the test that advances `a`
      // must match the one in the counting pass, or the copy would run into the next person's
      // range.
      std::copy_n(pos.begin(), a, idx.pos_items.begin() + static_cast<std::ptrdiff_t>(idx.pos_offsets[p]));
      std::copy_n(miss.begin(), m, idx.miss_items.begin() + static_cast<std::ptrdiff_t>(idx.miss_offsets[p]));
    }
  });
  return idx;
}

std::vector<double> distance_value_table(std::span<const double> zeta, std::size_t latent_dim, std::size_t n_items,
                                         std::span<const double> xi_points, std::size_t n_xi, double eps_distance) {
  // This is the bare distance, without the sign and exp(tau) factor that the interaction table
  // applies.
  std::vector<double> d(mul_size(n_items, n_xi));
  if (zeta.size() < mul_size(n_items, latent_dim) || xi_points.size() < mul_size(n_xi, latent_dim))
    throw InternalError("distance table inputs shorter than their sizes");
  for (std::size_t i = 0; i < n_items; ++i) {
    const double* z = zeta.data() + i * latent_dim;
    for (std::size_t k = 0; k < n_xi; ++k) {
      const double* x = xi_points.data() + k * latent_dim;
      // Starting the sum at eps_distance puts it under the root, so a positive value keeps the
      // distance above zero, and its derivative finite, even where an item and a node coincide.
      double s = eps_distance;
      for (std::size_t j = 0; j < latent_dim; ++j) {
        const double diff = z[j] - x[j];
        s += diff * diff;
      }
      d[i * n_xi + k] = std::sqrt(s);
    }
  }
  return d;
}

void latent_interaction_table_into(std::span<const double> zeta, InteractionKind kind, std::size_t latent_dim,
                                   std::size_t n_items, std::span<const double> xi_points, double tau,
                                   double eps_distance, std::size_t n_xi, std::vector<double>& out) {
  const std::size_t n = mul_size(n_items, n_xi);
  out.resize(n);
  // This case returns before the size checks, so a model without a latent term may pass an empty
  // `zeta`.
  if (kind == InteractionKind::None) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  if (zeta.size() < mul_size(n_items, latent_dim) || xi_points.size() < mul_size(n_xi, latent_dim))
    throw InternalError("interaction table inputs shorter than their sizes");
  // The exponential keeps the distance weight from going negative for any tau, so distance can
  // only lower the logit.
  const double gamma = std::exp(tau);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_xi * (latent_dim + 8));
  for (std::size_t i = 0; i < n_items; ++i) {
    check_interrupt_every(tick, period);
    const double* z = zeta.data() + i * latent_dim;
    double* row = out.data() + i * n_xi;
    for (std::size_t k = 0; k < n_xi; ++k) {
      const double* x = xi_points.data() + k * latent_dim;
      // With tau = 0, eps_distance = 0, an item at (3, 4) and a node at the origin, the sum is 25
      // and the entry is -5.
      if (kind == InteractionKind::Distance) {
        double s = eps_distance;
        for (std::size_t j = 0; j < latent_dim; ++j) {
          const double diff = z[j] - x[j];
          s += diff * diff;
        }
        row[k] = -gamma * std::sqrt(s);
      } else {
        // The inner product uses neither tau nor eps_distance and can take either sign.
        double s = 0.0;
        for (std::size_t j = 0; j < latent_dim; ++j) s += z[j] * x[j];
        row[k] = s;
      }
    }
  }
}

std::vector<double> latent_interaction_table(std::span<const double> zeta, InteractionKind kind,
                                             std::size_t latent_dim, std::size_t n_items,
                                             std::span<const double> xi_points, double tau, double eps_distance,
                                             std::size_t n_xi) {
  std::vector<double> out;
  latent_interaction_table_into(zeta, kind, latent_dim, n_items, xi_points, tau, eps_distance, n_xi, out);
  return out;
}

void fill_tables_context_range(std::span<double> logp1, std::span<double> logp0, std::span<double> c0,
                               std::size_t first, std::size_t end, std::span<const double> slopes,
                               std::span<const double> b, std::span<const double> interaction,
                               std::span<const std::size_t> factor_id, const Contexts& contexts, const Grids& grids,
                               std::size_t n_items, std::size_t n_dims,
                               std::optional<std::span<const double>> offsets) {
  const std::size_t nt = grids.n_theta, nx = grids.n_xi, cell = nt * nx;
  const std::size_t n_ctx = end - first;
  // All spans are checked once here because the loops below use raw pointers. Outputs are measured
  // against the range length, but the context arrays and offsets against `end`, as they are
  // indexed from context zero.
  if (logp1.size() < n_ctx * n_items * cell || logp0.size() < n_ctx * n_items * cell ||
      c0.size() < n_ctx * n_dims * cell || slopes.size() < n_items || b.size() < n_items ||
      interaction.size() < n_items * nx || factor_id.size() < n_items || contexts.ctx_mean.size() < end * n_dims ||
      contexts.ctx_sd.size() < end * n_dims || grids.theta_nodes.size() < nt ||
      (offsets && offsets->size() < end * n_items))
    throw InternalError("marginal table inputs shorter than their sizes");
  // c0 is accumulated with += below, so values left from an earlier build would otherwise be added
  // to the new sums.
  fill_checked(c0.first(n_ctx * n_dims * cell), 0.0);
  const double* nodes = grids.theta_nodes.data();
  unsigned tick = 0;
  const unsigned period = interrupt_period(16 * nx);  // a theta row costs a logarithm per xi node
  for (std::size_t s = first; s < end; ++s) {
    // `s` addresses the shared inputs and `ls` the output slices. For the range [4, 6), context 5
    // reads its mean at row 5 and writes to local row 1.
    const std::size_t ls = s - first;
    for (std::size_t i = 0; i < n_items; ++i) {
      const std::size_t d = factor_id[i];
      // `d` indexes both the context parameters and c0, so a bad id would read and write outside
      // them.
      if (d >= n_dims) throw InternalError("factor_id out of range in table build");
      const double v = offsets ? (*offsets)[s * n_items + i] : 0.0;
      const double mu = contexts.ctx_mean[s * n_dims + d];
      const double sd = contexts.ctx_sd[s * n_dims + d];
      const double a = slopes[i], bi = b[i];
      const double* L = interaction.data() + i * nx;
      double* p1 = logp1.data() + (ls * n_items + i) * cell;
      double* p0 = logp0.data() + (ls * n_items + i) * cell;
      double* cz = c0.data() + (ls * n_dims + d) * cell;
      for (std::size_t t = 0; t < nt; ++t) {
        check_interrupt_every(tick, period);
        // mu + sd x node is the trait value at this node. Everything that does not depend on the
        // xi node is gathered here, outside the inner loop.
        const double base = bi + a * (mu + sd * nodes[t]);
        for (std::size_t k = 0; k < nx; ++k) {
          const double eta = base + L[k] + v;
          // ln P(1) and ln P(0) share log1p(exp(-|eta|)).
          const double l = std::log1p(std::exp(eta >= 0.0 ? -eta : eta));
          // The exponent is never positive, so it cannot overflow. For eta = 2, l is about 0.127,
          // giving lp1 = -0.127 and lp0 = -2.127; for eta = -2 the two swap.
          const double lp1 = eta >= 0.0 ? -l : eta - l;
          const double lp0 = eta <= 0.0 ? -l : -eta - l;
          p1[t * nx + k] = lp1;
          p0[t * nx + k] = lp0;
          // The sum treats every item of the dimension as answered 0. That is why the response
          // index lists only the ones and the missing items, the two groups for which this sum has
          // to be corrected.
          cz[t * nx + k] += lp0;
        }
      }
    }
  }
}

void build_tables_offset_with_workers(ItemLogProbTables& tables, std::span<const double> slopes,
                                      std::span<const double> b, std::span<const double> interaction,
                                      std::span<const std::size_t> factor_id, const Contexts& contexts,
                                      const Grids& grids, std::optional<std::span<const double>> offsets) {
  const std::size_t n_ctx = tables.n_ctx, n_items = tables.n_items, n_dims = tables.n_dims;
  const std::size_t cell = tables.cell();
  // The context is the unit of splitting, so more workers than contexts would be idle.
  const std::size_t workers = std::min(std::max<std::size_t>(n_ctx, 1), available_processors());
  const std::size_t n_cells = tables.logp1.size();
  std::span<double> p1(tables.logp1), p0(tables.logp0), cz(tables.c0);
  if (n_cells >= 65536 && workers > 1) {
    for_chunks(
        n_ctx, workers,
        [&](std::size_t first, std::size_t end) {
          // Each chunk gets its own slices of the three tables, so its reset of c0 cannot erase
          // sums written by another worker, while `first` and `end` still select the shared
          // inputs.
          fill_tables_context_range(p1.subspan(first * n_items * cell, (end - first) * n_items * cell),
                                    p0.subspan(first * n_items * cell, (end - first) * n_items * cell),
                                    cz.subspan(first * n_dims * cell, (end - first) * n_dims * cell), first, end,
                                    slopes, b, interaction, factor_id, contexts, grids, n_items, n_dims, offsets);
        },
        "marginal table worker panicked");
  } else {
    fill_tables_context_range(p1, p0, cz, 0, n_ctx, slopes, b, interaction, factor_id, contexts, grids, n_items,
                              n_dims, offsets);
  }
}

void build_tables_offset_into(ItemLogProbTables& tables, TableScratch& scratch, std::span<const double> alpha,
                              std::span<const double> b, std::span<const double> zeta, const ModelSpec& spec,
                              double tau, std::span<const std::size_t> factor_id, const Contexts& contexts,
                              const Grids& grids, std::optional<std::span<const double>> offsets) {
  const std::size_t n_items = spec.n_items, n_dims = spec.n_dims, n_ctx = contexts.n_ctx;
  // Only the two spans that have to cover n_items here are checked; `zeta`, factor_id and the
  // offsets are checked by the functions that read them.
  if (alpha.size() < n_items || b.size() < n_items) throw InternalError("item parameters shorter than n_items");
  tables.n_ctx = n_ctx;
  tables.n_items = n_items;
  tables.n_dims = n_dims;
  tables.n_theta = grids.n_theta;
  tables.n_xi = grids.n_xi;
  const std::size_t cell = mul_size(grids.n_theta, grids.n_xi);
  const std::size_t n_logp = mul_size(mul_size(n_ctx, n_items), cell);
  const std::size_t n_c0 = mul_size(mul_size(n_ctx, n_dims), cell);
  // Every logp cell is overwritten and c0 is reset by the fill, so the storage is reused as it is; new
  // storage is first touched in checked blocks.
  resize_checked(tables.logp1, n_logp);
  resize_checked(tables.logp0, n_logp);
  resize_checked(tables.c0, n_c0);
  // The resize calls keep existing capacity, so repeated builds of the same shape do not allocate
  // again.
  scratch.slopes.resize(n_items);
  const bool free = free_slopes(spec.model);
  // Free slopes are estimated on the log scale, so alpha = 0 means a slope of 1. Models without
  // free slopes use 1 for every item and ignore the values of alpha.
  for (std::size_t i = 0; i < n_items; ++i) scratch.slopes[i] = free ? std::exp(alpha[i]) : 1.0;
  // The interaction depends on item and xi node but not on the context, so one table serves all
  // contexts.
  latent_interaction_table_into(zeta, interaction_kind(spec.model), spec.latent_dim, n_items, grids.xi_points, tau,
                                spec.eps_distance, grids.n_xi, scratch.interaction);
  build_tables_offset_with_workers(tables, scratch.slopes, b, scratch.interaction, factor_id, contexts, grids,
                                   offsets);
}

ItemLogProbTables build_tables_offset(std::span<const double> alpha, std::span<const double> b,
                                      std::span<const double> zeta, const ModelSpec& spec, double tau,
                                      std::span<const std::size_t> factor_id, const Contexts& contexts,
                                      const Grids& grids, std::optional<std::span<const double>> offsets) {
  // Both objects start empty and the scratch is dropped on return; repeated builds avoid that cost
  // through build_tables_offset_into.
  ItemLogProbTables tables;
  TableScratch scratch;
  build_tables_offset_into(tables, scratch, alpha, b, zeta, spec, tau, factor_id, contexts, grids, offsets);
  return tables;
}

}  // namespace ortavel_core::marginal
