// Hanson-Brennan decision accuracy and consistency under the beta compound-binomial model.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "classification/beta_true.hpp"
#include "result.hpp"

namespace ortavel_core::classification {

struct HansonBrennanResult {
  double lords_k = 0.0;
  std::array<double, 4> true_score_moments{};
  double lower = 0.0, upper = 1.0, alpha = 0.0, beta = 0.0;
  DecisionIndexes indexes;
  bool used_two_parameter = false;
};

// Lord's two-term compound-binomial probability of an observed score below cut at true proportion p.
double hb_fail_cdf(std::size_t cut, std::size_t n_items, double lords_k, double p);

Result<HansonBrennanResult> hb_indexes(std::size_t n_items, std::size_t cut, const std::array<double, 4>& moments,
                                       bool used_two_parameter, double lords_k, double lower, double upper,
                                       double alpha, double beta);
Result<HansonBrennanResult> hanson_brennan(std::span<const double> scores, std::size_t n_items, std::size_t cut,
                                           bool two_parameter, double reliability);
Result<HansonBrennanResult> hanson_brennan_from_params(std::size_t n_items, std::size_t cut, double lords_k,
                                                       double lower, double upper, double alpha, double beta);

}  // namespace ortavel_core::classification
