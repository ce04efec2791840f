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

// Two-pass sample variance (divisor count - 1) about the corrected mean (lib/column.hpp:
// centred_moments); exactly 0 for constant values. `offset` is what data values were centred by
// (centre_table): their magnitude for the constancy test is that of mean + offset. Means formed from
// a centred table (its row or column means) are judged at their own magnitude: the centred values
// carry no rounding of the offset.
double sample_var(std::span<const double> v, double offset = 0.0);

// Subtracts a common centre (lib/column.hpp: centred_mean) from every value of the table in place and
// returns it (0 where the table is left as given: some value is not within a factor 2 of the centre,
// so a difference would not be exact). Mean squares and variance components do not change under a common shift, and the
// centred values keep the accuracy that sums formed at the values' magnitude lose: 800 ratings near
// 2^46 sum to a value that rounds at a sixteenth of a unit, and two-way residuals formed from such
// means lose half their digits. Where the whole table's spread is within rounding of the centre every
// value becomes exactly 0: at its magnitude the table is the constant it is refused as. The callers'
// constancy tests of data values (rows, residuals) take the centre back as the magnitude (`offset`).
double centre_table(std::span<double> x);

// centre_table in two steps, for a caller that copies the table only where it is to be centred.
struct TableCentre {
  double centre = 0.0;
  bool flat = false;   // the spread is within rounding of the centre: every value becomes 0
  bool apply = false;  // the values are to be centred (or made 0)
};
TableCentre table_centre(std::span<const double> x);
void apply_centre(std::span<double> x, const TableCentre& t);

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

// Row means, column means and the sum of the rows' sample variances of an n x k row-major table whose
// values were centred by `offset` (centre_table; 0 for a table as given).
struct TableMoments {
  std::vector<double> row_mean;
  std::vector<double> col_mean;
  double within = 0.0;
  double offset = 0.0;
};
TableMoments table_moments(std::span<const double> x, std::size_t n, std::size_t k, double offset = 0.0);

}  // namespace ortavel_core::reliability::detail
