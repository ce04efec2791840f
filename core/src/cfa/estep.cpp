/*
 * Computes expected counts, log-likelihoods and posterior means for confirmatory EM fits by
 * summing table rows per person. The constructor chooses the prevailing categories and derives the
 * shorter folded row lists from the observed cells. Each public pass describes its work in a Pass
 * and calls run, which has prepare fill and fold the tables before block sweeps over the persons.
 * Within a block, groups of persons go through Gather, Posterior and, for counts, Scatter, all
 * working on one buffer of posterior rows. The start rows, partial sums and scratch pool belong to
 * the object and are reused, so one EStep can run only one pass at a time.
 */
#include "cfa/estep.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "lanes_math.hpp"
#include "lib/rows.hpp"

namespace ortavel_core::cfa {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr std::size_t kRowAlign = 8;  // posterior rows hold whole vectors of any width
using Mask = std::uint64_t;           // one bit per person of a group
constexpr std::size_t kMaxGroup = 64;
constexpr std::size_t kGroupValues = std::size_t{1} << 16;  // posterior values held per group (512 KiB)

// Vectors of two (baseline), four (AVX2) or eight (AVX-512) doubles. Elementwise IEEE operations only,
// so every width gives the same bits.
template <class D>
struct Vec {
  static constexpr std::size_t kLanes = sizeof(D) / sizeof(double);
  // Vectors per tile: at most 32 nodes (256 bytes) of a row, so that the rows one tile of a gather
  // reads stay in L1, in at most eight accumulators.
  static constexpr std::size_t kWidth = kLanes >= 8 ? 4 : 8;

  [[gnu::always_inline]] static D load(const double* p) { return lanes::load<D>(p); }
  [[gnu::always_inline]] static void store(double* p, D v) { lanes::store<D>(p, v); }
  // Adding a scalar to a zero vector spreads it over all lanes.
  [[gnu::always_inline]] static D splat(double x) { return D{} + x; }

  // ell(node) = start + the person's table rows in order, for W vectors of nodes.
  template <std::size_t W>
  [[gnu::always_inline]] static void gather_tile(const double* lw, const double* tables, std::size_t n_nodes,
                                                 const std::uint32_t* rows, std::size_t n_cells, double* out) {
    ortavel_core::rows::gather_slice<D, W * kLanes>(
        out, lw, n_cells, [&](std::size_t c) { return tables + static_cast<std::size_t>(rows[c]) * n_nodes; });
  }

  // Log posteriors (unnormalised) of persons [first, end) into post, one row of `stride` values each,
  // from the start row lw; entries past the last node are -inf.
  [[gnu::always_inline]] static void gather_group(const CellRows& cells, std::size_t first, std::size_t end,
                                                  const double* lw, const double* tables, std::size_t n_nodes,
                                                  std::size_t stride, double* post) {
    // Nodes are the outer loop and persons the inner one, so a tile's stretch of the table rows is
    // reused by the whole group. With 21 nodes and four lanes no 32-node tile fits: single vectors
    // take nodes 0 to 19, the scalar loop takes node 20, and nodes 21 to 23 are padding.
    constexpr std::size_t kTile = kWidth * kLanes;
    const std::uint32_t* rows = cells.row.data();
    const std::size_t* start = cells.start.data();
    std::size_t g0 = 0;
    for (; g0 + kTile <= n_nodes; g0 += kTile)
      for (std::size_t i = first; i < end; ++i)
        gather_tile<kWidth>(lw + g0, tables + g0, n_nodes, rows + start[i], start[i + 1] - start[i],
                            post + (i - first) * stride + g0);
    for (; g0 + kLanes <= n_nodes; g0 += kLanes)
      for (std::size_t i = first; i < end; ++i)
        gather_tile<1>(lw + g0, tables + g0, n_nodes, rows + start[i], start[i + 1] - start[i],
                       post + (i - first) * stride + g0);
    for (std::size_t i = first; i < end; ++i) {
      double* out = post + (i - first) * stride;
      const std::uint32_t* own = rows + start[i];
      const std::size_t n_cells = start[i + 1] - start[i];
      for (std::size_t g = g0; g < n_nodes; ++g) {
        // The additions run in the same order as in the vector tiles, so a node's value does not
        // depend on which loop handled it.
        double a = lw[g];
        for (std::size_t c = 0; c < n_cells; ++c) a += tables[static_cast<std::size_t>(own[c]) * n_nodes + g];
        out[g] = a;
      }
      for (std::size_t g = n_nodes; g < stride; ++g) out[g] = kNegInf;
    }
  }

