// M2 of a conditional-likelihood Rasch model: moments conditional on the raw score, from
// elementary symmetric functions in log space, with the score distribution taken as observed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "fitstats/m2_kernels.hpp"

namespace ortavel_core::fitstats {

// L_r = ln gamma_r(exp(x)), r = 0..len(x).
std::vector<double> log_elementary_symmetric(std::span<const double> x);

// (n_items + 1) x n_sets, score-major: P(every item of the set is 1 | raw score r).
Result<std::vector<double>> rasch_conditional_set_probabilities(std::span<const double> easiness,
                                                                const std::vector<std::vector<std::size_t>>& sets);

Result<M2Result> m2_cmle_rasch(std::span<const double> y, std::span<const bool> observed, std::size_t n_persons,
                               std::span<const double> item_easiness);

}  // namespace ortavel_core::fitstats
