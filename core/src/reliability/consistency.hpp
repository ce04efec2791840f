// Internal-consistency reliability of a complete persons x items score matrix: Cronbach's alpha with
// Feldt's F interval, Guttman's lambdas with split-half bounds, and ten Berge and Zegers' mu series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::reliability {

// Coefficient alpha from the item covariance matrix (divisor n - 1).
Result<double> cronbach_alpha(std::span<const double> data, std::size_t n_persons, std::size_t n_items);

struct FeldtInterval {
  double alpha;
  double lower;
  double upper;
  double r_bar;  // mean inter-item correlation implied by alpha (Spearman-Brown)
  double df1;
  double df2;
};

// Feldt's exact-F confidence interval for a given alpha at the two-sided `level`.
Result<FeldtInterval> feldt_alpha_ci(std::size_t n_persons, std::size_t n_items, double alpha, double level);

struct GuttmanLambdas {
  double lambda1;
  double lambda2;
  double lambda3;
  double lambda4;  // largest split-half coefficient
  double lambda5;
  double lambda6;
  double beta;  // smallest split-half coefficient
  double mean_split;
  std::size_t n_splits;
  bool exhaustive;
};

// Guttman's lambda 1..6 on the item correlation matrix; the split statistics run over every split
// into halves of floor(p/2) items when their number fits n_sample_splits, else over that many splits
// drawn with the 64-bit LCG started from max(seed, 1).
Result<GuttmanLambdas> guttman_lambdas(std::span<const double> data, std::size_t n_persons, std::size_t n_items,
                                       std::size_t n_sample_splits, std::uint64_t seed);

// Split-half coefficient |4 C_AB / V_t| of the half `half` (item indices) of the p x p correlation matrix.
double split_rb(std::span<const double> r, std::size_t p, std::span<const std::size_t> half, double v_t);

struct TenBergeMu {
  double mu0;
  double mu1;
  double mu2;
  double mu3;
};

Result<TenBergeMu> tenberge_mu(std::span<const double> data, std::size_t n_persons, std::size_t n_items);

}  // namespace ortavel_core::reliability
