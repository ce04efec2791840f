// IRT-based classification accuracy and consistency: Lee's summed-score method and Rudner's normal
// approximation, both assembled into conditional and marginal indices per cut and for all cuts.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::classification {

struct ClassificationIndices {
  std::vector<double> per_cut_accuracy;
  std::vector<double> per_cut_consistency;
  double simultaneous_accuracy = 0.0;
  double simultaneous_consistency = 0.0;
  std::vector<double> conditional_accuracy;     // K x n_points, cut-major
  std::vector<double> conditional_consistency;  // K x n_points, cut-major
  std::vector<double> conditional_simultaneous_accuracy;
  std::vector<double> conditional_simultaneous_consistency;
};

// Standard normal distribution function by the Chebyshev erfc fit (fractional error below 1.2e-7).
double phi(double x);

Status validate_cuts(std::span<const double> cuts);
Result<std::vector<double>> validate_weights(std::span<const double> weights, std::size_t n_points);

using CategoryProbabilities = std::function<std::vector<double>(std::size_t, std::span<const double>)>;
// `point_cost`: the steps one point's category probabilities take (sets how often it checks Ctrl-C).
ClassificationIndices assemble(std::size_t n_points, std::span<const double> cuts, const std::vector<double>& w,
                               const CategoryProbabilities& pi, const std::function<double(std::size_t)>& tau,
                               std::size_t point_cost);

Result<ClassificationIndices> lee_classification(std::span<const double> probs, std::size_t n_points,
                                                 std::size_t n_items, std::span<const double> weights,
                                                 std::span<const double> cutscores);
Result<ClassificationIndices> rudner_classification(std::span<const double> theta, std::span<const double> sem,
                                                    std::span<const double> weights,
                                                    std::span<const double> cutscores);

}  // namespace ortavel_core::classification
