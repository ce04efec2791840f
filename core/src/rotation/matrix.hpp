// Small dense row-major matrix kernels for factor rotation and the seeded random start matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ortavel_core::rotation {

using Matrix = std::vector<double>;

Matrix matmul(const Matrix& a, std::size_t n, std::size_t k, const Matrix& b, std::size_t m);
Matrix crossprod(const Matrix& a, const Matrix& b, std::size_t n, std::size_t p, std::size_t q);
Matrix transpose(const Matrix& a, std::size_t r, std::size_t c);
Matrix identity(std::size_t n);
Result<Matrix> inverse(const Matrix& a, std::size_t n);
// (log det M, M^-1) of a symmetric positive-definite matrix by Cholesky.
Result<std::pair<double, Matrix>> positive_logdet_inverse(const Matrix& m, std::size_t n);
Status normalize_columns(Matrix& t, std::size_t rows, std::size_t cols);
Status orthonormalize_columns(Matrix& t, std::size_t rows, std::size_t cols);
double orthogonality_error(const Matrix& t, std::size_t m);
Result<Matrix> cayley_step(const Matrix& t, const Matrix& g, std::size_t m, double alpha);
// (L = A (T^-1)^T, T^-1).
Result<std::pair<Matrix, Matrix>> oblique_pattern(const Matrix& a, std::size_t p, std::size_t m, const Matrix& t);
Result<Matrix> random_orthogonal(std::size_t m, std::uint64_t seed);
Result<Matrix> random_oblique(std::size_t m, std::uint64_t seed);

}  // namespace ortavel_core::rotation
