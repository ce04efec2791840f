// Category log-probabilities of graded (GRM) and partial-credit / nominal (GPCM) items at one node,
// the derivatives of an expected-count log-likelihood L = sum_k r_k ln P_k, and a small dense solve.
//
// Graded item, K categories: K-1 strictly decreasing intercepts d, P(Y >= k) = sigma(base + d[k-1]).
// GPCM item: z_k = base * s_k + c_k, P_k = softmax(z)_k; category 0 is the reference.
//
// Each kernel comes twice: a `*_into` form writing into caller-provided storage (no allocation, for
// E- and M-step loops) and a returning form. Lengths are preconditions (K >= 1 where counts are used).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace ortavel_core::poly {

// Overflow-free logistic logarithms: ln sigma(t) and ln(1 - sigma(t)).
inline double log_sigmoid(double t) { return t >= 0.0 ? -std::log1p(std::exp(-t)) : t - std::log1p(std::exp(t)); }
inline double log1m_sigmoid(double t) {
  return t <= 0.0 ? -std::log1p(std::exp(t)) : -t - std::log1p(std::exp(-t));
}

// ln sigma(t) and ln(1 - sigma(t)) from one exponential and one log1p: the values of log_sigmoid and
// log1m_sigmoid bit for bit.
inline void log_sigmoid_pair(double t, double& ls, double& lm) {
  if (t > 0.0) {
    const double l = std::log1p(std::exp(-t));
    ls = -l;
    lm = -t - l;
  } else if (t < 0.0) {
    const double l = std::log1p(std::exp(t));
    ls = t - l;
    lm = -l;
  } else {  // zero or NaN
    ls = log_sigmoid(t);
    lm = log1m_sigmoid(t);
  }
}

// out: K = intercepts.size() + 1 values ln P_0 .. ln P_(K-1).
void grm_logprobs_into(std::span<const double> intercepts, double base, std::span<double> out);
std::vector<double> grm_logprobs(std::span<const double> intercepts, double base);

// out: K = scores.size() values; intercepts holds at least K values (extra ones ignored).
void gpcm_logprobs_into(std::span<const double> scores, std::span<const double> intercepts, double base,
                        std::span<double> out);
std::vector<double> gpcm_logprobs(std::span<const double> scores, std::span<const double> intercepts,
                                  double base);

struct GrmNodeGradient {
  double d_base = 0.0;                // dL/db
  std::vector<double> d_intercepts;   // dL/dd[i], i = 0 .. K-2
};
// Writes dL/dd into d_intercepts (K-1 values) and returns dL/db.
double grm_node_gradient_into(std::span<const double> intercepts, std::span<const double> counts,
                              double base, std::span<double> d_intercepts);
GrmNodeGradient grm_node_gradient(std::span<const double> intercepts, std::span<const double> counts,
                                  double base);

struct GpcmNodeGradient {
  std::vector<double> d_intercepts;   // dL/dc_k, k = 1 .. K-1
  double d_base = 0.0;                // dL/db
  std::vector<double> d_scores;       // dL/ds_k, k = 1 .. K-1
};
// Writes K-1 values into each of d_intercepts and d_scores and returns dL/db.
double gpcm_node_gradient_into(std::span<const double> scores, std::span<const double> intercepts,
                               std::span<const double> counts, double base, std::span<double> d_intercepts,
                               std::span<double> d_scores);
GpcmNodeGradient gpcm_node_gradient(std::span<const double> scores, std::span<const double> intercepts,
                                    std::span<const double> counts, double base);

// Category log-probabilities and node gradient together, sharing their exponentials and logarithms:
// out and d_intercepts (and d_scores) hold exactly what grm_logprobs_into and grm_node_gradient_into
// (gpcm_logprobs_into and gpcm_node_gradient_into) write; returns dL/db.
double grm_logprobs_gradient_into(std::span<const double> intercepts, std::span<const double> counts, double base,
                                  std::span<double> out, std::span<double> d_intercepts);
double gpcm_logprobs_gradient_into(std::span<const double> scores, std::span<const double> intercepts,
                                   std::span<const double> counts, double base, std::span<double> out,
                                   std::span<double> d_intercepts, std::span<double> d_scores);

struct GrmNodeHessian {
  std::vector<double> cross;                       // d2L/(db dd[i]), i = 0 .. K-2
  double d2_base = 0.0;                            // d2L/db2
  std::vector<std::vector<double>> d2_intercepts;  // d2L/(dd[i] dd[j]), K-1 rows of K-1 (tridiagonal)
};
// Writes the (K-1) x (K-1) intercept matrix row-major into d2_intercepts and the cross derivatives
// into cross; returns d2L/db2.
double grm_node_hessian_into(std::span<const double> intercepts, std::span<const double> counts, double base,
                             std::span<double> cross, std::span<double> d2_intercepts);
GrmNodeHessian grm_node_hessian(std::span<const double> intercepts, std::span<const double> counts,
                                double base);

// Gauss-Jordan elimination with partial pivoting on the n x n row-major matrix a (n = b.size());
// both are overwritten and the solution is left in b. A pivot below 1e-12 in magnitude stops the
// elimination and leaves b as reduced so far (not divided by any diagonal); the result is then false.
bool solve_small_inplace(std::span<double> a, std::span<double> b);
// The same on n rows of at least n values each; both are taken over. Returns n values.
std::vector<double> solve_small(std::vector<std::vector<double>> a, std::vector<double> b);

}  // namespace ortavel_core::poly
