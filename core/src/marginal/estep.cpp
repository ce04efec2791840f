#include "marginal/estep.hpp"

#include "gpu/notice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "parallel.hpp"

namespace ortavel_core::marginal {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Persons per accumulation block: at least kMinBlock, more when the partial counts of all blocks
// would exceed kPartialBudget values. It depends on the problem size only, never on the threads.
constexpr std::size_t kMinBlock = 256;
constexpr std::size_t kPartialBudget = std::size_t{1} << 22;

std::size_t person_block_size(std::size_t n_persons, std::size_t counts_total) {
  const std::size_t max_blocks = std::max<std::size_t>(1, kPartialBudget / std::max<std::size_t>(counts_total, 1));
  const std::size_t by_budget = (n_persons + max_blocks - 1) / max_blocks;
  return std::max(kMinBlock, by_budget);
}

// Runs fn(first, end) over [0, n) on the scoped workers, at most one per `min_units` units, or inline
// when one worker suffices. Callers write by index or per fixed block, so the split never shows.
template <class F>
void run_split(std::size_t n, F&& fn, const char* fail_text, std::size_t min_units = 1) {
  if (n == 0) return;
  const std::size_t workers = std::min(worker_count(n), (n + min_units - 1) / min_units);
  if (workers <= 1) {
    fn(std::size_t{0}, n);
    return;
  }
  for_chunks(n, workers, fn, fail_text);
}

// Two-lane vectors for the cell sums: elementwise IEEE operations, so the values are those of the
// scalar loops.
using V2 = double __attribute__((vector_size(16)));
constexpr std::size_t kSlice = 8;
inline V2 ld2(const double* p) {
  V2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void st2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }

struct CountsRef {
  double* nbar;
  double* rbar;
  double* mbar;
};

struct Shape {
  std::size_t n_dims, n_items, n_theta, n_xi, cell;
};

Shape shape_of(const ItemLogProbTables& t) { return {t.n_dims, t.n_items, t.n_theta, t.n_xi, t.cell()}; }

void accumulate_into(std::size_t p, std::size_t s, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                     const Shape& sh, const Grids& grids, double w, double ll, PersonScratch& sc, CountsRef counts) {
  const std::size_t nt = sh.n_theta, nx = sh.n_xi, c = sh.cell, nd = sh.n_dims;
  const double* xlw = grids.xi_log_weights.data();
  double* h = sc.xi_post.data();
  for (std::size_t k = 0; k < nx; ++k) h[k] = w * std::exp(xlw[k] - ll + sc.xi_sum[k]);
  // post(d, t, k) = h_k exp(ln w_t + cell - dim(d, k)) = h_k e(d, t, k) / norm(d, k), with the
  // exponentials e left by the person pass.
  double* post = sc.post.data();
  const double* norm = sc.norm.data();
  for (std::size_t d = 0; d < nd; ++d) {
    double* pd = post + d * c;
    if (nx == 1) {
      const double f = h[0] / norm[d];
      for (std::size_t t = 0; t < nt; ++t) pd[t] *= f;
    } else {
      for (std::size_t t = 0; t < nt; ++t)
        for (std::size_t k = 0; k < nx; ++k) pd[t * nx + k] *= h[k] / norm[d * nx + k];
    }
  }
  double* nb = counts.nbar + s * nd * c;
  for (std::size_t j = 0; j < nd * c; ++j) nb[j] += post[j];
  // rbar / mbar rows of the person's items += post of the item's dimension. The posterior slice is
  // held in registers while it is added to every item row.
  const std::size_t ni = sh.n_items;
  auto add_to_rows = [&](std::span<const std::uint32_t> items, double* dst) {
    for (std::size_t d = 0; d < nd; ++d) {
      const double* pd = post + d * c;
      std::size_t j0 = 0;
      for (; j0 + kSlice <= c; j0 += kSlice) {
        const V2 p0 = ld2(pd + j0), p1 = ld2(pd + j0 + 2), p2 = ld2(pd + j0 + 4), p3 = ld2(pd + j0 + 6);
        for (std::uint32_t i : items)
          if (nd == 1 || factor_id[i] == d) {
            double* r = dst + (s * ni + i) * c + j0;
            st2(r, ld2(r) + p0);
            st2(r + 2, ld2(r + 2) + p1);
            st2(r + 4, ld2(r + 4) + p2);
            st2(r + 6, ld2(r + 6) + p3);
          }
      }
      for (; j0 + 2 <= c; j0 += 2) {
        const V2 p0 = ld2(pd + j0);
        for (std::uint32_t i : items)
          if (nd == 1 || factor_id[i] == d) {
            double* r = dst + (s * ni + i) * c + j0;
            st2(r, ld2(r) + p0);
          }
      }
      if (j0 < c) {
        const double p0 = pd[j0];
        for (std::uint32_t i : items)
          if (nd == 1 || factor_id[i] == d) dst[(s * ni + i) * c + j0] += p0;
      }
    }
  };
  add_to_rows(index.positives(p), counts.rbar);
  add_to_rows(index.missing(p), counts.mbar);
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
  if (!flagged) return {lm, 1.0};
  const double m = max_ignore_nan(ln_pi, lm);
  const double mix = m + std::log(std::exp(ln_pi - m) + std::exp(lm - m));
  return {mix, std::exp(lm - mix)};
}

// Normalises exp(v - max v) over n entries into out (NaN entries never become the maximum).
void normalise_log(const double* v, std::size_t n, double* out) {
  double m = kNegInf;
  for (std::size_t t = 0; t < n; ++t)
    if (v[t] > m) m = v[t];
  double s = 0.0;
  for (std::size_t t = 0; t < n; ++t) s += std::exp(v[t] - m);
  for (std::size_t t = 0; t < n; ++t) out[t] = std::exp(v[t] - m) / s;
}

void size_counts(EStepCounts& counts, const ItemLogProbTables& t) {
  const std::size_t c = t.cell();
  counts.nbar.assign(t.n_ctx * t.n_dims * c, 0.0);
  counts.rbar.assign(t.n_ctx * t.n_items * c, 0.0);
  counts.mbar.assign(t.n_ctx * t.n_items * c, 0.0);
}

// Accumulates every person into `out`, block by block. body(p, scratch, counts) handles one person.
template <class Body>
void accumulate_blocks(const ItemLogProbTables& tables, const Grids& grids, std::size_t n_persons,
                       EStepWorkspace& ws, EStepCounts& out, Body&& body) {
  const std::size_t nb = out.nbar.size(), nr = out.rbar.size(), total = nb + 2 * nr;
  const std::size_t block = person_block_size(n_persons, total);
  const std::size_t n_blocks = (n_persons + block - 1) / block;
  if (n_blocks <= 1) {
    PersonScratch sc(tables.n_dims, grids);
    CountsRef ref{out.nbar.data(), out.rbar.data(), out.mbar.data()};
    for (std::size_t p = 0; p < n_persons; ++p) body(p, sc, ref);
    return;
  }
  ws.partial.resize(n_blocks * total);
  run_split(
      n_blocks,
      [&](std::size_t b0, std::size_t b1) {
        PersonScratch sc(tables.n_dims, grids);
        for (std::size_t b = b0; b < b1; ++b) {
          double* seg = ws.partial.data() + b * total;
          std::fill(seg, seg + total, 0.0);
          CountsRef ref{seg, seg + nb, seg + nb + nr};
          const std::size_t end = std::min(n_persons, (b + 1) * block);
          for (std::size_t p = b * block; p < end; ++p) body(p, sc, ref);
        }
      },
      "marginal E-step worker panicked");
  // Block sums in block order. Every element adds the blocks in the same order whatever the split
  // of the elements, and each block is streamed contiguously.
  const double* part = ws.partial.data();
  run_split(
      (total + 2047) / 2048,
      [&](std::size_t c0, std::size_t c1) {
        const std::size_t e0 = c0 * 2048, e1 = std::min(total, c1 * 2048);
        auto reduce = [&](std::size_t lo, std::size_t hi, double* dst, std::size_t base) {
          if (lo >= hi) return;
          std::copy(part + lo, part + hi, dst + (lo - base));
          for (std::size_t b = 1; b < n_blocks; ++b) {
            const double* src = part + b * total;
            for (std::size_t e = lo; e < hi; ++e) dst[e - base] += src[e];
          }
        };
        reduce(std::max(e0, std::size_t{0}), std::min(e1, nb), out.nbar.data(), 0);
        reduce(std::max(e0, nb), std::min(e1, nb + nr), out.rbar.data(), nb);
        reduce(std::max(e0, nb + nr), e1, out.mbar.data(), nb + nr);
      },
      "marginal E-step worker panicked");
}

void check_inputs(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                  const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts,
                  const Grids& grids) {
  if (tables.n_items != spec.n_items || tables.n_dims != spec.n_dims || tables.n_theta != grids.n_theta ||
      tables.n_xi != grids.n_xi || tables.n_ctx != contexts.n_ctx || index.n_persons() != spec.n_persons ||
      factor_id.size() != spec.n_items || grids.theta_log_weights.size() < grids.n_theta ||
      grids.xi_log_weights.size() < grids.n_xi)
    throw InternalError("E-step inputs of inconsistent sizes");
  for (std::size_t d : factor_id)
    if (d >= spec.n_dims) throw InternalError("factor_id out of range in the E-step");
  if (population.kind == PopulationKind::MultiGroup || population.kind == PopulationKind::MultiLevel) {
    if (population.ids.size() != spec.n_persons) throw InternalError("population ids of the wrong length");
    const std::size_t bound = population.kind == PopulationKind::MultiGroup ? contexts.n_ctx : population.count;
    for (std::size_t id : population.ids)
      if (id >= bound) throw InternalError("population id outside the contexts");
  } else if (contexts.n_ctx < 1) {
    throw InternalError("single population without a context");
  }
}

}  // namespace

