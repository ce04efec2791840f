/*
 * Dense kernels over flat row-major vectors, where entry (i, j) of a matrix with c columns sits at
 * i * c + j. Shapes travel as separate arguments, and the product kernels index by them without
 * checking the vector sizes. The rotation steps are built on these kernels: the oblique pattern
 * and the Cayley step both go through the Gauss-Jordan inverse and pass its failure on. Random
 * starts are a pure function of size and seed, made by filling a Gaussian matrix and then
 * orthonormalizing or scaling its columns.
 */
#include "rotation/matrix.hpp"

#include <cmath>

#include "format.hpp"
#include "lib/interrupt.hpp"

namespace ortavel_core::rotation {

// Multiplies n x k by k x m. The loop order i, t, j adds scaled rows of b into a row of c, so
// memory is walked contiguously; c must start at zero.
Matrix matmul(const Matrix& a, std::size_t n, std::size_t k, const Matrix& b, std::size_t m) {
  Matrix c(n * m, 0.0);
  // The products of the rotation are small except at many rows or factors: checks per output row.
  const unsigned period = interrupt_period(k * m);
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t t = 0; t < k; ++t) {
      const double v = a[i * k + t];
      const double* brow = b.data() + t * m;
      double* crow = c.data() + i * m;
      for (std::size_t j = 0; j < m; ++j) crow[j] += v * brow[j];
    }
  }
  return c;
}

// Forms A'B for A of n x p and B of n x q without building a transpose: each shared row r adds its
// outer product to the p x q result.
Matrix crossprod(const Matrix& a, const Matrix& b, std::size_t n, std::size_t p, std::size_t q) {
  Matrix c(p * q, 0.0);
  const unsigned period = interrupt_period(p * q);
  unsigned tick = 0;
  for (std::size_t r = 0; r < n; ++r) {
    check_interrupt_every(tick, period);
    for (std::size_t i = 0; i < p; ++i) {
      const double v = a[r * p + i];
      const double* brow = b.data() + r * q;
      double* crow = c.data() + i * q;
      for (std::size_t j = 0; j < q; ++j) crow[j] += v * brow[j];
    }
  }
  return c;
}

Matrix transpose(const Matrix& a, std::size_t r, std::size_t c) {
  Matrix t(r * c);
  const unsigned period = interrupt_period(c);
  unsigned tick = 0;
  for (std::size_t i = 0; i < r; ++i) {
    check_interrupt_every(tick, period);
    for (std::size_t j = 0; j < c; ++j) t[j * r + i] = a[i * c + j];
  }
  return t;
}

Matrix identity(std::size_t n) {
  Matrix e(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) e[i * n + i] = 1.0;
  return e;
}

// Gauss-Jordan elimination on the n x 2n block [A | I]. Once the left half has been reduced to I,
// the right half holds the inverse. Row swaps need no undoing because they act on both halves.
Result<Matrix> inverse(const Matrix& a, std::size_t n) {
  if (a.size() != n * n) return fail("inverse input has an invalid shape");
  const std::size_t w = 2 * n;
  Matrix aug(n * w, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) aug[i * w + j] = a[i * n + j];
    aug[i * w + n + i] = 1.0;
  }
  const unsigned row_period = interrupt_period(w);  // one row of the elimination
  unsigned tick = 0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t piv = j;
    double best = std::fabs(aug[j * w + j]);
    for (std::size_t r = j + 1; r < n; ++r) {
      const double v = std::fabs(aug[r * w + j]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    // The pivot limit is absolute, not relative to the scale of the matrix: 1e-13 times the
    // identity is refused although it is perfectly conditioned.
    if (!std::isfinite(best) || best <= 1e-12) return fail("rotation transform is singular or ill-conditioned");
    if (piv != j)
      for (std::size_t c = 0; c < w; ++c) std::swap(aug[piv * w + c], aug[j * w + c]);
    // Copied out first, because the loop overwrites the pivot with 1 at c == j and the later
    // columns would then be divided by 1.
    const double d = aug[j * w + j];
    for (std::size_t c = 0; c < w; ++c) aug[j * w + c] /= d;
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, row_period);
      if (i == j) continue;
      const double f = aug[i * w + j];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < w; ++c) aug[i * w + c] -= f * aug[j * w + c];
    }
  }
  Matrix inv(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) inv[i * n + j] = aug[i * w + n + j];
  return inv;
}

