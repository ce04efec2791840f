// Thin Householder QR of a tall design for least squares. The columns are first scaled by powers of
// two (exact) to norms in [0.5, 1), so that designs whose columns sit far from zero or differ in
// scale by many orders keep the accuracy the data carry, which normal equations lose (they square
// the condition number). Every pass over the rows checks for Ctrl-C.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ortavel_core::householder {

// The factorisation X D = Q R of an n x k design X (n >= k >= 1), D = diag(2^scale_exp[j]).
struct ScaledQr {
  std::size_t n = 0;
  std::size_t k = 0;
  // n x k column-major: the reflectors below the diagonal after factor_scaled_qr, the first k
  // columns of Q after form_thin_q.
  std::vector<double> a;
  std::vector<double> tau;     // k reflector coefficients (H_j = I - tau_j v_j v_j')
  std::vector<double> r;       // k x k row-major, upper triangular (zeros below the diagonal)
  std::vector<int> scale_exp;  // column j was multiplied by 2^scale_exp[j]; 0 for an all-zero column
};

// Factors the row-major n x k design x (finite values; n >= k >= 1, x.size() == n * k).
ScaledQr factor_scaled_qr(std::span<const double> x, std::size_t n, std::size_t k);

// True when every R_jj is 0 or some |R_jj| is at most rel_tol times the largest |R_jj|.
bool rank_deficient(const ScaledQr& f, double rel_tol);
// The first column whose diagonal of R is within rel_tol of the largest: a combination of the columns before
// it (the factorisation does not pivot); f.k where the rank is full.
std::size_t dependent_column(const ScaledQr& f, double rel_tol);

// v <- Q' v (length n), with the reflectors (before form_thin_q).
void apply_qt(const ScaledQr& f, std::span<double> v);

// The least-squares coefficients in the design's own units from Q'y (its first k values):
// beta = D R^-1 (Q'y)[0, k). R must have no zero diagonal entry.
std::vector<double> solve_coefficients(const ScaledQr& f, std::span<const double> qty);

// Replaces the reflectors in f.a by the first k columns of Q (orthonormal to rounding).
void form_thin_q(ScaledQr& f);

// The leverages h_i = sum_j Q_ij^2 of a thin factor q (n x k column-major, as form_thin_q leaves it).
std::vector<double> leverages(std::span<const double> q, std::size_t n, std::size_t k);

// Q' diag(w) Q of a thin factor q (n x k column-major), k x k row-major and exactly symmetric; w holds
// n weights.
std::vector<double> weighted_gram(std::span<const double> q, std::size_t n, std::size_t k,
                                  std::span<const double> w);

// D R^-1, k x k row-major upper triangular: (X'X)^-1 = (D R^-1)(D R^-1)'. R must have no zero
// diagonal entry.
std::vector<double> scaled_r_inverse(const ScaledQr& f);

}  // namespace ortavel_core::householder
