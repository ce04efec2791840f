/*
 * Turns a Hessian into a covariance, standard errors and a positive-definiteness verdict, and
 * assembles a Hessian from objective samples. Apart from the eigen-solver, the entry points first
 * check dimension and size, and the ones that take a Hessian or samples also reject non-finite
 * values. vcov_from_hessian inverts by elimination and turns to the Jacobi solver only when a
 * pivot is too small; second_order_test runs the same solver on the symmetrised matrix. The solver
 * checks nothing itself, so a caller must hand it n * n finite values that form a symmetric
 * matrix.
 */
#include "cfa/inference.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "lib/checked.hpp"
#include "lib/blocks.hpp"
#include "lib/interrupt.hpp"
#include "lib/standard_error.hpp"

namespace ortavel_core::inference {

namespace {

// The same absolute bound ends the iteration and skips single rotations, so an entry that is
// skipped can never be the one that holds up convergence.
constexpr double kEigenTol = 1e-14;
constexpr int kMaxSweeps = 64;

// n > 0, n * n representable and the sequence of exactly n * n entries.
Status check_square(std::size_t size, std::size_t n, const char* name, const char* square_message) {
  if (n == 0) return fail(square_message);
  // The product is checked before the comparison because a wrapped one could match a wrong size:
  // with 64-bit sizes n = 2^32 would wrap to 0 and accept an empty sequence.
  OV_TRY(const std::size_t nn, checked_mul_usize(n, n, format("{} dimension exceeds supported size", name)));
  if (size != nn) return fail(square_message);
  return {};
}

bool all_finite(std::span<const double> v) {
  unsigned tick = 0;
  for (double x : v) {
    check_interrupt_every(tick);
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Replaces each mirrored pair by its mean, so 1 and 3 both become 2; the diagonal is left alone.
void symmetrise(std::vector<double>& m, std::size_t n) {
  unsigned tick = 0;
  const unsigned period = interrupt_period(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double v = (m[i * n + j] + m[j * n + i]) * 0.5;
      m[i * n + j] = v;
      m[j * n + i] = v;
    }
  }
}

// Sums (1 / lambda) v v^T over the eigenvalues whose magnitude passes the cutoff, so large
// negative ones are kept too. With eigenvalues 4 and 0 and rcond 1e-10 the cutoff is 4e-10: the
// first contributes 1/4 and the second nothing.
Result<std::vector<double>> pseudo_inverse(std::span<const double> hessian, std::size_t n, double rcond) {
  OV_TRY(const SymmetricEigenPairs eig, jacobi_symmetric_eigen(hessian, n));
  double largest = 0.0;
  for (double v : eig.eigenvalues)
    if (std::fabs(v) > largest) largest = std::fabs(v);
  if (largest < 1e-300) largest = 1e-300;
  const double cutoff = rcond * largest;
  unsigned tick = 0;
  const unsigned period = interrupt_period(n);
  const std::vector<double>& V = eig.eigenvectors;
  std::vector<double> out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      check_interrupt_every(tick, period);
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double lam = eig.eigenvalues[k];
        // The comparison is strict, so an exactly zero eigenvalue is dropped even when rcond is 0
        // and the division never meets a zero.
        if (std::fabs(lam) > cutoff) s += ((1.0 / lam) * V[i * n + k]) * V[j * n + k];
      }
      out[i * n + j] = s;
    }
  return out;
}

}  // namespace