// Factors M = LL' row by row, takes the log determinant from the diagonal of L, then solves for
// the inverse one unit vector at a time. For [[4, 2], [2, 5]], L is [[2, 0], [1, 2]] and the log
// determinant is 2 (log 2 + log 2) = log 16.
Result<std::pair<double, Matrix>> positive_logdet_inverse(const Matrix& m, std::size_t n) {
  if (n == 0 || m.size() != n * n) return fail("log-determinant input has an invalid shape");
  double largest = 0.0, largest_diag = 0.0;
  for (double v : m) {
    if (!std::isfinite(v)) return fail("criterion matrix must contain only finite values");
    largest = std::fmax(largest, std::fabs(v));
  }
  // Symmetry is checked within rounding of the largest entry, since the factorization reads only
  // the lower triangle and would silently ignore a differing upper one.
  const double tol = 1e-12 * std::fmax(1.0, largest);
  for (std::size_t i = 0; i < n; ++i) {
    largest_diag = std::fmax(largest_diag, std::fabs(m[i * n + i]));
    for (std::size_t j = 0; j < i; ++j)
      if (std::fabs(m[i * n + j] - m[j * n + i]) > tol) return fail("criterion matrix must be symmetric");
  }
  // Pivots are judged against the largest diagonal entry; the tiny constant keeps the floor above
  // zero when the whole diagonal is zero.
  const double floor = std::fmax(largest_diag, 2.2250738585072014e-308) * 1.4210854715202004e-14;
  Matrix l(n * n, 0.0);
  const unsigned period = interrupt_period(n);  // an entry of the factor or of a solve costs up to n steps
  unsigned tick = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k <= i; ++k) {
      check_interrupt_every(tick, period);
      double x = m[i * n + k];
      for (std::size_t t = 0; t < k; ++t) x -= l[i * n + t] * l[k * n + t];
      if (k < i) {
        // Row k < i is already complete, so its diagonal entry is a positive square root and the
        // division is defined.
        const double q = x / l[k * n + k];
        if (!std::isfinite(q)) return fail("criterion matrix is singular or ill-conditioned");
        l[i * n + k] = q;
      } else {
        if (!std::isfinite(x) || x <= floor) return fail("criterion matrix is not positive definite");
        l[i * n + i] = std::sqrt(x);
      }
    }
  double ld = 0.0;
  for (std::size_t i = 0; i < n; ++i) ld += std::log(l[i * n + i]);
  ld *= 2.0;
  if (!std::isfinite(ld)) return fail("criterion matrix log determinant is non-finite");
  Matrix inv(n * n, 0.0);
  std::vector<double> y(n), x(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Forward substitution solves L y = e_j; the loop after it solves L' x = y from the bottom up,
    // reading L by columns.
    for (std::size_t i = 0; i < n; ++i) {
      check_interrupt_every(tick, period);
      double v = i == j ? 1.0 : 0.0;
      for (std::size_t t = 0; t < i; ++t) v -= l[i * n + t] * y[t];
      y[i] = v / l[i * n + i];
    }
    // The test decrements after comparing, so the unsigned index covers n - 1 down to 0 without
    // wrapping.
    for (std::size_t ii = n; ii-- > 0;) {
      double v = y[ii];
      for (std::size_t t = ii + 1; t < n; ++t) v -= l[t * n + ii] * x[t];
      x[ii] = v / l[ii * n + ii];
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i])) return fail("criterion matrix inverse is non-finite");
      inv[i * n + j] = x[i];
    }
  }
  return std::pair<double, Matrix>{ld, std::move(inv)};
}

// Scales in place to unit length. On failure the columns before j have already been rescaled, so t
// must not be reused.
Status normalize_columns(Matrix& t, std::size_t rows, std::size_t cols) {
  for (std::size_t j = 0; j < cols; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < rows; ++i) s += t[i * cols + j] * t[i * cols + j];
    // s is a squared length, so the limit corresponds to a column length of 1e-12.
    if (!std::isfinite(s) || s <= 1e-24) return fail(format("rotation transform column {} is singular", j));
    const double f = 1.0 / std::sqrt(s);
    for (std::size_t i = 0; i < rows; ++i) t[i * cols + j] *= f;
  }
  return {};
}

