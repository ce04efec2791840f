// Breslow-Day test of a common odds ratio across the score strata of each item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dif/mantel_haenszel.hpp"
#include "result.hpp"

namespace ortavel_core::dif {

struct BreslowDayRow {
  std::size_t item = 0;
  double alpha_mh = 0.0;
  double chi2 = 0.0;
  double df = 0.0;
  double p_value = 0.0;
  std::size_t n_strata_used = 0;
  bool flagged_bh = false;
};

Result<std::vector<BreslowDayRow>> breslow_day_dif(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                                   std::size_t n_persons, std::size_t n_items,
                                                   const MhDifConfig& config);

}  // namespace ortavel_core::dif
