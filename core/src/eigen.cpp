/*
 * Builds a Pearson correlation matrix from raw columns and decomposes symmetric matrices by plane
 * rotations. The correlation routine centres the data into a column-major buffer, derives each
 * column's root sum of squares, then fills both triangles from pair products. Both eigen routines
 * run the same sweeps on a private copy and sort the resulting diagonal, one of them also carrying
 * the rotations along as eigenvectors. Unusable data come back as a failed Result, whereas a
 * buffer found too short throws InternalError.
 */
#include "eigen.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

#include "format.hpp"
#include "lib/blocks.hpp"
#include "lib/checked.hpp"
#include "lib/column.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::parallel {

// correlation_matrix does not apply this limit itself, so a caller that wants it must run this
// check first.
Status check_correlation_budget(std::size_t p) {
  return check_cell_budget(kTableCellBudget, "correlation matrices of {} variables x {} variables", p, p);
}

Result<std::vector<double>> correlation_matrix(std::span<const double> data, std::size_t n, std::size_t p) {
  if (p == 0) return std::vector<double>();
  // The product is checked for overflow before the size test, since a wrapped n * p could let a
  // short buffer through.
  const auto len = checked_mul_usize(n, p, "n * p overflows usize");
  if (!len || data.size() < *len) throw InternalError("correlation_matrix: data holds fewer than n * p values");

  const double nf = static_cast<double>(n);
  // Checks per row of the passes over the data, per column or pair of the column sums.
  const unsigned row_period = interrupt_period(p), column_period = interrupt_period(n);
  unsigned tick = 0;
  std::vector<double> mean(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    const double* row = data.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) mean[j] += row[j];
  }
  for (double& m : mean) m /= nf;

  // Centred columns, column-major, so the pair sums below run over contiguous memory.
  // Filled below row by row (checked): left uninitialised, so no unchecked pass touches its pages.
  const auto dev = std::make_unique_for_overwrite<double[]>(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, row_period);
    const double* row = data.data() + i * p;
    // Transposes while centring: with n = 3, p = 2 the cell in row 1, column 0 moves from index 2
    // to index 1.
    for (std::size_t j = 0; j < p; ++j) dev[j * n + i] = row[j] - mean[j];
  }
  std::vector<double> root_ss(p);
  for (std::size_t j = 0; j < p; ++j) {
    check_interrupt_every(tick, column_period);
    const double* col = dev.get() + j * n;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += col[i] * col[i];
    // A NaN or infinite cell shows up in the mean or in ss, so one test per column covers its
    // values. With n = 0 the mean is 0 / 0 = NaN and the call ends here too.
    if (!std::isfinite(ss) || !std::isfinite(mean[j]))
      return fail(format("column {} magnitude overflows the correlation computation", j));
    // The raw column is walked with stride p. Rejecting a constant column here keeps its zero root
    // from becoming a divisor below.
    if (constant_column(data.data() + j, n, p, mean[j], ss))
      return fail(format("column {} has zero variance; Pearson correlation undefined", j));
    root_ss[j] = std::sqrt(ss);
  }

  std::vector<double> r = filled_checked(p * p, 0.0);
  // The diagonal is set, not computed, so rounding cannot move it off 1.
  for (std::size_t j = 0; j < p; ++j) r[j * p + j] = 1.0;
  for (std::size_t a = 0; a < p; ++a) {
    const double* ca = dev.get() + a * n;
    for (std::size_t b = a + 1; b < p; ++b) {
      check_interrupt_every(tick, column_period);
      const double* cb = dev.get() + b * n;
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += ca[i] * cb[i];
      // Columns 1,2,3 and 1,3,2 have deviations -1,0,1 and -1,1,0, so s = 1, both roots are
      // sqrt(2) and v = 0.5.
      const double v = s / (root_ss[a] * root_ss[b]);
      if (!std::isfinite(v)) return fail(format("correlation of columns {},{} is not finite (data magnitude overflow)", a, b));
      // One value is written to both triangles, which makes the matrix exactly symmetric, as the
      // Jacobi routines expect.
      r[a * p + b] = v;
      r[b * p + a] = v;
    }
  }
  return r;
}

}  // namespace ortavel_core::parallel

