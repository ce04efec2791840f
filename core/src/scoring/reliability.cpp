/*
 * Computes one reliability per trait dimension from posterior means and standard deviations.
 * empirical_reliability_device validates the shapes and values, then hands over to the dispatcher,
 * which tries the GPU and otherwise spreads the dimensions over CPU workers. The per-dimension
 * routine makes two passes over the persons, one for the mean and one for the squared deviations
 * and squared standard deviations.
 */
#include "scoring/reliability.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "gpu/notice.hpp"
#include "gpu/runtime.hpp"
#include "gpu/scoring_reliability.hpp"
#include "lib/checked.hpp"
#include "lib/interrupt.hpp"
#include "parallel.hpp"

namespace ortavel_core::scoring {

namespace {

constexpr std::string_view kReliabilityNotice =
    "vozo-ortavel: GPU empirical reliability requested but no usable GPU adapter was found, the request exceeds "
    "GPU bounds, or f32 arithmetic produced an invalid result; falling back to the CPU implementation.";

}  // namespace

// Does no checking of its own and expects validated input. Both variances divide by n, not n - 1.
// For means 1 and 3 with standard deviations 0.5 and 0.5, var = 1 and mse = 0.25, which gives 1 /
// 1.25 = 0.8.
double empirical_reliability_for_dimension(std::span<const double> theta_eap, std::span<const double> theta_sd,
                                           std::size_t n_persons, std::size_t n_dims, std::size_t d) {
  const double n = static_cast<double>(n_persons);
  double sum = 0.0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(n_dims > 1 ? 16 : 1);  // strided reads miss the cache
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    sum += theta_eap[p * n_dims + d];
  }
  const double mean = sum / n;
  double ss = 0.0, s2 = 0.0;
  for (std::size_t p = 0; p < n_persons; ++p) {
    check_interrupt_every(tick, period);
    const double dev = theta_eap[p * n_dims + d] - mean;
    ss += dev * dev;
    const double sd = theta_sd[p * n_dims + d];
    s2 += sd * sd;
  }
  const double var = ss / n, mse = s2 / n;
  const double denom = var + mse;
  // The denominator is 0 when all means are equal and all standard deviations are 0; the ratio is
  // then undefined.
  return denom > 0.0 ? var / denom : std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> dispatch_empirical_reliability_device(std::span<const double> theta_eap,
                                                          std::span<const double> theta_sd, std::size_t n_persons,
                                                          std::size_t n_dims, Device device) {
  if (gpu::adapter_allowed(device))
    if (auto gpu = gpu_scoring::empirical_reliability_gpu(theta_eap, theta_sd, n_persons, n_dims))
      return std::move(*gpu);
  if (device == Device::Gpu) gpu::write_notice(kReliabilityNotice);
  std::vector<double> out(n_dims);
  // Work is split by dimension, so each worker writes its own entries of out and the sums for a
  // dimension are always added in person order, whatever the worker count.
  auto fill = [&](std::size_t first, std::size_t end) {
    for (std::size_t d = first; d < end; ++d)
      out[d] = empirical_reliability_for_dimension(theta_eap, theta_sd, n_persons, n_dims, d);
  };
  const std::size_t workers = worker_count(n_dims);
  if (workers <= 1) fill(0, n_dims);
  else for_chunks(n_dims, workers, fill, "reliability CPU worker panicked");
  return out;
}

Result<std::vector<double>> empirical_reliability_device(std::span<const double> theta_eap,
                                                         std::span<const double> theta_sd, std::size_t n_persons,
                                                         std::size_t n_dims, Device device) {
  OV_TRY(const std::size_t n_cells,
         checked_mul_usize(n_persons, n_dims, "n_persons * n_dims overflows for empirical reliability"));
  if (theta_eap.size() != n_cells || theta_sd.size() != n_cells)
    return fail("theta_eap/theta_sd must be n_persons x n_dims");
  // A single person has no spread between means, so var would be 0 whatever the data.
  if (n_persons < 2) return fail("empirical reliability needs n_persons >= 2");
  // Needs its own test, since empty spans match a cell count of 0.
  if (n_dims == 0) return fail("empirical reliability needs n_dims >= 1");
  unsigned tick = 0;
  for (double v : theta_eap) {
    check_interrupt_every(tick, interrupt_period(1));
    if (!std::isfinite(v)) return fail("theta_eap values must be finite");
  }
  for (double v : theta_sd) {
    check_interrupt_every(tick, interrupt_period(1));
    // The sign must be checked here, because squaring would hide a negative standard deviation.
    if (!std::isfinite(v) || v < 0.0) return fail("theta_sd values must be finite and non-negative");
  }
  return dispatch_empirical_reliability_device(theta_eap, theta_sd, n_persons, n_dims, device);
}

}  // namespace ortavel_core::scoring
