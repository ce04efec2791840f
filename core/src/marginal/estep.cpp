/*
 * Computes each person's marginal log-likelihood and posterior over a grid of theta and xi nodes,
 * and sums the posteriors into expected counts per dimension and item. A person pass fills scratch
 * rows that the accumulation then scales in place, so the two must run in that order for the same
 * person and context. Single-level fits do both in one sweep. A multilevel fit first stores a
 * log-likelihood per cluster-effect node, turns these into cluster posteriors, and then sweeps the
 * persons again with those as weights. The final posterior means and standard deviations come from
 * the same person pass.
 */
#include "marginal/estep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gpu/notice.hpp"
#include "lanes.hpp"
#include "lanes_math.hpp"
#include "lib/blocks.hpp"
#include "lib/rows.hpp"
#include "parallel.hpp"

namespace ortavel_core::marginal {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

using lanes::kWidth;
using lanes::load;
using lanes::store;

using Items = std::span<const std::uint32_t>;

// The vector a slice of W cells is handled in: V when it divides the slice, else four lanes (every
// build that offers eight offers four).
template <class V, std::size_t W>
using SliceVec = std::conditional_t<W % kWidth<V> == 0, V, lanes::V4>;

// What the person kernels read. `pos` holds the rows added for a positive answer: ln P(1) - ln P(0)
// itself (diff = true) or ln P(1), the difference then being formed in the kernel.
struct PassIn {
  // A cell is one pair of grid nodes, at index t * nx + k for theta node t and xi node k, and c is
  // the number of cells. c0 has one row of c cells per context and dimension, while lp0 and pos
  // have one per context and item.
  std::size_t nd, ni, nt, nx, c;
  const double* c0;
  const double* lp0;
  const double* pos;
  const std::size_t* fid;
  const double* tlw;
  const double* xlw;
  const ResponseIndex* index;
};

// The result only borrows: it points into the tables, the factor ids, the grids and the index, so
// all of them must outlive it and must not be resized while a kernel runs.
PassIn pass_in(const ItemLogProbTables& t, const double* pos, std::span<const std::size_t> factor_id,
               const Grids& grids, const ResponseIndex& index) {
  return {t.n_dims, t.n_items, t.n_theta, t.n_xi, t.cell(), t.c0.data(), t.logp0.data(), pos,
          factor_id.data(), grids.theta_log_weights.data(), grids.xi_log_weights.data(), &index};
}

// cd[at, at + W) = c0 - ln P(0) of each missing item + (ln P(1) - ln P(0)) of each positive item, in
// list order, the slice held in registers across all items of dimension d.
template <class V, bool kDiff, std::size_t W>
OV_FORCE_INLINE void sum_slice(const PassIn& in, std::size_t at, const double* c0d, const double* lp0,
                               const double* pos, Items miss, Items posi, std::size_t d, double* cd) {
  // The slice takes R registers of L lanes. With W = 16, eight lanes give R = 2 and four lanes
  // give R = 4. The row starts from c0d, which already counts every item as answered 0, so only
  // missing and positive items need a visit and the zeros cost nothing.
  constexpr std::size_t L = kWidth<V>, R = W / L;
  const std::size_t c = in.c;
  V a[R];
  for (std::size_t r = 0; r < R; ++r) a[r] = load<V>(c0d + at + L * r);
  for (std::uint32_t i : miss)
    if (in.nd == 1 || in.fid[i] == d) {
      const double* r0 = lp0 + i * c + at;
      for (std::size_t r = 0; r < R; ++r) a[r] -= load<V>(r0 + L * r);
    }
  for (std::uint32_t i : posi)
    if (in.nd == 1 || in.fid[i] == d) {
      const double* r1 = pos + i * c + at;
      if constexpr (kDiff) {
        for (std::size_t r = 0; r < R; ++r) a[r] += load<V>(r1 + L * r);
      } else {
        const double* r0 = lp0 + i * c + at;
        for (std::size_t r = 0; r < R; ++r) a[r] += load<V>(r1 + L * r) - load<V>(r0 + L * r);
      }
    }
  for (std::size_t r = 0; r < R; ++r) store<V>(cd + at + L * r, a[r]);
}

// A row of c cells in slices of W; a short last slice is taken as the full slice ending at the row
// end: its overlap is recomputed with the same operations, so the values stored twice are identical.
template <class V, bool kDiff, std::size_t W>
OV_FORCE_INLINE void sum_row_slices(const PassIn& in, const double* c0d, const double* lp0, const double* pos,
                                    Items miss, Items posi, std::size_t d, double* cd) {
  // For c = 18 and W = 16 the starts are 0 and min(16, 2) = 2, so cells 2 to 15 are computed
  // twice. That does no harm because a slice starts from c0d and overwrites cd, never adding to
  // it. The caller must ensure c >= W, or in.c - W would wrap around.
  for (std::size_t j0 = 0; j0 < in.c; j0 += W)
    sum_slice<SliceVec<V, W>, kDiff, W>(in, std::min(j0, in.c - W), c0d, lp0, pos, miss, posi, d, cd);
}

// Person p's marginal log-likelihood in context s; scratch rows (cell, post) are `stride` apart.
// Leaves the cells, the per-dimension log-sum-exps over theta (`dim`), the scaled exponentials of
// that log-sum-exp (`post`) with their sums (`norm`) and the xi sums (`xs`).
template <class V, bool kDiff>
OV_FORCE_INLINE double pass_kernel(const PassIn& in, std::size_t p, std::size_t s, std::size_t stride, double* cell,
                                   double* post, double* dim, double* norm, double* xs) {
  const std::size_t nd = in.nd, nt = in.nt, nx = in.nx, c = in.c;
  const Items miss = in.index->missing(p);
  const Items posi = in.index->positives(p);
  const double* c0 = in.c0 + s * nd * c;
  const double* lp0 = in.lp0 + s * in.ni * c;
  const double* pos = in.pos + s * in.ni * c;
  for (std::size_t d = 0; d < nd; ++d) {
    const double* c0d = c0 + d * c;
    double* cd = cell + d * stride;
    // Takes the widest slice that fits in the row, which is what keeps the overlapping last slice
    // inside it. Rows of fewer than four cells go through the scalar loop below, which performs
    // the same additions cell by cell.
    if (c >= 16) {
      sum_row_slices<V, kDiff, 16>(in, c0d, lp0, pos, miss, posi, d, cd);
    } else if (c >= 8) {
      sum_row_slices<V, kDiff, 8>(in, c0d, lp0, pos, miss, posi, d, cd);
    } else if (c >= 4) {
      sum_row_slices<V, kDiff, 4>(in, c0d, lp0, pos, miss, posi, d, cd);
    } else {
      std::copy(c0d, c0d + c, cd);
      for (std::uint32_t i : miss)
        if (nd == 1 || in.fid[i] == d)
          for (std::size_t j = 0; j < c; ++j) cd[j] -= lp0[i * c + j];
      for (std::uint32_t i : posi)
        if (nd == 1 || in.fid[i] == d)
          for (std::size_t j = 0; j < c; ++j) {
            if constexpr (kDiff) cd[j] += pos[i * c + j];
            else cd[j] += pos[i * c + j] - lp0[i * c + j];
          }
    }
  }
  const double* tlw = in.tlw;
  for (std::size_t d = 0; d < nd; ++d) {
    const double* cd = cell + d * stride;
    double* ed = post + d * stride;
    double* md = dim + d * nx;  // holds each xi node's largest term until its log-sum-exp replaces it
    for (std::size_t k = 0; k < nx; ++k) {
      double m = kNegInf;
      for (std::size_t t = 0; t < nt; ++t) {
        const double v = tlw[t] + cd[t * nx + k];
        ed[t * nx + k] = v;
        // A comparison with NaN is false, so a NaN term never becomes the maximum.
        if (v > m) m = v;
      }
      md[k] = m;
    }
    // e = exp(v - m) on whole vectors; a column without a finite term (m = -inf) becomes zeros: the
    // dimension value is -inf and the person carries no posterior mass there.
    for (std::size_t t = 0; t < nt; ++t)
      for (std::size_t k = 0; k < nx; ++k)
        ed[t * nx + k] = md[k] == kNegInf ? kNegInf : ed[t * nx + k] - md[k];
    // After the subtraction the arguments are at most 0, and exactly 0 at the column's largest
    // term, so no exponential can overflow. Columns without a finite term were set to -inf
    // directly, because -inf minus -inf would give NaN.
    lanes::exp_nonpositive_inplace<V>(ed, nt * nx);
    for (std::size_t k = 0; k < nx; ++k) {
      if (md[k] == kNegInf) {
        // The exponentials of this column are zeros, and accumulate_kernel later divides by norm.
        // A value of 1 keeps that quotient at 0, where the true sum would give 0 / 0.
        norm[d * nx + k] = 1.0;
        continue;
      }
      double sum = 0.0;
      for (std::size_t t = 0; t < nt; ++t) sum += ed[t * nx + k];
      // Adds the maximum back to complete the log-sum-exp. Two terms of -1000 give m = -1000 and
      // sum = 2, hence about -999.31, whereas exp(-1000) taken directly would underflow to 0. The
      // sum is kept in norm because the exponentials in ed are still unnormalised.
      md[k] += std::log(sum);
      norm[d * nx + k] = sum;
    }
  }
  const double* xlw = in.xlw;
  double m = kNegInf;
  for (std::size_t k = 0; k < nx; ++k) {
    double sd = 0.0;
    // Given the xi node, the dimensions are integrated over theta separately, so their log
    // integrals add up. One dimension at -inf therefore rules out the whole xi node.
    for (std::size_t d = 0; d < nd; ++d) sd += dim[d * nx + k];
    xs[k] = sd;
    const double v = xlw[k] + sd;
    if (v > m) m = v;
  }
  // With every xi node at -inf the likelihood is 0. Returning here avoids subtracting -inf from
  // -inf in the sum below.
  if (m == kNegInf) return m;
  double sum = 0.0;
  for (std::size_t k = 0; k < nx; ++k) sum += std::exp(xlw[k] + xs[k] - m);
  return m + std::log(sum);
}

// Adds the slice post[j0, j0 + W) of dimension d to the row of every listed item of that dimension,
// the slice held in registers while it is added to every row.
template <class V, std::size_t W>
OV_FORCE_INLINE void add_slice(const PassIn& in, Items items, const double* pd, std::size_t j0, std::size_t d,
                               double* rows, std::size_t row_len) {
  // With a single dimension the test passes without looking at the factor ids. Otherwise an item
  // takes the slice only if it loads on d, so each listed item's row receives the posterior of its
  // own dimension and of no other.
  ortavel_core::rows::scatter_slice<SliceVec<V, W>, W>(
      items.size(), [&](std::size_t k) { return rows + items[k] * row_len + j0; }, pd + j0,
      [&](std::size_t k) { return in.nd == 1 || in.fid[items[k]] == d; });
}

// rows of the listed items (row_len apart) += the first `len` posterior values of the item's dimension.
template <class V>
OV_FORCE_INLINE void add_to_rows(const PassIn& in, Items items, const double* post, std::size_t stride, std::size_t len,
                                 double* rows, std::size_t row_len) {
  for (std::size_t d = 0; d < in.nd; ++d) {
    const double* pd = post + d * stride;
    std::size_t j0 = 0;
    // These slices must not overlap, unlike those of sum_row_slices, because adding a cell twice
    // would count it twice. A length of 30 is taken as 16, then 12, then two single cells. In the
    // padded layout the length is a multiple of four, so the single-cell loop has nothing to do.
    for (; j0 + 16 <= len; j0 += 16) add_slice<V, 16>(in, items, pd, j0, d, rows, row_len);
    const std::size_t rem = len - j0;
    if (rem >= 12) {
      add_slice<V, 12>(in, items, pd, j0, d, rows, row_len);
      j0 += 12;
    } else if (rem >= 8) {
      add_slice<V, 8>(in, items, pd, j0, d, rows, row_len);
      j0 += 8;
    } else if (rem >= 4) {
      add_slice<V, 4>(in, items, pd, j0, d, rows, row_len);
      j0 += 4;
    }
    for (; j0 < len; ++j0) {
      const double v = pd[j0];
      for (std::uint32_t i : items)
        if (in.nd == 1 || in.fid[i] == d) rows[i * row_len + j0] += v;
    }
  }
}

// Start of the three count arrays, each laid out by context first. nbar has a row per dimension
// and takes every person. rbar and mbar have a row per item and take only the persons who answered
// it positively or have it missing, so the mass of the zero answers is what remains of nbar.
struct CountsRef {
  double* nbar;
  double* rbar;
  double* mbar;
};

// Adds person p's posterior, weighted by w, to the counts of context s; `ll`, post, norm and xs are
// what the pass returned and left. Count rows are row_len apart and take the first `len` values of
// each posterior row (`stride` apart).
template <class V>
OV_FORCE_INLINE void accumulate_kernel(const PassIn& in, std::size_t p, std::size_t s, double w, double ll,
                                       std::size_t stride, std::size_t len, std::size_t row_len, double* post,
                                       const double* norm, const double* xs, double* h, CountsRef counts) {
  const std::size_t nt = in.nt, nx = in.nx, nd = in.nd;
  // h[k] is the posterior probability of xi node k times the person's weight. Since ll is the
  // log-sum-exp of the same terms xlw[k] + xs[k], the h values add up to w. This holds only if ll
  // and xs come from the pass of this very person and context.
  for (std::size_t k = 0; k < nx; ++k) h[k] = w * std::exp(in.xlw[k] - ll + xs[k]);
  // post(d, t, k) = h_k exp(ln w_t + cell - dim(d, k)) = h_k e(d, t, k) / norm(d, k), with the
  // exponentials e left by the person pass.
  for (std::size_t d = 0; d < nd; ++d) {
    // The scaling overwrites the exponentials in post, so they are used up here. A second
    // accumulation needs a new person pass first, or the factors would be applied twice.
    double* pd = post + d * stride;
    if (nx == 1) {
      // With one xi node the factor is the same for the whole row, so a single division serves all
      // theta nodes.
      const double f = h[0] / norm[d];
      for (std::size_t t = 0; t < nt; ++t) pd[t] *= f;
    } else {
      for (std::size_t t = 0; t < nt; ++t)
        for (std::size_t k = 0; k < nx; ++k) pd[t * nx + k] *= h[k] / norm[d * nx + k];
    }
  }
  double* nb = counts.nbar + s * nd * row_len;
  for (std::size_t d = 0; d < nd; ++d) {
    const double* pd = post + d * stride;
    double* nbd = nb + d * row_len;
    for (std::size_t j = 0; j < len; ++j) nbd[j] += pd[j];
  }
  add_to_rows<V>(in, in.index->positives(p), post, stride, len, counts.rbar + s * in.ni * row_len, row_len);
  add_to_rows<V>(in, in.index->missing(p), post, stride, len, counts.mbar + s * in.ni * row_len, row_len);
}

// Larger of two values, ignoring a NaN operand.
double max_ignore_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Zero-inflation of one person: {log-likelihood contribution, non-zero responsibility}.
struct Mixed {
  double value;
  double nonzero;
};
Mixed mix_person(double ll, bool flagged, double ln_pi, double ln_1mpi) {
  const double lm = ln_1mpi + ll;
  // An unflagged person cannot belong to the zero class: the contribution is ln(1 - pi) + ll and
  // the non-zero responsibility is 1. For a flagged person the value is ln(pi + (1 - pi) exp(ll)).
  // With pi = 0.2 and exp(ll) = 0.25 both classes weigh 0.2, so the value is ln 0.4 and the
  // responsibility 0.5.
  if (!flagged) return {lm, 1.0};
  const double m = max_ignore_nan(ln_pi, lm);
  const double mix = m + std::log(std::exp(ln_pi - m) + std::exp(lm - m));
  return {mix, std::exp(lm - mix)};
}

// Normalises exp(v - max v) over n entries into out (NaN entries never become the maximum).
void normalise_log(const double* v, std::size_t n, double* out) {
  // Adding a constant to all of v leaves the result unchanged, so callers may pass log weights
  // that are not normalised. Subtracting the maximum first keeps very negative values from all
  // underflowing to 0, which would leave nothing to divide by.
  double m = kNegInf;
  for (std::size_t t = 0; t < n; ++t)
    if (v[t] > m) m = v[t];
  double s = 0.0;
  for (std::size_t t = 0; t < n; ++t) s += std::exp(v[t] - m);
  for (std::size_t t = 0; t < n; ++t) out[t] = std::exp(v[t] - m) / s;
}

// Cells per count row in the E-step's own layout: rounded up to whole four-lane vectors, the padding
// lanes carrying zeros that are dropped when the counts are unpacked.
std::size_t padded_cell(std::size_t c) { return (c + 3) / 4 * 4; }

// One worker's per-person scratch in the padded layout (padding lanes stay zero).
struct BlockScratch {
  // The scratch is not cleared between persons. Each pass rewrites the first c cells of every row
  // in cell and post, and nothing writes beyond them, so the padding stays zero while whole padded
  // rows are added to the counts.
  std::vector<double> cell, post, dim, norm, xs, h;
  BlockScratch(std::size_t nd, std::size_t stride, std::size_t nx)
      : cell(filled_checked(nd * stride, 0.0)),
        post(filled_checked(nd * stride, 0.0)),
        dim(nd * nx),
        norm(nd * nx),
        xs(nx),
        h(nx) {}
};

// The persons of one E-step block and where their results go.
struct BlockJob {
  PassIn in;
  std::size_t stride;         // padded cells per count row
  std::size_t rbar_at, mbar_at;  // offsets of rbar and mbar in a block's counts
  // At most one of the two is set. With neither, every person uses context 0 and ids is null.
  bool grouped, multilevel;
  const std::size_t* ids;     // MultiGroup / MultiLevel population ids
  const std::uint8_t* flags;  // zero-inflation flags, or null without zero inflation
  double ln_pi, ln_1mpi;
  double* contribution;       // single-level: per-person log-likelihood contribution
  double* zero_resp;          // zero inflation: per-person zero-class responsibility
  const double* cluster_post; // MultiLevel: n_clusters x q
  // Probability that the person is in the non-zero class given the cluster-effect node, filled
  // with 1 where there is no zero inflation.
  const double* node_nz;      // MultiLevel: n_persons x q
  std::size_t q;
};

// Persons [first, end) of one block into the block's counts `seg`.
struct EStepBlock {
  template <class V>
  static OV_FORCE_INLINE void run(const BlockJob& job, BlockScratch& sc, std::size_t first, std::size_t end,
                                  double* seg) {
    const PassIn& in = job.in;
    const std::size_t st = job.stride;
    const CountsRef ref{seg, seg + job.rbar_at, seg + job.mbar_at};
    // A person gathers and scatters its items over the cells (every context in a multilevel fit);
    // a block may hold every person.
    unsigned tick = 0;
    const unsigned period = interrupt_period((in.ni + in.nd) * st * (job.multilevel ? job.q : 1));
    for (std::size_t p = first; p < end; ++p) {
      check_interrupt_every(tick, period);
      if (!job.multilevel) {
        // Under MultiGroup the group id is itself the context index. A single population has just
        // context 0.
        const std::size_t s = job.grouped ? job.ids[p] : 0;
        const double ll = pass_kernel<V, true>(in, p, s, st, sc.cell.data(), sc.post.data(), sc.dim.data(),
                                               sc.norm.data(), sc.xs.data());
        double w = 1.0;
        if (job.flags) {
          const Mixed m = mix_person(ll, job.flags[p] != 0, job.ln_pi, job.ln_1mpi);
          job.contribution[p] = m.value;
          job.zero_resp[p] = 1.0 - m.nonzero;
          // A person who may belong to the zero class informs the item counts only through the
          // non-zero share. With a responsibility of 0.5, half of the posterior enters nbar, rbar
          // and mbar, and the other half is recorded in zero_resp.
          w = m.nonzero;
        } else {
          job.contribution[p] = ll;
        }
        accumulate_kernel<V>(in, p, s, w, ll, st, st, st, sc.post.data(), sc.norm.data(), sc.xs.data(),
                             sc.h.data(), ref);
        continue;
      }
      // The person is spread over the nodes by the posterior of the whole cluster. With g = {0.7,
      // 0.3} and nz = {1, 0.5} the count weights are 0.7 and 0.15, and the remaining 0.15 goes to
      // zero_resp.
      const double* gp = job.cluster_post + job.ids[p] * job.q;
      for (std::size_t t = 0; t < job.q; ++t) {
        const double g = gp[t];
        const double nz = job.node_nz[p * job.q + t];
        if (job.flags) job.zero_resp[p] += g * (1.0 - nz);
        const double w = g * nz;
        // Nodes with next to no weight are skipped to save a full pass. The zero-class share is
        // added before this test, so skipping does not lose any of it.
        if (w < 1e-14) continue;
        // The pass is repeated although its log-likelihood was computed earlier for the cluster
        // posterior. Only that one number per person and node was kept, and the accumulation needs
        // the scratch rows, which would be far larger to store.
        const double ll = pass_kernel<V, true>(in, p, t, st, sc.cell.data(), sc.post.data(), sc.dim.data(),
                                               sc.norm.data(), sc.xs.data());
        accumulate_kernel<V>(in, p, t, w, ll, st, st, st, sc.post.data(), sc.norm.data(), sc.xs.data(),
                             sc.h.data(), ref);
      }
    }
  }
};

// Counts are resized and set back to zero here, so a reused EStep carries nothing over.
// accumulate_blocks reads these sizes to choose its block size, so this has to run before it.
void size_counts(EStepCounts& counts, const ItemLogProbTables& t) {
  const std::size_t c = t.cell();
  assign_checked(counts.nbar, t.n_ctx * t.n_dims * c, 0.0);
  assign_checked(counts.rbar, t.n_ctx * t.n_items * c, 0.0);
  assign_checked(counts.mbar, t.n_ctx * t.n_items * c, 0.0);
}

// Accumulates every person into `out` through fixed-size person blocks added in block order. The
// blocks are those of the problem size (unpadded count total), so the counts never depend on the
// threads; the padded rows are unpacked into `out` at the end.
void accumulate_blocks(const ItemLogProbTables& tables, std::size_t n_persons, BlockJob& job, EStepWorkspace& ws,
                       EStepCounts& out) {
  const std::size_t c = tables.cell(), st = job.stride;
  const std::size_t nb_rows = tables.n_ctx * tables.n_dims, r_rows = tables.n_ctx * tables.n_items;
  // The three arrays lie one after another in a single flat buffer. With one context, 2
  // dimensions, 10 items and 20 padded cells, nbar takes 0 to 39, rbar starts at 40, mbar at 240,
  // and the buffer ends at 440.
  job.rbar_at = nb_rows * st;
  job.mbar_at = job.rbar_at + r_rows * st;
  resize_checked(ws.flat, job.mbar_at + r_rows * st);
  const std::size_t block = accumulation_block_size(n_persons, out.nbar.size() + out.rbar.size() + out.mbar.size());
  block_accumulate(
      n_persons, block, std::span<double>(ws.flat), ws.partial,
      [&] { return BlockScratch(tables.n_dims, st, tables.n_xi); },
      [&](BlockScratch& sc, std::size_t first, std::size_t end, double* seg) {
        lanes::dispatch<EStepBlock, 8>(job, sc, first, end, seg);
      },
      "marginal E-step worker panicked");
  auto unpack = [&](const double* src, std::size_t rows, std::vector<double>& dst) {
    // Source rows are st apart and target rows c apart, so the st - c padding cells at the end of
    // each row are dropped. The target is overwritten, not added to.
    for (std::size_t r = 0; r < rows; ++r) copy_checked(std::span<const double>(src + r * st, c), dst.data() + r * c);
  };
  unpack(ws.flat.data(), nb_rows, out.nbar);
  unpack(ws.flat.data() + job.rbar_at, r_rows, out.rbar);
  unpack(ws.flat.data() + job.mbar_at, r_rows, out.mbar);
}

// The public person pass and accumulation over PersonScratch (rows of cell values, unpadded).
struct PersonPass {
  template <class V>
  static OV_FORCE_INLINE double run(const PassIn& in, std::size_t p, std::size_t s, PersonScratch& sc) {
    // kDiff is false here because in.pos holds ln P(1) itself: a caller working person by person
    // has no difference table. The stride is c, since PersonScratch rows carry no padding.
    return pass_kernel<V, false>(in, p, s, in.c, sc.cell.data(), sc.post.data(), sc.dim.data(), sc.norm.data(),
                                 sc.xi_sum.data());
  }
};
struct AccumulatePerson {
  template <class V>
  static OV_FORCE_INLINE void run(const PassIn& in, std::size_t p, std::size_t s, double w, double ll,
                                  PersonScratch& sc, CountsRef ref) {
    accumulate_kernel<V>(in, p, s, w, ll, in.c, in.c, in.c, sc.post.data(), sc.norm.data(), sc.xi_sum.data(),
                         sc.xi_post.data(), ref);
  }
};

void check_inputs(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                  const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts,
                  const Grids& grids) {
  // The kernels read through raw pointers without bounds checks, so a size mismatch has to be
  // caught here, before any work is handed to the threads.
  if (tables.n_items != spec.n_items || tables.n_dims != spec.n_dims || tables.n_theta != grids.n_theta ||
      tables.n_xi != grids.n_xi || tables.n_ctx != contexts.n_ctx || index.n_persons() != spec.n_persons ||
      factor_id.size() != spec.n_items || grids.theta_log_weights.size() < grids.n_theta ||
      grids.xi_log_weights.size() < grids.n_xi)
    throw InternalError("E-step inputs of inconsistent sizes");
  for (std::size_t d : factor_id)
    if (d >= spec.n_dims) throw InternalError("factor_id out of range in the E-step");
  if (population.kind == PopulationKind::MultiGroup || population.kind == PopulationKind::MultiLevel) {
    if (population.ids.size() != spec.n_persons) throw InternalError("population ids of the wrong length");
    // The ids mean different things in the two cases. A MultiGroup id selects a context, while a
    // MultiLevel id selects a cluster, whose contexts are the nodes of the cluster effect, so it
    // is checked against the number of clusters.
    const std::size_t bound = population.kind == PopulationKind::MultiGroup ? contexts.n_ctx : population.count;
    for (std::size_t id : population.ids)
      if (id >= bound) throw InternalError("population id outside the contexts");
  } else if (contexts.n_ctx < 1) {
    throw InternalError("single population without a context");
  }
}

}  // namespace

