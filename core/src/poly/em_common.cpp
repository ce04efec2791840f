/*
 * Supplies the steps that polytomous fits and scorers share, from size checks and start values to
 * expected counts and posterior moments. Raw category counts decide which items are constant and
 * can be left out, and the remaining responses are packed into ResponseCells. TableFiller turns
 * item parameters into log-probability rows, which EStepEngine adds up per person, normalises and
 * spreads back as expected counts and node masses. The code that reads responses uses their codes
 * directly as indices, so they must be validated beforehand. LastMove stands apart and remembers
 * where the latest M-steps began.
 */
#include "poly/em_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "lanes.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"
#include "poly/items.hpp"

namespace ortavel_core::poly::detail {

Status check_em_sizes(std::size_t n_persons, std::size_t n_items, std::size_t n_cat, std::size_t max_iter,
                      double tol) {
  if (n_persons == 0 || n_items == 0) return fail("n_persons and n_items must be >= 1");
  if (n_cat < 2 || n_cat > kMaxCategories) return fail(format("n_cat must be in 2..={}", kMaxCategories));
  if (max_iter < 1 || max_iter > kMaxEmIter) return fail(format("max_iter must be in 1..={}", kMaxEmIter));
  // isfinite rejects NaN and infinity, and the second test rejects zero and negative values.
  if (!std::isfinite(tol) || !(tol > 0.0)) return fail("tol must be finite and > 0");
  return {};
}

Status check_table_budget(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes,
                          std::optional<std::size_t> n_groups) {
  if (n_groups)
    return check_cell_budget(kTableCellBudget,
                             "polytomous tables of {} groups x {} items x {} categories x {} theta nodes", *n_groups,
                             n_items, n_cat, n_nodes);
  return check_cell_budget(kTableCellBudget, "polytomous tables of {} items x {} categories x {} theta nodes", n_items,
                           n_cat, n_nodes);
}

// Smooths the counts into proportions, then takes logits of upper cumulative sums for GRM or log
// ratios to category 0 otherwise. Counts 2, 1, 1 give proportions of about 0.5, 0.25, 0.25: GRM
// yields about 0 and -1.10, the other branch about -0.69 twice. The leading 1 is the starting
// slope.
Result<std::vector<double>> start_item(PolyModel model, std::span<const double> raw_counts) {
  const std::size_t k_cat = raw_counts.size();
  std::vector<double> p(k_cat);
  double total = 0.0;
  for (std::size_t k = 0; k < k_cat; ++k) {
    // The added 0.001 keeps an empty category's proportion above zero, so the logarithms below
    // stay finite.
    p[k] = 0.001 + raw_counts[k];
    total += p[k];
  }
  for (double& v : p) v /= total;
  std::vector<double> x(k_cat, 0.0);
  x[0] = 1.0;
  if (model == PolyModel::Grm) {
    double c = 0.0;
    // Runs from the top category down so that c is the proportion at or above k. Stopping at 1
    // also keeps the unsigned k from wrapping.
    for (std::size_t k = k_cat - 1; k >= 1; --k) {
      c += p[k];
      // Rounding can bring c to 1 when category 0 has a vanishing share, and the logit would then
      // be infinite. The negated form also catches NaN.
      if (!(c > 0.0 && c < 1.0)) return fail("smoothed GRM cumulative probability must be in (0, 1)");
      x[k] = std::log(c / (1.0 - c));
    }
  } else {
    for (std::size_t k = 1; k < k_cat; ++k) x[k] = std::log(p[k] / p[0]);
  }
  return x;
}

std::vector<double> category_counts(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                    std::size_t n_persons, std::size_t n_items, std::size_t n_cat) {
  std::vector<double> counts = filled_checked(n_items * n_cat, 0.0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < n_items; ++j) {
      const std::size_t idx = p * n_items + j;
      // The mask is tested before y is read as an index, so only observed codes have to be below
      // n_cat.
      if (observed && !(*observed)[idx]) continue;
      counts[j * n_cat + y[idx]] += 1.0;
    }
  }
  return counts;
}