PersonScratch::PersonScratch(std::size_t n_dims, const Grids& grids)
    : cell(n_dims * grids.cell()),
      dim(n_dims * grids.n_xi),
      xi_sum(grids.n_xi),
      post(n_dims * grids.cell()),
      norm(n_dims * grids.n_xi),
      xi_post(grids.n_xi) {}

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
  const std::size_t nd = tables.n_dims, nt = tables.n_theta, nx = tables.n_xi, c = tables.cell();
  if (s >= tables.n_ctx || p >= index.n_persons() || sc.cell.size() < nd * c || sc.dim.size() < nd * nx ||
      sc.xi_sum.size() < nx || sc.post.size() < nd * c || sc.norm.size() < nd * nx)
    throw InternalError("person pass outside its tables or scratch");
  for (std::uint32_t i : index.missing(p))
    if (factor_id[i] >= nd) throw InternalError("factor_id out of range in the person pass");
  for (std::uint32_t i : index.positives(p))
    if (factor_id[i] >= nd) throw InternalError("factor_id out of range in the person pass");
  // cell(d, .) = c0(d, .) - logp0 of each missing item + (logp1 - logp0) of each positive item, in
  // list order. The cells are summed in slices of kSlice values held in registers across all items,
  // instead of storing and reloading the cell row once per item. A short last slice is taken as the
  // full slice ending at the row end: its overlap is recomputed with the same operations, so the
  // values stored twice are identical.
  double* cell = sc.cell.data();
  const double* c0 = tables.c0_block(s);
  const auto miss = index.missing(p);
  const auto pos = index.positives(p);
  const double* lp0 = tables.logp0.data() + s * tables.n_items * c;
  const double* lp1 = tables.logp1.data() + s * tables.n_items * c;
  for (std::size_t d = 0; d < nd; ++d) {
    const double* c0d = c0 + d * c;
    double* cd = cell + d * c;
    if (c < kSlice) {
      std::copy(c0d, c0d + c, cd);
      for (std::uint32_t i : miss)
        if (nd == 1 || factor_id[i] == d) {
          const double* r0 = lp0 + i * c;
          for (std::size_t j = 0; j < c; ++j) cd[j] -= r0[j];
        }
      for (std::uint32_t i : pos)
        if (nd == 1 || factor_id[i] == d) {
          const double* r0 = lp0 + i * c;
          const double* r1 = lp1 + i * c;
          for (std::size_t j = 0; j < c; ++j) cd[j] += r1[j] - r0[j];
        }
      continue;
    }
    for (std::size_t j0 = 0; j0 < c; j0 += kSlice) {
      const std::size_t at = std::min(j0, c - kSlice);
      const double* base = c0d + at;
      V2 a0 = ld2(base), a1 = ld2(base + 2), a2 = ld2(base + 4), a3 = ld2(base + 6);
      for (std::uint32_t i : miss)
        if (nd == 1 || factor_id[i] == d) {
          const double* r0 = lp0 + i * c + at;
          a0 -= ld2(r0);
          a1 -= ld2(r0 + 2);
          a2 -= ld2(r0 + 4);
          a3 -= ld2(r0 + 6);
        }
      for (std::uint32_t i : pos)
        if (nd == 1 || factor_id[i] == d) {
          const double* r0 = lp0 + i * c + at;
          const double* r1 = lp1 + i * c + at;
          a0 += ld2(r1) - ld2(r0);
          a1 += ld2(r1 + 2) - ld2(r0 + 2);
          a2 += ld2(r1 + 4) - ld2(r0 + 4);
          a3 += ld2(r1 + 6) - ld2(r0 + 6);
        }
      double* out = cd + at;
      st2(out, a0);
      st2(out + 2, a1);
      st2(out + 4, a2);
      st2(out + 6, a3);
    }
  }
  const double* tlw = grids.theta_log_weights.data();
  double* dim = sc.dim.data();
  double* norm = sc.norm.data();
  for (std::size_t d = 0; d < nd; ++d) {
    const double* cd = cell + d * c;
    double* ed = sc.post.data() + d * c;
    for (std::size_t k = 0; k < nx; ++k) {
      double m = kNegInf;
      for (std::size_t t = 0; t < nt; ++t) {
        const double v = tlw[t] + cd[t * nx + k];
        ed[t * nx + k] = v;
        if (v > m) m = v;
      }
      if (m == kNegInf) {
        // No finite term: the dimension value is -inf and the person carries no posterior mass.
        for (std::size_t t = 0; t < nt; ++t) ed[t * nx + k] = 0.0;
        dim[d * nx + k] = m;
        norm[d * nx + k] = 1.0;
        continue;
      }
      double sum = 0.0;
      for (std::size_t t = 0; t < nt; ++t) {
        const double e = std::exp(ed[t * nx + k] - m);
        ed[t * nx + k] = e;
        sum += e;
      }
      dim[d * nx + k] = m + std::log(sum);
      norm[d * nx + k] = sum;
    }
  }
  const double* xlw = grids.xi_log_weights.data();
  double* xs = sc.xi_sum.data();
  double m = kNegInf;
  for (std::size_t k = 0; k < nx; ++k) {
    double sd = 0.0;
    for (std::size_t d = 0; d < nd; ++d) sd += dim[d * nx + k];
    xs[k] = sd;
    const double v = xlw[k] + sd;
    if (v > m) m = v;
  }
  if (m == kNegInf) return m;
  double sum = 0.0;
  for (std::size_t k = 0; k < nx; ++k) sum += std::exp(xlw[k] + xs[k] - m);
  return m + std::log(sum);
}