// Modified Gram-Schmidt: column j loses its component along each earlier column, which must
// already have unit length, and is then scaled itself.
Status orthonormalize_columns(Matrix& t, std::size_t rows, std::size_t cols) {
  const unsigned period = interrupt_period(2 * rows);
  unsigned tick = 0;
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t l = 0; l < j; ++l) {
      check_interrupt_every(tick, period);
      // The projection uses the partly reduced column, not the original one, which limits the
      // build-up of rounding error.
      double d = 0.0;
      for (std::size_t i = 0; i < rows; ++i) d += t[i * cols + j] * t[i * cols + l];
      for (std::size_t i = 0; i < rows; ++i) t[i * cols + j] -= d * t[i * cols + l];
    }
    double s = 0.0;
    for (std::size_t i = 0; i < rows; ++i) s += t[i * cols + j] * t[i * cols + j];
    if (s <= 1e-24 || !std::isfinite(s)) return fail("random orthogonal start is rank deficient");
    const double f = 1.0 / std::sqrt(s);
    for (std::size_t i = 0; i < rows; ++i) t[i * cols + j] *= f;
  }
  return {};
}

// Largest absolute entry of T'T - I, so 0 means exactly orthonormal columns.
double orthogonality_error(const Matrix& t, std::size_t m) {
  const Matrix c = crossprod(t, t, m, m, m);
  double worst = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const double e = std::fabs(c[i * m + j] - (i == j ? 1.0 : 0.0));
      if (e > worst) worst = e;
    }
  return worst;
}

// Moves T along W = GT' - TG' and returns (I + hW)^-1 (I - hW) T with h = alpha / 2. W is
// skew-symmetric, so the factor before T is orthogonal and an orthogonal T stays so up to
// rounding, with no separate projection. alpha = 0 gives T back.
Result<Matrix> cayley_step(const Matrix& t, const Matrix& g, std::size_t m, double alpha) {
  const Matrix tt = transpose(t, m, m), gt = transpose(g, m, m);
  const Matrix a = matmul(g, m, m, tt, m), b = matmul(t, m, m, gt, m);
  Matrix p = identity(m), q = identity(m);
  const double h = alpha / 2.0;
  for (std::size_t i = 0; i < m * m; ++i) {
    const double w = a[i] - b[i];
    p[i] += h * w;
    q[i] -= h * w;
  }
  OV_TRY(Matrix pinv, inverse(p, m));
  return matmul(matmul(pinv, m, m, q, m), m, m, t, m);
}

// Hands the inverse back with the pattern, so a caller that needs both inverts T once.
Result<std::pair<Matrix, Matrix>> oblique_pattern(const Matrix& a, std::size_t p, std::size_t m, const Matrix& t) {
  OV_TRY(Matrix tinv, inverse(t, m));
  Matrix l = matmul(a, p, m, transpose(tinv, m, m), m);
  return std::pair<Matrix, Matrix>{std::move(l), std::move(tinv)};
}

namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0x0BF58476D1CE6E93ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// The half step keeps the result above zero: when the top 53 bits are all 0 it is 2^-54, so the
// logarithm in gaussian_fill stays finite.
double uniform_at(std::uint64_t x) { return (static_cast<double>(mix64(x) >> 11) + 0.5) * 0x1p-53; }

// Box-Muller, keeping the cosine value only. Entry t takes draws 2t + 1 and 2t + 2, so entry 0
// uses 1 and 2, entry 1 uses 3 and 4, and no generator state is carried along.
Matrix gaussian_fill(std::size_t m, std::uint64_t s0) {
  Matrix z(m * m);
  for (std::size_t t = 0; t < m * m; ++t) {
    const std::uint64_t k = static_cast<std::uint64_t>(t);
    const double u1 = uniform_at(s0 + (2 * k + 1) * kGamma);
    const double u2 = uniform_at(s0 + (2 * k + 2) * kGamma);
    z[t] = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  return z;
}

}  // namespace

Result<Matrix> random_orthogonal(std::size_t m, std::uint64_t seed) {
  Matrix z = gaussian_fill(m, seed);
  if (auto s = orthonormalize_columns(z, m, m); !s) return std::move(s).failure();
  return z;
}

// Perturbs the identity with scaled Gaussian noise and normalizes the columns. Up to eight seeds
// are tried, the first being the seed itself; a column that cannot be normalized ends the call
// without a retry.
Result<Matrix> random_oblique(std::size_t m, std::uint64_t seed) {
  if (m == 0) return Matrix{};
  for (std::uint64_t a = 0; a < 8; ++a) {
    Matrix q = gaussian_fill(m, seed ^ (a * 0xD2B74407B1CE6E93ULL));
    for (double& v : q) v *= 0.35;
    for (std::size_t i = 0; i < m; ++i) q[i * m + i] += 1.0;
    if (auto s = normalize_columns(q, m, m); !s) return std::move(s).failure();
    // The inverse is computed only as a test of nonsingularity and then dropped.
    if (inverse(q, m)) return q;
  }
  return fail("could not generate a nonsingular oblique start");
}

}  // namespace ortavel_core::rotation
