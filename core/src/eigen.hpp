// Pearson correlation matrix of data columns and the symmetric eigen-decomposition (cyclic Jacobi).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::parallel {

// p x p row-major correlation matrix of the columns of the n x p row-major data (data.size() >= n*p),
// unit diagonal; fails on a non-finite or constant column and on a non-finite correlation.
Result<std::vector<double>> correlation_matrix(std::span<const double> data, std::size_t n, std::size_t p);

// The p x p correlation matrix of p data columns, and the work matrices of its eigen decomposition,
// against the common table budget before the data are read: three rows may bring any number of columns.
Status check_correlation_budget(std::size_t p);

}  // namespace ortavel_core::parallel

namespace ortavel_core::factor {

struct SymmetricEigen {
  std::vector<double> eigenvalues;   // p values, descending (stable: ties keep index order)
  std::vector<double> eigenvectors;  // p x p row-major; column c is the unit eigenvector of value c
};

// Cyclic Jacobi on a copy of the finite symmetric p x p row-major matrix m (at most 128 sweeps,
// off-diagonal tolerance 1e-12). Eigenvector signs are those produced by the rotations.
Result<SymmetricEigen> symmetric_eigen_desc(std::span<const double> m, std::size_t p);

// The eigenvalues alone (descending), by the same sweeps without the rotations' accumulation (at most
// 100 sweeps).
Result<std::vector<double>> symmetric_eigenvalues_desc(std::span<const double> m, std::size_t p);

}  // namespace ortavel_core::factor
