// The standard error of an estimated variance.
#pragma once

#include <cmath>
#include <limits>

namespace ortavel_core {

// sqrt(v) for a positive variance and 0 for an exact 0. A negative or NaN variance (an indefinite or
// singular curvature) gives NaN: a standard error of 0 would claim perfect precision.
inline double standard_error_from_variance(double v) {
  if (v > 0.0) return std::sqrt(v);
  return v == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace ortavel_core
