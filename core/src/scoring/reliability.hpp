// Empirical (marginal) EAP reliability of each trait dimension: the variance of the posterior means
// over persons divided by that variance plus the mean posterior variance.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"

namespace ortavel_core::scoring {

// theta_eap and theta_sd are person-major n_persons x n_dims; one value per dimension (NaN when the
// denominator is not positive).
Result<std::vector<double>> empirical_reliability_device(std::span<const double> theta_eap,
                                                         std::span<const double> theta_sd, std::size_t n_persons,
                                                         std::size_t n_dims, Device device);

// After validation: the GPU pass (Gpu, Auto) or, on a decline or for Cpu, the CPU pass over dimensions.
std::vector<double> dispatch_empirical_reliability_device(std::span<const double> theta_eap,
                                                          std::span<const double> theta_sd, std::size_t n_persons,
                                                          std::size_t n_dims, Device device);

double empirical_reliability_for_dimension(std::span<const double> theta_eap, std::span<const double> theta_sd,
                                           std::size_t n_persons, std::size_t n_dims, std::size_t d);

}  // namespace ortavel_core::scoring
