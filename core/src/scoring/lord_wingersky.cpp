#include "scoring/lord_wingersky.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>
#include <type_traits>

#include "lanes_math.hpp"
#include "lib/interrupt.hpp"
#include "result.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUp = 0x1p256, kDown = 0x1p-256;
constexpr double kUnitLog = 256.0 * std::numbers::ln2;  // ln 2^256, one unit of scale

// The element operations, for a double and for a lanes vector alike (the same IEEE operations, so a
// node gives the same value in a vector lane and in the scalar tail).
OV_FORCE_INLINE double pick(bool c, double a, double b) { return c ? a : b; }
template <class V>
OV_FORCE_INLINE V pick(lanes::Mask<V> c, V a, V b) {
  return lanes::select<V>(c, a, b);
}
OV_FORCE_INLINE double magnitude(double x) { return std::fabs(x); }
template <class V>
OV_FORCE_INLINE V magnitude(V x) {
  return lanes::abs<V>(x);
}
// The double whose exponent field holds the low bits of t.
OV_FORCE_INLINE double exponent_bits(double t) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(t) << 52);
}
template <class V>
OV_FORCE_INLINE V exponent_bits(V t) {
  return (V)((lanes::Mask<V>)t << 52);
}
template <class T>
OV_FORCE_INLINE T get(const double* p) {
  if constexpr (std::is_same_v<T, double>) {
    return *p;
  } else {
    return lanes::load<T>(p);
  }
}
template <class T>
OV_FORCE_INLINE void put(double* p, T v) {
  if constexpr (std::is_same_v<T, double>) {
    *p = v;
  } else {
    lanes::store<T>(p, v);
  }
}

// 2^(-256 d) for a whole d >= 0: exact up to d = 3, 0 from 4 on. Terms are summed at the largest
// scale, where the largest term's mantissa is above 2^-512 and no mantissa exceeds 2^257, so a term 4
// units below is under 2^-255 of the sum and lost in its rounding. Built in the exponent bits:
// 1023 - 256 d plus 2^52 holds it in the low bits.
template <class T>
OV_FORCE_INLINE T step_down(T d) {
  const T c = 1023.0 - 256.0 * d;
  return exponent_bits(pick(c > 0.0, c, T{}) + 0x1p52);  // NaN (two zeros) gives 0 as well
}

// One step of renormalisation: a mantissa within (2^-512, 2^512) back into [2^-256, 2^256].
template <class T>
OV_FORCE_INLINE void normalize(T& m, T& e) {
  const T a = magnitude(m), zero{};
  const auto low = a < kDown, high = a > kUp;
  m = m * pick(low, zero + kUp, pick(high, zero + kDown, zero + 1.0));
  e = pick(m == 0.0, zero - kInf, e + pick(low, zero - 1.0, pick(high, zero + 1.0, zero)));
}

// x_0 + ... + x_(N-1), in this order, at the largest of their scales: products of a stored value and
// an item mantissa of at most 2 (mantissas within (2^-512, 2^257]). At equal scales this is the
// plain sum.
template <class T, std::size_t N>
OV_FORCE_INLINE void sum_terms(const T* xm, const T* xe, T& m, T& e) {
  T top = xe[0];
  for (std::size_t t = 1; t < N; ++t) top = pick(xe[t] > top, xe[t], top);
  m = xm[0] * step_down(top - xe[0]);
  for (std::size_t t = 1; t < N; ++t) m = m + xm[t] * step_down(top - xe[t]);
  e = top;
  normalize(m, e);
}

template <class T>
OV_FORCE_INLINE void product_at(double* dm, double* de, const double* qm, const double* qe, const double* am,
                                const double* ae, std::size_t k) {
  T m = get<T>(qm + k) * get<T>(am + k), e = get<T>(qe + k) + get<T>(ae + k);
  normalize(m, e);
  put(dm + k, m);
  put(de + k, e);
}

// Whether a comparison held in every lane (the sign bits of the mask, one test).
template <class V>
OV_FORCE_INLINE bool every_lane(lanes::Mask<V> m) {
  static_assert(lanes::kWidth<V> == 2 || lanes::kWidth<V> == 4);
  if constexpr (lanes::kWidth<V> == 2) {
    return __builtin_ia32_movmskpd((V)m) == 0x3;
  } else {
    return __builtin_ia32_movmskpd256((V)m) == 0xF;
  }
}

