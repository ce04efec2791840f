// Horn's parallel analysis (principal components) with mean or centile random benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::factor {

struct ParallelAnalysisResult {
  std::vector<double> eigenvalues;
  std::vector<double> random_eigenvalues;
  std::vector<double> bias;
  std::vector<double> adjusted_eigenvalues;
  std::size_t retained = 0;
};

Result<ParallelAnalysisResult> parallel_analysis(std::span<const double> data, std::size_t n_persons,
                                                 std::size_t n_items, std::size_t n_iterations,
                                                 std::uint32_t centile, std::uint64_t seed);

// R's type-7 sample quantile; sorts x in place.
double type7_quantile(std::vector<double>& x, double q);

}  // namespace ortavel_core::factor