  // Turns a row of log posteriors ell into e = exp(ell - M), M the largest ell (NaN skipped), divided
  // by S = sum e when `normalise`; returns the person's log-likelihood M + ln S. A row without a
  // finite entry returns -inf and becomes zeros.
  [[gnu::always_inline]] static double posterior_row(double* row, std::size_t stride, bool normalise) {
    D m = splat(kNegInf);
    for (std::size_t g = 0; g < stride; g += kLanes) {
      const D v = load(row + g);
      // A comparison with NaN is false, so a NaN entry leaves m as it was. The operand order
      // matters: with the test turned round, NaN would replace the maximum.
      m = v > m ? v : m;
    }
    double M = kNegInf;
    for (std::size_t l = 0; l < kLanes; ++l)
      if (m[l] > M) M = m[l];
    if (M == kNegInf) {
      std::fill(row, row + stride, 0.0);
      return kNegInf;
    }
    // Eight partial sums whatever the width, added in a fixed order.
    const D mv = splat(M);
    // Four vectors with two lanes, two with four, one with eight: part[] always receives the sums
    // of nodes congruent to 0 to 7 modulo 8.
    constexpr std::size_t kParts = kRowAlign / kLanes;
    D s[kParts];
    for (std::size_t w = 0; w < kParts; ++w) s[w] = splat(0.0);
    for (std::size_t g = 0; g < stride; g += kRowAlign)
      for (std::size_t w = 0; w < kParts; ++w) {
        // Subtracting M first keeps very small likelihoods from all underflowing. For ell =
        // (-1000, -1001.0986) the direct exponentials would both be 0, while the shifted ones are
        // 1 and 1/3, so S = 4/3, the posteriors are 0.75 and 0.25, and the log-likelihood is -1000
        // + 0.288.
        const D e = lanes::exp_nonpositive(load(row + g + w * kLanes) - mv);
        store(row + g + w * kLanes, e);
        s[w] += e;
      }
    double part[kRowAlign];
    for (std::size_t w = 0; w < kParts; ++w) store(part + w * kLanes, s[w]);
    const double S = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    if (normalise) {
      const D sv = splat(S);
      for (std::size_t g = 0; g < stride; g += kLanes) store(row + g, load(row + g) / sv);
    }
    return M + std::log(S);
  }

  // dst += the posterior rows of the persons in `mask`, in person order, for W vectors of nodes.
  template <std::size_t W>
  [[gnu::always_inline]] static void add_rows(const double* post, std::size_t stride, Mask mask, double* dst) {
    D a[W];
    // The sums continue from dst itself, one person at a time, so cutting a block into larger or
    // smaller groups does not change the rounding.
    for (std::size_t w = 0; w < W; ++w) a[w] = load(dst + w * kLanes);
    while (mask != 0) {
      // The lowest set bit names the next person and the following line clears it: mask 0b10110
      // visits persons 1, 2 and 4.
      const double* p = post + static_cast<std::size_t>(__builtin_ctzll(mask)) * stride;
      mask &= mask - 1;
      for (std::size_t w = 0; w < W; ++w) a[w] += load(p + w * kLanes);
    }
    for (std::size_t w = 0; w < W; ++w) store(dst + w * kLanes, a[w]);
  }

