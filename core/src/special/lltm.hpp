// Linear logistic test model: Rasch items whose easiness is a linear combination of basic parameters,
// fitted by marginal EM over a standard normal ability, with a likelihood-ratio test against the free
// Rasch model; and the two small dense routines it uses (also used by logistic-regression DIF).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::lltm {

// Forward Gaussian elimination with partial pivoting on the leading n x n block of `rows` (modified
// in place); false at the first pivot whose magnitude is below tol (a NaN pivot passes).
bool gram_full_rank(std::vector<std::vector<double>>& rows, std::size_t n, double tol);

// Gauss-Jordan solve of a x = b (n = b.size()); nothing when a pivot magnitude is below 1e-12.
std::optional<std::vector<double>> solve_small_checked(std::vector<std::vector<double>> a, std::vector<double> b);

struct LltmConfig {
  std::size_t max_iter = 500;
  double tol = 1e-6;
  double ridge = 0.001;
  std::size_t newton_iter = 25;
  bool fit_intercept = true;
  bool compute_lr = true;
};

struct LltmEmResult {
  std::vector<double> coef;
  std::vector<double> b;
  std::vector<double> theta;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
};

struct LltmFit {
  std::vector<double> eta;
  double intercept = 0.0;
  std::vector<double> b;
  std::vector<double> theta;
  std::vector<double> loglik_trace;
  std::size_t n_iter = 0;
  bool converged = false;
  std::size_t n_parameters = 0;
  double loglik_rasch = 0.0;
  double lr_stat = 0.0;
  std::size_t lr_df = 0;
  double lr_p = 0.0;
};

Status validate(std::span<const double> y, std::span<const bool> observed, std::span<const double> q_design,
                std::size_t n_persons, std::size_t n_items, std::size_t n_basic, const LltmConfig& cfg);

// Design matrix, n_items x n_cols row-major (column 0 the intercept when requested).
std::vector<double> build_design(std::span<const double> q_design, std::size_t n_items, std::size_t n_basic,
                                 bool fit_intercept, std::size_t& n_cols);

// The marginal EM over `design` (n_items x n_cols): fails only where the objective at the start is not finite.
Result<LltmEmResult> run_em_lltm(std::span<const double> y, std::span<const bool> observed,
                                 std::span<const double> design, std::size_t n_persons, std::size_t n_items,
                                 std::size_t n_cols, const LltmConfig& cfg);

Result<LltmFit> fit_lltm(std::span<const double> y, std::span<const bool> observed, std::span<const double> q_design,
                         std::size_t n_persons, std::size_t n_items, std::size_t n_basic, const LltmConfig& cfg);

}  // namespace ortavel_core::lltm
