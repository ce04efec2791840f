// Mokken scale analysis: Loevinger's H coefficients with Z statistics and the automated item
// selection procedure (search normal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::mokken {

struct PairwiseCovariances {
  std::vector<double> cov;      // J x J, divisor N - 1
  std::vector<double> cov_max;  // J x J, comonotone (largest attainable) covariances
};

struct SubsetScalability {
  std::vector<double> hi;
  std::vector<double> zi;
  double h = 0.0;
  double z = 0.0;
};

struct CoefHResult {
  std::vector<double> hij;  // J x J, NaN diagonal
  std::vector<double> hi;
  std::vector<double> zij;  // J x J, NaN diagonal
  std::vector<double> zi;
  double h = 0.0;
  double z = 0.0;
};

Status validate(std::span<const std::int64_t> x, std::size_t n, std::size_t j);
Result<PairwiseCovariances> pairwise(std::span<const std::int64_t> x, std::size_t n, std::size_t j);
SubsetScalability h_subset(const std::vector<double>& cov, const std::vector<double>& cov_max, std::size_t j,
                           const std::vector<std::size_t>& items, std::size_t n);
Result<CoefHResult> coef_h(std::span<const std::int64_t> x, std::size_t n, std::size_t j);
Result<std::vector<std::uint32_t>> aisp(std::span<const std::int64_t> x, std::size_t n, std::size_t j, double c,
                                        double alpha);

}  // namespace ortavel_core::mokken
