// Constancy of data columns: for the routines that standardise a column or divide by its variance,
// and for the fits that leave a constant column out.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core {

// True when a centred sum of squares ss over n values is rounding at the magnitude `scale`: a
// root-mean-square deviation within 8 rounding units of |scale|. Non-finite inputs are not judged.
// Compared squared, so that the common case costs no root (the root only where r * r would overflow;
// below some 1e-146, where r * r underflows, the test can only be stricter).
inline bool spread_within_rounding(double ss, std::size_t n, double scale) {
  constexpr double kRoundingUnits = 8.0 * std::numeric_limits<double>::epsilon();
  if (!std::isfinite(ss) || !std::isfinite(scale)) return false;
  const double r = kRoundingUnits * std::fabs(scale);
  if (r > 1e150) return std::sqrt(ss / static_cast<double>(n)) <= r;
  return ss <= static_cast<double>(n) * r * r;
}

// True when values between lo and hi (lo <= hi) differ by no more than rounding at their largest
// magnitude: 16 units in the last place, so one value reached along different arithmetic paths counts
// as one.
inline bool range_within_rounding(double lo, double hi) {
  return hi - lo <= 16.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(lo), std::fabs(hi));
}

// Mean of the n values at first[0], first[stride], ... (n >= 1), in two passes: the plain sum over n,
// then corrected by the mean of the deviations from it. Far from zero the plain sum rounds at the
// values' magnitude (1e-3 of a unit at 2^46 over 800 values), and every deviation formed from it
// carries that error into the centred sums. Sums in input order.
template <class T>
double centred_mean(const T* first, std::size_t n, std::size_t stride = 1) {
  const double nd = static_cast<double>(n);
  double s = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, 1u << 16);
    s += first[i * stride];
  }
  const double m = s / nd;
  double c = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, 1u << 16);
    c += first[i * stride] - m;
  }
  return std::isfinite(c) ? m + c / nd : m;
}

// A centred sum of products sxy = sum (x - mx)(y - my) freed of what the centres' own rounding adds:
// a mean is held to the rounding of its magnitude (1/16 of a unit at 1e15), and the deviations from it
// sum to sx = sum (x - mx) rather than 0. Subtracting sx sy / n leaves the sum about the exact means, so
// a common shift of the values changes sums of squares and products only by rounding at their spread.
// (On data near zero the term is rounding residue, some 1e-28 of the sum.)
inline double corrected_sum(double sxy, double sx, double sy, std::size_t n) {
  return sxy - sx * (sy / static_cast<double>(n));
}

// Mean and centred sum of squares of the n values at first[0], first[stride], ... in two passes: the
// plain mean m, then the deviations from it, whose sum corrects both the mean (as centred_mean) and
// the sum of squares (corrected_sum).
struct CentredMoments {
  double mean = 0.0;
  double ss = 0.0;
};

template <class T>
CentredMoments centred_moments(const T* first, std::size_t n, std::size_t stride = 1) {
  double s = 0.0;
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, 1u << 16);
    s += first[i * stride];
  }
  const double m = s / static_cast<double>(n);
  double c = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, 1u << 16);
    const double d = first[i * stride] - m;
    c += d;
    ss += d * d;
  }
  if (!std::isfinite(c)) return {m, ss};
  return {m + c / static_cast<double>(n), corrected_sum(ss, c, c, n)};
}

// The column means of a row-major n x k table (n >= 1), each as centred_mean gives it, in two
// row-major passes.
inline std::vector<double> centred_column_means(const double* x, std::size_t n, std::size_t k) {
  std::vector<double> mean(k, 0.0), c(k, 0.0);
  unsigned tick = 0;
  const unsigned period = interrupt_period(k);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < k; ++j) mean[j] += x[i * k + j];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < k; ++j) c[j] += x[i * k + j] - mean[j];
  }
  for (std::size_t j = 0; j < k; ++j)
    if (std::isfinite(c[j])) mean[j] += c[j] / static_cast<double>(n);
  return mean;
}