// The terms q_t a_t of one score row: item rows q and distribution rows a (a_0 may be the row written).
template <std::size_t N>
struct Terms {
  const double* qm[N];
  const double* qe[N];
  const double* am[N];
  const double* ae[N];
};

// d = q_0 a_0 + ... + q_(N-1) a_(N-1) at the nodes of one T from k. With kTry, a vector whose terms
// all have one scale and whose sum stays within the mantissa range takes the plain sum (what
// sum_terms gives there) and counts 1.
template <class T, std::size_t N, bool kTry>
OV_FORCE_INLINE std::size_t combine_at(double* dm, double* de, const Terms<N>& r, std::size_t k) {
  T xm[N], xe[N];
  for (std::size_t t = 0; t < N; ++t) {
    xm[t] = get<T>(r.qm[t] + k) * get<T>(r.am[t] + k);
    xe[t] = get<T>(r.qe[t] + k) + get<T>(r.ae[t] + k);
  }
  if constexpr (kTry) {
    T sum = xm[0];
    auto same = xe[1] == xe[0];
    for (std::size_t t = 1; t < N; ++t) sum = sum + xm[t];
    for (std::size_t t = 2; t < N; ++t) same = same & (xe[t] == xe[0]);
    const T a = magnitude(sum);
    if (every_lane<T>(same & (a >= kDown) & (a <= kUp))) {
      put(dm + k, sum);
      put(de + k, xe[0]);
      return 1;
    }
  }
  T m, e;
  sum_terms<T, N>(xm, xe, m, e);
  put(dm + k, m);
  put(de + k, e);
  return 0;
}

// The row kernels over n nodes: d = q a, and d = the sum of N terms (returning the number of vectors
// that took the plain sum, 0 without kTry). Each node is read before it is written.
template <class V>
OV_FORCE_INLINE void product_row(double* dm, double* de, const double* qm, const double* qe, const double* am,
                                 const double* ae, std::size_t n) {
  std::size_t k = 0;
  for (; k + lanes::kWidth<V> <= n; k += lanes::kWidth<V>) product_at<V>(dm, de, qm, qe, am, ae, k);
  for (; k < n; ++k) product_at<double>(dm, de, qm, qe, am, ae, k);
}

template <class V, std::size_t N, bool kTry>
OV_FORCE_INLINE std::size_t combine_row(double* dm, double* de, const Terms<N>& r, std::size_t n) {
  std::size_t k = 0, plain = 0;
  for (; k + lanes::kWidth<V> <= n; k += lanes::kWidth<V>) plain += combine_at<V, N, kTry>(dm, de, r, k);
  for (; k < n; ++k) combine_at<double, N, false>(dm, de, r, k);
  return plain;
}

// Two dichotomous items a and b as one item of three categories: P(0) = a0 b0, P(1) = a0 b1 + a1 b0,
// P(2) = a1 b1 (mantissas at most 2).
template <class T>
OV_FORCE_INLINE void pair_at(const double* am, const double* ae, const double* bm, const double* be, double* cm,
                             double* ce, std::size_t n, std::size_t k) {
  const T a0m = get<T>(am + k), a1m = get<T>(am + n + k), a0e = get<T>(ae + k), a1e = get<T>(ae + n + k);
  const T b0m = get<T>(bm + k), b1m = get<T>(bm + n + k), b0e = get<T>(be + k), b1e = get<T>(be + n + k);
  T m0 = a0m * b0m, e0 = a0e + b0e, m2 = a1m * b1m, e2 = a1e + b1e;
  normalize(m0, e0);
  normalize(m2, e2);
  const T xm[2] = {a0m * b1m, a1m * b0m}, xe[2] = {a0e + b1e, a1e + b0e};
  T m1, e1;
  sum_terms<T, 2>(xm, xe, m1, e1);
  put(cm + k, m0);
  put(ce + k, e0);
  put(cm + n + k, m1);
  put(ce + n + k, e1);
  put(cm + 2 * n + k, m2);
  put(ce + 2 * n + k, e2);
}