PersonScratch::PersonScratch(std::size_t n_dims, const Grids& grids)
    : cell(filled_checked(n_dims * grids.cell(), 0.0)),
      dim(n_dims * grids.n_xi),
      xi_sum(grids.n_xi),
      post(filled_checked(n_dims * grids.cell(), 0.0)),
      norm(n_dims * grids.n_xi),
      xi_post(grids.n_xi) {}

// Reads v[0], v[stride] and so on, n values in total. On a grid row, v + k with a stride of n_xi
// walks through the theta nodes at xi node k. No entries, or none above -inf, give -inf, the
// logarithm of an empty sum.
double log_sum_exp(const double* v, std::size_t n, std::size_t stride) {
  double m = kNegInf;
  for (std::size_t i = 0; i < n; ++i)
    if (v[i * stride] > m) m = v[i * stride];
  if (m == kNegInf) return m;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::exp(v[i * stride] - m);
  return m + std::log(s);
}

double person_pass(std::size_t p, std::size_t s, const ItemLogProbTables& tables, const ResponseIndex& index,
                   std::span<const std::size_t> factor_id, const Grids& grids, PersonScratch& sc) {
  const std::size_t nd = tables.n_dims, nx = tables.n_xi, c = tables.cell();
  if (s >= tables.n_ctx || p >= index.n_persons() || sc.cell.size() < nd * c || sc.dim.size() < nd * nx ||
      sc.xi_sum.size() < nx || sc.post.size() < nd * c || sc.norm.size() < nd * nx)
    throw InternalError("person pass outside its tables or scratch");
  // Only the factor ids of missing and positive items are checked, as these are the only ones the
  // kernel looks up for this person.
  for (std::uint32_t i : index.missing(p))
    if (factor_id[i] >= nd) throw InternalError("factor_id out of range in the person pass");
  for (std::uint32_t i : index.positives(p))
    if (factor_id[i] >= nd) throw InternalError("factor_id out of range in the person pass");
  const PassIn in = pass_in(tables, tables.logp1.data(), factor_id, grids, index);
  return lanes::dispatch<PersonPass>(in, p, s, sc);
}