  // Adds a group's posteriors to the count rows that name them and every posterior to the node weights.
  [[gnu::always_inline]] static void scatter_group(const double* post, std::size_t stride, std::size_t n_nodes,
                                                   Mask everyone, const std::uint32_t* touched, std::size_t n_touched,
                                                   const Mask* masks, double* counts, double* weights) {
    constexpr std::size_t kTile = kWidth * kLanes;
    std::size_t g0 = 0;
    for (; g0 + kTile <= n_nodes; g0 += kTile) {
      for (std::size_t t = 0; t < n_touched; ++t)
        add_rows<kWidth>(post + g0, stride, masks[touched[t]], counts + touched[t] * n_nodes + g0);
      add_rows<kWidth>(post + g0, stride, everyone, weights + g0);
    }
    for (; g0 + kLanes <= n_nodes; g0 += kLanes) {
      for (std::size_t t = 0; t < n_touched; ++t)
        add_rows<1>(post + g0, stride, masks[touched[t]], counts + touched[t] * n_nodes + g0);
      add_rows<1>(post + g0, stride, everyone, weights + g0);
    }
    // Nodes that do not fill a vector are added one by one below. The padding of post must not be
    // added, because count rows are only n_nodes long and the next row follows directly.
    if (g0 == n_nodes) return;
    auto add_tail = [&](Mask mask, double* dst) {
      for (std::size_t g = g0; g < n_nodes; ++g) {
        double a = dst[g];
        for (Mask rest = mask; rest != 0; rest &= rest - 1)
          a += post[static_cast<std::size_t>(__builtin_ctzll(rest)) * stride + g];
        dst[g] = a;
      }
    };
    for (std::size_t t = 0; t < n_touched; ++t) add_tail(masks[touched[t]], counts + touched[t] * n_nodes);
    add_tail(everyone, weights);
  }
};

// The kernels at the widest build the processor offers (eight lanes with AVX-512).
struct Gather {
  template <class D>
  static OV_FORCE_INLINE void run(const CellRows& c, std::size_t f, std::size_t e, const double* lw, const double* t,
                                  std::size_t q, std::size_t s, double* p) {
    Vec<D>::gather_group(c, f, e, lw, t, q, s, p);
  }
};
struct Posterior {
  template <class D>
  static OV_FORCE_INLINE double run(double* row, std::size_t stride, bool normalise) {
    return Vec<D>::posterior_row(row, stride, normalise);
  }
};
struct Scatter {
  template <class D>
  static OV_FORCE_INLINE void run(const double* p, std::size_t s, std::size_t q, Mask all, const std::uint32_t* t,
                                  std::size_t n, const Mask* m, double* c, double* w) {
    Vec<D>::scatter_group(p, s, q, all, t, n, m, c, w);
  }
};

}  // namespace

// Buffers of one worker. post holds the posterior rows of the current group; masks has one entry
// per table row, whose bit b stands for person b of the group; touched lists the rows with a
// nonzero mask. seen and full are per item and serve only the TotalAndPositive layout.
struct EStep::Scratch {
  std::vector<double> post;
  std::vector<Mask> masks;
  std::vector<std::uint32_t> touched, seen;
  std::vector<char> full;
};

