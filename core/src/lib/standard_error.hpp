// The standard error of an estimated variance, and the budget of an observed-information matrix.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "lib/checked.hpp"

namespace ortavel_core {

// sqrt(v) for a positive variance and 0 for an exact 0. A negative or NaN variance (an indefinite or
// singular curvature) gives NaN: a standard error of 0 would claim perfect precision.
inline double standard_error_from_variance(double v) {
  if (v > 0.0) return std::sqrt(v);
  return v == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
}

// The Oakes observed information of k parameters and its work matrices, k x k cells each, against the
// common table budget (k grows with the items, the matrices with its square).
inline Status check_information_budget(std::size_t k) {
  return check_cell_budget(kTableCellBudget, "Oakes information matrices of {} x {} parameters", k, k);
}

}  // namespace ortavel_core
