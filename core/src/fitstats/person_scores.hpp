// Fit statistics evaluated at caller-supplied person scores (theta and latent positions): binned
// residual item fit, infit/outfit mean squares, l_z / l_z* person fit and its resampled p-values.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"
#include "scoring/frame.hpp"

namespace ortavel_core::fitstats {

// Item logit a_i theta + b_i + L(xi, zeta_i) of item i at one person's trait value and latent row.
double bank_item_logit(const scoring::BankView& bank, std::size_t item, double theta, std::span<const double> xi);

struct ResidualItemFitResult {
  std::vector<double> max_abs_z, p_value;
  std::size_t n_bins = 0;
};

Result<ResidualItemFitResult> residual_item_fit(const scoring::BankView& bank, std::span<const double> y,
                                                std::span<const bool> observed, std::size_t n_persons,
                                                std::span<const double> theta, std::span<const double> xi,
                                                std::size_t n_bins);

struct InfitOutfitResult {
  std::vector<double> infit, outfit;
};

Result<InfitOutfitResult> infit_outfit(const scoring::BankView& bank, std::span<const double> y,
                                       std::span<const bool> observed, std::size_t n_persons,
                                       std::span<const double> theta, std::span<const double> xi);

struct PersonFitResult {
  std::vector<double> lz, lz_star;  // n_persons x n_dims
  std::vector<bool> flagged;
};

Result<PersonFitResult> person_fit(const scoring::BankView& bank, std::span<const double> y,
                                   std::span<const bool> observed, std::size_t n_persons,
                                   std::span<const double> theta, std::span<const double> xi,
                                   double flag_threshold, std::span<const double> prior_mean);

Result<std::vector<double>> person_fit_resampling(const scoring::BankView& bank, std::span<const double> y,
                                                  std::span<const bool> observed, std::size_t n_persons,
                                                  std::span<const double> theta, std::span<const double> xi,
                                                  std::span<const double> prior_mean, std::size_t n_replicates,
                                                  std::uint64_t seed);

}  // namespace ortavel_core::fitstats
