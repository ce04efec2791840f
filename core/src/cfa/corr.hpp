// Small dense tools for trait correlation matrices: the packed correlation vector, the lower Cholesky
// factor, the symmetric inverse with its log-determinant, and the gradient and value of the latent
// normal Q function -1/2 (ln det R + tr(R^-1 M)). Matrices are D x D, row-major; packed correlations
// hold one value per pair (k, l), k < l, in the order (0,1), (0,2), ..., (D-2,D-1).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ortavel_core::twopl {

// Unit diagonal; R_kl = R_lk = r_(k,l) clamped to [-0.999, 0.999] (NaN passes through).
// r must hold D(D-1)/2 values.
std::vector<double> build_corr(std::span<const double> r, std::size_t n_dims);

// Cholesky-Banachiewicz on the lower triangle of m; none when a pivot is <= 1e-12.
std::optional<std::vector<double>> chol_lower(std::span<const double> m, std::size_t n_dims);

struct SymInverse {
  std::vector<double> inverse;  // (L L^T)^-1, column by column, not symmetrised afterwards
  double log_det = 0.0;         // sum of 2 ln L_ii
};
// Inverse and log-determinant of a symmetric positive-definite matrix; none when chol_lower gives none.
std::optional<SymInverse> sym_inv_logdet(std::span<const double> m, std::size_t n_dims);

// Gradient of the Q function with respect to the packed off-diagonal entries of sigma, at the
// second-moment matrix m; none when sigma has no inverse.
std::optional<std::vector<double>> sigma_grad(std::span<const double> sigma, std::span<const double> m,
                                              std::size_t n_dims);

// Q function value -1/2 (log det sigma + tr(sigma^-1 m)); none when sigma has no inverse.
std::optional<double> sigma_qprior(std::span<const double> sigma, std::span<const double> m, std::size_t n_dims);

// out_g = L(r) z_g for every node row (as many as both z and out hold); false (out untouched) when
// build_corr(r) has no Cholesky factor. n_dims >= 1.
bool map_corr_nodes(std::span<const double> r, std::span<const double> z, std::size_t n_dims, std::span<double> out);

}  // namespace ortavel_core::twopl
