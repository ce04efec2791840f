// Livingston-Lewis decision accuracy and consistency at one cut score from a single administration.
#pragma once

#include <cstdint>
#include <span>

#include "classification/beta_true.hpp"
#include "result.hpp"

namespace ortavel_core::classification {

struct LivingstonLewisResult {
  double effective_test_length = 0.0;
  std::uint64_t etl_rounded = 0;
  double lower = 0.0, upper = 1.0, alpha = 0.0, beta = 0.0;
  DecisionIndexes indexes;
  bool used_two_parameter = false;
};

Result<LivingstonLewisResult> livingston_lewis(std::span<const double> scores, double reliability, double min,
                                               double max, double cut);

}  // namespace ortavel_core::classification