// Takes ownership of the cells and sets up all that stays fixed between passes. Each person's
// cells must be in item order with at most one per item, because the folding loop walks them
// alongside the items. Log weights beyond the first Q are ignored.
EStep::EStep(const EStepShape& shape, CellRows cells, std::span<const double> log_weights)
    : shape_(shape), cells_(std::move(cells)) {
  const std::size_t N = shape_.n_persons, J = shape_.n_items, K = shape_.n_cat, Q = shape_.n_nodes;
  if (log_weights.size() < Q) throw InternalError("confirmatory E-step: fewer log weights than nodes");
  // Q rounded up to a multiple of 8 and at least 8: 21 nodes give 24, no nodes give 8.
  stride_ = std::max<std::size_t>((Q + kRowAlign - 1) / kRowAlign * kRowAlign, kRowAlign);
  // Blocks of at least 2^20 table additions, so that a small fit does not spread over threads.
  const std::size_t min_block = std::max<std::size_t>(256, (std::size_t{1} << 20) / std::max<std::size_t>(J * Q, 1));
  block_ = accumulation_block_size(N, n_rows() * Q + Q + 1, min_block);
  // A stride of 1024 allows the full 64 persons and one of 2048 allows 32. The upper bound is the
  // number of bits in a Mask; the lower one keeps block's group loop advancing when a single row
  // exceeds the budget.
  group_ = std::clamp<std::size_t>(kGroupValues / stride_, 1, kMaxGroup);
  log_w_.assign(stride_, kNegInf);
  std::copy(log_weights.begin(), log_weights.begin() + static_cast<std::ptrdiff_t>(Q), log_w_.begin());

  // An item's most frequent category (the first on ties) prevails when it outnumbers the persons
  // who did not answer the item: folding it then saves more additions than the missing cells cost.
  std::vector<std::size_t> n_cells(n_rows(), 0), n_observed(J, 0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(J);
  for (std::size_t i = 0; i < N; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t c = cells_.start[i]; c < cells_.start[i + 1]; ++c) {
      const std::uint32_t r = cells_.row[c];
      ++n_cells[r];
      ++n_observed[r / K];
    }
  }
  // K is not a valid category and marks an item without a prevailing one.
  prevailing_.assign(J, K);
  bool any = false;
  for (std::size_t j = 0; j < J; ++j) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < K; ++k)
      if (n_cells[j * K + k] > n_cells[j * K + best]) best = k;
    // Example with 100 persons: 70 chose category 1, 10 chose category 0 and 20 did not answer.
    // Since 70 > 20 the item is folded, and its row additions fall from 80 to 30, the 10 differing
    // and the 20 missing persons.
    if (n_cells[j * K + best] > N - n_observed[j]) {
      prevailing_[j] = best;
      any = true;
    }
  }
  // folded_.start stays empty here, which is how prepare recognises that there is nothing to fold.
  if (!any) return;
  folded_.start.resize(N + 1);
  for (std::size_t i = 0; i < N; ++i) {
    check_interrupt_every(tick, period);
    folded_.start[i] = folded_.row.size();
    std::size_t c = cells_.start[i];
    const std::size_t end = cells_.start[i + 1];
    // All items are visited, not just the answered ones, because a missing answer to a folded item
    // needs a row too. With K = 3 and category 1 prevailing for item 2, answering 2 adds row 8, no
    // answer adds row 7, and answering 1 adds nothing.
    for (std::size_t j = 0; j < J; ++j) {
      const bool answered = c < end && cells_.row[c] / K == j;
      const std::uint32_t r = answered ? cells_.row[c++] : 0;
      if (prevailing_[j] == K) {
        if (answered) folded_.row.push_back(r);
      } else if (!answered) {
        // After fold_range this row holds the negated prevailing entries, which cancel the item's
        // share of the start row.
        folded_.row.push_back(static_cast<std::uint32_t>(j * K + prevailing_[j]));
      } else if (r % K != prevailing_[j]) {
        folded_.row.push_back(r);
      }
    }
  }
  folded_.start[N] = folded_.row.size();
  start_.assign(stride_, kNegInf);
  extra_start_.assign(stride_, kNegInf);
}

// Defined here, where Scratch is complete, because destroying the unique_ptr elements of scratch_
// needs the full type.
EStep::EStep(EStep&&) noexcept = default;
EStep::~EStep() = default;

// Works on nodes [g0, g1) only, so workers can fold disjoint ranges at once. Say the prevailing
// entry is -0.2 and another category has -2.0: the start row gains -0.2, the other entry becomes
// -1.8 and the prevailing one 0.2. A person in the other category then sums to -2.0, and one who
// did not answer to 0.
bool EStep::fold_range(double* tables, double* start, std::size_t g0, std::size_t g1) const {
  const std::size_t J = shape_.n_items, K = shape_.n_cat, Q = shape_.n_nodes;
  bool ok = true;
  for (std::size_t g = g0; g < g1; ++g) {
    double s = log_w_[g];
    for (std::size_t j = 0; j < J; ++j)
      if (prevailing_[j] < K) {
        const double v = tables[(j * K + prevailing_[j]) * Q + g];
        ok = ok && std::isfinite(v);
        s += v;
      }
    start[g] = s;
  }
  // All prevailing entries of the range are checked before any table entry is rewritten. Folding
  // an infinite one would lead to inf - inf = NaN for persons who differ from it.
  if (!ok) return false;
  for (std::size_t j = 0; j < J; ++j) {
    if (prevailing_[j] == K) continue;
    double* item = tables + j * K * Q;
    double* base = item + prevailing_[j] * Q;
    for (std::size_t k = 0; k < K; ++k)
      if (k != prevailing_[j])
        for (std::size_t g = g0; g < g1; ++g) item[k * Q + g] -= base[g];
    // The negation comes last, since the differences above need the original prevailing row.
    for (std::size_t g = g0; g < g1; ++g) base[g] = -base[g];
  }
  return true;
}

