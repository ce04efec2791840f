// Kernel-smoothed nonparametric option characteristic curves over rank-based normal abilities.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "result.hpp"

namespace ortavel_core::ksirt {

enum class KsirtKernel { Gaussian, Quadratic, Uniform };

struct KsirtItem {
  std::vector<double> options;            // distinct values, ascending
  std::vector<std::vector<double>> occ;   // one row of Q grid values per option
  std::vector<double> expected;           // Q values
};

struct KsirtOutput {
  std::vector<double> theta;
  std::vector<double> grid;
  std::vector<double> bandwidth;
  std::vector<KsirtItem> items;
  std::vector<double> expected_total;
};

// The counts and the evaluation-point cap of ksirt, from the sizes alone (the entry checks them before it
// copies the rows).
Status check_sizes(std::size_t n_subjects, std::size_t n_items, std::size_t nevalpoints);

Result<KsirtOutput> ksirt(const std::vector<std::vector<double>>& rows, KsirtKernel kernel, std::size_t nevalpoints,
                          const std::optional<std::vector<double>>& bandwidth);

}  // namespace ortavel_core::ksirt
