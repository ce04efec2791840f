// Unrotated MINRES (unweighted least squares) factor extraction, the factor-analytic greatest lower
// bound and one-factor omega total, each from a correlation matrix or from complete raw data.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ortavel_core::factor {

struct MinresFaResult {
  std::vector<double> loadings;  // p x nf row-major, unrotated, non-negative column sums
  std::vector<double> uniquenesses;
  std::vector<double> communalities;  // row sums of squared loadings
  double objective = 0.0;
  double kkt_violation = 0.0;
  std::size_t n_iter = 0;
  bool converged = false;
};

struct GlbFaResult {
  std::vector<double> communalities;
  double glb = 0.0;
  std::size_t nf = 0;
  bool converged = false;  // both MINRES fits (one factor, then nf) converged
};

struct OmegaTotal1fResult {
  MinresFaResult fit;
  double omega_total = 0.0;
};

// Finite, unit diagonal, symmetric, entries in [-1, 1] (all within 1e-8); `name` prefixes messages.
Status validate_corr(std::span<const double> r, std::size_t p, std::string_view name);

Result<MinresFaResult> minres_fa_corr(std::span<const double> r, std::size_t p, std::size_t nf);
Result<MinresFaResult> minres_fa_data(std::span<const double> data, std::size_t n, std::size_t p, std::size_t nf);
Result<GlbFaResult> glb_fa_corr(std::span<const double> r, std::size_t p);
Result<GlbFaResult> glb_fa_data(std::span<const double> data, std::size_t n, std::size_t p);
Result<OmegaTotal1fResult> omega_total_1f_corr(std::span<const double> r, std::size_t p);
Result<OmegaTotal1fResult> omega_total_1f_data(std::span<const double> data, std::size_t n, std::size_t p);

// Checks of a raw-data form (overflow, length, finiteness, n >= 3) and its Pearson correlations.
Result<std::vector<double>> data_correlations(std::span<const double> data, std::size_t n, std::size_t p,
                                              std::string_view name, std::string_view finite_message);

}  // namespace ortavel_core::factor