Result<SymmetricEigenPairs> jacobi_symmetric_eigen(std::span<const double> matrix, std::size_t n) {
  std::vector<double> A(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> V(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) V[i * n + i] = 1.0;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    check_interrupt();
    double off = 0.0;
    // The largest off-diagonal magnitude is measured before any rotation, so a diagonal input
    // returns at once with V still the identity.
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q)
        if (std::fabs(A[p * n + q]) > off) off = std::fabs(A[p * n + q]);
    if (off < kEigenTol) {
      SymmetricEigenPairs out{std::vector<double>(n), std::move(V)};
      for (std::size_t i = 0; i < n; ++i) out.eigenvalues[i] = A[i * n + i];
      return out;
    }
    // One check per rotation row: its n - p - 1 rotations cost about 6 n (n - p) steps.
    for (std::size_t p = 0; p + 1 < n; ++p) {
      check_interrupt();
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = A[p * n + q];
        if (std::fabs(apq) < kEigenTol) continue;
        // Angle that zeroes A[p][q]. For [[2, 1], [1, 2]] theta is 0, t is 1 and c = s = 0.7071,
        // which leaves 1 and 3 on the diagonal.
        const double theta = (A[q * n + q] - A[p * n + p]) / (2.0 * apq);
        const double sign = theta < 0.0 ? -1.0 : 1.0;
        // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1 and the rotation stays within
        // 45 degrees.
        const double t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        // Rows first, then columns of the already rotated rows: together they form the two-sided
        // product that keeps the eigenvalues.
        for (std::size_t k = 0; k < n; ++k) {
          const double ap = A[p * n + k], aq = A[q * n + k];
          A[p * n + k] = c * ap - s * aq;
          A[q * n + k] = s * ap + c * aq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double ap = A[k * n + p], aq = A[k * n + q];
          A[k * n + p] = c * ap - s * aq;
          A[k * n + q] = s * ap + c * aq;
        }
        // V takes the column rotation only, so its columns build up the eigenvectors in step with
        // the diagonal of A.
        for (std::size_t k = 0; k < n; ++k) {
          const double vp = V[k * n + p], vq = V[k * n + q];
          V[k * n + p] = c * vp - s * vq;
          V[k * n + q] = s * vp + c * vq;
        }
      }
    }
  }
  return fail("Jacobi eigenvalue iteration did not converge");
}

Result<std::vector<double>> vcov_from_hessian(std::span<const double> hessian, std::size_t n, double rcond) {
  OV_CHECK(check_square(hessian.size(), n, "hessian", "hessian must be a square matrix"));
  if (!std::isfinite(rcond) || rcond < 0.0) return fail("rcond must be a finite non-negative float");
  if (!all_finite(hessian)) return fail("hessian entries must be finite");

  // Gauss-Jordan: the row operations that reduce A to the identity turn X from the identity into
  // the inverse.
  std::vector<double> A(hessian.begin(), hessian.end());
  std::vector<double> X(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) X[i * n + i] = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    check_interrupt();  // one elimination step costs about 2 n^2
    std::size_t r = k;
    double best = std::fabs(A[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::fabs(A[i * n + k]) > best) {
        best = std::fabs(A[i * n + k]);
        r = i;
      }
    // best is the largest candidate left in the column, so no row swap could rescue the step. The
    // fallback starts again from the given Hessian because A is partly reduced by now.
    if (best < 1e-12) {
      // The eigen-solver rotates whole rows and columns but tests only the upper triangle, so it is
      // given the symmetric part of the matrix.
      std::vector<double> sym(hessian.begin(), hessian.end());
      symmetrise(sym, n);
      return pseudo_inverse(sym, n, rcond);
    }
    if (r != k)
      for (std::size_t c = 0; c < n; ++c) {
        std::swap(A[r * n + c], A[k * n + c]);
        std::swap(X[r * n + c], X[k * n + c]);
      }
    // The pivot is saved first, since the loop overwrites A[k][k] with 1 and the later columns
    // would then be divided by that.
    const double p = A[k * n + k];
    for (std::size_t c = 0; c < n; ++c) {
      A[k * n + c] /= p;
      X[k * n + c] /= p;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      // Saved for the same reason: the inner loop clears A[i][k] while the factor is still needed
      // for the remaining columns and for X.
      const double f = A[i * n + k];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < n; ++c) {
        A[i * n + c] -= f * A[k * n + c];
        X[i * n + c] -= f * X[k * n + c];
      }
    }
  }
  // Removes the asymmetry that rounding, or a slightly asymmetric Hessian, leaves in the inverse.
  symmetrise(X, n);
  return X;
}

