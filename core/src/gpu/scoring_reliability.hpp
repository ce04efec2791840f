// GPU empirical-reliability pass: one reliability per trait dimension, or no value when it declines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ortavel_core::gpu_scoring {

std::optional<std::vector<double>> empirical_reliability_gpu(std::span<const double> theta_eap,
                                                             std::span<const double> theta_sd,
                                                             std::size_t n_persons, std::size_t n_dims);

}  // namespace ortavel_core::gpu_scoring
