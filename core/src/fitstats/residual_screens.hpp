// Descriptive residual screens on caller-computed numbers (person leniency, Yen's Q3) and the
// backward-elimination test-characteristic-curve drift screen of two calibrations.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "fitstats/m2_kernels.hpp"

namespace ortavel_core::fitstats {

// The vectors hold one entry per person. The three scalars cover persons with n_observed above 0
// and stay 0 when there are none.
struct LeniencyResult {
  std::vector<double> residual, observed_mean, expected_mean;
  std::vector<std::size_t> n_observed;
  double mean = 0.0, sd = 0.0, abs_p95 = 0.0;
};

Result<LeniencyResult> leniency_residuals(std::span<const double> y, std::span<const bool> observed,
                                          std::span<const double> prob, std::size_t n_persons);

// q3 lists the pairs i < j row by row: with four items, (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
// The summaries are NaN when no pair qualifies.
struct DimensionalityResult {
  std::vector<double> q3;
  double q3_max_abs = 0.0, q3_mean_abs = 0.0, mean_abs_residual_cross_product = 0.0;
};

Result<DimensionalityResult> dimensionality_residuals(std::span<const double> resid, std::size_t n_persons,
                                                      std::size_t n_items);

// removed holds item indices in order of removal. termination_reason points to a string literal,
// so nobody frees it.
struct TccDriftResult {
  std::vector<std::size_t> removed;
  std::vector<double> area_trace;
  const char* termination_reason = "";
  std::size_t iterations = 0;
  std::size_t max_iterations = 0;
};

Result<TccDriftResult> tcc_drift(const scoring::BankView& old_bank, const scoring::BankView& new_bank,
                                 const scoring::PriorSpec& prior, std::size_t q_theta, const XiRule& rule,
                                 double threshold);

}  // namespace ortavel_core::fitstats
