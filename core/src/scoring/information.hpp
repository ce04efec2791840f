// Fisher information of every item of a frozen latent-space bank, and test information per trait
// dimension, at given (theta, xi) points: a^2 P (1 - P) with the item's own logit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lib/options.hpp"
#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::scoring {

struct BankInformation {
  std::vector<double> item_info;  // n_points x n_items, point-major
  std::vector<double> test_info;  // n_points x n_dims, point-major
};

// theta: n_points x n_dims, xi: n_points x latent_dim (also for MIRT, where it does not matter).
Result<BankInformation> bank_information_device(const BankView& bank, std::span<const double> theta,
                                                std::span<const double> xi, std::size_t n_points, Device device);

// The GPU attempt (device Gpu or Auto, notice for Gpu on a decline), then the CPU pass over worker
// threads. Inputs must already be validated; it does not fail.
BankInformation dispatch_information_device(const BankView& bank, std::span<const double> theta,
                                            std::span<const double> xi, std::size_t n_points, std::size_t n_items,
                                            Device device);

// CPU pass only: points split over worker threads; results do not depend on the split.
BankInformation bank_information_cpu_reduce(const BankView& bank, std::span<const double> theta,
                                            std::span<const double> xi, std::size_t n_points);

// Information of every item at one point (theta: n_dims values, xi_mean: latent_dim values).
Result<std::vector<double>> cat_item_information_device(const BankView& bank, std::span<const double> theta,
                                                        std::span<const double> xi_mean, Device device);

}  // namespace ortavel_core::scoring