// Counts the categories in use per item and keeps the items with exactly one. Counts 0, 5, 0 make
// an item constant in category 1. An item with no responses has zero used categories and is not
// listed here; check_items_observed refuses it instead.
ConstantItems constant_items(std::span<const double> raw_counts, std::size_t n_items, std::size_t n_cat,
                             std::span<const bool> skip) {
  ConstantItems out{{}, {}, CellMask(n_items)};
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(n_cat));
    if (!skip.empty() && skip[j]) continue;
    std::size_t used = 0, last = 0;
    for (std::size_t k = 0; k < n_cat; ++k)
      if (raw_counts[j * n_cat + k] > 0.0) {
        ++used;
        last = k;
      }
    if (used != 1) continue;
    out.items.push_back(j);
    out.category.push_back(last);
    out.flag.data[j] = true;
  }
  return out;
}

Status check_items_observed(std::span<const double> raw_counts, std::size_t n_items, std::size_t n_cat,
                            std::span<const bool> skip) {
  unsigned tick = 0;
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, interrupt_period(n_cat));
    if (!skip.empty() && skip[j]) continue;
    double total = 0.0;
    for (std::size_t k = 0; k < n_cat; ++k) total += raw_counts[j * n_cat + k];
    // Counts are non-negative, so a zero total means no observed cell; the negated test also
    // refuses a NaN total.
    if (!(total > 0.0)) return fail(format("item {} has no observed responses", j));
  }
  return {};
}

Status check_items_left(const ConstantItems& constant, std::size_t n_items) {
  // The list holds each item at most once, so its size reaches n_items only when every item is
  // constant.
  if (constant.items.size() < n_items) return {};
  // index_list names the first few items: a message stays short for any bank.
  return fail(format("no response is left to fit after leaving out {} {} (each answered in one category by everyone)",
                     n_items == 1 ? "item" : "items", index_list(constant.items)));
}

// Overwrites only the entries of the constant items, so slope and cat_params must already have one
// entry per item. The excluded list is replaced as a whole, and becomes empty when no item is
// constant.
void report_constant_items(PolyModel model, const ConstantItems& constant, std::size_t n_cat,
                           std::vector<double>& slope, std::vector<std::vector<double>>& cat_params,
                           std::vector<std::size_t>& excluded) {
  for (std::size_t i = 0; i < constant.items.size(); ++i) {
    const std::size_t j = constant.items[i];
    slope[j] = std::numeric_limits<double>::quiet_NaN();
    cat_params[j] = constant_item_params(model, constant.category[i], n_cat);
  }
  excluded = constant.items;
}

ResponseCells counted_cells(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                            std::size_t n_persons, std::size_t n_items, const ConstantItems& constant) {
  // With nothing to leave out the mask is not passed, which spares build the per-cell skip test
  // and gives the same cells.
  if (constant.items.empty()) return ResponseCells::build(y, observed, n_persons, n_items);
  return ResponseCells::build(y, observed, n_persons, n_items, constant.flag.span());
}

// With four categories and c = 2, GRM gives +inf, +inf, -inf and the other models -inf, +inf,
// -inf. For c = 0 every entry is -inf under either rule, since category 0 has no parameter of its
// own.
std::vector<double> constant_item_params(PolyModel model, std::size_t c, std::size_t n_cat) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<double> out(n_cat - 1);
  for (std::size_t k = 1; k < n_cat; ++k)
    out[k - 1] = model == PolyModel::Grm ? (k <= c ? inf : -inf) : (k == c ? inf : -inf);
  return out;
}

TableFiller::TableFiller(std::size_t n_cat) : k_(n_cat), logp_(n_cat), intercepts_(n_cat), scores_(n_cat) {
  for (std::size_t k = 0; k < n_cat; ++k) scores_[k] = static_cast<double>(k);
}