// Must finish before the persons are swept: it sets the gather list and start row that block reads
// from the pass. fill can be called twice for the same nodes, so it has to give the same entries
// again.
void EStep::prepare(Pass& pass, TableFill fill, const TableFill* extra_fill) {
  const std::size_t Q = shape_.n_nodes;
  const std::size_t work_per_node = 32 * n_rows() * (extra_fill != nullptr ? 2 : 1);
  const std::string fail_text = "confirmatory E-step worker failed";
  const bool foldable = !folded_.start.empty();
  // Workers only ever turn these flags from true to false, so relaxed stores are enough. Without
  // extra tables extra_ok starts false and its side is never refilled.
  std::atomic<bool> main_ok{foldable}, extra_ok{foldable && extra_fill != nullptr};
  // Every node is filled and folded on its own, so a worker's range goes in slices of about 2^16 table
  // entries with an interrupt check between them.
  const std::size_t slice = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(n_rows(), 1));
  // With 40 table rows a slice is 65536 / 40 = 1638 nodes.
  auto in_slices = [slice](std::size_t g0, std::size_t g1, auto&& fn) {
    for (std::size_t s0 = g0; s0 < g1; s0 += slice) {
      check_interrupt();
      fn(s0, std::min(g1, s0 + slice));
    }
  };
  for_units_by_work(
      Q, work_per_node,
      [&](std::size_t first, std::size_t last) {
        in_slices(first, last, [&](std::size_t g0, std::size_t g1) {
          fill(g0, g1);
          if (foldable && !fold_range(pass.main.tables, start_.data(), g0, g1))
            main_ok.store(false, std::memory_order_relaxed);
          if (extra_fill == nullptr) return;
          (*extra_fill)(g0, g1);
          if (foldable && !fold_range(pass.extra.tables, extra_start_.data(), g0, g1))
            extra_ok.store(false, std::memory_order_relaxed);
        });
      },
      fail_text);
  // Other node ranges of a side that failed were folded already.
  const bool refill_main = foldable && !main_ok.load();
  const bool refill_extra = foldable && extra_fill != nullptr && !extra_ok.load();
  if (refill_main || refill_extra)
    for_units_by_work(
        Q, work_per_node,
        [&](std::size_t first, std::size_t last) {
          in_slices(first, last, [&](std::size_t g0, std::size_t g1) {
            if (refill_main) fill(g0, g1);
            if (refill_extra) (*extra_fill)(g0, g1);
          });
        },
        fail_text);
  // List and start row switch together. On raw tables the folded list would leave out prevailing
  // answers and add the prevailing row for missing ones.
  pass.main.gather = main_ok.load() ? &folded_ : &cells_;
  pass.main.start = main_ok.load() ? start_.data() : log_w_.data();
  pass.extra.gather = extra_ok.load() ? &folded_ : &cells_;
  pass.extra.start = extra_ok.load() ? extra_start_.data() : log_w_.data();
}