void accumulate_person(std::size_t p, std::size_t s, const ResponseIndex& index,
                       std::span<const std::size_t> factor_id, std::size_t n_dims, std::size_t n_items,
                       const Grids& grids, double w, double ll, PersonScratch& scratch, EStepCounts& counts) {
  const std::size_t c = grids.cell();
  // The rows of context s end at (s + 1) times the context's size, so the counts must reach at
  // least that far. They are added to and never cleared here: the caller zeroes them before the
  // first person.
  if (counts.nbar.size() < (s + 1) * n_dims * c || counts.rbar.size() < (s + 1) * n_items * c ||
      counts.mbar.size() < (s + 1) * n_items * c || scratch.post.size() < n_dims * c ||
      scratch.xi_post.size() < grids.n_xi)
    throw InternalError("accumulation outside its counts or scratch");
  // The three table pointers can be null because the accumulation reads only the index, the factor
  // ids and the xi weights. What it needs of the tables is already in the scratch, left there by
  // person_pass for the same p and s.
  const PassIn in{n_dims, n_items, grids.n_theta, grids.n_xi, c, nullptr, nullptr, nullptr,
                  factor_id.data(), grids.theta_log_weights.data(), grids.xi_log_weights.data(), &index};
  CountsRef ref{counts.nbar.data(), counts.rbar.data(), counts.mbar.data()};
  lanes::dispatch<AccumulatePerson>(in, p, s, w, ll, scratch, ref);
}