Result<std::vector<double>> standard_errors_from_vcov(std::span<const double> vcov, std::size_t n) {
  OV_CHECK(check_square(vcov.size(), n, "vcov", "vcov must be a square matrix"));
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = standard_error_from_variance(vcov[i * n + i]);
  return out;
}

Result<SecondOrderTest> second_order_test(std::span<const double> hessian, std::size_t n, double tol) {
  OV_CHECK(check_square(hessian.size(), n, "hessian", "hessian must be a square matrix"));
  if (!std::isfinite(tol) || tol < 0.0) return fail("tol must be a finite non-negative float");
  if (!all_finite(hessian)) return fail("hessian entries must be finite");
  std::vector<double> work(hessian.begin(), hessian.end());
  symmetrise(work, n);
  OV_TRY(SymmetricEigenPairs eig, jacobi_symmetric_eigen(work, n));
  SecondOrderTest out;
  out.eigenvalues = std::move(eig.eigenvalues);
  std::stable_sort(out.eigenvalues.begin(), out.eigenvalues.end(), [](double a, double b) { return a < b; });
  out.min_eigenvalue = out.eigenvalues.front();
  out.passed = true;
  // The test is strict and negated, so an eigenvalue equal to tol fails, and so would a NaN.
  for (double v : out.eigenvalues)
    if (!(v > tol)) {
      out.passed = false;
      break;
    }
  return out;
}

Result<std::vector<double>> finite_difference_hessian(std::size_t n, double step, const HessianSamples& s) {
  if (n == 0) return fail("hessian dimension must be positive");
  OV_TRY(const std::size_t nn, checked_mul_usize(n, n, "hessian dimension exceeds supported size"));
  if (!std::isfinite(step) || !(step > 0.0)) return fail("step must be > 0 and finite");
  const char* not_finite = "objective must be finite for Hessian calculation";
  if (!std::isfinite(s.base)) return fail(not_finite);
  // Length of the strict upper triangle: n = 3 gives 3 pairs, (0,1), (0,2) and (1,2), at positions
  // 0, 1 and 2.
  const std::size_t n_pairs = n * (n - 1) / 2;
  if (s.diag_plus.size() != n || s.diag_minus.size() != n || s.off_pp.size() != n_pairs ||
      s.off_pm.size() != n_pairs || s.off_mp.size() != n_pairs || s.off_mm.size() != n_pairs)
    return fail("finite-difference sample lengths do not match dimension");
  for (auto v : {s.diag_plus, s.diag_minus, s.off_pp, s.off_pm, s.off_mp, s.off_mm})
    if (!all_finite(v)) return fail(not_finite);

  const double hh = step * step;
  std::vector<double> H = filled_checked(nn, 0.0);  // n^2 values: first touched in checked blocks
  // Central second difference. For f = x^2 at x = 1 with step 0.1 the samples 1.21, 1 and 0.81
  // give (1.21 - 2 + 0.81) / 0.01 = 2.
  for (std::size_t i = 0; i < n; ++i) H[i * n + i] = ((s.diag_plus[i] - (s.base + s.base)) + s.diag_minus[i]) / hh;
  std::size_t p = 0;
  unsigned tick = 0;
  const unsigned period = interrupt_period(n);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    // p advances with j and is not reset per row, which keeps it on the packed order of the
    // samples.
    for (std::size_t j = i + 1; j < n; ++j, ++p) {
      // Mixed difference: for f = x y around the origin the four samples are h^2, -h^2, -h^2 and
      // h^2, so the quotient is 4 h^2 / (4 h^2) = 1.
      const double v = (((s.off_pp[p] - s.off_pm[p]) - s.off_mp[p]) + s.off_mm[p]) / (hh * 4.0);
      H[i * n + j] = v;
      H[j * n + i] = v;
    }
  }
  symmetrise(H, n);
  return H;
}

}  // namespace ortavel_core::inference
