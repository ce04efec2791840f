// Scalar distribution functions, the Benjamini-Hochberg mask and information criteria.
// Pure functions without state; impossible arguments give NaN, nothing fails.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ortavel_core::fitstats {

// P(X >= x) for X chi-square with df degrees of freedom (regularized upper incomplete gamma
// Q(df/2, x/2)); df <= 0 gives NaN, a negative or NaN x counts as 0. Result clamped into [0, 1].
double chi2_sf(double x, double df);

// ln Gamma(x) (Lanczos, g = 7, nine coefficients; reflection below 0.5).
double ln_gamma(double x);

// Complementary error function (Chebyshev fit, about 1e-7 absolute accuracy).
double erfc(double x);

// Rejection mask, one flag per p-value in input order. Non-finite p-values are never rejected and
// are not counted among the tests; step-up rule on the stable ascending order of the finite ones.
std::vector<bool> benjamini_hochberg(std::span<const double> p_values, double q);

struct InformationCriteria {
  double loglik;              // maximised log-likelihood as passed
  std::size_t n_parameters;   // free parameters k as passed
  std::size_t n;              // sample size as passed
  double aic;                 // -2 LL + 2k
  double bic;                 // -2 LL + k ln n
  double aicc;                // aic + 2k(k+1)/(n-k-1) when n-k-1 > 0, else NaN
  double sabic;               // -2 LL + k ln((n+2)/24)
  double caic;                // -2 LL + k (ln n + 1)
};

InformationCriteria information_criteria(double loglik, std::size_t n_parameters, std::size_t n);

}  // namespace ortavel_core::fitstats

namespace ortavel_core::mokken {

// z with P(Z > z) = alpha: exactly nodes::inv_normal_cdf(1 - alpha); NaN for alpha outside (0, 1).
double normal_upper_quantile(double alpha);

}  // namespace ortavel_core::mokken
