// One gradient-projection rotation start (orthogonal Cayley steps or oblique normalised steps) with
// Barzilai-Borwein trial steps and a nonmonotone Armijo line search.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "result.hpp"
#include "rotation/criteria.hpp"
#include "rotation/matrix.hpp"

namespace ortavel_core::rotation {

// Declares the interface of a single rotation start: optimize_start takes loadings, a criterion, a
// mode and a starting rotation and returns one StartSolution, while the projected gradients and
// the step rule can also be called on their own.
enum class RotationMode { Orthogonal, Oblique };

struct OptimizerOptions {
  std::size_t max_iter = 500;
  double tolerance = 1e-6;
  // A trial is compared with the maximum of this many recent values; with 1, each accepted step
  // must lower the criterion.
  std::size_t function_window = 10;
  std::size_t max_line_search = 30;
};

struct StartSolution {
  Matrix loadings;
  Matrix rotation;
  Matrix factor_correlation;
  const char* termination_reason = "";
  std::size_t start_index = 0;
  double criterion_value = 0.0;
  double gradient_norm = 0.0;
  // Accepted steps up to the returned point, fewer than were taken if an earlier, better point was
  // restored.
  std::size_t iterations = 0;
  bool converged = false;
};

Matrix orthogonal_gradient(const Matrix& a, std::size_t p, std::size_t m, const Matrix& t, const Matrix& gq);
Matrix oblique_gradient(const Matrix& l, const Matrix& tinv, std::size_t p, std::size_t m, const Matrix& t,
                        const Matrix& gq);
double bb_step(const Matrix& t, const Matrix* t_prev, const Matrix& gp, const Matrix* gp_prev, double alpha);

Result<StartSolution> optimize_start(const Matrix& a, std::size_t p, std::size_t m, const RotationCriterion& c,
                                     RotationMode mode, Matrix t0, const OptimizerOptions& opt,
                                     std::size_t start_index);

}  // namespace ortavel_core::rotation
