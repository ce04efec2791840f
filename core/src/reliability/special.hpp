// Special functions shared by the reliability, classification and factor-analysis routines: the
// regularized incomplete beta function, the F quantile and a Gauss-Jordan matrix inverse.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace ortavel_core::reliability {

// Continued fraction of the incomplete beta function (modified Lentz, at most 300 iterations, tiny
// 1e-300, stop at |del - 1| < 1e-15); the last value is returned when the limit is reached.
// Meaningful for 0 < x < (a + 1) / (a + b + 2); I_x(a, b) = B * beta_cf(a, b, x) / a with
// B = exp(lnG(a + b) - lnG(a) - lnG(b) + a ln x + b ln(1 - x)).
double beta_cf(double a, double b, double x);

// Regularized incomplete beta I_x(a, b) for a, b > 0. x <= 0 gives exactly 0 and x >= 1 exactly 1
// (whatever a and b are); a NaN x gives NaN.
double inc_beta(double a, double b, double x);

// F quantile: the F with P(F(d1, d2) <= F) = p, by exactly 200 bisection steps on the beta variable
// u = d1 F / (d1 F + d2). p <= 0 gives 0, p >= 1 gives +infinity; never fails.
double f_quantile(double p, double d1, double d2);

// Inverse of the n x n row-major matrix (m.size() >= n * n) by Gauss-Jordan elimination with partial
// pivoting (ties go to the last row); fails with "correlation matrix is singular (column {} is a combination
// of the columns before it)" when a column's best pivot magnitude is below 1e-12 (or is not a number).
Result<std::vector<double>> invert_symmetric(std::span<const double> m, std::size_t n);

}  // namespace ortavel_core::reliability