void accumulate_person(std::size_t p, std::size_t s, const ResponseIndex& index,
                       std::span<const std::size_t> factor_id, std::size_t n_dims, std::size_t n_items,
                       const Grids& grids, double w, double ll, PersonScratch& scratch, EStepCounts& counts) {
  const Shape sh{n_dims, n_items, grids.n_theta, grids.n_xi, grids.cell()};
  if (counts.nbar.size() < (s + 1) * n_dims * sh.cell || counts.rbar.size() < (s + 1) * n_items * sh.cell ||
      counts.mbar.size() < (s + 1) * n_items * sh.cell || scratch.post.size() < n_dims * sh.cell ||
      scratch.xi_post.size() < sh.n_xi)
    throw InternalError("accumulation outside its counts or scratch");
  accumulate_into(p, s, index, factor_id, sh, grids, w, ll, scratch,
                  CountsRef{counts.nbar.data(), counts.rbar.data(), counts.mbar.data()});
}

void e_step_into(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
                 const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts,
                 const Grids& grids, const ZeroInflation& zi, EStepWorkspace& ws, EStep& out) {
  check_inputs(tables, index, factor_id, spec, population, contexts, grids);
  const std::size_t n_persons = spec.n_persons;
  const Shape sh = shape_of(tables);
  size_counts(out.counts, tables);
  out.cluster_post.clear();
  out.loglik = 0.0;
  out.u_sq_sum = 0.0;
  const bool zi_on = zi.flags.has_value();
  if (zi_on && zi.flags->size() < n_persons) throw InternalError("zero-inflation flags shorter than n_persons");
  if (zi_on) out.zero_responsibility.assign(n_persons, 0.0);
  else out.zero_responsibility.clear();
  const double ln_pi = zi_on ? std::log(zi.pi) : kNegInf;
  const double ln_1mpi = zi_on ? std::log(1.0 - zi.pi) : 0.0;

  if (population.kind != PopulationKind::MultiLevel) {
    const bool grouped = population.kind == PopulationKind::MultiGroup;
    ws.contribution.resize(n_persons);
    accumulate_blocks(tables, grids, n_persons, ws, out.counts,
                      [&](std::size_t p, PersonScratch& sc, CountsRef ref) {
                        const std::size_t s = grouped ? population.ids[p] : 0;
                        const double ll = person_pass(p, s, tables, index, factor_id, grids, sc);
                        double w = 1.0;
                        if (zi_on) {
                          const Mixed m = mix_person(ll, (*zi.flags)[p] != 0, ln_pi, ln_1mpi);
                          ws.contribution[p] = m.value;
                          out.zero_responsibility[p] = 1.0 - m.nonzero;
                          w = m.nonzero;
                        } else {
                          ws.contribution[p] = ll;
                        }
                        accumulate_into(p, s, index, factor_id, sh, grids, w, ll, sc, ref);
                      });
    double total = 0.0;
    for (std::size_t p = 0; p < n_persons; ++p) total += ws.contribution[p];
    out.loglik = total;
    return;
  }

  // MultiLevel: contexts are the nodes of the cluster effect.
  const std::size_t q = contexts.n_ctx, n_clusters = population.count;
  if (contexts.u_log_weights.size() < q || contexts.u_nodes.size() < q)
    throw InternalError("cluster-effect rule missing from the contexts");
  ws.node_ll.resize(n_persons * q);
  ws.node_nz.resize(n_persons * q);
  run_split(
      n_persons,
      [&](std::size_t p0, std::size_t p1) {
        PersonScratch sc(tables.n_dims, grids);
        for (std::size_t p = p0; p < p1; ++p)
          for (std::size_t t = 0; t < q; ++t) {
            const double ll = person_pass(p, t, tables, index, factor_id, grids, sc);
            if (zi_on) {
              const Mixed m = mix_person(ll, (*zi.flags)[p] != 0, ln_pi, ln_1mpi);
              ws.node_ll[p * q + t] = m.value;
              ws.node_nz[p * q + t] = m.nonzero;
            } else {
              ws.node_ll[p * q + t] = ll;
              ws.node_nz[p * q + t] = 1.0;
            }
          }
      },
      "marginal E-step worker panicked", 64);
  std::vector<double> h(n_clusters * q);
  for (std::size_t c = 0; c < n_clusters; ++c)
    for (std::size_t t = 0; t < q; ++t) h[c * q + t] = contexts.u_log_weights[t];
  for (std::size_t p = 0; p < n_persons; ++p) {
    double* hc = h.data() + population.ids[p] * q;
    for (std::size_t t = 0; t < q; ++t) hc[t] += ws.node_ll[p * q + t];
  }
  out.cluster_post.assign(n_clusters * q, 0.0);
  double loglik = 0.0, u_sq = 0.0;
  for (std::size_t c = 0; c < n_clusters; ++c) {
    const double* hc = h.data() + c * q;
    double m = kNegInf;
    for (std::size_t t = 0; t < q; ++t) m = max_ignore_nan(m, hc[t]);
    double s = 0.0;
    for (std::size_t t = 0; t < q; ++t) s += std::exp(hc[t] - m);
    loglik += m + std::log(s);
    for (std::size_t t = 0; t < q; ++t) {
      const double g = std::exp(hc[t] - m) / s;
      out.cluster_post[c * q + t] = g;
      u_sq += contexts.u_nodes[t] * (g * contexts.u_nodes[t]);
    }
  }
  out.loglik = loglik;
  out.u_sq_sum = u_sq;
  accumulate_blocks(tables, grids, n_persons, ws, out.counts, [&](std::size_t p, PersonScratch& sc, CountsRef ref) {
    const double* gp = out.cluster_post.data() + population.ids[p] * q;
    for (std::size_t t = 0; t < q; ++t) {
      const double g = gp[t];
      const double nz = ws.node_nz[p * q + t];
      if (zi_on) out.zero_responsibility[p] += g * (1.0 - nz);
      const double w = g * nz;
      if (w < 1e-14) continue;
      const double ll = person_pass(p, t, tables, index, factor_id, grids, sc);
      accumulate_into(p, t, index, factor_id, sh, grids, w, ll, sc, ref);
    }
  });
}

