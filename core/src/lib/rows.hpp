// Contiguous row kernels shared by the E-steps: elementwise IEEE operations only, so a vectorised
// loop gives the bits of the scalar one. Sums that depend on their order stay serial.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

// The slice helpers pass 32-byte vectors by value; they are always inlined, so no call ABI is involved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ortavel_core::rows {

// dst[i] += src[i].
inline void add(double* __restrict dst, const double* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
}

// dst[i] += f * src[i].
inline void add_scaled(double* __restrict dst, const double* __restrict src, double f, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += f * src[i];
}

namespace detail {
using V4 = double __attribute__((vector_size(32)));
inline V4 load4(const double* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, V4 v) { __builtin_memcpy(p, &v, sizeof v); }
}  // namespace detail

// acc[e] += rows[0][e], then rows[1][e], ... in row order: every entry sees the serial sum. A slice
// of acc stays in registers while all rows are added to it.
inline void gather_add(double* acc, const double* const* rows, std::size_t n_rows, std::size_t n) {
  using detail::load4;
  using detail::store4;
  std::size_t e = 0;
  for (; e + 16 <= n; e += 16) {
    detail::V4 a0 = load4(acc + e), a1 = load4(acc + e + 4), a2 = load4(acc + e + 8), a3 = load4(acc + e + 12);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double* src = rows[r] + e;
      a0 += load4(src);
      a1 += load4(src + 4);
      a2 += load4(src + 8);
      a3 += load4(src + 12);
    }
    store4(acc + e, a0);
    store4(acc + e + 4, a1);
    store4(acc + e + 8, a2);
    store4(acc + e + 12, a3);
  }
  for (; e + 4 <= n; e += 4) {
    detail::V4 a0 = load4(acc + e);
    for (std::size_t r = 0; r < n_rows; ++r) a0 += load4(rows[r] + e);
    store4(acc + e, a0);
  }
  for (; e < n; ++e) {
    double a = acc[e];
    for (std::size_t r = 0; r < n_rows; ++r) a += rows[r][e];
    acc[e] = a;
  }
}

// dsts[d][e] += src[e] for every destination row; a slice of src stays in registers.
inline void scatter_add(double* const* dsts, std::size_t n_dsts, const double* src, std::size_t n) {
  using detail::load4;
  using detail::store4;
  std::size_t e = 0;
  for (; e + 16 <= n; e += 16) {
    const detail::V4 s0 = load4(src + e), s1 = load4(src + e + 4), s2 = load4(src + e + 8),
                     s3 = load4(src + e + 12);
    for (std::size_t d = 0; d < n_dsts; ++d) {
      double* dst = dsts[d] + e;
      store4(dst, load4(dst) + s0);
      store4(dst + 4, load4(dst + 4) + s1);
      store4(dst + 8, load4(dst + 8) + s2);
      store4(dst + 12, load4(dst + 12) + s3);
    }
  }
  for (; e + 4 <= n; e += 4) {
    const detail::V4 s0 = load4(src + e);
    for (std::size_t d = 0; d < n_dsts; ++d) store4(dsts[d] + e, load4(dsts[d] + e) + s0);
  }
  for (; e < n; ++e)
    for (std::size_t d = 0; d < n_dsts; ++d) dsts[d][e] += src[e];
}

// Largest entry, skipping NaN (minus infinity for an empty or all-NaN row). The lanes keep
// `x > m ? x : m`, so the maximum is the serial one (up to the sign of a zero).
inline double max_skip_nan(const double* v, std::size_t n) {
  using V2 = double __attribute__((vector_size(16)));
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  V2 m2 = {kNegInf, kNegInf};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    V2 x;
    __builtin_memcpy(&x, v + i, sizeof x);
    m2 = x > m2 ? x : m2;
  }
  double m = m2[0] > m2[1] ? m2[0] : m2[1];
  for (; i < n; ++i)
    if (v[i] > m) m = v[i];
  return m;
}

// v[i] = exp(v[i] - m); returns the serial sum of the new entries.
inline double exp_shift_sum(double* v, std::size_t n, double m) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::exp(v[i] - m);
    s += v[i];
  }
  return s;
}

// v[i] /= d.
inline void divide(double* v, std::size_t n, double d) {
  for (std::size_t i = 0; i < n; ++i) v[i] /= d;
}

}  // namespace ortavel_core::rows

#pragma GCC diagnostic pop
