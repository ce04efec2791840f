// Raju's signed and unsigned areas between the reference and focal item curves of two calibrations,
// with delta-method standard errors and two-sided normal tests.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::dif {

struct RajuAreaResult {
  std::vector<double> h;
  std::vector<double> se;
  std::vector<double> z;
  std::vector<double> p_value;
  std::vector<std::size_t> dif_items;
  bool signed_area = false;
};

struct RajuGroup {
  std::span<const double> a, b, se_a, se_b, cov_ab;
};

Result<RajuAreaResult> raju_area(const RajuGroup& ref, const RajuGroup& foc, std::optional<std::span<const double>> guess,
                                 double alpha, bool signed_area);

}  // namespace ortavel_core::dif
