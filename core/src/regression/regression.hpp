// Ordinary least squares with heteroskedasticity-consistent (sandwich) covariance, linear contrasts,
// conditional slopes of the XWZ+E moderated design and the t / F / chi-square reference tails.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ortavel_core::regression {

struct HcType {
  enum Kind { HC0, HC1, HC2, HC3 };
  Kind kind = HC3;
  static Result<HcType> parse(std::string_view text);
};

struct OlsFit {
  std::vector<double> beta;
  std::vector<double> residuals;
  std::vector<double> hat_diagonal;
  std::vector<double> xtx_inverse;  // k x k row-major
  std::size_t n = 0;
  std::size_t k = 0;
  double sigma2 = 0.0;
  // For the sandwich: the orthonormal factor Q of the column-scaled design (n x k column-major) and
  // D R^-1 (k x k row-major, upper triangular), with (X'X)^-1 = (D R^-1)(D R^-1)'.
  std::vector<double> q;
  std::vector<double> r_inverse;
};

struct OlsHcFit {
  OlsFit ols;
  std::vector<double> vcov;  // k x k row-major
};

// The counts of a design, n rows by k columns: both positive and n > k (the entry checks them before
// it copies the design).
Status check_ols_shape(std::size_t n, std::size_t k);
Result<OlsFit> fit_ols(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t k);
Result<std::vector<double>> sandwich_vcov(const OlsFit& fit, std::span<const double> x, HcType hc);
Result<OlsHcFit> fit_ols_hc(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t k,
                            HcType hc);

inline constexpr std::size_t kXwzEK = 10;

struct ContrastResult {
  double estimate = 0.0;
  double se = 0.0;
  double wald_chi2 = 0.0;
  double p_chi2 = 0.0;
  double t_stat = 0.0;
  double p_t = 0.0;
  double f_stat = 0.0;
  double p_f = 0.0;
  double df = 0.0;
};

// (x, w, z, e)
using Probe = std::array<double, 4>;

Result<double> design_row_dot(std::span<const double> row, std::span<const double> beta);
Result<ContrastResult> linear_contrast(std::span<const double> beta, std::span<const double> vcov,
                                       std::span<const double> contrast, double df);
Result<std::array<double, kXwzEK>> conditional_slope_weights(std::string_view focal, double x, double w, double z,
                                                             double e);
Result<ContrastResult> conditional_slope(std::span<const double> beta, std::span<const double> vcov,
                                         std::string_view focal, double x, double w, double z, double e, double df);
Result<ContrastResult> slope_difference(std::span<const double> beta, std::span<const double> vcov,
                                        std::string_view focal, const Probe& probe_a, const Probe& probe_b, double df);
std::array<double, kXwzEK> xwz_e_design_row(double x, double w, double z, double e);

double t_sf(double t, double df);
double f_sf(double f, double df1, double df2);
double chi2_sf_df1(double q);
// Regularised incomplete beta I_x(a, b) and its continued fraction (modified Lentz).
double betai(double a, double b, double x);
double betacf(double a, double b, double x);

// Trimmed, ASCII upper-cased text, quoted with ", \ and control characters escaped ("\"HC4\"").
std::string quoted_upper(std::string_view text);

}  // namespace ortavel_core::regression