// Computes all categories at one node and then scatters them, because the output is
// category-major: with 21 nodes, category 2 at node 5 lands at 2 * 21 + 5 = 47. The member buffers
// are overwritten at every node, so one filler must not be shared between threads. params needs at
// least n_cat entries and out n_cat times the number of nodes.
void TableFiller::fill(PolyModel model, std::span<const double> params, std::span<const double> nodes,
                       std::span<double> out) {
  const std::size_t q_n = nodes.size();
  const double a = params[0];
  const std::span<const double> cat = params.subspan(1, k_ - 1);
  for (std::size_t q = 0; q < q_n; ++q) {
    item_logprobs_into(model, cat, a * nodes[q], logp_, intercepts_, scores_);
    for (std::size_t k = 0; k < k_; ++k) out[k * q_n + q] = logp_[k];
  }
}

// Packs the counted cells row by row: the first pass counts them so that the two arrays are
// reserved once at full size, the second appends them. Person p's cells lie between offsets[p] and
// offsets[p + 1]; equal offsets mean a person without counted responses.
ResponseCells ResponseCells::build(std::span<const std::size_t> y, std::optional<std::span<const bool>> observed,
                                   std::size_t n_persons, std::size_t n_items, std::span<const bool> skip_item) {
  ResponseCells out;
  out.offsets = filled_checked<std::size_t>(n_persons + 1, 0);
  std::size_t n = 0;
  unsigned tick = 0;
  const bool skipping = !skip_item.empty();
  if (observed || skipping) {
    for (std::size_t c = 0; c < y.size(); ++c) {
      check_interrupt_every(tick, interrupt_period(1));
      // Cells are person-major, so c % n_items is the item. This test must select the same cells
      // as the one in the filling loop for the reservation to match.
      n += (!observed || (*observed)[c]) && !(skipping && skip_item[c % n_items]) ? 1 : 0;
    }
  } else {
    n = y.size();
  }
  out.item.reserve(n);
  out.cat.reserve(n);
  out.offsets[0] = 0;
  const unsigned period = interrupt_period(n_items);
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    const std::size_t base = p * n_items;
    for (std::size_t j = 0; j < n_items; ++j) {
      if ((observed && !(*observed)[base + j]) || (skipping && skip_item[j])) continue;
      out.item.push_back(j);
      out.cat.push_back(y[base + j]);
    }
    out.offsets[p + 1] = out.item.size();
  }
  return out;
}

