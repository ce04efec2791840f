/*
 * Expands packed trait correlations into a full matrix, factors and inverts it, and evaluates the
 * latent normal Q function and its gradient. chol_lower decides whether a matrix is usable: its
 * empty result passes through sym_inv_logdet to sigma_grad and sigma_qprior, and map_corr_nodes
 * reports it as false. The functions keep no state between calls.
 */
#include "cfa/corr.hpp"

#include <algorithm>
#include <cmath>

namespace ortavel_core::twopl {

std::vector<double> build_corr(std::span<const double> r, std::size_t n_dims) {
  const std::size_t D = n_dims;
  std::vector<double> c(D * D, 0.0);
  for (std::size_t i = 0; i < D; ++i) c[i * D + i] = 1.0;
  // p advances in step with the pair loops: for D = 3, r[0], r[1], r[2] go to (0,1), (0,2), (1,2).
  std::size_t p = 0;
  for (std::size_t k = 0; k < D; ++k)
    for (std::size_t l = k + 1; l < D; ++l, ++p) {
      double x = r[p];
      if (x < -0.999) x = -0.999;
      if (x > 0.999) x = 0.999;
      c[k * D + l] = x;
      c[l * D + k] = x;
    }
  return c;
}

std::optional<std::vector<double>> chol_lower(std::span<const double> m, std::size_t n_dims) {
  const std::size_t D = n_dims;
  std::vector<double> L(D * D, 0.0);
  for (std::size_t i = 0; i < D; ++i) {
    // Entry (i, k) needs the finished rows above i and the entries of row i left of k, so rows go
    // top down and each row left to right.
    for (std::size_t k = 0; k <= i; ++k) {
      double c = m[i * D + k];
      for (std::size_t l = 0; l < k; ++l) c -= L[i * D + l] * L[k * D + l];
      if (k == i) {
        // The bound also keeps the divisions by L[k * D + k] below and in sym_inv_logdet away from
        // zero.
        if (c <= 1e-12) return std::nullopt;
        L[i * D + i] = std::sqrt(c);
      } else {
        L[i * D + k] = c / L[k * D + k];
      }
    }
  }
  return L;
}

std::optional<SymInverse> sym_inv_logdet(std::span<const double> m, std::size_t n_dims) {
  const std::size_t D = n_dims;
  auto chol = chol_lower(m, D);
  if (!chol) return std::nullopt;
  const std::vector<double>& L = *chol;
  SymInverse out{std::vector<double>(D * D, 0.0), 0.0};
  // For a 2 x 2 matrix with correlation 0.5 the diagonal of L is 1 and 0.866, giving 2 ln 0.866 =
  // ln 0.75 = -0.288.
  for (std::size_t i = 0; i < D; ++i) out.log_det += 2.0 * std::log(L[i * D + i]);
  std::vector<double> y(D), x(D);
  // Column c of the inverse solves L L^T x = e_c: forward substitution gives y from L y = e_c,
  // then back substitution gives x from L^T x = y, reading L down its columns.
  for (std::size_t c = 0; c < D; ++c) {
    for (std::size_t i = 0; i < D; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) s -= L[i * D + k] * y[k];
      y[i] = s / L[i * D + i];
    }
    for (std::size_t ii = D; ii-- > 0;) {
      double s = y[ii];
      for (std::size_t k = ii + 1; k < D; ++k) s -= L[k * D + ii] * x[k];
      x[ii] = s / L[ii * D + ii];
    }
    for (std::size_t i = 0; i < D; ++i) out.inverse[i * D + c] = x[i];
  }
  return out;
}

std::optional<std::vector<double>> sigma_grad(std::span<const double> sigma, std::span<const double> m,
                                              std::size_t n_dims) {
  const std::size_t D = n_dims;
  auto inv = sym_inv_logdet(sigma, D);
  if (!inv) return std::nullopt;
  const std::vector<double>& S = inv->inverse;
  std::vector<double> P(D * D, 0.0);
  for (std::size_t i = 0; i < D; ++i)
    for (std::size_t k = 0; k < D; ++k) {
      double s = 0.0;
      for (std::size_t j = 0; j < D; ++j) s += S[i * D + j] * m[j * D + k];
      P[i * D + k] = s;
    }
  std::vector<double> g;
  g.reserve(D * (D - 1) / 2);
  for (std::size_t k = 0; k < D; ++k)
    for (std::size_t l = k + 1; l < D; ++l) {
      // The entry is (S M S - S)_kl with P = S M. The factor 1/2 of the Q function cancels because
      // a correlation sits in two cells, (k,l) and (l,k).
      double s = 0.0;
      for (std::size_t j = 0; j < D; ++j) s += P[k * D + j] * S[j * D + l];
      g.push_back(s - S[k * D + l]);
    }
  return g;
}

std::optional<double> sigma_qprior(std::span<const double> sigma, std::span<const double> m, std::size_t n_dims) {
  const std::size_t D = n_dims;
  auto inv = sym_inv_logdet(sigma, D);
  if (!inv) return std::nullopt;
  double tr = 0.0;
  for (std::size_t i = 0; i < D; ++i)
    for (std::size_t j = 0; j < D; ++j) tr += inv->inverse[i * D + j] * m[j * D + i];
  return -0.5 * (inv->log_det + tr);
}

bool map_corr_nodes(std::span<const double> r, std::span<const double> z, std::size_t n_dims, std::span<double> out) {
  const std::size_t D = n_dims;
  auto chol = chol_lower(build_corr(r, D), D);
  if (!chol) return false;
  const std::vector<double>& L = *chol;
  const std::size_t rows = std::min(z.size(), out.size()) / D;
  for (std::size_t g = 0; g < rows; ++g) {
    const double* zg = z.data() + g * D;
    double* og = out.data() + g * D;
    // og[j] still reads zg[0..j] after og[0..j-1] were written, so out must not overlap z.
    for (std::size_t j = 0; j < D; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += L[j * D + k] * zg[k];
      og[j] = s + L[j * D + j] * zg[j];
    }
  }
  return true;
}

}  // namespace ortavel_core::twopl
