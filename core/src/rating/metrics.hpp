// Forecast metrics of probability forecasts of binary outcomes: binomial deviance, root mean
// squared error and mean absolute error, times 100, optionally relative to the constant 0.5 forecast.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::scaling {

// act: nr outcomes; pred: nr x np forecasts, row-major; NaN marks a missing value in either.
// Returns np x 3 values, row-major: (bdev, mse, mae) per column; forecasts are clamped to
// [cap_lo, cap_hi] inside the deviance only.
Result<std::vector<double>> metrics_rating(std::span<const double> act, std::span<const double> pred, std::size_t nr,
                                           std::size_t np, double cap_lo, double cap_hi, bool scale);

}  // namespace ortavel_core::scaling