void e_step_into(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                 const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts,
                 const Grids& grids, const ZeroInflation& zi, EStepWorkspace& ws, EStep& out) {
  check_inputs(tables, index, factor_id, spec, population, contexts, grids);
  const std::size_t n_persons = spec.n_persons;
  size_counts(out.counts, tables);
  // Results are cleared first so that an EStep reused between iterations, or between population
  // kinds, shows no values from an earlier call.
  out.cluster_post.clear();
  out.loglik = 0.0;
  out.u_sq_sum = 0.0;
  const bool zi_on = zi.flags.has_value();
  if (zi_on && zi.flags->size() < n_persons) throw InternalError("zero-inflation flags shorter than n_persons");
  if (zi_on) out.zero_responsibility.assign(n_persons, 0.0);
  else out.zero_responsibility.clear();
  const double ln_pi = zi_on ? std::log(zi.pi) : kNegInf;
  const double ln_1mpi = zi_on ? std::log(1.0 - zi.pi) : 0.0;

  // ln P(1) - ln P(0) of every row once per E-step: a positive answer then adds one row.
  resize_checked(ws.diff, tables.logp1.size());
  // The table is filled in blocks so that an interrupt is noticed during a long fill, without a
  // check for every entry.
  for (std::size_t e0 = 0; e0 < ws.diff.size(); e0 += kFillBlock) {
    check_interrupt();
    const std::size_t e1 = std::min(ws.diff.size(), e0 + kFillBlock);
    for (std::size_t e = e0; e < e1; ++e) ws.diff[e] = tables.logp1[e] - tables.logp0[e];
  }
  BlockJob job{};
  // The job points into ws.diff, which therefore must not be resized until the last accumulation
  // of this call has finished.
  job.in = pass_in(tables, ws.diff.data(), factor_id, grids, index);
  job.stride = padded_cell(tables.cell());
  job.flags = zi_on ? zi.flags->data() : nullptr;
  job.ln_pi = ln_pi;
  job.ln_1mpi = ln_1mpi;
  job.zero_resp = out.zero_responsibility.data();

  if (population.kind != PopulationKind::MultiLevel) {
    job.grouped = population.kind == PopulationKind::MultiGroup;
    job.ids = job.grouped ? population.ids.data() : nullptr;
    ws.contribution.resize(n_persons);
    job.contribution = ws.contribution.data();
    accumulate_blocks(tables, n_persons, job, ws, out.counts);
    double total = 0.0;
    // The contributions are added on one thread in person order, after the workers have filled
    // them. Floating-point sums depend on the order of addition, so this keeps the log-likelihood
    // independent of how the persons were shared out.
    for (std::size_t p = 0; p < n_persons; ++p) total += ws.contribution[p];
    out.loglik = total;
    return;
  }

  // MultiLevel: contexts are the nodes of the cluster effect.
  const std::size_t q = contexts.n_ctx, n_clusters = population.count;
  if (contexts.u_log_weights.size() < q || contexts.u_nodes.size() < q)
    throw InternalError("cluster-effect rule missing from the contexts");
  // A person's weight on a node depends on everyone in the same cluster, so the counts cannot be
  // formed in the first sweep. The log-likelihood of every person at every node is stored here
  // before any cluster posterior is computed.
  ws.node_ll.resize(n_persons * q);
  ws.node_nz.resize(n_persons * q);
  for_units(
      n_persons, 64,
      [&](std::size_t p0, std::size_t p1) {
        PersonScratch sc(tables.n_dims, grids);
        unsigned tick = 0;
        const unsigned period = interrupt_period(q * (tables.n_items + tables.n_dims) * tables.cell());
        for (std::size_t p = p0; p < p1; ++p)
          for (std::size_t t = 0; t < q; ++t) {
            if (t == 0) check_interrupt_every(tick, period);
            const double ll = person_pass(p, t, tables, index, factor_id, grids, sc);
            if (zi_on) {
              // The zero class is mixed in at each node, before the persons of a cluster are
              // combined, because membership is a matter of the single person. For a flagged
              // person the constant pi term makes the contribution vary less from node to node.
              const Mixed m = mix_person(ll, (*zi.flags)[p] != 0, ln_pi, ln_1mpi);
              ws.node_ll[p * q + t] = m.value;
              ws.node_nz[p * q + t] = m.nonzero;
            } else {
              ws.node_ll[p * q + t] = ll;
              ws.node_nz[p * q + t] = 1.0;
            }
          }
      },
      "marginal E-step worker panicked", scratch_workers(n_persons, tables.n_dims, grids));
  // Up to the 1e8-cell budget of clusters x nodes: the cluster loops check Ctrl-C.
  unsigned tick = 0;
  const unsigned cluster_period = interrupt_period(q);
  std::vector<double> h(n_clusters * q);
  for (std::size_t c = 0; c < n_clusters; ++c) {
    check_interrupt_every(tick, cluster_period);
    for (std::size_t t = 0; t < q; ++t) h[c * q + t] = contexts.u_log_weights[t];
  }
  for (std::size_t p = 0; p < n_persons; ++p) {
    double* hc = h.data() + population.ids[p] * q;
    // Given the node, the persons of a cluster are independent, so their log-likelihoods add to
    // the node's log weight. A cluster without persons keeps just the weights, and its posterior
    // is then the normalised prior.
    for (std::size_t t = 0; t < q; ++t) hc[t] += ws.node_ll[p * q + t];
  }
  out.cluster_post.assign(n_clusters * q, 0.0);
  double loglik = 0.0, u_sq = 0.0;
  for (std::size_t c = 0; c < n_clusters; ++c) {
    check_interrupt_every(tick, cluster_period);
    const double* hc = h.data() + c * q;
    double m = kNegInf;
    for (std::size_t t = 0; t < q; ++t) m = max_ignore_nan(m, hc[t]);
    double s = 0.0;
    for (std::size_t t = 0; t < q; ++t) s += std::exp(hc[t] - m);
    // The log-likelihood of a multilevel fit is a sum over clusters, not persons, since the node
    // is integrated out once for the whole cluster.
    loglik += m + std::log(s);
    for (std::size_t t = 0; t < q; ++t) {
      const double g = std::exp(hc[t] - m) / s;
      out.cluster_post[c * q + t] = g;
      // Posterior second moment of the cluster effect, summed over clusters and on the scale of
      // the nodes, before any multiplication by sigma_u. A cluster with nodes -1, 0, 1 and
      // posterior 0.25, 0.5, 0.25 adds 0.5.
      u_sq += contexts.u_nodes[t] * (g * contexts.u_nodes[t]);
    }
  }
  out.loglik = loglik;
  out.u_sq_sum = u_sq;
  job.multilevel = true;
  job.ids = population.ids.data();
  // The second sweep reads these posteriors while it fills the counts, so they must be complete by
  // now. It leaves out.loglik alone and adds the zero-class shares to the zeros assigned at the
  // start.
  job.cluster_post = out.cluster_post.data();
  job.node_nz = ws.node_nz.data();
  job.q = q;
  accumulate_blocks(tables, n_persons, job, ws, out.counts);
}