namespace {

// Read-only inputs of one E-step, shared by all blocks. Table rows are q values apart, while rows
// in the block sums are stride values apart; mass_at and ll_at are positions in those sums, after
// the counts.
struct BlockIn {
  const std::size_t* offsets;  // person p owns responses [offsets[p], offsets[p + 1])
  const std::size_t* rows;     // per response: item * n_cat + category
  const std::size_t* groups;   // per person, or null for one group
  const double* tables;        // n_groups x group_rows x q
  const double* log_w;
  std::size_t q, stride, group_rows, mass_at, ll_at;
  unsigned period;  // persons between two interrupt checks
};

// work[at, at + W) = ln w + the table rows of the responses, in response order, the slice held in
// registers across all responses.
template <class V, std::size_t W>
OV_FORCE_INLINE void gather_slice(const BlockIn& in, const double* tab, const std::size_t* rows, std::size_t n,
                                  std::size_t at, double* work) {
  ortavel_core::rows::gather_slice<V, W>(work + at, in.log_w + at, n,
                                         [&](std::size_t c) { return tab + rows[c] * in.q + at; });
}

// A short last slice is taken as the full slice ending at q: its overlap is recomputed with the same
// operations, so the values stored twice are identical.
template <class V, std::size_t W>
OV_FORCE_INLINE void gather_slices(const BlockIn& in, const double* tab, const std::size_t* rows, std::size_t n,
                                   double* work) {
  // With q = 21 and W = 16 the slices start at 0 and 5. W must not exceed q, or the unsigned q - W
  // would wrap; the branches in EStepBlock::run ensure this.
  for (std::size_t j0 = 0; j0 < in.q; j0 += W) gather_slice<V, W>(in, tab, rows, n, std::min(j0, in.q - W), work);
}

// The count row of every response += post[j0, j0 + W), the slice held in registers.
template <class V, std::size_t W>
OV_FORCE_INLINE void scatter_slice(const BlockIn& in, double* counts, const std::size_t* rows, std::size_t n,
                                   std::size_t j0, const double* post) {
  ortavel_core::rows::scatter_slice<V, W>(
      n, [&](std::size_t c) { return counts + rows[c] * in.stride + j0; }, post + j0);
}

// Persons [first, end) into the block sums `seg`; `work` holds stride values whose padding stays 0.
struct EStepBlock {
  // For each person, gathers the log-posterior from the table rows, normalises it in place, then
  // adds it to the sums of that person's group. Gathering must rewrite all q values first, since
  // work still holds the previous person's posterior.
  template <class V>
  static OV_FORCE_INLINE void run(const BlockIn& in, double* work, std::size_t first, std::size_t end,
                                  double* seg) {
    const std::size_t q = in.q, st = in.stride;
    unsigned tick = 0;
    for (std::size_t p = first; p < end; ++p) {
      check_interrupt_every(tick, in.period);
      const std::size_t g = in.groups ? in.groups[p] : 0;
      const double* tab = in.tables + g * in.group_rows * q;
      const std::size_t* rows = in.rows + in.offsets[p];
      const std::size_t n = in.offsets[p + 1] - in.offsets[p];
      // Picks the widest slice that fits in q; below four nodes no slice fits and plain loops do
      // the same sums.
      if (q >= 16) {
        gather_slices<V, 16>(in, tab, rows, n, work);
      } else if (q >= 8) {
        gather_slices<V, 8>(in, tab, rows, n, work);
      } else if (q >= 4) {
        gather_slices<V, 4>(in, tab, rows, n, work);
      } else {
        for (std::size_t j = 0; j < q; ++j) work[j] = in.log_w[j];
        for (std::size_t c = 0; c < n; ++c)
          for (std::size_t j = 0; j < q; ++j) work[j] += tab[rows[c] * q + j];
      }
      seg[in.ll_at] += ortavel_core::rows::normalise_exp(work, q);

      double* counts = seg + g * in.group_rows * st;
      std::size_t j0 = 0;
      // The stride is a multiple of 4, so after the 16-wide slices 0, 4, 8 or 12 values remain and
      // the three cases finish the row. The padding adds only zeros.
      for (; j0 + 16 <= st; j0 += 16) scatter_slice<V, 16>(in, counts, rows, n, j0, work);
      if (st - j0 == 12) scatter_slice<V, 12>(in, counts, rows, n, j0, work);
      else if (st - j0 == 8) scatter_slice<V, 8>(in, counts, rows, n, j0, work);
      else if (st - j0 == 4) scatter_slice<V, 4>(in, counts, rows, n, j0, work);
      double* mass = seg + in.mass_at + g * st;
      for (std::size_t j = 0; j < st; ++j) mass[j] += work[j];
    }
  }
};

}  // namespace

// Keeps references to the caller's cells and group labels, which must outlive the engine. Node
// rows are padded to a multiple of 4, and flat_ holds the count rows, then one mass row per group,
// then the log-likelihood. One group, 2 items, 3 categories and 21 nodes give stride 24, masses
// from 144, the log-likelihood at 168 and a size of 169.
EStepEngine::EStepEngine(const ResponseCells& cells, std::span<const std::size_t> groups, std::size_t n_groups,
                         std::size_t n_items, std::size_t n_cat, std::size_t n_nodes)
    : cells_(cells),
      groups_(groups),
      n_groups_(n_groups),
      n_items_(n_items),
      n_cat_(n_cat),
      n_nodes_(n_nodes),
      stride_((n_nodes + 3) / 4 * 4),
      rows_(filled_checked<std::size_t>(cells.item.size(), 0)),  // the tables are first touched in checked blocks
      flat_(filled_checked(n_groups * (n_items * n_cat + 1) * stride_ + 1, 0.0)),
      counts_(filled_checked(n_groups * n_items * n_cat * n_nodes, 0.0)),
      mass_(n_groups * n_nodes) {
  unsigned tick = 0;
  for (std::size_t c = 0; c < rows_.size(); ++c) {
    check_interrupt_every(tick, interrupt_period(1));
    // Item and category are folded into one table row number, for example item 2, category 1 of 3
    // gives row 7. A person's group shifts the table base instead, so these numbers serve all
    // groups.
    rows_[c] = cells.item[c] * n_cat + cells.cat[c];
  }
}

