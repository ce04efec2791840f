// Single-administration mastery indices: Subkoviak's agreement coefficient and Livingston's K2.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::classification {

struct SubkoviakResult {
  // Either the caller's value or the KR-21 estimate clamped to [0, 1].
  double alpha = 0.0;
  std::vector<double> p_hat;
  // Entry i belongs to scores[i], as in p_hat, and is that person's chance of landing in the same
  // category twice.
  std::vector<double> per_person;
  double agreement = 0.0;
  double chance_agreement = 0.0;
  double kappa = 0.0;
};

struct LivingstonK2Result {
  double mean = 0.0;
  // Divides by the number of scores, not one less.
  double var = 0.0;
  double msd = 0.0;
  // One projected coefficient per entry of n_lengths, in that order.
  std::vector<double> k2;
};

Result<SubkoviakResult> subkoviak_agreement(std::span<const double> scores, std::size_t n_items,
                                            std::span<const double> cuts, std::optional<double> alpha);
Result<LivingstonK2Result> livingston_k2(std::span<const double> scores, double cut, double reliability,
                                         std::span<const double> n_lengths);

}  // namespace ortavel_core::classification