// The recursion over the items. items.fill<V>(i, m, e) writes item i's category probabilities,
// scaled with mantissas of at most 1: category c at node k in m[c * n + k], e[c * n + k].
// Dichotomous items are added two at a time, as one item of three categories (half the passes over
// the distribution). Scores are updated from the top down, so each reads the distribution before the
// items and none needs a copy.
template <class Items>
struct Recursion {
  // Rows of item scratch: an item's categories (or two dichotomous items and their pair), then ones.
  static std::size_t scratch_rows(std::size_t n_cat) { return n_cat == 2 ? 8 : n_cat + 1; }

  template <class V>
  static OV_FORCE_INLINE void run(ScoreDistribution& out, std::size_t n_items, std::size_t n_cat, const Items& items,
                                  double* qm, double* qe) {
    const std::size_t n = out.n_nodes(), vectors = n / lanes::kWidth<V>;
    const std::size_t ones = scratch_rows(n_cat) - 1;
    std::fill_n(qm + ones * n, n, 1.0);
    std::fill_n(qe + ones * n, n, 0.0);
    // Whether to try the plain sum on a score's row: while most of its vectors took it at the row's
    // last update, and at every 16th update. (A branch that mostly fails costs more than it saves;
    // the values are the same either way.)
    std::vector<unsigned char> try_plain(out.n_scores(), 1);
    // A row update costs a few dozen operations per node; an item's rows cost a logarithm per cell.
    const unsigned period = interrupt_period(8 * n);
    unsigned tick = 0;
    std::size_t top = 0;  // the highest score of the items added so far
    for (std::size_t i = 0, round = 0; i < n_items; ++round) {
      check_interrupt();
      // q: the category rows of the items added in this round; step: their highest score.
      const double* q_m = qm;
      const double* q_e = qe;
      std::size_t step = n_cat - 1;
      if (n_cat == 2 && i + 1 < n_items) {
        items.template fill<V>(i, qm, qe);
        items.template fill<V>(i + 1, qm + 2 * n, qe + 2 * n);
        double* cm = qm + 4 * n;
        double* ce = qe + 4 * n;
        std::size_t k = 0;
        for (; k + lanes::kWidth<V> <= n; k += lanes::kWidth<V>) pair_at<V>(qm, qe, qm + 2 * n, qe + 2 * n, cm, ce, n, k);
        for (; k < n; ++k) pair_at<double>(qm, qe, qm + 2 * n, qe + 2 * n, cm, ce, n, k);
        q_m = cm;
        q_e = ce;
        step = 2;
        i += 2;
      } else {
        items.template fill<V>(i, qm, qe);
        i += 1;
      }
      for (std::size_t s = top + step + 1; s-- > 0;) {
        check_interrupt_every(tick, period);
        // Categories lo..hi reach score s from a score the earlier items can give.
        const std::size_t lo = s > top ? s - top : 0, hi = std::min(step, s);
        double* dm = out.mantissas(s);
        double* de = out.scales(s);
        auto term = [&](std::size_t c) {
          return std::array<const double*, 4>{q_m + c * n, q_e + c * n, out.mantissas(s - c), out.scales(s - c)};
        };
        if (lo == hi) {
          const auto t = term(lo);
          product_row<V>(dm, de, t[0], t[1], t[2], t[3], n);
          continue;
        }
        const bool tried = try_plain[s] || round % 16 == 0;
        std::size_t plain = 0;
        if (hi == lo + 1) {
          const auto a = term(lo), b = term(lo + 1);
          const Terms<2> r{{a[0], b[0]}, {a[1], b[1]}, {a[2], b[2]}, {a[3], b[3]}};
          plain = tried ? combine_row<V, 2, true>(dm, de, r, n) : combine_row<V, 2, false>(dm, de, r, n);
        } else {
          const auto a = term(lo), b = term(lo + 1), c = term(lo + 2);
          const Terms<3> r{{a[0], b[0], c[0]}, {a[1], b[1], c[1]}, {a[2], b[2], c[2]}, {a[3], b[3], c[3]}};
          plain = tried ? combine_row<V, 3, true>(dm, de, r, n) : combine_row<V, 3, false>(dm, de, r, n);
        }
        if (tried) try_plain[s] = 2 * plain >= vectors;
        // Items of more than three categories: the further terms one at a time.
        for (std::size_t c = lo + 3; c <= hi; ++c) {
          const auto t = term(c);
          const Terms<2> r{{qm + ones * n, t[0]}, {qe + ones * n, t[1]}, {dm, t[2]}, {de, t[3]}};
          combine_row<V, 2, false>(dm, de, r, n);
        }
      }
      top += step;
    }
  }
};

