// Vuong's test for two non-nested models from casewise log-likelihoods.
#pragma once

#include <cstddef>
#include <span>

#include "result.hpp"

namespace ortavel_core::fitstats {

struct VuongResult {
  double z = 0.0;
  double p_two_sided = 0.0;
  double omega = 0.0;
  double mean_diff = 0.0;
};

Result<VuongResult> vuong_nonnested(std::span<const double> loglik_a, std::span<const double> loglik_b,
                                    std::size_t k_a, std::size_t k_b, bool bic_correction);

}  // namespace ortavel_core::fitstats