EStep e_step(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
             const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
             const ZeroInflation& zi) {
  // The workspace is built and dropped with each call. A caller that runs many E-steps can keep
  // its buffers by using e_step_into.
  EStepWorkspace ws;
  EStep out;
  e_step_into(tables, index, factor_id, spec, population, contexts, grids, zi, ws, out);
  return out;
}

void e_step_device_into(Device device, const ItemLogProbTables& tables, const ResponseIndex& index,
                        std::span<const std::size_t> factor_id, const ModelSpec& spec,
                        const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
                        const ZeroInflation& zi, EStepWorkspace& ws, EStep& out) {
  if (device != Device::Cpu) {
    // Size of the GPU's per-person log normalisers; the product saturates instead of wrapping.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t n = spec.n_persons;
    // n > kMax / f holds exactly when n * f would not fit, so an enormous problem stays enormous
    // instead of wrapping to a small number that passes the limit below.
    for (std::size_t f : {contexts.n_ctx, spec.n_dims, grids.n_xi}) n = (f != 0 && n > kMax / f) ? kMax : n * f;
    // The limit is 2^28 = 268,435,456 values. 100,000 persons with 2 dimensions and 121 xi nodes
    // need 24.2 million in one context, but 508.2 million in 21 contexts, which goes to the CPU.
    // The CPU path also takes over when the adapter returns false.
    if (n <= (std::size_t{1} << 28) &&
        e_step_gpu_adapter(device, tables, index, factor_id, spec, population, contexts, grids, zi, out))
      return;
    // Only an explicit request for the GPU produces the notice. Any other device setting falls
    // back to the CPU silently.
    if (device == Device::Gpu) {
      gpu::write_notice(gpu::kDeviceFallbackNotice);
    }
  }
  e_step_into(tables, index, factor_id, spec, population, contexts, grids, zi, ws, out);
}

