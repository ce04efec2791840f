// Columns of a row-major table whose observed values are all one number, and the table without them.
// The fits of continuous values and times leave such a column out: its residual variance has no
// positive estimate, so its likelihood grows without bound and would pull every other estimate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core {

// The columns (ascending) whose observed values span at most 2^-48 of their largest magnitude (a few
// units in the last place, so values that differ only by rounding count as one), a column with a
// single observed value included. `value(cell)` reads cell r * n_cols + c, `observed(cell)` its flag;
// a column without observed values is not listed (the callers refuse it first).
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
    if (lo[c] <= hi[c] && hi[c] - lo[c] <= 0x1.0p-48 * std::max(std::fabs(lo[c]), std::fabs(hi[c])))
      out.push_back(c);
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
  std::vector<T> out(n_rows * keep.size());
  unsigned tick = 0;
  const unsigned period = interrupt_period(keep.size());
  for (std::size_t r = 0; r < n_rows; ++r) {
    check_interrupt_every(tick, period);
    for (std::size_t k = 0; k < keep.size(); ++k) out[r * keep.size() + k] = table[r * n_cols + keep[k]];
  }
  return out;
}

}  // namespace ortavel_core
