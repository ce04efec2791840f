// Mean pairwise Pearson and Spearman correlations of rater columns, optionally averaged on Fisher's
// z scale with a z test of the average.
#pragma once

#include <cstddef>
#include <span>

#include "result.hpp"

namespace ortavel_core::reliability {

struct MeanPairwiseCorrelation {
  double value;
  double statistic;  // NaN without fisher
  double p_value;    // NaN without fisher
  std::size_t dropped;  // perfectly correlated pairs left out of the Fisher average
  bool ties;            // some rank column holds tied values (Spearman form only)
  std::size_t subjects;
  std::size_t raters;
};

// ns x nr row-major ratings, NaN = missing (listwise deletion).
Result<MeanPairwiseCorrelation> mean_pairwise_cor(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                                  bool fisher);
Result<MeanPairwiseCorrelation> mean_pairwise_rho(std::span<const double> ratings, std::size_t ns, std::size_t nr,
                                                  bool fisher);

}  // namespace ortavel_core::reliability