namespace ortavel_core::factor {

namespace {

// Cyclic Jacobi on the symmetric p x p row-major matrix a, in place, accumulating the rotations into
// v (p x p, starting from the identity) when v is given. True once the largest off-diagonal entry is
// below 1e-12 within max_sweeps sweeps.
bool jacobi_sweeps(std::vector<double>& a, std::vector<double>* v, std::size_t p, int max_sweeps) {
  constexpr double kTol = 1e-12;
  // A rotation updates two rows and two columns (and two columns of v): checks every few thousand
  // entries, so a sweep at thousands of variables still answers within milliseconds.
  const unsigned rotation_period = interrupt_period((v != nullptr ? 3 : 2) * p);
  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    check_interrupt();
    double off = 0.0;
    // Writing i + 1 < p avoids the wraparound of p - 1 at p = 0; for p of 0 or 1 off stays 0 and
    // the first test succeeds.
    for (std::size_t i = 0; i + 1 < p; ++i) {
      check_interrupt_every(tick, row_period);
      for (std::size_t j = i + 1; j < p; ++j) off = std::max(off, std::fabs(a[i * p + j]));
    }
    // The tolerance is absolute, not scaled to the matrix. The test precedes the rotations, so a
    // diagonal matrix returns untouched, and a limit of 100 allows at most 99 rounds of rotations
    // before a successful test.
    if (off < kTol) return true;
    for (std::size_t i = 0; i + 1 < p; ++i) {
      for (std::size_t j = i + 1; j < p; ++j) {
        const double aij = a[i * p + j];
        // Skipping negligible entries also keeps a zero aij out of the division below.
        if (std::fabs(aij) < kTol) continue;
        check_interrupt_every(tick, rotation_period);
        const double theta = (a[j * p + j] - a[i * p + i]) / (2.0 * aij);
        const double sgn = theta >= 0.0 ? 1.0 : -1.0;
        // This is the smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1 and the angle stays
        // within 45 degrees. Equal diagonal entries give theta = 0, where sgn must be 1 for a
        // rotation to happen. For [[2,1],[1,2]], t = 1, c = s = 0.7071, and the diagonal becomes 1
        // and 3.
        const double t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        double* ri = a.data() + i * p;
        double* rj = a.data() + j * p;
        for (std::size_t k = 0; k < p; ++k) {
          const double x = ri[k], y = rj[k];
          ri[k] = c * x - s * y;
          rj[k] = s * x + c * y;
        }
        // The column pass must read what the row pass wrote; together they form a similarity
        // transform, which preserves the eigenvalues and the symmetry.
        for (std::size_t k = 0; k < p; ++k) {
          double* row = a.data() + k * p;
          const double x = row[i], y = row[j];
          row[i] = c * x - s * y;
          row[j] = s * x + c * y;
        }
        if (v == nullptr) continue;
        // Only columns of v are rotated, so column k of v stays paired with diagonal entry k of a.
        for (std::size_t k = 0; k < p; ++k) {
          double* row = v->data() + k * p;
          const double x = row[i], y = row[j];
          row[i] = c * x - s * y;
          row[j] = s * x + c * y;
        }
      }
    }
  }
  return false;
}

}  // namespace

Result<SymmetricEigen> symmetric_eigen_desc(std::span<const double> m, std::size_t p) {
  const auto len = checked_mul_usize(p, p, "p * p overflows usize");
  if (!len || m.size() < *len) throw InternalError("symmetric_eigen_desc: matrix holds fewer than p * p values");
  std::vector<double> a = copied_checked(m.first(p * p));
  std::vector<double> v = filled_checked(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i) v[i * p + i] = 1.0;
  const bool converged = jacobi_sweeps(a, &v, p, 128);
  if (!converged) return fail("Jacobi eigenvalue iteration did not converge");

  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Checked before sorting because a NaN would break the strict ordering that stable_sort
  // requires.
  for (std::size_t k = 0; k < p; ++k)
    if (!std::isfinite(a[k * p + k])) throw InternalError("eigenvalues are finite");
  // Indices are sorted, not values, so that the eigenvectors can follow their eigenvalues.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return a[x * p + x] > a[y * p + y]; });
  SymmetricEigen out{std::vector<double>(p), filled_checked(p * p, 0.0)};
  const unsigned column_period = interrupt_period(p);
  unsigned tick = 0;
  for (std::size_t c = 0; c < p; ++c) {
    check_interrupt_every(tick, column_period);
    const std::size_t k = order[c];
    out.eigenvalues[c] = a[k * p + k];
    // Column k of v moves to column c. For a diagonal of 1 and 3, order is {1, 0}, so output
    // column 0 is taken from column 1 of v.
    for (std::size_t r = 0; r < p; ++r) out.eigenvectors[r * p + c] = v[r * p + k];
  }
  return out;
}

// Passing no v drops one of the three update passes per rotation. m must hold at least p * p
// entries, the precondition of first().
Result<std::vector<double>> symmetric_eigenvalues_desc(std::span<const double> m, std::size_t p) {
  std::vector<double> a = copied_checked(m.first(p * p));
  if (!jacobi_sweeps(a, nullptr, p, 100)) return fail("Jacobi eigenvalue iteration did not converge");
  std::vector<double> ev(p);
  for (std::size_t i = 0; i < p; ++i) ev[i] = a[i * p + i];
  std::stable_sort(ev.begin(), ev.end(), std::greater<double>());
  return ev;
}

}  // namespace ortavel_core::factor
