#include "bifactor/reduced_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lanes_math.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "lib/rows.hpp"

namespace ortavel_core::reduced_pass {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
using lanes::exp_nonpositive_inplace;

bool counted(const Mask& m, std::size_t cell) { return !m || (*m)[cell] != 0; }

// Persons are taken in batches and each batch block by block, so that one block's tables and counts
// stay in cache while the batch's persons use them: up to 16 persons, fewer when their block values
// would exceed 2^18 doubles. Every count still adds the persons in order, so the batch size never
// shows in the results.
std::size_t batch_size(std::size_t block_values) {
  return std::clamp<std::size_t>((std::size_t{1} << 18) / std::max<std::size_t>(block_values, 1), 1, 16);
}

// Offsets into one block partial: category-major counts of every (population, item), the general
// node masses of every population, the specific node masses of every (population, factor) when
// asked for, and the log-likelihood.
struct Layout {
  std::size_t G = 0, Q = 0, M = 0, K = 0, S = 0, J = 0, n_pop = 0, batch = 1;
  std::vector<std::size_t> count_off;  // [pop * J + j]
  std::size_t general_off = 0, specific_off = 0, loglik_off = 0, width = 0;
};

Layout layout_of(const Inputs& in) {
  const Design& d = in.design;
  Layout l;
  l.G = d.n_general;
  l.Q = d.n_specific;
  l.M = l.G * l.Q;
  l.K = d.n_cat;
  l.S = d.blocks.size();
  l.J = d.n_items;
  l.n_pop = in.tables.size();
  l.batch = batch_size(l.S * l.M);
  l.count_off.resize(l.n_pop * l.J);
  std::size_t at = 0;
  for (std::size_t pop = 0; pop < l.n_pop; ++pop) {
    for (std::size_t j = 0; j < l.J; ++j) {
      l.count_off[pop * l.J + j] = at;
      at += item_rows(d, j) * l.K;
    }
  }
  l.general_off = at;
  at += l.n_pop * l.G;
  l.specific_off = at;
  if (in.specific_mass) at += l.n_pop * l.S * l.Q;
  l.loglik_off = at;
  l.width = at + 1;
  return l;
}

// A general node whose posterior is provably below e^-50 (see live_span) is given posterior 0: it
// changes no sum beyond its rounding and saves its exponentials and counts.
constexpr double kNegligible = 50.0;

// Per-batch state; slot i belongs to the i-th person of the batch.
struct Scratch {
  std::vector<double> lg, post, lp, v, rowsum, lb, joint;
  std::vector<std::uint8_t> any;
  std::vector<std::size_t> pop, lo, hi;
  std::vector<const double*> rows;  // table rows of one person's counted items
  std::vector<double*> targets;     // count rows of one person's counted items (and the node masses)
  explicit Scratch(const Layout& l)
      : lg(l.batch * l.G), post(l.batch * l.G), lp(l.batch), v(filled_checked(l.batch * l.S * l.M, 0.0)),
        rowsum(l.batch * l.S * l.G),
        lb(l.batch * l.S * l.G), joint(l.M), any(l.batch * l.S), pop(l.batch), lo(l.batch), hi(l.batch), rows(l.J),
        targets(l.J + 1) {}
};

struct Pass {
  const Inputs& in;
  const Layout& lay;
  std::vector<std::uint8_t> weight_ok;  // general nodes with a finite log weight
  std::vector<double> tiled_ws;         // log_ws repeated for every general node (M values)
};

std::size_t population(const Inputs& in, std::size_t p) { return in.group_id.empty() ? 0 : in.group_id[p]; }

// Largest of the Q values of every row (NaN ignored; -inf for a row without a larger value).
[[gnu::always_inline]] inline void row_maxima(const double* __restrict v, std::size_t G, std::size_t Q,
                                              double* __restrict mx) {
  for (std::size_t g = 0; g < G; ++g) mx[g] = rows::max_skip_nan(v + g * Q, Q);
}

// log-sum-exp of rows lo .. hi-1 of Q values, in place: the row becomes exp(v - max), rowsum its
// sum and lb (holding the row maxima) max + ln(sum). A row whose maximum is -inf gives -inf and zero
// weights.
[[gnu::always_inline]] inline void integrate_rows(double* __restrict v, std::size_t lo, std::size_t hi, std::size_t Q,
                                                  double* __restrict lb, double* __restrict rowsum) {
  for (std::size_t g = lo; g < hi; ++g) {
    double* vr = v + g * Q;
    const double m = lb[g];
    if (m == kNegInf) {
      std::fill(vr, vr + Q, kNegInf);
    } else {
      for (std::size_t h = 0; h < Q; ++h) vr[h] -= m;
    }
  }
  exp_nonpositive_inplace(v + lo * Q, (hi - lo) * Q);
  for (std::size_t g = lo; g < hi; ++g) {
    if (lb[g] == kNegInf) {
      rowsum[g] = 0.0;
      continue;
    }
    const double* vr = v + g * Q;
    double s = 0.0;
    for (std::size_t h = 0; h < Q; ++h) s += vr[h];
    rowsum[g] = s;
    lb[g] = lb[g] + std::log(s);
  }
}

// The general nodes [lo, hi) outside which every posterior is below e^-kNegligible: from the row
// maxima m_b(g) of every block, lg(g) + sum_b m_b(g) <= total(g) <= lg(g) + sum_b (m_b(g) + ln Q), and
// the log-likelihood is at least the largest lower bound.
[[gnu::always_inline]] inline void live_span(const double* lg, const double* lb, std::size_t G, std::size_t S,
                                             std::size_t Q, std::size_t& lo, std::size_t& hi) {
  const double log_q = std::log(static_cast<double>(Q));
  double best = kNegInf;
  for (std::size_t g = 0; g < G; ++g) {
    double t = lg[g];
    for (std::size_t b = 0; b < S; ++b) t += lb[b * G + g];
    if (t > best) best = t;
  }
  lo = G;
  hi = 0;
  for (std::size_t g = 0; g < G; ++g) {
    double t = lg[g];
    for (std::size_t b = 0; b < S; ++b) t += lb[b * G + g] + log_q;
    if (!(t < best - kNegligible)) {  // a NaN keeps the node
      lo = std::min(lo, g);
      hi = g + 1;
    }
  }
  if (lo > hi) lo = hi = 0;
}

// General posteriors of persons first .. first + n - 1 into sc.post (0 outside their live spans) and
// their log marginal likelihoods into sc.lp. Leaves, per person and block, exp(v - row max) over the
// live span in sc.v, the row sums and the block integrals.
[[gnu::always_inline]] inline void batch_posteriors(const Pass& ps, Scratch& sc, std::size_t first, std::size_t n) {
  const Inputs& in = ps.in;
  const Layout& l = ps.lay;
  const Design& d = in.design;
  const std::size_t G = l.G, Q = l.Q, M = l.M, S = l.S;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = first + i, row = p * l.J;
    sc.pop[i] = population(in, p);
    const Tables& tab = in.tables[sc.pop[i]];
    std::size_t k = 0;
    for (std::size_t j : d.general_only) {
      if (counted(in.observed, row + j)) sc.rows[k++] = tab[j].data() + in.y[row + j] * G;
    }
    rows::gather_add(sc.lg.data() + i * G, in.log_wg.data(), sc.rows.data(), k, G);
  }
  for (std::size_t b = 0; b < S; ++b) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = first + i, row = p * l.J, slot = i * S + b;
      const Tables& tab = in.tables[sc.pop[i]];
      std::size_t k = 0;
      for (std::size_t j : d.blocks[b]) {
        if (counted(in.observed, row + j)) sc.rows[k++] = tab[j].data() + in.y[row + j] * M;
      }
      sc.any[slot] = k > 0;
      double* v = sc.v.data() + slot * M;
      rows::gather_add(v, ps.tiled_ws.data(), sc.rows.data(), k, M);
      row_maxima(v, G, Q, sc.lb.data() + slot * G);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* lg = sc.lg.data() + i * G;
    double* lb = sc.lb.data() + i * S * G;
    double* __restrict post = sc.post.data() + i * G;
    std::size_t lo = 0, hi = 0;
    live_span(lg, lb, G, S, Q, lo, hi);
    sc.lo[i] = lo;
    sc.hi[i] = hi;
    for (std::size_t b = 0; b < S; ++b) {
      integrate_rows(sc.v.data() + (i * S + b) * M, lo, hi, Q, lb + b * G, sc.rowsum.data() + (i * S + b) * G);
    }
    std::fill(post, post + G, 0.0);
    double m = kNegInf;
    for (std::size_t g = lo; g < hi; ++g) {
      double t = lg[g];
      for (std::size_t b = 0; b < S; ++b) t += lb[b * G + g];
      post[g] = t;
      if (t > m) m = t;
    }
    if (m == kNegInf) {
      std::fill(post, post + G, std::numeric_limits<double>::quiet_NaN());  // as exp(total - lp)
      sc.lp[i] = kNegInf;
      sc.lo[i] = 0;
      sc.hi[i] = G;
      continue;
    }
    for (std::size_t g = lo; g < hi; ++g) post[g] -= m;
    exp_nonpositive_inplace(post + lo, hi - lo);
    double s = 0.0;
    for (std::size_t g = lo; g < hi; ++g) s += post[g];
    for (std::size_t g = lo; g < hi; ++g) post[g] /= s;
    sc.lp[i] = m + std::log(s);
    if (!std::isfinite(sc.lp[i])) {
      std::fill(post, post + G, std::numeric_limits<double>::quiet_NaN());  // as exp(total - lp)
      sc.lo[i] = 0;
      sc.hi[i] = G;
    }
  }
}