template <class Items>
ScoreDistribution recursion(std::size_t n_items, std::size_t n_cat, std::size_t n_nodes, const Items& items) {
  std::size_t step = n_cat - 1, n_scores = 0, n_item_cells = 0;
  if (n_cat == 0 || __builtin_mul_overflow(n_items, step, &n_scores) || ++n_scores == 0 ||
      __builtin_mul_overflow(Recursion<Items>::scratch_rows(n_cat), n_nodes, &n_item_cells))
    throw std::bad_alloc();
  ScoreDistribution out(n_scores, n_nodes);
  if (n_nodes == 0) return out;
  std::fill_n(out.mantissas(0), n_nodes, 1.0);
  std::fill_n(out.scales(0), n_nodes, 0.0);
  std::vector<double> qm(n_item_cells), qe(n_item_cells);
  lanes::dispatch<Recursion<Items>>(out, n_items, n_cat, items, qm.data(), qe.data());
  return out;
}

// Items given by ln P of each category at each node. Above ln 2^-256 (nearly every cell) the
// mantissa is exp itself, taken a vector at a time; the cells below and any non-finite ones are
// split one by one.
struct LogItems {
  std::span<const double* const> rows;
  std::size_t n_cat, n_nodes;

  template <class V>
  OV_FORCE_INLINE void fill(std::size_t i, double* m, double* e) const {
    for (std::size_t c = 0; c < n_cat; ++c) {
      const double* row = rows[i * n_cat + c];
      double* mc = m + c * n_nodes;
      double* ec = e + c * n_nodes;
      std::copy_n(row, n_nodes, mc);
      lanes::exp_nonpositive_inplace<V>(mc, n_nodes);
      for (std::size_t k = 0; k < n_nodes; ++k) {
        ec[k] = 0.0;
        if (!(row[k] > -kUnitLog && row[k] <= 0.0)) {
          const Scaled v = scaled_from_log(row[k]);
          mc[k] = v.m;
          ec[k] = v.e;
        }
      }
    }
  }
};

// Dichotomous items given by P(1) itself (P(0) = 1 - P(1)).
struct LinearItems {
  std::span<const double> p;
  std::size_t n_nodes;

  template <class V>
  OV_FORCE_INLINE void fill(std::size_t i, double* m, double* e) const {
    for (std::size_t k = 0; k < n_nodes; ++k) {
      const double q = p[i * n_nodes + k];
      const Scaled zero = scaled_from_value(1.0 - q), one = scaled_from_value(q);
      m[k] = zero.m;
      e[k] = zero.e;
      m[n_nodes + k] = one.m;
      e[n_nodes + k] = one.e;
    }
  }
};

}  // namespace

Scaled scaled_from_log(double v) {
  if (std::isnan(v)) return {v, 0.0};
  if (v == -kInf) return {};
  if (v == kInf) return {kInf, 0.0};
  // The scale rounds up, so the mantissa lies in (2^-256, 1]; above ln 2^-256 it is exp(v) itself.
  // (Far out, where v - e ln 2^256 keeps no digits, the clamp keeps the mantissa in range.)
  const double e = std::ceil(v / kUnitLog) + 0.0;
  return {std::exp(std::clamp(v - e * kUnitLog, -kUnitLog, 0.0)), e};
}

Scaled scaled_from_value(double v) {
  if (v == 0.0) return {v, -kInf};
  if (!std::isfinite(v)) return {v, 0.0};
  Scaled out{v, 0.0};
  while (std::fabs(out.m) > 1.0) {
    out.m *= kDown;
    out.e += 1.0;
  }
  while (std::fabs(out.m) < kDown) {
    out.m *= kUp;
    out.e -= 1.0;
  }
  return out;
}

