// Nonparametric dimensionality checks of dichotomous items: confirmatory DETECT and DIMTEST.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::detect {

struct DetectResult {
  std::vector<std::size_t> pair_i;
  std::vector<std::size_t> pair_j;
  std::vector<double> ccov;
  double detect = 0.0;
  double assi = 0.0;
  double ratio = 0.0;
  double madcov100 = 0.0;
  double mcov100 = 0.0;
  std::size_t n_pairs = 0;
};

struct DimtestResult {
  std::vector<std::int64_t> retained_pt_scores;
  double t = 0.0;
  double t_l = 0.0;
  double t_b = 0.0;
  double p_value = 0.0;
  std::size_t groups_used = 0;
  std::size_t n_discarded = 0;
};

// Conditional covariance of columns a and b (stride n_items in x) given scores, persons in `order`.
double ccov_sum_score_presorted(std::span<const std::int64_t> scores, std::span<const double> x,
                                std::size_t n_items, std::size_t a, std::size_t b,
                                const std::vector<std::size_t>& order, std::size_t n);

Result<DetectResult> detect_analysis(std::span<const double> x, std::size_t n_persons, std::size_t n_items,
                                     std::span<const std::int64_t> cluster);
Result<DimtestResult> dimtest(std::span<const double> x, std::size_t n_persons, std::size_t n_items,
                              std::span<const std::size_t> at1, std::span<const std::size_t> at2);

}  // namespace ortavel_core::detect
