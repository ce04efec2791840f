// Constancy of a data column, for the routines that standardise a column or divide by its variance.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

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
  for (std::size_t i = 1; i < n; ++i)
    if (first[i * stride] != x0) return false;
  return true;
}

}  // namespace ortavel_core