double to_double(Scaled v) {
  if (v.m == 0.0 || !std::isfinite(v.m)) return v.m;
  return std::ldexp(v.m, 256 * static_cast<int>(std::clamp(v.e, -8.0, 8.0)));
}

double scaled_ratio(Scaled a, Scaled b) {
  const double r = a.m / b.m;
  if (a.m == 0.0 || !std::isfinite(r)) return r;
  return std::ldexp(r, 256 * static_cast<int>(std::clamp(a.e - b.e, -8.0, 8.0)));
}

Scaled scaled_product(Scaled a, Scaled b) {
  Scaled out{a.m * b.m, a.e + b.e};
  normalize(out.m, out.e);
  return out;
}

Scaled scaled_sum(Scaled a, Scaled b) {
  const double m[2] = {a.m, b.m}, e[2] = {a.e, b.e};
  Scaled out;
  sum_terms<double, 2>(m, e, out.m, out.e);
  return out;
}

void scaled_row_from_logs(const double* logs, std::size_t n, ScaledRow& out) {
  out.m.resize(n);
  out.e.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Scaled v = scaled_from_log(logs[k]);
    out.m[k] = v.m;
    out.e[k] = v.e;
  }
}

ScoreDistribution::ScoreDistribution(std::size_t n_scores, std::size_t n_nodes)
    : n_scores_(n_scores), n_nodes_(n_nodes) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_scores, n_nodes, &cells)) throw std::bad_alloc();
  m_ = std::make_unique_for_overwrite<double[]>(cells);
  e_ = std::make_unique_for_overwrite<double[]>(cells);
}

ScoreDistribution summed_score_distribution(std::span<const double* const> log_rows, std::size_t n_items,
                                            std::size_t n_cat, std::size_t n_nodes) {
  std::size_t n_rows = 0;
  if (__builtin_mul_overflow(n_items, n_cat, &n_rows) || log_rows.size() != n_rows)
    throw InternalError("summed_score_distribution: one log row per item and category");
  return recursion(n_items, n_cat, n_nodes, LogItems{log_rows, n_cat, n_nodes});
}

std::vector<double> lord_wingersky(std::span<const double> p, std::size_t n_items, std::size_t n_nodes) {
  std::size_t n_cells = 0;
  if (__builtin_mul_overflow(n_items, n_nodes, &n_cells) || p.size() != n_cells)
    throw InternalError("lord_wingersky: p must hold n_items * n_nodes values");
  const ScoreDistribution dist = recursion(n_items, 2, n_nodes, LinearItems{p, n_nodes});
  std::vector<double> out((n_items + 1) * n_nodes);
  for (std::size_t s = 0; s <= n_items; ++s)
    for (std::size_t k = 0; k < n_nodes; ++k) out[s * n_nodes + k] = to_double(dist.at(s, k));
  return out;
}

ScaledMoments weighted_moments(const double* m, const double* e, const ScaledRow& u, const double* t, std::size_t n) {
  ScaledMoments r;
  for (std::size_t k = 0; k < n; ++k) r.e = std::max(r.e, e[k] + u.e[k]);
  if (r.e == -kInf) return r;
  auto term = [&](std::size_t k) { return m[k] * u.m[k] * step_down(r.e - (e[k] + u.e[k])); };
  double wt = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double v = term(k);
    r.w += v;
    wt += v * t[k];
  }
  if (!(r.w > 0.0)) return r;
  // The variance about the mean: a posterior far out on the grid has a mean of many SDs.
  r.mean = wt / r.w;
  double ss = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double d = t[k] - r.mean;
    ss += term(k) * (d * d);
  }
  r.var = ss / r.w;
  return r;
}

Scaled weighted_sum(const double* m, const double* e, const ScaledRow& u, std::size_t n) {
  Scaled r;
  for (std::size_t k = 0; k < n; ++k) r.e = std::max(r.e, e[k] + u.e[k]);
  if (r.e == -kInf) return r;
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += m[k] * u.m[k] * step_down(r.e - (e[k] + u.e[k]));
  Scaled out = scaled_from_value(sum);
  out.e += r.e;
  return out;
}

}  // namespace ortavel_core::scoring
