// Generalizability and decision studies for fully crossed balanced designs (p x i and p x i x o), and
// the Kane-Brennan dependability index for a cut score.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::gtheory {

struct GTheoryDStudyRow {
  std::size_t n_i_prime;
  std::size_t n_o_prime;  // 1 in the one-facet design
  double rel_error_var;
  double abs_error_var;
  double generalizability;  // NaN when its denominator is <= 1e-12
  double dependability;
};

// Component lists in the order (p, i, pi) or (p, i, o, pi, po, io, pio).
struct GTheoryResult {
  std::vector<GTheoryDStudyRow> d_study;
  std::vector<double> df, ss, ms, var_raw, var;
};
using GTheoryPiResult = GTheoryResult;
using GTheoryPioResult = GTheoryResult;

struct PhiLambdaResult {
  std::vector<double> phi;
  double grand_mean;
  std::vector<double> var;  // clamped p, i, pi
  double var_xbar;
  double signal;
};

// x: n_p x n_i row-major scores.
Result<GTheoryPiResult> gtheory_pi(std::span<const double> x, std::size_t n_p, std::size_t n_i,
                                   std::span<const std::size_t> n_i_prime);
// x[p n_i n_o + i n_o + o]; n_prime: D-study pairs (n_i', n_o').
Result<GTheoryPioResult> gtheory_pio(std::span<const double> x, std::size_t n_p, std::size_t n_i, std::size_t n_o,
                                     std::span<const std::pair<std::size_t, std::size_t>> n_prime);
Result<PhiLambdaResult> phi_lambda(std::span<const double> x, std::size_t n_p, std::size_t n_i,
                                   std::span<const std::size_t> n_i_prime, double lambda);

}  // namespace ortavel_core::gtheory