// Accumulates everything into flat_, then copies the counts and masses out without padding for
// counts() and node_mass(). Each run overwrites those results, so pointers taken earlier show the
// new values.
double EStepEngine::run(std::span<const double> tables, std::span<const double> log_w) {
  const std::size_t n_persons = cells_.offsets.size() - 1, group_rows = n_items_ * n_cat_;
  // Only sizes are checked here; a group label of n_groups or more would index past the tables.
  if (tables.size() < n_groups_ * group_rows * n_nodes_ || log_w.size() < n_nodes_ ||
      (!groups_.empty() && groups_.size() != n_persons))
    throw InternalError("polytomous E-step inputs of inconsistent sizes");
  const BlockIn in{cells_.offsets.data(), rows_.data(), groups_.empty() ? nullptr : groups_.data(), tables.data(),
                   log_w.data(), n_nodes_, stride_, group_rows, n_groups_ * group_rows * stride_,
                   flat_.size() - 1, interrupt_period(n_items_ * n_nodes_)};
  // Counts, masses and log-likelihood share one buffer, so a single ordered reduction covers them
  // all. The work vector starts at zero over the full stride, which is what keeps the padding
  // neutral when it is scattered.
  block_accumulate(
      n_persons, accumulation_block_size(n_persons, flat_.size()), std::span<double>(flat_), partial_,
      [&] { return std::vector<double>(stride_, 0.0); },
      [&](std::vector<double>& work, std::size_t first, std::size_t end, double* seg) {
        double* w = work.data();
        lanes::dispatch<EStepBlock>(in, w, first, end, seg);
      },
      "polytomous E-step worker panicked");
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_nodes_);
  for (std::size_t r = 0; r < n_groups_ * group_rows; ++r) {
    check_interrupt_every(tick, period);
    std::copy_n(flat_.data() + r * stride_, n_nodes_, counts_.data() + r * n_nodes_);
  }
  for (std::size_t g = 0; g < n_groups_; ++g)
    std::copy_n(flat_.data() + in.mass_at + g * stride_, n_nodes_, mass_.data() + g * n_nodes_);
  return flat_[in.ll_at];
}

// The sums are not divided by s0, so the mean is s1 / s0 and the variance s2 / s0 minus its
// square. Masses 1, 2, 1 at -1, 0, 1 give 4, 0, 2, hence mean 0 and variance 0.5.
NodeMoments node_moments(std::span<const double> mass, std::span<const double> theta) {
  NodeMoments m;
  for (std::size_t q = 0; q < mass.size(); ++q) {
    m.s0 += mass[q];
    m.s1 += mass[q] * theta[q];
    m.s2 += mass[q] * theta[q] * theta[q];
  }
  return m;
}

// One-person counterpart of the engine's block loop, for callers that need no expected counts. It
// adds whole table rows to the log weights and normalises in place; work must hold at least as
// many values as log_w.
double person_posterior(std::span<const double> log_w, const double* tables, std::size_t n_cat,
                        const PersonCells& cells, std::span<double> work) {
  const std::size_t q_n = log_w.size();
  for (std::size_t q = 0; q < q_n; ++q) work[q] = log_w[q];
  for (std::size_t c = 0; c < cells.item.size(); ++c) {
    const double* row = tables + (cells.item[c] * n_cat + cells.cat[c]) * q_n;
    for (std::size_t q = 0; q < q_n; ++q) work[q] += row[q];
  }
  return rows::normalise_exp(work.data(), q_n);
}