EStep e_step_device(Device device, const ItemLogProbTables& tables, const ResponseIndex& index,
                    std::span<const std::size_t> factor_id, const ModelSpec& spec, const PopulationSpec& population,
                    const Contexts& contexts, const Grids& grids, const ZeroInflation& zi) {
  EStepWorkspace ws;
  EStep out;
  e_step_device_into(device, tables, index, factor_id, spec, population, contexts, grids, zi, ws, out);
  return out;
}

std::pair<std::vector<double>, std::vector<double>> multilevel_context_posteriors(
    std::span<const double> node_ll, std::optional<std::span<const std::uint8_t>> flags,
    std::span<const std::size_t> cluster_id, std::size_t n_clusters, double pi,
    std::span<const double> u_log_weights, std::size_t q_u, bool zero_inflation) {
  const std::size_t n_persons = cluster_id.size();
  if (node_ll.size() < n_persons * q_u || u_log_weights.size() < q_u ||
      (zero_inflation && (!flags || flags->size() < n_persons)))
    throw InternalError("multilevel posterior inputs of inconsistent sizes");
  const double ln_pi = std::log(pi), ln_1mpi = std::log(1.0 - pi);
  std::vector<double> a(n_persons * q_u), bvals;
  if (zero_inflation) bvals.resize(n_persons * q_u);
  for (std::size_t p = 0; p < n_persons; ++p)
    for (std::size_t t = 0; t < q_u; ++t) {
      const double ll = node_ll[p * q_u + t];
      if (zero_inflation) {
        const Mixed m = mix_person(ll, (*flags)[p] != 0, ln_pi, ln_1mpi);
        a[p * q_u + t] = m.value;
        // Log probability of the non-zero class at this node. For an unflagged person it is 0, so
        // the person's node posterior below equals that of the cluster.
        bvals[p * q_u + t] = ln_1mpi + ll - m.value;
      } else {
        a[p * q_u + t] = ll;
      }
    }
  unsigned tick = 0;
  const unsigned cluster_period = interrupt_period(q_u);
  std::vector<double> h(n_clusters * q_u);
  for (std::size_t c = 0; c < n_clusters; ++c) {
    check_interrupt_every(tick, cluster_period);
    for (std::size_t t = 0; t < q_u; ++t) h[c * q_u + t] = u_log_weights[t];
  }
  for (std::size_t p = 0; p < n_persons; ++p) {
    // Checked before the id is used as an index into h, because this function takes its ids
    // directly and not through check_inputs.
    if (cluster_id[p] >= n_clusters) throw InternalError("cluster id outside the clusters");
    for (std::size_t t = 0; t < q_u; ++t) h[cluster_id[p] * q_u + t] += a[p * q_u + t];
  }
  std::vector<double> cluster_post(n_clusters * q_u);
  for (std::size_t c = 0; c < n_clusters; ++c) {
    check_interrupt_every(tick, cluster_period);
    // The maximum ignores NaN entries.
    const double* hc = h.data() + c * q_u;
    double m = kNegInf;
    for (std::size_t t = 0; t < q_u; ++t) m = max_ignore_nan(m, hc[t]);
    double s = 0.0;
    for (std::size_t t = 0; t < q_u; ++t) s += std::exp(hc[t] - m);
    for (std::size_t t = 0; t < q_u; ++t) cluster_post[c * q_u + t] = std::exp(hc[t] - m) / s;
  }
  std::vector<double> person_post(n_persons * q_u);
  std::vector<double> tmp(q_u);
  for (std::size_t p = 0; p < n_persons; ++p) {
    const std::size_t c = cluster_id[p];
    if (zero_inflation) {
      // Node posterior given that the person is in the non-zero class. With cluster posterior
      // {0.7, 0.3} and non-zero probabilities {1, 0.5} the products 0.7 and 0.15 are divided by
      // 0.85, giving about 0.824 and 0.176. Each row sums to 1, unlike the weights of the E-step,
      // which keep the zero-class share out.
      for (std::size_t t = 0; t < q_u; ++t) tmp[t] = h[c * q_u + t] + bvals[p * q_u + t];
      normalise_log(tmp.data(), q_u, person_post.data() + p * q_u);
    } else {
      std::copy(cluster_post.begin() + static_cast<std::ptrdiff_t>(c * q_u),
                cluster_post.begin() + static_cast<std::ptrdiff_t>((c + 1) * q_u),
                person_post.begin() + static_cast<std::ptrdiff_t>(p * q_u));
    }
  }
  return {std::move(cluster_post), std::move(person_post)};
}

