// Uniform SIBTEST: per studied item, group differences of the studied-item mean within valid-score
// strata, adjusted by Kelley-regressed true scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::dif {

struct SibtestConfig {
  double fdr_q = 0.05;
  std::size_t j_min = 5;
};

struct SibtestRow {
  std::size_t item = 0;
  double beta_uni = 0.0;
  double se_beta = 0.0;
  double b_uni = 0.0;
  double p_value = 0.0;
  double alpha_ref = 0.0;
  double alpha_focal = 0.0;
  std::size_t n_strata_used = 0;
  bool flagged_bh = false;
};

Result<std::vector<SibtestRow>> sibtest(std::span<const std::uint8_t> y, std::span<const std::uint8_t> group,
                                        std::size_t n_persons, std::size_t n_items, const SibtestConfig& config);

}  // namespace ortavel_core::dif
