// Person separation reliability and intraclass correlation coefficients.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "result.hpp"

namespace ortavel_core::reliability {

struct SeparationReliability {
  double sep_rel;    // (SSD - MSE) / SSD, NaN when SSD <= 1e-12
  double ssd;        // sample variance of the measures
  double mse;        // mean squared standard error
  double sep_index;  // sqrt((SSD - MSE) / MSE), NaN when MSE <= 1e-12 or SSD < MSE
};

Result<SeparationReliability> separation_reliability(std::span<const double> measures, std::span<const double> se);

struct IccResult {
  double value;
  std::size_t subjects;  // complete rows used
  std::size_t raters;
  double fvalue;
  double df1;
  double df2;
  double p_value;
  double lbound;
  double ubound;
};

// Shrout-Fleiss intraclass correlation of the ns x nr row-major ratings (NaN = missing; rows holding a
// NaN are dropped). model "oneway"/"twoway", type "consistency"/"agreement", unit "single"/"average"
// (matched exactly); F test of ICC = r0 and a conf_level interval.
Result<IccResult> icc(std::span<const double> ratings, std::size_t ns, std::size_t nr, std::string_view model,
                      std::string_view type, std::string_view unit, double r0, double conf_level);

}  // namespace ortavel_core::reliability