// Adds the batch's log-likelihoods, general node masses and expected counts into seg.
[[gnu::always_inline]] inline void batch_counts(const Pass& ps, Scratch& sc, std::size_t first, std::size_t n,
                                                double* __restrict seg) {
  const Inputs& in = ps.in;
  const Layout& l = ps.lay;
  const Design& d = in.design;
  const std::size_t G = l.G, Q = l.Q, M = l.M, S = l.S;
  double** targets = sc.targets.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = first + i, row = p * l.J, pop = sc.pop[i];
    const double* post = sc.post.data() + i * G;
    seg[l.loglik_off] += sc.lp[i];
    const std::size_t lo = sc.lo[i], hi = sc.hi[i];
    std::size_t k = 0;
    targets[k++] = seg + l.general_off + pop * G + lo;
    for (std::size_t j : d.general_only) {
      if (counted(in.observed, row + j)) targets[k++] = seg + l.count_off[pop * l.J + j] + in.y[row + j] * G + lo;
    }
    rows::scatter_add(targets, k, post + lo, hi - lo);
  }
  double* __restrict joint = sc.joint.data();
  for (std::size_t b = 0; b < S; ++b) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t slot = i * S + b;
      if (!sc.any[slot]) continue;
      const std::size_t p = first + i, row = p * l.J, pop = sc.pop[i], lo = sc.lo[i], hi = sc.hi[i];
      const double* __restrict post = sc.post.data() + i * G;
      const double* __restrict e = sc.v.data() + slot * M;
      const double* rs = sc.rowsum.data() + slot * G;
      // joint posterior of (g, h) for this factor: post(g) * exp(v - L_b(g)); non-finite values count as 0
      for (std::size_t g = lo; g < hi; ++g) {
        const double r = ps.weight_ok[g] && rs[g] > 0.0 ? post[g] / rs[g] : 0.0;
        for (std::size_t h = 0; h < Q; ++h) {
          const double x = e[g * Q + h] * r;
          joint[g * Q + h] = x - x == 0.0 ? x : 0.0;
        }
      }
      if (in.specific_mass) {
        double* __restrict sm = seg + l.specific_off + (pop * S + b) * Q;
        for (std::size_t g = lo; g < hi; ++g) {
          for (std::size_t h = 0; h < Q; ++h) sm[h] += joint[g * Q + h];
        }
      }
      std::size_t k = 0;
      for (std::size_t j : d.blocks[b]) {
        if (counted(in.observed, row + j)) targets[k++] = seg + l.count_off[pop * l.J + j] + in.y[row + j] * M + lo * Q;
      }
      rows::scatter_add(targets, k, joint + lo * Q, (hi - lo) * Q);
    }
  }
}