EStep e_step(const ItemLogProbTables& tables, const ResponseIndex& index, std::span<const std::size_t> factor_id,
             const ModelSpec& spec, const PopulationSpec& population, const Contexts& contexts, const Grids& grids,
             const ZeroInflation& zi) {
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
    for (std::size_t f : {contexts.n_ctx, spec.n_dims, grids.n_xi}) n = (f != 0 && n > kMax / f) ? kMax : n * f;
    if (n <= (std::size_t{1} << 28) &&
        e_step_gpu_adapter(device, tables, index, factor_id, spec, population, contexts, grids, zi, out))
      return;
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
        bvals[p * q_u + t] = ln_1mpi + ll - m.value;
      } else {
        a[p * q_u + t] = ll;
      }
    }
  std::vector<double> h(n_clusters * q_u);
  for (std::size_t c = 0; c < n_clusters; ++c)
    for (std::size_t t = 0; t < q_u; ++t) h[c * q_u + t] = u_log_weights[t];
  for (std::size_t p = 0; p < n_persons; ++p) {
    if (cluster_id[p] >= n_clusters) throw InternalError("cluster id outside the clusters");
    for (std::size_t t = 0; t < q_u; ++t) h[cluster_id[p] * q_u + t] += a[p * q_u + t];
  }
  std::vector<double> cluster_post(n_clusters * q_u);
  for (std::size_t c = 0; c < n_clusters; ++c) {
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
    run_split(
        n_persons,
        [&](std::size_t p0, std::size_t p1) {
          PersonScratch sc(nd, grids);
          for (std::size_t p = p0; p < p1; ++p)
            for (std::size_t t = 0; t < q; ++t)
              node_ll[p * q + t] = person_pass(p, t, tables, index, factor_id, grids, sc);
        },
        "marginal posterior worker panicked", 64);
    auto posts = multilevel_context_posteriors(node_ll, zi.flags, population.ids, population.count, zi.pi,
                                               contexts.u_log_weights, q, zi.flags.has_value());
    cluster_post = std::move(posts.first);
    ctx_post = std::move(posts.second);
  }

  const double* tlw = grids.theta_log_weights.data();
  const double* xlw = grids.xi_log_weights.data();
  run_split(
      n_persons,
      [&](std::size_t p0, std::size_t p1) {
        PersonScratch sc(nd, grids);
        std::vector<double> m2(nd);
        for (std::size_t p = p0; p < p1; ++p) {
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
            if (!(w >= 1e-14)) continue;
            const double ll = person_pass(p, s, tables, index, factor_id, grids, sc);
            for (std::size_t k = 0; k < nx; ++k) {
              const double g = w * std::exp(xlw[k] - ll + sc.xi_sum[k]);
              for (std::size_t l = 0; l < ld; ++l) xe[l] += g * grids.xi_points[k * ld + l];
              for (std::size_t d = 0; d < nd; ++d) {
                const double mean = contexts.ctx_mean[s * nd + d], sd = contexts.ctx_sd[s * nd + d];
                const double* cd = sc.cell.data() + d * c;
                const double dv = sc.dim[d * nx + k];
                for (std::size_t t = 0; t < nt; ++t) {
                  const double qw = g * std::exp(tlw[t] + cd[t * nx + k] - dv);
                  const double theta = mean + sd * grids.theta_nodes[t];
                  te[d] += theta * qw;
                  m2[d] += theta * (theta * qw);
                }
              }
            }
          }
          for (std::size_t d = 0; d < nd; ++d) {
            const double v = m2[d] - te[d] * te[d];
            out.theta_sd[p * nd + d] = std::sqrt(v > 0.0 ? v : 0.0);
          }
        }
      },
      "marginal posterior worker panicked", 64);

  if (multilevel) {
    out.u_eap.assign(population.count, 0.0);
    for (std::size_t cl = 0; cl < population.count; ++cl) {
      double s = 0.0;
      for (std::size_t t = 0; t < q; ++t) s += sigma_u * cluster_post[cl * q + t] * contexts.u_nodes[t];
      out.u_eap[cl] = s;
    }
  }
  return out;
}

}  // namespace ortavel_core::marginal