// Adds persons [first, end) to seg. In Counts mode seg holds the count rows, the node weights, the
// log-likelihood and, if there is an extra side, its log-likelihood; in the other modes it starts
// with the log-likelihood.
void EStep::block(Scratch& sc, const Pass& pass, std::size_t first, std::size_t end, double* seg) const {
  const std::size_t Q = shape_.n_nodes, S = stride_, J = shape_.n_items;
  const bool counting = pass.mode == Mode::Counts;
  double* counts = seg;
  double* weights = seg + n_rows() * Q;
  double* loglik = counting ? weights + Q : seg;
  double* extra_loglik = loglik + 1;
  const bool pairs = counting && shape_.layout == CountLayout::TotalAndPositive;
  if (pairs) {
    // An item that every person of the block answered has the node weights as its total row.
    std::fill(sc.seen.begin(), sc.seen.end(), 0);
    // With two categories the row is 2 * item + category, so the shift gives the item. A person
    // has at most one cell per item, hence a count equal to the block size means that everyone
    // answered.
    for (std::size_t c = cells_.start[first]; c < cells_.start[end]; ++c) ++sc.seen[cells_.row[c] >> 1];
    for (std::size_t j = 0; j < J; ++j) sc.full[j] = sc.seen[j] == end - first;
  }
  for (std::size_t g0 = first; g0 < end; g0 += group_) {
    check_interrupt();  // a group holds about 2^16 posterior values
    const std::size_t g1 = std::min(end, g0 + group_);
    // The extra side goes first because both sides share sc.post, and the main posteriors must
    // still be there for the scatter below.
    if (pass.extra.tables != nullptr) {
      lanes::dispatch<Gather, 8>(*pass.extra.gather, g0, g1, pass.extra.start, pass.extra.tables, Q, S, sc.post.data());
      for (std::size_t i = g0; i < g1; ++i)
        *extra_loglik += lanes::dispatch<Posterior, 8>(sc.post.data() + (i - g0) * S, S, false);
    }
    lanes::dispatch<Gather, 8>(*pass.main.gather, g0, g1, pass.main.start, pass.main.tables, Q, S, sc.post.data());
    for (std::size_t i = g0; i < g1; ++i) {
      const double* row = sc.post.data() + (i - g0) * S;
      // The plain log-likelihood pass skips the division by S, as it has no use for the
      // posteriors. In Counts mode a person without a finite entry leaves a zero row, which adds
      // nothing to the counts, but still makes the total -inf.
      const double l = lanes::dispatch<Posterior, 8>(sc.post.data() + (i - g0) * S, S, pass.mode != Mode::Loglik);
      *loglik += l;
      if (pass.mode != Mode::Scores) continue;
      const std::size_t D = pass.n_dims;
      // theta is indexed by the person's overall number, so blocks write to separate rows and
      // nothing needs merging.
      double* th = pass.theta + i * D;
      for (std::size_t d = 0; d < D; ++d) th[d] = 0.0;
      if (l == kNegInf) continue;
      for (std::size_t g = 0; g < Q; ++g)
        for (std::size_t d = 0; d < D; ++d) th[d] += row[g] * pass.nodes[g * D + d];
    }
    if (!counting) continue;
    sc.touched.clear();
    // A row enters touched only when its mask is still zero, so it is listed once per group
    // however many persons name it.
    auto mark = [&](std::uint32_t r, Mask bit) {
      if (sc.masks[r] == 0) sc.touched.push_back(r);
      sc.masks[r] |= bit;
    };
    for (std::size_t i = g0; i < g1; ++i) {
      const Mask bit = Mask{1} << (i - g0);
      // Counts follow the observed cells even when the gather used the folded list, whose rows
      // also stand for missing answers.
      for (std::size_t c = cells_.start[i]; c < cells_.start[i + 1]; ++c) {
        const std::uint32_t r = cells_.row[c];
        if (!pairs) {
          mark(r, bit);
          continue;
        }
        // Clearing the lowest bit gives the item's total row. For item 3, category 1 is row 7 and
        // marks rows 6 and 7, while category 0 is row 6 and marks only row 6. Items answered by
        // the whole block skip the total row, which is copied at the end.
        if (!sc.full[r >> 1]) mark(r & ~std::uint32_t{1}, bit);
        if (r & 1) mark(r, bit);
      }
    }
    // Shifting a 64-bit value by 64 is undefined, so a full group gets its mask separately; three
    // persons give 0b111.
    const Mask everyone = g1 - g0 == kMaxGroup ? ~Mask{0} : (Mask{1} << (g1 - g0)) - 1;
    lanes::dispatch<Scatter, 8>(sc.post.data(), S, Q, everyone, sc.touched.data(), sc.touched.size(), sc.masks.data(),
                                counts, weights);
    // Resetting only the touched rows restores the all-zero masks that the next group and the next
    // pass rely on.
    for (std::uint32_t r : sc.touched) sc.masks[r] = 0;
  }
  // This has to wait until the last group, when the weights cover the whole block. It copies
  // rather than adds, since these total rows received nothing in the loop.
  if (pairs)
    for (std::size_t j = 0; j < J; ++j)
      if (sc.full[j]) std::copy(weights, weights + Q, counts + 2 * j * Q);
}

