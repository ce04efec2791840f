// Marginal homogeneity of two raters' c x c count table (Bhapkar, Stuart-Maxwell) and the rater-bias
// test of the off-diagonal counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "result.hpp"

namespace ortavel_core::reliability {

struct BhapkarResult {
  double value;
  std::size_t df;
  double p_value;
  std::uint64_t subjects;
  std::size_t categories;
};

struct StuartMaxwellResult {
  double value;
  std::size_t df;
  double p_value;
  std::size_t dropped;      // categories with equal row and column totals, removed once
  std::uint64_t subjects;   // total of the reduced table
  std::size_t categories;   // categories kept
};

struct RaterBiasResult {
  double value;  // share of the disagreements above the diagonal
  double statistic;
  std::size_t df;
  double p_value;
  std::uint64_t subjects;
};

// table: c x c row-major counts (row = rater 1's category), 2 <= c <= 1000.
Result<BhapkarResult> bhapkar_mh(std::span<const double> table, std::size_t c);
Result<StuartMaxwellResult> stuart_maxwell_mh(std::span<const double> table, std::size_t c);
Result<RaterBiasResult> rater_bias(std::span<const double> table, std::size_t c);

}  // namespace ortavel_core::reliability
