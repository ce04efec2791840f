// Empirical-Bayes shrinkage of Mantel-Haenszel D-DIF estimates toward a normal prior across items,
// with posterior probabilities of the signed ETS categories C-, B-, A, B+, C+.
#pragma once

#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::dif {

struct EbDifResult {
  std::vector<double> weight;
  std::vector<double> post_mean;
  std::vector<double> post_var;
  std::vector<double> cat_probs;  // n x 5, row-major
  double mu = 0.0;
  double tau2 = 0.0;
  double tau2_raw = 0.0;
};

Result<EbDifResult> eb_mh_dif(std::span<const double> mh, std::span<const double> se);

}  // namespace ortavel_core::dif
