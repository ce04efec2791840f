// Bradley-Terry worths by minorization-maximization: the plain model from win counts, and the
// additive ties model with a common tie parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ranking/worths.hpp"
#include "result.hpp"

namespace ortavel_core::scaling {

// wins: row-major n x n, wins[i*n + j] = times i beat j. Re-centres the log-worths every update and
// stops when their L1 change is at most tol * n.
Result<BradleyTerryResult> bradley_terry_mm(std::span<const double> wins, std::size_t n, double alpha,
                                            std::size_t max_iter, double tol);

struct BrattResult {
  std::vector<double> alpha;  // worths, alpha[ref_index] == ref_value
  double alpha0 = 0.0;        // tie parameter on the same scale
  std::uint64_t iterations = 0;
  double log_likelihood = 0.0;
};

// P(i beats j) = a_i / (a_i + a_j + a_0), P(tie) = a_0 / (a_i + a_j + a_0); ties symmetric.
Result<BrattResult> bratt_mm(std::span<const double> wins, std::span<const double> ties, std::size_t n,
                             std::size_t ref_index, double ref_value, std::size_t max_iter, double tol);

}  // namespace ortavel_core::scaling
