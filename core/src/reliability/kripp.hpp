// Krippendorff's alpha for several raters with missing ratings.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "result.hpp"

namespace ortavel_core::reliability {

struct KrippAlpha {
  double value;
  std::size_t subjects;
  std::size_t raters;
  std::size_t levels;  // distinct non-missing values
  double nmatchval;    // total of the coincidence matrix
};

// ratings: nraters x nsubjects row-major (rater-major), NaN = missing; method "nominal", "ordinal",
// "interval" or "ratio". With complete data every subject's pairs carry the divisor 1, otherwise
// m_u - 1 (the number of the subject's ratings less one).
Result<KrippAlpha> kripp_alpha(std::span<const double> ratings, std::size_t nraters, std::size_t nsubjects,
                               std::string_view method);

}  // namespace ortavel_core::reliability
