// Small helpers shared by the reliability, agreement and generalizability routines.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "lib/interrupt.hpp"

namespace ortavel_core::reliability::detail {

// Decimal text of the exact product of the factors (no overflow, for messages).
std::string product_text(std::initializer_list<std::uint64_t> factors);

// The plain sum in order, checking for Ctrl-C every 2^16 values.
double checked_sum(std::span<const double> v);

// Two-pass sample variance (divisor count - 1): the plain sum in order over the count, then the
// sum of squared deviations in order; exactly 0 for constant values (lib/column.hpp).
double sample_var(std::span<const double> v);

struct TableMoments;

// The residual (subject x rater) mean square of the n x k table x (moments m) from the variance of all
// values and the row and column mean squares. It is a difference of sums of squares: where that lies
// within their rounding (8 units per summed value) the residuals are summed from the table instead,
// and they are 0 when that sum is rounding at the grand mean (the ratings exactly additive).
double residual_mean_square(double v_all, double ms_rows, double ms_cols, std::span<const double> x,
                            const TableMoments& m);

// Indices of the rows of the ns x nr row-major matrix that hold no NaN, in input order.
std::vector<std::size_t> complete_rows(std::span<const double> x, std::size_t ns, std::size_t nr);

// The rows listed in `rows` copied into one n x nr row-major block.
std::vector<double> gather_rows(std::span<const double> x, std::size_t nr, std::span<const std::size_t> rows);

inline bool any_infinite(std::span<const double> x) {
  unsigned tick = 0;
  for (double v : x) {
    check_interrupt_every(tick, 1u << 16);
    if (std::isinf(v)) return true;
  }
  return false;
}

// Row means, column means and the sum of the rows' sample variances of an n x k row-major table.
struct TableMoments {
  std::vector<double> row_mean;
  std::vector<double> col_mean;
  double within = 0.0;
};
TableMoments table_moments(std::span<const double> x, std::size_t n, std::size_t k);

}  // namespace ortavel_core::reliability::detail