PosteriorSummaries posterior_summaries(const ItemLogProbTables& tables, const ResponseIndex& index,
                                       std::span<const std::size_t> factor_id, const ModelSpec& spec,
                                       const PopulationSpec& population, const Contexts& contexts,
                                       const Grids& grids, const ZeroInflation& zi, double sigma_u) {
  check_inputs(tables, index, factor_id, spec, population, contexts, grids);
  const std::size_t n_persons = spec.n_persons, nd = spec.n_dims, ld = spec.latent_dim;
  const std::size_t nt = grids.n_theta, nx = grids.n_xi, c = grids.cell();
  // check_inputs covers the log weights but not the xi coordinates, which only these summaries
  // read.
  if (grids.xi_points.size() < nx * ld) throw InternalError("xi points shorter than n_xi x latent_dim");
  PosteriorSummaries out;
  out.theta_eap.assign(n_persons * nd, 0.0);
  out.theta_sd.assign(n_persons * nd, 0.0);
  out.xi_eap.assign(n_persons * ld, 0.0);

  const bool multilevel = population.kind == PopulationKind::MultiLevel;
  const std::size_t q = contexts.n_ctx;
  std::vector<double> ctx_post;  // MultiLevel: n_persons x q
  std::vector<double> cluster_post;
  if (multilevel) {
    std::vector<double> node_ll(n_persons * q);
    for_units(
        n_persons, 64,
        [&](std::size_t p0, std::size_t p1) {
          PersonScratch sc(nd, grids);
          unsigned tick = 0;
          const unsigned period = interrupt_period(q * (tables.n_items + nd) * tables.cell());
          for (std::size_t p = p0; p < p1; ++p) {
            check_interrupt_every(tick, period);
            for (std::size_t t = 0; t < q; ++t)
              node_ll[p * q + t] = person_pass(p, t, tables, index, factor_id, grids, sc);
          }
        },
        "marginal posterior worker panicked", scratch_workers(n_persons, nd, grids));
    auto posts = multilevel_context_posteriors(node_ll, zi.flags, population.ids, population.count, zi.pi,
                                               contexts.u_log_weights, q, zi.flags.has_value());
    cluster_post = std::move(posts.first);
    ctx_post = std::move(posts.second);
  }

  const double* tlw = grids.theta_log_weights.data();
  const double* xlw = grids.xi_log_weights.data();
  for_units(
      n_persons, 64,
      [&](std::size_t p0, std::size_t p1) {
        // Every unit of persons has its own scratch and writes only the output rows of its own
        // persons, so the workers share nothing they modify.
        PersonScratch sc(nd, grids);
        std::vector<double> m2(nd);
        unsigned tick = 0;
        const unsigned period = interrupt_period((multilevel ? q : 1) * (tables.n_items + nd) * tables.cell());
        for (std::size_t p = p0; p < p1; ++p) {
          check_interrupt_every(tick, period);
          std::fill(m2.begin(), m2.end(), 0.0);
          double* te = out.theta_eap.data() + p * nd;
          double* xe = out.xi_eap.data() + p * ld;
          const std::size_t n_ctx_p = multilevel ? q : 1;
          for (std::size_t j = 0; j < n_ctx_p; ++j) {
            std::size_t s = 0;
            double w = 1.0;
            if (multilevel) {
              s = j;
              w = ctx_post[p * q + j];
            } else if (population.kind == PopulationKind::MultiGroup) {
              s = population.ids[p];
            }
            // Written as a negation so that a NaN weight is skipped as well, which w < 1e-14 would
            // let through.
            if (!(w >= 1e-14)) continue;
            const double ll = person_pass(p, s, tables, index, factor_id, grids, sc);
            for (std::size_t k = 0; k < nx; ++k) {
              // Joint posterior weight of this context and xi node. No zero-class factor enters,
              // so with zero inflation the trait and position estimates describe the person as a
              // member of the non-zero class, in single-level and multilevel fits alike.
              const double g = w * std::exp(xlw[k] - ll + sc.xi_sum[k]);
              for (std::size_t l = 0; l < ld; ++l) xe[l] += g * grids.xi_points[k * ld + l];
              for (std::size_t d = 0; d < nd; ++d) {
                const double mean = contexts.ctx_mean[s * nd + d], sd = contexts.ctx_sd[s * nd + d];
                const double* cd = sc.cell.data() + d * c;
                const double dv = sc.dim[d * nx + k];
                for (std::size_t t = 0; t < nt; ++t) {
                  // Rebuilds the cell's posterior from the log values in cell and dim. The post
                  // rows cannot be used as they stand, since person_pass leaves them without the
                  // division by norm.
                  const double qw = g * std::exp(tlw[t] + cd[t * nx + k] - dv);
                  // The nodes are on a standard scale and each context shifts and stretches them:
                  // mean 0.5 and sd 1.2 place node -1 at -0.7. In a multilevel fit the moments add
                  // up over contexts, so the final spread includes the differences between their
                  // means.
                  const double theta = mean + sd * grids.theta_nodes[t];
                  te[d] += theta * qw;
                  m2[d] += theta * (theta * qw);
                }
              }
            }
          }
          for (std::size_t d = 0; d < nd; ++d) {
            // Variance as the second moment minus the squared mean. For a nearly degenerate
            // posterior rounding can push it slightly below zero, and the square root would then
            // be NaN, hence the floor at 0.
            const double v = m2[d] - te[d] * te[d];
            out.theta_sd[p * nd + d] = std::sqrt(v > 0.0 ? v : 0.0);
          }
        }
      },
      "marginal posterior worker panicked", scratch_workers(n_persons, nd, grids));

  if (multilevel) {
    out.u_eap.assign(population.count, 0.0);
    for (std::size_t cl = 0; cl < population.count; ++cl) {
      double s = 0.0;
      // Uses the posterior of the cluster, not of a single person, and multiplies by sigma_u to
      // bring the node mean to the scale of the cluster effect.
      for (std::size_t t = 0; t < q; ++t) s += sigma_u * cluster_post[cl * q + t] * contexts.u_nodes[t];
      out.u_eap[cl] = s;
    }
  }
  return out;
}

}  // namespace ortavel_core::marginal
