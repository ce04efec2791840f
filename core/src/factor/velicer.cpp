/*
 * Removes the first m principal components from a correlation matrix, for m from 0 to max_m, and
 * averages the squared and fourth-power partial correlations that remain. The m with the smallest
 * average is the retained number of components, chosen separately for each power. Raw data is
 * first turned into correlations and then follows the same path as a supplied matrix.
 */
#include "factor/velicer.hpp"

#include <cmath>
#include <limits>

#include "eigen.hpp"
#include "factor/minres.hpp"
#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::factor {

namespace {

// The strict comparison keeps the smallest index on a tie, and a non-finite start gives way to the
// first finite entry: {NaN, 0.3, 0.2, 0.2} gives 2. With no finite entry the result is 0.
std::size_t argmin_finite(const std::vector<double>& v) {
  std::size_t best = 0;
  for (std::size_t m = 0; m < v.size(); ++m)
    if (std::isfinite(v[m]) && (!std::isfinite(v[best]) || v[m] < v[best])) best = m;
  return best;
}

// max_m against the variables, before the matrix or the data is read (fewer than 3 variables are
// left to the matrix checks).
Status check_map_sizes(std::size_t p, std::size_t max_m) {
  if (p > 2 && max_m > p - 1)
    return fail(format("velicer_map: max_m = {} exceeds canonical bound p - 1 = {}", max_m, p - 1));
  return {};
}

}  // namespace

Result<VelicerMapResult> velicer_map_corr(std::span<const double> r, std::size_t p, std::size_t max_m) {
  OV_CHECK(check_map_sizes(p, max_m));
  if (auto s = validate_corr(r, p, "velicer_map"); !s) return std::move(s).failure();
  OV_TRY(SymmetricEigen e, symmetric_eigen_desc(r, p));
  // Slightly negative eigenvalues are accepted as rounding and count as zero in the partialling
  // below.
  for (double v : e.eigenvalues)
    if (v < -1e-8) return fail("velicer_map: correlation matrix has a materially negative eigenvalue");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows start as NaN, so an m that is skipped later stays marked invalid and the argmin passes
  // over it.
  VelicerMapResult out{std::vector<double>(max_m + 1, nan), std::vector<double>(max_m + 1, nan), 0, 0};
  // Counts ordered pairs, because the loops visit both (i, j) and (j, i): 12 for p = 4.
  const double denom = static_cast<double>(p * (p - 1));
  double s2 = 0.0, s4 = 0.0;
  const unsigned row_period = interrupt_period(p);
  unsigned tick = 0;
  for (std::size_t i = 0; i < p; ++i) {
    check_interrupt_every(tick, row_period);
    for (std::size_t j = 0; j < p; ++j) {
      if (i == j) continue;
      const double q = r[i * p + j] * r[i * p + j];
      s2 += q;
      s4 += q * q;
    }
  }
  out.f2[0] = s2 / denom;
  out.f4[0] = s4 / denom;
  std::vector<double> c(p * p), d(p);
  for (std::size_t m = 1; m <= max_m; ++m) {
    check_interrupt();
    // A row of the partialled matrix costs p * m steps; at many components that is milliseconds.
    const unsigned partial_period = interrupt_period(p * m);
    for (std::size_t i = 0; i < p; ++i) {
      check_interrupt_every(tick, partial_period);
      for (std::size_t j = 0; j < p; ++j) {
        // Each m starts again from r, so a skipped m does not affect the next one.
        double v = r[i * p + j];
        for (std::size_t k = 0; k < m; ++k) {
          const double lam = e.eigenvalues[k] > 0.0 ? e.eigenvalues[k] : 0.0;
          v -= e.eigenvectors[i * p + k] * e.eigenvectors[j * p + k] * lam;
        }
        c[i * p + j] = v;
      }
    }
    bool valid = true;
    for (std::size_t i = 0; i < p && valid; ++i) {
      const double cii = c[i * p + i];
      // A residual variance near zero would make the scaling 1 / sqrt(cii) blow up, so the whole
      // row m is left as NaN.
      valid = std::isfinite(cii) && cii > 1e-12;
      if (valid) d[i] = 1.0 / std::sqrt(cii);
    }
    if (!valid) continue;
    s2 = s4 = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      check_interrupt_every(tick, row_period);
      for (std::size_t j = 0; j < p; ++j) {
        if (i == j) continue;
        // Rescales the residual covariance to a correlation: 0.2 with residual variances 0.25 and
        // 0.64 gives 0.2 * 2 * 1.25 = 0.5, adding 0.25 to s2 and 0.0625 to s4.
        const double pc = c[i * p + j] * d[i] * d[j];
        const double q = pc * pc;
        s2 += q;
        s4 += q * q;
      }
    }
    out.f2[m] = s2 / denom;
    out.f4[m] = s4 / denom;
  }
  out.retained_f2 = argmin_finite(out.f2);
  out.retained_f4 = argmin_finite(out.f4);
  return out;
}

Result<VelicerMapResult> velicer_map_data(std::span<const double> data, std::size_t n, std::size_t p,
                                          std::size_t max_m) {
  OV_CHECK(check_map_sizes(p, max_m));
  OV_TRY(std::vector<double> r,
         data_correlations(data, n, p, "velicer_map", "data must be finite (complete data required)"));
  return velicer_map_corr(r, p, max_m);
}

}  // namespace ortavel_core::factor