// True when the column of n values at first[0], first[stride], ... carries no variance. `mean` is the
// column mean the caller centred with and `ss` the centred sum of squares it got from it.
//
// A sum of squares that is not positive is constant outright; a non-finite one is left to the caller.
// A column whose values are all equal is constant even when ss is not 0: a mean such as 0.1 or 1/3 is
// rounded, so the centred values are the rounding residue (ss near 1e-34 at unit scale), not spread.
// The relative test covers values that agree only to a few units in the last place (one constant
// reached along different arithmetic paths): a spread within rounding of the column's magnitude
// |mean|. Measured against |mean| rather than the largest |x| the test can only be stricter, so a
// column that varies on its own scale is never taken for constant.
template <class T>
bool constant_column(const T* first, std::size_t n, std::size_t stride, double mean, double ss) {
  if (ss <= 0.0) return true;
  if (!std::isfinite(ss) || !std::isfinite(mean)) return false;  // overflow: the caller's own message
  if (spread_within_rounding(ss, n, mean)) return true;
  // Exact: every value equal to the first (stops at the first that differs, so a varying column costs
  // a read or two).
  const T x0 = first[0];
  unsigned tick = 0;
  for (std::size_t i = 1; i < n; ++i) {
    check_interrupt_every(tick, 1u << 16);
    if (first[i * stride] != x0) return false;
  }
  return true;
}

// The columns (ascending) whose observed values span no more than rounding of their largest magnitude
// (range_within_rounding), a column with a single observed value included. The fits of continuous
// values and times leave such a column out: its residual variance has no positive estimate, so its
// likelihood grows without bound and would pull every other estimate. `value(cell)` reads cell
// r * n_cols + c, `observed(cell)` its flag; a column without observed values is not listed (the
// callers refuse it first).
template <class Value, class Observed>
std::vector<std::size_t> constant_columns(std::size_t n_rows, std::size_t n_cols, Value&& value,
                                          Observed&& observed) {
  std::vector<double> lo(n_cols, INFINITY), hi(n_cols, -INFINITY);
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_cols);
  for (std::size_t r = 0; r < n_rows; ++r) {
    check_interrupt_every(tick, period);
    for (std::size_t c = 0; c < n_cols; ++c) {
      const std::size_t cell = r * n_cols + c;
      if (!observed(cell)) continue;
      const double v = value(cell);
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < n_cols; ++c)
    if (lo[c] <= hi[c] && range_within_rounding(lo[c], hi[c])) out.push_back(c);
  return out;
}

// The columns of a row-major n_rows x n_cols table not listed in `drop` (ascending), in order.
template <class T>
std::vector<T> without_columns(std::span<const T> table, std::size_t n_rows, std::size_t n_cols,
                               std::span<const std::size_t> drop) {
  std::vector<std::size_t> keep;
  for (std::size_t c = 0, d = 0; c < n_cols; ++c) {
    if (d < drop.size() && drop[d] == c) ++d;
    else keep.push_back(c);
  }
  std::vector<T> out;
  out.reserve(n_rows * keep.size());  // its pages are first touched by the checked copies
  unsigned tick = 0;
  const unsigned period = interrupt_period(keep.size());
  for (std::size_t r = 0; r < n_rows; ++r) {
    check_interrupt_every(tick, period);
    for (std::size_t k = 0; k < keep.size(); ++k) out.push_back(table[r * n_cols + keep[k]]);
  }
  return out;
}

// The inverse: estimates of the kept columns (in order) placed back among n_cols, column c taking
// left_out(c) where it is listed in `drop` (ascending).
template <class LeftOut>
std::vector<double> with_columns(std::span<const double> kept, std::size_t n_cols, std::span<const std::size_t> drop,
                                 LeftOut&& left_out) {
  std::vector<double> out(n_cols);
  for (std::size_t c = 0, k = 0, d = 0; c < n_cols; ++c) {
    if (d < drop.size() && drop[d] == c) out[c] = left_out(drop[d++]);
    else out[c] = kept[k++];
  }
  return out;
}

// The index among all n columns of kept column `kept`, `drop` (ascending) listing the columns left out.
inline std::size_t original_column(std::size_t kept, std::span<const std::size_t> drop) {
  for (const std::size_t d : drop) kept += d <= kept ? 1 : 0;
  return kept;
}

}  // namespace ortavel_core
