// Contiguous row kernels shared by the E-steps: elementwise IEEE operations only, so a vectorised
// loop gives the bits of the scalar one. Sums that depend on their order stay serial.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "lanes.hpp"

namespace ortavel_core::rows {

// dst[i] += src[i].
inline void add(double* __restrict dst, const double* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
}

// dst[i] += f * src[i].
inline void add_scaled(double* __restrict dst, const double* __restrict src, double f, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += f * src[i];
}

// dst[0, W) = base[0, W) + row(0)[0, W) + row(1)[0, W) + ... + row(n_rows - 1)[0, W), adding in row
// order: the slice is held in W / kWidth<V> registers while every row is added to it. `row(r)` gives
// the start of row r's slice.
template <class V, std::size_t W, class Row>
OV_FORCE_INLINE void gather_slice(double* dst, const double* base, std::size_t n_rows, Row&& row) {
  constexpr std::size_t L = lanes::kWidth<V>, R = W / L;
  static_assert(R * L == W, "a slice holds whole vectors");
  V a[R];
  for (std::size_t k = 0; k < R; ++k) a[k] = lanes::load<V>(base + L * k);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* src = row(r);
    for (std::size_t k = 0; k < R; ++k) a[k] += lanes::load<V>(src + L * k);
  }
  for (std::size_t k = 0; k < R; ++k) lanes::store<V>(dst + L * k, a[k]);
}

// Every destination row, for scatter_slice.
struct AllRows {
  constexpr bool operator()(std::size_t) const { return true; }
};

// dst(d)[0, W) += src[0, W) for the d < n_dsts that keep(d) admits (all by default), the source slice
// held in registers. `dst(d)` gives the start of destination d's slice.
template <class V, std::size_t W, class Dst, class Keep = AllRows>
OV_FORCE_INLINE void scatter_slice(std::size_t n_dsts, Dst&& dst, const double* src, Keep&& keep = {}) {
  constexpr std::size_t L = lanes::kWidth<V>, R = W / L;
  static_assert(R * L == W, "a slice holds whole vectors");
  V s[R];
  for (std::size_t k = 0; k < R; ++k) s[k] = lanes::load<V>(src + L * k);
  for (std::size_t d = 0; d < n_dsts; ++d) {
    if (!keep(d)) continue;
    double* out = dst(d);
    for (std::size_t k = 0; k < R; ++k) lanes::store<V>(out + L * k, lanes::load<V>(out + L * k) + s[k]);
  }
}

// dst[e] = base[e] + rows[0][e] + rows[1][e] + ... in row order: every entry sees the serial sum.
// dst may be base. Forced inline (as scatter_add), so that a kernel compiled for a wider instruction
// set gets its own copy.
OV_FORCE_INLINE void gather_add(double* dst, const double* base, const double* const* rows, std::size_t n_rows,
                                std::size_t n) {
  using lanes::V4;
  std::size_t e = 0;
  for (; e + 16 <= n; e += 16)
    gather_slice<V4, 16>(dst + e, base + e, n_rows, [&](std::size_t r) { return rows[r] + e; });
  for (; e + 4 <= n; e += 4) gather_slice<V4, 4>(dst + e, base + e, n_rows, [&](std::size_t r) { return rows[r] + e; });
  for (; e < n; ++e) {
    double a = base[e];
    for (std::size_t r = 0; r < n_rows; ++r) a += rows[r][e];
    dst[e] = a;
  }
}

// acc[e] += rows[0][e], then rows[1][e], ... in row order.
OV_FORCE_INLINE void gather_add(double* acc, const double* const* rows, std::size_t n_rows, std::size_t n) {
  gather_add(acc, acc, rows, n_rows, n);
}

// dsts[d][e] += src[e] for every destination row; a slice of src stays in registers.
OV_FORCE_INLINE void scatter_add(double* const* dsts, std::size_t n_dsts, const double* src, std::size_t n) {
  using lanes::V4;
  std::size_t e = 0;
  for (; e + 16 <= n; e += 16)
    scatter_slice<V4, 16>(
        n_dsts, [&](std::size_t d) { return dsts[d] + e; }, src + e);
  for (; e + 4 <= n; e += 4)
    scatter_slice<V4, 4>(
        n_dsts, [&](std::size_t d) { return dsts[d] + e; }, src + e);
  for (; e < n; ++e)
    for (std::size_t d = 0; d < n_dsts; ++d) dsts[d][e] += src[e];
}

// Largest of `start` and the entries, skipping NaN (minus infinity by default, so an empty or all-NaN
// row gives -inf). The lanes keep `x > m ? x : m`, so the maximum is the serial one (up to the sign of
// a zero).
inline double max_skip_nan(const double* v, std::size_t n, double start = -std::numeric_limits<double>::infinity()) {
  using lanes::V4;
  V4 m4 = V4{} + start;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 x = lanes::load<V4>(v + i);
    m4 = x > m4 ? x : m4;
  }
  double m = start;
  for (std::size_t k = 0; k < 4; ++k)
    if (m4[k] > m) m = m4[k];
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

// A row of log values made its normalised exponentials: v[i] = exp(v[i] - M) / S with M the largest
// entry (NaN skipped) and S the serial sum of the exponentials; returns M + ln S.
inline double normalise_exp(double* v, std::size_t n) {
  const double m = max_skip_nan(v, n);
  const double s = exp_shift_sum(v, n, m);
  divide(v, n, s);
  return m + std::log(s);
}

}  // namespace ortavel_core::rows
