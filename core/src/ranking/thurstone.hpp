// Thurstone Case V scaling of paired-comparison proportions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::scaling {

struct ThurstoneResult {
  std::vector<double> scale;     // n scale values, the smallest exactly 0
  double gof = 0.0;              // 1 - sum residual^2 / sum choice^2
  std::vector<double> model;     // n x n reproduced proportions, row-major
  std::vector<double> residual;  // model - choice
};

// choice[i*n + j]: proportion of the i-j comparisons in which j was preferred, strictly in (0, 1).
Result<ThurstoneResult> thurstone_case_v(std::span<const double> choice, std::size_t n);

}  // namespace ortavel_core::scaling