void EStep::run(Pass& pass, TableFill fill, const TableFill* extra_fill, std::span<double> out) {
  prepare(pass, fill, extra_fill);
  const bool counting = pass.mode == Mode::Counts;
  const bool pairs = counting && shape_.layout == CountLayout::TotalAndPositive;
  // Workers take their scratch from the pool, which keeps it from pass to pass.
  std::size_t taken = 0;
  // Guards both taken and the growth of scratch_. Workers may hold their pointer while the vector
  // grows: the unique_ptr elements move, the Scratch objects do not.
  std::mutex lock;
  auto make_scratch = [&]() -> Scratch* {
    const std::lock_guard<std::mutex> hold(lock);
    if (taken == scratch_.size()) scratch_.push_back(std::make_unique<Scratch>());
    Scratch& sc = *scratch_[taken++];
    // Sizes are set on every request because a pooled Scratch may come from a pass in another mode
    // that left masks, seen or full empty.
    sc.post.resize(group_ * stride_);
    if (counting) sc.masks.resize(n_rows(), 0);  // left all zero by every group
    if (pairs) {
      sc.seen.resize(shape_.n_items);
      sc.full.resize(shape_.n_items);
    }
    return &sc;
  };
  block_accumulate(
      shape_.n_persons, block_, out, partial_, make_scratch,
      [&](Scratch* sc, std::size_t first, std::size_t end, double* seg) { block(*sc, pass, first, end, seg); },
      "confirmatory E-step worker failed");
}

double EStep::counts(std::span<double> tables, TableFill fill, EStepSums& out) {
  out.n_rows_ = n_rows();
  out.n_nodes_ = shape_.n_nodes;
  out.data_.resize(n_rows() * shape_.n_nodes + shape_.n_nodes + 1);
  // The empty extra side has null tables, which makes block skip the second gather.
  Pass pass{Mode::Counts, {tables.data()}, {}};
  run(pass, fill, nullptr, out.data_);
  return out.data_.back();
}

double EStep::counts_and_loglik(std::span<double> tables, TableFill fill, EStepSums& out, std::span<double> other,
                                TableFill other_fill, double& other_loglik) {
  out.n_rows_ = n_rows();
  out.n_nodes_ = shape_.n_nodes;
  // One slot more than in counts() takes the second log-likelihood. It is removed again below so
  // that EStepSums::loglik, which reads the last element, returns the main one.
  out.data_.resize(n_rows() * shape_.n_nodes + shape_.n_nodes + 2);
  Pass pass{Mode::Counts, {tables.data()}, {other.data()}};
  run(pass, fill, &other_fill, out.data_);
  other_loglik = out.data_.back();
  out.data_.pop_back();
  return out.data_.back();
}

double EStep::loglik(std::span<double> tables, TableFill fill) {
  double total = 0.0;
  // Only a single sum is accumulated, so out is a span over one local double.
  Pass pass{Mode::Loglik, {tables.data()}, {}};
  run(pass, fill, nullptr, {&total, 1});
  return total;
}

double EStep::scores(std::span<double> tables, TableFill fill, std::span<const double> nodes, std::size_t n_dims,
                     std::span<double> theta) {
  double total = 0.0;
  // nodes and theta reach block as bare pointers without a size check: nodes must hold n_nodes *
  // n_dims values and theta n_persons * n_dims.
  Pass pass{Mode::Scores, {tables.data()}, {}, nodes.data(), n_dims, theta.data()};
  run(pass, fill, nullptr, {&total, 1});
  return total;
}

}  // namespace ortavel_core::cfa
