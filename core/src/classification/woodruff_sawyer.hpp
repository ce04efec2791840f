// Livingston's criterion-referenced correlation, Woodruff-Sawyer pass/fail consistency from half
// tests, and the bivariate normal upper-orthant probability.
#pragma once

#include <span>

#include "result.hpp"

namespace ortavel_core::utility {

// P(X > h, Y > k) for a standard bivariate normal pair with correlation rho (sqrt(1 - rho^2) >= 1e-4).
double bvn_upper(double h, double k, double rho);

}  // namespace ortavel_core::utility

namespace ortavel_core::classification {

struct WsResult {
  double pass_rate = 0.0, phi_half = 0.0, theta_half = 0.0, phi = 0.0, theta = 0.0;
  double pi00 = 0.0, pi01 = 0.0, pi11 = 0.0;
};

Result<double> livingston_correlation(std::span<const double> x, std::span<const double> y, double cut_x,
                                      double cut_y);
Result<WsResult> woodruff_sawyer_sb(std::span<const double> counts);
Result<WsResult> woodruff_sawyer_normal(double mean, double sd, double cut, double r_half);

}  // namespace ortavel_core::classification
