// Sample size for testing Cohen's kappa of two raters on a dichotomous rating.
#pragma once

#include <cstdint>

#include "result.hpp"

namespace ortavel_core::reliability {

struct CohenKappaSampleSize {
  std::uint64_t n;  // required number of subjects, ceil(pre_ceil)
  double q1;        // large-sample variance factor under k1
  double q0;        // large-sample variance factor under k0
  double pre_ceil;
};

// Variance factor of kappa for the rater rates r1, r2, chance and observed agreement and the cells.
double ncohen_q(double r1, double r2, double p_e, double p_o, double p11, double p12, double p21, double p22);

// Subjects needed to test kappa = k0 against kappa = k1 at level alpha with the given power.
Result<CohenKappaSampleSize> n_cohen_kappa(double rate1, double rate2, double k1, double k0, double alpha,
                                           double power, bool twosided);

}  // namespace ortavel_core::reliability