struct CountBlock {
  template <class V>
  static OV_FORCE_INLINE void run(const Pass& ps, Scratch& sc, std::size_t first, std::size_t end, double* seg) {
    for (std::size_t p = first; p < end; p += ps.lay.batch) {
      check_interrupt();  // a batch of persons over every node pair of every item
      const std::size_t n = std::min(ps.lay.batch, end - p);
      batch_posteriors(ps, sc, p, n);
      batch_counts(ps, sc, p, n, seg);
    }
  }
};
void count_block(const Pass& ps, Scratch& sc, std::size_t first, std::size_t end, double* seg) {
  lanes::dispatch<CountBlock>(ps, sc, first, end, seg);
}

struct PosteriorBlock {
  template <class V>
  static OV_FORCE_INLINE void run(const Pass& ps, Scratch& sc, std::size_t first, std::size_t end,
                                  const PosteriorSink& sink) {
    for (std::size_t p = first; p < end; p += ps.lay.batch) {
      check_interrupt();
      const std::size_t n = std::min(ps.lay.batch, end - p);
      batch_posteriors(ps, sc, p, n);
      for (std::size_t i = 0; i < n; ++i) {
        sink(p + i, std::span<const double>(sc.post.data() + i * ps.lay.G, ps.lay.G));
      }
    }
  }
};
void posterior_block(const Pass& ps, Scratch& sc, std::size_t first, std::size_t end, const PosteriorSink& sink) {
  lanes::dispatch<PosteriorBlock>(ps, sc, first, end, sink);
}

