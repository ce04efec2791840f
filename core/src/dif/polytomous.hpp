// DIF for items scored in several categories, stratified on the observed total score: the
// generalized Mantel-Haenszel statistic (nominal categories) and the Mantel ordinal statistic with
// the standardized mean difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::dif {

struct GmhDifRow {
  std::size_t item = 0;
  double chi2 = 0.0;
  double p_value = 0.0;
  std::size_t df = 0;
  std::size_t n_strata_used = 0;
};

struct MantelSmdRow {
  std::size_t item = 0;
  double chi2 = 0.0;
  double p_value = 0.0;
  double smd = 0.0;
  std::size_t n_strata_used = 0;
};

Result<std::vector<GmhDifRow>> gmh_dif(std::span<const std::int64_t> y, std::span<const std::uint8_t> group,
                                       std::size_t n_persons, std::size_t n_items);

Result<std::vector<MantelSmdRow>> mantel_smd_dif(std::span<const std::int64_t> y, std::span<const std::uint8_t> group,
                                                 std::size_t n_persons, std::size_t n_items);

}  // namespace ortavel_core::dif
