// GPU empirical-reliability pass: one reliability per trait dimension, or no value when it declines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gpu/limits.hpp"

namespace ortavel_core::gpu_scoring {

std::optional<std::vector<double>> empirical_reliability_gpu(std::span<const double> theta_eap,
                                                             std::span<const double> theta_sd, std::size_t n_persons,
                                                             std::size_t n_dims);

// The host-side steps of the pass (tests run them with other limits and read-back values):
// the lengths of theta_eap and theta_sd and the 32-bit counts, checked before the context is fetched;
bool reliability_request_ok(std::size_t n_eap, std::size_t n_sd, std::size_t n_persons, std::size_t n_dims);
// the buffer sizes, the workgroup count and the kernel's loops against the device's limits;
bool reliability_fits(std::size_t n_persons, std::size_t n_dims, const gpu::DeviceLimits& limits);
// the read-back values: an infinity, a value below 0 or above 1.000001 declines; values above 1
// become 1. A NaN is kept only for a dimension whose EAPs are all equal and whose SDs are all 0
// (the kernel's non-positive denominator); any other NaN is f32 overflow and declines.
std::optional<std::vector<double>> finish_reliability(std::vector<double> values, std::span<const double> theta_eap,
                                                      std::span<const double> theta_sd, std::size_t n_persons,
                                                      std::size_t n_dims);

}  // namespace ortavel_core::gpu_scoring
