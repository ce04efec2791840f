// Selection utility under the bivariate normal model: Taylor-Russell success ratio and the
// Brogden-Cronbach-Gleser utility gain.
#pragma once

#include "result.hpp"

namespace ortavel_core::utility {

struct TaylorRussellResult {
  double success_ratio = 0.0;
  double base_rate = 0.0;
  double q_joint = 0.0;
};

struct SelectionUtilityResult {
  double xc = 0.0;
  double ux = 0.0;
  double pux = 0.0;
  double utility_gain = 0.0;
};

Result<TaylorRussellResult> taylor_russell(double rxy, double sr, double br);
Result<SelectionUtilityResult> selection_utility(double n, double sdy, double rxy, double sr, double cost_total,
                                                 double period);

}  // namespace ortavel_core::utility