std::vector<std::uint8_t> finite_weights(std::span<const double> lw) {
  std::vector<std::uint8_t> ok(lw.size());
  for (std::size_t g = 0; g < lw.size(); ++g) ok[g] = std::isfinite(lw[g]) ? 1 : 0;
  return ok;
}

std::vector<double> tiled(const Inputs& in) {
  std::vector<double> out;
  out.reserve(in.design.n_general * in.design.n_specific);
  for (std::size_t g = 0; g < in.design.n_general; ++g) out.insert(out.end(), in.log_ws.begin(), in.log_ws.end());
  return out;
}

}  // namespace

std::size_t item_rows(const Design& d, std::size_t j) {
  return d.item_block[j] ? d.n_general * d.n_specific : d.n_general;
}

namespace {

// out[c * rows + r] = in[r * cols + c]
void transpose_into(const double* in, std::size_t rows, std::size_t cols, double* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
  }
}

}  // namespace

std::vector<double> category_major(std::span<const double> node_major, std::size_t n_cat) {
  std::vector<double> out(node_major.size());
  transpose_into(node_major.data(), node_major.size() / n_cat, n_cat, out.data());
  return out;
}

std::vector<double> node_major(std::span<const double> category_major, std::size_t n_cat) {
  std::vector<double> out(category_major.size());
  transpose_into(category_major.data(), n_cat, category_major.size() / n_cat, out.data());
  return out;
}

Outputs e_step(const Inputs& in, Workspace& ws) {
  const Layout l = layout_of(in);
  const Pass ps{in, l, finite_weights(in.log_wg), tiled(in)};
  resize_checked(ws.total, l.width);  // the counts of every item: up to the 1e8-cell table budget, first touched in blocks
  const std::size_t block = accumulation_block_size(in.design.n_persons, l.width);
  block_accumulate(
      in.design.n_persons, block, std::span<double>(ws.total), ws.partial, [&] { return Scratch(l); },
      [&](Scratch& sc, std::size_t first, std::size_t end, double* seg) { count_block(ps, sc, first, end, seg); },
      "bifactor E-step worker failed");
  const double* tot = ws.total.data();
  Outputs out;
  out.loglik = tot[l.loglik_off];
  out.counts.assign(l.n_pop, std::vector<std::vector<double>>(l.J));
  out.general_mass.resize(l.n_pop);
  if (in.specific_mass) out.specific_mass.assign(l.n_pop, std::vector<std::vector<double>>(l.S));
  for (std::size_t pop = 0; pop < l.n_pop; ++pop) {
    for (std::size_t j = 0; j < l.J; ++j) {
      check_interrupt();
      const std::size_t rows = item_rows(in.design, j);
      const double* src = tot + l.count_off[pop * l.J + j];
      out.counts[pop][j] = node_major(std::span<const double>(src, rows * l.K), l.K);
    }
    const double* gm = tot + l.general_off + pop * l.G;
    out.general_mass[pop].assign(gm, gm + l.G);
    if (in.specific_mass) {
      for (std::size_t b = 0; b < l.S; ++b) {
        const double* sm = tot + l.specific_off + (pop * l.S + b) * l.Q;
        out.specific_mass[pop][b].assign(sm, sm + l.Q);
      }
    }
  }
  return out;
}

void general_posteriors(const Inputs& in, PosteriorSink sink) {
  const Layout l = layout_of(in);
  const Pass ps{in, l, finite_weights(in.log_wg), tiled(in)};
  for_units(
      in.design.n_persons, 1,
      [&](std::size_t first, std::size_t end) {
        Scratch sc(l);
        posterior_block(ps, sc, first, end, sink);
      },
      "bifactor scoring worker failed");
}

}  // namespace ortavel_core::reduced_pass
