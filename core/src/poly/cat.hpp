// Adaptive-test simulation with a unidimensional polytomous bank: maximum-information (or random)
// item choice at the current EAP estimate, responses drawn at the true trait value, EAP rescoring
// after every item, stop on posterior sd < se_threshold after min_items or at max_items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::poly {

struct PolyCatResult {
  std::vector<double> theta_eap;
  std::vector<double> theta_sd;
  std::vector<std::size_t> n_used;
};

// One LCG stream for the call, started at max(seed, 1).
Result<PolyCatResult> poly_cat_simulate(std::span<const double> true_theta, std::span<const double> slope,
                                        std::span<const double> cat_params, std::size_t n_items, std::size_t n_cat,
                                        double se_threshold, PolyModel model, std::size_t q_theta,
                                        std::size_t min_items, std::size_t max_items, bool adaptive,
                                        std::uint64_t seed);

}  // namespace ortavel_core::poly
