// Information-matrix tools: covariance (inverse or eigen pseudo-inverse) of a Hessian, standard errors
// from a covariance, the second-order (positive-definiteness) test, and the assembly of a
// finite-difference Hessian from objective samples taken at prescribed offsets. Square matrices are
// flat row-major sequences of n*n values.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::inference {

struct SymmetricEigenPairs {
  std::vector<double> eigenvalues;   // n values in the order of the diagonal positions (not sorted)
  std::vector<double> eigenvectors;  // n x n, column k is the unit eigenvector of eigenvalue k
};

// Cyclic Jacobi with full row and column rotations (at most 64 sweeps, off-diagonal threshold 1e-14).
Result<SymmetricEigenPairs> jacobi_symmetric_eigen(std::span<const double> matrix, std::size_t n);

// Inverse by Gauss-Jordan with partial pivoting, symmetrised; when a pivot falls below 1e-12 the
// eigen pseudo-inverse keeping eigenvalues with |lambda| > rcond * max |lambda|.
Result<std::vector<double>> vcov_from_hessian(std::span<const double> hessian, std::size_t n, double rcond);

// sqrt of each diagonal entry; a finite entry <= 0 gives 0, a non-finite one passes through.
Result<std::vector<double>> standard_errors_from_vcov(std::span<const double> vcov, std::size_t n);

struct SecondOrderTest {
  bool passed = false;             // every eigenvalue strictly greater than tol
  double min_eigenvalue = 0.0;
  std::vector<double> eigenvalues;  // ascending
};
Result<SecondOrderTest> second_order_test(std::span<const double> hessian, std::size_t n, double tol);

// Objective samples around an estimate x with step h: base = f(x), diag_plus/minus[i] = f(x +- h e_i),
// off_pp/pm/mp/mm[p] = f(x +- h e_i +- h e_j) for the pair i < j at packed position p (pairs by rows
// of the strict upper triangle).
struct HessianSamples {
  double base = 0.0;
  std::span<const double> diag_plus, diag_minus, off_pp, off_pm, off_mp, off_mm;
};
Result<std::vector<double>> finite_difference_hessian(std::size_t n, double step, const HessianSamples& samples);

}  // namespace ortavel_core::inference