void transpose_counts(const double* counts_item, std::size_t n_cat, std::size_t n_nodes, std::span<double> out) {
  for (std::size_t k = 0; k < n_cat; ++k)
    for (std::size_t q = 0; q < n_nodes; ++q) out[q * n_cat + k] = counts_item[k * n_nodes + q];
}

std::pair<double, double> posterior_mean_sd(std::span<const double> post, std::span<const double> nodes) {
  double mean = 0.0, second = 0.0;
  for (std::size_t q = 0; q < post.size(); ++q) {
    mean += post[q] * nodes[q];
    second += post[q] * nodes[q] * nodes[q];
  }
  // Rounding below 0 is floored; a NaN variance (every node's likelihood underflowed) stays NaN.
  const double var = second - mean * mean;
  return {mean, var > 0.0 ? std::sqrt(var) : (std::isnan(var) ? var : 0.0)};
}

std::vector<double> log_weights(std::span<const double> weights) {
  std::vector<double> out(weights.size());
  // A weight of zero becomes -inf, which leaves that node without posterior mass.
  for (std::size_t q = 0; q < weights.size(); ++q) out[q] = std::log(weights[q]);
  return out;
}

// Rebuilds the vector (slope, category parameters) for each item in turn and lets the filler write
// that item's own block. With three categories, item 2 reads its parameters from position 4 of
// cat_params.
std::vector<double> bank_tables(PolyModel model, std::span<const double> slope, std::span<const double> cat_params,
                                std::size_t n_items, std::size_t n_cat, std::span<const double> nodes) {
  const std::size_t n_nodes = nodes.size(), m = n_cat - 1;
  std::vector<double> tables = filled_checked(n_items * n_cat * n_nodes, 0.0);
  std::vector<double> params(n_cat);
  TableFiller filler(n_cat);
  unsigned tick = 0;
  const unsigned period = interrupt_period(8 * n_cat * n_nodes);
  for (std::size_t j = 0; j < n_items; ++j) {
    check_interrupt_every(tick, period);
    params[0] = slope[j];
    std::copy_n(cat_params.begin() + static_cast<std::ptrdiff_t>(j * m), m, params.begin() + 1);
    filler.fill(model, params, nodes, std::span<double>(tables).subspan(j * n_cat * n_nodes, n_cat * n_nodes));
  }
  return tables;
}

// Flattens all blocks into one vector in block order; largest() walks the blocks in the same order
// to map a position back to its parameter.
void LastMove::take(std::vector<double>& out) const {
  out.clear();
  for (const em::ParamBlock& b : blocks_) out.insert(out.end(), b.values.begin(), b.values.end());
}

void LastMove::at_m_step() {
  take(now_);
  // A repeated start point is not stored, so before_ and earlier_ remain different points and
  // largest() can still find the last real move.
  if (now_ == before_) return;
  // The two swaps shift the history by one and recycle the oldest buffer, which take() clears at
  // the next call.
  std::swap(earlier_, before_);
  std::swap(before_, now_);
}

std::optional<LastMove::Move> LastMove::largest() const {
  std::vector<double> now;
  take(now);
  // If the parameters still equal the last start point, that step moved nothing and the move
  // leading to it is measured instead.
  const std::vector<double>& last = now != before_ ? before_ : earlier_;
  // Before enough points are stored the chosen one is empty, and its size then differs from that
  // of the current parameters.
  if (last.size() != now.size()) return std::nullopt;
  std::optional<Move> best;
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks_.size(); ++b)
    for (std::size_t i = 0; i < blocks_[b].values.size(); ++i, ++at) {
      const double change = std::fabs(now[at] - last[at]);
      // The strict comparison ignores zero and NaN changes and keeps the first of equal ones.
      if (change > (best ? best->change : 0.0)) best = Move{b, i, change};
    }
  return best;
}

}  // namespace ortavel_core::poly::detail
